// Local requests against a served fixture model with one slot, in process:
// clients that leave before anything was written to them (while their
// request waits for the slot, or during its prefill) cost nothing more, and
// the access log says so; numbers outside their range are refused.
#include "chat_request.h"
#include "completions.h"
#include "serve_test_rig.h"

#include "pending.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

serve_test::serve_rig g_rig;

// A client that sends one request and then does nothing until it closes its
// socket (the server may write to it; nothing is read).
class raw_client {
  public:
    raw_client(int port, const std::string & path, const std::string & body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family      = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port        = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        const std::string req = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < req.size()) {
            const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send failed";
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }

    ~raw_client() { leave(); }

    void leave() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// Waits until `ok` holds, at most `limit`.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t count(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// A chat body whose prompt begins with `tag` and holds `words` more tokens
// (" hi" is one token).
std::string chat_body(const std::string & tag, int words, bool stream, int max_tokens = 0) {
    std::string text = tag;
    for (int i = 0; i < words; ++i) {
        text += " hi";
    }
    ordered_json body = { { "messages", ordered_json::array({ { { "role", "user" }, { "content", text } } }) },
                          { "stream", stream } };
    if (max_tokens > 0) {
        body["max_tokens"] = max_tokens;
    }
    return body.dump();
}

}  // namespace

class LocalRequests : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model           = "dense-noeog";  // never ends a turn: a request runs to its limit
        cfg.n_parallel      = 1;
        cfg.extra_args      = { "-c", "32768", "-t", "1" };
        cfg.http.access_log = true;
        cfg.http.n_parallel = 16;  // worker threads for every client of a test at once
        cfg.routes          = [](route_table & r, const serve_app & app) {
            register_chat_route(r, app, {});
            register_text_route(r, app);
        };
        g_rig.start(cfg);
    }

    static void TearDownTestSuite() { g_rig.stop(); }

    static int active_slots() { return g_rig.app.state->scheduler.count_active_slots(); }

    static size_t waiting_handlers() { return quellix::pending_registry_size(*g_rig.app.registry); }
};

// Twenty streamed requests with long prompts wait behind a busy slot and
// their clients leave: none of them is ever given the slot, and a short
// request sent after them is served as soon as the slot frees.
TEST_F(LocalRequests, StreamedClientsThatLeaveWhileQueuedAreNeverPrefilled) {
    ASSERT_TRUE(eventually([] { return active_slots() == 0; }, 30s));
    testing::internal::CaptureStderr();
    const int32_t busy_id = g_rig.run.next_request_id.load();
    // Whole, and without a limit: it runs until its client leaves.
    raw_client busy(g_rig.port(), "/v1/chat/completions", chat_body("busy", 8, false));
    ASSERT_TRUE(eventually([] { return active_slots() == 1; }, 30s));

    constexpr int                            n_queued = 20;
    std::vector<std::unique_ptr<raw_client>> queued;
    for (int i = 0; i < n_queued; ++i) {
        queued.push_back(std::make_unique<raw_client>(g_rig.port(), "/v1/chat/completions",
                                                      chat_body("q" + std::to_string(i), 3000, true)));
    }
    const bool all_queued = eventually([] { return waiting_handlers() == 1 + n_queued; }, 60s);
    for (auto & c : queued) {
        c->leave();
    }
    // Each handler sees its client gone and gives its request up.
    const bool all_gave_up = eventually([] { return waiting_handlers() == 1; }, 20s);
    const bool still_busy  = active_slots() == 1;

    busy.leave();
    const auto         t0           = std::chrono::steady_clock::now();
    const ordered_json short_answer = g_rig.post_ok("/v1/chat/completions", chat_body("short", 2, false, 2));
    const double       ms  = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::string  log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(all_queued) << log;
    ASSERT_TRUE(all_gave_up) << "streamed handlers still wait for clients that left\n" << log;
    ASSERT_TRUE(still_busy) << "the busy request ended before the queued clients had left\n" << log;
    EXPECT_EQ(short_answer["usage"]["completion_tokens"], 2);
    for (int32_t id = busy_id + 1; id <= busy_id + n_queued; ++id) {
        EXPECT_EQ(count(log, "assigned request " + std::to_string(id) + " "), 0u) << id << "\n" << log;
        EXPECT_EQ(count(log, "[quellix] cancelling queued request " + std::to_string(id) + " (client gone)"), 1u) << id;
    }
    EXPECT_EQ(count(log, "client gone \xe2\x80\x94 cancelling request " + std::to_string(busy_id) + " after "), 1u)
        << log;
    EXPECT_EQ(count(log, "assigned request " + std::to_string(busy_id + n_queued + 1) + " "), 1u) << log;
    // Work abandoned before anything was sent is not logged as served (the
    // busy request's own line may follow the short answer by a moment).
    EXPECT_GE(count(log, "POST /v1/chat/completions -> 499\n"), static_cast<size_t>(n_queued)) << log;
    EXPECT_EQ(count(log, "POST /v1/chat/completions -> 200\n"), 1u) << log;
    // Not after twenty prefills: only the busy request's end and one short
    // answer lie between the busy client leaving and the answer.
    EXPECT_LT(ms, 10000.0);
    std::printf("short request answered %.0f ms after the busy client left\n", ms);
}

// A streamed request whose client leaves during its prefill is cancelled
// between two prefill pieces, before its first token.
TEST_F(LocalRequests, StreamedClientThatLeavesDuringItsPrefillIsCancelledBeforeItsFirstToken) {
    ASSERT_TRUE(eventually([] { return active_slots() == 0; }, 30s));
    testing::internal::CaptureStderr();
    const int32_t id = g_rig.run.next_request_id.load();
    {
        raw_client c(g_rig.port(), "/v1/chat/completions", chat_body("long", 30000, true));
        EXPECT_TRUE(eventually([] { return active_slots() == 1; }, 60s));
        std::this_thread::sleep_for(100ms);
    }
    const bool        freed = eventually([] { return active_slots() == 0; }, 30s);
    const std::string log   = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(freed) << log;
    EXPECT_EQ(count(log, "assigned request " + std::to_string(id) + " "), 1u) << log;
    EXPECT_EQ(count(log, "client gone \xe2\x80\x94 cancelling request " + std::to_string(id) + " after 0 tokens"), 1u)
        << log;
}

// Whole numbers read into 32 bits are refused outside that range, by name,
// and token ids are whole numbers.
TEST_F(LocalRequests, NumbersOutsideTheirRangeAreRefusedByName) {
    struct row {
        std::string path, body, member;
    };
    const std::string msgs   = R"("messages":[{"role":"user","content":"hi"}])";
    const row         rows[] = {
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":4294967296})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":4294967299})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":2147483648})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":-2147483649})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"thinking_budget":18446744073709551615})", "\"thinking_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"chat_template_kwargs":{"reasoning_budget":4294967296}})",
                  "\"chat_template_kwargs.reasoning_budget\"" },
                { "/v1/completions", R"({"prompt":"hi","reasoning_budget":4294967296})", "\"reasoning_budget\"" },
                // Every form of number is held to the same range, and a
                // budget is a whole number.
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":3e9})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":2147483648.0})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"reasoning_budget":-1e300})", "\"reasoning_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"thinking_budget":1e19})", "\"thinking_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"thinking_budget":2.5})", "\"thinking_budget\"" },
                { "/v1/chat/completions", "{" + msgs + R"(,"chat_template_kwargs":{"thinking_budget":3e9}})",
                  "\"chat_template_kwargs.thinking_budget\"" },
                { "/v1/completions", R"({"prompt":"hi","reasoning_budget":3e9})", "\"reasoning_budget\"" },
                { "/v1/completions", R"({"prompt":"hi","chat_template_kwargs":{"reasoning_budget":-1e300}})",
                  "\"chat_template_kwargs.reasoning_budget\"" },
                { "/v1/completions", R"({"prompt":[1.5,2.7]})", "prompt" },
                { "/v1/completions", R"({"prompt":[true]})", "prompt" },
                { "/v1/completions", R"({"prompt":[1,2.0]})", "prompt" },
                { "/v1/completions", R"({"prompt":[1,false],"stream":true})", "prompt" },
    };
    for (const row & r : rows) {
        auto res = g_rig.post(r.path, r.body);
        ASSERT_TRUE(res) << r.body;
        EXPECT_EQ(res->status, 400) << r.body << " -> " << res->body;
        const ordered_json e       = ordered_json::parse(res->body)["error"];
        const std::string  message = e.is_object() ? e["message"].get<std::string>() : e.get<std::string>();
        EXPECT_EQ(message.rfind(r.member, 0), 0u) << r.body << " -> " << res->body;
    }
    // The edges of the range are taken.
    for (const char * budget : { "2147483647", "0", "2147483647.0", "-2.147483648e9", "1e3" }) {
        const ordered_json a =
            g_rig.post_ok("/v1/chat/completions", "{" + msgs + R"(,"max_tokens":1,"reasoning_budget":)" + budget + "}");
        EXPECT_EQ(a["usage"]["completion_tokens"], 1) << budget;
    }
    EXPECT_TRUE(eventually([] { return active_slots() == 0; }, 10s));  // the slot frees a pass after the answer
}
