/*
 * Runs a fixed list of requests through the server's scheduler and engine in one call and collects
 * what each produced. parse_requests turns JSON into specs; run_requests gives each an id, submits
 * them as the state accepts them and polls until all are done or the time-out ends the run. Events
 * come back through drain and deliver, which find the outcome by id and count down the open
 * requests. An optional observer times the batches for the statistics, and the last two functions
 * write outcomes and statistics as JSON.
 */
#include "drive.h"

#include "server_state.h"
#include "work_signal.h"

#include "ggml.h"
#include "llama.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace core_drive {

using json = nlohmann::json;

namespace {

// An absent or null member leaves the default of request_spec in place. A value of the wrong type
// throws, which parse_requests catches and reports as its error.
template <typename T>
void read_member(const json & j, const char * name, T & out) {
    auto it = j.find(name);
    if (it != j.end() && !it->is_null()) {
        out = it->get<T>();
    }
}

std::vector<int32_t> tokenize(const llama_vocab * vocab, const std::string & text) {
    // The first call has no room for output, so it returns the needed count negated: -12 means 12
    // tokens. The second call then fills a vector of exactly that size.
    int32_t n = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
    std::vector<int32_t> out(std::max(n, 0));
    if (n > 0) {
        llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), out.data(), n, true, true);
    }
    return out;
}

}  // namespace

bool parse_requests(const std::string & json_text, std::vector<request_spec> & out, std::string & err) {
    out.clear();
    try {
        const json   doc  = json::parse(json_text);
        // Accepts a bare array as well as an object with a "requests" member; list points at
        // whichever holds the requests, without copying it.
        const json * list = &doc;
        if (doc.is_object()) {
            auto it = doc.find("requests");
            if (it == doc.end()) {
                err = "no \"requests\" member";
                return false;
            }
            list = &*it;
        }
        if (!list->is_array()) {
            err = "requests must be an array";
            return false;
        }
        for (const json & j : *list) {
            if (!j.is_object()) {
                err = "a request must be an object";
                return false;
            }
            request_spec r;
            read_member(j, "prompt", r.prompt);
            read_member(j, "tokens", r.tokens);
            read_member(j, "max_tokens", r.max_tokens);
            read_member(j, "temperature", r.temperature);
            read_member(j, "top_k", r.top_k);
            read_member(j, "top_p", r.top_p);
            read_member(j, "min_p", r.min_p);
            read_member(j, "seed", r.seed);
            read_member(j, "stop", r.stop);
            read_member(j, "cancel_after", r.cancel_after);
            // Either is enough. When both are given, run_requests uses the tokens and ignores the
            // prompt text.
            if (r.prompt.empty() && r.tokens.empty()) {
                err = "a request needs \"prompt\" or \"tokens\"";
                return false;
            }
            out.push_back(std::move(r));
        }
    } catch (const std::exception & e) {
        err = e.what();
        return false;
    }
    return true;
}

std::vector<request_outcome> run_requests(llama_context * ctx, int32_t n_slots,
                                          const std::vector<request_spec> & requests, const drive_options & opts,
                                          drive_stats * stats) {
    const llama_vocab * vocab = llama_model_get_vocab(llama_get_model(ctx));

    std::vector<request_outcome>         out(requests.size());
    std::vector<quellix::queued_request> queued(requests.size());
    std::unordered_map<int32_t, size_t>  by_id;
    for (size_t i = 0; i < requests.size(); ++i) {
        const request_spec &      r = requests[i];
        quellix::queued_request & q = queued[i];
        // Ids are the index plus one, so the first request is 1; by_id leads from an event back to
        // its index.
        q.id                        = static_cast<int32_t>(i + 1);
        q.prompt                    = r.tokens.empty() ? tokenize(vocab, r.prompt) : r.tokens;
        q.temperature               = r.temperature;
        q.top_k                     = r.top_k;
        q.top_p                     = r.top_p;
        q.min_p                     = r.min_p;
        q.seed                      = r.seed;
        q.max_tokens                = r.max_tokens;
        q.stop                      = r.stop;
        out[i].id                   = q.id;
        out[i].n_prompt             = static_cast<int32_t>(q.prompt.size());
        by_id[q.id]                 = i;
    }

    auto state = quellix::make_server_state();
    if (opts.use_engine_env) {
        state->engine.env = quellix::map_lookup(opts.engine_env);
    }
    if (!opts.logit_dump.empty()) {
        state->engine.spec.logit_dump = opts.logit_dump;
    }
    state->init(ctx, n_slots);
    quellix::scheduler_limits limits;
    limits.n_ubatch     = opts.n_ubatch;
    limits.n_batch      = opts.n_batch;
    // A value of zero or less means the context's own size per sequence.
    limits.ctx_per_slot = opts.ctx_per_slot > 0 ? opts.ctx_per_slot : static_cast<int32_t>(llama_n_ctx_seq(ctx));
    state->set_limits(limits);
    state->start();

    size_t open    = requests.size();
    auto   deliver = [&](quellix::token_event & ev) {
        auto it = by_id.find(ev.request_id);
        if (it == by_id.end()) {
            return;
        }
        request_outcome & o = out[it->second];
        // Events after the final one are dropped: a second done event would decrement open again,
        // and at zero the unsigned count would wrap and keep the loop running.
        if (o.done) {
            return;
        }
        const int64_t now = ggml_time_us();
        // An event with token -1 carries no token but can still update the counts or end the
        // request, so the rest of the function runs for it too.
        if (ev.token != -1) {
            if (o.tokens.empty()) {
                o.t_first_us = now;
            }
            o.tokens.push_back(ev.token);
            o.text += ev.piece;
        }
        o.n_generated = ev.n_generated;
        if (ev.n_cached >= 0) {
            o.n_cached = ev.n_cached;
        }
        const int32_t cancel_after = requests[it->second].cancel_after;
        // With cancel_after at 3 the cancellation is sent once the third token is stored. The
        // request stays open until its done event, and tokens that arrive before that are still
        // kept.
        if (!ev.done && cancel_after >= 0 && !o.cancelled && static_cast<int32_t>(o.tokens.size()) >= cancel_after) {
            o.cancelled = true;
            state->scheduler.cancel(o.id);
        }
        if (ev.done) {
            o.done      = true;
            o.error     = ev.error;
            o.truncated = ev.truncated;
            o.t_done_us = now;
            --open;
        }
    };
    auto drain = [&]() {
        quellix::token_event ev;
        while (state->pop_event(ev)) {
            deliver(ev);
        }
    };
    state->set_pre_batch_callback(drain);

    int64_t last_answer_us = 0;
    if (stats) {
        *stats                       = drive_stats{};
        state->engine.batch_observer = [&](const quellix::BatchRequest & rq, const quellix::BatchResult & res) {
            const int64_t now = ggml_time_us();
            stats->batches++;
            stats->failed += res.failed ? 1 : 0;
            // A step counts as pure decoding only if it held no prompt and each of its rows asked
            // for logits; a mixed batch would distort the speed for its row count.
            bool decode_only = !res.failed && rq.max_prompt_len == 0 && rq.n_tokens > 0 && !rq.mm_prompt;
            for (int32_t i = 0; decode_only && i < rq.n_tokens; ++i) {
                decode_only = rq.logits[i];
            }
            // The time runs from the previous batch's answer, so the first batch is not timed and
            // work between batches is included. Two answers 20 ms apart with 4 rows in the second
            // add 4 rows and 0.02 s, which is 200 tokens a second.
            if (decode_only && last_answer_us > 0) {
                decode_step_stats & d = stats->decode_by_rows[rq.n_tokens];
                d.steps++;
                d.rows += rq.n_tokens;
                d.seconds += (now - last_answer_us) / 1e6;
            }
            // Updated for every batch, prompt and failed ones too; otherwise the next decode step
            // would be charged with their time.
            last_answer_us = now;
        };
    }

    const int64_t t_start  = ggml_time_us();
    const int64_t deadline = t_start + static_cast<int64_t>(opts.timeout_s * 1e6);
    size_t        next     = 0;
    bool          gave_up  = false;
    while (open > 0) {
        // When submit says no, next stays where it is and the same position is offered again in
        // the next round, after the poll.
        while (next < queued.size() && state->submit(std::move(queued[next]))) {
            ++next;
        }
        // Read before the poll, so that work signalled while polling differs from this number when
        // wait_for_work receives it.
        const uint64_t gen = quellix::work_signal.generation.load(std::memory_order_acquire);
        const bool     did = state->poll_gpu();
        drain();
        if (!did) {
            quellix::wait_for_work(gen, 50);
        }
        // gave_up makes this happen once. The loop then goes on, so that the cancelled requests
        // can still deliver their final events.
        if (!gave_up && ggml_time_us() > deadline) {
            gave_up = true;
            std::fprintf(stderr, "[core-drive] time-out: cancelling %zu open request(s)\n", open);
            for (size_t i = 0; i < out.size(); ++i) {
                // This covers requests still waiting to be submitted, so those end up marked both
                // cancelled and refused.
                if (!out[i].done) {
                    state->scheduler.cancel(out[i].id);
                    out[i].cancelled = true;
                }
            }
            // Requests never submitted cannot be cancelled: mark them refused.
            for (size_t i = next; i < queued.size(); ++i) {
                out[i].refused = true;
                // No event will ever come for these, so they are closed here; otherwise open could
                // not reach zero.
                out[i].done    = true;
                --open;
            }
            next = queued.size();
        }
        // Ten more seconds are allowed for the final events. Requests still open after that are
        // returned with done false.
        if (gave_up && ggml_time_us() > deadline + 10 * 1000000LL) {
            break;  // the scheduler did not answer the cancellations either
        }
    }
    if (stats) {
        // The wall time ends at the last done event, not at the end of the loop. Requests without
        // one have a time of 0 and do not move it.
        int64_t last = t_start;
        for (const auto & o : out) {
            last = std::max(last, o.t_done_us);
            stats->generated += static_cast<int64_t>(o.tokens.size());
        }
        stats->wall_seconds = (last - t_start) / 1e6;
    }
    state->stop();
    // The observer refers to last_answer_us on this stack and to the caller's stats, so it is
    // removed before they can go away.
    state->engine.batch_observer = nullptr;
    return out;
}

std::string outcome_json(size_t index, const request_outcome & o) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["index"]               = index;
    j["id"]                  = o.id;
    j["n_prompt"]            = o.n_prompt;
    j["tokens"]              = o.tokens;
    j["text"]                = o.text;
    j["done"]                = o.done;
    j["error"]               = o.error;
    j["truncated"]           = o.truncated;
    j["cancelled"]           = o.cancelled;
    j["refused"]             = o.refused;
    j["n_generated"]         = o.n_generated;
    j["n_cached"]            = o.n_cached;
    // Generated text may stop in the middle of a UTF-8 character, on which dump would throw by
    // default; the replace handler writes a replacement character instead.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string stats_json(const drive_stats & s) {
    // Created as an object so that a run without pure decode steps prints {} and not null.
    json by_rows = json::object();
    for (const auto & [rows, d] : s.decode_by_rows) {
        by_rows[std::to_string(rows)] = { { "steps", d.steps },
                                          { "seconds", d.seconds },
                                          { "tok_per_s", d.seconds > 0 ? d.rows / d.seconds : 0.0 } };
    }
    json j = { { "batches", s.batches },
               { "failed", s.failed },
               { "generated", s.generated },
               { "wall_seconds", s.wall_seconds },
               { "decode_by_rows", by_rows } };
    return j.dump();
}

}  // namespace core_drive
