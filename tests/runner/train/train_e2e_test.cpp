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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char * const k_text = "the quick brown fox jumps over the lazy dog and then runs away into the forest\n"
                            "where many tall trees grow and the river flows past old stones toward the sea\n";

bool has(const std::string & text, const std::string & part) {
    return text.find(part) != std::string::npos;
}

bool exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

// How far the adapter file moves the dense model's logits over the first
// tokens of k_text: the largest difference, or -1 when the model, a context,
// the adapter or a decode cannot be had (llama.cpp refuses the file, say).
double adapter_logit_change(const std::string & adapter_path) {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model * m = llama_model_load_from_file(fixtures::model_path("dense").c_str(), llama_model_default_params());
    if (m == nullptr) {
        return -1;
    }
    llama_context_params cp      = llama_context_default_params();
    cp.n_ctx                     = 64;
    cp.n_batch                   = 64;
    cp.n_threads                 = 1;
    cp.n_threads_batch           = 1;
    llama_context *          ctx = llama_init_from_model(m, cp);
    llama_adapter_lora *     a   = llama_adapter_lora_init(m, adapter_path.c_str());
    double                   d   = -1;
    std::vector<llama_token> seq(64);
    const int32_t            n = llama_tokenize(llama_model_get_vocab(m), k_text, (int32_t) strlen(k_text), seq.data(),
                                                (int32_t) seq.size(), true, false);
    seq.resize(n > 16 ? 16 : (n > 0 ? n : 0));
    if (ctx != nullptr && a != nullptr && !seq.empty()) {
        const std::vector<float> plain = sequence_logits(ctx, seq);
        float                    one   = 1.0f;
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

// One JSON progress line of a trainer: its event and its numbers.
struct json_line {
    std::string text, event;

    double num(const std::string & key) const {
        const size_t at = text.find("\"" + key + "\":");
        return at == std::string::npos ? NAN : atof(text.c_str() + at + key.size() + 3);
    }
};

// The lines of err that are JSON objects with an "event".
std::vector<json_line> json_lines(const std::string & err) {
    std::vector<json_line> out;
    std::istringstream     in(err);
    for (std::string line; std::getline(in, line);) {
        const std::string key = "{\"event\":\"";
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        const size_t end = line.find('"', key.size());
        out.push_back({ line, line.substr(key.size(), end - key.size()) });
    }
    return out;
}

class PelloqTrain : public PelloqRun {
  protected:
    // ggml's worker threads wait without spinning: other tests share the cores.
    run_result run_env(const std::vector<std::string> & args, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            { "HOME", home.path() },
            { "PATH", "/usr/bin:/bin" },
            { "OMP_WAIT_POLICY", "passive" },
            { "PELLOQ_TEST_FIXED_DIRS", sys / "data" + ":" + sys / "data/models" + ":" + sys / "models" }
        };
        for (auto & [k, v] : extra) {
            env[k] = v;
        }
        return run_program(PELLOQ_SANDBOX_EXE, args, env, home.path());
    }

    // The same with every file the program writes limited to `blocks` of 512
    // bytes (`ulimit -f` in a shell that ignores SIGXFSZ, so that a write past
    // the limit fails with "File too large"; no root needed). Its standard
    // error reaches the log through a pipe, which the limit does not cut.
    run_result run_limited(const std::vector<std::string> & args, int blocks) {
        const std::string script = "{ ( trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                                   "; \"$0\" \"$@\"; echo $? >&3 ) 2>&1 | cat >&2; } 3>&1";
        std::vector<std::string> sh_args = { "-c", script, PELLOQ_SANDBOX_EXE };
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        run_result r = run_program("/bin/sh", sh_args,
                                   { { "HOME", home.path() },
                                     { "PATH", "/usr/bin:/bin" },
                                     { "OMP_WAIT_POLICY", "passive" },
                                     { "PELLOQ_TEST_FIXED_DIRS", sys / "data" } },
                                   home.path());
        r.status     = r.out.empty() ? -1 : atoi(r.out.c_str());
        return r;
    }

    // An F32 copy of a test model in HOME (whole-model training takes F32
    // weights only; the test models' token embeddings are F16).
    std::string f32_model(const std::string & name) {
        llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        const std::string           path = home / (name + "-f32.gguf");
        llama_model_quantize_params qp   = llama_model_quantize_default_params();
        qp.ftype                         = LLAMA_FTYPE_ALL_F32;
        EXPECT_EQ(llama_model_quantize(fixtures::model_path(name).c_str(), path.c_str(), &qp), 0u);
        return path;
    }

    // Runs a training that must fail (under a file-size limit of `blocks`,
    // none when 0) with --output o.gguf over good files at o.gguf and
    // o.gguf.phase1: exit 1, err in the log, both files byte for byte as they
    // were, no temporary beside them.
    void expect_failed_run(std::vector<std::string> args, int blocks, const std::string & err) {
        const std::string good(3000, 'g');
        const std::string what = args[0] + " " + args[2];
        write_text(home / "o.gguf", good);
        write_text(home / "o.gguf.phase1", good);
        args.insert(args.end(), { "--data", "data.txt", "--seq-len", "16", "--output", "o.gguf" });
        const run_result r = blocks > 0 ? run_limited(args, blocks) : run_env(args);
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, err)) << err << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(has(r.err, "Training complete!")) << what;
        EXPECT_EQ(read_text(home / "o.gguf"), good) << what;
        EXPECT_EQ(read_text(home / "o.gguf.phase1"), good) << what;
        EXPECT_EQ(names_starting(".o.gguf"), std::vector<std::string>{}) << what;
    }

    // The names in HOME that start with prefix.
    std::vector<std::string> names_starting(const std::string & prefix) {
        std::vector<std::string> out;
        for (const auto & e : std::filesystem::directory_iterator(home.path())) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) {
                out.push_back(n);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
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
    const int                     err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    vantrel_common::child_options opts;
    opts.stdin_fd  = in[0];
    opts.stdout_fd = open("/dev/null", O_WRONLY);
    opts.stderr_fd = err;
    opts.env_set   = env;
    opts.env_set.push_back({ "OMP_WAIT_POLICY", "passive" });
    std::vector<std::string> argv = { exe, "--service" };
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
    const auto  done = child.wait_for(std::chrono::seconds(120));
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
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--forward-only",
                                   "--seq-len", "64", "--epochs", "2", "--output", "a.gguf" });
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

TEST_F(PelloqTrain, CombinedRoad) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "32",
                                   "--rank", "4", "--lr", "1e-3" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "adapter written to lora_output.gguf\n")) << r.err;
    EXPECT_TRUE(has(r.err, "\nTraining complete! LoRA saved to: lora_output.gguf\n")) << r.err;
    ASSERT_TRUE(exists(home / "lora_output.gguf"));
    EXPECT_GT(adapter_logit_change(home / "lora_output.gguf"), 0.0);
}

TEST_F(PelloqTrain, ChunkedRoadCarriesOneAdapterThroughTheChunks) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += k_text;
    }
    write_text(home / "data.txt", text);
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--chunks", "3",
                                   "--seq-len", "32", "--rank", "4", "--json-progress", "--output", "c.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "\nTraining complete! LoRA saved to: c.gguf\n")) << r.err;
    // One line per step, each naming its chunk; the chunks in order, each
    // with at least one step; the steps counted across the chunks.
    const std::vector<json_line> lines = json_lines(r.err);
    std::vector<int>             step_chunk;
    int                          started = 0, ended = 0;
    for (const json_line & l : lines) {
        EXPECT_EQ(l.num("level"), 2) << l.text;
        if (l.event == "chunk") {
            EXPECT_EQ(l.num("chunk"), ++started) << l.text;
            EXPECT_EQ(l.num("chunks"), 3) << l.text;
        } else if (l.event == "progress") {
            EXPECT_EQ(l.num("chunk"), started) << l.text;
            EXPECT_EQ(l.num("step"), (double) step_chunk.size() + 1) << l.text;
            EXPECT_GT(l.num("loss"), 0) << l.text;
            step_chunk.push_back((int) l.num("chunk"));
        } else if (l.event == "chunk_done") {
            EXPECT_EQ(l.num("chunk"), ++ended) << l.text;
        } else {
            EXPECT_EQ(l.event, "done") << l.text;
            EXPECT_EQ(l.num("steps"), (double) step_chunk.size()) << l.text;
        }
    }
    EXPECT_EQ(started, 3);
    EXPECT_EQ(ended, 3);
    ASSERT_FALSE(step_chunk.empty());
    for (int c = 1; c <= 3; ++c) {
        EXPECT_NE(std::find(step_chunk.begin(), step_chunk.end(), c), step_chunk.end()) << "no step in chunk " << c;
    }

    // llama.cpp loads the adapter, and it changes what the model predicts.
    EXPECT_GT(adapter_logit_change(home / "c.gguf"), 1e-4);
}

TEST_F(PelloqTrain, FromScratchTrainsRandomWeightsChunkAfterChunk) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
        text += k_text;
    }
    write_text(home / "data.txt", text);
    run_result r = run_env({ "train", f32_model("dense"), "--data", "data.txt", "--from-scratch", "--chunks", "2",
                             "--seq-len", "16", "--json-progress", "--output", "s.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<double> losses, chunk_means;
    int                 chunks = 0;
    for (const json_line & l : json_lines(r.err)) {
        EXPECT_EQ(l.num("level"), 3) << l.text;
        chunks += l.event == "chunk";
        if (l.event == "progress") {
            losses.push_back(l.num("loss"));
        } else if (l.event == "chunk_done") {
            chunk_means.push_back(l.num("loss"));
        }
    }
    EXPECT_EQ(chunks, 2);
    ASSERT_GE(losses.size(), 8u) << r.err;
    ASSERT_EQ(chunk_means.size(), 2u) << r.err;
    // Random weights start near the loss of a uniform guess over the
    // vocabulary (ln 151936 is 11.93); training brings it down, and the
    // second chunk starts where the first left off.
    EXPECT_NEAR(losses.front(), 11.93, 0.5) << r.err;
    EXPECT_LT(losses.back(), losses.front() - 0.5) << r.err;
    EXPECT_LT(chunk_means[1], chunk_means[0]) << r.err;

    // The output is a whole model that runs.
    r = run_env({ "show", "s.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Architecture:  qwen2\n")) << r.out;
    r = run_env({ "run", "s.gguf", "the quick", "-n", "4", "--temp", "0" });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PelloqTrain, WholeModelRoadsRefuseWhatTheyCannotTrain) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = LLAMA_FTYPE_MOSTLY_F16;
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), (home / "f16.gguf").c_str(), &qp), 0u);
    const std::string moe = fixtures::model_path("moe");
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    const tc cases[] = {
        // ggml has no backward pass for the expert routing: refused, never an abort.
        { { "train-full", moe, "--data", "data.txt", "--seq-len", "32", "--output", "o.gguf" },
          "train-full: the model has expert layers (blk.0.ffn_" },
        // The recurrent layers' ops have none either: found in the model's graph before training.
        { { "train-full", f32_model("hybrid"), "--data", "data.txt", "--seq-len", "16", "--output", "o.gguf" },
          "train-full: the model's graph has " },
        // Every weight is trained: F16 token embeddings are named, never left as they are.
        { { "train-full", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "16", "--output",
            "o.gguf" },
          "train-full: full training needs F32 weights, and token_embd.weight (f16) is not F32" },
        { { "train", moe, "--data", "data.txt", "--from-scratch", "--seq-len", "32", "--output", "o.gguf" },
          "chunked: training from scratch trains the whole model: the model has expert layers" },
        { { "train", "f16.gguf", "--data", "data.txt", "--from-scratch", "--seq-len", "16", "--output", "o.gguf" },
          "chunked: training from scratch trains the whole model: full training needs F32 weights, and " },
    };
    for (const tc & c : cases) {
        const run_result r = run_env(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(has(r.err, "Training complete!")) << r.err;
        EXPECT_FALSE(exists(home / "o.gguf"));
    }
}

TEST_F(PelloqTrain, DataMustBeARegularFile) {
    // A FIFO nobody writes to, and a folder: refused at once, before any
    // model is loaded.
    ASSERT_EQ(mkfifo((home / "fifo").c_str(), 0644), 0);
    make_dirs(home / "folder");
    const std::string dense = fixtures::model_path("dense");
    for (const std::string data : { "fifo", "folder" }) {
        for (const std::vector<std::string> & args :
             std::vector<std::vector<std::string>>{ { "train", "validate", "--data", data },
                                                    { "train", dense, "--data", data, "--forward-only" },
                                                    { "train", dense, "--data", data, "--chunked" },
                                                    { "train-full", dense, "--data", data } }) {
            const run_result r = run_env(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << " " << data << "\n" << r.err;
            EXPECT_TRUE(has(r.err, "Error: cannot open " + data + "\n  not a regular file\n")) << r.err;
        }
    }
    // In service mode the trainer reads the file itself.
    const service_run s = run_service("{\"command\":\"train\",\"model\":\"" + dense + "\",\"data\":\"" +
                                      (home / "fifo") + "\",\"seq_len\":32,\"rank\":4,\"max_steps\":2}\n");
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(has(s.err, "not a regular file")) << s.err;
}

TEST_F(PelloqTrain, GrowAddsAnExpertThatRuns) {
    // The program the build made, with the growth script beside it.
    const std::string moe  = fixtures::model_path("moe");
    const auto        grow = [&](const std::vector<std::string> & args) {
        return run_program(PELLOQ_EXE, args, { { "HOME", home.path() }, { "PATH", "/usr/bin:/bin" } }, home.path());
    };
    run_result r = grow(
        { "grow", moe, "--add-expert", "--source-expert", "1", "--output", home / "grown.gguf", "--domain", "law" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "4 -> 5 experts")) << r.err;
    EXPECT_TRUE(has(r.err, "Written: " + home / "grown.gguf\n")) << r.err;  // the output given, not the temporary
    r = run_env({ "show", "grown.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Experts:       5 routed (2 active)")) << r.out;
    r = run_env({ "run", "grown.gguf", "hello", "-n", "6", "--temp", "0" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty()) << r.err;

    // Nothing left beside the output but the output.
    for (const auto & e : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
    }

    // The script's refusals come back as the command's exit status, with no
    // file. The program takes its own script (beside it), whatever the
    // working folder's scripts/ holds.
    const std::string own = (std::filesystem::path(PELLOQ_EXE).parent_path() / "scripts/pelloq_grow.py").string();
    make_dirs(home / "scripts");
    write_text(home / "scripts/pelloq_grow.py", "print('a foreign script ran')\n");
    struct tc {
        std::string model, source, err;
    };
    const tc cases[] = {
        { fixtures::model_path("dense"), "0", "is a dense model" },
        { moe, "4", "--source-expert 4 is out of range: the model has 4 experts (0-3)" },
    };
    for (const tc & c : cases) {
        r = grow({ "grow", c.model, "--add-expert", "--source-expert", c.source, "--output", home / "x.gguf" });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, "Growing model: python3 " + own + " ")) << r.err;
        EXPECT_FALSE(has(r.out + r.err, "a foreign script ran")) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(exists(home / "x.gguf"));
    }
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
        { { "train" },
          1,
          "Usage: pelloq train <model> --data <file> [options]\n       pelloq train validate --data <file>\n" },
        { { "train", "m" }, 1, "  -ngl <n>            GPU layers (default: auto)\n" },
        { { "train", "validate" }, 1, "Usage: pelloq train <model>" },
        { { "train", "validate", "--data", "data.txt" },
          0,
          "Validating training data: data.txt\n  Lines:  3\n  Size:   0.0 KB\n"
          "  Status: OK (plain text, ready for training)\n" },
        { { "train", "validate", "--data", "nope.txt" }, 1, "Error: cannot open nope.txt\n" },
        { { "train", "nosuchmodel", "--data", "data.txt" }, 1, "Model not found: nosuchmodel\n" },
        { { "train", "junk.gguf", "--data", "data.txt" },
          3,
          "Error: failed to load model: junk.gguf\n"
          "  Cause: it is not a GGUF file (it does not begin with the GGUF signature)\n" },
        { { "train-full" }, 1, "  --seq-len <n>       Sequence length (default: 512)\n" },
        { { "train-full", "nosuchmodel", "--data", "data.txt" }, 1, "Model not found: nosuchmodel\n" },
        { { "grow" },
          1,
          "Usage: pelloq grow <model> --add-expert --source-expert <id> [--output <path>] [--domain <name>]\n" },
        { { "grow", "data.txt", "--source-expert", "2" }, 1, "Error: --add-expert is required\n" },
        { { "grow", "data.txt", "--add-expert", "--source-expert", "-1" },
          1,
          "Error: --source-expert <id> is required\n" },
        { { "grow", "nosuchmodel", "--add-expert", "--source-expert", "1" }, 1, "Model not found: nosuchmodel\n" },
        { { "grow", "data.txt", "--add-expert", "--source-expert", "1" }, 1, "cannot read data.txt as a GGUF model" },
    };
    for (const tc & c : cases) {
        const run_result r = run_env(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size() << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
    }
}

TEST_F(PelloqTrain, FullTrainingWritesAModelAndRefusesF16) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    run_result r = run_env({ "train-full", f32_model("dense"), "--data", "data.txt", "--seq-len", "16", "--lr", "1e-3",
                             "--output", "trained.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "train-full: saved the trained model to trained.gguf\n")) << r.err;
    EXPECT_FALSE(has(r.err, "is not trained")) << r.err;
    r = run_env({ "show", home / "trained.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Architecture:  qwen2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Context:       4096 tokens\n")) << r.out;

    // The default output name, and an F16 model refused before any training.
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = LLAMA_FTYPE_MOSTLY_F16;
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), (home / "f16.gguf").c_str(), &qp), 0u);
    r = run_env({ "train-full", "f16.gguf", "--data", "data.txt", "--seq-len", "16" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "full training needs F32 weights")) << r.err;
    EXPECT_FALSE(exists(home / "model_trained.gguf"));
}

// A stand-in interpreter for grow: writes each argument it gets on a line
// of its own, between brackets, to args.txt, and the output name the script
// is to show to shown.txt; then, as GROW_MODE says, writes nothing, junk or
// the file GROW_MODEL to its --output, and ends with GROW_CODE (0).
static void write_grow_interpreter(const std::string & bin) {
    make_dirs(bin);
    write_text(bin + "/python3", "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n"
                                 "printf '%s' \"$PELLOQ_GROW_SHOWN_OUTPUT\" > shown.txt\n"
                                 "out=''; prev=''\n"
                                 "for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
                                 "case \"$GROW_MODE\" in\n"
                                 "  junk) printf 'not a model' > \"$out\" ;;\n"
                                 "  model) cat \"$GROW_MODEL\" > \"$out\" ;;\n"
                                 "esac\n"
                                 "exit ${GROW_CODE:-0}\n");
    chmod((bin + "/python3").c_str(), 0755);
}

TEST_F(PelloqTrain, GrowRunsTheScriptWithEveryArgumentIntact) {
    write_grow_interpreter(home / "bin");
    // A script in the working folder's scripts/ is not the program's own.
    make_dirs(home / "scripts");
    write_text(home / "scripts/pelloq_grow.py", "# foreign\n");
    const std::string model = home / "my \"odd\" model.v1";
    write_text(model, "x");
    const run_result r = run_env({ "grow", model, "--add-expert", "--source-expert", "3", "--domain", "law & 'order'" },
                                 { { "PATH", home / "bin" + ":/usr/bin:/bin" }, { "GROW_CODE", "7" } });
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string out  = home / "my \"odd\" model_grown.v1";
    const std::string args = read_text(home / "args.txt");
    // The script: this program's own (the sandboxed build has none beside
    // it: the source tree's), never the working folder's.
    const std::string script = args.substr(1, args.find("]\n") - 1);
    EXPECT_NE(script, "scripts/pelloq_grow.py");
    EXPECT_EQ(script.rfind('/', 0), 0u) << script;
    EXPECT_EQ(read_text(script), read_text(std::filesystem::path(PELLOQ_EXE).parent_path() / "scripts/pelloq_grow.py"));
    EXPECT_TRUE(has(r.err, "[pelloq] Growing model: python3 " + script + " " + model)) << r.err;
    // The output is a temporary name beside the one asked for; the script
    // is told which one to name.
    const std::string tmp_start = "]\n[--output]\n[" + home.path() + "/.pelloq-grow-";
    EXPECT_EQ(args.rfind("[" + script + "]\n[" + model + "]\n[--add-expert]\n[--source-expert]\n[3]\n[--output]\n[", 0),
              0u)
        << args;
    EXPECT_NE(args.find(tmp_start), std::string::npos) << args;
    EXPECT_NE(args.find(".tmp]\n[--domain]\n[law & 'order']\n"), std::string::npos) << args;
    EXPECT_EQ(read_text(home / "shown.txt"), out);
    // A failed run leaves no temporary and no output.
    EXPECT_FALSE(exists(out));
    for (const auto & e : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
    }
}

// After a script that says it succeeded, the output must be a GGUF model:
// otherwise grow says why and exits 1, and the file at --output is left as
// it was (a model is written beside it and renamed over it only once it
// checks out).
TEST_F(PelloqTrain, GrowChecksWhatTheScriptWrote) {
    write_grow_interpreter(home / "bin");
    const std::string model = fixtures::model_path("moe");
    const std::string out   = home / "grown.gguf";
    write_text(out, "the good model of yesterday");
    struct tc {
        const char * mode;
        int          status;
        std::string  err;
    } cases[] = {
        { "nothing", 1, "ended without writing a grown model (it is empty); " + out + " is left as it was\n" },
        { "junk", 1, "ended without writing a grown model (it does not begin with the GGUF magic)" },
        { "model", 0, "" },
    };
    for (const tc & c : cases) {
        const run_result r =
            run_env({ "grow", model, "--add-expert", "--source-expert", "1", "--output", out },
                    { { "PATH", home / "bin" + ":/usr/bin:/bin" }, { "GROW_MODE", c.mode }, { "GROW_MODEL", model } });
        EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.mode << "\n" << r.err;
        EXPECT_EQ(read_text(out), c.status == 0 ? read_text(model) : "the good model of yesterday") << c.mode;
        for (const auto & e : std::filesystem::directory_iterator(home.path())) {
            EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
        }
    }
    // An output that is no regular file is refused before the script runs.
    make_dirs(home / "folder.gguf");
    const run_result r = run_env({ "grow", model, "--add-expert", "--source-expert", "1", "--output", "folder.gguf" },
                                 { { "PATH", home / "bin" + ":/usr/bin:/bin" } });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Error: cannot write folder.gguf: it exists and is not a regular file\n")) << r.err;
}

TEST(PelloqService, ErrorLines) {
    struct tc {
        std::string input;
        int         status;
        std::string err;
    };
    const tc cases[] = {
        { "", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n" },
        { "\n", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n" },
        { "{\"command\":\"train\"}\n", 1, "{\"event\":\"error\",\"message\":\"missing model or data in config\"}\n" },
        // The command as decoded (x\y), escaped again in the error line.
        { "{\"command\":\"x\\\\y\"}\n", 1, "{\"event\":\"error\",\"message\":\"unknown service command: x\\\\y\"}\n" },
        { "{\"model\":\"/no/such.gguf\",\"data\":\"d.txt\"}", 3,
          "{\"event\":\"error\",\"message\":\"failed to load model: /no/such.gguf (the file does not exist)\"}\n" },
    };
    for (const tc & c : cases) {
        const service_run r = run_service(c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
    }
}

TEST(PelloqService, HelpEndsBeforeServiceMode) {
    const service_run r = run_service("{\"command\":\"nothing\"}\n", {}, { "-h" });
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
    ASSERT_TRUE(child.start({ PELLOQ_EXE, "--service", "--data", "secret-path.txt" }, opts));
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

// The line as Python's json.dumps writes it (blanks after colons and
// commas), with a nested member that holds other keys and an output name
// holding an escaped quote: it trains, and writes the file it names.
TEST(PelloqService, TrainLineWritesTheAdapter) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    const service_run r =
        run_service("{\"meta\": {\"command\": \"serve\", \"port\": 1}, \"command\": \"train\", \"model\": \"" +
                    fixtures::model_path("dense") + "\", \"data\": \"" + (d / "data.txt") + "\", \"output\": \"" +
                    (d / "svc\\\"1.gguf") + "\", \"seq_len\": 32, \"rank\": 4, \"lr\": 1e-3, \"max_steps\": 2}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "{\"event\":\"done\",\"steps\":2,")) << r.err;
    ASSERT_TRUE(exists(d / "svc\"1.gguf"));
    EXPECT_FALSE(exists(d / "svc\\"));
    EXPECT_GT(adapter_logit_change(d / "svc\"1.gguf"), 0.0);
}

// The model's own bounds hold for a service line as for the command line: a
// sequence longer than the model's context or a rank beyond its weights is
// refused after the load, before anything is allocated for training.
TEST(PelloqService, TrainLineIsHeldToTheModelsBounds) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    for (const std::string & members :
         { std::string("\"seq_len\":2147483647,\"rank\":4"), std::string("\"seq_len\":32,\"rank\":1000000") }) {
        const service_run r =
            run_service("{\"command\":\"train\",\"model\":\"" + fixtures::model_path("dense") + "\",\"data\":\"" +
                        (d / "data.txt") + "\",\"output\":\"" + (d / "o.gguf") + "\"," + members + "}\n");
        EXPECT_EQ(r.status, 1) << members << "\n" << r.err;
        EXPECT_TRUE(
            has(r.err, members.find("2147483647") != std::string::npos ? "--seq-len 2147483647" : "--rank 1000000"))
            << r.err;
        EXPECT_FALSE(exists(d / "o.gguf"));
    }
}

TEST(PelloqService, ServeStartsTheEngineWithoutTheRemovedVariables) {
    // A copy of pelloq with a stand-in engine beside it that records its
    // environment and arguments, then fails.
    temp_dir          d;
    const std::string exe = d / "pelloq";
    {
        std::ifstream src(PELLOQ_EXE, std::ios::binary);
        std::ofstream dst(exe, std::ios::binary);
        dst << src.rdbuf();
    }
    chmod(exe.c_str(), 0755);
    write_text(d / "vantrel",
               "#!/bin/sh\nenv > \"$FAKE_OUT/env.txt\"\nprintf '%s\\n' \"$@\" > \"$FAKE_OUT/args.txt\"\nexit 9\n");
    chmod((d / "vantrel").c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> env = { { "FAKE_OUT", d.path() } };
    for (const char * name : { "ORVEX_MODEL_PATH", "ORVEX_DATA_PATH", "ORVEX_API_KEY", "OPENROUTER_API_KEY",
                               "OPENAI_API_KEY", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "CUDA_VISIBLE_DEVICES" }) {
        env.push_back({ name, "secret-value" });
    }
    const std::string port = std::to_string(free_loopback_port());
    const service_run r    = run_service(
           "{\"command\":\"serve\",\"model\":\"" + fixtures::model_path("dense") + "\",\"port\":" + port + "}\n", env, {},
           exe);
    EXPECT_NE(r.status, 0);
    const std::string seen = read_text(d / "env.txt");
    ASSERT_TRUE(has(seen, "FAKE_OUT=")) << r.err;
    EXPECT_FALSE(has(seen, "secret-value")) << seen;
    // The model file comes through the environment, not the command line.
    EXPECT_TRUE(has(seen, "LLAMA_ARG_MODEL=" + fixtures::model_path("dense") + "\n")) << seen;
    const std::string args = read_text(d / "args.txt");
    EXPECT_TRUE(has(args, "--port\n" + port + "\n"));
    EXPECT_FALSE(has(args, fixtures::model_path("dense"))) << args;
    EXPECT_FALSE(has(args, "-m\n")) << args;
}

// ---- what training refuses and what a failure leaves ------------------------------------

TEST_F(PelloqTrain, FailingSavesLeaveTheFileThatWasThere) {
    // Each road's output cannot be written whole under a file-size limit:
    // exit 1 with the reason, the file already at --output byte for byte as
    // it was, no temporary left beside it.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    const std::string f32   = f32_model("dense");
    struct tc {
        std::vector<std::string> args;
        int                      blocks;  // of 512 bytes: the adapters are about 9 KB, the models 85 MB
        std::string              err;
    };
    const tc cases[] = {
        { { "train", dense, "--forward-only", "--rank", "4" }, 8, "failed to write the adapter to o.gguf: " },
        { { "train", dense, "--rank", "4" }, 8, "combined: cannot write the adapter to o.gguf: " },
        { { "train", dense, "--chunks", "2", "--rank", "4" }, 8, "chunked: cannot write the adapter to o.gguf: " },
        { { "train", dense, "--from-scratch", "--combined", "--warmup-steps", "1", "--rank", "4" },
          8,
          "combined: cannot write the adapter to o.gguf.phase1: " },
        { { "train-full", f32 }, 20000, "train-full: cannot write o.gguf: " },
        { { "train", f32, "--from-scratch", "--chunks", "2" }, 20000, "chunked: cannot write o.gguf: " },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--lr", "1e-3" });
        expect_failed_run(args, c.blocks, c.err + "writing failed: File too large\n");
    }
}

TEST_F(PelloqTrain, LearningRatesOutsideTheRangeAreRefusedBeforeLoading) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    for (const std::string command : { "train", "train-full" }) {
        for (const std::string lr : { "0", "-1", "nan", "inf", "-inf", "1e-60" }) {
            const run_result r = run_env(
                { command, fixtures::model_path("dense"), "--data", "data.txt", "--lr", lr, "--output", "o.gguf" });
            EXPECT_EQ(r.status, 1) << command << " " << lr << "\n" << r.err;
            // What is no number at all the option reader refuses; a number
            // out of range the trainer's own check.
            const bool number = lr != "nan" && lr != "inf" && lr != "-inf";
            EXPECT_TRUE(has(r.err, number ? "Error: --lr must be a finite number above 0 (it is "
                                          : "Invalid --lr: " + lr + " (expected a finite number)"))
                << r.err;
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << lr << ": the model was loaded";
            EXPECT_FALSE(exists(home / "o.gguf"));
        }
    }
}

TEST_F(PelloqTrain, ALossThatTurnsNaNStopsTrainingAndWritesNothing) {
    // A learning rate of 1e30 is a number above 0; after a step or two the
    // weights are so large that the loss is infinite or NaN.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    const std::string f32   = f32_model("dense");
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    const tc cases[] = {
        { { "train", dense, "--forward-only", "--rank", "4" }, "train: the loss is not finite (" },
        { { "train", dense, "--rank", "4" }, "combined: the loss is not finite (" },
        { { "train", dense, "--chunks", "2", "--rank", "4" }, "chunked: the loss is not finite (" },
        { { "train-full", f32 }, "train-full: the loss is not finite (" },
        { { "train", f32, "--from-scratch", "--chunks", "2" }, "chunked: the loss is not finite: training stopped" },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--lr", "1e30" });
        expect_failed_run(args, 0, c.err);
    }
}

TEST_F(PelloqTrain, OutputsAreCheckedBeforeTraining) {
    // Refused before the model is loaded, never waited on (a FIFO with no
    // reader would block the save for ever).
    write_text(home / "data.txt", std::string(k_text) + k_text);
    ASSERT_EQ(mkfifo((home / "fifo").c_str(), 0644), 0);
    make_dirs(home / "folder");
    const std::string dense = fixtures::model_path("dense");
    struct tc {
        std::string output, why;
    };
    const tc cases[] = {
        { "fifo", "it is not a regular file" },
        { "folder", "it is a folder" },
        { "missing/o.gguf", "its folder missing: No such file or directory" },
        { "data.txt", "it is the training data" },
        { dense, "it is the model being trained" },
    };
    for (const std::string command : { "train", "train-full" }) {
        for (const tc & c : cases) {
            const run_result r = run_env({ command, dense, "--data", "data.txt", "--output", c.output });
            EXPECT_EQ(r.status, 1) << command << " " << c.output << "\n" << r.err;
            EXPECT_TRUE(has(r.err, "Error: cannot write " + c.output + "\n  " + c.why + "\n")) << r.err;
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << c.output << ": the model was loaded";
        }
    }
    // The warm-up's file beside the output, on the road that writes one.
    ASSERT_EQ(mkfifo((home / "a.gguf.phase1").c_str(), 0644), 0);
    const run_result r =
        run_env({ "train", dense, "--data", "data.txt", "--from-scratch", "--combined", "--output", "a.gguf" });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Error: cannot write a.gguf.phase1\n  it is not a regular file\n")) << r.err;
    EXPECT_EQ(read_text(home / "data.txt"), std::string(k_text) + k_text);
}

TEST_F(PelloqTrain, SeqLenAndRankAreBoundByTheModelBeforeAllocating) {
    // The sizes that took gigabytes are refused after the model's header is
    // known and before its training context is made.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    const tc cases[] = {
        { { "train", dense, "--seq-len", "2147483647" },
          "Error: --seq-len 2147483647 is longer than the model's context (4096 tokens)\n" },
        { { "train-full", f32_model("dense"), "--seq-len", "2147483647" },
          "Error: --seq-len 2147483647 is longer than the model's context (4096 tokens)\n" },
        { { "train", dense, "--rank", "1000000" },
          "Error: --rank 1000000 is larger than the model's adapted weights allow (at most 32)\n" },
        { { "train", dense, "--chunks", "2", "--rank", "33" },
          "Error: --rank 33 is larger than the model's adapted weights allow (at most 32)\n" },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--data", "data.txt", "--output", "o.gguf" });
        const run_result r = run_env(args);
        EXPECT_EQ(r.status, 1) << c.args[2] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(has(r.err, "llama_context")) << "a context was made";
        EXPECT_FALSE(exists(home / "o.gguf"));
    }
}

TEST_F(PelloqTrain, TrainRefusesWhatValidateRefusesInTheSameWords) {
    std::string random_bytes;
    uint32_t    x = 12345;
    for (int i = 0; i < 4096; ++i) {
        x = x * 1103515245u + 12345u;
        random_bytes += (char) (x >> 24);
    }
    struct tc {
        std::string name, bytes, why;
    };
    const tc cases[] = {
        { "empty.txt", "", "it is empty" },
        { "blank.txt", "\n\n\n", "it holds no text: every line is empty" },
        { "nul.bin", std::string(4096, '\0'), "it is not text: it holds a NUL byte (at byte 0)" },
        { "random.bin", random_bytes, "it is not " },
        { "latin1.txt", "na\xefve text\n", "it is not UTF-8 text: invalid UTF-8 at byte 2" },
    };
    for (const tc & c : cases) {
        write_text(home / c.name, c.bytes);
        const std::string refusal = "Error: cannot train on " + c.name + "\n  " + c.why;
        run_result        r       = run_env({ "train", "validate", "--data", c.name });
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(has(r.err, refusal)) << refusal << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(has(r.err, "Status: OK")) << r.err;
        for (const std::string command : { "train", "train-full" }) {
            r = run_env({ command, fixtures::model_path("dense"), "--data", c.name, "--output", "o.gguf" });
            EXPECT_EQ(r.status, 1) << command << " " << c.name;
            EXPECT_TRUE(has(r.err, refusal)) << refusal << "\n--- in ---\n" << r.err;
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << c.name << ": the model was loaded";
        }
    }
}
