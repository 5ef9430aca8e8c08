// The proxy road of both completion routes, in process: the routes on a local
// HTTP server of a pure proxy kind, in front of the fake engine.
#include "chat_request.h"
#include "completions.h"
#include "fake_engine.h"
#include "http_setup.h"
#include "raw_engine.h"
#include "proxied_chat.h"
#include "proc_memory.h"
#include "proxy_backend.h"
#include "route_wiring.h"
#include "run_state.h"
#include "serve_app.h"
#include "stream_clients.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

using ordered_json = nlohmann::ordered_json;

namespace {

// Both bodies stop before their closing brace, so neither parses as it stands. A test finishes one
// with with_stream() for a streamed request or whole() for a plain one, which lets one route table
// serve both kinds.
const std::string k_chat_body = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
const std::string k_text_body = R"({"model":"m","prompt":"Hello","max_tokens":4)";

// The added text starts with a comma, so the open body must already hold at least one member. From
// k_text_body this makes {"model":"m","prompt":"Hello","max_tokens":4,"stream":true}.
std::string with_stream(const std::string & open_body) {
    return open_body + R"(,"stream":true})";
}

std::string whole(const std::string & open_body) {
    return open_body + "}";
}

// Puts no separator between events: each one must carry its own "data: " prefix and blank line for
// the result to equal a response body. An empty list gives an empty string.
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
    // Takes the default limits; tests that need a short read time-out use the other constructor
    // with a bare URL.
    explicit proxied_server(const fakes::fake_engine & engine, const std::string & key = "")
        : proxied_server(engine.url(), quellix::proxy_limits{}, key) {}
    // Builds from the inside out: the backend first, then the app that points at it, then the
    // routes, and the listening thread last, so no request can arrive while the wiring is half
    // done.
    proxied_server(const std::string & url, const quellix::proxy_limits & limits, const std::string & key = "") {
        // Kind 1 is the sglang backend, whose name opens the error texts expected below. It gets
        // the address of the stop flag, not its value, so a later begin_shutdown() reaches
        // exchanges already under way.
        backend_     = quellix::make_proxy_backend({ 1, url, key, &run_.running, limits });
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
        // The system picks a free port, so several servers can live at once in a test. Binding
        // here and not in the thread means port_ is set before any client can ask for it.
        port_   = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Without this wait the constructor could return before the accept loop runs, and a test
        // could post to or stop a server that has not started.
        server_.wait_until_ready();
    }
    // The listening thread must end while the members it uses still exist, and a std::thread
    // destroyed while joinable terminates the process. stop() has to come first, since join()
    // alone would wait on a loop that nothing ends.
    ~proxied_server() {
        server_.stop();
        thread_.join();
    }

    // Opens a new client for each call, so requests share no connection state. The result is empty
    // when the transport fails, which includes 30 s without data, so callers assert on it before
    // reading the status or body.
    httplib::Result post(const std::string & path, const std::string & body) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c.Post(path, body, "application/json");
    }
    int port() const { return port_; }
    // Clears the run's stop flag, as a stop signal does.
    void begin_shutdown() { run_.running = false; }

  private:
    serve_run_state                   run_;  // outlives the backend, whose watcher reads its stop flag
    std::unique_ptr<quellix::backend> backend_;
    // Holds plain pointers to run_ and backend_, so it stays declared after both: members are
    // destroyed in reverse order, and the pointers then outlive their use.
    serve_app                         app_;
    httplib::Server                   server_;
    std::thread                       thread_;
    int                               port_ = 0;
};

struct route_case {
    const char * path;
    std::string  body;  // without its closing brace
    // Selects the fake engine's expected answer: chat chunks and a "chatcmpl-" id when true, text
    // completion ones when false.
    bool         chat;
};

// The path serves on both sides: the tests post to it at the front end and then expect the engine
// to have been called on the same one.
const route_case k_routes[] = {
    { "/v1/chat/completions", k_chat_body, true },
    { "/v1/completions", k_text_body, false },
};

}  // namespace

TEST(ProxiedRoutes, WholeAnswersPassTheEngineDocumentThroughToItsOwnRoute) {
    fakes::fake_engine engine;
    // Declared after the engine and so destroyed before it: the front end stops while the engine
    // it talks to is still up. The other tests keep the same order.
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
        // The engine's log grows across the loop, because one engine serves both routes. The last
        // entry belongs to this round, as the post has already returned and nothing else is
        // sending.
        const auto seen = engine.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, rc.path);
        const ordered_json sent = ordered_json::parse(seen.back().body);
        // The client body has no "stream" member here, so the false seen by the engine was put in
        // on the way.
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
// The 503 row carries the engine's JSON body as a string inside the error object, hence the
// escaped quotes. The texts are compared byte for byte, so member order and spacing count too.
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
            // No byte has gone to the client when a whole exchange fails, so the status can still
            // report it. A stream reports the same failures under a 200, as an event.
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
            // The post returns when the stream is over, so this checks the bytes and their order
            // but not when each event arrived.
            // FirstEventReachesTheClientWhileTheEngineHoldsTheRest covers the timing.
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
            // The status stays 200 although the engine failed, so a client learns of it from the
            // events. For the refused row the body is data: {"error":"sglang connection failed"},
            // a blank line, then data: [DONE] and a blank line.
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
            EXPECT_EQ(r->body, "data: " + f.error + "\n\ndata: [DONE]\n\n");
        }
    }
}

TEST(ProxiedRoutes, FirstEventReachesTheClientWhileTheEngineHoldsTheRest) {
    fakes::engine_options o;
    // The engine waits for release(), and release() is called from the client's receiver below. A
    // proxy that gathered the whole answer before writing would leave both sides waiting, and the
    // test would fail instead of passing late.
    o.hold_after_first_event = true;
    fakes::fake_engine engine(o);
    proxied_server     server(engine);
    httplib::Client    c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0);
    std::string body;
    // The blank line stays in the gathered body once it is there, so without this flag each later
    // piece of data would call release() again.
    bool        released = false;
    auto        r = c.Post("/v1/chat/completions", httplib::Headers{}, with_stream(k_chat_body), "application/json",
                           [&](const char * data, size_t size) {
                        body.append(data, size);
                        if (!released && body.find("\n\n") != std::string::npos) {
                            released = true;
                            engine.release();
                        }
                        // Returning false would make the client drop the connection, and the rest
                        // of the stream would be lost.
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
    // Checked after both routes have refused their bad body, so one leaked request from either
    // would show.
    EXPECT_TRUE(engine.requests().empty());
    // Valid JSON of any shape is the engine's to judge.
    auto r = server.post("/v1/completions", R"({"prompt":5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A count of one also confirms that the refused bodies left no trace. The engine got a prompt
    // that is a number, so the front end checks that the body parses and leaves its types alone.
    EXPECT_EQ(engine.requests().size(), 1u);
}

// The post step sees the request and what the engine answered: the whole
// document, or the stream's summary.
TEST(ProxiedAnswers, PostSeesTheBodyAndTheAnswerOrSummary) {
    fakes::fake_engine                                 engine;
    // Drives the backend and the two proxy functions directly, with no front-end server between
    // them. The stop flag and the limits are left out of the settings and take their defaults.
    auto                                               be   = quellix::make_proxy_backend({ 2, engine.url(), "" });
    const ordered_json                                 body = ordered_json::parse(whole(k_chat_body));
    // Filled in call order: entry 0 is the whole answer, 1 the full stream, 2 the stream cut
    // short. Moving one of the three exchanges below shifts the indexes checked at the end.
    std::vector<std::pair<ordered_json, ordered_json>> posts;
    const proxy_post_fn post = [&](const ordered_json & b, const ordered_json & r) { posts.emplace_back(b, r); };
    const auto          all  = engine.expected_events(true);

    httplib::Response res;
    proxy_answer_whole(*be, body, quellix::engine_route::chat, res, post);
    EXPECT_EQ(res.status, 200);
    std::string                  events;
    const quellix::stream_result sr = proxy_stream_run(
        *be, body, quellix::engine_route::chat,
        [&](const char * d, size_t n) {
            events.append(d, n);
            return true;
        },
        post);
    EXPECT_EQ(events, joined(all));
    // The sink may be called with any split of the bytes, so the event count comes from the result
    // and not from the number of calls.
    EXPECT_EQ(sr.events, all.size());
    // A client whose third event cannot be written: the exchange ends there,
    // nothing more is written (no error event either), and the summary holds
    // what the client got.
    std::string                  gone_events;
    const quellix::stream_result gone = proxy_stream_run(
        *be, body, quellix::engine_route::chat,
        [&](const char * d, size_t n) {
            gone_events.append(d, n);
            // The bytes are appended before the test, so the third event is already stored when
            // the sum passes the first two and the sink returns false. That false is how the sink
            // reports a client that is gone.
            return gone_events.size() <= all[0].size() + all[1].size();
        },
        post);
    EXPECT_EQ(gone_events, all[0] + all[1] + all[2]);
    EXPECT_TRUE(gone.client_gone);
    // The event whose write failed is counted: two were accepted, the third was refused, and the
    // result says 3.
    EXPECT_EQ(gone.events, 3u);

    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].first, body);
    EXPECT_EQ(posts[0].second["id"], "chatcmpl-fake");
    EXPECT_EQ(posts[1].first, body);
    EXPECT_EQ(posts[1].second["model"], "fake-model");
    // The stream's summary has the shape of a whole answer, with a message holding the joined
    // text, so a post step can read both in the same way.
    EXPECT_EQ(posts[1].second["choices"][0]["message"]["content"], "Hello world");
    // The first three events carry just "Hel" of "Hello world". The post step still runs for a
    // client that left, with the partial text.
    EXPECT_EQ(posts[2].second["choices"][0]["message"]["content"], "Hel");
}

// ---------------------------------------------------------------------------
// Engines that misbehave, behind a pure proxy with a short read time-out.

namespace {

// The error text of the trickling case spells out "2 s", so a change here needs the same change
// there.
constexpr int k_line_timeout_s = 2;

// Shortens the read time-out alone. The size bound keeps its default, on which the oversized event
// and the line of exactly 16 MiB rely.
quellix::proxy_limits short_limits() {
    quellix::proxy_limits l;
    l.read_timeout_s = k_line_timeout_s;
    return l;
}

std::string event_text(const std::string & payload) {
    return "data: " + payload + "\n\n";
}

// An engine that sends one event, then misbehaves in its own way.
struct hostile_case {
    const char *      name;
    // Runs once the response head and the first event have been sent, so each case starts from a
    // stream that was good so far.
    fakes::raw_script after_first;
    // The object the client finds between the first event and [DONE].
    std::string       error;
};

}  // namespace

TEST(ProxiedHostileEngines, EachEndsTheStreamWithAnErrorEventAndDoneNeverATornLine) {
    const std::string  first   = fakes::chat_chunk("a");
    const hostile_case cases[] = {
        { "trickles one byte a second past the line bound",
          [](fakes::raw_connection & c) {
              // One byte a second means no single read waits 2 s, so a time-out per read would not
              // fire. The case passes only if the time is measured over the complete event.
              const std::string next = "data: " + fakes::chat_chunk("b") + "\n\n";
              for (char b : next) {
                  if (!c.send(std::string(1, b)) || !c.pause(1s)) {
                      return;
                  }
              }
          },
          R"({"error":"sglang sent no complete event in 2 s"})" },
        { "sends a 100 MB event",
          [](fakes::raw_connection & c) {
              const std::string piece(64 * 1024, 'x');
              if (!c.send("data: {\"x\":\"")) {
                  return;
              }
              // 1600 pieces of 64 KiB are 104857600 bytes. The 16 MiB bound is passed after about
              // 256 of them; when the proxy then hangs up, send() fails and the script returns
              // early.
              for (int i = 0; i < 1600; ++i) {
                  if (!c.send(piece)) {
                      return;
                  }
              }
              c.send("\"}\n\n");
          },
          R"({"error":"sglang sent an event of more than 16777216 bytes"})" },
        { "breaks off in the middle of a line",
          [](fakes::raw_connection & c) { c.send(R"(data: {"choices":[{"delta":{"con)"); },
          R"({"error":"sglang stream ended without [DONE]"})" },
        { "resets the connection after the first event",
          [](fakes::raw_connection & c) {
              // A reset can discard data the peer has not read yet. The pause lets the first event
              // get through, so the expected body can start with it.
              c.pause(300ms);
              c.reset();
          },
          R"({"error":"sglang connection failed"})" },
    };
    for (const hostile_case & hc : cases) {
        SCOPED_TRACE(hc.name);
        // The script holds references to the loop's case and to the first event, both of which
        // outlive this engine.
        fakes::raw_engine engine([&](fakes::raw_connection & c) {
            if (c.send_head() && c.send_event(first)) {
                hc.after_first(c);
            }
        });
        proxied_server    server(engine.url(), short_limits());
        // The resident size is taken before the exchange and the peak is reset, so the difference
        // below measures this request and not memory used by earlier tests.
        const long        rss_before = serve_test::resident_kib();
        const bool        peak_reset = serve_test::reset_peak();
        const auto        t0         = std::chrono::steady_clock::now();
        auto              r          = server.post("/v1/chat/completions", with_stream(k_chat_body));
        const auto        took       = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Equality over the whole body is what rules out a torn line: a piece of the unfinished
        // event before the error event would break it.
        EXPECT_EQ(r->body, event_text(first) + event_text(hc.error) + "data: [DONE]\n\n");
        // Within the bound and its slack for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(k_line_timeout_s + 8));
        // The engine's connection is closed: no worker is left reading it.
        EXPECT_TRUE(engine.wait_open_at_most(0, 5s));
        // The memory check is left out where the peak cannot be reset, since an older and higher
        // peak would then be charged to this case.
        if (peak_reset && std::string(hc.name).find("100 MB") != std::string::npos) {
            // 64 MiB leaves room for one event at the 16 MiB bound with its copies, but not for
            // the 100 MiB the engine tries to send.
            EXPECT_LT(serve_test::peak_kib() - rss_before, 64 * 1024);
        }
    }
}

namespace {

// An engine that answers every request with one status and a body of `size`
// bytes of 'x', sent in 64 KiB pieces (it stops when its peer hangs up).
fakes::raw_script error_status_of(int status, size_t size) {
    // Captures by value, because the script runs after this function has returned and its
    // parameters are gone.
    return [status, size](fakes::raw_connection & c) {
        if (!c.send("HTTP/1.1 " + std::to_string(status) +
                    " Internal Server Error\r\nContent-Type: "
                    "text/plain\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n")) {
            return;
        }
        const std::string piece(64 * 1024, 'x');
        for (size_t sent = 0; sent < size; sent += piece.size()) {
            // Cuts the last piece to what is left, so the bytes sent match the declared length. A
            // size of 4096 goes out as one piece of 4096, and 80 MiB as 1280 full pieces.
            if (!c.send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) {
                return;
            }
        }
    };
}

}  // namespace

// Lines at the edges of what the event format allows, and an error status
// whose body is far larger than what is worth relaying: what the client of a
// stream gets, and the whole road's 502 body where the engine failed.
TEST(ProxiedHostileEngines, LinesAtTheBoundsAndHugeErrorBodies) {
    // The bound counts a line without its ending. The prefix and closing characters take 14 bytes,
    // so 16777202 'y' fill the line to 16777216, and the CR LF sent after it must not push it
    // over.
    constexpr size_t  k_bound = 16u << 20;  // the default line bound
    const std::string chunk   = fakes::chat_chunk("a");
    // A data line of exactly the bound, its payload a JSON string.
    const std::string at_bound =
        "data: {\"x\":\"" + std::string(k_bound - std::strlen("data: {\"x\":\"\"}"), 'y') + "\"}";
    // An engine body is relayed up to 4096 bytes, and "body_truncated" appears when more was cut
    // off. The last case sends exactly 4096 and expects no such member, so the limit itself still
    // counts as whole.
    const std::string error_500 =
        R"({"error":"sglang returned 500","body":")" + std::string(4096, 'x') + R"(","body_truncated":true})";
    const struct {
        const char *      name;
        fakes::raw_script script;
        std::string       stream_body;  // what a streamed chat gets
        std::string       whole_error;  // a whole chat's 502 body; "" when it is not tried
    } cases[] = {
        { "a line of the bound ended by CR LF",
          [&](fakes::raw_connection & c) {
              // The chain stops at the first send that fails. The client is expected to get plain
              // LF endings, so the CR does not pass through.
              c.send_head() && c.send(at_bound + "\r\n\r\n") && c.send("data: [DONE]\r\n\r\n");
          },
          at_bound + "\n\ndata: [DONE]\n\n", "" },
        { "data: without the space after the colon",
          [&](fakes::raw_connection & c) {
              // One space after the colon is optional and belongs to the format. "data:[DONE]"
              // therefore still ends the stream, while "data:  two spaces" loses one space and
              // keeps the other in its payload. That payload is not JSON and is forwarded all the
              // same.
              c.send_head() && c.send("data:" + chunk + "\n\ndata:  two spaces\n\ndata:[DONE]\n\n");
          },
          event_text(chunk) + event_text(" two spaces") + "data: [DONE]\n\n", "" },
        { "an 80 MiB body with status 500", error_status_of(500, 80u << 20), event_text(error_500) + "data: [DONE]\n\n",
          error_500 },
        { "a 4 KiB body with status 500, whole", error_status_of(500, 4096),
          event_text(R"({"error":"sglang returned 500","body":")" + std::string(4096, 'x') + "\"}") +
              "data: [DONE]\n\n",
          "" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.name);
        fakes::raw_engine engine(tc.script);
        proxied_server    server(engine.url(), short_limits());
        auto              r = server.post("/v1/chat/completions", with_stream(k_chat_body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Compared before the content, so a wrong length shows as two numbers.
        EXPECT_EQ(r->body.size(), tc.stream_body.size());
        // Uses == inside EXPECT_TRUE, because EXPECT_EQ would print both bodies, up to 16 MiB
        // each. The first 300 bytes are enough to tell what came back.
        EXPECT_TRUE(r->body == tc.stream_body) << r->body.substr(0, 300);
        if (!tc.whole_error.empty()) {
            auto w = server.post("/v1/chat/completions", whole(k_chat_body));
            ASSERT_TRUE(w);
            EXPECT_EQ(w->status, 502);
            EXPECT_TRUE(w->body == tc.whole_error) << w->body.substr(0, 300);
        }
        // Nothing of the engine's answer is left being read.
        EXPECT_TRUE(engine.wait_open_at_most(0, 5s));
    }
}

// A whole answer whose body is cut off before its declared length, or is
// torn JSON when the connection ends it, answers 502.
TEST(ProxiedHostileEngines, TornWholeAnswerIs502) {
    const struct {
        const char *      name;
        fakes::raw_script script;
        const char *      error;
    } cases[] = {
        { "closed before its Content-Length",
          [](fakes::raw_connection & c) {
              // Declares 100 bytes and sends 10, so the failure lies in the transport. The next
              // case ends in a normal way with broken JSON, and the differing error texts tell the
              // two apart.
              c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":\"x\",");
          },
          R"({"error":"sglang connection failed"})" },
        { "torn JSON ended by the connection",
          [](fakes::raw_connection & c) {
              c.send_head("application/json");
              c.send("{\"id\":\"x\",\"choices\":[{\"mess");
          },
          R"({"error":"Failed to parse sglang response"})" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.name);
        fakes::raw_engine engine(tc.script);
        proxied_server    server(engine.url(), short_limits());
        auto              r = server.post("/v1/chat/completions", whole(k_chat_body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, tc.error);
    }
}

namespace {

// An engine that streams one event a second for as long as its peer stays.
fakes::raw_engine endless_engine() {
    // Returned directly from the constructor call, so the engine is built in the caller's variable
    // and is not moved while its script may be running.
    return fakes::raw_engine([](fakes::raw_connection & c) {
        if (!c.send_head()) {
            return;
        }
        for (int i = 0;; ++i) {
            // A failed send or pause means the peer has gone or the engine is ending; this is the
            // sole way out of the loop.
            if (!c.send_event(fakes::chat_chunk("t" + std::to_string(i))) || !c.pause(1s)) {
                return;
            }
        }
    });
}

}  // namespace

// A client that hangs up ends the exchange with the engine at once, whether
// the engine is streaming (the next write fails) or silent (the watcher sees
// the connection gone).
TEST(ProxiedStreamLife, AClientThatLeavesEndsTheExchange) {
    fakes::raw_engine endless = endless_engine();
    proxied_server    server(endless.url(), quellix::proxy_limits{});
    ASSERT_TRUE(read_first_event_and_leave(server.port()));
    // The engine sends again within a second, and the proxy's write of that event to the departed
    // client fails, so three seconds leave some slack.
    EXPECT_TRUE(endless.wait_open_at_most(0, 3s));

    fakes::raw_engine silent([](fakes::raw_connection & c) {
        if (c.send_head() && c.send_event(fakes::chat_chunk("only"))) {
            // Far longer than the waits below, so the connection closing in time must come from
            // the proxy and not from the script running out.
            c.pause(60s);
        }
    });
    proxied_server    silent_server(silent.url(), quellix::proxy_limits{});
    const auto        t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(read_first_event_and_leave(silent_server.port()));
    EXPECT_TRUE(silent.wait_open_at_most(0, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A client that hangs up while its whole answer waits on a silent engine ends
// the exchange with the engine, on either route.
TEST(ProxiedWholeLife, AClientThatLeavesEndsTheExchangeOnEitherRoute) {
    for (const route_case & rc : k_routes) {
        SCOPED_TRACE(rc.path);
        // Sends nothing at all, not even a head. The front end has no write that could fail, so
        // the client's leaving has to be noticed another way.
        fakes::raw_engine silent([](fakes::raw_connection & c) { c.pause(60s); });
        proxied_server    server(silent.url(), quellix::proxy_limits{});
        httplib::Client   c("127.0.0.1", server.port());
        c.set_read_timeout(60, 0);
        // Post() blocks until an answer or a hang-up, so it needs its own thread. An empty result
        // is expected, because stop() cuts the request off.
        std::thread client([&] { EXPECT_FALSE(c.Post(rc.path, whole(rc.body), "application/json")); });
        // Polls for up to 500 times 10 ms, five seconds. Hanging up earlier could end the request
        // before the engine was involved, and the test would prove nothing.
        for (int i = 0; i < 500 && silent.open_connections() == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // Kept in a variable and asserted after the join: a failed ASSERT returns from the test at
        // once, and leaving with the client thread still joinable would terminate the process.
        const bool reached = silent.open_connections() == 1;
        c.stop();  // the client hangs up
        client.join();
        ASSERT_TRUE(reached) << "the request never reached the engine";
        EXPECT_TRUE(silent.wait_open_at_most(0, 5s));
    }
}

// Shutdown ends a stream at once, with an error event and the terminator,
// whatever the engine does.
TEST(ProxiedStreamLife, ShutdownEndsTheStreamWithAnErrorEvent) {
    fakes::raw_engine silent([](fakes::raw_connection & c) {
        if (c.send_head() && c.send_event(fakes::chat_chunk("only"))) {
            c.pause(60s);
        }
    });
    proxied_server    server(silent.url(), quellix::proxy_limits{});
    // Written by the client thread and read here after join(), so it needs no lock.
    std::string       body;
    std::thread       client([&] {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(60, 0);
        c.Post("/v1/chat/completions", httplib::Headers{}, with_stream(k_chat_body), "application/json",
                     [&](const char * data, size_t size) {
                   body.append(data, size);
                   return true;
               });
    });
    for (int i = 0; i < 500 && silent.open_connections() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // An open connection shows that the engine was reached, not that its event has come through to
    // the client, and the expected body below begins with that event.
    std::this_thread::sleep_for(200ms);  // the first event is on its way
    const auto t0 = std::chrono::steady_clock::now();
    // Clears the flag but leaves the HTTP server running, so the open response can still carry the
    // error event and the terminator.
    server.begin_shutdown();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(body, event_text(fakes::chat_chunk("only")) + event_text(R"({"error":"the server is shutting down"})") +
                        "data: [DONE]\n\n");
    EXPECT_TRUE(silent.wait_open_at_most(0, 3s));
}
