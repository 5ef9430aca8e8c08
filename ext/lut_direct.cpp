// LUT-direct decode, the optimizer's draft-mode switches and the dense
// pipeline's layer range, as this build can offer them: a regular decode in
// place of the expert lookup table (its routing recorded as the plain road
// records it), switches that do nothing, and a layer range that is the graph
// shape of the attached context (graph_shape.h).
#include "graph_shape.h"
#include "orvex_moe.h"
#include "orvex_spec.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

struct spec_records {
    std::mutex mutex;
    float      margin = 0.0f;  // of the last LUT-direct decode
};

spec_records & records() {
    static spec_records r;
    return r;
}

// Probability of the best token minus that of the second best.
float prob_margin(const float * logits, int32_t n) {
    if (logits == nullptr || n < 2) {
        return 0.0f;
    }
    const float mx  = *std::max_element(logits, logits + n);
    double      sum = 0.0;
    float       a = -INFINITY, b = -INFINITY;  // two largest logits
    for (int32_t i = 0; i < n; ++i) {
        sum += std::exp((double) (logits[i] - mx));
        if (logits[i] > a) {
            b = a;
            a = logits[i];
        } else if (logits[i] > b) {
            b = logits[i];
        }
    }
    return (float) ((std::exp((double) (a - mx)) - std::exp((double) (b - mx))) / sum);
}

}  // namespace

llama_token orvex_lut_direct_decode(orvex_moe_optimizer * opt, llama_context * ctx, const llama_vocab * vocab,
                                    llama_token last, llama_sampler * smpl) {
    if (ctx == nullptr || vocab == nullptr) {
        return -1;
    }
    if (llama_decode(ctx, llama_batch_get_one(&last, 1)) != 0) {
        return -1;
    }
    orvex_moe_optimizer_record(opt);
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    const float * logits  = llama_get_logits_ith(ctx, -1);
    if (logits == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(records().mutex);
        records().margin = prob_margin(logits, n_vocab);
    }
    if (smpl != nullptr) {
        return llama_sampler_sample(smpl, ctx, -1);
    }
    return (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
}

float orvex_lut_direct_get_margin() {
    std::lock_guard<std::mutex> lk(records().mutex);
    return records().margin;
}

float orvex_moe_optimizer_get_profile_quality() {
    return 0.0f;
}

int32_t orvex_moe_optimizer_reload_from_argsort(orvex_moe_optimizer *) {
    return 0;
}

void orvex_moe_optimizer_enter_draft_mode(orvex_moe_optimizer *) {}
void orvex_moe_optimizer_exit_draft_mode(orvex_moe_optimizer *) {}
void orvex_moe_optimizer_enter_mixed_draft_mode(orvex_moe_optimizer *) {}
void orvex_moe_optimizer_exit_mixed_draft_mode(orvex_moe_optimizer *) {}
bool orvex_moe_optimizer_has_mixed_experts(orvex_moe_optimizer *) {
    return false;
}
void orvex_moe_optimizer_enable_cache(orvex_moe_optimizer *) {}
void orvex_moe_optimizer_reinstall_callback(orvex_moe_optimizer *) {}
void orvex_moe_optimizer_warmup_1token_smart(orvex_moe_optimizer *, llama_context *) {}
void orvex_moe_optimizer_warmup_classify_and_fill(orvex_moe_optimizer *, llama_context *) {}

int32_t llama_graph_reserve(llama_context *, uint32_t, uint32_t, uint32_t) {
    return 0;
}

void orvex_pipeline_attach_context(llama_context * ctx) {
    orvex_ext::shape_attach(ctx);
}

void orvex_pipeline_set_layer_range(int32_t first, int32_t last) {
    orvex_ext::shape_set_layer_range(first, last);
}

void orvex_pipeline_clear_layer_range() {
    orvex_ext::shape_clear_layer_range();
}

bool orvex_pipeline_layer_range(int32_t * first, int32_t * last) {
    return orvex_ext::shape_layer_range(first, last);
}

int32_t orvex_pipeline_layers_run() {
    return orvex_ext::shape_layers_run();
}

int32_t orvex_pipeline_experts_used() {
    return orvex_ext::shape_experts_used();
}
