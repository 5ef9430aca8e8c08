// The daemon: its entry, route table, Host check and listing routes.
#include "commands.h"
#include "daemon_routes.h"
#include "json_scan.h"
#include "model_path.h"

#include "ggml-backend.h"
#include "llama.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char * const k_details =
    "{\"format\":\"gguf\",\"family\":\"unknown\",\"parameter_size\":\"unknown\",\"quantization_level\":\"unknown\"}";

// A kind test that raises on real errors and fails on "not found".
bool kind_test(bool result, const std::error_code & ec, const fs::path & p) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("cannot examine model file", p, ec);
    }
    return !ec && result;
}

uint64_t size_or_zero(const std::string & path) {
    if (path.empty()) {
        return 0;
    }
    std::error_code ec;
    const uintmax_t n = fs::file_size(path, ec);
    return ec ? 0 : (uint64_t) n;
}

// True for a Host header that names this daemon: 127.0.0.1 or localhost,
// with the daemon's port (or without one when that port is 80). An absent
// header (HTTP/1.0 clients) passes: browsers always send one.
bool host_allowed(const std::string & host, int port) {
    if (host.empty()) {
        return true;
    }
    std::string name = host;
    std::string port_text;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        name      = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    if (name != "127.0.0.1" && strcasecmp(name.c_str(), "localhost") != 0) {
        return false;
    }
    if (port_text.empty()) {
        return port == 80;
    }
    return port_text == std::to_string(port);
}

}  // namespace

void daemon_log_callback(enum ggml_log_level, const char *, void *) {}

std::string format_model_time(std::time_t t) {
    std::tm tm{};
    char    buf[64];
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.000000000Z", &tm) == 0) {
        return "1970-01-01T00:00:00.000000000Z";
    }
    return buf;
}

std::string list_local_models_json() {
    const std::string dir  = get_models_dir();
    std::string       text = "{\"models\":[";
    if (fs::exists(dir)) {
        bool first = true;
        for (const fs::directory_entry & e : fs::directory_iterator(dir)) {
            std::error_code ec;
            bool            take = kind_test(e.is_regular_file(ec), ec, e.path());
            if (!take) {
                ec.clear();
                take = kind_test(e.is_symlink(ec), ec, e.path());
            }
            if (!take) {
                continue;
            }
            const std::string path = e.path().string();
            const std::string name = e.path().filename().string();
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) {
                continue;
            }
            if (!first) {
                text += ",";
            }
            first = false;

            const std::string stem = json_escape(name.substr(0, name.size() - 5));
            struct stat       st{};
            const std::string when = ::stat(path.c_str(), &st) == 0 ? format_model_time(st.st_mtime)
                                                                     : "1970-01-01T00:00:00.000000000Z";
            text += "{\"name\":\"" + stem + "\",\"model\":\"" + stem + "\",\"modified_at\":\"" + when +
                    "\",\"size\":" + std::to_string(size_or_zero(path)) +
                    ",\"digest\":\"sha256:local\",\"details\":" + k_details + "}";
        }
    }
    return text + "]}";
}

void register_daemon_routes(httplib::Server & server, daemon_state & state, int port) {
    server.set_pre_routing_handler([port](const httplib::Request & req, httplib::Response & res) {
        if (host_allowed(req.get_header_value("Host"), port)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_content("{\"error\":\"request host not allowed\"}", k_json);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/health", [](const httplib::Request &, httplib::Response & res) {
        res.status = 200;
        res.set_content("{\"status\":\"ok\"}", k_json);
    });
    server.Get("/api/tags", [](const httplib::Request &, httplib::Response & res) {
        res.status = 200;
        res.set_content(list_local_models_json(), k_json);
    });
    server.Get("/v1/models", [](const httplib::Request &, httplib::Response & res) {
        res.status = 200;
        res.set_content(list_local_models_json(), k_json);
    });
    server.Get("/api/ps", [&state](const httplib::Request &, httplib::Response & res) {
        bool        running;
        std::string name, path;
        {
            std::lock_guard<std::mutex> lk(state.lock);
            running = state.running;
            name    = state.model_name;
            path    = state.model_path;
        }
        std::string text = "{\"models\":[";
        if (running && !name.empty()) {
            text += "{\"name\":\"" + name + "\",\"model\":\"" + name + "\",\"size\":" +
                    std::to_string(size_or_zero(path)) + ",\"digest\":\"local\",\"details\":" + k_details + "}";
        }
        res.status = 200;
        res.set_content(text + "]}", k_json);
    });
    server.Post("/api/show",
                [&state](const httplib::Request & req, httplib::Response & res) { handle_show(state, req, res); });
    server.Post("/api/pull", [](const httplib::Request & req, httplib::Response & res) { handle_pull(req, res); });
    server.Delete("/api/delete",
                  [&state](const httplib::Request & req, httplib::Response & res) { handle_delete(state, req, res); });
    server.Post("/api/copy", [](const httplib::Request & req, httplib::Response & res) { handle_copy(req, res); });
    auto chat = [&state](const httplib::Request & req, httplib::Response & res) { handle_chat(state, req, res); };
    for (const char * path : {"/v1/chat/completions", "/v1/completions", "/api/chat", "/api/generate",
                              "/chat/completions"}) {
        server.Post(path, chat);
    }
}

int cmd_serve_daemon(int port, int n_gpu_layers) {
    llama_log_set(daemon_log_callback, nullptr);
    ggml_backend_load_all();

    // SIGINT and SIGTERM are taken by a watcher thread (blocked here, before
    // any thread starts, so every thread inherits the mask): it ends the child
    // at once and stops the server, and the daemon then returns normally.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

    daemon_state state;
    state.n_gpu_layers = n_gpu_layers;

    httplib::Server server;
    int             bound = port;
    bool            ok;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
        ok    = bound > 0;
    } else {
        ok = port > 0 && port < 65536 && server.bind_to_port("127.0.0.1", port);
    }
    if (!ok) {
        const int err = errno;
        fprintf(stderr, "Error: cannot listen on http://127.0.0.1:%d (%s)\n", port,
                err == EADDRINUSE ? "the port is already in use" : strerror(err));
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        return 1;
    }
    register_daemon_routes(server, state, bound);

    std::atomic<bool> done{false};
    std::thread       watcher([&] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) == 0) {
            if (done.exchange(true)) {
                return;  // the daemon is already on its way out
            }
            state.stopping = true;
            const pid_t pid = state.child_pid.load();
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
            }
            server.stop();
            return;
        }
    });

    fprintf(stderr, "\nPelloq daemon listening on http://127.0.0.1:%d\n", bound);
    fprintf(stderr, "  OpenAI API:  http://127.0.0.1:%d/v1/chat/completions\n", bound);
    fprintf(stderr, "  Ollama API:  http://127.0.0.1:%d/api/chat\n", bound);
    fprintf(stderr, "  Models:      http://127.0.0.1:%d/api/tags\n", bound);
    fprintf(stderr, "  Running:     http://127.0.0.1:%d/api/ps\n", bound);
    fprintf(stderr, "  Health:      http://127.0.0.1:%d/health\n", bound);
    fprintf(stderr, "  Management:  /api/show, /api/pull, /api/delete, /api/copy\n");
    fprintf(stderr, "\nSend a request with any model name \xe2\x80\x94 it will be loaded automatically.\n");
    fprintf(stderr, "Press Ctrl+C to stop.\n\n");

    server.listen_after_bind();

    state.stopping = true;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        stop_engine_child(state);
    }
    if (!done.exchange(true)) {
        pthread_kill(watcher.native_handle(), SIGTERM);  // taken by its sigwait
    }
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return 0;
}
