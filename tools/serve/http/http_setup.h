// The HTTP server of vantrel-serve: what is installed on it besides the routes
// (body limit, exception handler, API-key gate, access log), the route table,
// and the JSON answer and error-body helpers every route uses.
//
// Error bodies come in two forms, both with content type "application/json":
//   nested: {"error":{"message":...,"type":...[,"code":...]}}
//   flat:   {"error":"<message>"}
#pragma once

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// ---- JSON answers -----------------------------------------------------------

// Compact serialisation (no spaces, non-ASCII as raw UTF-8); invalid UTF-8 in
// strings becomes U+FFFD. For answers that carry generated or corpus text.
std::string json_dump_lenient(const nlohmann::ordered_json & body);

// Compact serialisation that throws nlohmann's type_error on invalid UTF-8
// (the exception handler then answers 400). For the status routes.
std::string json_dump_strict(const nlohmann::ordered_json & body);

// Sets status, body (lenient serialisation) and content type.
void set_json_response(httplib::Response & res, int status, const nlohmann::ordered_json & body);

// ---- Error bodies -----------------------------------------------------------

// Nested form; `code` is left out when empty.
std::string error_body_nested(std::string_view message, std::string_view type, std::string_view code = {});
// Flat form.
std::string error_body_flat(std::string_view message);

// Set status, the body of that form and content type "application/json".
void set_error_nested(httplib::Response & res, int status, std::string_view message, std::string_view type,
                      std::string_view code = {});
void set_error_flat(httplib::Response & res, int status, std::string_view message);

// ---- Hooks ----------------------------------------------------------------------

// Largest request body accepted (128 MiB).
inline constexpr std::size_t http_body_limit = 134217728;

// The 401 answer of the key gate (the same for a missing and a wrong key).
inline constexpr const char * api_key_refusal_body =
    "{\"error\":{\"message\":\"invalid or missing API key\",\"type\":\"authentication_error\"}}";

// Exception handler: nlohmann exceptions give 400 "invalid_request_error" with
// "invalid request: " + what(); std::bad_alloc 503 "server_error" (memory ran
// out for this request); other std::exceptions 500 "server_error" with
// what(); anything else 500 "internal error".
void handle_exception(const httplib::Request & req, httplib::Response & res, std::exception_ptr ep);

// The key a request presents: a non-empty "X-Api-Key" header, else what follows
// "Bearer " in "Authorization", else "".
std::string presented_api_key(const httplib::Request & req);

// Equality whose time depends on the two lengths only, not on where the keys
// differ.
bool api_key_equal(std::string_view presented, std::string_view configured);

// Pre-routing gate: "/health" passes; a request whose presented key does not
// equal `configured` gets 401 with api_key_refusal_body and is reported handled.
httplib::Server::HandlerResponse check_api_key(const std::string & configured, const httplib::Request & req,
                                               httplib::Response & res);

// "[access] <UTC time> <addr>:<port> <method> <path> -> <status>\n", or "" for
// "/health". `utc_seconds` is the time to print (seconds since the epoch).
std::string access_log_line(const httplib::Request & req, int status, int64_t utc_seconds);

// Logger: writes access_log_line for the current time to standard error.
void log_access(const httplib::Request & req, const httplib::Response & res);

struct http_server_config {
    std::string api_key;  // empty: no gate
    std::string host;     // for the open-port warning
    bool        access_log = false;
    int32_t     n_parallel = 0;  // slots of the local engine; 0: none
};

// Worker threads the HTTP server starts with for `n_parallel` slots: each
// streamed request holds one for its whole life, those waiting for a slot
// too, so there are enough for twice the slots and a few more (at least the
// library's default). Beyond them the pool grows on demand.
std::size_t http_worker_threads(int32_t n_parallel);

// Applies the body limit, the exception handler, the key gate (printing that a
// key is required) or the open-port warning for a non-loopback host, and the
// access log, in that order; sizes the worker pool for the slots.
void configure_http_server(httplib::Server & svr, const http_server_config & cfg);

// The same for the server main runs, whose connections wait for their
// requests outside the worker pool (http_gate.h); the waiting room's own
// refusals get the nested error form: type "invalid_request_error" for 400,
// 408, 413, 414 and 431, "server_error" for its 503 when no thread can be
// started, and with the access log on each gets its line like any answer.
namespace vantrel_common {
class gated_server;
}
void configure_http_server(vantrel_common::gated_server & svr, const http_server_config & cfg);

// ---- Routes -------------------------------------------------------------------

using route_handler = httplib::Server::Handler;

// The server's routes; an empty handler is not registered.
struct route_table {
    route_handler health;            // GET  "/health"
    route_handler props;             // GET  "/props"
    route_handler models;            // GET  "/v1/models"
    route_handler corpus_query;      // POST "/api/corpus/query"
    route_handler chat_completions;  // POST "/v1/chat/completions"
    route_handler completions;       // POST "/v1/completions"
};

// Registers the routes in the order above. No other route exists.
void register_routes(httplib::Server & svr, const route_table & routes);
