// Portfolio selection: which placement and decode settings a model gets. This
// machine has no GPU, so every model stays on the CPU: a dense model gets the
// all-zero profile; a MoE model gets the optimizer with its router capture
// (routing statistics, frequency profiles, forced experts) and nothing else.
#include "orvex_hw.h"
#include "orvex_moe.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool starts_with(const std::string & s, const char * prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char * family_label(int32_t family) {
    switch (family) {
        case ORVEX_MOE_FAMILY_DENSE:
            return "dense";
        case ORVEX_MOE_FAMILY_QWEN:
            return "qwen-moe";
        case ORVEX_MOE_FAMILY_DEEPSEEK:
            return "deepseek-moe";
        case ORVEX_MOE_FAMILY_MIXTRAL:
            return "mixtral";
        case ORVEX_MOE_FAMILY_GPT_OSS:
            return "gpt-oss";
        default:
            return "moe";
    }
}

}  // namespace

int32_t orvex_moe_detect_family(const char * arch, int32_t n_expert, int32_t /*n_expert_used*/,
                                uint64_t /*model_bytes*/) {
    if (n_expert < 2) {
        return ORVEX_MOE_FAMILY_DENSE;
    }
    const std::string a = arch ? arch : "";
    if (starts_with(a, "qwen")) {
        return ORVEX_MOE_FAMILY_QWEN;
    }
    if (starts_with(a, "deepseek") || starts_with(a, "kimi")) {
        return ORVEX_MOE_FAMILY_DEEPSEEK;
    }
    if (starts_with(a, "llama") || starts_with(a, "mixtral")) {
        return ORVEX_MOE_FAMILY_MIXTRAL;
    }
    if (starts_with(a, "gpt-oss") || starts_with(a, "gpt_oss")) {
        return ORVEX_MOE_FAMILY_GPT_OSS;
    }
    return ORVEX_MOE_FAMILY_GENERIC;
}

orvex_moe_profile orvex_moe_portfolio_select_v2(const orvex_portfolio_context * ctx) {
    orvex_moe_profile p;
    memset(&p, 0, sizeof(p));
    const int32_t family = ctx ? ctx->family : ORVEX_MOE_FAMILY_DENSE;
    p.label              = family_label(family);
    if (family == ORVEX_MOE_FAMILY_DENSE || !ctx || ctx->n_expert < 2) {
        return p;
    }
    // The router callback runs from the first token; no warm-up, no cache.
    p.needs_optimizer = true;
    p.callback_mode   = 1;
    return p;
}

void orvex_moe_portfolio_print(const orvex_moe_profile * p) {
    if (!p || !g_orvex_debug) {
        return;
    }
    fprintf(stderr, "[PLAN] portfolio: %s (placement %d, callback %d, warm-up %d, budget %d)\n",
            p->label ? p->label : "?", p->placement, p->callback_mode, p->warmup_mode, p->budget_override);
}
