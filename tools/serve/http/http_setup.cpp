#include "http_setup.h"

#include "http_gate.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

using nlohmann::ordered_json;

std::string json_dump_lenient(const ordered_json & body) {
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string json_dump_strict(const ordered_json & body) {
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
}

void set_json_response(httplib::Response & res, int status, const ordered_json & body) {
    res.status = status;
    res.set_content(json_dump_lenient(body), "application/json");
}

std::string error_body_nested(std::string_view message, std::string_view type, std::string_view code) {
    ordered_json inner = ordered_json::object();
    inner["message"]   = std::string(message);
    inner["type"]      = std::string(type);
    if (!code.empty()) {
        inner["code"] = std::string(code);
    }
    ordered_json body = ordered_json::object();
    body["error"]     = std::move(inner);
    return json_dump_lenient(body);
}

std::string error_body_flat(std::string_view message) {
    ordered_json body = ordered_json::object();
    body["error"]     = std::string(message);
    return json_dump_lenient(body);
}

void set_error_nested(httplib::Response & res, int status, std::string_view message, std::string_view type,
                      std::string_view code) {
    res.status = status;
    res.set_content(error_body_nested(message, type, code), "application/json");
}

void set_error_flat(httplib::Response & res, int status, std::string_view message) {
    res.status = status;
    res.set_content(error_body_flat(message), "application/json");
}

void handle_exception(const httplib::Request &, httplib::Response & res, std::exception_ptr ep) {
    int          status  = 500;
    const char * type    = "server_error";
    std::string  message = "internal error";
    try {
        if (ep) {
            std::rethrow_exception(ep);
        }
    } catch (const nlohmann::json::exception & e) {
        status  = 400;
        type    = "invalid_request_error";
        message = std::string("invalid request: ") + e.what();
    } catch (const std::bad_alloc &) {
        // Memory ran out for this request (reading its body, parsing it):
        // it fails, the server goes on, and a later try may well pass.
        status  = 503;
        message = "server out of memory for this request; try again";
    } catch (const std::exception & e) {
        message = e.what();
    } catch (...) {
    }
    set_error_nested(res, status, message, type);
}

std::string presented_api_key(const httplib::Request & req) {
    std::string key = req.get_header_value("X-Api-Key");
    if (!key.empty()) {
        return key;
    }
    const std::string auth = req.get_header_value("Authorization");
    if (auth.size() >= 7 && auth.compare(0, 7, "Bearer ") == 0) {
        return auth.substr(7);
    }
    return std::string();
}

bool api_key_equal(std::string_view presented, std::string_view configured) {
    // No early exit: every position below the shorter length is visited.
    unsigned          mismatch = presented.size() != configured.size() ? 1u : 0u;
    const std::size_t n        = presented.size() < configured.size() ? presented.size() : configured.size();
    volatile unsigned acc      = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = acc | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(configured[i]));
    }
    mismatch |= acc;
    return mismatch == 0;
}

httplib::Server::HandlerResponse check_api_key(const std::string & configured, const httplib::Request & req,
                                               httplib::Response & res) {
    if (req.path == "/health") {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    if (api_key_equal(presented_api_key(req), configured)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_content(api_key_refusal_body, "application/json");
    return httplib::Server::HandlerResponse::Handled;
}

std::string access_log_line(const httplib::Request & req, int status, int64_t utc_seconds) {
    if (req.path == "/health") {
        return std::string();
    }
    std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm     tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    char        line[64];
    const int   n = std::snprintf(line, sizeof(line), "[access] %s ", when);
    std::string out(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    out += req.remote_addr;
    out += ':';
    out += std::to_string(req.remote_port);
    out += ' ';
    out += req.method;
    out += ' ';
    out += req.path;
    out += " -> ";
    out += std::to_string(status);
    out += '\n';
    return out;
}

void log_access(const httplib::Request & req, const httplib::Response & res) {
    // A body late on the worker is answered 408 by the waiting room in place
    // of the library's answer: the line says what the client got.
    const int         room = gated_server::room_answer_status();
    const std::string line = access_log_line(req, room ? room : res.status, static_cast<int64_t>(std::time(nullptr)));
    if (!line.empty()) {
        // One call, so lines of concurrent requests do not interleave.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void configure_http_server(httplib::Server & svr, const http_server_config & cfg) {
    svr.set_payload_max_length(http_body_limit);
    svr.set_exception_handler(handle_exception);
    // Refusals the library makes itself (a body over the limit, a malformed
    // request) come with an empty body: every answer of this server is JSON.
    svr.set_error_handler([](const httplib::Request & req, httplib::Response & res) {
        if (!res.body.empty() || res.content_provider_) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        std::string message = httplib::status_message(res.status);
        if (res.status == 413) {
            const bool form = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
            message         = form ? "request body too large for a form-encoded body (at most 1 MiB); send it with "
                                     "Content-Type: application/json"
                                   : "request body too large (at most " + std::to_string(http_body_limit) + " bytes)";
        }
        res.set_content(error_body_nested(message, "invalid_request_error"), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    if (!cfg.api_key.empty()) {
        svr.set_pre_routing_handler([key = cfg.api_key](const httplib::Request & req, httplib::Response & res) {
            return check_api_key(key, req, res);
        });
        std::fprintf(stderr, "[serve] API key required on every route but /health\n");
    } else if (cfg.host != "127.0.0.1" && cfg.host != "localhost" && cfg.host != "::1") {
        std::fprintf(stderr,
                     "[serve] WARNING: listening on %s with no API key: anyone who can reach this port can use the "
                     "server. Set --api-key (or ORVEX_API_KEY) or bind 127.0.0.1.\n",
                     cfg.host.c_str());
    }
    if (cfg.access_log) {
        svr.set_logger(log_access);
    }
    // The library's pool starts few threads and adds one only when it counts
    // none idle, but a thread already woken for a connection still counts as
    // idle: of two connections that arrive together the second can then wait
    // for a whole stream to end before it is read. Enough threads from the
    // start keep every request of a full server moving.
    const std::size_t workers = http_worker_threads(cfg.n_parallel);
    svr.new_task_queue        = [workers] { return new httplib::ThreadPool(workers, workers * 4); };
}

void configure_http_server(vantrel_common::gated_server & svr, const http_server_config & cfg) {
    configure_http_server(static_cast<httplib::Server &>(svr), cfg);
    const std::size_t workers = http_worker_threads(cfg.n_parallel);
    svr.set_worker_threads(workers, workers * 4);
    svr.set_refusal_body([](int status, const std::string & message) {
        return error_body_nested(message, status >= 500 ? "server_error" : "invalid_request_error");
    });
    if (cfg.access_log) {
        // The answers the waiting room writes itself (414, 431, framing 400s,
        // its 408s and 503s) get their lines too.
        svr.set_room_logger(log_access);
    }
}

std::size_t http_worker_threads(int32_t n_parallel) {
    const std::size_t slots = n_parallel > 0 ? static_cast<std::size_t>(n_parallel) : 0;
    return std::max<std::size_t>(CPPHTTPLIB_THREAD_POOL_COUNT, 2 * slots + 4);
}

namespace {

// The HTTP worker threads share the cores with the decode threads. Each
// streamed token wakes one of them; as ordinary threads they would take the
// core of the thread that woke them (the main thread, between two decodes)
// or of a compute thread in the middle of a decode, and every compute thread
// would wait for that one at the next barrier. As batch threads they never
// preempt on wake-up: they run when a core frees, and the engine keeps its
// pace. Set once per worker thread; a refusal changes nothing.
void yield_to_engine_threads() {
    thread_local bool done = false;
    if (!done) {
        done = true;
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    }
}

httplib::Server::Handler behind_engine(httplib::Server::Handler h) {
    return [h = std::move(h)](const httplib::Request & req, httplib::Response & res) {
        yield_to_engine_threads();
        h(req, res);
    };
}

}  // namespace

void register_routes(httplib::Server & svr, const route_table & routes) {
    if (routes.health)
        svr.Get("/health", routes.health);
    if (routes.props)
        svr.Get("/props", routes.props);
    if (routes.models)
        svr.Get("/v1/models", routes.models);
    if (routes.corpus_query)
        svr.Post("/api/corpus/query", behind_engine(routes.corpus_query));
    if (routes.chat_completions)
        svr.Post("/v1/chat/completions", behind_engine(routes.chat_completions));
    if (routes.completions)
        svr.Post("/v1/completions", behind_engine(routes.completions));
}
