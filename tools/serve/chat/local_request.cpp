/*
 * Takes a local request from its JSON members to a whole or streamed answer. Members are
 * range-checked and read, then submit_local_request registers a pending response and queues the
 * request. The waiting functions block on that response's condition variable, and
 * read_pending_outcome copies the result under the same mutex. A time-out, a closed connection or
 * a stopping server ends a wait early, and the request is then given up through the registry and
 * scheduler. The stop-string helpers serve whole texts as well as streams, where a match may span
 * several pieces.
 */
#include "local_request.h"

#include "http_setup.h"
#include "serve_app.h"

#include "pending.h"
#include "records.h"
#include "run_state.h"
#include "server_state.h"

#include "env_rules.h"
#include "vocab_bounds.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

using ordered_json = nlohmann::ordered_json;

// Booleans become 0 or 1 and fractions are cut towards zero, so 3.9 gives 3. On false, out is left
// untouched: 2147483648 is refused, not wrapped.
bool json_int32(const ordered_json & v, int32_t & out) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    // Must come before the signed test, because nlohmann's is_number_integer is true for unsigned
    // values too and one above the int64 maximum would be misread there.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) {
            return false;
        }
        out = static_cast<int32_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < lo || i > hi) {
            return false;
        }
        out = static_cast<int32_t>(i);
        return true;
    }
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // Written as "not inside the range" so that NaN, which fails every comparison, is refused
        // too. Both int32 limits are exact as doubles.
        if (!(t >= static_cast<double>(lo) && t <= static_cast<double>(hi))) {
            return false;
        }
        out = static_cast<int32_t>(t);
        return true;
    }
    return false;
}

// Stricter than json_int32: 8.0 is taken as 8, but 8.5 and booleans are refused.
bool json_whole_int32(const ordered_json & v, int32_t & out) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
              d <= static_cast<double>(std::numeric_limits<int32_t>::max())) ||
            d != std::trunc(d)) {
            return false;  // a fraction, out of range, or not finite
        }
        out = static_cast<int32_t>(d);
        return true;
    }
    return v.is_number() && json_int32(v, out);
}

// An "include_usage" that is present but not a boolean makes value() throw a type error.
bool read_include_usage(const ordered_json & body) {
    const auto it = body.find("stream_options");
    return it != body.end() && it->is_object() && it->value("include_usage", false);
}

namespace {

// The generation limit member resolve_max_tokens reads, or end().
ordered_json::const_iterator limit_member(const ordered_json & body, const char *& name) {
    // The order decides which member wins when both are set. A null counts as absent, so
    // "max_tokens": null beside "max_completion_tokens": 50 yields 50.
    for (const char * n : { "max_tokens", "max_completion_tokens" }) {
        const auto it = body.find(n);
        if (it != body.end() && !it->is_null()) {
            name = n;
            return it;
        }
    }
    return body.end();
}

void refuse_out_of_range(httplib::Response & res, const std::string & name) {
    set_error_nested(res, 400,
                     "\"" + name + "\" is out of range: a whole number from -2147483648 to 2147483647 is expected",
                     "invalid_request_error");
}

// The thinking budget members read_budget_fields takes, in the body and in its
// "chat_template_kwargs": a number of any form must be whole and fit an int32
// (3e9 and 2147483648.0 are as wrong as 2147483648). The name of the first
// that is not, or "".
std::string budget_out_of_range(const ordered_json & body) {
    const auto kw = body.find("chat_template_kwargs");
    for (const bool in_kwargs : { false, true }) {
        // The null pointer marks missing or non-object kwargs, which are skipped; the iterator is
        // dereferenced only after both tests.
        const ordered_json * object = in_kwargs ? (kw != body.end() && kw->is_object() ? &*kw : nullptr) : &body;
        if (object == nullptr) {
            continue;
        }
        for (const char * name : { "reasoning_budget", "thinking_budget" }) {
            const auto it    = object->find(name);
            int32_t    value = 0;
            // Values that are not numbers are passed over here and not reported as out of range.
            if (it != object->end() && it->is_number() && !json_whole_int32(*it, value)) {
                return in_kwargs ? std::string("chat_template_kwargs.") + name : std::string(name);
            }
        }
    }
    return std::string();
}

}  // namespace

bool request_members_in_range(const ordered_json & body, int32_t n_vocab, httplib::Response & res) {
    // A body that is not an object has no members to check; true only means that no error was
    // written to res.
    if (!body.is_object()) {
        return true;
    }
    // Both generation limit members, also the one resolve_max_tokens leaves
    // unread: a value out of range is a client's mistake either way.
    for (const char * name : { "max_tokens", "max_completion_tokens" }) {
        const auto limit = body.find(name);
        int32_t    value = 0;
        // Strings, arrays and objects are let through, since resolve_max_tokens throws a type
        // error for them. A fraction such as 3.7 passes, as json_int32 truncates it.
        if (limit != body.end() && (limit->is_number() || limit->is_boolean()) && !json_int32(*limit, value)) {
            refuse_out_of_range(res, name);
            return false;
        }
    }
    if (const std::string budget = budget_out_of_range(body); !budget.empty()) {
        refuse_out_of_range(res, budget);
        return false;
    }
    // The limit applies only to a known vocabulary size: n_vocab must be positive, also because a
    // negative one would turn huge in the cast to size_t. With n_vocab 32000, a list of 32001
    // entries is refused.
    const auto bias = body.find("logit_bias");
    if (bias != body.end() && (bias->is_object() || bias->is_array()) && n_vocab > 0 &&
        bias->size() > static_cast<size_t>(n_vocab)) {
        set_error_nested(res, 400,
                         "\"logit_bias\" has " + std::to_string(bias->size()) + " entries; at most " +
                             std::to_string(n_vocab) + " (one per token of the vocabulary) are accepted",
                         "invalid_request_error");
        return false;
    }
    return true;
}

int32_t resolve_max_tokens(const ordered_json & body, int32_t n_prompt, int32_t ctx_per_slot) {
    const char * name  = nullptr;
    const auto   limit = limit_member(body, name);
    if (limit != body.end()) {
        int32_t value = 0;
        if (json_int32(*limit, value)) {
            return value;
        }
        if (!limit->is_number()) {
            return limit->get<int32_t>();  // throws nlohmann's type_error
        }
        // A number outside int32 is moved to the nearer limit: 3e9 gives 2147483647, -3e9 gives
        // -2147483648. The unsigned case is excluded before get<int64_t>, where a very large value
        // could come out negative.
        const bool negative = limit->is_number_float() ? limit->get<double>() < 0
                                                       : !limit->is_number_unsigned() && limit->get<int64_t>() < 0;
        return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    }
    // A context size below 1 gives no room to compute from, so a fixed limit is used.
    if (ctx_per_slot < 1) {
        return 1073741824;
    }
    // By default the answer may fill what the prompt leaves free: a context of 4096 and a prompt
    // of 4000 give 96. The result is at least 1, even when the prompt fills the context.
    const int64_t room = static_cast<int64_t>(ctx_per_slot) - n_prompt;
    return room > 1 ? static_cast<int32_t>(room) : 1;
}

namespace {

int32_t positive_seconds_or(const char * name, int32_t dflt) {
    // Zero and negative settings count as unset, so the environment cannot switch a time-out off
    // this way.
    const int32_t v = env_rules::int_or(name, 0);
    return v > 0 ? v : dflt;
}

}  // namespace

int32_t env_req_prefill_timeout_s() {
    // The static is initialised once, thread-safely, at the first call; later changes of the
    // variable are not seen.
    static const int32_t value = positive_seconds_or("ORVEX_REQ_PREFILL_TIMEOUT_S", 900);
    return value;
}

int32_t env_req_idle_timeout_s() {
    static const int32_t value = positive_seconds_or("ORVEX_REQ_IDLE_TIMEOUT_S", 120);
    return value;
}

// Returns 1 when the awaited state is reached, 0 when the budget ran out without progress and -1
// when connection_closed reported true. The time limits count time without progress, not the
// length of the whole answer.
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const std::function<bool()> & connection_closed, pending_wait_for until) {
    using clock = std::chrono::steady_clock;
    // done, n_generated and chunks are read only while this lock is held; the condition wait
    // releases it, so the producer can get in.
    std::unique_lock<std::mutex> lock(response.mutex);
    // Under the response's lock: the wait is over.
    const auto over = [&] {
        return response.done ||
               (until == pending_wait_for::first_piece && (response.n_generated != 0 || !response.chunks.empty()));
    };
    int32_t           seen       = response.n_generated;
    clock::time_point last_check = clock::now();
    if (over()) {
        return 1;
    }
    // The longer or shorter limit is chosen by phase: prefill_ms until the first token is counted,
    // idle_ms from then on.
    int64_t budget = seen != 0 ? idle_ms : prefill_ms;
    for (;;) {
        // The wait is cut into steps so that the connection is looked at in between. With a budget
        // of 2500 and a poll of 1000 the steps are 1000, 1000 and 500, and then the budget is
        // spent.
        const int64_t           step = std::max<int64_t>(std::min(budget, poll_ms), 0);
        const clock::time_point now  = clock::now();
        // Adding a very long step to now could overflow the time point, so it is capped at the
        // clock's maximum.
        const clock::time_point deadline =
            step >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count()
                ? clock::time_point::max()
                : now + std::chrono::milliseconds(step);
        // The predicate filters out spurious wake-ups: true means the wait is over or new tokens
        // were counted, false means the step passed in full.
        const bool progress =
            response.cond.wait_until(lock, deadline, [&] { return over() || response.n_generated != seen; });
        if (progress) {
            if (over()) {
                return 1;
            }
            // Any new token refills the budget, so a slow but moving generation is not timed out.
            seen   = response.n_generated;
            budget = seen != 0 ? idle_ms : prefill_ms;
        } else {
            budget -= step;
            if (budget < 1) {
                return 0;
            }
        }
        // Measured by the clock and not by expired steps, because steady progress would otherwise
        // keep the connection from being checked at all.
        if (clock::now() - last_check >= std::chrono::milliseconds(poll_ms)) {
            // The probe runs without the lock so that it does not hold up the producer while it
            // looks at the connection.
            lock.unlock();
            const bool closed = connection_closed && connection_closed();
            lock.lock();
            if (closed) {
                return -1;
            }
            last_check = clock::now();
        }
        // The state may have changed while the lock was released.
        if (over()) {
            return 1;
        }
    }
}

int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const httplib::Request & request, const std::atomic<bool> * running, pending_wait_for until) {
    // A stopping server delivers nothing any more: the wait ends as for a
    // client that went away instead of lasting until its time-out.
    return wait_pending_response(response, idle_ms, prefill_ms, poll_ms, request_abandoned(request, running), until);
}

std::function<bool()> request_abandoned(const httplib::Request & request, const std::atomic<bool> * running) {
    // Holds the request by reference and the flag by pointer, so both must outlive the returned
    // function. A null flag means that only the connection is asked.
    return [&request, running] {
        return (running && !running->load(std::memory_order_acquire)) ||
               (request.is_connection_closed && request.is_connection_closed());
    };
}

const std::atomic<bool> * app_running_flag(const serve_app & app) {
    return app.run ? &app.run->running : nullptr;
}

void read_sampling_members(const ordered_json & body, quellix::queued_request & request) {
    // The defaults apply only to absent members; a present member of the wrong type, null
    // included, makes value() throw.
    request.temperature = body.value("temperature", 0.7f);
    request.top_k       = body.value("top_k", int32_t{ 40 });
    request.top_p       = body.value("top_p", 0.95f);
    request.min_p       = body.value("min_p", 0.0f);
    request.seed        = body.value("seed", int32_t{ -1 });
}

std::vector<std::string> read_stop_strings(const ordered_json & body) {
    std::vector<std::string> stop;
    const auto               it = body.find("stop");
    if (it == body.end()) {
        return stop;
    }
    // One string and a list of strings are both accepted. Another type gives no stop strings,
    // while a list element that is not a string throws.
    if (it->is_string()) {
        stop.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto & s : *it) {
            stop.push_back(s.get<std::string>());
        }
    }
    return stop;
}

size_t first_stop_string(const std::string & text, const std::vector<std::string> & stops) {
    size_t best = std::string::npos;
    for (const std::string & s : stops) {
        // npos is the largest size_t, so the minimum ignores words that do not occur. The earliest
        // position wins, not the first word of the list: "ab STOP END" with {"END", "STOP"} gives
        // 3.
        best = std::min(best, text.find(s));
    }
    return best;
}

size_t word_prefix_at_end(const std::string & text, const std::vector<std::string> & words) {
    size_t k = 0;
    for (const std::string & w : words) {
        if (w.empty()) {
            continue;
        }
        // Looks for the longest ending of text that begins a word. The full length is left out
        // because callers search for complete words first, and len > k skips lengths that cannot
        // improve the result. "foo<to" with the word "<tool>" gives 3.
        for (size_t len = std::min(w.size() - 1, text.size()); len > k; --len) {
            if (text.compare(text.size() - len, len, w, 0, len) == 0) {
                k = len;
                break;
            }
        }
    }
    return k;
}

const std::string & stop_hold_take(stop_string_hold & hold, const std::string & piece) {
    // After a stop string every further piece is dropped.
    if (hold.stopped) {
        hold.out.clear();
        return hold.out;
    }
    // Without stop strings the caller's own piece is returned uncopied, so the reference lives
    // only as long as that piece.
    if (hold.words.empty()) {
        return piece;
    }
    // Pieces are joined because a stop string may be split between them. With "END", the piece
    // "xE" sends "x" and keeps "E"; "ND!" then completes the word, so nothing more is sent and
    // stopped is set.
    hold.pending += piece;
    const size_t at = first_stop_string(hold.pending, hold.words);
    if (at != std::string::npos) {
        hold.stopped = true;
        hold.out.assign(hold.pending, 0, at);
        hold.pending.clear();
        return hold.out;
    }
    // No complete word is pending here, so only an ending that may still become one is kept and
    // the rest is released.
    const size_t send = hold.pending.size() - word_prefix_at_end(hold.pending, hold.words);
    hold.out.assign(hold.pending, 0, send);
    hold.pending.erase(0, send);
    return hold.out;
}

std::string stop_hold_flush(stop_string_hold & hold) {
    std::string out;
    // The swap also empties the hold, so a second flush returns nothing.
    out.swap(hold.pending);
    return out;
}

std::string context_exceeded_message(int32_t n_prompt, int32_t ctx_per_slot) {
    return "prompt is " + std::to_string(n_prompt) + " tokens, exceeding the context size of " +
           std::to_string(ctx_per_slot) + " (raise -c / n_ctx, or shorten the prompt)";
}

bool prompt_text_may_fit(size_t n_bytes, size_t longest_piece, int32_t ctx_per_slot, httplib::Response & res,
                         size_t min_tokens) {
    if (ctx_per_slot < 1) {
        return true;
    }
    // Takes the larger of two lower bounds on the token count, so only a prompt that cannot fit is
    // refused. Passing is no proof that it fits; prompt_fits_context decides that from the real
    // count.
    const size_t at_least = std::max(fewest_tokens(n_bytes, longest_piece), min_tokens);
    if (at_least < static_cast<size_t>(ctx_per_slot)) {
        return true;
    }
    // Capped for the message only, as the bound may exceed int32.
    const int32_t shown = at_least > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(at_least);
    set_error_nested(res, 400,
                     "prompt is at least " + std::to_string(shown) + " tokens, exceeding the context size of " +
                         std::to_string(ctx_per_slot) + " (raise -c / n_ctx, or shorten the prompt)",
                     "invalid_request_error", "context_length_exceeded");
    return false;
}

bool prompt_fits_context(int32_t n_prompt, int32_t ctx_per_slot, httplib::Response & res) {
    // A prompt of exactly the context size is refused as well, because no room would be left for a
    // generated token: 4096 of 4096 fails, 4095 passes. A context size below 1 turns the check
    // off.
    if (ctx_per_slot >= 1 && n_prompt >= ctx_per_slot) {
        set_error_nested(res, 400, context_exceeded_message(n_prompt, ctx_per_slot), "invalid_request_error",
                         "context_length_exceeded");
        return false;
    }
    return true;
}

namespace {

void answer_client_gone(httplib::Response & res) {
    // This reaches nobody, but the access log then records the request as
    // abandoned, not as served.
    set_error_nested(res, 499, "the client closed the connection before the answer", "client_closed");
}

}  // namespace

void answer_abandoned(const serve_app & app, httplib::Response & res) {
    // The wait reports a stopping server and a vanished client with the same -1, so the flag is
    // read again to tell them apart. If both hold, the 503 wins.
    const std::atomic<bool> * running = app_running_flag(app);
    if (running && !running->load(std::memory_order_acquire)) {
        set_error_nested(res, 503, "the server is shutting down", "server_error");
    } else {
        answer_client_gone(res);
    }
}

std::shared_ptr<quellix::PendingResponse> submit_local_request(const serve_app & app, const httplib::Request & req,
                                                               quellix::queued_request && request,
                                                               httplib::Response &        res) {
    // Tested before anything is registered, so there is nothing to undo. A null return means that
    // res already carries the answer.
    if (req.is_connection_closed && req.is_connection_closed()) {
        answer_client_gone(res);
        return nullptr;
    }
    // The id is copied because the request is moved from in submit.
    const int32_t                             id = request.id;
    // Registered before submitting: results may arrive as soon as the request is queued, and they
    // need the entry to be there.
    std::shared_ptr<quellix::PendingResponse> response =
        quellix::register_pending_response(*app.registry, id, request.stream);
    if (!app.state->submit(std::move(request))) {
        // A refused request gets no result, so its entry is taken out again instead of staying in
        // the registry.
        quellix::unregister_pending_response(*app.registry, id);
        set_error_flat(res, 503, "server busy");
        return nullptr;
    }
    return response;
}

std::function<void()> local_give_up(const serve_app & app, int32_t id) {
    // app is captured by reference and must outlive the returned function; the id is copied.
    return [&app, id] { quellix::pending_give_up(*app.registry, app.state->scheduler, id); };
}

namespace {

// The wait both roads share, and what a request that is given up answers.
bool wait_local_request(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                        quellix::PendingResponse & response, int32_t id, pending_wait_for until) {
    const int64_t             idle_ms    = int64_t{ env_req_idle_timeout_s() } * 1000;
    const int64_t             prefill_ms = int64_t{ env_req_prefill_timeout_s() } * 1000;
    const std::atomic<bool> * running    = app_running_flag(app);
    const int r = wait_pending_response(response, idle_ms, prefill_ms, client_probe_ms, req, running, until);
    if (r == 1) {
        return true;
    }
    // Both early ends give the request up before answering, so that it does not go on generating
    // for an answer nobody will collect.
    local_give_up(app, id)();
    if (r == 0) {
        set_error_nested(res, 504, "request timed out with no progress (decode stalled or not scheduled)", "timeout");
    } else {
        answer_abandoned(app, res);
    }
    return false;
}

}  // namespace

bool wait_whole_answer(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                       quellix::PendingResponse & response, int32_t id) {
    return wait_local_request(app, req, res, response, id, pending_wait_for::done);
}

bool wait_stream_start(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                       quellix::PendingResponse & response, int32_t id) {
    // Waiting for the first piece keeps the status open: a time-out can still be answered with
    // 504, which is no longer possible once a streamed body has begun. A request that finishes
    // without any piece ends this wait too.
    return wait_local_request(app, req, res, response, id, pending_wait_for::first_piece);
}

std::function<bool(const char * data, size_t size)> stream_sink_write(httplib::DataSink & sink) {
    // The sink is held by reference, so the function may be used only while the provider call that
    // owns it is running.
    return [&sink](const char * data, size_t size) { return sink.is_writable() && sink.write(data, size); };
}

void set_stream_body(httplib::Response & res, std::function<bool(size_t offset, httplib::DataSink & sink)> provider,
                     std::function<void()> give_up) {
    res.set_header("Cache-Control", "no-cache");
    // httplib calls the last function when it is finished with the body. Its flag is false when
    // the transfer broke off, and then the request is given up.
    res.set_chunked_content_provider("text/event-stream", std::move(provider),
                                     [give_up = std::move(give_up)](bool success) {
                                         if (!success && give_up) {
                                             give_up();
                                         }
                                     });
}

pending_outcome read_pending_outcome(quellix::PendingResponse & response, bool with_text, bool with_tokens) {
    pending_outcome             out;
    // One lock around all the copies gives a consistent picture; text and tokens are copied only
    // on demand because they can be long.
    std::lock_guard<std::mutex> lock(response.mutex);
    if (with_text) {
        out.text = response.text;
    }
    if (with_tokens) {
        out.tokens = response.tokens;
    }
    out.error       = response.error;
    out.truncated   = response.truncated;
    out.n_generated = response.n_generated;
    out.n_cached    = response.n_cached;
    return out;
}

void cut_at_stop_string(pending_outcome & out, const std::vector<std::string> & stops) {
    const size_t at = first_stop_string(out.text, stops);
    if (at != std::string::npos) {
        out.text.resize(at);
        // The answer now ends by a stop string and not by the limit, so its reason becomes "stop"
        // instead of "length". n_generated stays as counted, including tokens behind the cut.
        out.truncated = false;
    }
}

std::string stream_finish_reason(bool error, bool truncated, bool timed_out) {
    // Failure outranks truncation, so an answer that was both cut at the limit and timed out
    // reports "error".
    if (error || timed_out) {
        return "error";
    }
    return truncated ? "length" : "stop";
}

// Returns true only when a time-out or a stopping server cut the stream short. A normal end and a
// refused piece both return false, though the refused piece also gives the request up.
bool stream_pending_pieces(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms,
                           const std::function<bool(const std::string & piece)> & take,
                           const std::function<void()> & give_up, const std::atomic<bool> * running) {
    // The wait for each piece is cut into slices so that a server that stops
    // (its main loop delivers nothing any more) ends the stream at once
    // instead of after the time-out.
    using clock         = std::chrono::steady_clock;
    const auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    constexpr int64_t slice_ms   = 1000;
    clock::time_point last_piece = clock::now();
    std::string       piece;
    for (;;) {
        // Both limits count from the last delivered piece. With idle_ms 120000 and 119400 already
        // waited, the next slice is 600 instead of 1000.
        const int64_t waited = ms_since(last_piece);
        const int32_t r      = quellix::pending_response_pop(response, piece, std::min(idle_ms - waited, slice_ms),
                                                             std::min(prefill_ms - waited, slice_ms));
        if (r == 1) {
            last_piece = clock::now();
            // take returns false when it cannot pass the piece on.
            if (!take(piece)) {
                if (give_up) {
                    give_up();  // the client is gone
                }
                return false;
            }
            continue;
        }
        // 0 means that no more pieces will come; any other value but 1 means the slice ran out,
        // and the checks below decide whether to go on.
        if (r == 0) {
            return false;
        }
        bool started = false;
        {
            // The fields are read under the lock, since the producer may be changing them. Having
            // started selects the idle limit over the prefill limit.
            std::lock_guard<std::mutex> lock(response.mutex);
            started = response.n_generated != 0 || !response.chunks.empty();
        }
        // Unlike in wait_pending_response, newly counted tokens do not restart the clock here;
        // only a piece that was taken does.
        if ((running && !running->load(std::memory_order_acquire)) ||
            ms_since(last_piece) >= (started ? idle_ms : prefill_ms)) {
            if (give_up) {
                give_up();
            }
            return true;
        }
    }
}
