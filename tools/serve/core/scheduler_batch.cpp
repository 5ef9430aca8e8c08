// Batch building: decode rows, even prefill pieces within the row budget,
// prefill/decode alternation by time share, the multimodal prefill batch, and
// the hand-over to the engine.
#include "scheduler.h"

#include "work_signal.h"

#include <algorithm>
#include <climits>

namespace quellix {

namespace {
// Prompt rows carry no accept limit of their own; decode_max_accept works one out for decode rows
// only.
constexpr int32_t k_prompt_max_accept = INT32_MAX;
}

int32_t scheduler::batch_budget() const {
    const int32_t budget = limits.n_batch >= 1 ? limits.n_batch : 512;
    // An n_batch of 4096 with a capacity of 2048 gives 2048. The floor of 1 leaves room for a row
    // even if the capacity is 0.
    return std::max(std::min(budget, limits.batch_capacity), 1);
}

// Caps how many tokens one decode row may bring back, so that the engine does not run past the
// point where slot_accept_token would end the request. With 10 tokens left to generate, a context
// of 4096 and n_past = 4090, the cap is min(10, 5) = 5. Each term is at least 1, so a row can
// still make progress.
int32_t scheduler::decode_max_accept(const slot & s) const {
    int32_t m = std::max(s.max_tokens - s.n_generated, 1);
    if (limits.ctx_per_slot >= 1) {
        m = std::min(m, std::max(limits.ctx_per_slot - s.n_past - 1, 1));
    }
    if (s.reasoning_budget >= 0 && think_close_token != -1) {
        if (!s.forced.empty()) {
            // reasoning_budget_token replaces only the last token of a result with a forced one,
            // so forced tokens have to go out one per batch.
            m = 1;
        } else if (s.in_think && !s.budget_closed) {
            // Stops at the point where the thinking budget runs out: a budget of 20 with 15 tokens
            // used allows 5 more.
            m = std::min(m, std::max(s.reasoning_budget - s.think_tokens, 1));
        }
    }
    return m;
}

// A row that yields a token: the slot's sampling values when it samples, the
// greedy values otherwise.
static void add_yielding_row(BatchRequest & b, const slot & s, int32_t token, int32_t pos, int32_t max_accept) {
    if (s.samples()) {
        // The row seed is derived from the request's seed and its count of generated tokens, so it
        // does not depend on which other slots share the batch.
        batch_request_add(b, token, pos, s.id, s.id, true, s.top_k, row_token_seed(s.rng_seed, s.n_generated),
                          s.temperature, s.top_p, s.min_p, s.rng_seed, s.n_generated, max_accept);
    } else {
        batch_request_add(b, token, pos, s.id, s.id, true, 1, 0, 0.0f, 1.0f, 0.0f, 0, s.n_generated, max_accept);
    }
}

// Feeds the newest token back at position n_past. The slot is not changed here; take_decode_entry
// advances it once the result arrives.
void scheduler::add_decode_row(BatchRequest & b, const slot & s) {
    add_yielding_row(b, s, s.last_token, s.n_past, decode_max_accept(s));
}

// Cuts the next piece of a text prompt and adds its rows. n_prompt_done advances now, when the
// batch is built, while n_prompt_held follows only after process_results sees the batch succeed.
void scheduler::add_prompt_piece(BatchRequest & b, slot & s, int32_t limit) {
    const int32_t len                 = static_cast<int32_t>(s.prompt.size());
    bool          stops_at_checkpoint = false;
    // Until the snapshot is taken, a piece may not cross the checkpoint: with the checkpoint at
    // 600 and 512 tokens done, a limit of 512 shrinks to 88.
    if (s.hybrid_prefix && !s.snapshot_held && s.checkpoint_pos - s.n_prompt_done > 0) {
        limit               = std::min(limit, s.checkpoint_pos - s.n_prompt_done);
        stops_at_checkpoint = true;
    }

    const int32_t start = slot_prefill_chunk(s, limit, settings.even_chunks);
    const int32_t end   = s.n_prompt_done;

    b.max_prompt_len = std::max(b.max_prompt_len, len);
    // The batch carries one full prompt at most, the first that starts at position 0 and either
    // continues in later batches or has a piece of at least 64 rows. A 40-token prompt placed
    // whole is not copied.
    if (start == 0 && (end < len || end - start >= 64) && b.prompt.empty()) {
        b.prompt = s.prompt;
    }

    // The piece may end before the checkpoint, so the snapshot is requested only when progress
    // lands exactly on it. Setting snapshot_held keeps later pieces from being shortened again.
    if (stops_at_checkpoint && s.n_prompt_done == s.checkpoint_pos) {
        b.snapshot_slots.push_back(s.id);
        s.snapshot_pos  = s.checkpoint_pos;
        s.snapshot_held = true;
    } else if (s.hybrid_prefix && !s.snapshot_held && s.n_cached >= 1 && s.checkpoint_pos <= s.n_cached) {
        // The restored checkpoint already covers the checkpoint position.
        s.snapshot_pos  = s.n_cached;
        s.snapshot_held = true;
    }

    for (int32_t i = start; i < end; i++) {
        // Only the last prompt row yields a token, which becomes the first generated one.
        if (i == len - 1) {
            add_yielding_row(b, s, s.prompt[i], i, k_prompt_max_accept);
        } else {
            batch_request_add(b, s.prompt[i], i, s.id, s.id, false, 1, 0, 0.0f, 1.0f, 0.0f, 0, s.n_generated,
                              k_prompt_max_accept);
        }
    }
}

void scheduler::build_multimodal(BatchRequest & b, slot & s) {
    const int32_t len = static_cast<int32_t>(s.prompt.size());
    for (int32_t i = 0; i < len; i++) {
        if (i == len - 1) {
            add_yielding_row(b, s, s.prompt[i], i, k_prompt_max_accept);
        } else {
            batch_request_add(b, s.prompt[i], i, s.id, s.id, false, 1, 0, 0.0f, 1.0f, 0.0f, 0, s.n_generated,
                              k_prompt_max_accept);
        }
    }
    // Marks the whole prompt as placed, which take_prefill_entry requires before it accepts the
    // token. The batch has a single mm_prompt field, so it carries one such prompt.
    s.n_prompt_done  = len;
    b.max_prompt_len = len;
    b.mm_prompt      = s.mm_prompt;
    b.mm_slot        = s.id;
}

void scheduler::build_batch(bool allow_wait) {
    // The slots already count the rows of a refused batch, so composing another one before it goes
    // out would skip those prompt tokens.
    if (has_unsent_batch) {
        if (batch_ring_push(*batches, std::move(unsent_batch))) {
            has_unsent_batch = false;
            in_flight        = true;
        } else if (allow_wait) {
            wait_for_work(pass_generation, 100);
        }
        return;
    }

    // Time charge: the time since the previous call is what the previous batch
    // took in the engine (plus the scheduler's own work).
    const int64_t now = clock_us();
    if (last_call_us < 0) {
        last_call_us = now;
    }
    const double dt_ms = static_cast<double>(now - last_call_us) / 1000.0;
    last_call_us       = now;
    // Decode time adds up over successive decode-only batches, while only the latest prefill time
    // is kept. Mixed batches are charged to neither.
    if (batch_mode == 1) {
        decode_ms += dt_ms;
    } else if (batch_mode == 2) {
        last_prefill_ms = dt_ms;
    }

    // Mode: 0 mixed, 1 decode-only, 2 prefill-only.
    int32_t mode      = 0;
    bool    piece_cap = false;
    if (settings.prefill_alone && !slots.empty()) {
        bool any_decode  = false;
        bool any_prefill = false;
        bool is_short    = false;
        for (const slot & s : slots) {
            if (s.state == SLOT_DECODE) {
                any_decode = true;
            } else if (s.state == SLOT_PREFILL && s.prompt_pending()) {
                any_prefill             = true;
                const int32_t remaining = static_cast<int32_t>(s.prompt.size()) - s.n_prompt_done;
                // Only a prompt that has not started counts as short, so the tail of a long prompt
                // gets no priority.
                if (s.n_prompt_done == 0 && settings.prefill_short >= 1 && remaining <= settings.prefill_short) {
                    is_short = true;
                }
            }
        }
        if (any_decode && any_prefill) {
            const double share = settings.decode_share;
            // A short prompt need not wait for the decode share, except right after a prefill-only
            // batch, when decoding gets its turn first.
            if (batch_mode != 2 && is_short) {
                mode      = 2;
                decode_ms = 0.0;
            } else if (batch_mode == 1 && decode_ms >= last_prefill_ms * share / (1.0 - share)) {
                mode      = 2;
                decode_ms = 0.0;
            } else {
                mode = 1;
            }
        }
        piece_cap = any_decode;
    }
    // A waiting multimodal prompt overrides the mode chosen above, because it is only placed in an
    // empty batch and decode rows would keep it out.
    for (const slot & s : slots) {
        if (s.state == SLOT_PREFILL && s.mm_prompt && s.prompt_pending()) {
            mode      = 2;
            decode_ms = 0.0;
            break;
        }
    }
    batch_mode = mode;

    const int32_t budget = batch_budget();
    BatchRequest  b;

    if (mode != 2) {
        for (const slot & s : slots) {
            if (s.state != SLOT_DECODE) {
                continue;
            }
            if (b.n_tokens >= budget) {
                break;
            }
            add_decode_row(b, s);
        }
    }

    if (mode != 1) {
        int32_t with_piece = 0;
        for (slot & s : slots) {
            if (s.state != SLOT_PREFILL || !s.prompt_pending()) {
                continue;
            }
            if (s.mm_prompt) {
                if (b.n_tokens == 0) {
                    build_multimodal(b, s);
                    break;
                }
                continue;
            }
            if (with_piece >= settings.prefill_per_batch) {
                continue;
            }
            // Prompt pieces get what the decode rows left: 4 decode rows in a budget of 512 leave
            // 508.
            const int32_t space = budget - b.n_tokens;
            if (space < 1) {
                break;
            }
            // The restore goes out with the first piece after the cached prefix, and clearing the
            // flag keeps later pieces from asking for it again.
            if (s.restore_pending) {
                b.restore_slots.push_back(s.id);
                s.restore_pending = false;
            }
            int32_t limit = space;
            if (piece_cap && settings.prefill_piece_decoding > 0) {
                limit = std::min(settings.prefill_piece_decoding, space);
            }
            add_prompt_piece(b, s, limit);
            with_piece++;
        }
    }

    if (b.n_tokens == 0) {
        // Nothing to do. The generation read at the top of the pass is used,
        // so a request submitted during this pass wakes the wait at once.
        if (allow_wait) {
            wait_for_work(pass_generation, 100);
        }
        return;
    }

    // Queued clears travel with the first batch that has rows, so they survive the early return
    // above.
    b.clear_seqs = std::move(pending_clears);
    pending_clears.clear();

    if (batch_trace_count <= 2) {
        std::fprintf(stderr, "[sched] batch: %d tok, positions=[", b.n_tokens);
        const int32_t shown = std::min(b.n_tokens, 8);
        for (int32_t i = 0; i < shown; i++) {
            std::fprintf(stderr, "%s%d@s%d", i == 0 ? "" : ",", b.pos[i], b.seq_id[i]);
        }
        std::fprintf(stderr, "%s], clears=%d\n", b.n_tokens > 8 ? "..." : "", static_cast<int>(b.clear_seqs.size()));
        batch_trace_count++;
    }

    // Records which request each slot had in this batch. take_failed_result compares these ids to
    // spare a request assigned after the batch was built. It must run before the push, which moves
    // the batch away.
    std::fill(inflight_request.begin(), inflight_request.end(), -1);
    for (int32_t i = 0; i < b.n_tokens; i++) {
        const int32_t sl     = b.slot[i];
        inflight_request[sl] = slots[sl].request_id;
    }

    if (batch_ring_push(*batches, std::move(b))) {
        in_flight = true;
    } else {
        // Cannot happen with one batch in flight and 63 places in the ring;
        // the slots' prompt progress already counts the batch, so keep it.
        unsent_batch     = std::move(b);
        has_unsent_batch = true;
    }
}

}  // namespace quellix
