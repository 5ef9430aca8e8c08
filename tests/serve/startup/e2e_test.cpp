// vantrel-serve started for real on 127.0.0.1: usage and refusals, loading
// lines, status routes, warm-up, key gate and access log, and shutdown on
// SIGINT and SIGTERM.
#include "../../common/proc_threads.h"
#include "fixture_models.h"
#include "serve_process.h"
#include "warmup.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string k_banner_start = "==================================================================\n Quellix  "
                                   "\u00b7  high-throughput serving engine  "
                                   "(tools/serve)\n";

std::string dense() {
    return fixtures::model_path("dense");
}

// The text runs on to "/v1" so that the whole port number has to match: the line for port 808 is
// not found in one that announces 8080. Tests search for it both to wait for the announcement and
// to prove that it never came.
std::string ready_line(int port) {
    return " READY  http://127.0.0.1:" + std::to_string(port) + "/v1";
}

// Stops the server with `sig` and checks the orderly end.
void expect_clean_stop(serve_process & p, int sig) {
    // The clock starts before the signal goes out, so the limit of 2 seconds below covers the
    // whole shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    p.signal(sig);
    // The wait is longer than the permitted 2 seconds on purpose. A stop that takes 5 seconds is
    // then reported as too slow, with its exit status still checked, and only a real hang ends at
    // the assertion.
    const auto exit = p.wait_for(10s);
    // A fatal assertion in a helper returns from the helper alone. The calling test goes on with
    // its next statement, so anything after this call must cope with a server that did not stop.
    ASSERT_TRUE(exit) << "still running after the signal\n" << p.log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    const std::string log = p.log();
    // The leading newline demands that the message starts a line of its own. The search for
    // "Done." then begins at this position, which proves the order of the two messages as well as
    // their presence.
    const auto        at  = log.find("\n[serve] Shutting down...\n");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[serve] Done.\n", at), std::string::npos) << log;
}

// A listening socket on 127.0.0.1 that another program holds; `sharing`
// lets other sockets that ask for it listen on the port too.
int hold_port(bool sharing, int & port) {
    const int fd  = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // The option has to be set before bind() to count for this socket. On Linux a second socket
    // can join the port only if both sockets have set it, so without it the port is exclusive.
    if (sharing) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    }
    // Zero initialisation leaves sin_port at 0, which makes bind() pick a free port. getsockname()
    // writes the chosen one back into the same structure.
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len     = sizeof(a);
    // The three calls must run in this order, and the short circuit stops at the first failure.
    // listen() matters even though nobody here calls accept(): the kernel completes connections
    // into the queue by itself, which lets the caller notice that someone connected.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        // On failure `port` keeps the caller's value and the descriptor is already closed, so the
        // caller has only the -1 to look at.
        return -1;
    }
    port = ntohs(a.sin_port);
    // The descriptor now belongs to the caller. The port stays taken until the caller closes it.
    return fd;
}

// Serving `model` on `port`, which another socket listens on, ends start-up:
// exit 1 and one line naming the port and why, no warm-up and no READY.
void expect_port_in_use(const std::string & model, int port) {
    // No environment is passed, so the warm-up is not switched off as it is in other tests. Its
    // line being absent from the log therefore shows that the start ended before it.
    const serve_result r =
        run_serve({ "-m", model, "-np", "1", "-c", "256", "-t", "1", "--port", std::to_string(port) });
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status(), 1) << r.log;
    EXPECT_NE(r.log.find("[serve] HTTP server cannot listen on 127.0.0.1:" + std::to_string(port) +
                         ": the port is already in use\n"),
              std::string::npos)
        << r.log;
    // The READY line is checked for this very port, since announcing it would send users to the
    // socket of the other program.
    EXPECT_EQ(r.log.find(ready_line(port)), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("[serve] warm-up request"), std::string::npos) << r.log;
}

}  // namespace

TEST(ServeE2E, NoArgumentsPrintsBannerAndUsage) {
    const serve_result r = run_serve({});
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status(), 1);
    // rfind() with position 0 can match only at the start of the string, which makes this a
    // "starts with" check that doesn't scan the rest of the log.
    EXPECT_EQ(r.log.rfind(k_banner_start, 0), 0u) << r.log;
    EXPECT_NE(r.log.find("Vantrel"), std::string::npos);
    EXPECT_NE(r.log.find(", build b"), std::string::npos);
    const std::string tail = "Usage:\n  Single user:  vantrel-serve -m model.gguf\n";
    const auto        at   = r.log.find(tail);
    ASSERT_NE(at, std::string::npos) << r.log;
    // This has to be the very end of the output, not just part of it, so a line added after the
    // last option of the usage text must be added here too.
    const std::string last = "\n                        without a GPU; the library default with one)\n";
    // The sizes are unsigned: with a log shorter than the expected ending, the subtraction below
    // would wrap to a huge offset and substr() would throw.
    ASSERT_GT(r.log.size(), last.size());
    EXPECT_EQ(r.log.substr(r.log.size() - last.size()), last);
}

TEST(ServeE2E, RefusalsExitOne) {
    // The process id in the name keeps test processes that run at the same time from using one
    // another's file.
    const std::string empty_key_file = "/tmp/vantrel-empty-key-" + std::to_string(::getpid());
    // The first line is blank and the second holds text. The row that uses this file expects a
    // refusal, so a key further down must not be picked up in place of a blank first line.
    std::ofstream(empty_key_file) << "\nsecond\n";
    // One refused command line. `message` is searched for as a substring, so a row may leave out a
    // varying end, and `env` has a default so that most rows can stop after the message.
    struct row {
        std::vector<std::string>                          args;
        std::string                                       message;
        std::map<std::string, std::optional<std::string>> env = {};
    };
    // Each row has to fail for its own reason. Those about a bad number or a blank key name a
    // model that does load, so that the model cannot be the cause, while the row with "fi" names a
    // model file that is never reported as unloadable: the backend is refused first.
    const std::vector<row> rows = {
        { { "--backend", "fi", "-m", "x.gguf" },
          "[serve] --backend flashinfer: this binary was built without FlashInfer (Linux + CUDA, vendor/flashinfer "
          "present, -DORVEX_FLASHINFER=ON)\n" },
        { { "--backend", "qz" },
          "[serve] --backend ostrel: this binary was built without Ostrel (Linux + CUDA only: configure with "
          "-DORVEX_OSTREL=ON)\n" },
        { { "--backend", "sglang" }, "[serve] Error: --backend sglang/vllm/auto requires --backend-url\n" },
        { { "--backend", "vllm", "-m", "x.gguf" },
          "[serve] Error: --backend sglang/vllm/auto requires --backend-url\n" },
        { { "-m", "/nonexistent/model.gguf" }, "[serve] Failed to load model\n" },
        { { "-m", "/tmp", "--backend", "local" }, "[serve] Failed to load model\n" },
        { { "-m", dense(), "--mmproj", "/nonexistent/proj.gguf", "-c", "256" },
          "[serve] --mmproj /nonexistent/proj.gguf: failed to load the projector\n" },
        { { "-m", dense(), "-np", "0" }, "[serve] -np 0: the number of slots must be at least 1\n" },
        { { "-m", dense(), "-c", "-1" }, "[serve] -c -1: the context per slot must be at least 1 token\n" },
        { { "-m", dense(), "--port", "70000" }, "[serve] --port 70000: a port is a number from 1 to 65535\n" },
        { { "-m", dense(), "--api-key-file", empty_key_file },
          "[serve] --api-key-file: cannot read " + empty_key_file + "\n" },
        // An empty key (a script's unset variable) neither opens the server
        // nor replaces the environment's key.
        { { "-m", dense(), "--api-key", "" }, "[serve] --api-key: the key is blank\n" },
        { { "-m", dense(), "--api-key", "" },
          "[serve] --api-key: the key is blank\n",
          { { "ORVEX_API_KEY", "secret" } } },
        { { "--backend", "sglang", "--backend-url", "http://127.0.0.1:notaport" },
          "[serve] --backend-url http://127.0.0.1:notaport: the port is not a number" },
    };
    // A refusal is more than exit status 1. The log must also lack the message of an orderly end
    // and the one about listening, which shows that the command line was turned down before the
    // port was opened.
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        const serve_result res = run_serve(r.args, r.env);
        ASSERT_TRUE(res.exit);
        EXPECT_EQ(res.exit->status(), 1) << res.log;
        EXPECT_NE(res.log.find(r.message), std::string::npos) << res.log;
        EXPECT_EQ(res.log.find("[serve] Done."), std::string::npos);
        EXPECT_EQ(res.log.find("listening on"), std::string::npos) << res.log;
    }
    std::remove(empty_key_file.c_str());
}

// A port another program listens on (one that shares its port too) is never
// shared: the server exits 1 with one line naming the port and why, before its
// warm-up could reach the holder, and never says READY.
TEST(ServeE2E, APortHeldByAnotherProgramEndsTheStart) {
    // The sharing holder is the harder case. If the server also asked to share, its bind() would
    // succeed and the kernel would spread new connections over both sockets, with no error to
    // report.
    for (const bool sharing : { false, true }) {
        SCOPED_TRACE(sharing ? "holder shares its port" : "holder does not share");
        int       port   = 0;
        const int holder = hold_port(sharing, port);
        ASSERT_GE(holder, 0);
        expect_port_in_use(dense(), port);
        // A timeout of 0 makes poll() look once and return. A finished connection would wait in
        // the holder's queue and make the socket readable, giving 1, even if the client has long
        // gone away from it, so 0 means that nothing connected during the start.
        pollfd waiting{ holder, POLLIN, 0 };
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the port's holder";
        ::close(holder);
    }
}

// A second server on a running server's port exits 1 the same way, and every
// request keeps reaching the first.
TEST(ServeE2E, TwoServersOnOnePort) {
    const int     port = free_loopback_port();
    serve_process first;
    ASSERT_TRUE(first.start({ "-m", dense(), "-np", "1", "-c", "256", "-t", "1", "--port", std::to_string(port) },
                            { { "ORVEX_SERVE_WARMUP", "0" } }));
    // The second server may start only once the first one is listening. Otherwise the second could
    // win the port and the test would judge the wrong process.
    ASSERT_TRUE(first.wait_for_log("[serve] HTTP server listening on")) << first.log();
    // The second server gets another model than the first. The model id in the answers below then
    // tells which of the two processes replied.
    expect_port_in_use(fixtures::model_path("moe"), port);
    for (int i = 0; i < 10; ++i) {
        // A new client for each round opens a new connection, so the ten answers do not all hang
        // on one connection that was kept alive.
        httplib::Client cli("127.0.0.1", port);
        auto            models = cli.Get("/v1/models");
        ASSERT_TRUE(models);
        EXPECT_NE(models->body.find("\"id\":\"dense\""), std::string::npos) << models->body;
    }
    expect_clean_stop(first, SIGINT);
}

// Start-up names each argument it skips, and says that a model without a
// multi-token-prediction head gives speculative windows no head draft.
TEST(ServeE2E, StartupNamesSkippedArgumentsAndAMissingHead) {
    const int     port = free_loopback_port();
    serve_process p;
    // Both unknown options carry a value. The warnings must cover the value too, or "300" and
    // "x.gguf" would be left over as arguments of their own.
    ASSERT_TRUE(p.start({ "-m", dense(), "-np", "1", "-c", "256", "--ctx-size", "300", "--mmprj", "x.gguf", "--port",
                          std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP", "0" }, { "ORVEX_MTP", "1" } }));
    ASSERT_TRUE(p.wait_for_log(ready_line(port))) << p.log();
    const std::string log  = p.log();
    // Holds only for exactly one occurrence: the first search must succeed and a second one, begun
    // one character further on, must fail. A missing warning and a repeated one thus both fail the
    // check.
    const auto        once = [&log](const std::string & line) {
        const auto at = log.find(line);
        return at != std::string::npos && log.find(line, at + 1) == std::string::npos;
    };
    EXPECT_TRUE(once("[serve] WARNING: unknown option --ctx-size and the value after it: skipped\n")) << log;
    EXPECT_TRUE(once("[serve] WARNING: unknown option --mmprj and the value after it: skipped\n")) << log;
    EXPECT_TRUE(once("[mtp] no head draft: ")) << log;
    expect_clean_stop(p, SIGTERM);
}

TEST(ServeE2E, LocalServerWarmsUpServesStatusAndStopsOnSigint) {
    const int     port = free_loopback_port();
    serve_process p;
    // The loop below has to catch the server while it is still loading, and it looks about every 5
    // ms. A warm-up of 64 tokens lengthens that phase.
    ASSERT_TRUE(p.start({ "-m", fixtures::model_path("dense-noeog"), "-np", "2", "-c", "512", "-t", "1", "--port",
                          std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP_TOKENS", "64" } }));
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    bool        saw_loading = false, saw_ok = false;
    std::string ok_body;
    const auto  deadline = std::chrono::steady_clock::now() + 300s;
    // The loop has three ways out: the server became ready, 300 seconds passed, or the process
    // ended. The last one spares a crashed start the full wait, and the assertions after the loop
    // print its log.
    while (!saw_ok && std::chrono::steady_clock::now() < deadline && p.running()) {
        // The result is empty while nothing listens on the port yet. That is expected early in the
        // start and simply leads to the next try.
        if (auto r = cli.Get("/health")) {
            if (r->status == 503) {
                EXPECT_EQ(r->body, "{\"status\":\"loading\"}");
                // A 200 counts only after a 503 was seen. A server that claimed to be ready from
                // its first answer would leave `saw_ok` false and run into the deadline.
                saw_loading = true;
            } else if (r->status == 200 && saw_loading) {
                saw_ok  = true;
                ok_body = r->body;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(saw_loading) << p.log();
    ASSERT_TRUE(saw_ok) << p.log();
    // The whole body is compared, so the order of the fields is fixed as well. slots_total is the
    // 2 given with -np, and slots_active must be 0, so the warm-up has given its slot back by the
    // time the server calls itself ready.
    EXPECT_EQ(ok_body,
              "{\"status\":\"ok\",\"backend\":\"local\",\"intelligence\":false,\"slots_active\":0,\"slots_total\":2}");
    // /health can turn to 200 before the READY line is in the log, hence a short wait instead of a
    // direct look.
    ASSERT_TRUE(p.wait_for_log(ready_line(port), 10s)) << p.log();

    auto props = cli.Get("/props");
    ASSERT_TRUE(props);
    // The context is reported per slot: with -np 2 and -c 512 the value is 512, neither split to
    // 256 nor summed to 1024.
    EXPECT_EQ(props->body, "{\"default_generation_settings\":{\"n_ctx\":512},\"total_slots\":2,\"model_path\":\"" +
                               fixtures::model_path("dense-noeog") + "\",\"n_ctx\":512}");
    auto models = cli.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->body, "{\"object\":\"list\",\"data\":[{\"id\":\"dense-noeog\",\"object\":\"model\",\"owned_by\":"
                            "\"vantrel\",\"meta\":{\"n_ctx\":512}}]}");

    const std::string log = p.log();
    EXPECT_NE(log.find("[serve] Loading " + fixtures::model_path("dense-noeog") + " ("), std::string::npos);
    EXPECT_NE(log.find("[serve] Backend: local (Quellix)\n"), std::string::npos);
    // This line ties the test to a run that finds no CUDA device, as do the CPU lines below.
    EXPECT_NE(log.find("[auto] no CUDA device: no automatic GPU profile\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] CPU threads: 1 decode, 1 prompt\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] warm-up request done in "), std::string::npos);
    EXPECT_NE(log.find("[serve] Expert cache: 2 user partitions for MoE models\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] HTTP server listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] Backend: local | Intelligence: disabled | Port: " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("[serve] local mode \u2014 CPU decode on main thread\n"), std::string::npos);
    expect_clean_stop(p, SIGINT);
}

TEST(ServeE2E, WarmupOffIsReadyAtOnceAndSigtermStops) {
    const int     port = free_loopback_port();
    serve_process p;
    // -t is left out here, so the server has to choose the thread count itself. The number depends
    // on the machine, which is why the check below matches only the text that follows it.
    ASSERT_TRUE(p.start({ "-m", dense(), "-np", "1", "-c", "256", "--port", std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP", "0" }, { "ORVEX_DECODE_WATCHDOG_S", "0" } }));
    ASSERT_TRUE(p.wait_for_log(ready_line(port))) << p.log();
    // READY alone is not taken as proof that connections are accepted. Waiting for the listening
    // line too keeps the single request below from being refused.
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    httplib::Client cli("127.0.0.1", port);
    auto            h = cli.Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(p.log().find("[serve] warm-up request"), std::string::npos);
    EXPECT_NE(p.log().find(" prompt (one per physical core, no GPU)\n"), std::string::npos);
    EXPECT_NE(p.log().find("[serve] single slot: small-batch kernels pinned"), std::string::npos);
    expect_clean_stop(p, SIGTERM);
}

TEST(ServeE2E, SignalDuringTheWarmupEndsItsRequest) {
    // The warm-up asks for more tokens than it can get before the signal; the
    // request in flight is ended so that shutdown does not wait for it, and a
    // server that is stopping is never announced as ready.
    const int     port = free_loopback_port();
    serve_process p;
    // The context of 4096 is larger than the 4000 tokens asked for, so the request is given room
    // to run for long and the signal finds it unfinished.
    ASSERT_TRUE(p.start({ "-m", fixtures::model_path("dense-noeog"), "-np", "1", "-c", "4096", "-t", "1", "--port",
                          std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP_TOKENS", "4000" } }));
    // Waiting for the slot assignment puts the signal in the middle of the request. Sent earlier,
    // it would hit the loading of the model and test something else.
    ASSERT_TRUE(p.wait_for_log("[quellix] slot 0: assigned request 1", 120s)) << p.log();
    expect_clean_stop(p, SIGTERM);
    // The log is read after the process has ended, so the two absence checks below cover the
    // complete run.
    const std::string log = p.log();
    // The message is checked in two pieces because the number of milliseconds between them differs
    // from run to run.
    EXPECT_NE(log.find("[serve] warm-up ended after "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms: the server is stopping\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" READY  http://"), std::string::npos) << log;
    EXPECT_EQ(log.find("warm-up request done"), std::string::npos) << log;
}

TEST(ServeE2E, KeyGateAndAccessLogKeepTheKeySecret) {
    const int         port = free_loopback_port();
    const std::string key  = "k3y-That-Must-Not-Leak";
    serve_process     p;
    ASSERT_TRUE(
        p.start({ "-m", dense(), "-np", "1", "-c", "256", "--port", std::to_string(port), "--host", "127.0.0.1" },
                { { "ORVEX_API_KEY", key }, { "ORVEX_SERVE_ACCESS_LOG", "1" }, { "ORVEX_SERVE_WARMUP", "0" } }));
    ASSERT_TRUE(p.wait_for_log(ready_line(port))) << p.log();
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    httplib::Client cli("127.0.0.1", port);
    auto            health = cli.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto refused = cli.Get("/props", httplib::Headers{ { "Authorization", "Bearer wrong" } });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body,
              "{\"error\":{\"message\":\"invalid or missing API key\",\"type\":\"authentication_error\"}}");
    // Both headers are sent, the wrong key in X-Api-Key and the right one as Bearer. The expected
    // 401 shows that X-Api-Key decides when it has a value and that the other header is not tried
    // afterwards.
    auto both = cli.Get("/props", httplib::Headers{ { "X-Api-Key", "wrong" }, { "Authorization", "Bearer " + key } });
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, 401);
    auto ok = cli.Get("/v1/models", httplib::Headers{ { "X-Api-Key", key } });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    // The client can have its answer before the access line is written. This is the last request,
    // so waiting for its line comes before the log is copied for the checks below.
    ASSERT_TRUE(p.wait_for_log("/v1/models -> 200\n", 5s)) << p.log();
    const std::string log = p.log();
    EXPECT_NE(log.find("[serve] API key required on every route but /health\n"), std::string::npos);
    EXPECT_NE(log.find(" GET /props -> 401\n"), std::string::npos);
    EXPECT_EQ(log.find(" GET /health -> "), std::string::npos);
    EXPECT_NE(log.find("[access] "), std::string::npos);
    EXPECT_NE(log.find(":"), std::string::npos);
    // By now the key has been sent in both kinds of header, once beside a wrong one and once
    // accepted, so this search covers refused and served requests alike.
    EXPECT_EQ(log.find(key), std::string::npos) << "the key appeared in the log";
    expect_clean_stop(p, SIGINT);
}

// A keyed server's warm-up passes its own key check: it is served (no 401,
// "done"), and a first request that repeats it finds its prompt already in
// the slot. The key itself is never written.
TEST(ServeE2E, KeyedServerWarmsUpAndItsFirstRequestIsServedWarm) {
    const int         port = free_loopback_port();
    const std::string key  = "warm-k3y-Never-Logged";
    serve_process     p;
    ASSERT_TRUE(p.start({ "-m", dense(), "-np", "1", "-c", "512", "-t", "1", "--port", std::to_string(port) },
                        { { "ORVEX_API_KEY", key },
                          { "ORVEX_SERVE_ACCESS_LOG", "1" },
                          { "ORVEX_SERVE_WARMUP_TOKENS", "4" },
                          { "ORVEX_DECODE_WATCHDOG_S", "0" } }));
    ASSERT_TRUE(p.wait_for_log(ready_line(port), 120s)) << p.log();
    // The copy is taken before this test sends any request. The POST with status 200 in it can
    // therefore only come from the server's own warm-up.
    const std::string warm = p.log();
    EXPECT_NE(warm.find("[serve] warm-up request done in "), std::string::npos) << warm;
    EXPECT_NE(warm.find(" POST /v1/chat/completions -> 200\n"), std::string::npos) << warm;
    EXPECT_EQ(warm.find(" -> 401"), std::string::npos) << warm;
    EXPECT_EQ(warm.find("not served"), std::string::npos) << warm;

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    // Stands in for the environment when the body is built: it gives the same "4" that the server
    // was started with and null for every other name. With another value the body would no longer
    // repeat the warm-up request.
    env_rules::lookup_fn four = [](const char * name) -> const char * {
        return std::string(name) == "ORVEX_SERVE_WARMUP_TOKENS" ? "4" : nullptr;
    };
    auto r = cli.Post("/v1/chat/completions", httplib::Headers{ { "Authorization", "Bearer " + key } },
                      warmup_request_body(four).dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto usage  = nlohmann::json::parse(r->body)["usage"];
    const int  cached = usage["prompt_tokens_details"]["cached_tokens"].get<int>();
    // Any number above 0 will do, since it proves that part of the prompt was taken over from the
    // warm-up. The exact count depends on the prompt and the tokenizer.
    EXPECT_GT(cached, 0) << r->body;
    EXPECT_EQ(p.log().find(key), std::string::npos) << "the key appeared in the log";
    expect_clean_stop(p, SIGTERM);
}

TEST(ServeE2E, CorpusFolderIsLoadedAndQueried) {
    const std::string dir = "/tmp/vantrel-corpus-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/notes.md") << "The lighthouse keeper logs every passing ship in the harbour ledger.\n";
    const int     port = free_loopback_port();
    serve_process p;
    // Nothing needs to answer at the backend address: the test asks only for /health and the
    // corpus query, and both must work without it.
    ASSERT_TRUE(p.start({ "--backend", "vllm", "--backend-url", "http://127.0.0.1:1", "--corpus-dir", dir, "--port",
                          std::to_string(port) }));
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    httplib::Client cli("127.0.0.1", port);
    auto            h = cli.Get("/health");
    ASSERT_TRUE(h);
    // A server that only forwards has no slots of its own, so the slot fields of the local answer
    // are absent here instead of being 0.
    EXPECT_EQ(h->body, "{\"status\":\"ok\",\"backend\":\"vllm\",\"intelligence\":true}");
    auto q = cli.Post("/api/corpus/query", "{\"query\":\"lighthouse ledger\"}", "application/json");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200) << q->body;
    EXPECT_NE(q->body.find("notes.md"), std::string::npos) << q->body;
    const std::string log = p.log();
    EXPECT_NE(log.find("[serve] Initializing intelligence layer from: " + dir + "\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] Backend: vllm | Intelligence: enabled | Port: "), std::string::npos);
    expect_clean_stop(p, SIGINT);
    // The folder goes only after the server has stopped, so it is never taken away from a running
    // process.
    std::filesystem::remove_all(dir);
}

TEST(ServeE2E, PureProxyIsIdleAndReportsNoSlots) {
    const int     port = free_loopback_port();
    serve_process p;
    ASSERT_TRUE(
        p.start({ "--backend", "sglang", "--backend-url", "http://127.0.0.1:1", "--port", std::to_string(port) }));
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    ASSERT_TRUE(p.wait_for_log(ready_line(port))) << p.log();
    httplib::Client cli("127.0.0.1", port);
    auto            h = cli.Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body, "{\"status\":\"ok\",\"backend\":\"sglang\",\"intelligence\":false}");
    auto props = cli.Get("/props");
    ASSERT_TRUE(props);
    // Without a model there is nothing to measure, so these are the values for a command line
    // without -c and -np: 512 and 4, with an empty path.
    EXPECT_EQ(props->body,
              "{\"default_generation_settings\":{\"n_ctx\":512},\"total_slots\":4,\"model_path\":\"\",\"n_ctx\":512}");
    auto models = cli.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_NE(models->body.find("\"id\":\"vantrel\""), std::string::npos);
    const std::string log = p.log();
    EXPECT_NE(log.find("[serve] Backend: SGLang at http://127.0.0.1:1\n"), std::string::npos);
    EXPECT_NE(log.find("[serve] sglang mode \u2014 main thread idle\n"), std::string::npos);
    // The trailing blank matters: the search is for the line that names a model file, which a
    // start without a model must not print.
    EXPECT_EQ(log.find("[serve] Loading "), std::string::npos);
    expect_clean_stop(p, SIGINT);
}

TEST(ServeE2E, AutoBackendLoadsLocallyAndMakesTheProxy) {
    const int     port = free_loopback_port();
    serve_process p;
    // The threshold of 3 is above the 2 slots on purpose. This is the combination in which no
    // request can reach the proxy, and the start has to say so.
    ASSERT_TRUE(p.start({ "-m", dense(), "-np", "2", "-c", "256", "--backend", "auto", "--backend-url",
                          "http://127.0.0.1:1", "--auto-threshold", "3", "--port", std::to_string(port) },
                        { { "ORVEX_SERVE_WARMUP", "0" } }));
    ASSERT_TRUE(p.wait_for_log(ready_line(port))) << p.log();
    ASSERT_TRUE(p.wait_for_log("[serve] HTTP server listening on")) << p.log();
    httplib::Client cli("127.0.0.1", port);
    auto            h = cli.Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body, "{\"status\":\"ok\",\"backend\":\"auto\",\"intelligence\":false,\"slots_active\":0,"
                       "\"slots_total\":2,\"auto_threshold\":3}");
    const std::string log   = p.log();
    const auto        local = log.find("[serve] Backend: local (Quellix)\n");
    const auto        proxy = log.find("[serve] Backend: SGLang at http://127.0.0.1:1\n");
    const auto mode = log.find("[serve] Auto mode: nothing goes to SGLang: --auto-threshold 3 is above -np 2, so chat "
                               "requests wait for a local slot; text completions are served locally\n");
    // find() returns npos, the largest value of its type, when the text is missing. Without these
    // assertions a missing proxy line would pass as "later than the local one" in the comparisons
    // below.
    ASSERT_NE(local, std::string::npos) << log;
    ASSERT_NE(proxy, std::string::npos) << log;
    ASSERT_NE(mode, std::string::npos) << log;
    EXPECT_LT(local, proxy);
    EXPECT_LT(proxy, mode);
    EXPECT_NE(log.find("[serve] auto mode \u2014 CPU decode on main thread\n"), std::string::npos);
    expect_clean_stop(p, SIGINT);
}

// A process-count limit (a container's pids limit; RLIMIT_NPROC for an
// unprivileged user) a little above what start-up needs: a storm of chats gets
// answers or 503s, the server stays up and serves the next request, and no
// thread that could not be started ends it.
TEST(ServeE2E, AProcessCountLimitCostsRequestsNeverTheServer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the server as an unprivileged user";
    }
    constexpr uid_t nobody = 65534;
    // The user 'nobody', allowed to read every file (the libraries may sit
    // in root's own cache folder) but holding no capability that lifts the
    // limit (the kernel never counts root's processes against it).
    const std::vector<std::string> as_nobody{ "/usr/bin/setpriv",
                                              "--reuid=65534",
                                              "--regid=65534",
                                              "--clear-groups",
                                              "--inh-caps=+dac_read_search",
                                              "--ambient-caps=+dac_read_search",
                                              "--" };
    // Both runs go through this one function, so their arguments differ only in the port. The
    // thread count measured in the first run would not fit the second if the slots or -t differed.
    const auto                     start = [&](serve_process & p, int port, const std::vector<std::string> & launcher) {
        p.launcher = launcher;
        return p.start({ "-m", dense(), "-np", "4", "-c", "256", "-t", "2", "--port", std::to_string(port) },
                                           { { "ORVEX_SERVE_WARMUP_TOKENS", "16" } });
    };
    // What start-up needs: the threads of a server that is ready.
    int threads_ready = 0;
    {
        const int     port = free_loopback_port();
        serve_process p;
        ASSERT_TRUE(start(p, port, as_nobody));
        ASSERT_TRUE(p.wait_for_log(ready_line(port), 120s)) << p.log();
        threads_ready = threads_of_process(p.pid());
        expect_clean_stop(p, SIGTERM);
    }
    // A smaller count would mean that the measurement missed the server's threads, and the limit
    // built on it would say nothing.
    ASSERT_GT(threads_ready, 3);
    // Linux counts threads, over all processes of the user, against this limit. So what the user
    // already runs is added to what the server needs, plus 3 to spare: with 2 threads elsewhere
    // and 20 in a ready server the limit is 25.
    const int limit = threads_of_user(nobody) + threads_ready + 3;

    const int                port = free_loopback_port();
    serve_process            p;
    // prlimit comes first in the chain and sets the soft and the hard limit to the same number.
    // setpriv and then the server inherit it, and the switch of user happens after it is in place.
    std::vector<std::string> launcher{ "/usr/bin/prlimit",
                                       "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit) };
    launcher.insert(launcher.end(), as_nobody.begin(), as_nobody.end());
    ASSERT_TRUE(start(p, port, launcher));
    ASSERT_TRUE(p.wait_for_log(ready_line(port), 120s)) << p.log();

    // Far more clients than the 4 slots and the 3 spare threads can take at once, so the server is
    // driven into its limit.
    constexpr int            n_clients = 120;
    std::atomic<int>         ok{ 0 }, busy{ 0 }, other{ 0 };
    std::vector<std::thread> clients;
    for (int i = 0; i < n_clients; ++i) {
        // `i` is captured by value because the loop changes it while the threads are starting. It
        // also makes each prompt different.
        clients.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_read_timeout(60, 0);
            const auto r = cli.Post(
                "/v1/chat/completions",
                R"({"messages":[{"role":"user","content":"storm )" + std::to_string(i) + R"("}],"max_tokens":4})",
                "application/json");
            if (r && r->status == 200) {
                ok++;
            } else if (r && r->status == 503) {
                busy++;
            } else {
                // Counts the requests without any answer, such as a dropped connection, together
                // with those of an unexpected status.
                other++;
            }
        });
    }
    for (std::thread & t : clients) {
        t.join();
    }
    EXPECT_TRUE(p.running()) << p.log();
    // Every client must have been given a 200 or a 503. The threads are joined above, so the
    // counters no longer change.
    EXPECT_EQ(ok + busy, n_clients) << "other answers or none: " << other << "\n" << p.log();
    // Without a single 503 the storm was too weak to show anything, and the test would pass
    // without having tried the limit.
    EXPECT_GT(busy.load(), 0) << "the limit was never reached";
    // Still serving.
    httplib::Client cli("127.0.0.1", port);
    auto            health = cli.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto chat = cli.Post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"after"}],"max_tokens":2})",
                         "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200) << chat->body;
    const std::string log = p.log();
    EXPECT_EQ(log.find("Thread creation failed"), std::string::npos) << log;
    expect_clean_stop(p, SIGTERM);
}
