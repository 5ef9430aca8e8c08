// Decode modes that need an expert cache or a layer pipeline over device
// memory: the dense pipeline and speculative expert offload. Neither exists on
// this platform: the pipeline is never made and the offload state stays
// disabled, so that the run takes its plain road. (The two-tier, cached-spec
// and self-spec modes are in spec_mode_states.cpp.)
#include "orvex_moe.h"

#include <cstring>

orvex_dense_pipeline * orvex_dense_pipeline_init(const llama_model *, uint64_t) {
    return nullptr;
}

int32_t orvex_dense_pipeline_n_passes(const orvex_dense_pipeline *) {
    return 0;
}

void orvex_dense_pipeline_prepare_pass(orvex_dense_pipeline *, const llama_model *, int32_t) {}

void orvex_dense_pipeline_finish_pass(orvex_dense_pipeline *, const llama_model *, int32_t) {}

void llama_context_reset_sched(llama_context *) {}

void orvex_speculative_init(orvex_speculative_state * st, orvex_moe_optimizer *) {
    if (st) {
        memset(st, 0, sizeof(*st));
    }
}

int orvex_speculative_decode_token(orvex_speculative_state *, orvex_moe_optimizer *, llama_context *, llama_token) {
    return -1;
}

void orvex_speculative_cleanup(orvex_speculative_state * st) {
    if (st) {
        st->enabled = false;
    }
}

void orvex_speculative_print_stats(const orvex_speculative_state *) {}
