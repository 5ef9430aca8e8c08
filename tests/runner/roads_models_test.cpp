// The speculative decode roads on the generated models: greedy text equal to
// plain decoding, acceptance bookkeeping, and the draft-model road's failures
// (missing draft, another vocabulary, a file that is no model, a huge draft
// count).
#include "run/roads.h"

#include "fixture_models.h"
#include "orvex_hw.h"
#include "orvex_moe.h"
#include "orvex_spec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct model_deleter {
    void operator()(llama_model * m) const { llama_model_free(m); }
};
struct context_deleter {
    void operator()(llama_context * c) const { llama_free(c); }
};
struct sampler_deleter {
    void operator()(llama_sampler * s) const { llama_sampler_free(s); }
};
using model_ptr   = std::unique_ptr<llama_model, model_deleter>;
using context_ptr = std::unique_ptr<llama_context, context_deleter>;
using sampler_ptr = std::unique_ptr<llama_sampler, sampler_deleter>;

void quiet(enum ggml_log_level, const char *, void *) {}

// Loaded once per process (the qwen2 vocabulary takes a while to read).
llama_model * load(const char * name) {
    static std::map<std::string, model_ptr> models;
    auto &                                  m = models[name];
    if (!m) {
        llama_log_set(quiet, nullptr);
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers       = 0;
        m.reset(llama_model_load_from_file(fixtures::model_path(name).c_str(), mp));
    }
    return m.get();
}

context_ptr new_context(llama_model * m, uint32_t n_seq = 1, uint32_t n_ctx = 512) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = n_ctx;
    cp.n_batch              = 512;
    cp.n_threads            = 1;
    cp.n_threads_batch      = 1;
    cp.n_seq_max            = n_seq;
    cp.kv_unified           = true;
    return context_ptr(llama_init_from_model(m, cp));
}

std::vector<llama_token> tokenize(llama_model * m, const std::string & text) {
    const llama_vocab *      v = llama_model_get_vocab(m);
    std::vector<llama_token> out(text.size() + 8);
    const int32_t            n =
        llama_tokenize(v, text.c_str(), (int32_t) text.size(), out.data(), (int32_t) out.size(), true, true);
    out.resize(n > 0 ? n : 0);
    return out;
}

const char * const k_prompt = "<|im_start|>user\nTell me a story<|im_end|>\n<|im_start|>assistant\n";

// A model, a context with the prompt decoded, a greedy chain, and a turn that
// collects what the road emits.
struct rig {
    llama_model *            model = nullptr;
    context_ptr              ctx;
    sampler_ptr              chain;
    std::vector<llama_token> prompt;
    std::vector<llama_token> emitted;
    int                      flushes = 0;

    explicit rig(const char * name, uint32_t n_seq = 1, llama_sampler * smpl = nullptr) {
        model = load(name);
        if (!model) {
            return;
        }
        ctx = new_context(model, n_seq);
        chain.reset(smpl ? smpl : llama_sampler_init_greedy());
        prompt = tokenize(model, k_prompt);
        llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), (int32_t) prompt.size()));
    }

    road_turn turn(int32_t n_predict) {
        road_turn t;
        t.model     = model;
        t.ctx       = ctx.get();
        t.vocab     = llama_model_get_vocab(model);
        t.chain     = chain.get();
        t.n_predict = n_predict;
        t.emit      = [this](llama_token tok) { emitted.push_back(tok); };
        t.flush     = [this] { flushes++; };
        return t;
    }

    // What sample-then-decode gives from here, up to n tokens or an end.
    std::vector<llama_token> plain(int32_t n) {
        std::vector<llama_token> out;
        const llama_vocab *      v = llama_model_get_vocab(model);
        for (int32_t i = 0; i < n; ++i) {
            llama_token tok = llama_sampler_sample(chain.get(), ctx.get(), -1);
            if (llama_vocab_is_eog(v, tok)) {
                break;
            }
            out.push_back(tok);
            if (llama_decode(ctx.get(), llama_batch_get_one(&tok, 1)) != 0) {
                break;
            }
        }
        return out;
    }

    llama_pos pos_max() { return llama_memory_seq_pos_max(llama_get_memory(ctx.get()), 0); }
};

std::vector<llama_token> plain_reference(const char * name, int32_t n) {
    rig r(name);
    return r.plain(n);
}

struct debug_on {
    bool saved = g_orvex_debug;
    debug_on() { g_orvex_debug = true; }
    ~debug_on() { g_orvex_debug = saved; }
};

}  // namespace

// ---- draft-model road ------------------------------------------------------------

TEST(DraftModelRoad, MatchesPlainWithTheDraftFixture) {
    const auto want = plain_reference("dense", 48);
    ASSERT_GT(want.size(), 8u);
    const struct {
        const char * drafter;
        bool         all_accepted;
    } rows[] = { { "draft", false } };  // the target as its own drafter: below
    for (const auto & row : rows) {
        rig r("dense");
        ASSERT_TRUE(r.model);
        draft_road_params p;
        p.draft   = fixtures::model_path(row.drafter);
        p.draft_n = 4;
        p.history = r.prompt;
        debug_on d;
        testing::internal::CaptureStderr();
        const road_result res = run_draft_model_road(r.turn(48), p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.emitted, want) << row.drafter;
        EXPECT_EQ(res.n, (int32_t) want.size());
        EXPECT_TRUE(res.refused.empty()) << res.refused;
        EXPECT_GT(res.drafted, 0) << row.drafter;
        if (row.all_accepted) {
            EXPECT_EQ(res.accepted, res.drafted);
        } else {
            EXPECT_GT(res.accepted, 0);
            EXPECT_LT(res.accepted, res.drafted);
        }
        char line[128];
        snprintf(line, sizeof(line), "\n[draft] %d drafted, %d accepted (", res.drafted, res.accepted);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_NE(err.find("[draft] Speculative decoding: draft="), std::string::npos) << err;
        // The target's memory holds the prompt and every emitted token but
        // the last (sampled, not yet decoded) one, or all of them.
        EXPECT_GE(r.pos_max() + 1, (llama_pos) (r.prompt.size() + want.size() - 1));
    }
}

TEST(DraftModelRoad, UnusableDraftsAreRefusedWithTheirReason) {
    const std::string junk = std::string(VANTREL_FIXTURES_DIR) + "/roads-junk-draft.gguf";
    {
        std::ofstream f(junk, std::ios::binary);
        f << std::string(2048, 'x');
    }
    const struct {
        std::string  draft;
        const char * line;
        std::string  refused;
    } rows[] = {
        { "no-such-draft-model", "[draft] Draft model not found: no-such-draft-model\n",
          "draft model 'no-such-draft-model' not found" },
        { junk, "[draft] Failed to load draft model\n", "draft model '" + junk + "' could not be loaded" },
        { fixtures::model_path("draft-othervocab"),
          "[draft] Failed to init speculative context (incompatible vocab?)\n",
          "draft model '" + fixtures::model_path("draft-othervocab") + "' cannot draft for this model: " },
    };
    for (const auto & row : rows) {
        rig r("dense");
        ASSERT_TRUE(r.model);
        draft_road_params p;
        p.draft   = row.draft;
        p.history = r.prompt;
        debug_on d;
        testing::internal::CaptureStderr();
        const road_result res = run_draft_model_road(r.turn(16), p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.n, 0) << row.draft;
        EXPECT_EQ(res.refused.rfind(row.refused, 0), 0u) << res.refused;
        EXPECT_TRUE(r.emitted.empty());
        EXPECT_NE(err.find(row.line), std::string::npos) << err;
        // The target is untouched: it still holds just the prompt.
        EXPECT_EQ(r.pos_max() + 1, (llama_pos) r.prompt.size());
    }
    std::remove(junk.c_str());
}

TEST(DraftModelRoad, HugeDraftCountIsCappedToTheBatch) {
    EXPECT_EQ(draft_cap(5000, 512), 511);
    EXPECT_EQ(draft_cap(4, 512), 4);
    EXPECT_EQ(draft_cap(-3, 512), 0);
    EXPECT_EQ(draft_cap(4, 1), 0);

    const auto want = plain_reference("dense", 40);
    rig        r("dense");
    ASSERT_TRUE(r.model);
    draft_road_params p;
    p.draft               = fixtures::model_path("dense");
    p.draft_n             = 5000;
    p.history             = r.prompt;
    const road_result res = run_draft_model_road(r.turn(40), p);
    EXPECT_EQ(r.emitted, want);
    EXPECT_EQ(res.accepted, res.drafted);

    // No drafting at all (draft count 0) is the plain road.
    rig none("dense");
    p.draft_n              = 0;
    p.history              = none.prompt;
    const road_result res0 = run_draft_model_road(none.turn(40), p);
    EXPECT_EQ(none.emitted, want);
    EXPECT_EQ(res0.drafted, 0);
}

// ---- layer-skip road -------------------------------------------------------------

TEST(LayerSkipRoad, MatchesPlainAndRefusesTooFewLayers) {
    const auto want = plain_reference("dense", 40);
    {
        // The 2-layer model drafts with both layers when nothing is skipped.
        rig r("dense", 2);
        ASSERT_TRUE(r.model);
        layer_skip_params p;
        p.skip = 0;
        p.m    = 3;
        debug_on d;
        testing::internal::CaptureStderr();
        const road_result res = run_layer_skip_road(r.turn(40), p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.emitted, want);
        EXPECT_GT(res.drafted, 0);
        EXPECT_EQ(res.accepted, res.drafted);
        EXPECT_NE(err.find("[self-spec] Layer-skip mode: 2/2 layers for draft, M=3\n"), std::string::npos) << err;
        EXPECT_NE(err.find("\n[self-spec] "), std::string::npos);
        // Sequence 1 is gone and the layer range cleared.
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.ctx.get()), 1), -1);
        EXPECT_FALSE(orvex_pipeline_layer_range(nullptr, nullptr));
    }
    {
        // A context without a second sequence cannot draft: plain decoding.
        rig               r("dense", 1);
        layer_skip_params p;
        const road_result res = run_layer_skip_road(r.turn(40), p);
        EXPECT_EQ(r.emitted, want);
        EXPECT_EQ(res.drafted, 0);
    }
    {
        rig               r("dense", 2);
        layer_skip_params p;
        p.skip = 1;
        debug_on d;
        testing::internal::CaptureStderr();
        const road_result res = run_layer_skip_road(r.turn(40), p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.n, 0);
        EXPECT_EQ(
            res.refused,
            "a layer skip of 1 leaves fewer than 2 of the model's 2 layers to draft with (--ds may be at most 0)");
        EXPECT_NE(err.find("[self-spec] Error: --self-spec-skip 1 leaves only 1 layers (need >=2)\n"),
                  std::string::npos)
            << err;
    }
}

TEST(LayerSkipRoad, JsonLineCarriesItsOwnTextAndCount) {
    rig r("dense", 2);
    ASSERT_TRUE(r.model);
    layer_skip_params p;
    p.json = true;
    testing::internal::CaptureStdout();
    const road_result res = run_layer_skip_road(r.turn(6), p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(res.json_printed);
    EXPECT_TRUE(r.emitted.empty());  // the turn's own emission is not used
    EXPECT_EQ(out.rfind("{\"content\":\"", 0), 0u) << out;
    EXPECT_NE(out.find(",\"eval_count\":" + std::to_string(res.n) + ",\"tokens_per_sec\":0.0}\n"), std::string::npos)
        << out;
}

// ---- rounds of the library's modes ---------------------------------------------------

TEST(SpecRoundRoads, EachMatchesPlainGreedy) {
    const auto want = plain_reference("dense", 40);
    {
        rig                 r("dense");
        orvex_twotier_state st{};
        orvex_twotier_init(&st, 2, 3);
        ASSERT_TRUE(st.enabled);
        const road_result res = run_twotier_road(r.turn(40), &st, nullptr);
        EXPECT_EQ(r.emitted, want);
        EXPECT_EQ(res.n, (int32_t) want.size());
        EXPECT_EQ(r.flushes, res.n);  // flushed after every piece
        EXPECT_GT(st.stats.drafted, 0);
        EXPECT_EQ(st.stats.accepted, st.stats.drafted);
    }
    {
        rig                   r("dense");
        orvex_self_spec_state st{};
        orvex_self_spec_init(&st, nullptr, 3);
        EXPECT_FALSE(st.enabled);  // needs the optimizer
        // The optimizer the run engine makes for this model (a dense one: it
        // captures no routing, but it is the real object the road is given).
        orvex_moe_optimizer_config                                            cfg{};
        std::unique_ptr<orvex_moe_optimizer, void (*)(orvex_moe_optimizer *)> opt(
            orvex_moe_optimizer_init(r.model, r.ctx.get(), cfg), orvex_moe_optimizer_free);
        ASSERT_TRUE(opt);
        orvex_self_spec_init(&st, opt.get(), 3);
        ASSERT_TRUE(st.enabled);
        const road_result res = run_self_spec_road(r.turn(40), &st, opt.get());
        EXPECT_EQ(r.emitted, want);
        EXPECT_EQ(res.n, (int32_t) want.size());
        EXPECT_EQ(r.flushes, res.n);
        // It drafted, and greedy drafts of the target itself are all accepted.
        EXPECT_GT(st.stats.rounds, 0);
        EXPECT_GT(st.stats.drafted, 0);
        EXPECT_EQ(st.stats.accepted, st.stats.drafted);
    }
    {
        rig                     r("dense");
        orvex_cached_spec_state st{};
        orvex_cached_spec_init(&st, 3);
        ASSERT_TRUE(st.enabled);
        const size_t      before = cached_spec_history().size();
        const road_result res    = run_cached_spec_road(r.turn(40), &st, nullptr, false);
        EXPECT_EQ(r.emitted, want);
        EXPECT_GT(cached_spec_history().size(), before);
        EXPECT_EQ(res.n, (int32_t) want.size());
    }
    // The limit holds on every road: a round never emits past it.
    for (int32_t n : { 0, 1, 5 }) {
        rig                 r("dense");
        orvex_twotier_state st{};
        orvex_twotier_init(&st, 4, 2);
        EXPECT_EQ(run_twotier_road(r.turn(n), &st, nullptr).n, n);
    }
}

TEST(SpecRoundRoads, CachedSpecStartsFromTheWarmupTokens) {
    rig r("dense");
    ASSERT_TRUE(r.model);
    // Warm-up: the first pick is decoded already, the second is sampled.
    const auto first = r.plain(2);
    ASSERT_EQ(first.size(), 2u);
    // plain() decoded both; drop the second again so that it is "next".
    llama_memory_seq_rm(llama_get_memory(r.ctx.get()), 0, (llama_pos) r.prompt.size() + 1, -1);
    const std::vector<llama_token> warm = { first[0] };
    orvex_cached_spec_state        st{};
    orvex_cached_spec_init(&st, 2);
    road_turn t = r.turn(20);
    t.lead      = warm;
    t.first     = first[1];
    run_cached_spec_road(t, &st, nullptr, false);
    const auto want = plain_reference("dense", 20);
    EXPECT_EQ(r.emitted, want);
}

TEST(SpecRoundRoads, RejectedDraftsLeaveTheMemoryInStep) {
    // With a sampling chain the greedy drafts are often refused: every round
    // must leave the memory right after the last kept token.
    llama_sampler * smpl = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(smpl, llama_sampler_init_temp(1.5f));
    llama_sampler_chain_add(smpl, llama_sampler_init_dist(7));
    rig r("dense-noeog", 1, smpl);
    ASSERT_TRUE(r.model);
    const llama_vocab *      v      = llama_model_get_vocab(r.model);
    llama_pos                n_past = r.pos_max() + 1;
    llama_token              last   = llama_sampler_sample(r.chain.get(), r.ctx.get(), -1);
    orvex_spec_stats         stats{};
    std::vector<llama_token> out;
    for (int round = 0; round < 12; ++round) {
        const int32_t k = orvex_spec_round(r.ctx.get(), r.chain.get(), v, last, n_past, 4, out, &stats);
        ASSERT_GE(k, 1);
        ASSERT_EQ((size_t) k, out.size());
        n_past += k;
        last = out.back();
        EXPECT_EQ(r.pos_max() + 1, n_past) << "round " << round;
    }
    EXPECT_LT(stats.accepted, stats.drafted);
    EXPECT_EQ(stats.rounds, 12);
}

// ---- graph shape: layer range and experts per token ---------------------------------

namespace {

// Logits of one row decoded at the end of sequence 0, which is then removed.
std::vector<float> probe_logits(rig & r, llama_token tok) {
    const llama_pos    p  = r.pos_max() + 1;
    const int          rc = llama_decode(r.ctx.get(), llama_batch_get_one(&tok, 1));
    std::vector<float> out;
    if (rc == 0) {
        const float * l = llama_get_logits_ith(r.ctx.get(), -1);
        out.assign(l, l + llama_vocab_n_tokens(llama_model_get_vocab(r.model)));
    }
    llama_memory_seq_rm(llama_get_memory(r.ctx.get()), 0, p, -1);
    return out;
}

struct attached {
    explicit attached(llama_context * ctx) { orvex_pipeline_attach_context(ctx); }
    ~attached() { orvex_pipeline_attach_context(nullptr); }
};

// Widths of the router's top-k outputs, decode after decode (one entry per
// decode: the width of its first expert layer), forwarded to the optimizer's
// own capture.
struct width_log {
    orvex_moe_optimizer * opt = nullptr;
    std::vector<int64_t>  widths;
    int                   last_layer = 1 << 30;

    static bool cb(ggml_tensor * t, bool ask, void * ud) {
        auto * w  = static_cast<width_log *>(ud);
        int    il = -1, end = 0;
        if (sscanf(t->name, "ffn_moe_topk-%d%n", &il, &end) == 1 && t->name[end] == '\0' && !ask) {
            if (il <= w->last_layer) {
                w->widths.push_back(t->ne[0]);
            }
            w->last_layer = il;
        }
        const bool theirs = orvex_moe_optimizer_get_eval_callback()(t, ask, w->opt);
        return ask ? (theirs || il >= 0) : theirs;
    }
};

}  // namespace

TEST(GraphShape, LayerRangeRunsTheFirstLayersAndNeverReusesAGraphOfAnotherRange) {
    rig r("deep", 2);
    ASSERT_TRUE(r.model);
    attached          a(r.ctx.get());
    const llama_token tok  = r.prompt.back();
    const auto        full = probe_logits(r, tok);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(orvex_pipeline_layers_run(), 16);

    orvex_pipeline_set_layer_range(0, 8);
    EXPECT_EQ(orvex_pipeline_layers_run(), 8);
    const auto half = probe_logits(r, tok);
    EXPECT_NE(half, full);
    EXPECT_EQ(probe_logits(r, tok), half);  // the same range, the same graph
    orvex_pipeline_set_layer_range(0, 4);
    const auto quarter = probe_logits(r, tok);
    EXPECT_NE(quarter, half);
    // Ranges the model cannot run are recorded only, or capped.
    orvex_pipeline_set_layer_range(2, 8);
    EXPECT_EQ(probe_logits(r, tok), full);
    orvex_pipeline_set_layer_range(0, 99);
    EXPECT_EQ(probe_logits(r, tok), full);

    // Cleared, a decode of the same size runs every layer again.
    orvex_pipeline_set_layer_range(0, 8);
    EXPECT_EQ(probe_logits(r, tok), half);
    orvex_pipeline_clear_layer_range();
    EXPECT_EQ(probe_logits(r, tok), full);
    int32_t first = -1, last = -1;
    EXPECT_FALSE(orvex_pipeline_layer_range(&first, &last));
    EXPECT_EQ(orvex_pipeline_layers_run(), 16);

    // Detached, the model has its own shape whatever is asked.
    orvex_pipeline_attach_context(nullptr);
    EXPECT_EQ(orvex_pipeline_layers_run(), 0);
    orvex_pipeline_set_layer_range(0, 8);
    EXPECT_EQ(llama_model_n_layer(r.model), 16);
    EXPECT_EQ(probe_logits(r, tok), full);
    orvex_pipeline_clear_layer_range();
}

TEST(LayerSkipRoad, DraftsWithHalfTheLayersAndKeepsThePlainText) {
    const auto want = plain_reference("deep", 40);
    rig        r("deep", 2);
    ASSERT_TRUE(r.model);
    attached          a(r.ctx.get());
    layer_skip_params p;
    p.skip = 8;
    debug_on d;
    testing::internal::CaptureStderr();
    const road_result res = run_layer_skip_road(r.turn(40), p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.emitted, want);
    EXPECT_NE(err.find("[self-spec] Layer-skip mode: 8/16 layers for draft, M=4\n"), std::string::npos) << err;
    // Half the layers agree with the whole model now and then, not always.
    EXPECT_GT(res.accepted, 0);
    EXPECT_LT(res.accepted, res.drafted);
    // Sequence 1 is gone and the model runs whole again.
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.ctx.get()), 1), -1);
    EXPECT_EQ(orvex_pipeline_layers_run(), 16);
}

TEST(GraphShape, ExpertsPerTokenOfTheRunAndOfSelfSpecDrafts) {
    llama_model * m = load("moe");
    ASSERT_TRUE(m);
    orvex_moe_optimizer_config cfg{};
    cfg.record_frequencies    = true;
    orvex_moe_optimizer * opt = orvex_moe_optimizer_init(m, nullptr, cfg);
    ASSERT_TRUE(orvex_moe_optimizer_is_moe(opt));
    width_log log;
    log.opt                 = opt;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 512;
    cp.n_threads = cp.n_threads_batch = 1;
    cp.cb_eval                        = width_log::cb;
    cp.cb_eval_user_data              = &log;
    context_ptr ctx(llama_init_from_model(m, cp));
    ASSERT_TRUE(ctx);
    orvex_moe_optimizer_set_context(opt, ctx.get());
    attached a(ctx.get());
    EXPECT_EQ(orvex_pipeline_experts_used(), 2);

    // The run's count, capped to the model's.
    orvex_moe_optimizer_set_topk(opt, 9);
    EXPECT_EQ(orvex_pipeline_experts_used(), 2);
    orvex_moe_optimizer_set_topk(opt, 1);
    EXPECT_EQ(orvex_pipeline_experts_used(), 1);
    EXPECT_EQ(orvex_moe_optimizer_get_n_expert_used(opt), 1);
    std::vector<llama_token> prompt = tokenize(m, k_prompt);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
    EXPECT_EQ(log.widths, std::vector<int64_t>{ 1 });
    orvex_moe_optimizer_set_topk(opt, 0);
    EXPECT_EQ(orvex_pipeline_experts_used(), 2);

    // Self-spec drafts route to the draft count (0: one expert, its output
    // dropped), the verify batch to the model's; the kept rows are recorded.
    sampler_ptr         chain(llama_sampler_init_greedy());
    const llama_vocab * v = llama_model_get_vocab(m);
    for (const int32_t e : { 1, 0 }) {
        orvex_moe_optimizer_set_draft_expert_count(opt, e);
        orvex_self_spec_state st{};
        orvex_self_spec_init(&st, opt, 3);
        ASSERT_TRUE(st.enabled);
        log.widths.clear();
        const llama_token        last   = llama_sampler_sample(chain.get(), ctx.get(), -1);
        const llama_pos          n_past = llama_memory_seq_pos_max(llama_get_memory(ctx.get()), 0) + 1;
        std::vector<llama_token> out;
        const int32_t            k = orvex_self_spec_generate(&st, opt, ctx.get(), chain.get(), v, last, n_past, out);
        ASSERT_GE(k, 1);
        EXPECT_EQ(log.widths, (std::vector<int64_t>{ 1, 1, 1, 2 })) << "draft experts " << e;
        EXPECT_EQ(orvex_pipeline_experts_used(), 2);
        // The round keeps `last` and its accepted drafts: k rows.
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(ctx.get()), 0) + 1, n_past + k);
    }
    int32_t n  = 0;
    float * fr = orvex_moe_optimizer_get_expert_frequencies(opt, 0, &n);
    ASSERT_TRUE(fr);
    float sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum += fr[i];
    }
    free(fr);
    EXPECT_NEAR(sum, 2.0f, 1e-4);  // two experts per recorded token
    orvex_moe_optimizer_free(opt);
}
