// The daemon's routes served in the test process on a free port of
// 127.0.0.1, over a temporary HOME (models folder, no Ollama store, no system
// model folders) and with the fake engine as the engine program.
#pragma once

#include "daemon_routes.h"
#include "engine_process.h"
#include "gated_server.h"
#include "model_path.h"
#include "test_util.h"

#include <algorithm>
#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class DaemonRig : public testing::Test {
  protected:
    temp_dir                      home;
    std::string                   models     = home / ".pelloq/models";
    std::string                   engine_log = home / "engine.log";
    std::unique_ptr<env_override> env;
    daemon_state                  state;
    vantrel_common::gated_server  server;  // as the daemon runs it
    std::thread                   thread;
    int                           port = 0;

    void SetUp() override {
        // Daemons draw their children's ports from the C library's unseeded
        // generator, so test processes that run side by side would all try
        // the same ports in the same order: each test process seeds it once.
        static const bool seeded = (srand((unsigned) getpid() ^ (unsigned) time(nullptr)), true);
        (void) seeded;
        env = std::make_unique<env_override>(
            std::map<std::string, std::optional<std::string>>{ { "HOME", home.path() },
                                                               { "USERPROFILE", std::nullopt },
                                                               { "PELLOQ_MODEL_DIR", std::nullopt },
                                                               { "FAKE_VANTREL_LOG", engine_log },
                                                               { "FAKE_VANTREL_EXIT", std::nullopt },
                                                               { "FAKE_VANTREL_CRASH", std::nullopt },
                                                               { "FAKE_VANTREL_NEED_CPU_ONLY", std::nullopt },
                                                               { "FAKE_VANTREL_REASONING", std::nullopt },
                                                               { "FAKE_VANTREL_DELAY_MS", std::nullopt },
                                                               { "FAKE_VANTREL_CHECK_MODEL", std::nullopt },
                                                               { "FAKE_VANTREL_PROMPT_BYTES", std::nullopt },
                                                               { "FAKE_VANTREL_START_MS", std::nullopt },
                                                               { "FAKE_VANTREL_HUNG_UP", std::nullopt } });
        set_fixed_model_dirs({});
        set_engine_path(FAKE_VANTREL_EXE);
        server.set_worker_threads(k_daemon_worker_threads, 4 * k_daemon_worker_threads);
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        register_daemon_routes(server, state, port);
        thread = std::thread([this] { server.listen_after_bind(); });
        server.wait_until_ready();
    }

    void TearDown() override {
        server.stop();
        if (thread.joinable()) {
            thread.join();
        }
        {
            std::lock_guard<std::mutex> lk(state.lock);
            stop_engine_child(state);
        }
        set_engine_path("");
        env.reset();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    httplib::Result get(const std::string & path) { return client().Get(path); }
    httplib::Result post(const std::string & path, const std::string & body) {
        return client().Post(path, body, "application/json");
    }
    httplib::Result del(const std::string & path, const std::string & body) {
        return client().Delete(path, body, "application/json");
    }

    // A raw connection to the daemon, or -1.
    int dial() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family      = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port        = htons((uint16_t) port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // What the daemon sends on `fd` until it closes the connection (`closed`)
    // or a read waits more than `seconds`.
    static std::string read_to_end(int fd, int seconds = 10, bool * closed = nullptr) {
        timeval tv{ seconds, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string reply;
        char        buf[4096];
        ssize_t     n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
            reply.append(buf, (size_t) n);
        }
        if (closed) {
            *closed = n == 0 || errno == ECONNRESET;  // a reset once the daemon has closed its side
        }
        return reply;
    }

    // Sends `request` as it stands and reads the reply until the daemon
    // closes the connection (at most 10 s).
    std::string raw_exchange(const std::string & request) const {
        const int   fd = dial();
        std::string reply;
        if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size()) {
            reply = read_to_end(fd);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return reply;
    }

    // A model file of the models folder with some bytes (no real model: the
    // fake engine never reads it).
    std::string add_model(const std::string & file, size_t bytes = 16) {
        make_dirs(models);
        const std::string path = models + "/" + file;
        write_text(path, std::string(bytes, 'x'));
        return path;
    }

    // The smallest GGUF file that reads as one (version 3, no tensors, no
    // metadata), followed by `tail`.
    static std::string gguf_text(const std::string & tail = "") {
        std::string head("GGUF\x03\0\0\0", 8);
        head += std::string(16, '\0');  // no tensors, no metadata
        return head + tail;
    }
    // A model file of the models folder that `pelloq show` (and /api/show)
    // reads as GGUF, `bytes` long (at least the header).
    std::string add_gguf(const std::string & file, size_t bytes = 32) {
        make_dirs(models);
        const std::string path = models + "/" + file;
        write_text(path, gguf_text(std::string(bytes > 24 ? bytes - 24 : 0, 'x')));
        return path;
    }

    // What the fake engine logged: one JSON object per start or request.
    std::vector<nlohmann::json> engine_events(const char * kind) const {
        std::vector<nlohmann::json> out;
        std::ifstream               in(engine_log);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains(kind)) {
                out.push_back(j);
            }
        }
        return out;
    }

    // The engine's starts, a start that differs from the one before only in
    // its port counted once: the daemon starts an attempt again on another
    // port when something else took its port (other tests' engines draw from
    // the same range), and that is no attempt of its own.
    std::vector<nlohmann::json> engine_attempts() const {
        std::vector<nlohmann::json> out;
        std::vector<std::string>    last;
        for (const auto & s : engine_events("argv")) {
            std::vector<std::string> argv = s["argv"];
            auto                     at   = std::find(argv.begin(), argv.end(), "--port");
            if (at != argv.end() && at + 1 != argv.end()) {
                argv.erase(at, at + 2);
            }
            if (out.empty() || argv != last) {
                out.push_back(s);
            }
            last = std::move(argv);
        }
        return out;
    }
};
