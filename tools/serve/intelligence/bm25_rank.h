// BM25 ranking over the corpus index, with the optional anchored
// (bigram-first) ordering, and the top-k query used by the corpus route and
// chat augmentation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bm25_index.h"

struct bm25_query_term {
    uint64_t term_id;
    float    qtf;
    float    idf;
    bool     has_df;
    bool     anchor;
};

struct bm25_hit {
    float   score;
    int32_t doc_id;
};

// Every document with its score, best first (ties by id). bigram_mode < 0:
// ORVEX_BM25_BIGRAM_FIRST decides; 0 off; > 0 on. Takes the shared lock.
std::vector<bm25_hit> bm25_search(const bm25_index & index, const std::string & query, int32_t bigram_mode);

// The leading ids of bm25_search with a score above 0, at most k (k <= 0:
// none). Takes the shared lock; the caller must not hold it.
std::vector<int32_t> corpus_top_ids(const bm25_index & index, const std::string & query, int32_t k,
                                    int32_t bigram_mode);

// Document frequency of a term id, 0 when absent. Caller holds the lock.
int32_t bm25_doc_freq(const bm25_index & index, uint64_t term_id);

// Tuning switches, each read once per process at its first use.
bool    bm25_bigram_first();         // ORVEX_BM25_BIGRAM_FIRST
bool    bm25_p1();                   // ORVEX_BM25_P1
int32_t bm25_anchor_df_ppm();        // ORVEX_BM25_ANCHOR_DF_PPM, 500, 1..1000000
int32_t bm25_anchor_maxconst_ppm();  // ORVEX_BM25_ANCHOR_MAXCONST_PPM, 300000, 1..1000000
int32_t bm25_min_anchors();          // ORVEX_BM25_MIN_ANCHORS, 2, at least 1
bool    bm25_anchor_debug();         // ORVEX_BM25_ANCHOR_DEBUG set at all
