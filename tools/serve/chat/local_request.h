// One local request of either completion route, from submission to its end:
// the generation limit, the two request time-outs, the sampling members, the
// context check, registration and submission to the serving core, the
// blocking wait of a whole answer, the piece wait of a stream, and the read of
// how a response ended. Both the chat and the text completion routes use it.
//
// Threads: everything runs on the HTTP worker thread of its request. A
// response's mutex is taken only inside these functions and never while the
// registry's is held (pending.h). The request owns its PendingResponse
// through the shared pointer submit_local_request hands back.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct serve_app;

namespace httplib {
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

namespace quellix {
struct PendingResponse;
struct queued_request;
}  // namespace quellix

// A JSON number or boolean as an int32, the way integer members are read (a
// fraction cut toward zero, true and false as 1 and 0); false for another
// type, and for a value outside the int32 range (which a plain conversion
// would wrap).
bool json_int32(const nlohmann::ordered_json & v, int32_t & out);

// A JSON number of any form (integer, unsigned or floating point) whose value
// is whole and fits an int32: 256, 256.0 and 2.56e2 alike. False for a
// fraction, a value out of range (3e9, -1e300) and every other type.
bool json_whole_int32(const nlohmann::ordered_json & v, int32_t & out);

// "stream_options"."include_usage" when "stream_options" is an object, else
// false (an "include_usage" that is not a boolean throws nlohmann's
// type_error). Read by both completion routes for their streams.
bool read_include_usage(const nlohmann::ordered_json & body);

// What a local request is held to before its prompt is rendered: each
// generation limit member ("max_tokens", "max_completion_tokens") when it is a
// number must fit an int32; the thinking budget ("reasoning_budget",
// "thinking_budget", in the body or in its "chat_template_kwargs") when it is
// a number of any form must be whole and fit an int32 (json_whole_int32); and
// "logit_bias" may hold at most `n_vocab` entries (one per
// token; it is read in one pass whatever its size). False after answering
// `res` with 400 naming the member.
bool request_members_in_range(const nlohmann::ordered_json & body, int32_t n_vocab, httplib::Response & res);

// "max_tokens", else "max_completion_tokens" (null counts as absent; a number
// is truncated to int32; another type throws nlohmann's type_error; a number
// outside the int32 range, which request_members_in_range refuses first, is
// saturated), else the room the context leaves (ctx_per_slot - n_prompt, at
// least 1), or 2^30 when no context size is known (ctx_per_slot < 1). Not
// clamped: 0 and negative values are passed on.
int32_t resolve_max_tokens(const nlohmann::ordered_json & body, int32_t n_prompt, int32_t ctx_per_slot);

// Seconds a request may wait for its first token (ORVEX_REQ_PREFILL_TIMEOUT_S,
// default 900) and for each further token (ORVEX_REQ_IDLE_TIMEOUT_S, default
// 120); absent, zero or negative values give the default. Read once.
int32_t env_req_prefill_timeout_s();
int32_t env_req_idle_timeout_s();

// What a blocking wait waits for: the whole answer, or (a stream, before it
// writes anything) its first piece.
enum class pending_wait_for { done, first_piece };

// Blocking wait of a request: 1 done (or, waiting for the first piece, a
// piece is there), 0 timed out (no token within prefill_ms before the first
// one or idle_ms between two), -1 the client is gone. The connection probe is
// asked about once per poll_ms, with the response's mutex released. The
// second form also ends as for a gone client when `running` (the run's stop
// flag; null: never) is cleared.
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const std::function<bool()> & connection_closed,
                          pending_wait_for              until = pending_wait_for::done);
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const httplib::Request & request, const std::atomic<bool> * running,
                          pending_wait_for until = pending_wait_for::done);

// How often a waiting handler asks whether its client is still there.
inline constexpr int64_t client_probe_ms = 250;

// Whether a request's work should end: its client has gone, or `running`
// (the run's stop flag; null: never) is cleared. Holds `request`.
std::function<bool()> request_abandoned(const httplib::Request & request, const std::atomic<bool> * running);

// What a request that was given up answers (nobody may read it; the access
// log records it): 503 while the server is stopping, else 499 for a client
// that left.
void answer_abandoned(const serve_app & app, httplib::Response & res);

// The app's stop flag (null when it has no run flags).
const std::atomic<bool> * app_running_flag(const serve_app & app);

// "temperature", "top_k", "top_p", "min_p", "seed" with their defaults (a
// wrong JSON type throws nlohmann's type_error).
void read_sampling_members(const nlohmann::ordered_json & body, quellix::queued_request & request);

// "stop": a string gives one stop string, an array one per element (an element
// that is not a string throws nlohmann's type_error); any other type none.
std::vector<std::string> read_stop_strings(const nlohmann::ordered_json & body);

// Where the first of the stop strings occurs in text (the earliest of them),
// npos when none does. The answer is the text before it: the serving core
// ends a request at a stop string but hands its text on.
size_t first_stop_string(const std::string & text, const std::vector<std::string> & stops);

// The length of the longest end of `text` that is shorter than some word and
// equal to that word's beginning: what a stream holds back while it may still
// become the word.
size_t word_prefix_at_end(const std::string & text, const std::vector<std::string> & words);

// The stop strings of a streamed answer: each piece passes through it, only
// the end of the text that may still become a stop string is held back, and
// nothing from the first stop string on is let out. (The serving core ends
// the request at a stop string, its text included; the route cuts it off.)
struct stop_string_hold {
    std::vector<std::string> words;
    std::string              pending;          // the raw tail that may still become a stop string
    bool                     stopped = false;  // one was seen: every further piece is dropped
    std::string              out;              // what stop_hold_take let out last
};

// The text of `piece` (after what was held) that may be sent now: `piece`
// itself when there are no stop strings, else hold.out. Valid until the next
// call, and as long as `piece`.
const std::string & stop_hold_take(stop_string_hold & hold, const std::string & piece);

// At the end of generation: what was held for a stop string that did not come.
std::string stop_hold_flush(stop_string_hold & hold);

// The message of the 400 "context_length_exceeded" answer.
std::string context_exceeded_message(int32_t n_prompt, int32_t ctx_per_slot);

// True when the prompt leaves room in a slot's context (ctx_per_slot; any
// size when it is unknown, below 1); else `res` answers 400
// "context_length_exceeded".
bool prompt_fits_context(int32_t n_prompt, int32_t ctx_per_slot, httplib::Response & res);

// Before tokenizing: every token covers at most `longest_piece` bytes, so a
// text of more than longest_piece x context bytes cannot fit a slot whatever
// it tokenizes to. Such a text gets the same 400 "context_length_exceeded"
// answer as a tokenized prompt that is too long (at once, instead of after
// tokenizing megabytes); false then. `min_tokens` is a count of tokens known
// otherwise (the chat route's messages), held to the context the same way.
// True when it may fit, or when no bound is known (`longest_piece` 0 and no
// `min_tokens`, context `ctx_per_slot` unknown).
bool prompt_text_may_fit(size_t n_bytes, size_t longest_piece, int32_t ctx_per_slot, httplib::Response & res,
                         size_t min_tokens = 0);

// Registers the request's pending response (a streamed one when
// request.stream) in the app's registry and submits the request to its
// serving core. A refused submission unregisters it, answers 503 "server
// busy" and gives null. A client that is already gone (it left while its
// connection waited for a worker thread, or while its prompt was prepared)
// gets nothing submitted: `res` answers 499 as for a client that leaves
// later, and null.
std::shared_ptr<quellix::PendingResponse> submit_local_request(const serve_app & app, const httplib::Request & req,
                                                               quellix::queued_request && request,
                                                               httplib::Response &        res);

// The wait of a whole local request with the configured time-outs: true when
// the response is done. Otherwise the request is given up (cancelled in the
// scheduler, wherever it is: queued, in prefill or decoding) and `res`
// answers: 504 after a time-out, 503 when the server stops, 499 when the
// client is gone (nobody reads that one: it is what the access log records).
// Gives the request up: cancels it in the app's scheduler, wherever it is,
// and drops its registry entry. The function holds `app`, which must outlive
// it.
std::function<void()> local_give_up(const serve_app & app, int32_t id);

bool wait_whole_answer(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                       quellix::PendingResponse & response, int32_t id);

// The same wait for a streamed local request, before anything is written to
// its client (the status line included): true once the request has produced
// its first piece, or is done. Otherwise the request is given up and `res`
// answers as wait_whole_answer's does, so that a client that left while its
// request waited for a slot or for its prefill costs no more than that wait.
bool wait_stream_start(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                       quellix::PendingResponse & response, int32_t id);

// The write function a stream provider hands its writer: a write to a client
// that has closed its connection fails before anything is sent (a plain
// send would still succeed once after the client left), so that the request
// behind the stream ends at the first write that finds the client gone.
std::function<bool(const char * data, size_t size)> stream_sink_write(httplib::DataSink & sink);

// Installs `provider` as the chunked "text/event-stream" body of `res`, with
// "Cache-Control: no-cache". When the provider does not run to its end (the
// client was gone before the first write, which the HTTP library checks
// before it calls the provider), `give_up` is called as the response is
// released.
void set_stream_body(httplib::Response & res, std::function<bool(size_t offset, httplib::DataSink & sink)> provider,
                     std::function<void()> give_up);

// How a pending response ended, read under its mutex; the text and the tokens
// are copied only when asked for.
struct pending_outcome {
    std::string          text;
    std::vector<int32_t> tokens;
    bool                 error       = false;
    bool                 truncated   = false;
    int32_t              n_generated = 0;
    int32_t              n_cached    = 0;
};
pending_outcome read_pending_outcome(quellix::PendingResponse & response, bool with_text, bool with_tokens);

// A whole answer ends before the first of its stop strings: the text is cut
// there and, when one is found, the answer is no longer taken as truncated
// (the stop string, not the limit, ended it).
void cut_at_stop_string(pending_outcome & out, const std::vector<std::string> & stops);

// The piece wait of a streamed local request: hands each piece of the pending
// response to `take` until the response is done, `take` returns false (the
// client is gone), no piece comes within the time-out (prefill_ms before the
// first one, idle_ms after) or the server stops (`running` cleared; null:
// never). The last three call `give_up` (may be empty). True when the wait
// was cut short by the time-out or the stop.
bool stream_pending_pieces(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms,
                           const std::function<bool(const std::string & piece)> & take,
                           const std::function<void()> & give_up, const std::atomic<bool> * running);

// The finish reason of a stream from the response's flags: "error", else
// "length" when truncated, else "stop" — or "error" for a stream that ended on
// its time-out, so that a stalled answer is not taken for a complete one.
std::string stream_finish_reason(bool error, bool truncated, bool timed_out);
