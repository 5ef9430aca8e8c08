// pelloq's training commands and service mode, run as the program: what they
// print, the files they write, their exit codes.
#include "child_process.h"
#include "e2e_util.h"
#include "fixture_models.h"
#include "logits_util.h"

#include "llama.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

const char * const k_text =
    "the quick brown fox jumps over the lazy dog and then runs away into the forest\n"
    "where many tall trees grow and the river flows past old stones toward the sea\n";

bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

bool exists(const std::string & path) { return access(path.c_str(), F_OK) == 0; }

// How far the adapter file moves the dense model's logits over the first
// tokens of k_text: the largest difference, or -1 when the model, a context,
// the adapter or a decode cannot be had (llama.cpp refuses the file, say).
double adapter_logit_change(const std::string & adapter_path) {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model * m = llama_model_load_from_file(fixtures::model_path("dense").c_str(), llama_model_default_params());
    if (m == nullptr) {
        return -1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 64;
    cp.n_batch              = 64;
    cp.n_threads            = 1;
    cp.n_threads_batch      = 1;
    llama_context *      ctx = llama_init_from_model(m, cp);
    llama_adapter_lora * a   = llama_adapter_lora_init(m, adapter_path.c_str());
    double               d   = -1;
    std::vector<llama_token> seq(64);
    const int32_t n = llama_tokenize(llama_model_get_vocab(m), k_text, (int32_t) strlen(k_text), seq.data(),
                                     (int32_t) seq.size(), true, false);
    seq.resize(n > 16 ? 16 : (n > 0 ? n : 0));
    if (ctx != nullptr && a != nullptr && !seq.empty()) {
        const std::vector<float> plain = sequence_logits(ctx, seq);
        float one = 1.0f;
        if (llama_set_adapters_lora(ctx, &a, 1, &one) == 0) {
            const std::vector<float> adapted = sequence_logits(ctx, seq);
            if (!plain.empty() && adapted.size() == plain.size()) {
                d = 0;
                for (size_t i = 0; i < plain.size(); ++i) {
                    d = std::max(d, (double) std::fabs(adapted[i] - plain[i]));
                }
            }
        }
        llama_set_adapters_lora(ctx, nullptr, 0, nullptr);
    }
    if (a != nullptr) {
        llama_adapter_lora_free(a);
    }
    llama_free(ctx);
    llama_model_free(m);
    return d;
}

class PelloqTrain : public PelloqRun {
  protected:
    // ggml's worker threads wait without spinning: other tests share the cores.
    run_result run_env(const std::vector<std::string> & args, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            {"HOME", home.path()},
            {"PATH", "/usr/bin:/bin"},
            {"OMP_WAIT_POLICY", "passive"},
            {"PELLOQ_TEST_FIXED_DIRS", sys / "data" + ":" + sys / "data/models" + ":" + sys / "models"}};
        for (auto & [k, v] : extra) {
            env[k] = v;
        }
        return run_program(PELLOQ_SANDBOX_EXE, args, env, home.path());
    }
};

// pelloq --service with `input` on its standard input (closed after it).
struct service_run {
    int         status = -1;
    std::string err;
};

service_run run_service(const std::string & input, const std::vector<std::pair<std::string, std::string>> & env = {},
                        const std::vector<std::string> & extra_args = {}, const std::string & exe = PELLOQ_EXE) {
    temp_dir io;
    int      in[2];
    EXPECT_EQ(pipe(in), 0);
    const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    vantrel_common::child_options opts;
    opts.stdin_fd  = in[0];
    opts.stdout_fd = open("/dev/null", O_WRONLY);
    opts.stderr_fd = err;
    opts.env_set   = env;
    opts.env_set.push_back({"OMP_WAIT_POLICY", "passive"});
    std::vector<std::string> argv = {exe, "--service"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    vantrel_common::child_process child;
    EXPECT_TRUE(child.start(argv, opts)) << child.error();
    close(in[0]);
    close(opts.stdout_fd);
    close(err);
    if (!input.empty()) {
        EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t) input.size());
    }
    close(in[1]);
    service_run r;
    const auto done = child.wait_for(std::chrono::seconds(120));
    if (!done) {
        child.kill_and_wait();
        ADD_FAILURE() << "service mode did not end";
        return r;
    }
    r.status = done->status();
    r.err    = read_text(io / "err");
    return r;
}

}  // namespace

TEST_F(PelloqTrain, ForwardOnlyTrainingWritesTheAdapter) {
    write_text(home / "data.txt", std::string(k_text) + "\n" + k_text + k_text + k_text + k_text);
    const run_result r = run_env({"train", fixtures::model_path("dense"), "--data", "data.txt", "--forward-only",
                                  "--seq-len", "64", "--epochs", "2", "--output", "a.gguf"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string & line : {
             "Training LoRA adapter for: " + fixtures::model_path("dense") + "\n",
             std::string("  (Quantized models train via LoRA — achieves 92-99% of full fine-tuning quality)\n"),
             std::string("Training: direct mode\n"),
             std::string("load_training_data: 3 sequences of length 64\n"),
             std::string("adapter: 4 LoRA layers, rank=32, 0.01 M trainable params\n"),
             std::string("\n=== Training ===\n  Data: data.txt (3 sequences x 64 tokens)\n  Epochs: 2\n"
                         "  LR: 2.0e-05, Rank: 32\n  Output: a.gguf\n============================\n\n"),
             std::string("  epoch 1/2, step 1/3, loss: "),
             std::string("Epoch 2/2 complete. avg_loss="),
             std::string("saved 4 adapter layers (rank=32) to a.gguf\n"),
             std::string("Training: step=6, loss="),
             std::string("\nTraining complete! LoRA saved to: a.gguf\n"),
         }) {
        EXPECT_TRUE(has(r.err, line)) << line << "\n--- in ---\n" << r.err;
    }
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(exists(home / "a.gguf"));
    // llama.cpp takes the file as an adapter of that model, and it changes the logits.
    EXPECT_GT(adapter_logit_change(home / "a.gguf"), 0.0);
}

TEST_F(PelloqTrain, CombinedAndChunkedRoads) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    run_result r = run_env({"train", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "32", "--rank",
                            "4", "--lr", "1e-3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "adapter written to lora_output.gguf\n")) << r.err;
    EXPECT_TRUE(has(r.err, "\nTraining complete! LoRA saved to: lora_output.gguf\n")) << r.err;
    ASSERT_TRUE(exists(home / "lora_output.gguf"));
    EXPECT_GT(adapter_logit_change(home / "lora_output.gguf"), 0.0);

    // The chunked trainer is not in this build: a failure, never "complete".
    r = run_env({"train", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "32", "--chunked",
                 "--output", "c.gguf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "the chunked trainer is not part of this build")) << r.err;
    EXPECT_FALSE(has(r.err, "Training complete!")) << r.err;
    EXPECT_FALSE(exists(home / "c.gguf"));
}

TEST_F(PelloqTrain, CommandErrorsAndValidation) {
    write_text(home / "data.txt", "one line\n\nthree\n");
    write_text(home / "junk.gguf", "not a model");
    struct tc {
        std::vector<std::string> args;
        int                      status;
        std::string              err;
    };
    const tc cases[] = {
        {{"train"}, 1, "Usage: pelloq train <model> --data <file> [options]\n       pelloq train validate --data <file>\n"},
        {{"train", "m"}, 1, "  -ngl <n>            GPU layers (default: auto)\n"},
        {{"train", "validate"}, 1, "Usage: pelloq train <model>"},
        {{"train", "validate", "--data", "data.txt"}, 0,
         "Validating training data: data.txt\n  Lines:  3\n  Size:   0.0 KB\n"
         "  Status: OK (plain text, ready for training)\n"},
        {{"train", "validate", "--data", "nope.txt"}, 1, "Error: cannot open nope.txt\n"},
        {{"train", "nosuchmodel", "--data", "data.txt"}, 1, "Model not found: nosuchmodel\n"},
        {{"train", "junk.gguf", "--data", "data.txt"}, 3,
         "Error: failed to load model: junk.gguf\n  Possible causes: insufficient GPU memory, unsupported format, or "
         "corrupted file\n"},
        {{"train-full"}, 1, "  --seq-len <n>       Sequence length (default: 512)\n"},
        {{"train-full", "nosuchmodel", "--data", "data.txt"}, 1, "Model not found: nosuchmodel\n"},
        {{"grow"}, 1,
         "Usage: pelloq grow <model> --add-expert --source-expert <id> [--output <path>] [--domain <name>]\n"},
        {{"grow", "data.txt", "--source-expert", "2"}, 1, "Error: --add-expert is required\n"},
        {{"grow", "data.txt", "--add-expert", "--source-expert", "-1"}, 1, "Error: --source-expert <id> is required\n"},
        {{"grow", "nosuchmodel", "--add-expert", "--source-expert", "1"}, 1, "Model not found: nosuchmodel\n"},
        {{"grow", "data.txt", "--add-expert", "--source-expert", "1"}, 1,
         "Error: pelloq_grow.py not found. Place it in scripts/ directory.\n"},
    };
    for (const tc & c : cases) {
        const run_result r = run_env(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size() << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
    }
}

TEST_F(PelloqTrain, FullTrainingWritesAModelAndRefusesF16) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    run_result r = run_env({"train-full", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "16",
                            "--lr", "1e-3", "--output", "trained.gguf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "train-full: saved the trained model to trained.gguf\n")) << r.err;
    r = run_env({"show", home / "trained.gguf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Architecture:  qwen2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Context:       4096 tokens\n")) << r.out;

    // The default output name, and an F16 model refused before any training.
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = LLAMA_FTYPE_MOSTLY_F16;
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), (home / "f16.gguf").c_str(), &qp), 0u);
    r = run_env({"train-full", "f16.gguf", "--data", "data.txt", "--seq-len", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "full training needs F32 weights")) << r.err;
    EXPECT_FALSE(exists(home / "model_trained.gguf"));
}

TEST_F(PelloqTrain, GrowRunsTheScriptWithEveryArgumentIntact) {
    // A stand-in interpreter: writes each argument it gets on a line of its
    // own, between brackets, and ends with 7.
    make_dirs(home / "bin");
    make_dirs(home / "scripts");
    write_text(home / "bin/python3",
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\nexit 7\n");
    chmod((home / "bin/python3").c_str(), 0755);
    write_text(home / "scripts/pelloq_grow.py", "# stub\n");
    const std::string model = home / "my \"odd\" model.v1";
    write_text(model, "x");
    const run_result r = run_env({"grow", model, "--add-expert", "--source-expert", "3", "--domain", "law & 'order'"},
                                 {{"PATH", home / "bin" + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string out = home / "my \"odd\" model_grown.v1";
    EXPECT_TRUE(has(r.err, "[pelloq] Growing model: python3 scripts/pelloq_grow.py " + model)) << r.err;
    EXPECT_EQ(read_text(home / "args.txt"), "[scripts/pelloq_grow.py]\n[" + model +
                                                "]\n[--add-expert]\n[--source-expert]\n[3]\n[--output]\n[" + out +
                                                "]\n[--domain]\n[law & 'order']\n");
}

TEST(PelloqService, ErrorLines) {
    struct tc {
        std::string input;
        int         status;
        std::string err;
    };
    const tc cases[] = {
        {"", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n"},
        {"\n", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n"},
        {"{\"command\":\"train\"}\n", 1, "{\"event\":\"error\",\"message\":\"missing model or data in config\"}\n"},
        {"{\"command\":\"x\\\\y\"}\n", 1, "{\"event\":\"error\",\"message\":\"unknown service command: x\\\\\\\\y\"}\n"},
        {"{\"model\":\"/no/such.gguf\",\"data\":\"d.txt\"}", 3,
         "{\"event\":\"error\",\"message\":\"failed to load model: /no/such.gguf (insufficient GPU memory, "
         "unsupported format, or corrupted file)\"}\n"},
    };
    for (const tc & c : cases) {
        const service_run r = run_service(c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
    }
}

TEST(PelloqService, HelpEndsBeforeServiceMode) {
    const service_run r = run_service("{\"command\":\"nothing\"}\n", {}, {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(PelloqService, ArgumentsAreHiddenWhileItWaits) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    vantrel_common::child_options opts;
    opts.stdin_fd  = in[0];
    opts.stderr_fd = open("/dev/null", O_WRONLY);
    vantrel_common::child_process child;
    ASSERT_TRUE(child.start({PELLOQ_EXE, "--service", "--data", "secret-path.txt"}, opts));
    close(in[0]);
    close(opts.stderr_fd);
    const std::string proc = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    std::string       seen;
    for (int i = 0; i < 500; ++i) {
        seen = read_text(proc);
        seen.erase(seen.find_last_not_of('\0') + 1);
        if (seen == "pelloq") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, "pelloq");
    close(in[1]);
    const auto done = child.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status(), 1);
}

TEST(PelloqService, TrainLineWritesTheAdapter) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    const service_run r = run_service("{\"command\":\"train\",\"model\":\"" + fixtures::model_path("dense") +
                                      "\",\"data\":\"" + (d / "data.txt") + "\",\"output\":\"" + (d / "svc.gguf") +
                                      "\",\"seq_len\":32,\"rank\":4,\"lr\":1e-3,\"max_steps\":2}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "{\"event\":\"done\",\"steps\":2,")) << r.err;
    ASSERT_TRUE(exists(d / "svc.gguf"));
    EXPECT_GT(adapter_logit_change(d / "svc.gguf"), 0.0);
}

TEST(PelloqService, ServeStartsTheEngineWithoutTheRemovedVariables) {
    // A copy of pelloq with a stand-in engine beside it that records its
    // environment and arguments, then fails.
    temp_dir d;
    const std::string exe = d / "pelloq";
    {
        std::ifstream src(PELLOQ_EXE, std::ios::binary);
        std::ofstream dst(exe, std::ios::binary);
        dst << src.rdbuf();
    }
    chmod(exe.c_str(), 0755);
    write_text(d / "vantrel", "#!/bin/sh\nenv > \"$FAKE_OUT/env.txt\"\nprintf '%s\\n' \"$@\" > \"$FAKE_OUT/args.txt\"\nexit 9\n");
    chmod((d / "vantrel").c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> env = {{"FAKE_OUT", d.path()}};
    for (const char * name : {"ORVEX_MODEL_PATH", "ORVEX_DATA_PATH", "ORVEX_API_KEY", "OPENROUTER_API_KEY",
                              "OPENAI_API_KEY", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "CUDA_VISIBLE_DEVICES"}) {
        env.push_back({name, "secret-value"});
    }
    const service_run r =
        run_service("{\"command\":\"serve\",\"model\":\"" + fixtures::model_path("dense") + "\",\"port\":4321}\n",
                    env, {}, exe);
    EXPECT_NE(r.status, 0);
    const std::string seen = read_text(d / "env.txt");
    ASSERT_TRUE(has(seen, "FAKE_OUT=")) << r.err;
    EXPECT_FALSE(has(seen, "secret-value")) << seen;
    EXPECT_TRUE(has(read_text(d / "args.txt"), "--port\n4321\n"));
}
