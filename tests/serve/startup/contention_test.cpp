// vantrel-serve beside busy programs: pinned to two cores that two busy loops
// share with it, a greedy answer takes a few times its quiet time, not the
// tens of times that compute threads spinning against the loops take. The
// MoE fixture is the smallest that shows it: its many small operations put
// a barrier between every two.
#include "child_process.h"
#include "fixture_models.h"
#include "serve_process.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Pins the calling thread (and so every child it starts) to the first two
// CPUs it may use; the old set comes back at the end of the scope.
class two_cpus {
  public:
    two_cpus() {
        CPU_ZERO(&old_);
        if (sched_getaffinity(0, sizeof old_, &old_) != 0) {
            return;
        }
        cpu_set_t two;
        CPU_ZERO(&two);
        int n = 0;
        for (int c = 0; c < CPU_SETSIZE && n < 2; ++c) {
            if (CPU_ISSET(c, &old_)) {
                CPU_SET(c, &two);
                ++n;
            }
        }
        pinned_ = n == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
    }

    ~two_cpus() {
        if (pinned_) {
            sched_setaffinity(0, sizeof old_, &old_);
        }
    }

    bool pinned() const { return pinned_; }

  private:
    cpu_set_t old_;
    bool      pinned_ = false;
};

// Seconds per generated token of one greedy completion of up to 32 tokens
// (random weights may end it early); negative when it failed.
double seconds_per_token(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(600, 0);
    const nlohmann::json body = { { "prompt", "one two three four five six" },
                                  { "max_tokens", 32 },
                                  { "temperature", 0 } };
    const auto           t0   = std::chrono::steady_clock::now();
    auto                 r    = cli.Post("/v1/completions", body.dump(), "application/json");
    const double         s    = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->status != 200) {
        return -1.0;
    }
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j["usage"]["completion_tokens"].is_number_integer() ||
        j["usage"]["completion_tokens"].get<int>() < 8) {
        return -1.0;
    }
    return s / j["usage"]["completion_tokens"].get<int>();
}

}  // namespace

TEST(ServeContention, TwoBusyLoopsOnTwoCoresCostAFewTimesTheQuietTime) {
    two_cpus pin;
    if (!pin.pinned()) {
        GTEST_SKIP() << "this test needs two CPUs";
    }
    const int     port = free_loopback_port();
    serve_process p;
    // Default threads and the library's default wait policy, as a user runs it.
    ASSERT_TRUE(p.start(
        { "-m", fixtures::model_path("moe"), "-np", "1", "-c", "256", "--port", std::to_string(port) },
        { { "ORVEX_SERVE_WARMUP", "0" }, { "OMP_WAIT_POLICY", std::nullopt }, { "VANTREL_ADAPT_THREADS", "0" } }));
    ASSERT_TRUE(p.wait_for_log(" READY  http://127.0.0.1:" + std::to_string(port) + "/v1")) << p.log();
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    ASSERT_NE(p.log().find("[serve] CPU threads: 2 decode, 2 prompt"), std::string::npos) << p.log();

    double quiet = seconds_per_token(port);
    ASSERT_GT(quiet, 0.0) << p.log();
    quiet = std::min(quiet, seconds_per_token(port));

    std::vector<vantrel_common::child_process> loops(2);
    for (auto & l : loops) {
        ASSERT_TRUE(l.start({ "/bin/sh", "-c", "while :; do :; done" })) << l.error();
    }
    std::this_thread::sleep_for(1s);  // the loops run; the server is idle meanwhile
    const double busy = seconds_per_token(port);
    for (auto & l : loops) {
        l.kill_and_wait();
    }
    ASSERT_GT(busy, 0.0) << p.log();
    // One thread left beside two loops on two cores gets about a third of a
    // core: a few times the quiet time per token (two threads spinning
    // against the loops took twenty to forty times).
    EXPECT_LT(busy, 8.0 * quiet + 0.03) << "per token: quiet " << quiet << " s, beside two busy loops " << busy
                                        << " s\n"
                                        << p.log();
}
