// Process-wide sizes that start-up settles when it creates the context and
// that the serving core reads. Written by main before the scheduler thread
// starts and never changed afterwards, so they are read without locks.
#pragma once

#include <cstdint>

namespace quellix {

extern int32_t serve_ctx_per_slot;    // tokens of context per slot; below 1: no known limit
extern int32_t serve_n_ubatch;        // the context's micro-batch size
extern int32_t serve_n_batch;         // the larger of n_ubatch and the prefill micro-batch
extern int32_t serve_prefill_ubatch;  // the prefill micro-batch (0 = none)

}  // namespace quellix
