// Assignment of queued requests to idle slots: slot choice by cached prefix,
// prefix reuse, reasoning budget, multimodal prompts and the recurrent-state
// checkpoint position of hybrid models.
#include "scheduler.h"

#include <algorithm>

namespace quellix {

// Returns the index of an idle slot, or -1 when every slot is busy. Without prefix affinity, or
// with fewer than two slots, the lowest idle index wins. Otherwise the best cached-prefix score
// decides, and the longest unused slot is taken only when no slot scores above 0.
int32_t scheduler::choose_slot(const queued_request & r) const {
    const int32_t n_slots    = static_cast<int32_t>(slots.size());
    int32_t       first_idle = -1;
    for (int32_t i = 0; i < n_slots; i++) {
        if (slots[i].state == SLOT_IDLE) {
            first_idle = i;
            break;
        }
    }
    if (first_idle < 0 || !prefix_affinity || n_slots < 2) {
        return first_idle;
    }
    // Start from the idle slot used longest ago (never used: 0), then prefer
    // the idle slot whose cache shares the longest usable prefix.
    int32_t chosen = first_idle;
    for (int32_t i = first_idle + 1; i < n_slots; i++) {
        if (slots[i].state == SLOT_IDLE && slots[i].assign_order < slots[chosen].assign_order) {
            chosen = i;
        }
    }
    const int32_t n          = static_cast<int32_t>(r.prompt.size());
    int32_t       best       = -1;
    int32_t       best_score = 0;
    for (int32_t i = 0; i < n_slots; i++) {
        const slot & s = slots[i];
        if (s.state != SLOT_IDLE || s.cached_tokens.empty()) {
            continue;
        }
        const int32_t L = common_prefix(s.cached_tokens, r.prompt);
        int32_t       score;
        if (hybrid_prefix) {
            const int32_t e = s.cached_checkpoint_pos;
            // A hybrid slot can resume only at its checkpoint, so the score is all or nothing: the
            // checkpoint must lie inside the shared prefix and before the end of the prompt. With
            // e = 96 and n = 200, L = 120 scores 96 but L = 90 scores 0.
            score           = (e >= 4 && e <= L && e < n) ? e : 0;
        } else {
            // The last prompt token must be evaluated again to yield the first new token, so a
            // fully cached prompt of 10 tokens scores 9.
            score = std::min(n - 1, L);
        }
        if (score > best_score) {
            best_score = score;
            best       = i;
        }
    }
    return best >= 0 ? best : chosen;
}

// Chooses where the prompt's state will be snapshotted for later reuse. add_prompt_piece ends a
// piece exactly there, so the position is moved back to a natural piece end where possible, which
// avoids an extra short batch.
void scheduler::set_checkpoint_pos(slot & s) const {
    const int32_t n   = static_cast<int32_t>(s.prompt.size());
    int32_t       pos = -1;
    // Looks through the last 512 tokens at most, from the end, for an end-of-generation token. The
    // checkpoint goes right after it: found at index 80, it gives position 81.
    for (int32_t i = n - 1; i >= 0 && n - i <= 512; i--) {
        if (vocab.is_eog(s.prompt[i])) {
            pos = i + 1;
            break;
        }
    }
    if (pos < 0) {
        pos = n > 8 ? n - 4 : 4;
    }
    // Keeps at least two tokens after the checkpoint when the prompt has two or more: n = 5 turns
    // the default 4 into 3. A one-token prompt gives 0, which means no checkpoint stop.
    pos = std::max(std::min(pos, n - 2), 0);

    if (settings.hybrid_align) {
        const int32_t p = s.prefill_piece;
        const int32_t d = s.n_prompt_done;
        if (settings.even_chunks && p >= 2 && n - d > p) {
            // The ends of the even pieces the batch builder will cut from d.
            int32_t start    = d;
            int32_t last_end = -1;
            // Walks the piece ends up to pos and keeps the last one. If they fall at 300, 600 and
            // 900 and pos is 896, the checkpoint moves to 600.
            while (start < n) {
                const int32_t end = std::min(start + even_piece_size(n - start, p), n);
                if (end > pos) {
                    break;
                }
                last_end = end;
                start    = end;
            }
            if (last_end >= d + 4) {
                pos = last_end;
            }
        } else if (p >= 2) {
            // Pieces of fixed size end at multiples of p, so pos is rounded down: 900 with p = 512
            // becomes 512. A result of 3 or less is dropped and pos stays as it was.
            const int32_t a = (pos / p) * p;
            if (a > 3) {
                pos = a;
            }
        }
    }
    s.checkpoint_pos = pos;
}

void scheduler::take_incoming() {
    queued_request in;
    while (incoming != nullptr && incoming->pop(in)) {
        pending.push_back(std::move(in));
    }
}

// Serves requests strictly in arrival order. When no slot is idle the loop stops, and the rest
// stay in `pending` for a later pass.
void scheduler::assign_requests() {
    take_incoming();

    while (!pending.empty()) {
        queued_request & r   = pending.front();
        const int32_t    idx = choose_slot(r);
        if (idx < 0) {
            break;
        }
        slot & s = slots[idx];

        slot_start_env env;
        env.n_ubatch       = limits.n_ubatch;
        env.prefill_ubatch = limits.prefill_ubatch;
        env.now_us         = clock_us();
        if (r.seed < 0) {
            env.random_a = random32();
            env.random_b = random32();
        }
        // The prompt is moved out of the request here, so choose_slot must run before this call
        // and later code reads s.prompt instead.
        int32_t n_cached = slot_start_request(s, r.id, std::move(r.prompt), r.max_tokens, r.top_k, r.seed, r.stop,
                                              r.stream, r.temperature, r.top_p, env);
        s.min_p          = r.min_p;
        s.assign_order   = ++assign_counter;
        const int32_t n  = static_cast<int32_t>(s.prompt.size());
        trace("Q", r.id, 0, s.prompt.data(), n);

        if (r.reasoning_budget >= 0 && think_close_token != -1 && !r.budget_close_tokens.empty()) {
            s.reasoning_budget = r.reasoning_budget;
            s.in_think         = r.starts_in_think;
            s.close_tokens     = std::move(r.budget_close_tokens);
        }

        s.mm_prompt = std::move(r.mm_prompt);
        // A multimodal prompt is placed whole from row 0, so any cached prefix is given up.
        // Setting n_cached to 0 also leads to the branch below that queues a clear of the
        // sequence.
        if (s.mm_prompt) {
            n_cached   = 0;
            s.n_cached = s.n_prompt_done = s.n_prompt_held = s.n_past = 0;
            s.restore_pending                                         = false;
        }

        n_requests++;

        if (hybrid_prefix && !s.mm_prompt) {
            set_checkpoint_pos(s);
        }

        if (n_cached >= 1 && prefix_affinity) {
            std::fprintf(stderr, "[quellix] slot %d: assigned request %d (%d tokens, prefix cached %d)\n", s.id,
                         s.request_id, n, n_cached);
        } else {
            if (n_cached >= 1) {
                s.n_cached = s.n_prompt_done = s.n_prompt_held = s.n_past = 0;
                s.restore_pending                                         = false;
            }
            pending_clears.push_back(s.id);
            std::fprintf(stderr, "[quellix] slot %d: assigned request %d (%d prompt tokens)\n", s.id, s.request_id, n);
        }

        // `r` refers to the front element, so the erase has to stay the last step of the loop.
        pending.erase(pending.begin());
    }
}

}  // namespace quellix
