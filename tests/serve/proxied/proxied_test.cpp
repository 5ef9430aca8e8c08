// The proxy road of both completion routes, in process: the routes on a local
// HTTP server of a pure proxy kind, in front of the fake engine.
#include "chat_request.h"
#include "completions.h"
#include "fake_engine.h"
#include "http_setup.h"
#include "proxied_chat.h"
#include "proxy_backend.h"
#include "route_wiring.h"
#include "run_state.h"
#include "serve_app.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using ordered_json = nlohmann::ordered_json;

namespace {

const std::string k_chat_body = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
const std::string k_text_body = R"({"model":"m","prompt":"Hello","max_tokens":4)";

std::string with_stream(const std::string & open_body) {
    return open_body + R"(,"stream":true})";
}

std::string whole(const std::string & open_body) {
    return open_body + "}";
}

std::string joined(const std::vector<std::string> & events) {
    std::string s;
    for (const auto & e : events) {
        s += e;
    }
    return s;
}

// The front end as a pure sglang proxy in front of `engine`, on its own port.
class proxied_server {
  public:
    explicit proxied_server(const fakes::fake_engine & engine, const std::string & key = "") {
        backend_     = quellix::make_proxy_backend({ 1, engine.url(), key });
        app_.backend = backend_kind::sglang;
        app_.proxy   = backend_.get();
        app_.run     = &run_;
        http_server_config cfg;
        cfg.host = "127.0.0.1";
        configure_http_server(server_, cfg);
        route_table routes;
        register_chat_route(routes, app_, chat_seams_for(app_));
        register_text_route(routes, app_);
        register_routes(server_, routes);
        port_   = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        server_.wait_until_ready();
    }
    ~proxied_server() {
        server_.stop();
        thread_.join();
    }

    httplib::Result post(const std::string & path, const std::string & body) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c.Post(path, body, "application/json");
    }
    int port() const { return port_; }

  private:
    std::unique_ptr<quellix::backend> backend_;
    serve_app                         app_;
    serve_run_state                   run_;
    httplib::Server                   server_;
    std::thread                       thread_;
    int                               port_ = 0;
};

struct route_case {
    const char * path;
    std::string  body;  // without its closing brace
    bool         chat;
};

const route_case k_routes[] = {
    { "/v1/chat/completions", k_chat_body, true },
    { "/v1/completions", k_text_body, false },
};

}  // namespace

TEST(ProxiedRoutes, WholeAnswersPassTheEngineDocumentThroughToItsOwnRoute) {
    fakes::fake_engine engine;
    proxied_server     server(engine);
    for (const route_case & rc : k_routes) {
        SCOPED_TRACE(rc.path);
        auto r = server.post(rc.path, whole(rc.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        const ordered_json a = ordered_json::parse(r->body);
        EXPECT_EQ(a["id"], rc.chat ? "chatcmpl-fake" : "cmpl-fake");
        EXPECT_EQ(a["model"], "fake-model");
        EXPECT_EQ(a["usage"]["total_tokens"], 6);
        const auto seen = engine.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, rc.path);
        const ordered_json sent = ordered_json::parse(seen.back().body);
        EXPECT_EQ(sent["stream"], false);
        if (!rc.chat) {
            EXPECT_EQ(sent["prompt"], "Hello");
            EXPECT_EQ(sent["max_tokens"], 4);
        }
    }
}

namespace {

// Engine failures and the error object the backend reports for each.
struct engine_failure {
    fakes::engine_mode mode;
    std::string        error;
};
const engine_failure k_failures[] = {
    { fakes::engine_mode::error_status,
      R"({"error":"sglang returned 503","body":"{\"detail\":\"engine overloaded\"}"})" },
    { fakes::engine_mode::unparsable, R"({"error":"Failed to parse sglang response"})" },
    { fakes::engine_mode::refused, R"({"error":"sglang connection failed"})" },
};

}  // namespace

TEST(ProxiedRoutes, EngineFailuresAnswer502WithTheBackendsErrorObject) {
    for (const engine_failure & f : k_failures) {
        fakes::engine_options o;
        o.mode = f.mode;
        fakes::fake_engine engine(o);
        proxied_server     server(engine);
        for (const route_case & rc : k_routes) {
            SCOPED_TRACE(std::string(rc.path) + " mode " + std::to_string(static_cast<int>(f.mode)));
            auto r = server.post(rc.path, whole(rc.body));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 502);
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(r->body, f.error);
        }
    }
}

TEST(ProxiedRoutes, StreamsForwardTheEnginesEventsUnchanged) {
    for (const fakes::engine_mode mode :
         { fakes::engine_mode::ok, fakes::engine_mode::crlf_stream, fakes::engine_mode::split_lines }) {
        fakes::engine_options o;
        o.mode       = mode;
        o.split_size = 5;
        fakes::fake_engine engine(o);
        proxied_server     server(engine);
        for (const route_case & rc : k_routes) {
            SCOPED_TRACE(std::string(rc.path) + " mode " + std::to_string(static_cast<int>(mode)));
            auto r = server.post(rc.path, with_stream(rc.body));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
            EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
            EXPECT_EQ(r->body, joined(engine.expected_events(rc.chat)));
            EXPECT_EQ(engine.requests().back().path, rc.path);
        }
    }
}

TEST(ProxiedRoutes, StreamThatFailsBeforeAnyEventGetsAnErrorEventAndDone) {
    for (const engine_failure & f : k_failures) {
        fakes::engine_options o;
        o.mode = f.mode;
        fakes::fake_engine engine(o);
        proxied_server     server(engine);
        for (const route_case & rc : k_routes) {
            SCOPED_TRACE(std::string(rc.path) + " mode " + std::to_string(static_cast<int>(f.mode)));
            auto r = server.post(rc.path, with_stream(rc.body));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
            EXPECT_EQ(r->body, "data: " + f.error + "\n\ndata: [DONE]\n\n");
        }
    }
}

TEST(ProxiedRoutes, FirstEventReachesTheClientWhileTheEngineHoldsTheRest) {
    fakes::engine_options o;
    o.hold_after_first_event = true;
    fakes::fake_engine engine(o);
    proxied_server     server(engine);
    httplib::Client    c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0);
    std::string body;
    bool        released = false;
    auto        r = c.Post("/v1/chat/completions", httplib::Headers{}, with_stream(k_chat_body), "application/json",
                           [&](const char * data, size_t size) {
                        body.append(data, size);
                        if (!released && body.find("\n\n") != std::string::npos) {
                            released = true;
                            engine.release();
                        }
                        return true;
                    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(engine.released_while_holding());
    EXPECT_EQ(body, joined(engine.expected_events(true)));
}

TEST(ProxiedRoutes, BodyThatIsNotJsonIsRefusedBeforeTheEngine) {
    fakes::fake_engine engine;
    proxied_server     server(engine);
    for (const route_case & rc : k_routes) {
        auto r = server.post(rc.path, "{not json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, R"({"error":"invalid JSON"})");
    }
    EXPECT_TRUE(engine.requests().empty());
    // Valid JSON of any shape is the engine's to judge.
    auto r = server.post("/v1/completions", R"({"prompt":5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(engine.requests().size(), 1u);
}

// The post step sees the request and what the engine answered: the whole
// document, or the stream's summary.
TEST(ProxiedAnswers, PostSeesTheBodyAndTheAnswerOrSummary) {
    fakes::fake_engine                                 engine;
    auto                                               be   = quellix::make_proxy_backend({ 2, engine.url(), "" });
    const ordered_json                                 body = ordered_json::parse(whole(k_chat_body));
    std::vector<std::pair<ordered_json, ordered_json>> posts;
    const proxy_post_fn post = [&](const ordered_json & b, const ordered_json & r) { posts.emplace_back(b, r); };

    httplib::Response res;
    proxy_answer_whole(*be, body, quellix::engine_route::chat, res, post);
    EXPECT_EQ(res.status, 200);
    std::string                  events;
    const quellix::stream_result sr = proxy_stream_run(
        *be, body, quellix::engine_route::chat,
        [&](const char * d, size_t n) {
            events.append(d, n);
            return false;  // a client that is gone: the exchange still ends normally
        },
        post);
    EXPECT_EQ(events, joined(engine.expected_events(true)));
    EXPECT_EQ(sr.events, engine.expected_events(true).size());

    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].first, body);
    EXPECT_EQ(posts[0].second["id"], "chatcmpl-fake");
    EXPECT_EQ(posts[1].first, body);
    EXPECT_EQ(posts[1].second["model"], "fake-model");
    EXPECT_EQ(posts[1].second["choices"][0]["message"]["content"], "Hello world");
}
