// Draft-model road against the plain road, side by side in one process.
//
//   bench-roads [--model PATH] [-n TOKENS] [-t THREADS] [--draft-n N] [--reps R]
//
// For each target (the demo model given with --model, and the dense test
// fixture) it runs, from the same prompt and a fresh context each time:
//   plain       greedy sample-then-decode, one token per decode
//   draft=self  the draft-model road with the target as its own drafter
//   draft=fix   the draft-model road with the draft fixture as drafter
// and prints tokens/s of generation (prompt excluded), drafted and accepted
// counts and whether the text equals the plain road's. Each figure is the
// median of R runs. Never run in CI; the machine may be shared, so compare
// rows of one run, not runs of different times.
#include "run/roads.h"

#include "ggml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

struct result {
    double  tps      = 0.0;
    int32_t n        = 0;
    int32_t drafted  = 0;
    int32_t accepted = 0;
    bool    same     = false;
};

struct target {
    std::string   path;
    llama_model * model = nullptr;
};

llama_context * new_ctx(llama_model * m, int threads) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 2048;
    cp.n_batch              = 512;
    cp.n_threads            = threads;
    cp.n_threads_batch      = threads;
    return llama_init_from_model(m, cp);
}

std::vector<llama_token> tokenize(llama_model * m, const std::string & text) {
    const llama_vocab *      v = llama_model_get_vocab(m);
    std::vector<llama_token> out(text.size() + 16);
    const int32_t            n =
        llama_tokenize(v, text.c_str(), (int32_t) text.size(), out.data(), (int32_t) out.size(), true, true);
    out.resize(n > 0 ? n : 0);
    return out;
}

// One run: fresh context, prompt decoded, then the road (draft "" = plain).
result run_once(llama_model * m, const std::string & draft, int n_predict, int threads, int draft_n,
                const std::vector<llama_token> * reference, std::vector<llama_token> * tokens_out) {
    result          r;
    llama_context * ctx   = new_ctx(m, threads);
    llama_sampler * chain = llama_sampler_init_greedy();
    auto            prompt =
        tokenize(m, "<|im_start|>user\nWrite a long story about a lighthouse.<|im_end|>\n<|im_start|>assistant\n");
    llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size()));
    std::vector<llama_token> toks;
    const llama_vocab *      v  = llama_model_get_vocab(m);
    const int64_t            t0 = ggml_time_us();
    if (draft.empty()) {
        for (int i = 0; i < n_predict; ++i) {
            llama_token t = llama_sampler_sample(chain, ctx, -1);
            if (llama_vocab_is_eog(v, t)) {
                break;
            }
            toks.push_back(t);
            if (llama_decode(ctx, llama_batch_get_one(&t, 1)) != 0) {
                break;
            }
        }
    } else {
        road_turn t;
        t.model     = m;
        t.ctx       = ctx;
        t.vocab     = v;
        t.chain     = chain;
        t.n_predict = n_predict;
        t.emit      = [&toks](llama_token x) { toks.push_back(x); };
        draft_road_params p;
        p.draft              = draft;
        p.draft_n            = draft_n;
        p.history            = prompt;
        const road_result rr = run_draft_model_road(t, p);
        r.drafted            = rr.drafted;
        r.accepted           = rr.accepted;
    }
    const double secs = (double) (ggml_time_us() - t0) * 1e-6;
    r.n               = (int32_t) toks.size();
    r.tps             = secs > 0 ? r.n / secs : 0.0;
    r.same            = reference ? toks == *reference : true;
    if (tokens_out) {
        *tokens_out = toks;
    }
    llama_sampler_free(chain);
    llama_free(ctx);
    return r;
}

result median_of(int reps, const std::function<result()> & f) {
    std::vector<result> rs;
    for (int i = 0; i < reps; ++i) {
        rs.push_back(f());
    }
    std::sort(rs.begin(), rs.end(), [](const result & a, const result & b) { return a.tps < b.tps; });
    return rs[rs.size() / 2];
}

// Seconds to load a model and create a context like the road's draft context
// (the road does both in every turn).
double load_secs(const std::string & path, int threads) {
    const int64_t      t0 = ggml_time_us();
    llama_model_params mp = llama_model_default_params();
    llama_model *      m  = llama_model_load_from_file(path.c_str(), mp);
    if (m == nullptr) {
        return 0.0;
    }
    llama_context * c = new_ctx(m, threads);
    llama_free(c);
    llama_model_free(m);
    return (double) (ggml_time_us() - t0) * 1e-6;
}

void print_row(const char * target, const char * road, const result & r, double plain_tps, double load) {
    // Tokens per second without the draft model's load, when one was loaded.
    const double secs    = r.tps > 0 ? r.n / r.tps : 0.0;
    const double gen_tps = load > 0 && secs > load ? r.n / (secs - load) : r.tps;
    printf("%-6s %-10s %7.1f tok/s x%.2f | excl. draft load %7.1f tok/s x%.2f | n=%-4d drafted=%-5d accepted=%-5d "
           "(%5.1f%%) text %s\n",
           target, road, r.tps, plain_tps > 0 ? r.tps / plain_tps : 0.0, gen_tps,
           plain_tps > 0 ? gen_tps / plain_tps : 0.0, r.n, r.drafted, r.accepted,
           r.drafted > 0 ? 100.0 * r.accepted / r.drafted : 0.0, r.same ? "= plain" : "DIFFERS");
}

}  // namespace

int main(int argc, char ** argv) {
    std::string demo;
    int         n_predict = 128, threads = 4, draft_n = 4, reps = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            demo = argv[++i];
        } else if (a == "-n" && i + 1 < argc) {
            n_predict = atoi(argv[++i]);
        } else if (a == "-t" && i + 1 < argc) {
            threads = atoi(argv[++i]);
        } else if (a == "--draft-n" && i + 1 < argc) {
            draft_n = atoi(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: bench-roads [--model PATH] [-n TOKENS] [-t THREADS] [--draft-n N] [--reps R]\n");
            return 1;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    llama_log_set(quiet, nullptr);
    ggml_backend_load_all();
    const std::string fixture_dense = std::string(VANTREL_FIXTURES_DIR) + "/dense.gguf";
    const std::string fixture_draft = std::string(VANTREL_FIXTURES_DIR) + "/draft.gguf";

    printf("bench-roads: n=%d threads=%d draft-n=%d reps=%d (median tok/s; generation only)\n", n_predict, threads,
           draft_n, reps);
    std::vector<std::pair<std::string, std::string>> targets;
    if (!demo.empty()) {
        targets.emplace_back("demo", demo);
    }
    targets.emplace_back("dense", fixture_dense);
    for (const auto & [name, path] : targets) {
        llama_model_params mp = llama_model_default_params();
        llama_model *      m  = llama_model_load_from_file(path.c_str(), mp);
        if (!m) {
            fprintf(stderr, "cannot load %s\n", path.c_str());
            return 1;
        }
        std::vector<llama_token> ref;
        run_once(m, "", n_predict, threads, draft_n, nullptr, &ref);  // warm-up and reference text
        const result plain =
            median_of(reps, [&] { return run_once(m, "", n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "plain", plain, plain.tps, 0.0);
        const double load_self = load_secs(path, threads);
        const double load_fix  = load_secs(fixture_draft, threads);
        printf("%-6s draft model load + context: self %.2f s, draft fixture %.2f s\n", name.c_str(), load_self,
               load_fix);
        const result self =
            median_of(reps, [&] { return run_once(m, path, n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "draft=self", self, plain.tps, load_self);
        const result fix =
            median_of(reps, [&] { return run_once(m, fixture_draft, n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "draft=fix", fix, plain.tps, load_fix);
        llama_model_free(m);
    }
    return 0;
}
