// N-gram drafting without a model: the lookup over a history, the routing
// record (declines without observations, picks the length that beats the other
// source), the verify-cost curve, and the engine's position-keyed histories.
#include "gpu_engine.h"
#include "spec_ngram.h"

#include <gtest/gtest.h>

namespace {

using quellix::ngram_adapt_state;

TEST(NgramLookup, Table) {
    enum : int32_t { x = 10, y = 11, z = 12, w = 13 };
    struct tc {
        const char *         what;
        std::vector<int32_t> h;
        int32_t              count;
        int32_t              win;
        int32_t              match;
        std::vector<int32_t> out;
    } cases[] = {
        // The 3-gram's latest match has nothing before the tail: the 2-gram answers.
        { "xyzxyzxy", { x, y, z, x, y, z, x, y }, 24, 2048, 2, { z } },
        { "one repeated token", { x, x, x, x, x, x }, 24, 2048, 0, {} },
        { "3-gram match copies what followed", { x, y, z, w, w, x, y, z }, 24, 2048, 3, { w, w } },
        { "count caps the copy", { x, y, z, w, x, w, y, x, y, z }, 2, 2048, 3, { w, x } },
        { "the copy stops before the matched tail", { x, y, w, x, y, z, w, x, y }, 24, 2048, 3, { z } },
        { "the latest of two matches", { x, y, w, x, y, z, x, z, x, y }, 24, 2048, 2, { z, x, z } },
        { "single token match", { w, z, x, y, z }, 24, 2048, 1, { x, y } },
        { "empty history", {}, 24, 2048, 0, {} },
        { "match outside the window is not seen", { x, y, z, w, w, w, w, w, x, y, z }, 24, 4, 0, {} },
    };
    for (const auto & c : cases) {
        std::vector<int32_t> out = { 99 };
        EXPECT_EQ(quellix::ngram_lookup_in(c.h, c.count, c.win, out), c.match) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST(NgramLookup, ProposalGoesAroundTheCycleAndStopsWhereTheHistoryBranched) {
    enum : int32_t { a = 1, b, c, d, e, f };
    struct tc {
        const char *         what;
        std::vector<int32_t> h;
        int32_t              count;
        std::vector<int32_t> out;  // lookup, then shaping
    } cases[] = {
        // Period 5: the lookup copies d e up to the tail; the cycle goes on.
        { "around the cycle", { a, b, c, d, e, a, b, c, d, e, a, b, c }, 7, { d, e, a, b, c, d, e } },
        { "around the cycle, count 3", { a, b, c, d, e, a, b, c, d, e, a, b, c }, 3, { d, e, a } },
        // The copy was cut by the count, not by the tail: nothing to add.
        { "cut by count", { a, b, c, d, e, f, a, b, f, a, b, c }, 2, { d, e } },
        // a b c went on with d once and with e later: one token is kept.
        { "branch at the first token", { a, b, c, d, f, f, a, b, c, e, f, f, a, b, c }, 24, { e } },
        // a b c d e ... and later a b c d f ...: cut before the branch.
        { "branch further on", { a, b, c, d, e, a, a, b, c, d, f, f, a, b, c }, 24, { d } },
        { "older occurrence agrees", { a, b, c, d, f, a, b, c, d, f, a, b, c }, 4, { d, f, a, b } },
    };
    for (const auto & t : cases) {
        std::vector<int32_t> out;
        const int32_t        m = quellix::ngram_lookup_in(t.h, t.count, 2048, out);
        quellix::ngram_shape_proposal(t.h, m, t.count, 2048, out);
        EXPECT_EQ(out, t.out) << t.what;
    }
    std::vector<int32_t> none;
    quellix::ngram_shape_proposal({ a, b, c, a, b }, 2, 24, 2048, none);
    EXPECT_TRUE(none.empty());
}

TEST(NgramAdapt, VerifyCostCurvePointsAndMeasuredMeans) {
    ngram_adapt_state st;
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 0), 28640);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 1), 28640);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 4), 30570);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 6), (30570 + 42660) / 2.0);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 24), 50020);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 32), 53420);
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 33), 53420);
    // Two measurements are not enough; the third replaces the curve.
    st.verify_cost_sum[4]   = 2000;
    st.verify_cost_count[4] = 2;
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 4), 30570);
    st.verify_cost_sum[4]   = 3000;
    st.verify_cost_count[4] = 3;
    EXPECT_DOUBLE_EQ(quellix::ngram_adapt_verify_cost(st, 4), 1000);
}

TEST(NgramAdapt, RoutingDeclinesWithoutObservationsAndPicksTheBestLength) {
    ngram_adapt_state st;
    // No observation of the other source yet: nothing is routed.
    st.yield_sum[0] = 100;
    st.obs_count[0] = 10;
    EXPECT_EQ(quellix::ngram_adapt_best_width(st, 8, 5), 0);
    st.head_yield_sum = 5;
    st.head_count     = 10;  // 0.5 per observation
    st.yield_sum[0]   = 4;   // L=1: 0.4, below
    st.yield_sum[2]   = 9;   // L=3: 0.9, best
    st.obs_count[2]   = 10;
    st.yield_sum[3]   = 20;  // L=4: 20 but too few observations
    st.obs_count[3]   = 4;
    EXPECT_EQ(quellix::ngram_adapt_best_width(st, 8, 5), 3);
    EXPECT_EQ(quellix::ngram_adapt_best_width(st, 2, 5), 0) << "lengths above the proposal are not looked at";
    EXPECT_EQ(quellix::ngram_adapt_best_width(st, 0, 5), 0);
}

TEST(NgramAdapt, PendingPredictionsResolveIntoYieldsAndBuckets) {
    ngram_adapt_state st;
    quellix::ngram_adapt_add_pending(st, { 1, 2, 3 }, 70);
    quellix::ngram_adapt_add_pending(st, { 9 }, 2000);
    quellix::ngram_adapt_observe_state(st, 1, 1.0f);  // resolves the second (miss)
    EXPECT_EQ(st.resolved, 1);
    EXPECT_EQ(st.zero_hit, 1);
    quellix::ngram_adapt_observe_state(st, 2, 1.0f);
    quellix::ngram_adapt_observe_state(st, 7, 1.0f);  // third token wrong
    EXPECT_EQ(st.resolved, 2);
    EXPECT_TRUE(st.pending.empty());
    EXPECT_DOUBLE_EQ(st.hits_sum, 2);
    EXPECT_EQ(st.bucket_counts[1], 1) << "position 70 lands in the second bucket";
    EXPECT_DOUBLE_EQ(st.bucket_hits[1], 2);
    int32_t bucketed = 0;
    for (int32_t c : st.bucket_counts) {
        bucketed += c;
    }
    EXPECT_EQ(bucketed, 1) << "position 2000 is counted but in no bucket";
    // L=1: both observed; L=2 and L=3 only from the three-token proposal.
    EXPECT_DOUBLE_EQ(st.obs_count[0], 2);
    EXPECT_DOUBLE_EQ(st.obs_count[2], 1);
    EXPECT_NEAR(st.yield_sum[2], 3 / quellix::ngram_adapt_verify_cost(st, 4), 1e-12);
    for (int i = 0; i < 70; ++i) {
        quellix::ngram_adapt_add_pending(st, { 1, 2 }, i);
    }
    EXPECT_EQ(st.pending.size(), 64u);
}

TEST(NgramHistory, KeptBySequencePositionAndTrimmed) {
    quellix::gpu_engine e;
    e.spec.ngram_draft = 1;
    e.spec.ngram_win   = 64;
    for (int32_t p = 0; p < 5; ++p) {
        e.ngram_put(0, p, 100 + p);
    }
    e.ngram_put(0, 4, 104);  // the newest token again: nothing changes
    EXPECT_EQ(e.ngram_histories[0], (std::vector<int32_t>{ 100, 101, 102, 103, 104 }));
    e.ngram_put(0, 3, 103);  // the same token at an earlier position: the sequence ends there now
    EXPECT_EQ(e.ngram_histories[0], (std::vector<int32_t>{ 100, 101, 102, 103 }));
    e.ngram_put(0, 4, 104);
    e.ngram_put(0, 3, 7);  // another token there: the history is cut back first
    EXPECT_EQ(e.ngram_histories[0], (std::vector<int32_t>{ 100, 101, 102, 7 }));
    e.ngram_put(0, 9, 8);  // after a gap: the history restarts
    EXPECT_EQ(e.ngram_histories[0], (std::vector<int32_t>{ 8 }));
    EXPECT_EQ(e.ngram_base[0], 9);
    // Trimmed to the window once twice as long; positions stay right.
    for (int32_t p = 10; p < 10 + 200; ++p) {
        e.ngram_put(0, p, p);
    }
    const auto & h = e.ngram_histories[0];
    EXPECT_LE(h.size(), 128u);
    EXPECT_GE(h.size(), 64u);
    EXPECT_EQ(h.back(), 209);
    EXPECT_EQ(h.front(), e.ngram_base[0]);
}

}  // namespace

// A slot that serves the same prompt again reuses all of it but its last
// token: the history must drop the first answer's tokens, or the next window
// looks its drafts up in a sequence that never happened (and says so).
TEST(NgramHistory, ReusedPrefixDropsThePreviousAnswer) {
    quellix::gpu_engine e;
    e.spec.ngram_draft                = 1;
    e.spec.ngram_win                  = 64;
    const std::vector<int32_t> prompt = { 5, 6, 7, 8, 9, 10 };
    const std::vector<int32_t> answer = { 11, 12, 13, 14 };
    const auto                 serve  = [&](int32_t from) {
        int32_t pos = from;
        for (size_t i = static_cast<size_t>(from); i < prompt.size(); ++i) {
            e.ngram_put(0, pos++, prompt[i]);
        }
        for (int32_t t : answer) {
            e.ngram_put(0, pos++, t);
        }
    };
    serve(0);
    EXPECT_EQ(e.ngram_histories[0].size(), prompt.size() + answer.size());
    // The second request: only the last prompt token is decoded again, then
    // a window anchors on the first answer token at the next position.
    const int32_t last = static_cast<int32_t>(prompt.size()) - 1;
    e.ngram_put(0, last, prompt.back());
    EXPECT_EQ(e.ngram_histories[0], prompt);
    testing::internal::CaptureStderr();
    std::vector<int32_t> drafts;
    int32_t              match = 0;
    e.ngram_route(0, answer.front(), last + 1, drafts, match);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("DESYNC"), std::string::npos) << log;
    std::vector<int32_t> want = prompt;
    want.push_back(answer.front());
    EXPECT_EQ(e.ngram_histories[0], want);
}
