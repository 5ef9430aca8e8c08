// The engine's roads beside the plain decode: speculative windows, the
// external drafter, n-gram histories, multimodal prefill and hybrid-prefix
// checkpoints. This build carries none of them yet; each entry point below
// answers the way the plain road expects when the road is absent, so the step
// stays correct and the roads can be filled in without touching it.
#include "gpu_engine.h"

#include <cstdio>

namespace quellix {

bool gpu_engine::prefill_multimodal(const BatchRequest & rq, BatchResult &) {
    static bool warned = false;
    if (!warned) {
        warned = true;
        std::fprintf(stderr, "[mm] multimodal prefill is not available in this build; slot %d fails\n", rq.mm_slot);
    }
    return false;
}

bool gpu_engine::checkpoint_restore(int32_t seq) {
    std::fprintf(stderr, "[hybrid-prefix] no checkpoint to restore for seq %d -- batch fails\n", seq);
    return false;
}

void gpu_engine::checkpoint_snapshot(int32_t) {}

void gpu_engine::checkpoint_batch_line(const BatchRequest &) {}

}  // namespace quellix
