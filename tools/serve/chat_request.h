// POST "/v1/chat/completions" on the local engine: body parsing with its
// defaults, prompt rendering and tokenization, the context check, the queued
// request with its sampling settings, submission, and the wait of a whole
// request. Also the helpers the text completion route shares: the generation
// limit, the two request time-outs, the context check, the submission, the
// blocking wait and the read of how a response ended.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quellix {
struct PendingResponse;
struct mm_prompt;
struct queued_request;
}  // namespace quellix

// ---- Shared with the text completion route ---------------------------------

// "max_tokens", else "max_completion_tokens" (null counts as absent; a number
// is truncated to int32; another type throws nlohmann's type_error), else the
// room the context leaves (ctx_per_slot - n_prompt, at least 1), or 2^30 when
// no context size is known (ctx_per_slot < 1). Not clamped.
int32_t resolve_max_tokens(const nlohmann::ordered_json & body, int32_t n_prompt, int32_t ctx_per_slot);
// The same with the process-wide serve_ctx_per_slot.
int32_t resolve_max_tokens(const nlohmann::ordered_json & body, int32_t n_prompt);

// Seconds a request may wait for its first token (ORVEX_REQ_PREFILL_TIMEOUT_S,
// default 900) and for each further token (ORVEX_REQ_IDLE_TIMEOUT_S, default
// 120); absent, zero or negative values give the default. Read once.
int32_t env_req_prefill_timeout_s();
int32_t env_req_idle_timeout_s();

// Blocking wait of a whole request: 1 done, 0 timed out (no token within
// prefill_ms before the first one or idle_ms between two), -1 the client is
// gone. The connection probe is asked about once per poll_ms, with the
// response's mutex released.
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const std::function<bool()> & connection_closed);
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const httplib::Request & request);

// "temperature", "top_k", "top_p", "min_p", "seed" with their defaults (a
// wrong JSON type throws nlohmann's type_error).
void read_sampling_members(const nlohmann::ordered_json & body, quellix::queued_request & request);

// The message of the 400 "context_length_exceeded" answer.
std::string context_exceeded_message(int32_t n_prompt, int32_t ctx_per_slot);

// True when the prompt leaves room in a slot's context (serve_ctx_per_slot;
// any size when it is unknown); else `res` answers 400
// "context_length_exceeded".
bool prompt_fits_context(int32_t n_prompt, httplib::Response & res);

// Registers the request's pending response (a streamed one when
// request.stream) and submits the request to the serving core. A refused
// submission unregisters it, answers 503 "server busy" and gives null.
std::shared_ptr<quellix::PendingResponse> submit_local_request(quellix::queued_request && request,
                                                               httplib::Response & res);

// The wait of a whole local request with the configured time-outs: true when
// the response is done. Otherwise the request is given up and, after a
// time-out, `res` answers 504; a client that is gone gets nothing.
bool wait_whole_answer(const httplib::Request & req, httplib::Response & res, quellix::PendingResponse & response,
                       int32_t id);

// How a pending response ended, read under its mutex; the text and the tokens
// are copied only when asked for.
struct pending_outcome {
    std::string          text;
    std::vector<int32_t> tokens;
    bool                 error = false;
    bool                 truncated = false;
    int32_t              n_generated = 0;
    int32_t              n_cached = 0;
};
pending_outcome read_pending_outcome(quellix::PendingResponse & response, bool with_text, bool with_tokens);

// ---- Chat request parts ------------------------------------------------------

// "stop": a string gives one stop string, an array one per element (an element
// that is not a string throws nlohmann's type_error); any other type none.
std::vector<std::string> read_stop_strings(const nlohmann::ordered_json & body);

// "stream_options"."include_usage" when "stream_options" is an object, else false.
bool read_include_usage(const nlohmann::ordered_json & body);

// ---- Seams to the roads that live in other files -------------------------

// Images of a request, as the image road prepared them.
struct chat_image_input;

struct chat_route_seams {
    // Retrieval augmentation, called before routing for every parsed body: it
    // adds corpus context when a corpus with at least one document is loaded
    // and leaves the body alone otherwise. Unset: no augmentation.
    std::function<void(nlohmann::ordered_json & body)> augment;
    // Answers the request through the external engine. Unset: no proxy road
    // (the auto kind then stays local).
    std::function<void(const nlohmann::ordered_json & body, bool stream, const httplib::Request & req,
                       httplib::Response & res)>
        proxy_road;
    // Takes the image parts out of the working copy of "messages" (replacing
    // them by media markers); returns false after answering `res` with an
    // error. Unset: images are not recognised.
    std::function<bool(nlohmann::json & messages, std::shared_ptr<chat_image_input> & images,
                       httplib::Response & res)>
        take_images;
    // Tokenizes a prompt that has images; returns false after answering `res`.
    std::function<bool(const std::string & prompt, const chat_image_input & images, std::vector<int32_t> & tokens,
                       std::shared_ptr<quellix::mm_prompt> & mm, httplib::Response & res)>
        tokenize_images;
};

// Set up by start-up before the listener starts; read without locks afterwards.
chat_route_seams & chat_seams();

// The route handler (declared with the route table in http_setup.h).
void handle_chat_completions(const httplib::Request & req, httplib::Response & res);
