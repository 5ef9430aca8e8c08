// The engine's two special roads on real fixtures, driven through its rings
// without the scheduler: hybrid-prefix checkpoints on the hybrid model
// (snapshot, restore, the refusals with their texts, and a restored run that
// decodes exactly like a run from scratch) and the multimodal prefill through
// the projector fixture.
#include "checkpoints.h"
#include "engine_test_util.h"

#include "mtmd-helper.h"
#include "mtmd.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace engine_test;
using quellix::BatchRequest;
using quellix::BatchResult;
using ::testing::HasSubstr;

// The engine's setup with a projector (null: none).
engine_rig::setup_fn with_projector(mtmd_context * projector) {
    return [projector](quellix::gpu_engine & e) { e.mtmd_ctx = projector; };
}

BatchRequest rows(const std::vector<int32_t> & toks, size_t from, size_t to, int32_t seq) {
    BatchRequest b;
    for (size_t i = from; i < to; ++i) {
        add_greedy_row(b, toks[i], (int32_t) i, seq, i + 1 == to);
    }
    b.max_prompt_len = (int32_t) toks.size();
    return b;
}

// Greedy decode of n tokens after the prompt's last row gave `first`.
std::vector<int32_t> decode_on(engine_rig & r, int32_t first, int32_t pos, int32_t seq, int n) {
    std::vector<int32_t> out{ first };
    while ((int) out.size() < n) {
        BatchRequest b;
        add_greedy_row(b, out.back(), pos++, seq, true);
        const BatchResult res = r.step(std::move(b));
        EXPECT_FALSE(res.failed);
        out.push_back(res.token.at(0));
    }
    return out;
}

std::vector<int32_t> long_prompt(int n) {
    std::string text;
    for (int i = 0; text.size() < (size_t) n * 8; ++i) {
        text += "line " + std::to_string(i) + " of the shared document, ";
    }
    std::vector<int32_t> t = tokenize(shared_model("hybrid"), text);
    t.resize(n);
    return t;
}

// The last row's logits of `prompt` run from scratch in one batch.
std::vector<float> scratch_logits(const std::vector<int32_t> & prompt) {
    llama_model * m = shared_model("hybrid");
    context_ptr   c = new_context(m, { 1, 1024, 512, 512 });
    llama_batch   b = llama_batch_init((int32_t) prompt.size(), 0, 1);
    for (size_t i = 0; i < prompt.size(); ++i) {
        b.token[i]     = prompt[i];
        b.pos[i]       = (int32_t) i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = i + 1 == prompt.size();
    }
    b.n_tokens = (int32_t) prompt.size();
    std::vector<float> out;
    if (llama_decode(c.get(), b) == 0) {
        const float * l = llama_get_logits_ith(c.get(), -1);
        out.assign(l, l + n_vocab_of(m));
    }
    llama_batch_free(b);
    return out;
}

float max_abs_diff(const std::vector<float> & x, const std::vector<float> & y) {
    float d = 0.0f;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        d = std::max(d, std::fabs(x[i] - y[i]));
    }
    return d;
}

TEST(HybridCheckpoint, RestoredSuffixDecodesLikeARunFromScratch) {
    quellix::hybrid_prefix_checkpoints().clear();
    engine_rig                 r("hybrid", { 1, 1024, 512, 512 });
    const std::vector<int32_t> a = long_prompt(300);
    std::vector<int32_t>       b(a.begin(), a.begin() + 200);
    const std::vector<int32_t> tail = tokenize(shared_model("hybrid"), " a different ending for the second request");
    b.insert(b.end(), tail.begin(), tail.end());

    // First request: pieces end at the checkpoint (200), which is saved.
    BatchRequest p1   = rows(a, 0, 200, 0);
    p1.snapshot_slots = { 0 };
    std::string log;
    EXPECT_FALSE(r.step_logged(std::move(p1), log).failed);
    EXPECT_THAT(log, HasSubstr("[hybrid-prefix] batch: restores=0 snapshots=1"));
    ASSERT_EQ(quellix::hybrid_prefix_checkpoints().count(0), 1u);
    EXPECT_EQ(quellix::hybrid_prefix_checkpoints().at(0).pos, 199);
    EXPECT_FALSE(quellix::hybrid_prefix_checkpoints().at(0).has_mtp);
    const BatchResult r1 = r.step(rows(a, 200, a.size(), 0));
    decode_on(r, r1.token.at(0), (int32_t) a.size(), 0, 6);

    // Second request on the same sequence: restore, then only the suffix.
    BatchRequest p2            = rows(b, 200, b.size(), 0);
    p2.restore_slots           = { 0 };
    const int64_t     restores = quellix::hybrid_prefix_counters().restores;
    const BatchResult r2       = r.step_logged(std::move(p2), log);
    ASSERT_FALSE(r2.failed) << log;
    EXPECT_EQ(quellix::hybrid_prefix_counters().restores, restores + 1);
    // The fixture's greedy picks hardly depend on the prompt, so the logits
    // are what shows the restored state: equal to a run from scratch, within
    // rounding, while a prompt with another prefix and the same suffix is far
    // off.
    const float * l2 = llama_get_logits_ith(r.ctx.get(), -1);
    ASSERT_NE(l2, nullptr);
    const std::vector<float> restored_logits(l2, l2 + n_vocab_of(shared_model("hybrid")));
    const std::vector<float> reference = scratch_logits(b);
    std::vector<int32_t>     other(a.begin() + 100, a.begin() + 300);
    other.insert(other.end(), tail.begin(), tail.end());
    const float near = max_abs_diff(restored_logits, reference);
    const float far  = max_abs_diff(scratch_logits(other), reference);
    EXPECT_LT(near, far / 100) << "restored " << near << ", other prefix " << far;
    const std::vector<int32_t> restored = decode_on(r, r2.token.at(0), (int32_t) b.size(), 0, 8);
    EXPECT_EQ(restored, reference_greedy(shared_model("hybrid"), b, 8));
}

// The head's drafts right after a prompt: three chained drafts from the
// anchor, with the margin of each (its top two logits apart, where the head's
// input shows).
struct head_drafts {
    std::vector<int32_t> tokens;
    std::vector<float>   margin;
};

head_drafts draft_after(llama_context * ctx, int32_t anchor) {
    head_drafts d;
    llama_mtp_set_seq(ctx, 0);
    int32_t last = anchor;
    for (int i = 0; i < 3 && last >= 0; ++i) {
        last = llama_mtp_draft(ctx, last);
        d.tokens.push_back(last);
        d.margin.push_back(llama_mtp_draft_margin(ctx));
    }
    return d;
}

// A restored sequence carries the head's hidden row at the checkpoint: its
// drafts equal those of the same prompt run uninterrupted, where a head that
// starts from a zero row drafts with other margins.
TEST(HybridCheckpoint, RestoredSequenceDraftsAsAnUninterruptedOne) {
    llama_model * m = shared_model_with_head("hybrid-mtp");
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> a = long_prompt(300);
    std::vector<int32_t>       b(a.begin(), a.begin() + 200);
    const std::vector<int32_t> tail = tokenize(m, " a different ending for the second request");
    b.insert(b.end(), tail.begin(), tail.end());
    auto with_head = [](quellix::gpu_engine & e) { e.spec.mtp = true; };

    quellix::hybrid_prefix_checkpoints().clear();
    engine_rig restored(m, { 1, 1024, 512, 512 }, with_head);
    ASSERT_TRUE(orvex_mtp_has_head(restored.ctx.get()));
    BatchRequest p1   = rows(a, 0, 200, 0);
    p1.snapshot_slots = { 0 };
    EXPECT_FALSE(restored.step(std::move(p1)).failed);
    EXPECT_TRUE(quellix::hybrid_prefix_checkpoints().at(0).has_mtp);
    // The first request goes on past the checkpoint (the head's rows with it).
    EXPECT_FALSE(restored.step(rows(a, 200, a.size(), 0)).failed);
    BatchRequest p2               = rows(b, 200, b.size(), 0);
    p2.restore_slots              = { 0 };
    const int64_t     rows_before = quellix::hybrid_prefix_counters().mtp_restores;
    const BatchResult r2          = restored.step(std::move(p2));
    ASSERT_FALSE(r2.failed);
    EXPECT_EQ(quellix::hybrid_prefix_counters().mtp_restores, rows_before + 1);
    const head_drafts got = draft_after(restored.ctx.get(), r2.token.at(0));

    engine_rig whole(m, { 1, 1024, 512, 512 }, with_head);
    ASSERT_TRUE(orvex_mtp_has_head(whole.ctx.get()));
    const BatchResult rw = whole.step(rows(b, 0, b.size(), 0));
    ASSERT_EQ(rw.token.at(0), r2.token.at(0));
    const head_drafts want = draft_after(whole.ctx.get(), rw.token.at(0));
    EXPECT_EQ(got.tokens, want.tokens);
    ASSERT_EQ(got.margin.size(), want.margin.size());
    for (size_t i = 0; i < got.margin.size(); ++i) {
        EXPECT_NEAR(got.margin[i], want.margin[i], 2e-4f) << "draft " << i;
    }
}

TEST(HybridCheckpoint, RefusedRestoresFailTheBatchWithTheirTexts) {
    quellix::hybrid_prefix_checkpoints().clear();
    engine_rig                 r("hybrid", { 2, 1024, 512, 512 });
    const std::vector<int32_t> a = long_prompt(64);
    BatchRequest               p = rows(a, 0, 32, 0);
    p.snapshot_slots             = { 0 };
    ASSERT_FALSE(r.step(std::move(p)).failed);  // checkpoint of seq 0 at pos 31
    // A second snapshot of the same sequence replaces the first.
    BatchRequest again   = rows(a, 32, 40, 0);
    again.snapshot_slots = { 0 };
    ASSERT_FALSE(r.step(std::move(again)).failed);
    EXPECT_EQ(quellix::hybrid_prefix_checkpoints().size(), 1u);
    EXPECT_EQ(quellix::hybrid_prefix_checkpoints().at(0).pos, 39);

    struct refusal {
        const char * what;
        int32_t      seq, from;  // from < 0: no row of seq in the batch
        std::string  text;
    };
    const std::vector<refusal> cases = {
        { "no checkpoint", 1, 40,
          "[hybrid-prefix] restore requested for seq 1 but no checkpoint is held -- scheduler/engine checkpoint "
          "bookkeeping disagree" },
        { "suffix too early", 0, 30,
          "[hybrid-prefix] STALE checkpoint for seq 0: snapshot encodes pos 39 but the suffix starts at 30" },
        { "suffix too late", 0, 41,
          "[hybrid-prefix] STALE checkpoint for seq 0: snapshot encodes pos 39 but the suffix starts at 41" },
        { "no row of the sequence", 0, -1,
          "[hybrid-prefix] STALE checkpoint for seq 0: snapshot encodes pos 39 but the suffix starts at -1" },
    };
    for (const refusal & c : cases) {
        BatchRequest b  = c.from >= 0 ? rows(a, c.from, c.from + 4, c.seq) : rows(a, 0, 4, 1);
        b.restore_slots = { c.seq };
        std::string       log;
        const uint64_t    decodes = r.eng.decode_calls;
        const BatchResult res     = r.step_logged(std::move(b), log);
        EXPECT_TRUE(res.failed) << c.what;
        EXPECT_THAT(log, HasSubstr(c.text)) << c.what;
        EXPECT_EQ(r.eng.decode_calls, decodes) << c.what << ": nothing is decoded";
    }
}

// ---- multimodal prefill ---------------------------------------------------------

mtmd_context * projector() {
    static mtmd_context * p = [] {
        mtmd_context_params mp = mtmd_context_params_default();
        mp.use_gpu             = false;
        mp.print_timings       = false;
        mp.n_threads           = 1;
        return mtmd_init_from_file(fixtures::projector_path().c_str(), shared_model("dense"), mp);
    }();
    return p;
}

// A gray test picture as the decoder gives it.
mtmd_bitmap * gray_bitmap(uint32_t w, uint32_t h) {
    std::vector<unsigned char> px((size_t) w * h * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = (unsigned char) (i * 37 % 251);
    }
    return mtmd_bitmap_init(w, h, px.data());
}

std::shared_ptr<quellix::mm_prompt> tokenize_mm(const std::string & prompt, int n_images) {
    auto mm    = std::make_shared<quellix::mm_prompt>();
    mm->chunks = mtmd_input_chunks_init();
    std::vector<mtmd_bitmap *> bms;
    for (int i = 0; i < n_images; ++i) {
        bms.push_back(gray_bitmap(40, 30));
    }
    const mtmd_input_text t{ prompt.c_str(), prompt.size(), true, true };
    EXPECT_EQ(mtmd_tokenize(projector(), mm->chunks, &t, const_cast<const mtmd_bitmap **>(bms.data()), bms.size()), 0);
    for (auto * b : bms) {
        mtmd_bitmap_free(b);
    }
    mm->n_images = n_images;
    mm->n_tokens = (int32_t) mtmd_helper_get_n_tokens(mm->chunks);
    mm->n_pos    = (int32_t) mtmd_helper_get_n_pos(mm->chunks);
    return mm;
}

BatchRequest mm_batch(const std::shared_ptr<quellix::mm_prompt> & mm, int32_t slot) {
    BatchRequest b;
    for (int32_t i = 0; i < mm->n_tokens; ++i) {
        add_greedy_row(b, 0, i, slot, i + 1 == mm->n_tokens);
    }
    b.max_prompt_len = mm->n_tokens;
    b.mm_prompt      = mm;
    b.mm_slot        = slot;
    return b;
}

TEST(MultimodalPrefill, GreedyFirstTokenIsTheArgmaxOfTheLastRow) {
    ASSERT_NE(projector(), nullptr);
    engine_rig        r("dense", { 2, 1024, 512, 512 }, with_projector(projector()));
    const std::string prompt = std::string("Describe ") + mtmd_default_marker() + " please";
    auto              mm     = tokenize_mm(prompt, 1);
    EXPECT_EQ(mm->n_tokens - (int32_t) tokenize(shared_model("dense"), "Describe  please").size(),
              fixtures::k_projector_image_tokens);

    // Leftovers of an earlier request on the slot do not matter: the prompt
    // is evaluated from position 0.
    r.step(rows(tokenize(shared_model("dense"), "leftover text"), 0, 3, 1));
    std::string       log;
    const BatchResult res = r.step_logged(mm_batch(mm, 1), log);
    ASSERT_FALSE(res.failed) << log;
    ASSERT_EQ(res.slot, std::vector<int32_t>{ 1 });
    EXPECT_THAT(log, HasSubstr("[mm] slot 1: 1 images, " + std::to_string(mm->n_tokens) + " tokens / " +
                               std::to_string(mm->n_pos) + " positions prefilled in"));
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.ctx.get()), 1), mm->n_pos - 1);
    const float * logits = llama_get_logits_ith(r.ctx.get(), -1);
    ASSERT_NE(logits, nullptr);
    int32_t best = 0;
    for (int32_t t = 1; t < n_vocab_of(shared_model("dense")); ++t) {
        if (logits[t] > logits[best]) {
            best = t;
        }
    }
    EXPECT_EQ(res.token.at(0), best);

    // The same prompt again gives the same first token.
    EXPECT_EQ(r.step(mm_batch(mm, 0)).token.at(0), best);
}

TEST(MultimodalPrefill, MissingPrerequisitesFailTheSlot) {
    ASSERT_NE(projector(), nullptr);
    auto mm = tokenize_mm(std::string("x ") + mtmd_default_marker(), 1);
    {
        engine_rig        r("dense", { 2, 1024, 512, 512 });  // no projector
        const BatchResult res = r.step(mm_batch(mm, 1));
        EXPECT_TRUE(res.failed);
        EXPECT_EQ(res.slot, std::vector<int32_t>{ 1 });
        EXPECT_EQ(res.token, std::vector<int32_t>{ -1 });
    }
    engine_rig   r("dense", { 2, 1024, 512, 512 }, with_projector(projector()));
    BatchRequest no_chunks = mm_batch(mm, 0);
    no_chunks.mm_prompt    = std::make_shared<quellix::mm_prompt>();
    EXPECT_TRUE(r.step(std::move(no_chunks)).failed);
    BatchRequest bad_slot = mm_batch(mm, 0);
    bad_slot.mm_slot      = 7;
    EXPECT_TRUE(r.step(std::move(bad_slot)).failed);
}

}  // namespace
