/*
 * Keeps a slot's progress counters and cached prompt prefix in step across requests.
 * slot_start_request sets the counters past the reusable tokens, slot_prefill_chunk moves
 * n_prompt_done through the rest, and slot_reset turns the evaluated part of the prompt into the
 * cache that the next start compares against. The functions change only the slot's fields and
 * never call the inference context.
 */
#include "slot.h"

#include <algorithm>

namespace quellix {

int32_t common_prefix(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t       i = 0;
    while (i < n && a[i] == b[i]) {
        i++;
    }
    return static_cast<int32_t>(i);
}

int32_t even_piece_size(int32_t remaining, int32_t piece) {
    if (piece < 1 || remaining <= piece) {
        return piece;
    }
    // Recomputed for each piece, this keeps the sizes within one token of each other: 1025 tokens
    // at a piece of 512 go as 342, 342 and 341, not 512, 512 and 1.
    const int32_t k = (remaining + piece - 1) / piece;
    return std::max((remaining + k - 1) / k, 1);
}

int32_t slot_prefill_chunk(slot & s, int32_t limit, bool even) {
    const int32_t len  = static_cast<int32_t>(s.prompt.size());
    int32_t       size = s.prefill_piece;
    if (even && s.prefill_piece >= 1) {
        size = even_piece_size(len - s.n_prompt_done, s.prefill_piece);
    }
    const int32_t n     = std::max(std::min(size, limit), 1);
    const int32_t start = s.n_prompt_done;
    s.n_prompt_done     = std::min(start + n, len);
    return start;
}

int32_t slot_start_request(slot & s, int32_t request_id, std::vector<int32_t> prompt, int32_t max_tokens, int32_t top_k,
                           int32_t seed, const std::vector<std::string> & stop, bool stream, float temperature,
                           float top_p, const slot_start_env & env) {
    // The match describes the cache as it stands before slot_reset, which replaces the cache if
    // the slot still holds a prompt. The slot must therefore have been released already.
    const int32_t L = s.cached_tokens.empty() ? 0 : common_prefix(s.cached_tokens, prompt);
    const int32_t e = s.cached_checkpoint_pos;

    slot_reset(s);
    s.request_id = request_id;
    s.state      = SLOT_PREFILL;

    const int32_t n = static_cast<int32_t>(prompt.size());
    // With n_ubatch 512 and prefill_ubatch 2048, a prompt of 513 tokens gets the piece 2048 and
    // one of 512 keeps 512.
    s.prefill_piece = (env.prefill_ubatch > env.n_ubatch && env.n_ubatch < n) ? env.prefill_ubatch : env.n_ubatch;

    s.prompt      = std::move(prompt);
    s.temperature = temperature;
    s.top_k       = top_k;
    s.max_tokens  = max_tokens;
    s.top_p       = top_p;
    s.seed        = seed;
    s.stop        = stop;
    s.stream      = stream;

    if (seed >= 0) {
        s.rng_seed = static_cast<uint64_t>(seed);
    } else {
        const uint64_t mix = (static_cast<uint64_t>(env.random_a) << 32) | env.random_b;
        s.rng_seed         = static_cast<uint64_t>(static_cast<int64_t>(request_id)) ^ mix;
    }
    s.t_start_us = env.now_us;

    // Prefix reuse. A hybrid slot resumes only from a recurrent-state
    // checkpoint: its recurrent state cannot be cut back to any other position.
    const int32_t cache_len = static_cast<int32_t>(s.cached_tokens.size());
    if (s.hybrid_prefix) {
        // The checkpoint must lie within the shared prefix and before the prompt's end. With e =
        // 100 and L = 150, 100 tokens are reused and the 50 shared ones after them are evaluated
        // again.
        if (L >= e && e >= 4 && e <= cache_len && e < n) {
            s.n_cached = s.n_prompt_done = s.n_prompt_held = s.n_past = e;
            s.restore_pending                                         = true;
        }
    } else if (L >= 4 && !s.no_prefix_cache) {
        // At least one token is left to evaluate, because sampling needs its logits. Repeating a
        // 10-token prompt reuses 9, while a 4-token one leaves 3 and reuses nothing.
        const int32_t m = std::min(n - 1, L);
        if (m >= 4) {
            s.n_cached = s.n_prompt_done = s.n_prompt_held = s.n_past = m;
        }
    }
    return s.n_cached;
}

void slot_reset(slot & s) {
    if (s.mm_prompt) {
        // A multimodal prompt leaves no cache.
        s.prompt.clear();
        s.cached_tokens.clear();
        s.mm_prompt.reset();
        s.snapshot_pos          = 0;
        s.cached_checkpoint_pos = 0;
    }
    if (!s.prompt.empty()) {
        // Only what the sequence really holds becomes the cache: a request that
        // ended in mid-prefill leaves the prompt up to its last answered piece.
        const int32_t held = std::clamp(s.n_prompt_held, 0, static_cast<int32_t>(s.prompt.size()));
        s.prompt.resize(held);
        s.cached_tokens         = std::move(s.prompt);
        // With 512 tokens held, a snapshot at 600 becomes 0, which slot_start_request treats as no
        // checkpoint.
        s.cached_checkpoint_pos = s.snapshot_pos <= held ? s.snapshot_pos : 0;
        s.prompt.clear();
    }
    s.checkpoint_pos  = 0;
    s.snapshot_pos    = 0;
    s.snapshot_held   = false;
    s.restore_pending = false;
    s.n_prompt_done   = 0;
    s.n_prompt_held   = 0;
    s.n_past          = 0;
    s.n_generated     = 0;
    s.n_cached        = 0;
    s.request_id      = -1;
    s.last_token      = -1;
    s.state           = SLOT_IDLE;
    s.max_tokens      = 200;
    s.text.clear();
    s.stop.clear();
    s.truncated        = false;
    s.reasoning_budget = -1;
    s.in_think         = false;
    s.budget_closed    = false;
    s.think_tokens     = 0;
    s.close_tokens.clear();
    s.forced.clear();
    s.temperature = 0.7f;
    s.top_k       = 40;
    s.top_p       = 0.95f;
    s.min_p       = 0.0f;
    s.seed        = -1;
    s.stream      = false;
    s.t_start_us  = 0;
    s.t_first_us  = 0;
}

void slot_reset_after_error(slot & s) {
    // This may store the failed prompt as the cache, so the clearing has to come after it.
    slot_reset(s);
    s.cached_tokens.clear();
    s.cached_checkpoint_pos = 0;
}

}  // namespace quellix
