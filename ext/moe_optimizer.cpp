// The MoE optimizer over llama.cpp's graph: an eval callback that copies each
// MoE layer's router probabilities (the last row of the batch) and top-k
// expert ids (every row) into host memory of its own, rewrites the top-k ids
// of layers whose experts are forced, and per generated token turns the
// capture into the previous routing and the expert frequencies. The experts
// per token of the run (set_topk) and of self-speculation drafts
// (set_draft_expert_count) are the graph shape of the optimizer's context
// (graph_shape.h). Expert-cache settings are only recorded: this platform has
// no expert cache.
#include "graph_shape.h"
#include "moe_internal.h"
#include "orvex_ext.h"
#include "orvex_hw.h"
#include "orvex_moe.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// State of one optimizer. eval_callback fills the layers while a graph runs, record_row then turns
// that capture into prev and counts, and the getters read the results. Sizes are fixed at init;
// without usable experts moe is false, and most calls then return at once.
struct orvex_moe_optimizer {
    orvex_moe_optimizer_config config{};
    const llama_model *        model         = nullptr;
    llama_context *            ctx           = nullptr;
    int32_t                    n_layer       = 0;
    int32_t                    n_expert      = 0;
    int32_t                    n_used        = 0;  // the model's experts per token
    int32_t                    n_active      = 0;  // the run's (set_topk, at most n_used)
    bool                       moe           = false;
    bool                       active        = false;  // set_callback_active (the capture runs whenever installed)
    bool                       cache_off     = false;
    int32_t                    topk          = 0;      // set_topk
    int32_t                    draft_experts = -1;     // set_draft_expert_count; -1: none set
    bool                       drop_experts  = false;  // drafting on the backbone alone
    int32_t                    n_preload     = 0;      // layers given preload experts

    struct layer {
        bool                 has_experts = false;
        ggml_tensor *        probs       = nullptr;  // F32 [n_expert]
        ggml_tensor *        topk        = nullptr;  // I32 [width]: the last row's ids (room for n_expert)
        bool                 routed      = false;    // by the latest decode
        int32_t              width       = 0;        // ids per row of the latest decode
        // Holds the ids after forcing, so recorded routing is what the experts were really given.
        // Its size is rows times width, from which the row count is derived later.
        std::vector<int32_t> rows;                   // the latest decode's ids, row after row
        std::vector<int32_t> forced;                 // forced expert ids, in order
        std::vector<int32_t> prev;                   // ids of the last recorded token
        std::vector<int64_t> counts;                 // per expert, recorded tokens routed to it
    };
    std::vector<layer>   layers;
    std::vector<int32_t> moe_layers;       // layer numbers with experts, in order
    // Lets eval_callback notice that a new graph run has begun, since nothing else tells it.
    int32_t              last_layer = -1;  // layer of the latest top-k capture
    int64_t              n_recorded = 0;   // tokens counted into the frequencies
    int64_t              n_routed   = 0;   // tokens recorded at all

    // tctx owns only the tensor headers of the capture and tbuf their data. Both live until the
    // optimizer is freed.
    ggml_context *        tctx = nullptr;
    ggml_backend_buffer_t tbuf = nullptr;
};

namespace {

// The optimizer whose capture the lora_mix getters read.
orvex_moe_optimizer * g_capture = nullptr;

// A missing key gives 0, which init's check of the expert counts then rejects, so a model without
// these keys counts as dense.
int32_t meta_int(const llama_model * model, const std::string & key) {
    char buf[64];
    if (llama_model_meta_val_str(model, key.c_str(), buf, sizeof(buf)) < 0) {
        return 0;
    }
    return atoi(buf);
}

std::string meta_str(const llama_model * model, const char * key) {
    char buf[128];
    if (llama_model_meta_val_str(model, key, buf, sizeof(buf)) < 0) {
        return std::string();
    }
    return buf;
}

// Visitor for orvex_model_foreach_tensor that marks the layers having a router weight.
void * mark_router_layer(void * user_data, const char * name, ggml_tensor *) {
    auto * opt = static_cast<orvex_moe_optimizer *>(user_data);
    int    il  = -1;
    int    end = 0;
    // sscanf returns 1 as soon as the number is read, even if the text after it differs, so the
    // end offset decides. "blk.3.attn_q.weight" also returns 1, but %n is not reached, end stays 0
    // and name[0] is 'b', not the terminator. Only a full match with nothing after it passes.
    if (sscanf(name, "blk.%d.ffn_gate_inp.weight%n", &il, &end) == 1 && name[end] == '\0' && il >= 0 &&
        il < opt->n_layer) {
        opt->layers[il].has_experts = true;
    }
    return nullptr;
}

// Layer number of a captured graph tensor: "ffn_moe_topk-12" gives 12 with
// kind 't', "ffn_moe_probs-12" with kind 'p', "ffn_moe_weights-12" with kind
// 'w'; -1 for every other tensor.
int router_tensor_layer(const char * name, char * kind) {
    // The dash is part of each prefix, so a longer tensor name that merely begins the same way
    // does not match. The sizeof minus 1 leaves out the terminator.
    static const char topk[]    = "ffn_moe_topk-";
    static const char probs[]   = "ffn_moe_probs-";
    static const char weights[] = "ffn_moe_weights-";
    const char *      rest      = nullptr;
    if (strncmp(name, topk, sizeof(topk) - 1) == 0) {
        *kind = 't';
        rest  = name + sizeof(topk) - 1;
    } else if (strncmp(name, probs, sizeof(probs) - 1) == 0) {
        *kind = 'p';
        rest  = name + sizeof(probs) - 1;
    } else if (strncmp(name, weights, sizeof(weights) - 1) == 0) {
        *kind = 'w';
        rest  = name + sizeof(weights) - 1;
    } else {
        return -1;
    }
    // The number must fill the rest of the name, so a suffix after it rejects the tensor. The
    // upper bound also keeps the cast to int in range when strtol saturates on a huge number.
    char *     end = nullptr;
    const long il  = strtol(rest, &end, 10);
    return (end != rest && *end == '\0' && il >= 0 && il < 1000000) ? (int) il : -1;
}

// The scheduler calls this twice for a tensor: with ask set, to learn whether its data is wanted,
// and again once it is computed. In the second call false would abort the graph, so every path
// there returns true, even when the tensor is skipped.
bool eval_callback(ggml_tensor * t, bool ask, void * user_data) {
    auto *    opt  = static_cast<orvex_moe_optimizer *>(user_data);
    char      kind = 0;
    const int il   = (opt && t) ? router_tensor_layer(t->name, &kind) : -1;
    if (il < 0 || il >= opt->n_layer || !opt->layers[il].has_experts) {
        return ask ? false : true;
    }
    auto & L = opt->layers[il];
    // The weights are wanted only while drafting without experts. Declining them otherwise spares
    // the scheduler a stop at each of these tensors.
    if (kind == 'w' && !opt->drop_experts) {
        return ask ? false : true;
    }
    if (ask) {
        return true;
    }
    if (kind == 'w') {
        // Drafting on the backbone alone: the experts' weights become 0, so
        // the expert block adds nothing to the layer's output.
        if (t->buffer && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
            // The zeros are written as one flat block over the whole tensor, hence the tests for
            // F32 and contiguous data.
            const std::vector<float> zeros((size_t) ggml_nelements(t), 0.0f);
            ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
        }
        return true;
    }
    const int64_t rows = t->ne[1];
    if (rows < 1 || !t->buffer) {
        return true;
    }
    if (kind == 'p') {
        if (t->type == GGML_TYPE_F32 && t->ne[0] == opt->n_expert) {
            // Only the last row is copied: with 3 rows it starts at 2 * nb[1]. The size check
            // above makes it fit L.probs exactly, and that tensor lies in a CPU buffer, so its
            // data pointer can be written directly.
            ggml_backend_tensor_get(t, L.probs->data, (size_t) (rows - 1) * t->nb[1], opt->n_expert * sizeof(float));
        }
        return true;
    }
    // The width can be below the model's count when the graph shape asks for fewer experts. It
    // must not exceed n_expert, the room that L.topk was allocated with.
    const int32_t width = (int32_t) t->ne[0];
    if (t->type != GGML_TYPE_I32 || width < 1 || width > opt->n_expert) {
        return true;
    }
    // A capture at or below the previous one starts a new decode.
    if (il <= opt->last_layer) {
        // Layers arrive in rising order within a run. After captures of layers 0, 1 and 2, another
        // 0 is not above 2, so a new run has begun. Clearing the flags keeps a layer that this run
        // leaves out from being recorded with its old ids.
        for (auto & other : opt->layers) {
            other.routed = false;
        }
    }
    opt->last_layer = il;
    L.width         = width;
    L.rows.resize((size_t) rows * width);
    for (int64_t r = 0; r < rows; ++r) {
        int32_t *    row = L.rows.data() + r * width;
        // Rows are moved one at a time by the tensor's own stride, because a top-k tensor can be a
        // view whose rows lie further apart than width ids.
        const size_t off = (size_t) r * t->nb[1];
        ggml_backend_tensor_get(t, row, off, width * sizeof(int32_t));
        if (L.forced.empty()) {
            continue;
        }
        // Forced ids come first, cut to the width, and the router's own choices fill what is left,
        // in their order and without repeats. With forced {5, 2} and a row of {7, 5, 1, 2} the
        // result is {5, 2, 7, 1}.
        std::vector<int32_t> ids(L.forced.begin(), L.forced.begin() + std::min<size_t>(L.forced.size(), width));
        for (int32_t i = 0; i < width; ++i) {
            if ((int32_t) ids.size() < width && std::find(ids.begin(), ids.end(), row[i]) == ids.end()) {
                ids.push_back(row[i]);
            }
        }
        // Pads with the last id if the row was still too short. That needs repeated ids in the
        // router's row, as distinct ones always suffice to fill it.
        ids.resize(width, ids.empty() ? 0 : ids.back());
        std::copy(ids.begin(), ids.end(), row);
        // Written back before the graph goes on, so the later nodes that look up experts and
        // weights by these ids use the forced ones.
        ggml_backend_tensor_set(t, row, off, width * sizeof(int32_t));
    }
    // The last row, as a tensor of its width.
    L.topk->ne[0] = width;
    // Only the header changes here. The strides must follow the new width, or readers of the
    // tensor would compute a wrong size. The memory behind it keeps its room for n_expert ids.
    L.topk->nb[1] = L.topk->nb[2] = L.topk->nb[3] = width * sizeof(int32_t);
    memcpy(L.topk->data, L.rows.data() + (rows - 1) * width, width * sizeof(int32_t));
    L.routed = true;
    return true;
}

// Creates two host tensors per expert layer. A failure may leave tctx set;
// orvex_moe_optimizer_free releases it, so nothing is undone here.
bool alloc_capture(orvex_moe_optimizer * opt) {
    const size_t     n_tensors = 2 * opt->moe_layers.size();
    ggml_init_params ip        = { ggml_tensor_overhead() * (n_tensors + 1), nullptr, /*no_alloc =*/true };
    opt->tctx                  = ggml_init(ip);
    if (!opt->tctx) {
        return false;
    }
    for (int32_t il : opt->moe_layers) {
        auto & L = opt->layers[il];
        L.probs  = ggml_new_tensor_1d(opt->tctx, GGML_TYPE_F32, opt->n_expert);
        L.topk   = ggml_new_tensor_1d(opt->tctx, GGML_TYPE_I32, opt->n_expert);
        ggml_format_name(L.probs, "router_probs-%d", il);
        ggml_format_name(L.topk, "router_topk-%d", il);
    }
    opt->tbuf = ggml_backend_alloc_ctx_tensors_from_buft(opt->tctx, ggml_backend_cpu_buffer_type());
    if (!opt->tbuf) {
        return false;
    }
    ggml_backend_buffer_clear(opt->tbuf, 0);
    // Must come after the allocation: the buffer was sized for n_expert ids, and only then is the
    // visible width reduced to the model's normal count.
    for (int32_t il : opt->moe_layers) {
        ggml_tensor * t = opt->layers[il].topk;
        t->ne[0]        = opt->n_used;
        t->nb[1] = t->nb[2] = t->nb[3] = opt->n_used * sizeof(int32_t);
    }
    return true;
}

// Counts row r of the latest decode's routing as one recorded token. True
// when some layer routed it.
bool record_row(orvex_moe_optimizer * opt, int32_t r) {
    bool any = false;
    for (int32_t il : opt->moe_layers) {
        auto & L = opt->layers[il];
        // Skips layers the latest run did not route, and those with too few rows: 6 ids at width 2
        // are 3 rows, so r = 3 needs 8 ids and is passed over. Layers of one run may differ in row
        // count.
        if (!L.routed || L.width < 1 || (size_t) (r + 1) * L.width > L.rows.size()) {
            continue;
        }
        any                 = true;
        const int32_t * ids = L.rows.data() + (size_t) r * L.width;
        // Kept even when frequencies are off, because the previous routing is served independently
        // of them.
        L.prev.assign(ids, ids + L.width);
        if (opt->config.record_frequencies) {
            for (int32_t id : L.prev) {
                // The ids index counts, so one outside the expert range is dropped rather than
                // written out of bounds.
                if (id >= 0 && id < opt->n_expert) {
                    L.counts[id]++;
                }
            }
        }
    }
    // A token counts once, however many layers routed it. n_recorded is the divisor of the
    // frequencies, so it advances only together with the counts.
    if (any) {
        opt->n_routed++;
        if (opt->config.record_frequencies) {
            opt->n_recorded++;
        }
    }
    return any;
}

}  // namespace

// Returns an optimizer for a dense model too, with moe false; null comes back only for a null
// model. The caller owns the result and ends it with orvex_moe_optimizer_free.
orvex_moe_optimizer * orvex_moe_optimizer_init(const llama_model * model, llama_context * ctx,
                                               orvex_moe_optimizer_config config) {
    if (!model) {
        return nullptr;
    }
    auto * opt   = new orvex_moe_optimizer();
    opt->config  = config;
    opt->model   = model;
    opt->ctx     = ctx;
    opt->n_layer = llama_model_n_layer(model);
    opt->layers.resize(opt->n_layer > 0 ? opt->n_layer : 0);
    const std::string arch = meta_str(model, "general.architecture");
    opt->n_expert          = meta_int(model, arch + ".expert_count");
    opt->n_used            = meta_int(model, arch + ".expert_used_count");
    opt->n_active          = opt->n_used;
    if (opt->n_expert >= 2 && opt->n_used >= 1 && opt->n_used <= opt->n_expert) {
        // The layers vector must already have its final size, since mark_router_layer writes into
        // it by layer number.
        orvex_model_foreach_tensor(model, mark_router_layer, opt);
        for (int32_t il = 0; il < opt->n_layer; ++il) {
            if (opt->layers[il].has_experts) {
                opt->moe_layers.push_back(il);
                opt->layers[il].counts.assign(opt->n_expert, 0);
            }
        }
    }
    opt->moe = !opt->moe_layers.empty() && alloc_capture(opt);
    if (!opt->moe) {
        // With every has_experts flag cleared, eval_callback declines each tensor, so an installed
        // callback does no work and never touches capture tensors that were not allocated.
        opt->moe_layers.clear();
        for (auto & L : opt->layers) {
            L.has_experts = false;
        }
    }
    if (opt->moe) {
        // The newest optimizer with experts takes over the lora_mix getters from any earlier one.
        g_capture = opt;
    }
    if (config.debug && opt->moe) {
        fprintf(stderr, "[MOE] optimizer: %zu expert layers, %d experts, %d used per token\n", opt->moe_layers.size(),
                opt->n_expert, opt->n_used);
    }
    return opt;
}

void orvex_moe_optimizer_free(orvex_moe_optimizer * opt) {
    if (!opt) {
        return;
    }
    // Otherwise the lora_mix getters would read freed memory.
    if (g_capture == opt) {
        g_capture = nullptr;
    }
    // The run's expert count lives in the graph shape and would outlast this object, so it is
    // reset if set_topk had set one.
    if (opt->moe && opt->topk > 0) {
        orvex_ext::shape_set_run_experts(0);
    }
    if (opt->tbuf) {
        ggml_backend_buffer_free(opt->tbuf);
    }
    if (opt->tctx) {
        ggml_free(opt->tctx);
    }
    delete opt;
}

bool orvex_moe_optimizer_is_moe(const orvex_moe_optimizer * opt) {
    return opt && opt->moe;
}

ggml_backend_sched_eval_callback orvex_moe_optimizer_get_eval_callback() {
    return eval_callback;
}

void * orvex_moe_optimizer_get_eval_data(orvex_moe_optimizer * opt) {
    return opt;
}

void orvex_moe_optimizer_set_callback_active(orvex_moe_optimizer * opt, bool active) {
    if (opt) {
        opt->active = active;
    }
}

void orvex_moe_optimizer_set_context(orvex_moe_optimizer * opt, llama_context * ctx) {
    if (opt) {
        opt->ctx = ctx;
    }
}

void orvex_moe_optimizer_load_style_profiles(orvex_moe_optimizer *, const char *) {}

bool orvex_moe_optimizer_has_profiles() {
    return false;
}

const char * orvex_moe_optimizer_get_profile_name(orvex_moe_optimizer *) {
    return nullptr;
}

// A k below 1 returns to the model's own count, which the graph shape is told as 0. For a model
// using 8 experts, k = 3 gives 3, k = 20 gives 8, and k = 0 gives 8.
void orvex_moe_optimizer_set_topk(orvex_moe_optimizer * opt, int32_t k) {
    if (!opt) {
        return;
    }
    opt->topk = k;
    if (opt->moe) {
        opt->n_active = k >= 1 ? std::min(k, opt->n_used) : opt->n_used;
        orvex_ext::shape_set_run_experts(k >= 1 ? opt->n_active : 0);
    }
}

// The expert ids are not read; a valid call only raises a counter.
void orvex_moe_optimizer_set_preload_experts(orvex_moe_optimizer * opt, int32_t layer, const int32_t *, int32_t count) {
    if (opt && layer >= 0 && layer < opt->n_layer && count > 0) {
        opt->n_preload++;
    }
}

void orvex_moe_optimizer_alloc_cache(orvex_moe_optimizer *) {}

void orvex_moe_optimizer_init_spec_lut(orvex_moe_optimizer *) {}

void orvex_moe_optimizer_disable_cache(orvex_moe_optimizer * opt) {
    if (opt) {
        opt->cache_off = true;
    }
}

bool orvex_moe_optimizer_load_mixed_experts(orvex_moe_optimizer *, const char *) {
    return false;
}

// Negative values become 0, which means drafting without experts. After the first call the count
// can therefore not go back to -1, the state in which drafts are left alone.
void orvex_moe_optimizer_set_draft_expert_count(orvex_moe_optimizer * opt, int32_t n) {
    if (opt) {
        opt->draft_experts = std::max(n, 0);
    }
}

namespace orvex_ext {

void optimizer_begin_draft(orvex_moe_optimizer * opt) {
    if (!opt || !opt->moe || opt->draft_experts < 0) {
        return;
    }
    // The flag makes eval_callback ask for the weight tensors and zero them. The shape call beside
    // it limits drafts to the run's own count: a draft count of 6 in a run of 4 gives 4.
    opt->drop_experts = opt->draft_experts == 0;
    shape_begin_draft_experts(std::min(opt->draft_experts, opt->n_active));
}

// Has the same guard as optimizer_begin_draft, so the two match as long as the draft count is not
// first set between them. Without this call the weights would go on being zeroed in regular
// decodes.
void optimizer_end_draft(orvex_moe_optimizer * opt) {
    if (!opt || !opt->moe || opt->draft_experts < 0) {
        return;
    }
    opt->drop_experts = false;
    shape_end_draft_experts();
}

void optimizer_record_rows(orvex_moe_optimizer * opt, int32_t n) {
    if (!opt || !opt->moe) {
        return;
    }
    // Rows beyond the capture are harmless, because record_row skips them without counting a
    // token.
    for (int32_t r = 0; r < n; ++r) {
        record_row(opt, r);
    }
}

}  // namespace orvex_ext

void orvex_moe_optimizer_set_cpu_moe_verify(orvex_moe_optimizer *, bool) {}

int orvex_moe_optimizer_process_prompt_batched(orvex_moe_optimizer *, llama_context * ctx, const llama_token * tokens,
                                               int32_t n_tokens) {
    if (!ctx || n_tokens < 0 || (n_tokens > 0 && !tokens)) {
        return -1;
    }
    // At least 1, so the loop below always advances.
    const int32_t n_batch = std::max<int32_t>(1, (int32_t) llama_n_batch(ctx));
    for (int32_t i = 0; i < n_tokens; i += n_batch) {
        const int32_t n  = std::min(n_batch, n_tokens - i);
        // Each piece continues where the last one ended: 1200 tokens with a batch of 512 go in as
        // 512, 512 and 176. On the first failure its code is returned, and the pieces before it
        // stay in the context.
        const int     rc = llama_decode(ctx, llama_batch_get_one(const_cast<llama_token *>(tokens) + i, n));
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

void orvex_moe_optimizer_apply_warmup(orvex_moe_optimizer *, llama_context *, const orvex_moe_profile *, const char *) {
}

void orvex_moe_optimizer_prepare(orvex_moe_optimizer *) {}

// Call once after each decode that yields a token. The capture is not used up by recording, so a
// second call would count the same token again.
void orvex_moe_optimizer_record(orvex_moe_optimizer * opt) {
    if (!opt || !opt->moe) {
        return;
    }
    // The last row of the latest decode.
    int32_t last = -1;
    for (int32_t il : opt->moe_layers) {
        const auto & L = opt->layers[il];
        if (L.routed && L.width >= 1) {
            // 12 ids at width 4 are 3 rows, so the last index is 2. The largest index over the
            // layers is used; a layer with fewer rows is then skipped by record_row.
            last = std::max(last, (int32_t) (L.rows.size() / L.width) - 1);
        }
    }
    if (last >= 0) {
        record_row(opt, last);
    }
}

int32_t orvex_moe_optimizer_get_n_layer(const orvex_moe_optimizer * opt) {
    return opt ? opt->n_layer : 0;
}

int32_t orvex_moe_optimizer_get_n_expert_used(const orvex_moe_optimizer * opt) {
    return opt ? opt->n_active : 0;
}

// Returns a malloc'ed array of n_expert values that the caller must release with free. The count
// is zeroed first, so it is 0 whenever null is returned.
float * orvex_moe_optimizer_get_expert_frequencies(orvex_moe_optimizer * opt, int32_t layer, int32_t * count) {
    if (count) {
        *count = 0;
    }
    if (!opt || !opt->moe || layer < 0 || layer >= opt->n_layer || !opt->layers[layer].has_experts) {
        return nullptr;
    }
    auto * out = static_cast<float *>(malloc(sizeof(float) * opt->n_expert));
    if (!out) {
        return nullptr;
    }
    const auto & counts = opt->layers[layer].counts;
    for (int32_t e = 0; e < opt->n_expert; ++e) {
        // Share of recorded tokens that used the expert: 3 of 4 tokens give 0.75. Several experts
        // serve one token, so a layer's values add up to about the experts per token, not to 1.
        out[e] = opt->n_recorded > 0 ? (float) ((double) counts[e] / (double) opt->n_recorded) : 0.0f;
    }
    if (count) {
        *count = opt->n_expert;
    }
    return out;
}

// Null until a token has been recorded for the layer. The pointer leads into the optimizer's own
// vector, which the next recorded token rewrites and may reallocate, so copy the ids to keep them.
const int32_t * orvex_moe_optimizer_get_prev_routing(orvex_moe_optimizer * opt, int32_t layer) {
    if (!opt || layer < 0 || layer >= opt->n_layer || opt->layers[layer].prev.empty()) {
        return nullptr;
    }
    return opt->layers[layer].prev.data();
}

void orvex_moe_optimizer_print_stats(const orvex_moe_optimizer * opt) {
    if (!opt || !opt->moe) {
        return;
    }
    // Distinct experts the recorded tokens routed to, averaged over the layers.
    double distinct = 0;
    for (int32_t il : opt->moe_layers) {
        const auto & L = opt->layers[il];
        // With frequencies off the counts stay 0, so the average would mean nothing and the other
        // message is printed.
        if (opt->config.record_frequencies) {
            distinct += (double) std::count_if(L.counts.begin(), L.counts.end(), [](int64_t c) { return c > 0; });
        }
    }
    if (opt->config.record_frequencies && !opt->moe_layers.empty()) {
        fprintf(stderr, "[MOE] %lld tokens routed over %zu expert layers, %.1f of %d experts used per layer\n",
                (long long) opt->n_routed, opt->moe_layers.size(), distinct / (double) opt->moe_layers.size(),
                opt->n_expert);
    } else {
        fprintf(stderr, "[MOE] %lld tokens routed over %zu expert layers (%d of %d experts per token)\n",
                (long long) opt->n_routed, opt->moe_layers.size(), opt->n_active, opt->n_expert);
    }
}

int32_t orvex_lora_mix_get_argsort_count() {
    return g_capture ? (int32_t) g_capture->moe_layers.size() : 0;
}

// The index is a position among the expert layers, not a layer number: if the experts sit in
// layers 3, 4 and 5, index 0 means layer 3. The tensor belongs to the optimizer and later decodes
// overwrite it.
ggml_tensor * orvex_lora_mix_get_argsort_output(int32_t i) {
    if (!g_capture || i < 0 || i >= (int32_t) g_capture->moe_layers.size()) {
        return nullptr;
    }
    const auto & L = g_capture->layers[g_capture->moe_layers[i]];
    return L.routed ? L.topk : nullptr;
}

// Takes a real layer number, unlike orvex_lora_mix_get_argsort_output. The routed test withholds
// values left over from an earlier run.
ggml_tensor * orvex_lora_mix_get_gating_probs(int32_t layer) {
    if (!g_capture || layer < 0 || layer >= g_capture->n_layer) {
        return nullptr;
    }
    const auto & L = g_capture->layers[layer];
    return (L.has_experts && L.routed) ? L.probs : nullptr;
}

int32_t orvex_lora_mix_set_layer_experts(orvex_moe_optimizer * opt, int32_t layer, const int32_t * ids,
                                         const float * /*weights*/, int32_t count) {
    if (!opt || !opt->moe || layer < 0 || layer >= opt->n_layer || !opt->layers[layer].has_experts || !ids ||
        count < 1 || count > opt->n_used) {
        return -1;
    }
    // The list is built aside and stored only once every id has passed, so a rejected call leaves
    // the earlier forcing in place. Repeats are dropped, first place kept: {4, 4, 1} becomes {4,
    // 1}.
    std::vector<int32_t> forced;
    for (int32_t i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= opt->n_expert) {
            return -1;
        }
        if (std::find(forced.begin(), forced.end(), ids[i]) == forced.end()) {
            forced.push_back(ids[i]);
        }
    }
    opt->layers[layer].forced = forced;
    return 0;
}
