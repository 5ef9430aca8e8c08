// pelloq as a program beside the fake engine: the foreground serve command's
// ladder and exit codes, the daemon on a port in use, and a daemon stopped by
// SIGTERM with a child running. Also the spawner that starts children for
// threads that end.
#include "child_spawner.h"
#include "test_util.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

std::vector<json> log_events(const std::string & path, const char * kind) {
    std::vector<json> out;
    std::ifstream     in(path);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains(kind)) {
            out.push_back(j);
        }
    }
    return out;
}

std::string arg_after(const std::vector<std::string> & argv, const std::string & opt) {
    auto it = std::find(argv.begin(), argv.end(), opt);
    return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

class PelloqProcess : public testing::Test {
  protected:
    temp_dir    home;
    std::string log = home / "engine.log";

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e = { { "HOME", home.path() },
                                                 { "PATH", "/usr/bin:/bin" },
                                                 { "FAKE_VANTREL_LOG", log } };
        for (auto & [k, v] : extra) {
            e[k] = v;
        }
        return e;
    }
    // Starts `pelloq serve --port 0` beside the fake engine; its port, or 0
    // when it printed none within 5 s.
    int start_daemon(vantrel_common::child_process & daemon) {
        const std::string err_file = home / "daemon.err";
        const int         err_fd   = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(err_fd, 0);
        vantrel_common::child_options opts;
        for (const auto & [k, v] : env()) {
            opts.env_set.emplace_back(k, v);
        }
        opts.stderr_fd     = err_fd;
        const bool started = daemon.start({ PELLOQ_FAKE_EXE, "serve", "--port", "0" }, opts);
        ::close(err_fd);
        EXPECT_TRUE(started) << daemon.error();
        for (int i = 0; started && i < 500; ++i) {
            std::smatch       m;
            const std::string text = read_text(err_file);
            if (std::regex_search(text, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
                return std::stoi(m[1]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // A file the plan cannot read as GGUF (40 layers assumed).
    std::string junk_model(const std::string & file) {
        const std::string path = home / file;
        write_text(path, "not a gguf file");
        return path;
    }
};

}  // namespace

TEST_F(PelloqProcess, ForegroundLadderEndsWithTheEnginesExitCode) {
    const std::string model = junk_model("odd \"name\" $(touch pwned) 'x'.gguf");
    const run_result  r =
        run_program(PELLOQ_FAKE_EXE, { "serve", model, "--port", "4321", "-ngl", "30", "--ctx-extended", "8192" },
                    env({ { "FAKE_VANTREL_EXIT", "7" } }), home.path());
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("Starting server: " + model +
                         " on port 4321\n  API: http://127.0.0.1:4321/v1/chat/completions\n"
                         "Loading model...\n\n"),
              std::string::npos)
        << r.err;
    for (int k = 2; k <= 5; ++k) {
        const int ngl[] = { 0, 0, 20, 10, 1, 0 };
        EXPECT_NE(r.err.find("\n[pelloq] Previous attempt failed. Trying " + std::to_string(ngl[k]) +
                             " GPU layers (attempt " + std::to_string(k) + "/5)...\n\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_NE(r.err.find("\n[pelloq] All GPU levels failed. Server could not start.\n"), std::string::npos);

    const auto starts = log_events(log, "argv");
    ASSERT_EQ(starts.size(), 5u);
    const char * ngl[] = { "30", "20", "10", "1", "0" };
    const char * ctx[] = { "4096", "4096", "2048", "2048", "512" };
    for (size_t k = 0; k < starts.size(); ++k) {
        const std::vector<std::string> argv = starts[k]["argv"];
        EXPECT_EQ(argv[2], model);
        EXPECT_EQ(arg_after(argv, "-ngl"), ngl[k]);
        EXPECT_EQ(arg_after(argv, "--ctx-size"), ctx[k]);
        EXPECT_EQ(arg_after(argv, "--port"), "4321");
        EXPECT_EQ(arg_after(argv, "--ctx-extended"), "8192");
        EXPECT_EQ(arg_after(argv, "--mode"), "standard");
        EXPECT_EQ(arg_after(argv, "--host"), "127.0.0.1");
    }
    EXPECT_FALSE(std::ifstream(home / "pwned").good());
}

TEST_F(PelloqProcess, ForegroundExitCodes) {
    const std::string model = junk_model("m.gguf");
    struct {
        std::vector<std::string>           args;
        std::map<std::string, std::string> env;
        const char *                       exe;
        int                                status;
        std::string                        err;
        size_t                             starts;
    } cases[] = {
        // A crash is reported as the shell would: 128 + the signal.
        { { "serve", model, "-ngl", "0" },
          { { "FAKE_VANTREL_CRASH", "1" } },
          PELLOQ_FAKE_EXE,
          128 + SIGSEGV,
          "All GPU levels failed",
          1 },
        { { "serve", "no-such-model" }, {}, PELLOQ_FAKE_EXE, 2, "Model not found: no-such-model\n", 0 },
        { { "serve", model }, {}, PELLOQ_NO_ENGINE_EXE, 3, "Error: vantrel not found at ", 0 },
    };
    for (const auto & c : cases) {
        std::remove(log.c_str());
        const run_result r = run_program(c.exe, c.args, env(c.env), home.path());
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(log_events(log, "argv").size(), c.starts) << c.args[1];
    }
}

TEST_F(PelloqProcess, DaemonOnAPortInUseFails) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    const run_result r = run_program(PELLOQ_FAKE_EXE, { "serve", "--port", std::to_string(port) }, env(), home.path());
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: cannot listen on http://127.0.0.1:" + std::to_string(port) +
                         " (the port is already in use)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos);
}

// A second daemon on the port of a running one fails instead of sharing
// the port (the kernel would spread requests between the two).
TEST_F(PelloqProcess, SecondDaemonOnTheSamePortFails) {
    vantrel_common::child_process first;
    const int                     port = start_daemon(first);
    ASSERT_GT(port, 0);
    const run_result r = run_program(PELLOQ_FAKE_EXE, { "serve", "--port", std::to_string(port) }, env(), home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: cannot listen on http://127.0.0.1:" + std::to_string(port) +
                         " (the port is already in use)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_TRUE(first.wait_for(std::chrono::seconds(2)).has_value());
}

TEST_F(PelloqProcess, SigtermEndsDaemonAndChild) {
    write_text(home / ".pelloq/models/m1.gguf", "weights");
    vantrel_common::child_process daemon;
    const int                     port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    httplib::Client cli("127.0.0.1", port);
    auto            r = cli.Post("/api/generate", "{\"model\":\"m1\",\"prompt\":\"hi\"}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // More than one start when another daemon held the drawn port.
    const auto starts = log_events(log, "argv");
    ASSERT_GE(starts.size(), 1u);
    const int child = starts.back()["pid"];
    ASSERT_TRUE(process_alive(child));

    daemon.signal(SIGTERM);
    const auto ended = daemon.wait_for(std::chrono::seconds(2));
    ASSERT_TRUE(ended.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
    EXPECT_FALSE(process_alive(child));  // reaped by the daemon, not left as a zombie
}

// A child started for a thread that ends keeps running; arguments with
// spaces and quotes arrive as they were given.
TEST(ChildSpawner, ChildOutlivesTheAskingThread) {
    temp_dir                      dir;
    vantrel_common::child_process child;
    std::thread([&] {
        child = vantrel_common::child_spawner::shared().start(
            { "/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"; sleep 5", dir / "args", "a b", "\"q\"", "$(x)" });
    }).join();
    ASSERT_TRUE(child.started()) << child.error();
    for (int i = 0; i < 200 && read_text(dir / "args").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_text(dir / "args"), "a b|\"q\"|$(x)|");
    EXPECT_TRUE(child.running());
    const auto ex = child.kill_and_wait();
    EXPECT_EQ(ex.signal, SIGKILL);
}
