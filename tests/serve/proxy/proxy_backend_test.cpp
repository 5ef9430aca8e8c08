// The proxy backend's URL parsing and whole exchanges against the fake engine.
#include "fake_engine.h"
#include "proxy_backend.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

using quellix::engine_route;
using quellix::openai_proxy_backend;
using quellix::ordered_json;

namespace {

// Members keep the order in which they are added, and the engine's received text is compared
// exactly. "stream" goes in second, not last, so a test can see whether it keeps its place. With
// false the member is absent, which differs from "stream":false.
ordered_json chat_body(bool with_stream) {
    ordered_json b;
    b["model"] = "m";
    if (with_stream) {
        b["stream"] = true;
    }
    b["messages"]   = ordered_json::array({ ordered_json{ { "role", "user" }, { "content", "hi" } } });
    b["max_tokens"] = 4;
    return b;
}

}  // namespace

TEST(ProxyUrl, HostPortAndScheme) {
    struct row {
        const char * url;
        const char * host;
        int          port;
        bool         tls;
    };
    const row rows[] = {
        { "http://127.0.0.1:8080/", "127.0.0.1", 8080, false },
        { "127.0.0.1:8080/", "127.0.0.1", 8080, false },
        { "http://127.0.0.1", "127.0.0.1", 80, false },
        { "http://127.0.0.1/", "127.0.0.1", 80, false },
        { "https://127.0.0.1", "127.0.0.1", 443, true },
        { "https://engine.local:8443/", "engine.local", 8443, true },
        { "http://127.0.0.1:8080/v1/chat", "127.0.0.1", 8080, false },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.url);
        openai_proxy_backend b("sglang", r.url, "");
        EXPECT_EQ(b.host(), r.host);
        EXPECT_EQ(b.port(), r.port);
        EXPECT_EQ(b.tls(), r.tls);
        // The URL is handed back as it was given, with its path or trailing slash, and not rebuilt
        // from the parsed parts.
        EXPECT_EQ(b.url(), r.url);
    }
}

TEST(ProxyUrl, UnreadablePortRefusesConstruction) {
    // Text that is not a number and a number too large for the port raise different exception
    // types, the same two that std::stoi throws. An empty port, as in the third check, counts as
    // not a number.
    EXPECT_THROW(openai_proxy_backend("sglang", "http://127.0.0.1:abc/", ""), std::invalid_argument);
    EXPECT_THROW(openai_proxy_backend("sglang", "http://127.0.0.1:99999999999", ""), std::out_of_range);
    EXPECT_THROW(quellix::make_proxy_backend({ 1, "http://h:/x", "" }), std::invalid_argument);
    // The scheme test is case-sensitive: "HTTP" is read as the host.
    EXPECT_THROW(openai_proxy_backend("sglang", "HTTP://127.0.0.1", ""), std::invalid_argument);
}

TEST(ProxyUrl, KindsMakeNamedBackends) {
    // The temporary backend lives until the end of the statement, so the pointer from name() is
    // still valid while it is compared.
    EXPECT_STREQ(quellix::make_proxy_backend({ 1, "http://127.0.0.1:1", "" })->name(), "sglang");
    EXPECT_STREQ(quellix::make_proxy_backend({ 2, "http://127.0.0.1:1", "" })->name(), "vllm");
    // An unknown kind gives a null pointer and does not throw, unlike an unreadable port, so a
    // caller has to test the result before using it.
    EXPECT_EQ(quellix::make_proxy_backend({ 0, "http://127.0.0.1:1", "" }), nullptr);
    EXPECT_EQ(quellix::make_proxy_backend({ 3, "http://127.0.0.1:1", "" }), nullptr);
}

TEST(ProxyComplete, PassesTheEngineAnswerThroughAndSendsStreamFalseInPlace) {
    fakes::fake_engine engine;
    // The added slash checks that the base URL's ending does not leak into the request: the path
    // seen by the engine below must still start with a single one.
    auto               b = quellix::make_proxy_backend({ 1, engine.url() + "/", "" });

    // The body asks for a stream, but complete() needs one JSON document to parse, so it overrides
    // the member with false.
    const ordered_json ans = b->complete(chat_body(true));
    EXPECT_EQ(ans["id"], "chatcmpl-fake");
    EXPECT_EQ(ans["model"], "fake-model");
    EXPECT_EQ(ans["choices"][0]["message"]["content"], "Hello world");
    EXPECT_EQ(ans["usage"]["total_tokens"], 6);

    b->complete(chat_body(false));
    const auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    // An existing "stream" keeps its place; a missing one goes last.
    EXPECT_EQ(reqs[0].body,
              R"({"model":"m","stream":false,"messages":[{"role":"user","content":"hi"}],"max_tokens":4})");
    EXPECT_EQ(reqs[1].body,
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4,"stream":false})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Headers can repeat, so reading the value alone would not reveal a Content-Type that was sent
    // twice.
    EXPECT_EQ(reqs[0].count("Content-Type"), 1u);
    EXPECT_EQ(reqs[0].count("Authorization"), 0u);
}

TEST(ProxyComplete, BearerHeaderOnlyWithAKey) {
    fakes::fake_engine engine;
    quellix::make_proxy_backend({ 2, engine.url(), "sk-test" })->complete(chat_body(false));
    quellix::make_proxy_backend({ 2, engine.url(), "" })->complete(chat_body(false));
    const auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
    // An empty key leaves the header out altogether; a bare "Bearer " would still count as one.
    EXPECT_EQ(reqs[1].count("Authorization"), 0u);
}

TEST(ProxyComplete, TextCompletionsGoToTheCompletionsRoute) {
    fakes::fake_engine engine;
    auto               b = quellix::make_proxy_backend({ 1, engine.url(), "" });
    ordered_json       body;
    body["prompt"]         = "Hello";
    body["max_tokens"]     = 4;
    // The route is an argument of the call and not part of the backend, so one object serves both.
    // Left out, as in the tests above, it means chat.
    const ordered_json ans = b->complete(body, engine_route::text);
    EXPECT_EQ(ans["object"], "text_completion");
    EXPECT_EQ(ans["choices"][0]["text"], "Hello world");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].path, "/v1/completions");
    // The body goes out without a "model", since the caller gave none: apart from "stream",
    // nothing is added.
    EXPECT_EQ(engine.requests()[0].body, R"({"prompt":"Hello","max_tokens":4,"stream":false})");
}

TEST(ProxyComplete, FailuresBecomeErrorObjects) {
    fakes::engine_options err;
    err.mode = fakes::engine_mode::error_status;
    fakes::engine_options bad;
    bad.mode = fakes::engine_mode::unparsable;
    fakes::engine_options down;
    down.mode = fakes::engine_mode::refused;

    struct row {
        fakes::engine_options opts;
        int                   kind;
        const char *          expected;
    };
    // Each text begins with the name of the backend's kind, so the row of kind 2 says vllm.
    // Failures come back as values and not as exceptions.
    const row rows[] = {
        { err, 1, R"({"error":"sglang returned 503","body":"{\"detail\":\"engine overloaded\"}"})" },
        { bad, 2, R"({"error":"Failed to parse vllm response"})" },
        { down, 1, R"({"error":"sglang connection failed"})" },
    };
    for (const auto & r : rows) {
        fakes::fake_engine engine(r.opts);
        auto               b = quellix::make_proxy_backend({ r.kind, engine.url(), "" });
        SCOPED_TRACE(r.expected);
        // Dumping gives the exact text, including member order. The second call on the same object
        // shows that a failure does not spoil it for later use, and that the route does not change
        // the message.
        EXPECT_EQ(b->complete(chat_body(false)).dump(), r.expected);
        EXPECT_EQ(b->complete(chat_body(false), engine_route::text).dump(), r.expected);
    }
}

// An engine answer nested deeper than any real one is not parsed (copying
// such a value would overflow the stack), and reads as an unparsable answer.
TEST(ProxyComplete, AnswerNestedTooDeepIsNotParsed) {
    httplib::Server engine;
    engine.Post("/v1/chat/completions", [](const httplib::Request &, httplib::Response & res) {
        // The brackets balance, so this is valid JSON and depth is the sole reason to reject it.
        // The array has 100000 levels.
        res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
    });
    const int   port = engine.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { engine.listen_after_bind(); });
    engine.wait_until_ready();
    auto b = quellix::make_proxy_backend({ 1, "http://127.0.0.1:" + std::to_string(port), "" });
    // An EXPECT and not an ASSERT, so a failure still reaches the stop and join below; returning
    // with the listener joinable would terminate the process.
    EXPECT_EQ(b->complete(chat_body(false)).dump(), R"({"error":"Failed to parse sglang response"})");
    engine.stop();
    listener.join();
}

TEST(ProxyHealth, TrueOnlyFor200) {
    fakes::fake_engine ok;
    EXPECT_TRUE(quellix::make_proxy_backend({ 1, ok.url(), "" })->healthy());
    fakes::engine_options e;
    e.mode = fakes::engine_mode::error_status;
    fakes::fake_engine err(e);
    EXPECT_FALSE(quellix::make_proxy_backend({ 1, err.url(), "" })->healthy());
    e.mode = fakes::engine_mode::refused;
    fakes::fake_engine down(e);
    // A refused connection reads as unhealthy and does not throw, so a caller needs no separate
    // handling for an engine that is down.
    EXPECT_FALSE(quellix::make_proxy_backend({ 1, down.url(), "" })->healthy());
}

// The one backend object is shared by every worker thread.
TEST(ProxyComplete, ConcurrentCallsOnOneObject) {
    fakes::fake_engine       engine;
    auto                     b = quellix::make_proxy_backend({ 1, engine.url(), "" });
    std::vector<std::thread> workers;
    // Eight threads add to it at once, so it has to be atomic. Each comparison adds 1 when the
    // answer was right and 0 when it was not.
    std::atomic<int>         good{ 0 };
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Odd threads ask for whole answers and even ones stream, so both kinds of call
                // overlap on the one object. The stream's summary is read at the same place as the
                // whole answer's text.
                if (t % 2) {
                    good += b->complete(chat_body(false))["choices"][0]["message"]["content"] == "Hello world";
                } else {
                    good += b->stream(chat_body(true), [](const std::string &) {
                                 return true;
                             }).summary["choices"][0]["message"]["content"] == "Hello world";
                }
            }
        });
    }
    for (auto & w : workers) {
        w.join();
    }
    // Eight threads with five calls each make 40, 20 of each kind. A mixed-up or lost answer
    // lowers the count.
    EXPECT_EQ(good.load(), 40);
}
