// Plain BM25 scores against an independent implementation (the npm package
// okapibm25, installed at test time with its lock file) on a generated
// corpus of a few hundred documents and 50 queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bm25_rank.h"
#include "term_extraction.h"

namespace fs = std::filesystem;

namespace {

// A small seeded corpus: syllable words drawn with a skewed distribution,
// some hyphenated words and identifiers, documents of varied length.
struct generated {
    std::vector<std::string> docs;
    std::vector<std::string> queries;
};

generated make_corpus(uint32_t seed, int n_docs, int n_queries) {
    std::mt19937             rng(seed);
    const char *             syl[] = { "ka", "lo", "mi", "ren", "tas", "vo", "pe", "qui", "zu", "nor", "bel", "dax" };
    std::vector<std::string> vocab;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        const int   n = 1 + rng() % 3;
        for (int j = 0; j < n; ++j)
            w += syl[rng() % std::size(syl)];
        if (i % 37 == 0) {
            w += '-';
            w += syl[rng() % std::size(syl)];
        }
        if (i % 53 == 0)
            w.insert(0, "get_");
        if (i % 41 == 0)
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
        vocab.push_back(w);
    }
    auto pick = [&]() {
        // Roughly Zipf: small indexes are much more frequent.
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return vocab[static_cast<size_t>(std::pow(u, 2.5) * vocab.size()) % vocab.size()];
    };
    generated g;
    for (int d = 0; d < n_docs; ++d) {
        std::string text;
        const int   words = 5 + rng() % 300;
        for (int w = 0; w < words; ++w) {
            text += pick();
            text += (rng() % 12 == 0) ? ". " : " ";
        }
        g.docs.push_back(text);
    }
    for (int q = 0; q < n_queries; ++q) {
        std::string text;
        const int   words = 1 + rng() % 5;
        for (int w = 0; w < words; ++w) {
            text += (q % 10 == 9 && w == 0) ? std::string("absentword") : pick();
            text += ' ';
        }
        g.queries.push_back(text);
    }
    // Two pasted texts: long queries take the other lookup road.
    g.queries[n_queries - 1] = g.docs[0] + g.docs[1];
    g.queries[n_queries - 2] = g.docs[2];
    return g;
}

void write_terms(std::ostream & out, const std::vector<std::string> & texts) {
    out << "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        out << (i ? ",\n[" : "[");
        const auto terms = bm25_tokenize(texts[i], true);
        for (size_t t = 0; t < terms.size(); ++t)
            out << (t ? "," : "") << '"' << terms[t] << '"';
        out << "]";
    }
    out << "]";
}

int run(const std::string & cmd) {
    return std::system(cmd.c_str());
}

bool under_ci() {
    const char * v = std::getenv("CI");
    return v && *v;
}

}  // namespace

// The reference needs node, npm and the registry. A developer's machine may
// lack them, so the test is skipped there; under CI (CI set and not empty) the
// reference belongs to the run, so the test fails instead, as the client tests
// do.
#define REFERENCE_MISSING(text)                                             \
    do {                                                                    \
        if (under_ci()) {                                                   \
            FAIL() << text << " (CI is set: the reference check must run)"; \
        }                                                                   \
        GTEST_SKIP() << text;                                               \
    } while (0)

namespace {

TEST(Bm25Reference, PlainScoresAgreeWithOkapiBm25) {
    if (bm25_stem_enabled())
        GTEST_SKIP() << "needs ORVEX_BM25_STEM unset";
    if (run("node --version > /dev/null 2>&1") != 0 || run("npm --version > /dev/null 2>&1") != 0)
        REFERENCE_MISSING("node or npm is not installed; the reference check needs both");
    const fs::path src = fs::path(VANTREL_TEST_DATA_DIR) / "ref";
    const fs::path dir = fs::path(VANTREL_BUILD_DIR) / "intel-bm25-ref";
    fs::create_directories(dir);
    for (const char * f : { "package.json", "package-lock.json", "bm25_ref.js" })
        fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
    if (!fs::exists(dir / "node_modules" / "okapibm25" / "package.json")) {
        const std::string cmd =
            "cd '" + dir.string() + "' && npm ci --no-audit --no-fund --loglevel=error > npm-ci.log 2>&1";
        if (run(cmd) != 0)
            REFERENCE_MISSING("npm ci could not install okapibm25@1.4.1 (registry unreachable?); see "
                              << (dir / "npm-ci.log").string());
    }

    const generated g = make_corpus(20240611, 300, 50);
    {
        std::ofstream in(dir / "input.json");
        in << "{\"docs\": ";
        write_terms(in, g.docs);
        in << ",\n\"queries\": ";
        write_terms(in, g.queries);
        in << "}\n";
    }
    ASSERT_EQ(run("cd '" + dir.string() + "' && node bm25_ref.js input.json > scores.txt"), 0);
    std::ifstream scores(dir / "scores.txt");

    bm25_index idx;
    for (size_t d = 0; d < g.docs.size(); ++d)
        idx.add_document(static_cast<int32_t>(d), g.docs[d], "doc");
    int positive = 0;
    for (size_t q = 0; q < g.queries.size(); ++q) {
        std::string line;
        ASSERT_TRUE(std::getline(scores, line)) << "query " << q;
        std::istringstream  ls(line);
        std::vector<double> want;
        for (double s; ls >> s;)
            want.push_back(s);
        ASSERT_EQ(want.size(), g.docs.size());

        std::vector<float> got(g.docs.size(), -1.0f);
        const auto         hits = bm25_search(idx, g.queries[q], 0);
        for (const auto & h : hits)
            got[h.doc_id] = h.score;
        for (size_t d = 0; d < got.size(); ++d) {
            if (want[d] == 0.0) {
                EXPECT_EQ(got[d], 0.0f) << "query " << q << " doc " << d;
            } else {
                EXPECT_NEAR(got[d], want[d], 1e-5 * std::fabs(want[d])) << "query " << q << " doc " << d;
            }
        }
        // The same order of positive-score documents (ties by id).
        std::vector<int32_t> ref_order;
        for (size_t d = 0; d < want.size(); ++d)
            if (want[d] > 0)
                ref_order.push_back(static_cast<int32_t>(d));
        std::stable_sort(ref_order.begin(), ref_order.end(), [&](int32_t a, int32_t b) { return want[a] > want[b]; });
        positive += static_cast<int>(ref_order.size());
        EXPECT_EQ(corpus_top_ids(idx, g.queries[q], static_cast<int32_t>(g.docs.size()), 0), ref_order)
            << "query " << q;
    }
    EXPECT_GT(positive, 500);  // the queries do reach the corpus
}

}  // namespace
