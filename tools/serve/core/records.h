// The records that carry a request through the serving core: the queued
// request from the HTTP handlers, the multimodal prompt shared by request, slot
// and batch, the batch the scheduler hands to the engine, the engine's result,
// and the token events that go back to the waiting handlers. Also the four
// ring types that move them between threads.
#pragma once

#include "ring.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mtmd_input_chunks;

namespace quellix {

// A prompt with images, as the multimodal library tokenized it. Owns the chunk
// list; the last holder (request, slot or batch) frees it.
struct mm_prompt {
    mtmd_input_chunks * chunks   = nullptr;  // freed with mtmd_input_chunks_free
    int32_t             n_tokens = 0;        // text plus image tokens
    int32_t             n_pos    = 0;        // position after the evaluated prompt
    int32_t             n_images = 0;

    mm_prompt()                              = default;
    mm_prompt(const mm_prompt &)             = delete;
    mm_prompt & operator=(const mm_prompt &) = delete;
    ~mm_prompt();
};

// Releases a chunk list; null is fine. Never throws.
void free_mtmd_chunks(mtmd_input_chunks * chunks) noexcept;

// One generation request as the front end hands it to the serving core.
struct queued_request {
    int32_t                             id = -1;
    std::vector<int32_t>                prompt;  // image positions hold 0
    std::shared_ptr<quellix::mm_prompt> mm_prompt;
    float                               temperature = 0.7f;  // 0 or less: greedy
    int32_t                             top_k       = 40;    // 1: greedy
    float                               top_p       = 0.95f;
    float                               min_p       = 0.0f;
    int32_t                             seed        = -1;  // negative: the scheduler draws one
    int32_t                             max_tokens  = 200;
    std::vector<std::string>            stop;
    int32_t                             reasoning_budget = -1;  // negative: no budget
    bool                                starts_in_think  = false;
    std::vector<int32_t>                budget_close_tokens;  // forced when the budget is used up
    bool                                stream = false;
};

// One step of a request's output.
struct token_event {
    int32_t     slot       = -1;
    int32_t     request_id = -1;
    int32_t     token      = -1;      // -1: no token (end after an error or a cancellation)
    std::string piece;                // the token's text; empty when token is -1
    bool        done        = false;  // the request's last event
    bool        error       = false;
    bool        truncated   = false;  // ended at max_tokens or at the end of the slot's context
    int32_t     n_generated = 0;
    int32_t     n_cached    = -1;  // only in the first token's event: prompt tokens reused
};

// One batch for the engine. The first thirteen members are parallel per-row
// vectors with n_tokens entries each.
struct BatchRequest {
    std::vector<int32_t>  token;
    std::vector<int32_t>  pos;
    std::vector<int32_t>  seq_id;
    std::vector<int32_t>  slot;
    std::vector<bool>     logits;
    std::vector<float>    temperature;
    std::vector<int32_t>  top_k;
    std::vector<float>    top_p;
    std::vector<float>    min_p;
    std::vector<uint64_t> token_seed;
    std::vector<uint64_t> request_seed;
    std::vector<int32_t>  n_generated;
    std::vector<int32_t>  max_accept;  // 2147483647 on prompt rows

    std::vector<int32_t>                clear_seqs;      // sequences the engine empties before the batch
    std::vector<int32_t>                restore_slots;   // checkpoints restored before the batch
    std::vector<int32_t>                snapshot_slots;  // checkpoints saved after the batch
    int32_t                             n_tokens       = 0;
    int32_t                             max_prompt_len = 0;  // 0 in a batch of decode rows only
    std::vector<int32_t>                prompt;              // whole prompt for the per-layer-embedding prefetch
    std::shared_ptr<quellix::mm_prompt> mm_prompt;           // multimodal prefill of one slot
    int32_t                             mm_slot = -1;
};

// The engine's answer to one batch.
struct BatchResult {
    std::vector<int32_t> token;  // one per slot with a logits row, ascending row order
    std::vector<int32_t> slot;   // parallel to token
    int32_t              n = 0;
    std::vector<int32_t> accepted;        // speculatively accepted tokens after token[0]
    bool                 failed = false;  // then one entry with token -1 per distinct slot
};

// Seed of one sampled row: the request seed mixed with the number of the token
// to be generated (golden-ratio constant, wrapping 64-bit arithmetic).
inline uint64_t row_token_seed(uint64_t request_seed, int32_t n_generated) {
    return request_seed ^ (static_cast<uint64_t>(static_cast<int64_t>(n_generated) + 1) * 0x9e3779b97f4a7c15ULL);
}

// Appends one row to the parallel vectors and counts it.
void batch_request_add(BatchRequest & batch, int32_t token, int32_t pos, int32_t seq_id, int32_t slot, bool logits,
                       int32_t top_k, uint64_t token_seed, float temperature, float top_p, float min_p,
                       uint64_t request_seed, int32_t n_generated, int32_t max_accept);

// The four rings of the server state.
using incoming_ring = spsc_ring<queued_request, 256>;
using batch_ring    = spsc_ring<BatchRequest, 64>;
using result_ring   = spsc_ring<BatchResult, 64>;
using event_ring    = spsc_ring<token_event, 4096>;

inline bool incoming_ring_push(incoming_ring & ring, queued_request && r) {
    return ring.push(std::move(r));
}
inline bool batch_ring_push(batch_ring & ring, BatchRequest && b) {
    return ring.push(std::move(b));
}
inline bool result_ring_push(result_ring & ring, BatchResult && r) {
    return ring.push(std::move(r));
}
inline bool event_ring_push(event_ring & ring, token_event && e) {
    return ring.push(std::move(e));
}

// The submission path of the HTTP handlers: pushes under submit_mutex so that
// any number of threads act as the ring's one producer. False when the ring
// already holds 255 requests (the request then stays with the caller).
bool submit_request(incoming_ring & ring, queued_request && r);

}  // namespace quellix
