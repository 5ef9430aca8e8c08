// POST "/v1/completions": text completions of a raw prompt (a string, or an
// array of token ids) without a chat template, whole or streamed as
// text_completion chunks. The local and auto kinds serve them on this
// process's engine; the sglang and vllm kinds forward them to the external
// engine's "/v1/completions".
#pragma once

#include "sse.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

struct route_table;
struct serve_app;

namespace quellix {
struct PendingResponse;
}  // namespace quellix

// The message of the 400 answer (nested, "invalid_request_error", as every
// refusal of the route but "invalid JSON" and "server busy") to a token-id
// array that holds something else.
inline constexpr const char * bad_prompt_message = "prompt: a string or an array of token ids";

// The "prompt" member of a request.
struct completion_prompt {
    bool                 is_tokens = false;  // an array of token ids was given
    std::string          text;               // the text prompt ("" when absent)
    std::vector<int32_t> tokens;             // the ids of a token-id array
};

// Reads "prompt". A body that is not an object, or a "prompt" that is neither
// a string nor an array, throws nlohmann's type_error. Array elements are
// token ids: false when one is not a whole JSON number (1.5, true and "1"
// are none) or does not fit an int32.
bool read_completion_prompt(const nlohmann::ordered_json & body, completion_prompt & out);

// The first id outside 0 .. n_vocab-1, or -1 when all are inside.
std::ptrdiff_t first_token_outside(const std::vector<int32_t> & tokens, int32_t n_vocab);

// The whole answer: "id" ("cmpl-<id>"), "object" ("text_completion"),
// "created", "model", "choices" (one: "text", "index", "logprobs" null,
// "finish_reason" and, when `tokens` is given, "tokens" last), "usage" and,
// when `prompt_tokens` is given, "prompt_token_ids" last.
nlohmann::ordered_json build_text_completion(int32_t request_id, const std::string & model_id, const std::string & text,
                                             const std::string & finish_reason, nlohmann::ordered_json usage,
                                             const std::vector<int32_t> * tokens,
                                             const std::vector<int32_t> * prompt_tokens);

// What the stream of one local request needs.
struct completion_stream_args {
    std::shared_ptr<quellix::PendingResponse> response;
    int32_t                                   request_id = 0;
    std::string                               model_id;
    // Cancels the request in the scheduler and drops its registry entry; called
    // when the stream ends early (time-out, client gone, server stopping).
    std::function<void()> give_up;
    // The run's stop flag; null: never stops.
    const std::atomic<bool> * running = nullptr;
    // The request's stop strings: the text ends before the first one.
    std::vector<std::string> stop;
    // "stream_options"."include_usage": a usage chunk before "data: [DONE]",
    // counting n_prompt prompt tokens.
    bool    include_usage = false;
    int32_t n_prompt      = 0;
};

// The whole stream of one local request, written through `write`: a
// text_completion chunk for each piece (a multi-byte character split across
// pieces is sent whole, with the piece that completes it; with stop strings
// the text that may still become one is held back and nothing from a stop
// string on is sent), until the response is done, a write fails, no piece
// comes within the time-out (prefill_ms before the first one, idle_ms after)
// or the server stops. Then what was held, any unfinished character as one
// more chunk, the final chunk (finish reason "stop" after a stop string;
// "error" also after a time-out or a stop of the server, so that a cut answer
// is not taken for a whole one), with include_usage a usage chunk
// ("choices":[] and "usage"), and "data: [DONE]".
void completion_stream_run(const completion_stream_args & args, const sse_write_fn & write, int64_t idle_ms,
                           int64_t prefill_ms);

// The chunked content provider of a streamed local request: runs the stream
// with the configured time-outs, calls sink.done() and returns true.
bool completion_stream_provider(const completion_stream_args & args, size_t offset, httplib::DataSink & sink);

// The route handler, over the app main built.
void handle_completions(const serve_app & app, const httplib::Request & req, httplib::Response & res);

// The text module's registration: its handler into `routes`, over `app`
// (which must outlive the server).
void register_text_route(route_table & routes, const serve_app & app);
