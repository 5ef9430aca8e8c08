// Speculative roads against the plain road, side by side in one process.
//
//   bench-roads [--model PATH] [-n TOKENS] [-t THREADS] [--draft-n N] [--reps R]
//
// For each dense target (the demo model given with --model, the dense and the
// 16-layer deep test fixtures) it runs, from the same prompt and a fresh
// context each time:
//   plain       greedy sample-then-decode, one token per decode
//   draft=self  the draft-model road with the target as its own drafter
//   draft=fix   the draft-model road with the draft fixture as drafter
//   skip=L/2    the layer-skip road drafting with the first half of the layers
// and, on the MoE fixture and on a MoE model given with --model (in place of
// the rows above; make-fixtures --demo-moe writes one, see README.md):
//   plain       as above, and plain with --top-k-active 1 (topk=1)
//   self-spec   self-speculation drafting with 1 expert per token (D:1) and
//               with the backbone alone (D:0), D = --draft-n
// It prints tokens/s of generation (prompt excluded), drafted and accepted
// counts and whether the text equals the plain road's; for the layer-skip
// road also the time of one one-row decode with half the layers against one
// with all of them. Each figure is the median of R runs. Never run in CI; the
// machine may be shared, so compare rows of one run, not runs of different
// times.
#include "orvex_moe.h"
#include "orvex_spec.h"
#include "run/roads.h"

#include "ggml.h"
#include "gguf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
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

// How a run generates.
struct road {
    std::string draft;            // draft-model road: the drafter's path
    int32_t     skip        = 0;  // layer-skip road: layers left out
    int32_t     self_drafts = 0;  // self-spec road: drafts per round ...
    int32_t     self_expert = 0;  // ... and experts per draft token
    int32_t     topk        = 0;  // experts per token of every decode (0: the model's)
};

llama_context * new_ctx(llama_model * m, int threads, uint32_t n_seq = 2, ggml_backend_sched_eval_callback cb = nullptr,
                        void * cb_data = nullptr) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 2048;
    cp.n_batch              = 512;
    cp.n_threads            = threads;
    cp.n_threads_batch      = threads;
    cp.n_seq_max            = n_seq;
    cp.kv_unified           = true;
    cp.cb_eval              = cb;
    cp.cb_eval_user_data    = cb_data;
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

// One run: fresh context, prompt decoded, then the road.
result run_once(llama_model * m, const road & how, int n_predict, int threads, int draft_n,
                const std::vector<llama_token> * reference, std::vector<llama_token> * tokens_out) {
    result                     r;
    orvex_moe_optimizer *      opt = nullptr;
    orvex_moe_optimizer_config cfg{};
    if (how.self_drafts > 0 || how.topk > 0) {
        opt = orvex_moe_optimizer_init(m, nullptr, cfg);
        orvex_moe_optimizer_set_topk(opt, how.topk);
    }
    llama_context * ctx =
        opt ? new_ctx(m, threads, 2, orvex_moe_optimizer_get_eval_callback(), opt) : new_ctx(m, threads);
    orvex_moe_optimizer_set_context(opt, ctx);
    orvex_pipeline_attach_context(ctx);
    llama_sampler * chain = llama_sampler_init_greedy();
    auto            prompt =
        tokenize(m, "<|im_start|>user\nWrite a long story about a lighthouse.<|im_end|>\n<|im_start|>assistant\n");
    llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size()));
    std::vector<llama_token> toks;
    const llama_vocab *      v  = llama_model_get_vocab(m);
    const int64_t            t0 = ggml_time_us();
    road_turn                t;
    t.model     = m;
    t.ctx       = ctx;
    t.vocab     = v;
    t.chain     = chain;
    t.n_predict = n_predict;
    t.emit      = [&toks](llama_token x) { toks.push_back(x); };
    if (how.skip > 0) {
        layer_skip_params p;
        p.skip               = how.skip;
        p.m                  = draft_n;
        const road_result rr = run_layer_skip_road(t, p);
        r.drafted            = rr.drafted;
        r.accepted           = rr.accepted;
    } else if (how.self_drafts > 0) {
        orvex_moe_optimizer_set_draft_expert_count(opt, how.self_expert);
        orvex_self_spec_state st{};
        orvex_self_spec_init(&st, opt, how.self_drafts);
        run_self_spec_road(t, &st, opt);
        r.drafted  = (int32_t) st.stats.drafted;
        r.accepted = (int32_t) st.stats.accepted;
    } else if (how.draft.empty()) {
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
        draft_road_params p;
        p.draft              = how.draft;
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
    orvex_pipeline_attach_context(nullptr);
    llama_free(ctx);
    orvex_moe_optimizer_free(opt);
    return r;
}

// Median microseconds of one one-row decode at the end of the prompt, with
// the first `layers` layers (0: all of them).
double row_us(llama_model * m, int threads, int32_t layers, int reps) {
    llama_context * ctx    = new_ctx(m, threads);
    auto            prompt = tokenize(m, "<|im_start|>user\nWrite a long story.<|im_end|>\n<|im_start|>assistant\n");
    llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size()));
    orvex_pipeline_attach_context(ctx);
    if (layers > 0) {
        orvex_pipeline_set_layer_range(0, layers);
    }
    const llama_pos     p   = (llama_pos) prompt.size();
    llama_token         tok = prompt.back();
    std::vector<double> us;
    for (int i = 0; i < std::max(reps, 1) * 16; ++i) {
        llama_token   t  = tok;
        const int64_t t0 = ggml_time_us();
        llama_decode(ctx, llama_batch_get_one(&t, 1));
        llama_synchronize(ctx);
        us.push_back((double) (ggml_time_us() - t0));
        llama_memory_seq_rm(llama_get_memory(ctx), 0, p, -1);
    }
    orvex_pipeline_clear_layer_range();
    orvex_pipeline_attach_context(nullptr);
    llama_free(ctx);
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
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

// Whether the model at path routes its tokens to experts (its header alone
// is read).
bool is_moe(const std::string & path) {
    gguf_init_params gp = { /*no_alloc*/ true, nullptr };
    gguf_context *   g  = gguf_init_from_file(path.c_str(), gp);
    if (!g) {
        return false;
    }
    bool          moe  = false;
    const int64_t arch = gguf_find_key(g, "general.architecture");
    if (arch >= 0 && gguf_get_kv_type(g, arch) == GGUF_TYPE_STRING) {
        const int64_t n = gguf_find_key(g, (std::string(gguf_get_val_str(g, arch)) + ".expert_count").c_str());
        moe             = n >= 0 && gguf_get_kv_type(g, n) == GGUF_TYPE_UINT32 && gguf_get_val_u32(g, n) > 0;
    }
    gguf_free(g);
    return moe;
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
    const std::string fixture_deep  = std::string(VANTREL_FIXTURES_DIR) + "/deep.gguf";
    const std::string fixture_moe   = std::string(VANTREL_FIXTURES_DIR) + "/moe.gguf";

    printf("bench-roads: n=%d threads=%d draft-n=%d reps=%d (median tok/s; generation only)\n", n_predict, threads,
           draft_n, reps);
    // name, path, whether its tokens are routed to experts
    std::vector<std::tuple<std::string, std::string, bool>> targets;
    if (!demo.empty()) {
        targets.emplace_back("demo", demo, is_moe(demo));
    }
    targets.emplace_back("dense", fixture_dense, false);
    targets.emplace_back("deep", fixture_deep, false);
    targets.emplace_back("moe", fixture_moe, true);
    for (const auto & [name, path, moe] : targets) {
        llama_model_params mp = llama_model_default_params();
        llama_model *      m  = llama_model_load_from_file(path.c_str(), mp);
        if (!m) {
            fprintf(stderr, "cannot load %s\n", path.c_str());
            return 1;
        }
        std::vector<llama_token> ref;
        run_once(m, road{}, n_predict, threads, draft_n, nullptr, &ref);  // warm-up and reference text
        const result plain =
            median_of(reps, [&] { return run_once(m, road{}, n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "plain", plain, plain.tps, 0.0);
        if (moe) {
            // Experts per token.
            road topk;
            topk.topk = 1;
            const result t =
                median_of(reps, [&] { return run_once(m, topk, n_predict, threads, draft_n, &ref, nullptr); });
            print_row(name.c_str(), "topk=1", t, plain.tps, 0.0);
            for (const int32_t e : { 1, 0 }) {
                road self;
                self.self_drafts = draft_n;
                self.self_expert = e;
                const result s =
                    median_of(reps, [&] { return run_once(m, self, n_predict, threads, draft_n, &ref, nullptr); });
                const std::string label = "self=" + std::to_string(draft_n) + ":" + std::to_string(e);
                print_row(name.c_str(), label.c_str(), s, plain.tps, 0.0);
            }
            llama_model_free(m);
            continue;
        }
        const double load_self = load_secs(path, threads);
        const double load_fix  = load_secs(fixture_draft, threads);
        printf("%-6s draft model load + context: self %.2f s, draft fixture %.2f s\n", name.c_str(), load_self,
               load_fix);
        road self_road;
        self_road.draft = path;
        const result self =
            median_of(reps, [&] { return run_once(m, self_road, n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "draft=self", self, plain.tps, load_self);
        road fix_road;
        fix_road.draft = fixture_draft;
        const result fix =
            median_of(reps, [&] { return run_once(m, fix_road, n_predict, threads, draft_n, &ref, nullptr); });
        print_row(name.c_str(), "draft=fix", fix, plain.tps, load_fix);
        const int32_t n_layer = llama_model_n_layer(m);
        if (n_layer >= 4) {
            road skip_road;
            skip_road.skip = n_layer - n_layer / 2;
            const result skip =
                median_of(reps, [&] { return run_once(m, skip_road, n_predict, threads, draft_n, &ref, nullptr); });
            const std::string label = "skip=" + std::to_string(n_layer / 2);
            print_row(name.c_str(), label.c_str(), skip, plain.tps, 0.0);
            const double full_us = row_us(m, threads, 0, reps);
            const double half_us = row_us(m, threads, n_layer / 2, reps);
            printf("%-6s one-row decode: %d layers %.0f us, %d layers %.0f us (x%.2f)\n", name.c_str(), n_layer,
                   full_us, n_layer / 2, half_us, full_us > 0 ? half_us / full_us : 0.0);
        }
        llama_model_free(m);
    }
    return 0;
}
