// vantrel-serve started as a program in front of the fake engine: a pure
// proxy kind, and the auto kind that sends chat requests to the engine while
// enough of its local slots are busy.
#include "fake_engine.h"
#include "fixture_models.h"
#include "raw_engine.h"
#include "serve_process.h"
#include "stream_clients.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

namespace {

const std::string k_chat        = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string k_chat_stream = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

struct running_server {
    serve_process                    proc;
    int                              port = 0;
    std::unique_ptr<httplib::Client> client;

    bool start(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>> & env = {}) {
        port = free_loopback_port();
        args.push_back("--port");
        args.push_back(std::to_string(port));
        auto e = env;
        e.emplace("ORVEX_SERVE_WARMUP", "0");
        e.emplace("ORVEX_API_KEY", std::nullopt);
        if (!proc.start(args, e) || !proc.wait_for_log("[serve] HTTP server listening on")) {
            return false;
        }
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(60, 0);
        return true;
    }
    httplib::Result post(const std::string & path, const std::string & body) {
        return client->Post(path, body, "application/json");
    }
};

// Threads of a process.
int thread_count(pid_t pid) {
    std::error_code ec;
    int             n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// A streamed text completion (never forwarded, whatever the load) that keeps
// one local slot busy from its first chunk until the object goes: its client
// then hangs up, which ends the request at the next chunk.
class busy_slot {
  public:
    explicit busy_slot(int port)
        : thread_([this, port] {
              httplib::Client c("127.0.0.1", port);
              c.set_read_timeout(120, 0);
              c.Post("/v1/completions", httplib::Headers{}, R"({"prompt":"Hello","max_tokens":8000,"stream":true})",
                     "application/json", [this](const char *, size_t) {
                         streaming_ = true;
                         return !stop_.load();
                     });
          }) {}
    ~busy_slot() { release(); }
    busy_slot(const busy_slot &)             = delete;
    busy_slot & operator=(const busy_slot &) = delete;

    // True once the stream's first chunk came (within a minute).
    bool wait_streaming() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!streaming_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return streaming_;
    }
    void release() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> streaming_{ false };
    std::atomic<bool> stop_{ false };
    std::thread       thread_;
};

// Whether an answer came from the local engine (the fake engine names itself
// in "model" and "id").
bool answered_locally(const httplib::Result & r) {
    if (!r || r->status != 200) {
        return false;
    }
    const ordered_json a = ordered_json::parse(r->body, nullptr, false);
    return a.is_object() && a.value("model", "") != "fake-model";
}

std::string joined(const std::vector<std::string> & events) {
    std::string s;
    for (const auto & e : events) {
        s += e;
    }
    return s;
}

}  // namespace

TEST(ProxiedServe, SglangKindPassesRequestsThroughAndAnswersItsStatusRoutes) {
    fakes::fake_engine engine;
    running_server     s;
    ASSERT_TRUE(s.start({ "--backend", "sglang", "--backend-url", engine.url() + "/" })) << s.proc.log();
    EXPECT_NE(s.proc.log().find("[backend] sglang backend: 127.0.0.1:" + std::to_string(engine.port()) + "\n"),
              std::string::npos)
        << s.proc.log();

    auto h = s.client->Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, R"({"status":"ok","backend":"sglang","intelligence":false})");
    auto p = s.client->Get("/props");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, R"({"default_generation_settings":{"n_ctx":512},"total_slots":4,"model_path":"","n_ctx":512})");

    auto r = s.post("/v1/chat/completions", k_chat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ordered_json::parse(r->body)["id"], "chatcmpl-fake");
    r = s.post("/v1/chat/completions", k_chat_stream);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, joined(engine.expected_events(true)));
    r = s.post("/v1/completions", R"({"prompt":"Hello","max_tokens":4})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ordered_json::parse(r->body)["object"], "text_completion");

    const auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[2].path, "/v1/completions");
    for (const auto & q : seen) {
        EXPECT_EQ(q.count("Authorization"), 0u);  // no backend key
    }
    // The post line follows each proxied chat answer.
    EXPECT_TRUE(s.proc.wait_for_log("[intel] post: finish=stop tokens=3\n", 10s)) << s.proc.log();
    EXPECT_TRUE(s.proc.wait_for_log("[intel] post: finish=stop tokens=0\n", 10s)) << s.proc.log();

    // A stream whose engine sends its usage: the post line reports that count.
    r = s.post(
        "/v1/chat/completions",
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, joined(engine.expected_events(true, true)));
    const auto count_lines = [&] {
        const std::string log = s.proc.log(), line = "[intel] post: finish=stop tokens=3\n";
        int               n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    for (int i = 0; i < 100 && count_lines() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count_lines(), 2) << s.proc.log();
}

TEST(ProxiedServe, BackendKeyGoesOutAsBearerAndADownEngineAnswers502) {
    fakes::fake_engine engine;
    running_server     s;
    ASSERT_TRUE(s.start({ "--backend", "vllm", "--backend-url", engine.url(), "--backend-key", "k-123" }))
        << s.proc.log();
    auto r = s.post("/v1/chat/completions", k_chat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].header("Authorization"), "Bearer k-123");

    running_server down;
    ASSERT_TRUE(down.start(
        { "--backend", "vllm", "--backend-url", "http://127.0.0.1:" + std::to_string(fakes::unused_port()) }))
        << down.proc.log();
    r = down.post("/v1/chat/completions", k_chat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, R"({"error":"vllm connection failed"})");
    r = down.post("/v1/chat/completions", k_chat_stream);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "data: {\"error\":\"vllm connection failed\"}\n\ndata: [DONE]\n\n");
    r = down.post("/v1/completions", R"({"prompt":"Hello"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, R"({"error":"vllm connection failed"})");
}

// With one slot and a threshold of one, a request that comes while a long
// local stream holds the slot goes to the engine.
TEST(ProxiedServe, AutoKindSendsToTheEngineWhileTheSlotsAreBusy) {
    fakes::fake_engine engine;
    running_server     s;
    ASSERT_TRUE(s.start({ "-m", fixtures::model_path("dense-noeog"), "-np", "1", "-c", "8192", "-t", "1", "-tb", "1",
                          "--backend", "auto", "--backend-url", engine.url(), "--auto-threshold", "1" }))
        << s.proc.log();
    EXPECT_NE(s.proc.log().find("[serve] Auto mode: a chat request goes to SGLang when 1 or more of the 1 local slots "
                                "are busy, else it is served locally; text completions are always served locally\n"),
              std::string::npos)
        << s.proc.log();

    // Idle: served locally.
    auto r = s.post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(ordered_json::parse(r->body)["model"], "fake-model");
    EXPECT_TRUE(engine.requests().empty());

    busy_slot local(s.port);
    ASSERT_TRUE(local.wait_streaming());

    r = s.post("/v1/chat/completions", k_chat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ordered_json::parse(r->body)["id"], "chatcmpl-fake");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_NE(s.proc.log().find("[serve] auto: 1 active >= 1 \u2192 sglang\n"), std::string::npos) << s.proc.log();
}

// The default threshold, 2, with four slots: a chat goes to the engine from
// the second busy slot on, as the start-up line says; text completions stay
// local whatever the load.
TEST(ProxiedServe, AutoKindAtFourSlotsForwardsChatsFromTheThresholdOn) {
    fakes::fake_engine engine;
    running_server     s;
    ASSERT_TRUE(s.start({ "-m", fixtures::model_path("dense-noeog"), "-np", "4", "-c", "8192", "-t", "1", "-tb", "1",
                          "--backend", "auto", "--backend-url", engine.url() }))
        << s.proc.log();
    EXPECT_NE(s.proc.log().find("[serve] Auto mode: a chat request goes to SGLang when 2 or more of the 4 local slots "
                                "are busy, else it is served locally; text completions are always served locally\n"),
              std::string::npos)
        << s.proc.log();
    const std::string chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})";
    const std::string text = R"({"prompt":"Hello","max_tokens":2})";

    busy_slot first(s.port);
    ASSERT_TRUE(first.wait_streaming());
    EXPECT_TRUE(answered_locally(s.post("/v1/chat/completions", chat)));  // 1 busy
    EXPECT_TRUE(engine.requests().empty());

    busy_slot second(s.port);
    ASSERT_TRUE(second.wait_streaming());
    auto r = s.post("/v1/chat/completions", chat);  // 2 busy
    ASSERT_TRUE(r);
    EXPECT_EQ(ordered_json::parse(r->body)["id"], "chatcmpl-fake") << r->body;
    EXPECT_NE(s.proc.log().find("[serve] auto: 2 active >= 2 \u2192 sglang\n"), std::string::npos) << s.proc.log();
    EXPECT_TRUE(answered_locally(s.post("/v1/completions", text)));
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].path, "/v1/chat/completions");
}

// The default threshold with one slot: the threshold is above the slot count,
// so the start-up line says nothing is forwarded, and a chat that comes while
// the slot is busy waits for it and is served locally.
TEST(ProxiedServe, AutoKindWithFewerSlotsThanTheThresholdForwardsNothing) {
    fakes::fake_engine engine;
    running_server     s;
    ASSERT_TRUE(s.start({ "-m", fixtures::model_path("dense-noeog"), "-np", "1", "-c", "8192", "-t", "1", "-tb", "1",
                          "--backend", "auto", "--backend-url", engine.url() }))
        << s.proc.log();
    EXPECT_NE(s.proc.log().find("[serve] Auto mode: nothing goes to SGLang: --auto-threshold 2 is above -np 1, so chat "
                                "requests wait for a local slot; text completions are served locally\n"),
              std::string::npos)
        << s.proc.log();

    busy_slot local(s.port);
    ASSERT_TRUE(local.wait_streaming());
    std::atomic<bool> answered{ false };
    httplib::Result   chat;
    std::thread       client([&] {
        httplib::Client c("127.0.0.1", s.port);
        c.set_read_timeout(60, 0);
        chat = c.Post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})",
                            "application/json");
        answered = true;
    });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(answered.load());  // waiting for the slot
    local.release();
    client.join();
    EXPECT_TRUE(answered_locally(chat)) << (chat ? chat->body : "no answer");
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(s.proc.log().find("[serve] auto: "), std::string::npos) << s.proc.log();
}

// An engine that streams one event a second for ever: clients that read one
// event and hang up free their workers (the server stays answerable, its
// threads go back to their count, no connection to the engine stays open),
// and SIGTERM during such a stream ends the server within seconds.
TEST(ProxiedServe, StreamsEndWithTheirClientsAndAtShutdown) {
    fakes::raw_engine engine([](fakes::raw_connection & c) {
        if (!c.send_head()) {
            return;
        }
        for (int i = 0;; ++i) {
            if (!c.send_event(fakes::chat_chunk("t" + std::to_string(i))) || !c.pause(1s)) {
                return;
            }
        }
    });
    running_server    s;
    ASSERT_TRUE(s.start({ "--backend", "vllm", "--backend-url", engine.url() })) << s.proc.log();
    // One stream first: the backend's watcher thread starts with it.
    ASSERT_TRUE(read_first_event_and_leave(s.port));
    ASSERT_TRUE(engine.wait_open_at_most(0, 5s));
    const int threads_before = thread_count(s.proc.pid());

    std::atomic<int>         served{ 0 };
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back([&] { served += read_first_event_and_leave(s.port); });
    }
    for (auto & c : clients) {
        c.join();
    }
    EXPECT_EQ(served.load(), 40);

    const auto t0 = std::chrono::steady_clock::now();
    auto       h  = s.client->Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(read_first_event_and_leave(s.port));

    EXPECT_TRUE(engine.wait_open_at_most(0, 5s)) << engine.open_connections() << " still open";
    // Workers the pool added for the burst leave after a few idle seconds.
    int threads_after = thread_count(s.proc.pid());
    for (int i = 0; i < 200 && threads_after > threads_before; ++i) {
        std::this_thread::sleep_for(100ms);
        threads_after = thread_count(s.proc.pid());
    }
    EXPECT_LE(threads_after, threads_before);

    std::string body;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", s.port);
        c.set_read_timeout(60, 0);
        c.Post("/v1/chat/completions", httplib::Headers{}, k_chat_stream, "application/json",
               [&](const char * data, size_t size) {
                   body.append(data, size);
                   return true;
               });
    });
    for (int i = 0; i < 500 && engine.open_connections() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto stop_at = std::chrono::steady_clock::now();
    s.proc.signal(SIGTERM);
    const auto exit = s.proc.wait_for(5s);
    EXPECT_TRUE(exit.has_value()) << s.proc.log();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
    reader.join();
    EXPECT_NE(body.find("data: {\"error\":\"the server is shutting down\"}\n\ndata: [DONE]\n\n"), std::string::npos)
        << body;
}
