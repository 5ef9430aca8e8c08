// pelloq's training commands and service mode run as the program: the rig
// their tests share (training text, a home folder, the service line runner,
// readers of what the commands print and write).
#pragma once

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
