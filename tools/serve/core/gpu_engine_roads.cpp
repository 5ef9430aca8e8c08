// The engine's roads beside the plain decode: speculative windows, the
// external drafter and n-gram histories (multimodal prefill and hybrid-prefix
// checkpoints have files of their own). This build carries none of these yet; each entry point below
// answers the way the plain road expects when the road is absent, so the step
// stays correct and the roads can be filled in without touching it.
#include "gpu_engine.h"

#include <cstdio>

namespace quellix {

void gpu_engine::mtp_window_extend(const BatchRequest &, BatchResult &) {
    // No speculative window: nothing is accepted beyond the decoded token, and
    // no continuation is armed.
}

bool gpu_engine::draft_model_load() {
    return false;  // no drafter
}

void gpu_engine::draft_history_feed(const BatchRequest &) {}

void gpu_engine::ngram_append(int32_t slot, int32_t token) {
    if (slot < 0) {
        return;
    }
    if (ngram_histories.size() <= static_cast<size_t>(slot)) {
        ngram_histories.resize(slot + 1);
    }
    auto & h = ngram_histories[slot];
    h.push_back(token);
    // Keep the searched window; trim once the history is twice as long.
    const size_t win = static_cast<size_t>(spec.ngram_win);
    if (h.size() >= 2 * win) {
        h.erase(h.begin(), h.end() - win);
    }
}

}  // namespace quellix
