// The daemon's HTTP side: its route table on 127.0.0.1, the listing routes,
// the model-management routes and the chat proxy, and the pure text pieces
// they are built from. JSON is written by concatenation through json_escape
// (answers keep the Parts' literal shapes); requests and the engine's answers
// are read as parsed documents (request_json.h): top-level members, escapes
// decoded, never by searching their text.
//
// Threads and locks: handlers run on the HTTP server's worker threads,
// several at once. Those that see the daemon_state take its lock only to copy
// or reset fields (ensure_backend takes it for a whole start); none holds it
// while it talks to the child. The caller owns the server and the state and
// keeps both alive until the server has stopped.
#pragma once

#include "daemon_state.h"
#include "request_json.h"

#include <cpp-httplib/httplib.h>

#include "ggml.h"

#include <ctime>
#include <string>
#include <vector>

// Worker threads the daemon's HTTP server starts with. Chat handlers spend
// their time waiting (for their model's turn, for the engine), and a request
// takes its place in the turns only once a handler runs: a burst of requests
// that finds too few threads is read only as earlier ones finish, in an order
// that makes the engine swap back and forth. (The HTTP library adds threads
// only when it counts none idle, and a burst arrives before any woken thread
// stops counting as idle.)
inline constexpr size_t k_daemon_worker_threads = 32;

// The content type of every JSON answer.
inline constexpr const char * k_json = "application/json";

// Sets the answer's status and JSON body.
inline void answer(httplib::Response & res, int status, const std::string & body) {
    res.status = status;
    res.set_content(body, k_json);
}

// The inference library's log callback of the daemon: discards everything.
void daemon_log_callback(enum ggml_log_level level, const char * text, void * user_data);

// Registers the thirteen routes and the checks made before any of them:
// a request whose Host header names anything but 127.0.0.1 or localhost with
// `port` (DNS rebinding), or whose Origin is not a loopback origin (a web
// page of another site), is refused with 403; two Host headers with 400; a
// body above the route's limit with 413 (JSON errors all). An exception that
// leaves a handler is answered 500 with its reason.
void register_daemon_routes(httplib::Server & server, daemon_state & state, int port);

// The JSON error of a route the daemon does not serve (answered 404): names
// the method and path when they are short, valid UTF-8.
std::string unknown_route_answer(const std::string & method, const std::string & path);

// {"models":[...]} of the models folder, one entry per *.gguf file.
std::string list_local_models_json();

// The same models as an OpenAI model list:
// {"object":"list","data":[{"id":..,"object":"model","created":..,"owned_by":"pelloq"}]}.
std::string list_openai_models_json();

// t in UTC as "%Y-%m-%dT%H:%M:%S.000000000Z".
std::string format_model_time(std::time_t t);

// Model-management routes (POST /api/show, /api/pull, DELETE /api/delete,
// POST /api/copy).
void handle_show(daemon_state & state, const httplib::Request & req, httplib::Response & res);
void handle_pull(const httplib::Request & req, httplib::Response & res);
void handle_delete(daemon_state & state, const httplib::Request & req, httplib::Response & res);
void handle_copy(const httplib::Request & req, httplib::Response & res);

// The 400 answer to a name that only begins several model files (their
// names without ".gguf", look_up_model): {"error":"'NAME' matches more than
// one model (A, B): name the one to ACTION in full"}, the texts as valid
// UTF-8.
std::string several_models_answer(const std::string & name, const std::vector<std::string> & names,
                                  const char * action);

// How far model_file_problem looks: the file's presence (there, a regular
// file, not empty), then its GGUF magic, then its whole header as `pelloq
// show` reads it.
enum class model_check { presence, magic, header };

// Why the model file at path cannot be what a request names (nullptr when
// nothing is found wrong, as far as `upto` looks): "its file is missing (a
// link that leads nowhere)" (*missing set), "its file is no regular file",
// "its file cannot be opened", "its file is empty", "its file is not a GGUF model" (no GGUF magic), "its
// GGUF header cannot be read (the file is cut short or damaged)". Never
// blocks on a pipe or device.
const char * model_file_problem(const std::string & path, model_check upto, bool * missing = nullptr);

// ---- chat proxy ---------------------------------------------------------
// The one handler of the five chat routes.
void handle_chat(daemon_state & state, const httplib::Request & req, httplib::Response & res);

// Media in a chat request: images (Ollama's "images" of the request or of a
// message; OpenAI content parts of type image_url or input_image) or audio
// (content parts of type input_audio). Found by walking the JSON text; a
// mention inside a string, or a member of that name elsewhere (a tool's
// parameters), is none.
enum class request_media { none, image, audio };
request_media find_request_media(const std::string & body);

// An Ollama chat or generate request (its members as read_request_members
// reads them) rewritten as an OpenAI chat request, members in the Part's
// order: model, messages, stream false, then max_tokens (options.num_predict),
// temperature, stop (the request's, else options.stop), seed, top_k, top_p
// when given, and chat_template_kwargs turning thinking off when "think" is
// false. Every value is taken from the document and written back as JSON.
// Chat: the request's messages, each an object with a string role and a
// string content (a missing or null content becomes ""). Generate: a system
// message holding "system" when it is given and not empty, then the user's
// message holding "prompt". "" with `error` set (for a 400) when a member
// has a type or value the engine could not take: a model, prompt or system
// that is no string, messages that are no array (or hold one that is no
// object, or lacks its role, or has a content that is no text), options that
// are no object, an option that is no finite number, num_predict and top_k
// that are no whole number in the engine's range (seed: -2^31 to 2^32-1), a
// negative temperature, stop texts that are neither an array nor a string.
std::string rewrite_ollama_request(const request_members & body, bool generate, std::string & error);

// The child's whole chat answer as an Ollama answer; model_json is the model
// text already in JSON-string form. The content (else the reasoning) of the
// first choice's message and the usage counts are read from the parsed
// answer, so generated text never passes for a member. "" when the answer is
// no JSON object.
std::string build_ollama_answer(const std::string & answer, const std::string & model_json, bool generate);

// An OpenAI answer of the child, whole or as an event stream, with its
// "model" member (in every event) set to model_json.
std::string with_model_name(const std::string & answer, const std::string & model_json);
