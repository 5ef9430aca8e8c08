// pelloq's information commands read model headers only: `list` over a folder
// of 1,000 models and `show` of a 5 GiB model (sparse file, header written,
// data never touched) are timed as whole process runs of the pelloq program.
#include "gguf_builder.h"
#include "info_cmds.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string g_home;
std::string g_big_model;

// A llama-shaped header (16 layers, n_embd 1024, n_ff 2816, Q4_K weights)
// with its tensor descriptions; the file is then extended to its full size
// without writing data.
void write_model(const std::string & path, const std::string & name, int n_layer, int64_t n_embd, int64_t n_ff,
                 int64_t n_vocab) {
    gguf_builder b;
    b.str("general.architecture", "llama").str("general.name", name).u32("general.file_type", 15);
    b.u32("llama.block_count", (uint32_t) n_layer).u32("llama.embedding_length", (uint32_t) n_embd);
    b.u32("llama.feed_forward_length", (uint32_t) n_ff).u32("llama.attention.head_count", 16);
    b.u32("llama.attention.head_count_kv", 4).u32("llama.context_length", 32768);
    b.u32("llama.rope.dimension_count", 64).u32("llama.vocab_size", (uint32_t) n_vocab);
    b.tensor("token_embd.weight", { n_embd, n_vocab }, GGML_TYPE_Q4_K);
    b.tensor("output_norm.weight", { n_embd });
    b.tensor("output.weight", { n_embd, n_vocab }, GGML_TYPE_Q6_K);
    for (int l = 0; l < n_layer; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        b.tensor(p + "attn_norm.weight", { n_embd });
        b.tensor(p + "ffn_norm.weight", { n_embd });
        b.tensor(p + "attn_q.weight", { n_embd, n_embd }, GGML_TYPE_Q4_K);
        b.tensor(p + "attn_k.weight", { n_embd, n_embd / 4 }, GGML_TYPE_Q4_K);
        b.tensor(p + "attn_v.weight", { n_embd, n_embd / 4 }, GGML_TYPE_Q6_K);
        b.tensor(p + "attn_output.weight", { n_embd, n_embd }, GGML_TYPE_Q4_K);
        b.tensor(p + "ffn_gate.weight", { n_embd, n_ff }, GGML_TYPE_Q4_K);
        b.tensor(p + "ffn_up.weight", { n_embd, n_ff }, GGML_TYPE_Q4_K);
        b.tensor(p + "ffn_down.weight", { n_ff, n_embd }, GGML_TYPE_Q6_K);
    }
    if (!b.write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

void set_size(const std::string & path, uint64_t size) {
    fs::resize_file(path, size);
}

int run_pelloq(const std::vector<std::string> & args) {
    std::vector<std::string> a = { PELLOQ_EXE };
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto & s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string home   = "HOME=" + g_home;
    std::string path   = "PATH=/usr/bin:/bin";
    char *      envp[] = { home.data(), path.data(), nullptr };

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, PELLOQ_EXE, &fa, nullptr, argv.data(), envp) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ListThousandModels(benchmark::State & state) {
    for (auto _ : state) {
        if (run_pelloq({ "list" }) != 0) {
            state.SkipWithError("pelloq list failed");
            break;
        }
    }
}
BENCHMARK(BM_ListThousandModels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShowFiveGiBModel(benchmark::State & state) {
    for (auto _ : state) {
        if (run_pelloq({ "show", g_big_model }) != 0) {
            state.SkipWithError("pelloq show failed");
            break;
        }
    }
}
BENCHMARK(BM_ShowFiveGiBModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// For scale: a real vocabulary makes a header far larger than the
// benchmark's models. Converters write "general.file_type" before the
// vocabulary (arg 0); llama-quantize moves it after it (arg 1), so that the
// scan walks every token. The full header parse is shown for comparison.
std::string g_vocab_early;
std::string g_vocab_late;

void BM_QuantLabelOfRealVocabHeader(benchmark::State & state) {
    const std::string & path = state.range(0) == 0 ? g_vocab_early : g_vocab_late;
    if (path.empty()) {
        state.SkipWithError("no ggml-vocab-qwen2.gguf in the llama.cpp tree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(quant_label(path));
    }
}
BENCHMARK(BM_QuantLabelOfRealVocabHeader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FullParseOfRealVocabHeader(benchmark::State & state) {
    if (g_vocab_late.empty()) {
        state.SkipWithError("no ggml-vocab-qwen2.gguf in the llama.cpp tree");
        return;
    }
    for (auto _ : state) {
        gguf_init_params p = { /*no_alloc =*/true, /*ctx =*/nullptr };
        gguf_context *   g = gguf_init_from_file(g_vocab_late.c_str(), p);
        benchmark::DoNotOptimize(g);
        gguf_free(g);
    }
}
BENCHMARK(BM_FullParseOfRealVocabHeader)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char ** argv) {
    char tmpl[] = "/tmp/pelloq-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        return 1;
    }
    g_home                   = tmpl;
    const std::string models = g_home + "/.pelloq/models";
    fs::create_directories(models);

    // 1,000 models of about 0.5B parameters at Q4_K_M sizes.
    const std::string first = models + "/model-0000-q4_k_m.gguf";
    write_model(first, "bench model", 16, 1024, 2816, 151936);
    for (int i = 1; i < 1000; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "/model-%04d-q4_k_m.gguf", i);
        fs::copy_file(first, models + name);
    }
    for (const auto & e : fs::directory_iterator(models)) {
        set_size(e.path().string(), 400ull << 20);
    }

    // One 5 GiB model: 48 layers, n_embd 4096, n_ff 14336.
    g_big_model = g_home + "/big.gguf";
    write_model(g_big_model, "big model", 48, 4096, 14336, 32000);
    set_size(g_big_model, 5ull << 30);

    const std::string vocab = std::string(LLAMA_MODELS_DIR) + "/ggml-vocab-qwen2.gguf";
    gguf_init_params  p     = { /*no_alloc =*/true, /*ctx =*/nullptr };
    if (gguf_context * g = gguf_init_from_file(vocab.c_str(), p)) {
        g_vocab_early = vocab;
        g_vocab_late  = g_home + "/vocab-late.gguf";
        gguf_set_val_u32(g, "general.file_type", 15);  // re-set keys move to the end
        gguf_write_to_file(g, g_vocab_late.c_str(), /*only_meta =*/true);
        gguf_free(g);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_home);
    return 0;
}
