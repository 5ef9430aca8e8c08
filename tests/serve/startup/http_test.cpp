// HTTP set-up: the API-key gate, the access log line, the exception handler,
// the error bodies and the worker pool, first as functions, then on a real
// server.
#include "http_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a request without any network, for calling the gate and the log function directly. The
// headers go into httplib's own container, which ignores the case of header names, so the table
// can rely on the same lookup as a real request.
httplib::Request request(const std::string & path, std::initializer_list<std::pair<std::string, std::string>> headers) {
    httplib::Request req;
    req.method = "GET";
    req.path   = path;
    for (const auto & h : headers) {
        req.headers.emplace(h.first, h.second);
    }
    return req;
}

// A server on an ephemeral loopback port, stopped and joined on destruction.
class test_server {
  public:
    // The order is fixed: the handlers are set before the socket exists, the port is known once
    // binding is done, and only then does the blocking accept loop start on its own thread.
    // Waiting until it is ready means that a client made right after construction finds a running
    // server.
    explicit test_server(const std::function<void(httplib::Server &)> & setup) {
        setup(svr_);
        port_   = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        svr_.wait_until_ready();
    }
    // stop() makes the accept loop return, and only then can the join finish. Leaving out the join
    // would end the whole program, because destroying a joinable std::thread calls
    // std::terminate().
    ~test_server() {
        svr_.stop();
        thread_.join();
    }
    // Each call gives a separate client, so several threads can each have one of their own.
    httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

  private:
    httplib::Server svr_;
    int             port_ = 0;
    std::thread     thread_;
};

}  // namespace

TEST(ApiKeyGate, Table) {
    const std::string key = "k-123";
    struct row {
        const char *     name;
        httplib::Request req;
        bool             passes;
    };
    // The path is compared exactly, so "/health/" and "/HEALTH" need a key. An X-Api-Key with a
    // value decides alone, while an empty one counts as absent and lets the Authorization header
    // be tried. The scheme must be "Bearer" in this spelling with exactly one blank, since a
    // second blank becomes part of the key.
    const row rows[] = {
        { "health needs no key", request("/health", {}), true },
        { "health with a wrong key", request("/health", { { "X-Api-Key", "bad" } }), true },
        { "health/ is another path", request("/health/", {}), false },
        { "HEALTH is another path", request("/HEALTH", {}), false },
        { "no key", request("/props", {}), false },
        { "no key on a path without route", request("/nope", {}), false },
        { "X-Api-Key", request("/props", { { "X-Api-Key", "k-123" } }), true },
        { "header names ignore case", request("/props", { { "x-api-key", "k-123" } }), true },
        { "Bearer", request("/props", { { "Authorization", "Bearer k-123" } }), true },
        { "X-Api-Key wins over a right Bearer",
          request("/props", { { "X-Api-Key", "nope" }, { "Authorization", "Bearer k-123" } }), false },
        { "empty X-Api-Key falls back", request("/props", { { "X-Api-Key", "" }, { "Authorization", "Bearer k-123" } }),
          true },
        { "lower-case bearer", request("/props", { { "Authorization", "bearer k-123" } }), false },
        { "two blanks", request("/props", { { "Authorization", "Bearer  k-123" } }), false },
        { "the word alone", request("/props", { { "Authorization", "Bearer" } }), false },
        { "prefix of the key", request("/props", { { "X-Api-Key", "k-12" } }), false },
        { "key with more behind", request("/props", { { "X-Api-Key", "k-1234" } }), false },
        { "other scheme", request("/props", { { "Authorization", "Basic k-123" } }), false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        httplib::Response res;
        const auto        verdict = check_api_key(key, r.req, res);
        if (r.passes) {
            // Unhandled tells httplib to go on to the routes. Handled ends the request with the
            // response as it stands, so status and body must already be filled in.
            EXPECT_EQ(verdict, httplib::Server::HandlerResponse::Unhandled);
        } else {
            EXPECT_EQ(verdict, httplib::Server::HandlerResponse::Handled);
            EXPECT_EQ(res.status, 401);
            EXPECT_EQ(res.body, api_key_refusal_body);
            EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(res.body.find(key), std::string::npos);
        }
    }
    EXPECT_EQ(std::string(api_key_refusal_body).size(), 80u);
}

TEST(ApiKeyGate, EqualityIsByLengthAndEveryByte) {
    EXPECT_TRUE(api_key_equal("", ""));
    EXPECT_TRUE(api_key_equal("abc", "abc"));
    EXPECT_FALSE(api_key_equal("abc", "abd"));
    EXPECT_FALSE(api_key_equal("xbc", "abc"));
    EXPECT_FALSE(api_key_equal("ab", "abc"));
    EXPECT_FALSE(api_key_equal("abcd", "abc"));
    // The length is given explicitly because a plain literal would end at the zero byte. Keys are
    // compared over their full length, so the byte after "a" counts like any other.
    EXPECT_FALSE(api_key_equal(std::string("a\0c", 3), "abc"));
    EXPECT_FALSE(api_key_equal("", "abc"));
}

TEST(AccessLog, LineFormat) {
    httplib::Request req = request("/v1/completions", {});
    req.method           = "POST";
    req.remote_addr      = "127.0.0.1";
    req.remote_port      = 5000;
    // 2026-12-14T18:03:40Z
    EXPECT_EQ(access_log_line(req, 200, 1797271420),
              "[access] 2026-12-14T18:03:40Z 127.0.0.1:5000 POST /v1/completions -> 200\n");
    // The empty string stands for "write nothing": requests to /health leave no line in the log.
    EXPECT_EQ(access_log_line(request("/health", {}), 200, 0), "");
}

TEST(ErrorBodies, NestedAndFlat) {
    EXPECT_EQ(error_body_nested("bad", "invalid_request_error"),
              "{\"error\":{\"message\":\"bad\",\"type\":\"invalid_request_error\"}}");
    // The "code" field appears only when a third argument is given. The call above shows the body
    // without it.
    EXPECT_EQ(
        error_body_nested("long", "invalid_request_error", "context_length_exceeded"),
        "{\"error\":{\"message\":\"long\",\"type\":\"invalid_request_error\",\"code\":\"context_length_exceeded\"}}");
    EXPECT_EQ(error_body_flat("server busy"), "{\"error\":\"server busy\"}");
    // Non-ASCII stays raw; invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(error_body_flat("caf\xc3\xa9 \xff"), "{\"error\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
    // The strict variant refuses the same invalid byte that the error bodies replace, so its
    // callers must be ready for an exception.
    EXPECT_THROW(json_dump_strict(nlohmann::ordered_json("\xff")), nlohmann::json::type_error);
}

TEST(ExceptionHandler, ClassifiesAndTheServerGoesOn) {
    std::string type_error_text;
    try {
        // Provokes the same kind of type error that the /typed handler runs into and keeps its
        // text. The expected message then follows the wording of the JSON library in use, instead
        // of a copy that could go stale.
        nlohmann::ordered_json j = "text";
        (void) j.get<int>();
    } catch (const nlohmann::json::exception & e) {
        type_error_text = e.what();
    }
    test_server server([](httplib::Server & svr) {
        http_server_config cfg;
        cfg.host = "127.0.0.1";
        configure_http_server(svr, cfg);
        svr.Post("/typed", [](const httplib::Request & req, httplib::Response & res) {
            const auto body = nlohmann::ordered_json::parse(req.body);
            res.set_content(std::to_string(body.value("n", 0)), "text/plain");
        });
        // Each of these handlers throws something else: a standard exception whose text is not
        // valid UTF-8, a value that is no std::exception at all, and a failed allocation.
        // std::bad_alloc is a std::exception too, so it has to be told apart before the general
        // case to get its 503.
        svr.Get("/std",
                [](const httplib::Request &, httplib::Response &) { throw std::runtime_error("disk \xff gone"); });
        svr.Get("/int", [](const httplib::Request &, httplib::Response &) { throw 7; });
        svr.Get("/oom", [](const httplib::Request &, httplib::Response &) { throw std::bad_alloc(); });
    });
    auto        cli = server.client();

    auto typed = cli.Post("/typed", "{\"n\":\"text\"}", "application/json");
    ASSERT_TRUE(typed);
    // The JSON itself is well formed and only the type of "n" is wrong. That is the client's
    // mistake, hence 400 and not 500.
    EXPECT_EQ(typed->status, 400);
    EXPECT_EQ(typed->get_header_value("Content-Type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(typed->body);
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    EXPECT_EQ(body["error"]["message"], "invalid request: " + type_error_text);

    auto std_ex = cli.Get("/std");
    ASSERT_TRUE(std_ex);
    EXPECT_EQ(std_ex->status, 500);
    EXPECT_EQ(std_ex->body, "{\"error\":{\"message\":\"disk \xef\xbf\xbd gone\",\"type\":\"server_error\"}}");

    auto other = cli.Get("/int");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 500);
    EXPECT_EQ(other->body, "{\"error\":{\"message\":\"internal error\",\"type\":\"server_error\"}}");

    // Memory that ran out for one request costs that request: 503.
    auto oom = cli.Get("/oom");
    ASSERT_TRUE(oom);
    EXPECT_EQ(oom->status, 503);
    EXPECT_EQ(oom->body,
              "{\"error\":{\"message\":\"server out of memory for this request; try again\",\"type\":\"server_"
              "error\"}}");

    // Still serving.
    auto ok = cli.Post("/typed", "{\"n\":3}", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "3");
}

TEST(HttpSetup, GateOnTheServerAndTheBodyLimit) {
    test_server server([](httplib::Server & svr) {
        http_server_config cfg;
        cfg.api_key = "sesame";
        cfg.host    = "127.0.0.1";
        configure_http_server(svr, cfg);
        route_table routes;
        routes.health = [](const httplib::Request &, httplib::Response & res) {
            res.set_content("{}", "application/json");
        };
        routes.completions = [](const httplib::Request & req, httplib::Response & res) {
            res.set_content(std::to_string(req.body.size()), "text/plain");
        };
        register_routes(svr, routes);
    });
    auto        cli = server.client();
    // The query string is not part of the path that the gate compares, so /health stays open with
    // it.
    auto        h   = cli.Get("/health?x=1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    auto missing = cli.Get("/no-such-route");
    ASSERT_TRUE(missing);
    // Without a key even an unknown path gives 401. The gate runs before routing, so a caller
    // without a key cannot tell which routes exist; the same path with the key gives 404 below.
    EXPECT_EQ(missing->status, 401);

    httplib::Headers keyed{ { "Authorization", "Bearer sesame" } };
    auto             lost = cli.Get("/no-such-route", keyed);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, 404);
    EXPECT_EQ(lost->body, R"({"error":{"message":"Not Found","type":"invalid_request_error"}})");
    // The handler answers with the size of the body it was given, so 1000 shows that the body
    // arrived whole.
    auto posted = cli.Post("/v1/completions", keyed, std::string(1000, 'x'), "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "1000");
    // curl -d sends its body form-encoded, which the library caps at 1 MiB:
    // the refusal says so in JSON instead of an empty 413.
    auto form =
        cli.Post("/v1/completions", keyed, std::string((1 << 20) + 1, 'x'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 413);
    EXPECT_NE(form->body.find("send it with Content-Type: application/json"), std::string::npos) << form->body;
}

// Every request a full server can hold (twice its slots) is read at once,
// however they arrive: each handler here waits until all of them are in.
TEST(HttpSetup, RequestsArrivingTogetherAreAllInHandlersAtOnce) {
    // With 12 slots 24 requests must be in handlers together. A pool with fewer threads would
    // leave the last ones unread while the others wait for them.
    constexpr int           n_slots = 12;
    constexpr int           n       = 2 * n_slots;
    // The lock, the condition and the counter are declared before the server. They are destroyed
    // after it, so no handler can still be using them.
    std::mutex              m;
    std::condition_variable cv;
    int                     inside = 0;
    test_server             server([&](httplib::Server & svr) {
        http_server_config cfg;
        cfg.host       = "127.0.0.1";
        cfg.n_parallel = n_slots;
        configure_http_server(svr, cfg);
        route_table routes;
        routes.completions = [&](const httplib::Request &, httplib::Response & res) {
            std::unique_lock<std::mutex> lock(m);
            ++inside;
            cv.notify_all();
            // `inside` only ever grows, so once the 24th request is in, every handler sees 24 and
            // answers with it. If the pool is too small, the wait gives up after 20 seconds and
            // the answer shows how many got in.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= n; });
            res.set_content(std::to_string(inside), "text/plain");
        };
        register_routes(svr, routes);
    });
    EXPECT_GE(http_worker_threads(n_slots), static_cast<std::size_t>(n));
    std::vector<std::string> seen(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
        clients.emplace_back([&, i] {
            auto cli = server.client();
            // Longer than the 20 seconds a handler may wait, so a pool that is too small shows up
            // as a low count and not as "no answer".
            cli.set_read_timeout(30, 0);
            auto r  = cli.Post("/v1/completions", "{}", "application/json");
            // Each thread writes only its own element and the vector keeps its size, so no lock is
            // needed. The elements are read after the join.
            seen[i] = r ? r->body : "no answer";
        });
    }
    for (auto & t : clients) {
        t.join();
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(seen[i], std::to_string(n)) << "request " << i;
    }
}
