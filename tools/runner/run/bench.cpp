// pelloq bench: one greedy one-shot run on a fixed prompt, whose timing line is
// the result.
#include "run_state.h"

#include "model_path.h"

// The lookup runs before anything is printed to standard output, so a bad name yields only an
// error. The result is 1 for an ambiguous name, 2 when no file was found, otherwise cmd_run's own
// status.
int cmd_bench(const std::string & model, int n_tokens, int n_gpu_layers, bool n_gpu_layers_given) {
    const model_lookup found = look_up_model(model);
    if (report_several_models(found, model)) {
        return 1;
    }
    if (found.path.empty()) {
        fprintf(stderr, "Model not found: %s\n", model.c_str());
        return 2;
    }
    printf("Benchmarking: %s\n", model.c_str());
    printf("Tokens:       %d\n\n", n_tokens);

    // Value-initialised, so members not assigned below do not hold leftover memory.
    run_options o{};
    // The name as typed is passed on, not the path found above.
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
