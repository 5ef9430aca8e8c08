// The daemon: its entry, route table, Host check and listing routes.
#include "commands.h"
#include "daemon_routes.h"
#include "gated_server.h"
#include "json_escape.h"
#include "model_files.h"
#include "model_path.h"
#include "request_name.h"

#include "ggml-backend.h"
#include "llama.h"

#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <pthread.h>
#include <strings.h>
#include <vector>
#include <sys/stat.h>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char * const k_chat_routes[] = { "/v1/chat/completions", "/v1/completions", "/api/chat", "/api/generate",
                                       "/chat/completions" };
// Body limits: chat requests may carry long conversations (and inline
// images for the engine); the other routes take a few names. A body above
// its route's limit is read and dropped up to k_drain_max bytes, for at most
// k_drain_seconds.
const size_t k_chat_body_max  = 100u << 20;
const size_t k_small_body_max = 1u << 20;
const size_t k_drain_max      = 256u << 20;
const int    k_drain_seconds  = 30;

const char * const k_details =
    "{\"format\":\"gguf\",\"family\":\"unknown\",\"parameter_size\":\"unknown\",\"quantization_level\":\"unknown\"}";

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
    std::string  name = host;
    std::string  port_text;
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

// True for an Origin of this machine: http or https, host localhost,
// 127.0.0.1 or [::1], any port, nothing after it. A web page of another
// site ("null" included) is refused: it may not drive the daemon through the
// user's browser, even with requests that need no preflight.
bool origin_allowed(const std::string & origin) {
    std::string rest;
    for (const char * scheme : { "http://", "https://" }) {
        const size_t n = strlen(scheme);
        if (origin.size() > n && strncasecmp(origin.c_str(), scheme, n) == 0) {
            rest = origin.substr(n);
        }
    }
    for (const char * host : { "localhost", "127.0.0.1", "[::1]" }) {
        const size_t n = strlen(host);
        if (rest.size() < n || strncasecmp(rest.c_str(), host, n) != 0) {
            continue;
        }
        const std::string port = rest.substr(n);
        if (port.empty()) {
            return true;
        }
        return port.size() >= 2 && port.size() <= 6 && port[0] == ':' &&
               port.find_first_not_of("0123456789", 1) == std::string::npos;
    }
    return false;
}

// A route that takes a body of at most `limit` bytes. A longer body is
// answered 413 with a JSON error; it is read to its end first but not kept
// (bounded by the server's payload limit and k_drain_seconds), because
// clients that send the whole body before they read (fetch, Python's
// http.client) would otherwise meet a closed connection instead of the
// answer.
httplib::Server::HandlerWithContentReader with_body(
    size_t limit, std::function<void(const httplib::Request &, httplib::Response &)> handler) {
    return
        [limit, handler](const httplib::Request & req, httplib::Response & res, const httplib::ContentReader & reader) {
            std::string body;
            bool        too_large = false;
            const auto  deadline  = std::chrono::steady_clock::now() + std::chrono::seconds(k_drain_seconds);
            const bool  read      = reader([&](const char * data, size_t n) {
                if (too_large || n > limit - body.size()) {
                    too_large = true;
                    std::string().swap(body);
                    return std::chrono::steady_clock::now() < deadline;
                }
                body.append(data, n);
                return true;
            });
            // (A body the library refused, above its payload limit, keeps the
            // library's own 413, which the error handler words as JSON.)
            if (too_large) {
                answer(res, 413, "{\"error\":\"request body too large\"}");
                return;
            }
            if (!read) {
                answer(res, 400, "{\"error\":\"request body could not be read\"}");
                return;
            }
            httplib::Request with = req;
            with.body             = std::move(body);
            handler(with, res);
        };
}

// Refuses a request before its body is read: a Host that is not this
// daemon (DNS rebinding) or given twice, an Origin of another site, a body
// longer than any route reads. Nullptr when the request may go on.
const char * refusal(const httplib::Request & req, int port, int & status) {
    if (req.get_header_value_count("Host") > 1) {
        status = 400;
        return "{\"error\":\"more than one Host header\"}";
    }
    if (!host_allowed(req.get_header_value("Host"), port)) {
        status = 403;
        return "{\"error\":\"request host not allowed\"}";
    }
    const size_t origins = req.get_header_value_count("Origin");
    for (size_t i = 0; i < origins; ++i) {
        if (!origin_allowed(req.get_header_value("Origin", "", i))) {
            status = 403;
            return "{\"error\":\"cross-origin request not allowed\"}";
        }
    }
    // A declared length beyond anything a route drains: refused at once,
    // before any of the body is read.
    const std::string length = req.get_header_value("Content-Length");
    if (!length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(length) > k_drain_max) {
        status = 413;
        return "{\"error\":\"request body too large\"}";
    }
    return nullptr;
}

}  // namespace

std::string unknown_route_answer(const std::string & method, const std::string & path) {
    // The route is named when it can be shown as it came: short, valid UTF-8.
    if (path.size() > 200 || method.size() > 16 || !utf8_valid(path) || !utf8_valid(method)) {
        return "{\"error\":\"this route is not supported by the pelloq daemon\"}";
    }
    return "{\"error\":\"" + json_escape(method + " " + path) + " is not supported by the pelloq daemon\"}";
}

void daemon_log_callback(enum ggml_log_level, const char *, void *) {}

std::string format_model_time(std::time_t t) {
    std::tm tm{};
    char    buf[64];
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.000000000Z", &tm) == 0) {
        return "1970-01-01T00:00:00.000000000Z";
    }
    return buf;
}

namespace {

struct listed_model {
    std::string stem;      // the file name without ".gguf"
    uint64_t    size;      // 0 when it cannot be read
    bool        has_time;  // the modification time could be read
    std::time_t time;
};

// The *.gguf entries of the models folder, in folder order: regular files,
// links to them and dangling links (listed, their size 0). Folders, pipes,
// devices and links that cannot be followed for another reason (a link to
// itself, a loop) are passed over; so are names that no request could use
// (request_model_name_ok: not valid UTF-8, which JSON text could not carry
// either, hidden, holding a backslash, "..", control bytes; the empty name),
// and what cannot be read when the folder cannot be walked further.
std::vector<listed_model> listed_models() {
    std::vector<listed_model> out;
    std::error_code           ec;
    const std::string         dir = get_models_dir();
    fs::directory_iterator    it(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw std::runtime_error("cannot list the models folder: " + ec.message());  // answered 500
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0 || !model_file_kind_ok(path)) {
            continue;
        }
        // Only names a request can use to reach the model: none that the
        // routes refuse (not UTF-8, a leading dot, a backslash, "..", control
        // bytes) and not the empty one (which means "the running model").
        const std::string stem = name.substr(0, name.size() - 5);
        if (stem.empty() || !request_model_name_ok(stem)) {
            continue;
        }
        struct stat st {};
        const bool  has_time = ::stat(path.c_str(), &st) == 0;
        out.push_back({ stem, size_or_zero(path), has_time, has_time ? st.st_mtime : 0 });
    }
    return out;
}

// `open`, then one entry per listed model, separated by commas, then "]}".
std::string models_json(const char * open, std::string (*entry)(const listed_model &)) {
    std::string text = open;
    const auto  list = listed_models();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += entry(list[i]);
    }
    return text + "]}";
}

}  // namespace

std::string list_local_models_json() {
    return models_json("{\"models\":[", [](const listed_model & m) {
        const std::string stem = json_escape(m.stem);
        const std::string when = m.has_time ? format_model_time(m.time) : "1970-01-01T00:00:00.000000000Z";
        return "{\"name\":\"" + stem + "\",\"model\":\"" + stem + "\",\"modified_at\":\"" + when +
               "\",\"size\":" + std::to_string(m.size) + ",\"digest\":\"sha256:local\",\"details\":" + k_details + "}";
    });
}

std::string list_openai_models_json() {
    return models_json("{\"object\":\"list\",\"data\":[", [](const listed_model & m) {
        return "{\"id\":\"" + json_escape(m.stem) +
               "\",\"object\":\"model\",\"created\":" + std::to_string(m.has_time ? (long long) m.time : 0LL) +
               ",\"owned_by\":\"pelloq\"}";
    });
}

void register_daemon_routes(httplib::Server & server, daemon_state & state, int port) {
    server.set_pre_routing_handler([port](const httplib::Request & req, httplib::Response & res) {
        int          status = 0;
        const char * why    = refusal(req, port, status);
        if (!why) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        answer(res, status, why);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Bodies above the largest a route drains are refused by the library
    // before they are read (413, worded as JSON below).
    server.set_payload_max_length(k_drain_max);
    server.set_error_handler([](const httplib::Request & req, httplib::Response & res) {
        if (res.status == 413 && res.body.empty()) {
            answer(res, 413, "{\"error\":\"request body too large\"}");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 404 && res.body.empty()) {
            answer(res, 404, unknown_route_answer(req.method, req.path));
            return httplib::Server::HandlerResponse::Handled;
        }
        // Any other refusal the library makes itself (a malformed header,
        // a range it cannot serve) says what it is in JSON too.
        if (res.body.empty() && !res.content_provider_) {
            answer(res, res.status, "{\"error\":\"" + json_escape(httplib::status_message(res.status)) + "\"}");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // What a handler could not cope with (a file-system error while reading
    // the models folder) is a 500 with the reason, never an empty answer. A
    // file-system error says only what went wrong: its own text names paths
    // of the user's machine, which an answer never shows.
    server.set_exception_handler([](const httplib::Request &, httplib::Response & res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const fs::filesystem_error & e) {
            what = "file system error: " + e.code().message();
        } catch (const std::exception & e) {
            what = e.what();
        } catch (...) {
        }
        answer(res, 500, "{\"error\":\"" + json_escape(what) + "\"}");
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
        res.set_content(list_openai_models_json(), k_json);
    });
    server.Get("/api/ps", [&state](const httplib::Request &, httplib::Response & res) {
        // The ready child, from what is known now: a start in progress
        // (which holds the state's lock for as long as a model loads) is not
        // waited for, and its model is not listed until it is ready.
        std::string name, path;
        std::string text = "{\"models\":[";
        if (listed_engine_child(state, name, path)) {
            const std::string shown = json_escape(name);
            text += "{\"name\":\"" + shown + "\",\"model\":\"" + shown +
                    "\",\"size\":" + std::to_string(size_or_zero(path)) +
                    ",\"digest\":\"local\",\"details\":" + k_details + "}";
        }
        res.status = 200;
        res.set_content(text + "]}", k_json);
    });
    server.Post("/api/show",
                with_body(k_small_body_max, [&state](const httplib::Request & req, httplib::Response & res) {
                    handle_show(state, req, res);
                }));
    server.Post("/api/pull", with_body(k_small_body_max, handle_pull));
    server.Delete("/api/delete",
                  with_body(k_small_body_max, [&state](const httplib::Request & req, httplib::Response & res) {
                      handle_delete(state, req, res);
                  }));
    server.Post("/api/copy", with_body(k_small_body_max, handle_copy));
    auto chat = [&state](const httplib::Request & req, httplib::Response & res) { handle_chat(state, req, res); };
    for (const char * path : k_chat_routes) {
        server.Post(path, with_body(k_chat_body_max, chat));
    }
}

int cmd_serve_daemon(int port, int n_gpu_layers, const daemon_options & how) {
    // One malloc arena for every thread. The daemon's threads wait on
    // sockets and children; what they allocate is mostly short-lived and
    // large at times (an engine start or /api/show reads a model's whole
    // metadata, megabytes of vocabulary strings). With an arena per thread,
    // each worker that ever did such a read kept its freed megabytes for
    // itself, and the daemon grew by about 10 MB per engine start until
    // every worker had its own arena. Set before any thread allocates.
    mallopt(M_ARENA_MAX, 1);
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
    state.n_gpu_layers              = n_gpu_layers;
    state.model_path_in_environment = how.model_path_in_environment;

    // Temporary names left in the models folder by processes that died
    // mid-copy (an earlier daemon may have had this one's process id).
    remove_stale_temporaries(get_models_dir());

    // Slow clients wait in the shared waiting room, outside the worker
    // threads; its refusals keep the daemon's flat {"error":...} shape.
    // Every request the clients have open gets its handler at once (see
    // k_daemon_worker_threads).
    vantrel_common::gated_server server;
    server.set_worker_threads(k_daemon_worker_threads, 4 * k_daemon_worker_threads);
    std::string why;
    const int   bound = port < 0 || port > 65535 ? -1 : server.bind_listener("127.0.0.1", port, why);
    if (bound < 0) {
        const std::string message = "cannot listen on http://127.0.0.1:" + std::to_string(port) + " (" +
                                    (why.empty() ? "the port is out of range: 0 to 65535" : why) + ")";
        if (how.listen_failed) {
            how.listen_failed(message);
        } else {
            fprintf(stderr, "Error: %s\n", message.c_str());
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        return 1;
    }
    register_daemon_routes(server, state, bound);

    std::atomic<bool> done{ false };
    std::thread       watcher([&] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) == 0) {
            if (done.exchange(true)) {
                return;  // the daemon is already on its way out
            }
            state.stopping  = true;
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
