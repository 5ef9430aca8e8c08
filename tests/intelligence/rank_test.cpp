// BM25 ranking: scores, ties, the anchored ordering and its switches, the
// once-per-process warning and the debug line cap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <atomic>
#include <thread>

#include "bm25_rank.h"
#include "corpus_doc.h"
#include "child_process.h"

namespace {

using ids = std::vector<int32_t>;

// -1 marks a document that is not among the hits; a hit that matches nothing has score 0.
float score_of(const std::vector<bm25_hit> & hits, int32_t id) {
    for (const auto & h : hits)
        if (h.doc_id == id)
            return h.score;
    return -1.0f;
}

TEST(Bm25, SingleTermScoresLnTwo) {
    bm25_index idx;
    idx.add_document(0, "apple pie", "a");
    idx.add_document(1, "cherry tart", "b");
    // One of two documents holds the word: in the usual BM25 formula the idf is ln(1 + (2 - 1 +
    // 0.5) / (1 + 0.5)) = ln 2, and with one occurrence in a document of average length the
    // frequency factor is 1.
    const auto hits = bm25_search(idx, "apple", 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_id, 0);
    EXPECT_FLOAT_EQ(hits[0].score, 0.6931472f);
    // bm25_search() also returns documents that match nothing, with score 0; corpus_top_ids()
    // leaves them out.
    EXPECT_EQ(hits[1].score, 0.0f);
    EXPECT_EQ(corpus_top_ids(idx, "apple", 10, -1), ids{ 0 });
}

TEST(Bm25, TiesGoToTheLowerId) {
    bm25_index idx;
    // Id 5 goes in before id 2, so an order by insertion would fail here.
    idx.add_document(5, "alpha beta", "a");
    idx.add_document(2, "alpha beta", "b");
    idx.add_document(9, "gamma delta", "c");
    const auto hits = bm25_search(idx, "alpha", 0);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].score, hits[1].score);
    EXPECT_EQ(hits[0].doc_id, 2);
    EXPECT_EQ(hits[1].doc_id, 5);
    EXPECT_EQ(corpus_top_ids(idx, "alpha", 10, 0), (ids{ 2, 5 }));
}

TEST(Bm25, TopIdsLimits) {
    bm25_index idx;
    // Ids 1, 3 and 5 hold `odd`. `common` is in all six, where the usual idf is ln(1 + 0.5 / 6.5),
    // about 0.07.
    for (int i = 0; i < 6; ++i)
        idx.add_document(i, i % 2 ? "odd common" : "even common words", "d");
    // A word in every document still has a positive idf.
    EXPECT_EQ(corpus_top_ids(idx, "common", 100, 0).size(), 6u);
    EXPECT_EQ(corpus_top_ids(idx, "odd", 100, 0), (ids{ 1, 3, 5 }));
    EXPECT_EQ(corpus_top_ids(idx, "odd", 2, 0), (ids{ 1, 3 }));
    EXPECT_TRUE(corpus_top_ids(idx, "odd", 0, 0).empty());
    EXPECT_TRUE(corpus_top_ids(idx, "odd", -3, 0).empty());
    EXPECT_TRUE(corpus_top_ids(idx, "", 10, 0).empty());
    EXPECT_TRUE(corpus_top_ids(idx, "nothing", 10, 0).empty());
    bm25_index empty;
    EXPECT_TRUE(bm25_search(empty, "odd", 0).empty());
    EXPECT_TRUE(corpus_top_ids(empty, "odd", 5, 1).empty());
}

// Ten documents: the query bigram red_fox is in doc 0 only (an anchor:
// bigram df 1 <= max 1, words df 2 <= cmax 3), while doc 1 holds both words
// more often and so has the higher plain score.
void fill_ten(bm25_index & idx) {
    // Document 1 has each word three times, but fox before red, so its pairs are fox_fox, fox_red
    // and red_red, not red_fox. Document 0 is long, which lowers its score under BM25's length
    // normalisation.
    idx.add_document(0, "red fox jumps over the lazy dog while the farmer sleeps and the sun sets", "d0");
    idx.add_document(1, "fox fox fox red red red", "d1");
    const char * filler[] = { "green grass", "blue sky", "tall tree",  "cold lake",
                              "warm bread",  "old book", "fast train", "soft rain" };
    // The fillers hold neither query word; they bring the number of documents to ten, on which the
    // limits above depend.
    for (int i = 0; i < 8; ++i)
        idx.add_document(i + 2, filler[i], "f");
}

TEST(Bm25, AnchorNeedsTwoAnchorsByDefault) {
    bm25_index idx;
    fill_ten(idx);
    const auto hits = bm25_search(idx, "red fox", 1);
    // The query has a single pair and so at most one anchor, one short of the default; mode 1 then
    // keeps plain score order and document 1 stays first.
    EXPECT_GT(score_of(hits, 1), score_of(hits, 0));
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, 1), (ids{ 1, 0 }));
    // Mode -1 with ORVEX_BM25_BIGRAM_FIRST unset is mode 0.
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, -1), (ids{ 1, 0 }));
    // With P1 off the query's bigrams score in every mode.
    EXPECT_GT(score_of(bm25_search(idx, "red fox", 0), 0), score_of(bm25_search(idx, "fox red", 0), 0));
}

TEST(ChildOnly, AnchorWithOneAnchor) {
    SKIP_UNLESS_CHILD();
    bm25_index idx;
    fill_ten(idx);
    // With one anchor enough, mode 1 puts document 0 ahead of document 1, which leads by score in
    // mode 0.
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, 1), (ids{ 0, 1 }));
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, 0), (ids{ 1, 0 }));
    // Every anchored document has a positive score; the rest keep score order.
    const auto hits = bm25_search(idx, "red fox", 1);
    EXPECT_EQ(hits[0].doc_id, 0);
    EXPECT_EQ(hits[1].doc_id, 1);
    EXPECT_EQ(hits[2].score, 0.0f);
}

TEST(ChildOnly, BigramFirstDefault) {
    SKIP_UNLESS_CHILD();
    bm25_index idx;
    fill_ten(idx);
    // Here ORVEX_BM25_BIGRAM_FIRST makes mode -1 act as mode 1, while an explicit 0 still wins
    // over the switch.
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, -1), (ids{ 0, 1 }));
    EXPECT_EQ(corpus_top_ids(idx, "red fox", 10, 0), (ids{ 1, 0 }));
}

TEST(ChildOnly, P1UnigramsOnlyOutsideBigramMode) {
    SKIP_UNLESS_CHILD();
    bm25_index idx;
    fill_ten(idx);
    // Swapping the words keeps the unigrams and changes the pair, so equal scores mean that pairs
    // do not count in mode 0. A sum of two floats is the same in either order, which allows the
    // exact comparison. In mode 1 the pair counts again and lifts document 0.
    const auto a = bm25_search(idx, "red fox", 0), b = bm25_search(idx, "fox red", 0);
    for (int id = 0; id < 10; ++id)
        EXPECT_EQ(score_of(a, id), score_of(b, id)) << id;
    EXPECT_GT(score_of(bm25_search(idx, "red fox", 1), 0), score_of(a, 0));
}

TEST(Bm25, AnchorSwitches) {
    // Each row gets a process of its own with its switches set. The same child test runs with a
    // minimum of 1 and of 0, which pins that both give the same order.
    struct {
        const char *                                     test;
        std::vector<std::pair<std::string, std::string>> env;
    } runs[] = {
        { "ChildOnly.AnchorWithOneAnchor", { { "ORVEX_BM25_MIN_ANCHORS", "1" } } },
        { "ChildOnly.AnchorWithOneAnchor", { { "ORVEX_BM25_MIN_ANCHORS", "0" } } },
        { "ChildOnly.BigramFirstDefault", { { "ORVEX_BM25_MIN_ANCHORS", "1" }, { "ORVEX_BM25_BIGRAM_FIRST", "1" } } },
        { "ChildOnly.P1UnigramsOnlyOutsideBigramMode", { { "ORVEX_BM25_P1", "1" } } },
    };
    for (const auto & run : runs) {
        const child_result r = run_child_test(run.test, run.env);
        EXPECT_TRUE(r.passed()) << run.test << "\n" << r.out << r.err;
    }
}

TEST(ChildOnly, AnchorDebugLines) {
    SKIP_UNLESS_CHILD();
    bm25_index five;
    five.add_document(0, "red fox", "a");
    five.add_document(1, "red hen", "b");
    for (int i = 2; i < 5; ++i)
        five.add_document(i, "blue sky", "c");
    corpus_top_ids(five, "red fox", 5, 1);
    bm25_index ten;
    fill_ten(ten);
    corpus_top_ids(ten, "red fox", 5, 1);
    // 3 + 3 lines so far; a long query runs into the cap of 400.
    std::string q;
    // 300 distinct words make 300 unigrams and 299 pairs, more than the 394 lines left under the
    // cap.
    for (int i = 0; i < 300; ++i) {
        q += 'w';
        q += std::to_string(i);
        q += ' ';
    }
    corpus_top_ids(ten, q, 5, 1);
}

// Rebuilds a whole debug line, so widths and spacing must match the layer's own format, such as
// the term padded to 26 characters; -1 stands for the word counts that a unigram does not have.
std::string dbg_line(int n, int max, int cmax, const char * tok, int bigram, int df, int ldf, int rdf, int ok,
                     int anchor) {
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "[anchor-dbg] N=%d max=%d cmax=%d %-26s bigram=%d df=%-8d cdf=%d/%d const_ok=%d anchor=%d\n", n, max,
                  cmax, tok, bigram, df, ldf, rdf, ok, anchor);
    return buf;
}

TEST(Bm25, AnchorDebugLinesAndCap) {
    const child_result r = run_child_test("ChildOnly.AnchorDebugLines", { { "ORVEX_BM25_ANCHOR_DEBUG", "" } });
    ASSERT_TRUE(r.passed()) << r.out << r.err;
    // 3 + 3 + 394 lines reach the cap. The two lines joined in the next check must stand directly
    // after each other: red_fox has df 1, within max 1, but red has df 2, above cmax 1.
    EXPECT_EQ(count_of(r.err, "[anchor-dbg] "), 400u);
    // Five documents: cmax 1, so a word in two documents blocks the anchor.
    EXPECT_NE(r.err.find(dbg_line(5, 1, 1, "red", 0, 2, -1, -1, 1, 0) + dbg_line(5, 1, 1, "red_fox", 1, 1, 2, 1, 0, 0)),
              std::string::npos)
        << r.err.substr(0, 600);
    // Ten documents: cmax 3, and the bigram is an anchor.
    EXPECT_NE(r.err.find(dbg_line(10, 1, 3, "red_fox", 1, 1, 2, 2, 1, 1)), std::string::npos);
}

TEST(ChildOnly, ZeroTermQueries) {
    SKIP_UNLESS_CHILD();
    bm25_index idx;
    idx.add_document(3, "some words", "a");
    idx.add_document(1, "more words", "b");
    EXPECT_TRUE(corpus_top_ids(idx, "", 5, 0).empty());  // no warning for the empty query
    const auto hits = bm25_search(idx, "\xd0\xbc\xd0\xb8\xd1\x80", 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_id, 1);  // all score 0: id order
    EXPECT_EQ(hits[0].score, 0.0f);
    // A second query without terms must stay silent, which the parent checks by comparing all of
    // stderr.
    EXPECT_TRUE(corpus_top_ids(idx, "?! ...", 5, 0).empty());
}

TEST(Bm25, ZeroTermQueryWarnsOncePerProcess) {
    const child_result r = run_child_test("ChildOnly.ZeroTermQueries", {});
    ASSERT_TRUE(r.passed()) << r.out << r.err;
    EXPECT_EQ(r.err, "bm25: WARNING query produced ZERO searchable terms, so every document scores 0 and "
                     "the returned order is arbitrary. tokenize() is ASCII-only -- non-Latin queries cannot "
                     "match. Warned once per process.\n");
}

TEST(Bm25, RepeatedQueryWordCountsTwice) {
    bm25_index idx;
    idx.add_document(0, "apple pie", "a");
    idx.add_document(1, "cherry tart", "b");
    const float once = bm25_search(idx, "apple", 0)[0].score;
    // "apple zz apple": the two unigrams each count; the bigrams hold no df.
    EXPECT_FLOAT_EQ(bm25_search(idx, "apple zz apple", 0)[0].score, 2 * once);
}

}  // namespace

namespace {

// Searches, lookups and extraction from several threads at once give the
// same answers as one thread (patterns and index are shared read-only).
TEST(Bm25, ParallelReadersAgree) {
    bm25_index   idx;
    const char * words[] = { "alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta" };
    for (int d = 0; d < 200; ++d) {
        std::string text;
        for (int w = 0; w < 30; ++w) {
            // 7 * d modulo 8 depends only on d modulo 8, and w * w modulo 8 is 0, 1 or 4: each
            // text uses three words, and 200 documents share eight texts, 25 each. Many scores
            // therefore tie, and the lists agree only if ties are broken the same way in each
            // thread.
            text += words[(d * 7 + w * w) % 8];
            text += ' ';
        }
        idx.add_document(d, text, "doc" + std::to_string(d));
    }
    std::vector<std::string> queries;
    for (int q = 0; q < 16; ++q)
        queries.push_back(std::string(words[q % 8]) + " " + words[(q * 3) % 8]);
    std::vector<std::vector<int32_t>> want;
    // The reference lists are made before the first thread starts, and no document is added after
    // that.
    for (const auto & q : queries)
        want.push_back(corpus_top_ids(idx, q, 20, 0));
    std::atomic<int>         mismatches{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and lives until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const size_t q = static_cast<size_t>(t + round) % queries.size();
                if (corpus_top_ids(idx, queries[q], 20, 0) != want[q])
                    ++mismatches;
                const int32_t id = want[q].empty() ? 0 : want[q][0];
                if (corpus_doc_name(idx, id) != "doc" + std::to_string(id))
                    ++mismatches;
                // The plain text is read under the lock, which is released at the end of each
                // round; the search and the name lookup above run without this thread holding it.
                auto g = corpus_read_lock(idx);
                if (corpus_doc_plaintext(idx, id).empty())
                    ++mismatches;
            }
        });
    }
    for (auto & th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
