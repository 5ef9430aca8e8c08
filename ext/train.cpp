// Training in the inference library: the whole-model trainer over ggml-opt
// (taken a pass at a time by full_steps, and epoch after epoch by
// orvex_train_full_run), the weights' random re-initialisation and the
// evaluation callbacks. The combined trainer is in combined_train.cpp, the
// chunked one in chunked_train.cpp; LoRA adapters built from tensors the
// caller owns are in lora/.
#include "orvex_train.h"
#include "train_steps.h"

#include "lora_adapter.h"

#include "ggml-backend.h"
#include "ggml-opt.h"
#include "ggml.h"

// The exported tensor map (an internal header) is the only way to every
// weight by name, and to the token embeddings, which llama_opt_init leaves
// out of training. Full training also changes the model's training context
// length (llama_opt_init sets it), which is put back before the model is
// saved. The model saver (exported, internal) fills the GGUF context that
// write_gguf_checked writes: the library's own file saver reports no failure.
#include "llama-model-saver.h"
#include "llama-model.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

bool passive_eval_cb(ggml_tensor *, bool ask, void *) {
    // Asked whether to observe a tensor: no. Shown one anyway: go on.
    return !ask;
}

// The running pass's hook and counts (ggml-opt's callbacks carry no user data).
struct full_pass_progress {
    const full_steps::step_hook * hook     = nullptr;
    int64_t                       steps    = 0;  // optimizer steps of this pass so far
    int64_t                       n_steps  = 0;  // of the whole pass
    double                        loss_sum = 0;  // of the steps so far
};

full_pass_progress * g_full_pass = nullptr;

void full_pass_cb(bool train, ggml_opt_context_t, ggml_opt_dataset_t, ggml_opt_result_t result, int64_t, int64_t,
                  int64_t) {
    // The library's batch numbers count micro-batches of the whole context,
    // not the sequences trained: the pass keeps its own count. The result
    // holds the mean loss of the pass so far; the step's own loss is what it
    // added to the sum.
    if (!train || !g_full_pass) {
        return;
    }
    full_pass_progress & p    = *g_full_pass;
    const int64_t        k    = ++p.steps;
    double               mean = 0, unc = 0;
    ggml_opt_result_loss(result, &mean, &unc);
    const double sum  = mean * (double) k;
    const double loss = sum - p.loss_sum;
    p.loss_sum        = sum;
    if (p.hook && *p.hook) {
        (*p.hook)(k, p.n_steps, loss);
    }
}

ggml_opt_optimizer_params full_opt_pars(void * ud) {
    const auto *              cfg = (const orvex_train_full_config *) ud;
    ggml_opt_optimizer_params p   = ggml_opt_get_default_optimizer_params(nullptr);
    p.adamw.alpha                 = cfg->lr;
    p.adamw.beta1                 = cfg->beta1;
    p.adamw.beta2                 = cfg->beta2;
    p.adamw.eps                   = cfg->adam_eps;
    p.adamw.wd                    = cfg->weight_decay;
    return p;
}

// Weights that hold no learned values: the rotary frequency factors.
bool is_constant_weight(const std::string & name) {
    return name == "rope_freqs.weight";
}

// The ops ggml can take the gradient of (ggml_compute_backward of the ggml
// this project builds against; every other op aborts the backward pass).
bool backward_known(const ggml_tensor * t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_DUP:
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_ACC:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_SIN:
        case GGML_OP_COS:
        case GGML_OP_SUM:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_MEAN:
        case GGML_OP_REPEAT:
        case GGML_OP_REPEAT_BACK:
        case GGML_OP_RMS_NORM:
        case GGML_OP_MUL_MAT:
        case GGML_OP_SCALE:
        case GGML_OP_SET:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_GET_ROWS:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE:
        case GGML_OP_IM2COL:
        case GGML_OP_POOL_2D:
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
        case GGML_OP_CROSS_ENTROPY_LOSS:
            return true;
        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(t)) {
                case GGML_UNARY_OP_ABS:
                case GGML_UNARY_OP_SGN:
                case GGML_UNARY_OP_NEG:
                case GGML_UNARY_OP_STEP:
                case GGML_UNARY_OP_RELU:
                case GGML_UNARY_OP_SILU:
                case GGML_UNARY_OP_EXP:
                case GGML_UNARY_OP_EXPM1:
                case GGML_UNARY_OP_SOFTPLUS:
                    return true;
                default:
                    return false;
            }
        case GGML_OP_GLU:
            return ggml_get_glu_op(t) == GGML_GLU_OP_SWIGLU;
        default:
            return false;
    }
}

std::string op_text(const ggml_tensor * t) {
    if (t->op == GGML_OP_UNARY) {
        return std::string("UNARY ") + ggml_unary_op_name(ggml_get_unary_op(t));
    }
    if (t->op == GGML_OP_GLU) {
        return std::string("GLU ") + ggml_glu_op_name(ggml_get_glu_op(t));
    }
    return ggml_op_name(t->op);
}

// Walks a forward graph as the scheduler shows it, node by node, the way
// ggml's backward pass does: a node needs a gradient when it reads a trained
// weight or such a node (except through inputs that carry none), and the
// backward pass differentiates those of them that lead on to the output.
// finish() keeps the first node there that ggml cannot differentiate.
struct grad_path_check {
    std::unordered_set<const ggml_tensor *> params;     // the weights training sets as parameters
    std::unordered_set<const ggml_tensor *> need_grad;  // nodes seen that need a gradient
    std::vector<const ggml_tensor *>        nodes;      // every node seen, in order
    std::string                             blocker;    // "" while every such node can be differentiated

    void see(const ggml_tensor * t) {
        nodes.push_back(t);
        if (t->type == GGML_TYPE_I32) {
            return;
        }
        bool ignore[GGML_MAX_SRC] = { false };
        if (t->op == GGML_OP_IM2COL || t->op == GGML_OP_IM2COL_BACK) {
            ignore[0] = true;
        } else if (t->op == GGML_OP_UNARY &&
                   (ggml_get_unary_op(t) == GGML_UNARY_OP_SGN || ggml_get_unary_op(t) == GGML_UNARY_OP_STEP)) {
            ignore[0] = true;
        } else if (t->op == GGML_OP_CPY || t->op == GGML_OP_GET_ROWS || t->op == GGML_OP_GET_ROWS_BACK ||
                   t->op == GGML_OP_ROPE) {
            ignore[1] = true;
        }
        bool needs = false;
        for (int j = 0; j < GGML_MAX_SRC && !needs; ++j) {
            const ggml_tensor * src = t->src[j];
            needs                   = src && !ignore[j] && (params.count(src) || need_grad.count(src));
        }
        if (!needs) {
            return;
        }
        need_grad.insert(t);
        // ggml refuses any in-place op that needs a gradient, used or not.
        const bool in_place_ok = !t->view_src || t->op == GGML_OP_CPY || t->op == GGML_OP_SET_ROWS ||
                                 t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
                                 t->op == GGML_OP_TRANSPOSE;
        if (!in_place_ok && blocker.empty()) {
            blocker = op_text(t) + " in place (" + t->name + ")";
        }
    }

    void finish() {
        if (!blocker.empty() || nodes.empty()) {
            return;
        }
        // What the output depends on: the nodes a gradient reaches.
        const ggml_tensor * out = nodes.back();
        for (const ggml_tensor * t : nodes) {
            if (strcmp(t->name, "result_output") == 0) {
                out = t;
            }
        }
        std::unordered_set<const ggml_tensor *> reached;
        std::vector<const ggml_tensor *>        todo = { out };
        while (!todo.empty()) {
            const ggml_tensor * t = todo.back();
            todo.pop_back();
            if (!t || !reached.insert(t).second) {
                continue;
            }
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                todo.push_back(t->src[j]);
            }
        }
        for (const ggml_tensor * t : nodes) {
            if (need_grad.count(t) && reached.count(t) && !backward_known(t)) {
                blocker = op_text(t) + " (" + t->name + ")";
                return;
            }
        }
    }
};

bool grad_path_cb(ggml_tensor * t, bool ask, void * ud) {
    if (ask) {
        static_cast<grad_path_check *>(ud)->see(t);
    }
    return false;  // nothing to observe: the graph runs in one piece
}

// Expert tensors: the stacked weights of a mixture-of-experts layer.
bool is_expert_weight(const std::string & name) {
    return name.find("_exps") != std::string::npos;
}

}  // namespace

ggml_backend_sched_eval_callback orvex_chunked_get_callback() {
    return passive_eval_cb;
}
ggml_backend_sched_eval_callback orvex_combined_get_callback() {
    return passive_eval_cb;
}
ggml_backend_sched_eval_callback orvex_train_engine_get_callback() {
    return passive_eval_cb;
}

// ---- what full training can train ------------------------------------------------------

const char * orvex_train_full_blocker(const llama_model * model) {
    static thread_local std::string what;
    what.clear();
    if (!model) {
        return what.c_str();
    }
    for (const auto & [name, t] : llama_internal_get_tensor_map(model)) {
        if (is_expert_weight(name)) {
            what = name + " (expert layer)";
            break;
        }
        if (t->type == GGML_TYPE_F32) {
            continue;
        }
        if (what.empty()) {
            what = name + " (" + ggml_type_name(t->type) + ")";
        }
    }
    return what.c_str();
}

std::string full_training_refusal(const llama_model * model) {
    const std::string blocker = orvex_train_full_blocker(model);
    if (blocker.empty()) {
        return blocker;
    }
    const size_t      paren = blocker.rfind(" (");
    const std::string name  = blocker.substr(0, paren);
    if (blocker.find("(expert layer)") != std::string::npos) {
        return "the model has expert layers (" + name +
               "), and full training cannot train a mixture of experts (there is no backward pass for its "
               "expert routing); train a LoRA adapter with 'pelloq train'";
    }
    return "full training needs F32 weights, and " + blocker +
           " is not F32; convert the model to F32 or train a LoRA adapter with 'pelloq train'";
}

std::string full_training_graph_refusal(llama_model * model, llama_token token) {
    // The forward graph of a few tokens in a context of its own, made as
    // training makes its graphs (no flash attention, F32 cache, every
    // position an output).
    grad_path_check check;
    for (const auto & [name, t] : llama_internal_get_tensor_map(model)) {
        if (t->type == GGML_TYPE_F32 && !is_constant_weight(name)) {
            check.params.insert(t);
        }
    }
    constexpr int32_t    n  = 8;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 64;
    cp.n_batch              = n;
    cp.n_ubatch             = n;
    cp.n_threads            = 1;
    cp.n_threads_batch      = 1;
    cp.type_k               = GGML_TYPE_F32;
    cp.type_v               = GGML_TYPE_F32;
    cp.flash_attn_type      = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.cb_eval              = grad_path_cb;
    cp.cb_eval_user_data    = &check;
    llama_context * ctx     = llama_init_from_model(model, cp);
    if (!ctx) {
        return "a context for checking the model's graph cannot be made";
    }
    const std::vector<llama_token> tokens(n, token);
    const int32_t                  rc = lora_decode_sequence(ctx, tokens.data(), n);
    if (rc == 0) {
        check.finish();
    }
    llama_free(ctx);
    if (rc != 0) {
        return "the model does not decode";
    }
    if (!check.blocker.empty()) {
        return "the model's graph has " + check.blocker +
               " on the way from its weights to the loss, and ggml has no backward pass for it; train a LoRA "
               "adapter with 'pelloq train'";
    }
    return std::string();
}

// ---- the trainer a pass at a time ---------------------------------------------------------

full_steps::full_steps(llama_model * model, llama_context * ctx, const orvex_train_full_config & cfg)
    : model_(model), ctx_(ctx), cfg_(cfg), ctx_train_before_(model ? model->hparams.n_ctx_train : 0) {}

full_steps::~full_steps() {
    if (model_) {
        model_->hparams.n_ctx_train = ctx_train_before_;
    }
}

uint32_t full_steps::seq_tokens() const {
    // The optimizer walks each sequence in whole batches of whole
    // micro-batches; one batch is the sequence length the caller asked for
    // (the context itself may be larger: the library rounds its size up).
    return std::min(llama_n_batch(ctx_), llama_n_ctx(ctx_));
}

std::string full_steps::check_context() const {
    const uint32_t n_ctx    = llama_n_ctx(ctx_);
    const uint32_t n_batch  = seq_tokens();
    const uint32_t n_ubatch = std::min(llama_n_ubatch(ctx_), n_batch);
    if (n_batch == 0 || n_ubatch == 0 || n_batch % n_ubatch != 0) {
        char buf[160];
        snprintf(buf, sizeof(buf), "context of %u with batch %u and micro-batch %u cannot hold a training sequence",
                 n_ctx, n_batch, n_ubatch);
        return buf;
    }
    return std::string();
}

bool full_steps::start(llama_token first) {
    // The library hands its thread count to the compute backends only when it
    // decodes; one token makes the optimizer's graphs run with it too.
    llama_batch one = llama_batch_get_one(&first, 1);
    if (llama_decode(ctx_, one) != 0) {
        return false;
    }
    llama_memory_clear(llama_get_memory(ctx_), true);
    llama_opt_params lopt = {};
    lopt.n_ctx_train      = seq_tokens();
    lopt.param_filter     = llama_opt_param_filter_all;
    lopt.param_filter_ud  = nullptr;
    lopt.get_opt_pars     = full_opt_pars;
    lopt.get_opt_pars_ud  = &cfg_;
    lopt.optimizer_type   = GGML_OPT_OPTIMIZER_TYPE_ADAMW;
    llama_opt_init(ctx_, model_, lopt);
    // llama_opt_init leaves the token embeddings out (its own note marks it
    // unfinished); ggml takes their gradient through the row look-up like any
    // other, so they are trained here too, as every other weight is.
    if (model_->tok_embd && model_->tok_embd->type == GGML_TYPE_F32 && model_->tok_embd->op == GGML_OP_NONE) {
        ggml_set_param(model_->tok_embd);
    }
    started_ = true;
    return true;
}

std::vector<std::string> full_steps::untrained() const {
    std::vector<std::string> out;
    for (const auto & [name, t] : llama_internal_get_tensor_map(model_)) {
        if (!(t->flags & GGML_TENSOR_FLAG_PARAM) && !is_constant_weight(name)) {
            out.push_back(name);
        }
    }
    return out;
}

std::string full_steps::non_finite_weight() const {
    std::vector<float> row;
    for (const auto & [name, t] : llama_internal_get_tensor_map(model_)) {
        if (t->type != GGML_TYPE_F32 || !(t->flags & GGML_TENSOR_FLAG_PARAM)) {
            continue;
        }
        // A piece at a time: the check holds no second copy of a weight.
        const size_t n     = (size_t) ggml_nelements(t);
        const size_t piece = 1 << 20;
        row.resize(std::min(n, piece));
        for (size_t at = 0; at < n; at += piece) {
            const size_t k = std::min(piece, n - at);
            ggml_backend_tensor_get(t, row.data(), at * sizeof(float), k * sizeof(float));
            for (size_t i = 0; i < k; ++i) {
                if (!std::isfinite(row[i])) {
                    return name;
                }
            }
        }
    }
    return std::string();
}

double full_steps::pass(const llama_token * tokens, size_t n, int32_t val_percent, const step_hook & hook,
                        double * eval_loss) {
    if (eval_loss) {
        *eval_loss = NAN;
    }
    const uint32_t n_train = seq_tokens();
    const uint32_t n_ctx   = llama_n_ctx(ctx_);
    if (!started_ || n < (size_t) n_train + 1) {
        return NAN;
    }
    // A data point is as long as the context, but only its first n_train
    // tokens (and their labels, one token further on) are trained; the rest
    // stays zero. Consecutive points follow each other without overlap.
    const int64_t      ndata   = (int64_t) (n - 1) / n_train;
    ggml_opt_dataset_t dataset = ggml_opt_dataset_init(GGML_TYPE_I32, GGML_TYPE_I32, n_ctx, n_ctx, ndata, 1);
    {
        auto * data   = (llama_token *) ggml_opt_dataset_data(dataset)->data;
        auto * labels = (llama_token *) ggml_opt_dataset_labels(dataset)->data;
        memset(data, 0, (size_t) ndata * n_ctx * sizeof(llama_token));
        memset(labels, 0, (size_t) ndata * n_ctx * sizeof(llama_token));
        for (int64_t i = 0; i < ndata; ++i) {
            memcpy(data + i * n_ctx, tokens + i * n_train, n_train * sizeof(llama_token));
            memcpy(labels + i * n_ctx, tokens + i * n_train + 1, n_train * sizeof(llama_token));
        }
    }
    const int32_t val_pct = std::max(0, std::min(50, val_percent));
    const int64_t n_eval  = ndata > 1 ? ndata * val_pct / 100 : 0;
    const int64_t split   = ndata - n_eval;

    full_pass_progress progress;
    progress.hook               = &hook;
    progress.n_steps            = split;
    g_full_pass                 = &progress;
    ggml_opt_result_t res_train = ggml_opt_result_init();
    ggml_opt_result_t res_eval  = ggml_opt_result_init();
    llama_opt_epoch(ctx_, dataset, res_train, res_eval, split, full_pass_cb, nullptr);
    g_full_pass = nullptr;
    double loss = NAN, unc = 0;
    if (split > 0) {
        ggml_opt_result_loss(res_train, &loss, &unc);
    }
    if (n_eval > 0 && eval_loss) {
        ggml_opt_result_loss(res_eval, eval_loss, &unc);
    }
    ggml_opt_result_free(res_train);
    ggml_opt_result_free(res_eval);
    ggml_opt_dataset_free(dataset);
    return loss;
}

std::string full_steps::save(const char * path) {
    model_->hparams.n_ctx_train = ctx_train_before_;
    const std::string bad       = non_finite_weight();
    if (!bad.empty()) {
        return "training left values in " + bad + " that are not finite; the model is not saved";
    }
    // What llama_model_save_to_file writes, through a writer that checks it.
    llama_model_saver saver(model_);
    saver.add_kv_from_model();
    saver.add_tensors_from_model();
    const std::string why = write_gguf_checked(saver.gguf_ctx, path);
    return why.empty() ? why : std::string("cannot write ") + path + ": " + why;
}

// ---- random weights ----------------------------------------------------------------------------

std::string reinit_weights(llama_model * model, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float>              values;
    std::vector<uint16_t>           half;
    for (const auto & [name, t] : llama_internal_get_tensor_map(model)) {
        if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_BF16) {
            return name + " (" + ggml_type_name(t->type) + ")";
        }
        const int64_t n = ggml_nelements(t);
        values.resize((size_t) n);
        if (name.find("norm") != std::string::npos) {
            std::fill(values.begin(), values.end(), 1.0f);
        } else if (name.find(".bias") != std::string::npos) {
            std::fill(values.begin(), values.end(), 0.0f);
        } else {
            for (float & v : values) {
                v = normal(rng);
            }
        }
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
            continue;
        }
        half.resize((size_t) n);
        if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) half.data(), n);
        } else {
            ggml_fp32_to_bf16_row(values.data(), (ggml_bf16_t *) half.data(), n);
        }
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    }
    return std::string();
}

// ---- the whole-model trainer --------------------------------------------------------------

int orvex_train_full_run(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_train_full_config cfg, int32_t epochs) {
    if (!model || !ctx || !data_path || !output_path || !*output_path) {
        fprintf(stderr, "train-full: no model, context, data or output\n");
        return 1;
    }
    std::string refusal = learning_rate_refusal(cfg.lr, false);
    if (refusal.empty()) {
        refusal = full_training_refusal(model);
    }
    if (!refusal.empty()) {
        fprintf(stderr, "train-full: %s\n", refusal.c_str());
        return 1;
    }
    full_steps  trainer(model, ctx, cfg);
    std::string why = trainer.check_context();
    if (!why.empty()) {
        fprintf(stderr, "train-full: %s\n", why.c_str());
        return 1;
    }
    const uint32_t n_train = trainer.seq_tokens();

    std::string text;
    if (const char * failed = lora_read_training_bytes(data_path, text, why)) {
        fprintf(stderr, "train-full: %s %s: %s\n", failed, data_path, why.c_str());
        return 1;
    }
    const std::vector<llama_token> tokens = lora_tokenize_text(llama_model_get_vocab(model), text);
    if (tokens.size() < (size_t) n_train + 1) {
        fprintf(stderr, "train-full: %s has %zu tokens; one training sequence needs %u\n", data_path, tokens.size(),
                n_train + 1);
        return 1;
    }
    why = full_training_graph_refusal(model, tokens[0]);
    if (!why.empty()) {
        fprintf(stderr, "train-full: %s\n", why.c_str());
        return 1;
    }
    if (!trainer.start(tokens[0])) {
        fprintf(stderr, "train-full: the model does not decode\n");
        return 1;
    }
    for (const std::string & name : trainer.untrained()) {
        fprintf(stderr, "train-full: %s is not trained (the library leaves it out of training)\n", name.c_str());
    }
    const int64_t ndata    = (int64_t) (tokens.size() - 1) / n_train;
    const int32_t val_pct  = std::max(0, std::min(50, cfg.val_percent));
    const int64_t n_eval   = ndata > 1 ? ndata * val_pct / 100 : 0;
    const int32_t n_epochs = epochs > 1 ? epochs : 1;
    fprintf(stderr,
            "train-full: %zu tokens, %" PRId64 " sequences of %u (%" PRId64 " for evaluation), %d epoch%s, lr %.1e\n",
            tokens.size(), ndata, n_train, n_eval, n_epochs, n_epochs == 1 ? "" : "s", cfg.lr);
    double last_loss = NAN;
    for (int32_t e = 0; e < n_epochs; ++e) {
        const int64_t               t0   = ggml_time_us();
        const full_steps::step_hook hook = [&](int64_t k, int64_t n_steps, double loss) {
            if (cfg.log_every <= 0 || (k % cfg.log_every != 0 && k != n_steps)) {
                return;
            }
            fprintf(stderr, "train-full: epoch %d/%d, step %" PRId64 "/%" PRId64 ", loss %.4f, %.1f s\n", e + 1,
                    n_epochs, k, n_steps, loss, (ggml_time_us() - t0) / 1e6);
        };
        double eloss = NAN;
        last_loss    = trainer.pass(tokens.data(), tokens.size(), val_pct, hook, &eloss);
        if (n_eval > 0) {
            fprintf(stderr, "train-full: epoch %d/%d done, loss %.4f, eval loss %.4f\n", e + 1, n_epochs, last_loss,
                    eloss);
        } else {
            fprintf(stderr, "train-full: epoch %d/%d done, loss %.4f\n", e + 1, n_epochs, last_loss);
        }
        if (!std::isfinite(last_loss)) {
            break;
        }
    }
    if (!std::isfinite(last_loss)) {
        fprintf(stderr, "train-full: the loss is not finite (%f): training stopped; the model is not saved\n",
                last_loss);
        return 1;
    }
    if (!cfg.save_model) {
        return 0;
    }
    why = trainer.save(output_path);
    if (!why.empty()) {
        fprintf(stderr, "train-full: %s\n", why.c_str());
        return 1;
    }
    fprintf(stderr, "train-full: saved the trained model to %s\n", output_path);
    return 0;
}
