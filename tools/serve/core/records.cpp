/*
 * Implements the record operations that need more than a plain struct: freeing a multimodal chunk
 * list, adding a row to a batch, and queueing a request from several handler threads.
 */
#include "records.h"

#include "mtmd.h"

#include <mutex>

namespace quellix {

void free_mtmd_chunks(mtmd_input_chunks * chunks) noexcept {
    if (chunks != nullptr) {
        mtmd_input_chunks_free(chunks);
    }
}

mm_prompt::~mm_prompt() {
    free_mtmd_chunks(chunks);
}

// Neighbouring parameters share types and their order differs from the member order, so a swapped
// argument compiles silently. Each vector must grow by one here, or row i no longer means the same
// row in all of them.
void batch_request_add(BatchRequest & batch, int32_t token, int32_t pos, int32_t seq_id, int32_t slot, bool logits,
                       int32_t top_k, uint64_t token_seed, float temperature, float top_p, float min_p,
                       uint64_t request_seed, int32_t n_generated, int32_t max_accept) {
    batch.token.push_back(token);
    batch.pos.push_back(pos);
    batch.seq_id.push_back(seq_id);
    batch.slot.push_back(slot);
    batch.logits.push_back(logits);
    batch.temperature.push_back(temperature);
    batch.top_k.push_back(top_k);
    batch.top_p.push_back(top_p);
    batch.min_p.push_back(min_p);
    batch.token_seed.push_back(token_seed);
    batch.request_seed.push_back(request_seed);
    batch.n_generated.push_back(n_generated);
    batch.max_accept.push_back(max_accept);
    batch.n_tokens++;
}

bool submit_request(incoming_ring & ring, queued_request && r) {
    // The ring's push allows a single producer; the lock makes the handlers take turns in that
    // role.
    std::lock_guard<std::mutex> lock(submit_mutex);
    return incoming_ring_push(ring, std::move(r));
}

}  // namespace quellix
