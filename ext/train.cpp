// Training in the inference library: the whole-model trainer over ggml-opt,
// the chunked trainer this build does not have and the evaluation callbacks.
// The combined trainer is in combined_train.cpp; LoRA adapters built from
// tensors the caller owns are in lora/.
#include "orvex_train.h"

#include "lora_adapter.h"

#include "ggml-opt.h"
#include "ggml.h"

// The exported tensor map (an internal header) is the only way to every
// weight by name. Full training also changes the model's training context
// length (llama_opt_init sets it), which is put back before the model is saved.
#include "llama-model.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool passive_eval_cb(ggml_tensor *, bool ask, void *) {
    // Asked whether to observe a tensor: no. Shown one anyway: go on.
    return !ask;
}

bool read_whole(const char * path, std::string & out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

struct full_progress {
    const orvex_train_full_config * cfg   = nullptr;
    int32_t                         epoch = 0;
    int32_t                         n_epochs = 0;
    int64_t                         steps    = 0;   // optimizer steps of this epoch so far
    int64_t                         n_steps  = 0;   // of each epoch
};

full_progress * g_progress = nullptr;  // the one running trainer's progress (callbacks carry no user data)

void full_train_cb(bool train, ggml_opt_context_t, ggml_opt_dataset_t, ggml_opt_result_t result, int64_t, int64_t,
                   int64_t t_start_us) {
    // The library's batch numbers count micro-batches of the whole context,
    // not the sequences trained: the trainer keeps its own count.
    if (!train || !g_progress) {
        return;
    }
    const int64_t k     = ++g_progress->steps;
    const int32_t every = g_progress->cfg->log_every;
    if (every <= 0 || (k % every != 0 && k != g_progress->n_steps)) {
        return;
    }
    double loss = 0, unc = 0;
    ggml_opt_result_loss(result, &loss, &unc);
    const double secs = (ggml_time_us() - t_start_us) / 1e6;
    fprintf(stderr, "train-full: epoch %d/%d, step %" PRId64 "/%" PRId64 ", loss %.4f, %.1f s\n",
            g_progress->epoch + 1, g_progress->n_epochs, k, g_progress->n_steps, loss, secs);
}

ggml_opt_optimizer_params full_opt_pars(void * ud) {
    const auto * cfg = (const orvex_train_full_config *) ud;
    ggml_opt_optimizer_params p = ggml_opt_get_default_optimizer_params(nullptr);
    p.adamw.alpha = cfg->lr;
    p.adamw.beta1 = cfg->beta1;
    p.adamw.beta2 = cfg->beta2;
    p.adamw.eps   = cfg->adam_eps;
    p.adamw.wd    = cfg->weight_decay;
    return p;
}

// True when path holds a GGUF file whose header and tensor table read back.
bool gguf_reads_back(const char * path) {
    gguf_init_params params = {/*no_alloc*/ true, /*ctx*/ nullptr};
    gguf_context * g = gguf_init_from_file(path, params);
    if (!g) {
        return false;
    }
    const bool ok = gguf_get_n_tensors(g) > 0;
    gguf_free(g);
    return ok;
}

}  // namespace

ggml_backend_sched_eval_callback orvex_chunked_get_callback() { return passive_eval_cb; }
ggml_backend_sched_eval_callback orvex_combined_get_callback() { return passive_eval_cb; }
ggml_backend_sched_eval_callback orvex_train_engine_get_callback() { return passive_eval_cb; }

int orvex_chunked_train(llama_model *, llama_context *, const char *, const char *, orvex_chunked_config) {
    fprintf(stderr, "[orvex] the chunked trainer is not part of this build; "
                    "train an adapter with --forward-only\n");
    return 1;
}

const char * orvex_train_full_blocker(const llama_model * model) {
    static thread_local std::string what;
    what.clear();
    if (!model) {
        return what.c_str();
    }
    const bool own_output = orvex_model_get_weight(model, "output.weight") != nullptr;
    for (const auto & [name, t] : llama_internal_get_tensor_map(model)) {
        if (t->type == GGML_TYPE_F32 || (own_output && name == "token_embd.weight")) {
            continue;
        }
        what = name + " (" + ggml_type_name(t->type) + ")";
        break;
    }
    return what.c_str();
}

int orvex_train_full_run(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_train_full_config cfg, int32_t epochs) {
    if (!model || !ctx || !data_path || !output_path || !*output_path) {
        fprintf(stderr, "train-full: no model, context, data or output\n");
        return 1;
    }
    const std::string blocker = orvex_train_full_blocker(model);
    if (!blocker.empty()) {
        fprintf(stderr,
                "train-full: full training needs F32 weights, and %s is not F32; "
                "convert the model to F32 or train a LoRA adapter with 'pelloq train'\n",
                blocker.c_str());
        return 1;
    }
    const uint32_t n_ctx    = llama_n_ctx(ctx);
    const uint32_t n_batch  = std::min(llama_n_batch(ctx), n_ctx);
    const uint32_t n_ubatch = std::min(llama_n_ubatch(ctx), n_batch);
    // The optimizer walks each sequence in whole batches of whole
    // micro-batches; one batch is the sequence length the caller asked for
    // (the context itself may be larger: the library rounds its size up).
    const uint32_t n_train = n_batch;
    if (n_train == 0 || n_ubatch == 0 || n_batch % n_ubatch != 0) {
        fprintf(stderr, "train-full: context of %u with batch %u and micro-batch %u cannot hold a training sequence\n",
                n_ctx, n_batch, n_ubatch);
        return 1;
    }

    std::string text;
    if (!read_whole(data_path, text)) {
        fprintf(stderr, "train-full: cannot open %s\n", data_path);
        return 1;
    }
    const std::vector<llama_token> tokens = lora_tokenize_text(llama_model_get_vocab(model), text);
    if (tokens.size() < (size_t) n_train + 1) {
        fprintf(stderr, "train-full: %s has %zu tokens; one training sequence needs %u\n", data_path, tokens.size(),
                n_train + 1);
        return 1;
    }
    // A data point is as long as the context, but only its first n_train
    // tokens (and their labels, one token further on) are trained; the rest
    // stays zero. Consecutive points follow each other without overlap.
    const int64_t ndata = (int64_t) (tokens.size() - 1) / n_train;
    ggml_opt_dataset_t dataset = ggml_opt_dataset_init(GGML_TYPE_I32, GGML_TYPE_I32, n_ctx, n_ctx, ndata, 1);
    {
        auto * data   = (llama_token *) ggml_opt_dataset_data(dataset)->data;
        auto * labels = (llama_token *) ggml_opt_dataset_labels(dataset)->data;
        memset(data, 0, (size_t) ndata * n_ctx * sizeof(llama_token));
        memset(labels, 0, (size_t) ndata * n_ctx * sizeof(llama_token));
        for (int64_t i = 0; i < ndata; ++i) {
            memcpy(data + i * n_ctx, tokens.data() + i * n_train, n_train * sizeof(llama_token));
            memcpy(labels + i * n_ctx, tokens.data() + i * n_train + 1, n_train * sizeof(llama_token));
        }
    }
    const int32_t val_pct = std::max(0, std::min(50, cfg.val_percent));
    const int64_t n_eval  = ndata > 1 ? ndata * val_pct / 100 : 0;
    const int64_t split   = ndata - n_eval;

    // The library hands its thread count to the compute backends only when it
    // decodes; one token makes the optimizer's graphs run with it too.
    {
        llama_token first = tokens[0];
        llama_batch one   = llama_batch_get_one(&first, 1);
        if (llama_decode(ctx, one) != 0) {
            fprintf(stderr, "train-full: the model does not decode\n");
            ggml_opt_dataset_free(dataset);
            return 1;
        }
        llama_memory_clear(llama_get_memory(ctx), true);
    }

    const uint32_t ctx_train_before = model->hparams.n_ctx_train;
    llama_opt_params lopt           = {};
    lopt.n_ctx_train                = n_train;
    lopt.param_filter               = llama_opt_param_filter_all;
    lopt.param_filter_ud            = nullptr;
    lopt.get_opt_pars               = full_opt_pars;
    lopt.get_opt_pars_ud            = &cfg;
    lopt.optimizer_type             = GGML_OPT_OPTIMIZER_TYPE_ADAMW;
    llama_opt_init(ctx, model, lopt);

    const int32_t n_epochs = epochs > 1 ? epochs : 1;
    fprintf(stderr, "train-full: %zu tokens, %" PRId64 " sequences of %u (%" PRId64 " for evaluation), %d epoch%s, lr %.1e\n",
            tokens.size(), ndata, n_train, n_eval, n_epochs, n_epochs == 1 ? "" : "s", cfg.lr);
    full_progress progress;
    progress.cfg      = &cfg;
    progress.n_epochs = n_epochs;
    progress.n_steps  = split;
    g_progress        = &progress;
    double last_loss  = NAN;
    for (int32_t e = 0; e < n_epochs; ++e) {
        progress.epoch               = e;
        progress.steps               = 0;
        ggml_opt_result_t res_train = ggml_opt_result_init();
        ggml_opt_result_t res_eval  = ggml_opt_result_init();
        llama_opt_epoch(ctx, dataset, res_train, res_eval, split, full_train_cb, nullptr);
        double loss = 0, unc = 0, eloss = 0;
        ggml_opt_result_loss(res_train, &loss, &unc);
        last_loss = loss;
        if (n_eval > 0) {
            ggml_opt_result_loss(res_eval, &eloss, &unc);
            fprintf(stderr, "train-full: epoch %d/%d done, loss %.4f, eval loss %.4f\n", e + 1, n_epochs, loss, eloss);
        } else {
            fprintf(stderr, "train-full: epoch %d/%d done, loss %.4f\n", e + 1, n_epochs, loss);
        }
        ggml_opt_result_free(res_train);
        ggml_opt_result_free(res_eval);
        if (!std::isfinite(loss)) {
            break;
        }
    }
    g_progress = nullptr;
    ggml_opt_dataset_free(dataset);
    model->hparams.n_ctx_train = ctx_train_before;

    if (!std::isfinite(last_loss)) {
        fprintf(stderr, "train-full: the loss is not finite (%f); the model is not saved\n", last_loss);
        return 1;
    }
    if (!cfg.save_model) {
        return 0;
    }
    // The saver reports no failure of its own: try the path first and read
    // the file back after.
    FILE * probe = fopen(output_path, "wb");
    if (!probe) {
        fprintf(stderr, "train-full: cannot write %s: %s\n", output_path, strerror(errno));
        return 1;
    }
    fclose(probe);
    llama_model_save_to_file(model, output_path);
    if (!gguf_reads_back(output_path)) {
        fprintf(stderr, "train-full: writing %s failed\n", output_path);
        return 1;
    }
    fprintf(stderr, "train-full: saved the trained model to %s\n", output_path);
    return 0;
}
