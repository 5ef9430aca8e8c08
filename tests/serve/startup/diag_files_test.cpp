// Switches that name a diagnostic file, pointed at what cannot be one (a FIFO
// with no reader, a folder, a device, a path in a missing folder): the real
// server starts, warms up, serves and stops as it does without them, with one
// warning per switch. Pointed at new regular files, they are written.
#include "fixture_models.h"
#include "serve_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char * const k_switches[] = { "ORVEX_TOKEN_TRACE", "ORVEX_LOGIT_DUMP", "ORVEX_PATCH_DUMP", "ORVEX_ROUTE_DUMP" };

size_t count(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class DiagSwitches : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-diag-switches-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string & name) const { return (dir_ / name).string(); }

    // Starts the server with each switch at path_of(switch), waits for READY,
    // asks for a chat answer and stops it with SIGTERM; returns its log.
    std::string serve_once(const std::function<std::string(const std::string &)> & path_of) {
        const int                                         port = free_loopback_port();
        std::map<std::string, std::optional<std::string>> env  = { { "ORVEX_SERVE_WARMUP_TOKENS", "8" },
                                                                   { "ORVEX_DECODE_WATCHDOG_S", "0" } };
        for (const char * s : k_switches) {
            env[s] = path_of(s);
        }
        serve_process p;
        EXPECT_TRUE(p.start(
            { "-m", fixtures::model_path("dense"), "-np", "1", "-c", "512", "-t", "1", "--port", std::to_string(port) },
            env));
        const bool ready = p.wait_for_log(" READY  http://127.0.0.1:" + std::to_string(port) + "/v1");
        EXPECT_TRUE(ready) << p.log();
        if (ready) {
            httplib::Client cli("127.0.0.1", port);
            cli.set_read_timeout(60, 0);
            auto r = cli.Post("/v1/chat/completions",
                              R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"temperature":0})",
                              "application/json");
            EXPECT_TRUE(r);
            EXPECT_EQ(r ? r->status : 0, 200) << (r ? r->body : "no answer");
        }
        const auto t0 = std::chrono::steady_clock::now();
        p.signal(SIGTERM);
        const auto exit = p.wait_for(30s);
        EXPECT_TRUE(exit) << "still running after SIGTERM\n" << p.log();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        if (exit) {
            EXPECT_EQ(exit->status(), 0) << p.log();
        }
        return p.log();
    }

    fs::path dir_;
};

TEST_F(DiagSwitches, WhatCannotBeWrittenCostsItsOutputOnly) {
    fs::create_directories(path("folder"));
    for (const char * s : k_switches) {
        ASSERT_EQ(::mkfifo(path(std::string(s) + ".fifo").c_str(), 0600), 0);
    }
    struct row {
        const char *                                      kind;
        std::function<std::string(const std::string & s)> path_of;
        std::string                                       reason;
    };
    const row rows[] = {
        { "FIFO with no reader", [&](const std::string & s) { return path(s + ".fifo"); },
          "not a regular file (a FIFO)" },
        { "folder", [&](const std::string &) { return path("folder"); }, "not a regular file (a folder)" },
        { "/dev/full", [](const std::string &) { return std::string("/dev/full"); },
          "not a regular file (a character device)" },
        { "missing folder", [&](const std::string & s) { return path("missing/" + s); }, "No such file or directory" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.kind);
        const std::string log = serve_once(r.path_of);
        for (const char * s : k_switches) {
            const std::string line =
                "[serve] WARNING: " + std::string(s) + "=" + r.path_of(s) + ": " + r.reason + "; going on without";
            EXPECT_EQ(count(log, line), 1u) << s << "\n" << log;
        }
        EXPECT_EQ(log.find("dump active"), std::string::npos) << log;
        EXPECT_EQ(log.find("warm-up request FAILED"), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(DiagSwitches, RegularFilesAreWritten) {
    const std::string log = serve_once([&](const std::string & s) { return path(s); });
    EXPECT_EQ(log.find("WARNING: ORVEX_"), std::string::npos) << log;
    EXPECT_GT(fs::file_size(path("ORVEX_TOKEN_TRACE")), 0u);
    EXPECT_GT(fs::file_size(path("ORVEX_LOGIT_DUMP")), 0u);
    // Both tensor dumps open; the route dump's callback replaces the patch
    // dump's, and a dense model routes nothing.
    EXPECT_TRUE(fs::is_regular_file(path("ORVEX_PATCH_DUMP")));
    EXPECT_TRUE(fs::is_regular_file(path("ORVEX_ROUTE_DUMP")));
    EXPECT_NE(log.find("[serve] ORVEX_ROUTE_DUMP active"), std::string::npos) << log;
}

}  // namespace
