// Result intake: the engine's answer to the batch in flight becomes slot
// progress and token events; requests end at end of generation, max_tokens,
// the context limit or a stop string, with a statistics line; failed batches
// and token ids outside the vocabulary end them with an error event.
#include "scheduler.h"

#include "build_info.h"

#include <algorithm>

namespace quellix {

bool slot_accept_token(slot & s, int32_t t, const std::string & piece, bool is_eog, int32_t ctx_per_slot) {
    (void) t;
    if (is_eog) {
        return true;
    }
    if (s.n_generated >= s.max_tokens) {
        s.truncated = true;
        return true;
    }
    if (ctx_per_slot >= 1 && s.n_past + 1 >= ctx_per_slot) {
        s.truncated = true;
        return true;
    }
    if (!s.stop.empty()) {
        s.text += piece;
        // A stop string may end inside the new piece (a piece of several
        // characters): look for it wherever it could overlap the piece, not
        // only at the very end.
        for (const std::string & stop : s.stop) {
            const size_t reach = piece.size() + stop.size();
            const size_t from  = s.text.size() > reach ? s.text.size() - reach + 1 : 0;
            if (s.text.find(stop, from) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

int32_t scheduler::reasoning_budget_token(slot & s, int32_t t, bool is_last) {
    if (s.reasoning_budget < 0 || think_close_token == -1) {
        return t;
    }
    if (!s.budget_closed && s.in_think && s.think_tokens >= s.reasoning_budget) {
        s.budget_closed = true;
        s.forced.insert(s.forced.end(), s.close_tokens.begin(), s.close_tokens.end());
        std::fprintf(stderr, "[quellix] slot %d: reasoning budget %d reached -- closing the thinking block\n", s.id,
                     s.reasoning_budget);
    }
    if (is_last && !s.forced.empty()) {
        t = s.forced.front();
        s.forced.pop_front();
    } else if (t == think_close_token) {
        s.forced.clear();  // the model closed the block itself
    }
    if (t == think_open_token) {
        s.in_think = true;
    } else if (t == think_close_token) {
        s.in_think = false;
    } else if (s.in_think) {
        s.think_tokens++;
    }
    return t;
}

void scheduler::finish_with_error(slot & s) {
    token_event ev;
    ev.slot        = s.id;
    ev.request_id  = s.request_id;
    ev.done        = true;
    ev.error       = true;
    ev.n_generated = s.n_generated;
    emit_event(std::move(ev));
    // Nothing of the sequence is trusted after an error: the next request on
    // this slot starts from an empty cache.
    slot_reset_after_error(s);
}

bool scheduler::check_token_range(int32_t n_vocab, slot & s, int32_t token) {
    if (token >= 0 && token < n_vocab) {
        return false;
    }
    std::fprintf(stderr,
                 "[quellix] slot %d: engine returned token id %d outside the vocabulary (%d) -- finishing request %d\n",
                 s.id, token, n_vocab, s.request_id);
    finish_with_error(s);
    return true;
}

void scheduler::print_stats(const slot & s) {
    const int64_t t1         = clock_us();
    const int64_t t2         = clock_us();
    const double  decode_ms  = static_cast<double>(t2 - s.t_first_us) * 0.001;
    const double  rate       = s.n_generated / (static_cast<double>(t2 - s.t_first_us) * 0.000001);
    const double  prefill_ms = static_cast<double>(t1 - s.t_start_us) * 0.001 - decode_ms;
    std::fprintf(stderr, "[quellix] slot %d: %d tokens in %.0fms (%.1f tok/s, prefill %.0fms) [build %s]\n", s.id,
                 s.n_generated, decode_ms, rate, prefill_ms, build_commit());
}

// Makes the event of one token already counted into the slot; true when the
// token finished the request.
bool scheduler::emit_token(slot & s, int32_t t, int32_t n_cached) {
    std::string piece    = vocab.piece(t);
    const bool  eog      = vocab.is_eog(t);
    const bool  finished = slot_accept_token(s, t, piece, eog, limits.ctx_per_slot);
    token_event ev;
    ev.slot        = s.id;
    ev.request_id  = s.request_id;
    ev.token       = t;
    ev.piece       = std::move(piece);
    ev.done        = finished;
    ev.truncated   = finished && !eog && s.truncated;
    ev.n_generated = s.n_generated;
    ev.n_cached    = n_cached;
    emit_event(std::move(ev));
    return finished;
}

void scheduler::take_decode_entry(slot & s, int32_t token, const std::vector<int32_t> & accepted) {
    const int32_t     n_vocab    = vocab.n_tokens;
    const int32_t     request_id = s.request_id;
    const int32_t     first_pos  = s.n_past;
    int32_t           taken[64];
    int32_t           n_taken  = 0;
    bool              finished = false;
    bool              bad      = false;
    const std::size_t total    = 1 + accepted.size();
    for (std::size_t j = 0; j < total && !finished; j++) {
        const int32_t raw = j == 0 ? token : accepted[j - 1];
        // Every token is checked before it is turned into text, the accepted
        // ones and a forced replacement included.
        if (check_token_range(n_vocab, s, raw)) {
            bad = true;
            break;
        }
        const int32_t t = reasoning_budget_token(s, raw, j + 1 == total);
        if (t != raw && check_token_range(n_vocab, s, t)) {
            bad = true;
            break;
        }
        s.last_token = t;
        s.n_past++;
        s.n_generated++;
        n_tokens++;
        if (n_taken < 64) {
            taken[n_taken++] = t;
        }
        finished = emit_token(s, t, -1);
    }
    if (n_taken > 0) {
        trace("R", request_id, first_pos, taken, n_taken);
    }
    if (bad) {
        return;
    }
    if (finished) {
        print_stats(s);
        slot_reset(s);
    }
}

void scheduler::take_prefill_entry(slot & s, int32_t token) {
    const int32_t len = static_cast<int32_t>(s.prompt.size());
    if (s.n_prompt_done < len) {
        return;  // the prompt's last row was not in this batch
    }
    const int32_t n_vocab = vocab.n_tokens;
    if (check_token_range(n_vocab, s, token)) {
        return;
    }
    s.state         = SLOT_DECODE;
    const int32_t t = reasoning_budget_token(s, token, true);
    if (t != token && check_token_range(n_vocab, s, t)) {
        return;
    }
    const int32_t end_pos = s.mm_prompt ? s.mm_prompt->n_pos : len;
    trace("F", s.request_id, end_pos, &t, 1);
    s.last_token    = t;
    s.n_past        = end_pos;
    s.n_prompt_held = len;
    s.t_first_us    = clock_us();
    s.n_generated++;
    n_tokens++;
    if (emit_token(s, t, std::max(s.n_cached, 0))) {
        print_stats(s);
        slot_reset(s);
    }
}

void scheduler::take_failed_result(const BatchResult & r) {
    const int32_t n_slots = static_cast<int32_t>(slots.size());
    const int32_t n       = std::min<int32_t>(r.n, static_cast<int32_t>(r.slot.size()));
    for (int32_t i = 0; i < n; i++) {
        const int32_t sl = r.slot[i];
        if (sl < 0 || sl >= n_slots) {
            continue;
        }
        slot & s = slots[sl];
        if (s.state == SLOT_IDLE) {
            // Its request was cancelled while the batch was out; what the
            // batch did to the sequence is unknown, so its cache is dropped.
            s.cached_tokens.clear();
            s.cached_checkpoint_pos = 0;
            continue;
        }
        if (inflight_request[sl] != s.request_id) {
            // The slot's request was cancelled while the batch was out and the
            // slot has taken a new one that the batch did not carry. That one
            // has not failed, but the sequence may have been emptied, so it
            // starts its prompt from the beginning.
            s.n_cached = s.n_prompt_done = s.n_prompt_held = s.n_past = 0;
            s.restore_pending                                         = false;
            s.snapshot_held                                           = false;
            s.snapshot_pos                                            = 0;
            if (std::find(pending_clears.begin(), pending_clears.end(), s.id) == pending_clears.end()) {
                pending_clears.push_back(s.id);
            }
            continue;
        }
        std::fprintf(stderr,
                     "[quellix] slot %d: decode error at pos %d after %d tokens \xe2\x80\x94 finishing request %d\n",
                     s.id, s.n_past, s.n_generated, s.request_id);
        finish_with_error(s);
    }
}

void scheduler::process_results() {
    if (!event_overflow.empty()) {
        return;  // events still wait for room: take no new result yet
    }
    BatchResult r;
    if (results == nullptr || !results->pop(r)) {
        return;
    }
    in_flight = false;

    if (r.failed) {
        take_failed_result(r);
        std::fill(inflight_request.begin(), inflight_request.end(), -1);
        return;
    }

    // The batch was evaluated: every prompt piece placed so far is in memory.
    for (slot & s : slots) {
        if (s.state == SLOT_PREFILL) {
            s.n_prompt_held = s.n_prompt_done;
        }
    }

    const int32_t n_slots = static_cast<int32_t>(slots.size());
    const int32_t n =
        std::min<int32_t>({ r.n, static_cast<int32_t>(r.slot.size()), static_cast<int32_t>(r.token.size()) });
    static const std::vector<int32_t> none;
    for (int32_t i = 0; i < n; i++) {
        const int32_t sl = r.slot[i];
        if (sl < 0 || sl >= n_slots) {
            continue;
        }
        slot & s = slots[sl];
        if (s.state == SLOT_DECODE) {
            take_decode_entry(s, r.token[i], n == 1 ? r.accepted : none);
        } else if (s.state == SLOT_PREFILL) {
            take_prefill_entry(s, r.token[i]);
        }
    }
    std::fill(inflight_request.begin(), inflight_request.end(), -1);
}

}  // namespace quellix
