// vantrel-serve and pelloq run beside busy programs: pinned to two cores that
// two busy loops share with them, a greedy answer takes a few times its quiet time, not the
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

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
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

// Seconds per generated token of `pelloq run` (from the rate its timing line
// prints) for a greedy answer of up to 32 tokens; negative when it failed.
double pelloq_seconds_per_token() {
    const std::string err = "/tmp/vantrel-contention-" + std::to_string(::getpid()) + ".err";
    const int         fd  = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return -1.0;
    }
    vantrel_common::child_options opts;
    opts.stderr_fd = fd;
    opts.env_set   = { { "HOME", "/tmp" } };
    opts.env_unset = { "OMP_WAIT_POLICY", "ORVEX_ADAPT_THREADS" };
    vantrel_common::child_process run;
    const bool                    started = run.start(
                           { PELLOQ_EXE, "run", fixtures::model_path("moe"), "one two three four five six", "-n", "32", "--temp", "0" },
                           opts);
    ::close(fd);
    std::optional<vantrel_common::child_exit> end;
    if (started) {
        end = run.wait_for(std::chrono::minutes(5));
    }
    std::ifstream     in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(err.c_str());
    std::smatch       m;
    const std::string text = ss.str();
    if (!end || end->status() != 0 ||
        !std::regex_search(text, m, std::regex(R"((\d+) tokens in [\d.]+ s \(([\d.]+) tok/s\))")) ||
        std::stoi(m[1]) < 8 || std::stod(m[2]) <= 0.0) {
        return -1.0;
    }
    return 1.0 / std::stod(m[2]);
}

// Two shell loops that keep two cores busy while the object lives.
struct busy_loops {
    std::vector<vantrel_common::child_process> loops{ 2 };

    bool start() {
        for (auto & l : loops) {
            if (!l.start({ "/bin/sh", "-c", "while :; do :; done" })) {
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // they run; the engine sees them
        return true;
    }
};

}  // namespace

TEST(ServeContention, TwoBusyLoopsOnTwoCoresCostAFewTimesTheQuietTime) {
    two_cpus pin;
    if (!pin.pinned()) {
        GTEST_SKIP() << "this test needs two CPUs";
    }
    const int     port = free_loopback_port();
    serve_process p;
    // Default threads and the library's default wait policy, as a user runs it.
    ASSERT_TRUE(p.start({ "-m", fixtures::model_path("moe"), "-np", "1", "-c", "256", "--port", std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP", "0" },
                          { "OMP_WAIT_POLICY", std::nullopt },
                          { "ORVEX_ADAPT_THREADS", std::nullopt } }));
    ASSERT_TRUE(p.wait_for_log(" READY  http://127.0.0.1:" + std::to_string(port) + "/v1")) << p.log();
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    ASSERT_NE(p.log().find("[quellix] CPU threads follow the cores other programs leave free: at most 2 generation, 2 "
                           "batch, on 2 cores"),
              std::string::npos)
        << p.log();
    ASSERT_NE(p.log().find("[serve] CPU threads: 2 decode, 2 prompt"), std::string::npos) << p.log();

    double quiet = seconds_per_token(port);
    ASSERT_GT(quiet, 0.0) << p.log();
    quiet = std::min(quiet, seconds_per_token(port));

    double busy = -1.0;
    {
        busy_loops loops;
        ASSERT_TRUE(loops.start());
        busy = seconds_per_token(port);
    }
    ASSERT_GT(busy, 0.0) << p.log();
    // One thread left beside two loops on two cores gets about a third of a
    // core: a few times the quiet time per token (two threads spinning
    // against the loops took twenty to forty times).
    EXPECT_LT(busy, 8.0 * quiet + 0.03) << "per token: quiet " << quiet << " s, beside two busy loops " << busy
                                        << " s\n"
                                        << p.log();
}

TEST(ServeContention, PelloqRunBesideTwoBusyLoopsOnTwoCores) {
    two_cpus pin;
    if (!pin.pinned()) {
        GTEST_SKIP() << "this test needs two CPUs";
    }
    double quiet = pelloq_seconds_per_token();
    ASSERT_GT(quiet, 0.0);
    quiet       = std::min(quiet, pelloq_seconds_per_token());
    double busy = -1.0;
    {
        busy_loops loops;
        ASSERT_TRUE(loops.start());
        busy = pelloq_seconds_per_token();
    }
    ASSERT_GT(busy, 0.0);
    // Spinning against the loops, a run took a hundred times its quiet time.
    EXPECT_LT(busy, 8.0 * quiet + 0.03) << "per token: quiet " << quiet << " s, beside two busy loops " << busy << " s";
}
