// pelloq bench: one greedy one-shot run on a fixed prompt, whose timing line is
// the result; and the library log callback every run installs.
#include "run_state.h"

#include "model_path.h"

namespace {

// Level of the last line that was not a continuation, so that continuation
// lines follow the line they continue.
enum ggml_log_level g_last_level = GGML_LOG_LEVEL_NONE;

}  // namespace

void error_log_callback(enum ggml_log_level level, const char * text, void * /*user_data*/) {
    if (level != GGML_LOG_LEVEL_CONT) {
        g_last_level = level;
    }
    if (level >= GGML_LOG_LEVEL_ERROR && g_last_level >= GGML_LOG_LEVEL_ERROR && text) {
        fputs(text, stderr);
    }
}

int cmd_bench(const std::string & model, int n_tokens, int n_gpu_layers, bool n_gpu_layers_given) {
    if (resolve_model_path(model).empty()) {
        fprintf(stderr, "Model not found: %s\n", model.c_str());
        return 2;
    }
    printf("Benchmarking: %s\n", model.c_str());
    printf("Tokens:       %d\n\n", n_tokens);

    run_options o{};
    o.model              = model;
    o.prompt             = "Write a comprehensive Python function that implements a binary search tree.";
    o.n_predict          = n_tokens;
    o.flash_attn         = true;
    o.offload_budget     = 0;
    o.n_gpu_layers       = n_gpu_layers;
    o.n_ctx              = 0;
    o.seed               = 42;
    o.temperature        = 0.0f;
    o.opt_a              = 0.0f;
    o.opt_b              = 0.0f;
    o.n_gpu_layers_given = n_gpu_layers_given;
    o.draft_n            = 4;
    o.dm                 = 4;
    return cmd_run(o);
}
