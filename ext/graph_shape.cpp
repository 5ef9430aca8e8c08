// The graph shape of the attached context: its model's hyper-parameters
// n_layer_all and n_expert_used_arr, which the graph builders read each time
// they build a graph.
//
// Graph reuse: llama_context keeps the graph of its last decode and reuses it
// when the next decode's parameters compare equal (llm_graph_params::
// allow_reuse). The layer count and the experts per token are not among the
// compared fields, so a shape change also changes one that is:
// cparams.nextn_layer_offset, which only the graph of a multi-token-prediction
// head reads (the attached context is the run's, which never builds one). The
// model's own shape has offset 0; every other shape a value of its own, so no
// graph built for one shape serves another.
//
// llama_model::hparams and llama_context::set_nextn_layer_offset are exported
// internals: the public API has no way to change either.
#include "graph_shape.h"

#include "llama-context.h"
#include "llama-model.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace orvex_ext {

namespace {

struct shape_state {
    std::mutex      mutex;
    llama_context * ctx   = nullptr;
    llama_model *   model = nullptr;
    // The model's own shape, taken when it was attached.
    uint32_t                               own_layers_all = 0;
    uint32_t                               own_nextn      = 0;
    std::array<uint32_t, LLAMA_MAX_LAYERS> own_used{};
    uint32_t                               own_max_used = 0;
    // What was asked.
    bool    range_set     = false;
    int32_t range_first   = 0;
    int32_t range_last    = 0;
    int32_t run_experts   = 0;   // 0: the model's own
    int32_t draft_experts = -1;  // -1: no draft count in force
    // The shape now in force on the model, and its reuse key.
    int32_t  layers     = 0;
    int32_t  experts    = 0;
    uint32_t generation = 0;
};

shape_state & state() {
    static shape_state s;
    return s;
}

void restore_model(shape_state & s) {
    if (!s.model) {
        return;
    }
    s.model->hparams.n_layer_all       = s.own_layers_all;
    s.model->hparams.n_expert_used_arr = s.own_used;
    if (s.ctx) {
        s.ctx->set_nextn_layer_offset(0);
    }
}

// Puts the asked shape on the attached model. Caller holds the lock.
void apply(shape_state & s) {
    if (!s.model || !s.ctx) {
        return;
    }
    const int32_t own_trunk = (int32_t) (s.own_layers_all - s.own_nextn);
    int32_t       layers    = own_trunk;
    if (s.range_set && s.range_first == 0 && s.range_last >= 1) {
        layers = std::min(s.range_last, own_trunk);
    }
    int32_t experts = (int32_t) s.own_max_used;
    if (s.own_max_used > 0) {
        const int32_t want = s.draft_experts >= 0 ? s.draft_experts : s.run_experts;
        if (want > 0 || s.draft_experts >= 0) {
            experts = std::clamp(want, 1, (int32_t) s.own_max_used);
        }
    }
    if (layers == s.layers && experts == s.experts) {
        return;
    }
    s.layers  = layers;
    s.experts = experts;

    llama_hparams & hp = s.model->hparams;
    hp.n_layer_all     = (uint32_t) layers + s.own_nextn;
    for (size_t il = 0; il < hp.n_expert_used_arr.size(); ++il) {
        // Layers without experts keep their 0.
        hp.n_expert_used_arr[il] = std::min(s.own_used[il], (uint32_t) experts);
    }
    const bool own = layers == own_trunk && experts == (int32_t) s.own_max_used;
    s.generation   = s.generation % 1000000 + 1;
    s.ctx->set_nextn_layer_offset(own ? 0 : -(int32_t) s.generation);
}

}  // namespace

void shape_attach(llama_context * ctx) {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    if (ctx == s.ctx) {
        return;
    }
    restore_model(s);
    s.ctx   = ctx;
    s.model = ctx ? const_cast<llama_model *>(llama_get_model(ctx)) : nullptr;
    if (!s.model) {
        s.ctx = nullptr;
        return;
    }
    const llama_hparams & hp = s.model->hparams;
    s.own_layers_all         = hp.n_layer_all;
    s.own_nextn              = hp.n_layer_nextn;
    s.own_used               = hp.n_expert_used_arr;
    s.own_max_used           = hp.n_expert > 0 ? hp.n_expert_used_max() : 0;
    s.layers                 = (int32_t) (s.own_layers_all - s.own_nextn);
    s.experts                = (int32_t) s.own_max_used;
    apply(s);
}

void shape_set_layer_range(int32_t first, int32_t last) {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.range_set   = true;
    s.range_first = first;
    s.range_last  = last;
    apply(s);
}

void shape_clear_layer_range() {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.range_set = false;
    apply(s);
}

bool shape_layer_range(int32_t * first, int32_t * last) {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    if (first) {
        *first = s.range_first;
    }
    if (last) {
        *last = s.range_last;
    }
    return s.range_set;
}

int32_t shape_layers_run() {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    return s.model ? s.layers : 0;
}

void shape_set_run_experts(int32_t n) {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.run_experts = std::max(n, 0);
    apply(s);
}

void shape_begin_draft_experts(int32_t n) {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.draft_experts = std::max(n, 0);
    apply(s);
}

void shape_end_draft_experts() {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.draft_experts = -1;
    apply(s);
}

int32_t shape_experts_used() {
    shape_state &               s = state();
    std::lock_guard<std::mutex> lk(s.mutex);
    return s.model ? s.experts : 0;
}

}  // namespace orvex_ext
