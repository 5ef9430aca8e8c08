// Loads a model and creates the context vantrel-serve would create for the
// same options (no GPU: one thread per physical core), then prints the
// CLOCK_MONOTONIC time in nanoseconds at which the context was ready and exits.
//   bench-serve-llama-load MODEL N_PARALLEL CTX_PER_SLOT [N_UBATCH]
#include <common.h>
#include <llama.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

static void quiet(ggml_log_level, const char *, void *) {}

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL N_PARALLEL CTX_PER_SLOT [N_UBATCH]\n", argv[0]);
        return 2;
    }
    const int np     = std::atoi(argv[2]);
    const int ctx    = std::atoi(argv[3]);
    const int ubatch = argc > 4 ? std::atoi(argv[4]) : 512;
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers       = 99;
    llama_model * model   = llama_model_load_from_file(argv[1], mp);
    if (!model) {
        std::fprintf(stderr, "model did not load\n");
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = static_cast<uint32_t>(ctx) * static_cast<uint32_t>(np);
    cp.n_batch              = static_cast<uint32_t>(ubatch);
    cp.n_ubatch             = static_cast<uint32_t>(ubatch);
    cp.n_seq_max            = static_cast<uint32_t>(np);
    cp.n_threads            = common_cpu_get_num_math();
    cp.n_threads_batch      = cp.n_threads;
    llama_context * lctx    = llama_init_from_model(model, cp);
    if (!lctx) {
        std::fprintf(stderr, "context was not created\n");
        return 1;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
    llama_free(lctx);
    llama_model_free(model);
    return 0;
}
