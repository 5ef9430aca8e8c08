// The fake engine as a program, for end-to-end tests that start the server
// binary against it:
//   fake-openai-engine [--mode ok|error|unparsable|crlf|split|refused]
//                      [--tls CERT KEY] [--record FILE] [--lifetime-s N]
// Prints "PORT <n>" on standard output once it listens on 127.0.0.1, then
// serves until SIGTERM/SIGINT, until standard input closes, or for at most
// --lifetime-s seconds (300 by default). With --record, the requests received
// so far are kept in FILE as JSON lines (method, path, headers, body).
#include "fake_engine.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{ false };

void on_signal(int) {
    g_stop = true;
}

void write_record(const std::string & path, const std::vector<fakes::received_request> & reqs) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto & r : reqs) {
            nlohmann::ordered_json j;
            j["method"]              = r.method;
            j["path"]                = r.path;
            nlohmann::ordered_json h = nlohmann::ordered_json::object();
            for (const auto & [k, v] : r.headers) {
                h[k] = v;
            }
            j["headers"] = h;
            j["body"]    = r.body;
            out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        }
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char ** argv) {
    fakes::engine_options opts;
    std::string           record;
    int                   lifetime_s = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc) {
            const std::string m = argv[++i];
            opts.mode           = m == "error"        ? fakes::engine_mode::error_status
                                  : m == "unparsable" ? fakes::engine_mode::unparsable
                                  : m == "crlf"       ? fakes::engine_mode::crlf_stream
                                  : m == "split"      ? fakes::engine_mode::split_lines
                                  : m == "refused"    ? fakes::engine_mode::refused
                                                      : fakes::engine_mode::ok;
        } else if (a == "--tls" && i + 2 < argc) {
            opts.cert_file = argv[++i];
            opts.key_file  = argv[++i];
        } else if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (a == "--lifetime-s" && i + 1 < argc) {
            lifetime_s = std::atoi(argv[++i]);
        } else {
            fprintf(stderr, "fake-openai-engine: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    fakes::fake_engine engine(opts);
    printf("PORT %d\n", engine.port());
    fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s);
    size_t     written  = 0;
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
        pollfd in{ STDIN_FILENO, POLLIN, 0 };
        if (poll(&in, 1, 100) > 0 && (in.revents & (POLLHUP | POLLIN))) {
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof(buf)) <= 0) {
                break;
            }
        }
        if (!record.empty()) {
            auto reqs = engine.requests();
            if (reqs.size() != written) {
                write_record(record, reqs);
                written = reqs.size();
            }
        }
    }
    if (!record.empty()) {
        write_record(record, engine.requests());
    }
    return 0;
}
