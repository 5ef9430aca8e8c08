// pelloq as a program beside the fake engine: the foreground serve command's
// ladder and exit codes, the daemon on a port in use, and a daemon stopped by
// SIGTERM with a child running. Also the spawner that starts children for
// threads that end.
#include "child_spawner.h"
#include "test_util.h"

#include "gguf.h"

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
    // Starts pelloq beside the fake engine with `args` and `input` on its
    // standard input, its standard error in home/daemon.err.
    bool start_pelloq(vantrel_common::child_process & child, const std::vector<std::string> & args,
                      const std::string & input = "") {
        const std::string err_file = home / "daemon.err";
        const int         err_fd   = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(err_fd, 0);
        write_text(home / "daemon.in", input);
        const int                     in_fd = ::open((home / "daemon.in").c_str(), O_RDONLY | O_CLOEXEC);
        vantrel_common::child_options opts;
        for (const auto & [k, v] : env()) {
            opts.env_set.emplace_back(k, v);
        }
        opts.stdin_fd                 = in_fd;
        opts.stderr_fd                = err_fd;
        std::vector<std::string> argv = { PELLOQ_FAKE_EXE };
        argv.insert(argv.end(), args.begin(), args.end());
        const bool started = child.start(argv, opts);
        ::close(err_fd);
        ::close(in_fd);
        EXPECT_TRUE(started) << child.error();
        return started;
    }
    // Starts `pelloq serve --port 0` beside the fake engine (or pelloq with
    // `args` and `input`, which then serves the daemon on a port it chooses);
    // its port, or 0 when it printed none within 5 s.
    int start_daemon(vantrel_common::child_process &  daemon,
                     const std::vector<std::string> & args  = { "serve", "--port", "0" },
                     const std::string &              input = "") {
        const std::string err_file = home / "daemon.err";
        const bool        started  = start_pelloq(daemon, args, input);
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
    // The daemon's resident memory in bytes (0 when it cannot be read).
    static size_t resident_bytes(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return (size_t) std::stoull(line.substr(6)) * 1024;
            }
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
    int       port = 0;
    const int fd   = loopback_listener(port);
    ASSERT_GE(fd, 0);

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

// A model header that every engine start reads whole: a vocabulary as large
// as a real one (150,000 strings, each a block of its own), no tensors.
void write_vocabulary_model(const std::string & path) {
    gguf_context *            g = gguf_init_empty();
    std::vector<std::string>  tokens;
    std::vector<const char *> ptrs;
    for (int i = 0; i < 150000; ++i) {
        tokens.push_back("a-vocabulary-token-" + std::to_string(i));
    }
    for (const auto & t : tokens) {
        ptrs.push_back(t.c_str());
    }
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
}

// Each engine start reads the model's metadata (megabytes of vocabulary in
// small blocks) on whichever worker thread runs the request. Sixty starts,
// two models in turn and the engine killed in the middle of some requests,
// leave the daemon's memory where the first start left it.
TEST_F(PelloqProcess, EngineStartsLeaveTheDaemonsMemoryWhereItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
    make_dirs(home / ".pelloq/models");
    write_vocabulary_model(home / ".pelloq/models/a.gguf");
    write_vocabulary_model(home / ".pelloq/models/b.gguf");
    vantrel_common::child_process daemon;
    const int                     port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    // Each request from a client of its own, as separate programs send them.
    auto chat = [&](const std::string & model, const std::string & text) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(30, 0);
        const auto r =
            cli.Post("/api/chat",
                     "{\"model\":\"" + model + "\",\"messages\":[{\"role\":\"user\",\"content\":\"" + text + "\"}]}",
                     "application/json");
        EXPECT_TRUE(r && r->status == 200) << model << " " << text << " " << (r ? r->body : to_string(r.error()));
    };
    auto starts = [&] { return log_events(log, "argv").size(); };

    chat("a", "hi");
    const size_t first = resident_bytes(daemon.pid());
    ASSERT_GT(first, 0u);
    for (int i = 1; starts() < 60 && i < 120; ++i) {
        if (i % 10 == 0) {
            // The running engine killed while it answers: the request
            // restarts it and is answered by the new one.
            const auto engines = log_events(log, "argv");
            ASSERT_FALSE(engines.empty()) << "no engine started";
            const int   child = engines.back()["pid"];
            std::thread slow([&] { chat(i % 2 ? "a" : "b", "!slow"); });
            auto        slow_arrived = [&] {
                const auto bodies = log_events(log, "body");
                return !bodies.empty() && bodies.back()["body"].dump().find("!slow") != std::string::npos;
            };
            for (int k = 0; k < 500 && !slow_arrived(); ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(child, SIGKILL);
            slow.join();
        } else {
            chat(i % 2 ? "b" : "a", "hi");
        }
    }
    EXPECT_GE(starts(), 60u);
    const size_t last = resident_bytes(daemon.pid());
    EXPECT_LE(last, first + (20u << 20)) << "after the first start: " << first << " bytes, after " << starts() << ": "
                                         << last;
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait_for(std::chrono::seconds(5)).has_value());
}

namespace {

// A /proc file of process pid, its NUL separators made line ends.
std::string proc_text(int pid, const char * file) {
    std::string text = read_text("/proc/" + std::to_string(pid) + "/" + file);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

}  // namespace

// In service mode the engine gets its model file through its environment
// (LLAMA_ARG_MODEL, which llama.cpp's server reads), on both roads of
// `serve`: the foreground engine and the daemon's children. Nothing in the
// child's command line, which every user may read, names the file.
TEST_F(PelloqProcess, ServiceModeKeepsTheModelPathOffTheEngineCommandLine) {
    const std::string path = home / ".pelloq/models/secret-model-file.gguf";
    write_text(path, "weights");
    const int direct_port = free_loopback_port();
    ASSERT_GT(direct_port, 0);
    struct {
        std::string  line;
        const char * route;
        std::string  body;
        std::string  answer_model;
    } roads[] = {
        // Spaced as Python's json.dumps writes a line.
        { "{\"command\": \"serve\", \"model\": \"" + path + "\", \"port\": " + std::to_string(direct_port) + "}\n",
          "/v1/chat/completions", "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}", path },
        { "{\"command\": \"serve\", \"port\": 0}\n", "/api/chat",
          "{\"model\":\"secret-model-file\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}",
          "secret-model-file" },
    };
    for (const auto & road : roads) {
        std::remove(log.c_str());
        vantrel_common::child_process service;
        int                           port = direct_port;
        if (road.line.find("model") == std::string::npos) {
            port = start_daemon(service, { "--service" }, road.line);
            ASSERT_GT(port, 0) << read_text(home / "daemon.err");
        } else {
            ASSERT_TRUE(start_pelloq(service, { "--service" }, road.line));  // the engine's port: waited for below
        }
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(30, 0);
        httplib::Result r;
        for (int i = 0; i < 500 && !(r = cli.Post(road.route, road.body, "application/json")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(r) << road.line << read_text(home / "daemon.err");
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body)["model"], road.answer_model) << r->body;

        const auto starts = log_events(log, "argv");
        ASSERT_FALSE(starts.empty());
        const int child = starts.back()["pid"];
        EXPECT_EQ(proc_text(child, "cmdline").find("secret-model-file"), std::string::npos)
            << road.line << proc_text(child, "cmdline");
        EXPECT_NE(proc_text(child, "environ").find("\nLLAMA_ARG_MODEL=" + path + "\n"), std::string::npos) << road.line;
        service.signal(SIGTERM);
        EXPECT_TRUE(service.wait_for(std::chrono::seconds(5)).has_value());
        for (int i = 0; i < 500 && process_alive(child); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(process_alive(child));
    }
}

// Service lines that cannot be served as they are end with exit 1 and one
// JSON error line before anything runs: no engine starts, nothing listens.
// A port that cannot be had is one of them, on both roads of `serve`, with
// the reason the system gave.
TEST_F(PelloqProcess, ServiceModeRefusesBeforeAnythingRuns) {
    const int busy_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy_fd, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(busy_fd, 1), 0);
    ASSERT_EQ(::getsockname(busy_fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string busy = std::to_string(ntohs(addr.sin_port));
    const std::string free = std::to_string(free_loopback_port());
    write_text(home / "m.gguf", "weights");
    const std::string model  = home / "m.gguf";
    const std::string in_use = "cannot listen on http://127.0.0.1:" + busy + " (the port is already in use)";

    const std::pair<std::string, std::string> cases[] = {
        { "{\"command\":\"serve\",\"port\":" + busy + "}", in_use },
        { "{\"command\":\"serve\",\"model\":\"" + model + "\",\"port\":" + busy + "}", in_use },
        { "{\"command\":\"serve\",\"port\":70000}", "port must be a whole number from 0 to 65535" },
        { "{\"command\":\"serve\",\"model\":\"" + model + "\",\"port\":70000}",
          "port must be a whole number from 0 to 65535" },
        { "{\"command\":\"serve\",\"port\":\"" + free + "\"}", "port must be a whole number from 0 to 65535" },
        { "{\"command\":[\"serve\"],\"model\":\"" + model + "\",\"port\":" + free + "}", "command must be a string" },
        // A "command" inside another member is no command: this line trains.
        { "{\"meta\":{\"command\":\"serve\",\"port\":" + free + "},\"command\":\"train\"}",
          "missing model or data in config" },
        { "{\"command\":\"serve\",\"model\":\"" + model + "\",\"port\":" + free + ",\"lr\":-1}",
          "lr must be a finite number above 0, or 0 for the trainer's default (it is -1)" },
        { "{\"command\":\"grow\"}", "unknown service command: grow" },
    };
    for (const auto & [line, message] : cases) {
        std::remove(log.c_str());
        const run_result r = run_program_input(PELLOQ_FAKE_EXE, { "--service" }, env(), home.path(), line + "\n");
        EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
        EXPECT_EQ(r.err, "{\"event\":\"error\",\"message\":\"" + message + "\"}\n") << line;
        EXPECT_TRUE(log_events(log, "argv").empty()) << line;
    }
    ::close(busy_fd);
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
