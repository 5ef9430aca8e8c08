#include "bm25_rank.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "intel_util.h"
#include "term_extraction.h"

using intel_detail::env_atoi;
using intel_detail::env_is_set;

bool bm25_bigram_first() {
    static const bool v = env_atoi("ORVEX_BM25_BIGRAM_FIRST", 0) != 0;
    return v;
}
bool bm25_p1() {
    static const bool v = env_atoi("ORVEX_BM25_P1", 0) != 0;
    return v;
}
int32_t bm25_anchor_df_ppm() {
    static const int32_t v = std::clamp<int32_t>(env_atoi("ORVEX_BM25_ANCHOR_DF_PPM", 500), 1, 1000000);
    return v;
}
int32_t bm25_anchor_maxconst_ppm() {
    static const int32_t v = std::clamp<int32_t>(env_atoi("ORVEX_BM25_ANCHOR_MAXCONST_PPM", 300000), 1, 1000000);
    return v;
}
int32_t bm25_min_anchors() {
    static const int32_t v = std::max<int32_t>(env_atoi("ORVEX_BM25_MIN_ANCHORS", 2), 1);
    return v;
}
bool bm25_anchor_debug() {
    static const bool v = env_is_set("ORVEX_BM25_ANCHOR_DEBUG");
    return v;
}

int32_t bm25_doc_freq(const bm25_index & index, uint64_t term_id) {
    // Counted from the term lists (the index stores no frequency table; see
    // bm25_index). Ranking counts its query's terms in its own scan instead.
    int32_t n = 0;
    for (const auto & terms : index.fwd_terms)
        if (std::binary_search(terms.begin(), terms.end(), term_id))
            ++n;
    return n;
}

namespace {

std::atomic_flag     g_zero_terms_warned = ATOMIC_FLAG_INIT;
std::atomic<int32_t> g_anchor_dbg_lines{ 0 };
constexpr int32_t    k_anchor_dbg_cap = 400;
constexpr size_t     k_exact_records  = 512;

// The first position at or after `lo` whose value is not below `key`, in
// an ascending array of n values; all values before `lo` are below it.
inline size_t gallop(const uint64_t * a, size_t lo, size_t n, uint64_t key) {
    if (lo >= n || a[lo] >= key)
        return lo;
    size_t bound = 1;
    while (lo + bound < n && a[lo + bound] < key)
        bound <<= 1;
    // a[lo + bound / 2] < key, and a[lo + bound] >= key when it exists.
    return static_cast<size_t>(std::lower_bound(a + lo + bound / 2 + 1, a + std::min(lo + bound + 1, n), key) - a);
}

struct scored {
    float    score;
    int32_t  doc_id;
    uint32_t pos;  // record position: orders equal ids, which only a caller reusing ids creates
    bool     anchored;
};

// Ranks the whole index; the first `limit` entries of the result are in
// final order (the rest are unordered when limit < size).
std::vector<scored> rank(const bm25_index & index, const std::string & query, int32_t bigram_mode, size_t limit) {
    const bool    h            = bigram_mode < 0 ? bm25_bigram_first() : bigram_mode != 0;
    const bool    p1           = bm25_p1();
    const int32_t df_ppm       = bm25_anchor_df_ppm();
    const int32_t maxconst_ppm = bm25_anchor_maxconst_ppm();
    const bool    dbg          = bm25_anchor_debug();

    const std::vector<std::string> tokens = bm25_tokenize(query, h || !p1);
    // Without a token there are no bigrams either, so this is the check on
    // the query tokenized with bigrams.
    if (!query.empty() && tokens.empty() && !g_zero_terms_warned.test_and_set()) {
        std::fprintf(stderr, "bm25: WARNING query produced ZERO searchable terms, so every document scores 0 "
                             "and the returned order is arbitrary. tokenize() is ASCII-only -- non-Latin "
                             "queries cannot match. Warned once per process.\n");
    }

    auto          guard  = corpus_read_lock(index);
    const int32_t n      = index.n_docs;
    const int64_t max_df = std::max<int64_t>(int64_t{ n } * df_ppm / 1000000, 1);
    const int64_t cmax   = std::max<int64_t>(int64_t{ n } * maxconst_ppm / 1000000, 1);

    // The distinct term ids of the query; every record refers to one.
    std::vector<uint64_t>                  uid;
    std::vector<uint32_t>                  rec_u(tokens.size());
    std::unordered_map<uint64_t, uint32_t> uid_index;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const uint64_t id = siphash24(index.key.bytes, tokens[t]);
        auto [it, fresh]  = uid_index.try_emplace(id, static_cast<uint32_t>(uid.size()));
        if (fresh)
            uid.push_back(id);
        rec_u[t] = it->second;
    }

    // One scan finds every query term in every document: the hit counts are
    // the document frequencies, the hits feed the scores. Terms that no
    // document holds (most bigrams of a question) are left out at once. The
    // rest, sorted, are found in each document's sorted list: a short query
    // costs a few binary searches per document, a long one (a pasted text)
    // no more than one pass over the two lists.
    struct hit {
        uint32_t u;
        int32_t  tf;
    };
    const size_t                               n_records = tokens.size();
    std::vector<std::pair<uint64_t, uint32_t>> held;  // (term id, distinct index), ascending
    for (uint32_t u = 0; u < uid.size(); ++u)
        if (index.may_hold_term(uid[u]))
            held.emplace_back(uid[u], u);
    std::sort(held.begin(), held.end());
    std::vector<hit>      hits;
    std::vector<size_t>   hit_begin(index.docs.size() + 1, 0);
    std::vector<int32_t>  df_u(uid.size(), 0);
    std::vector<uint64_t> held_ids(held.size());
    for (size_t i = 0; i < held.size(); ++i)
        held_ids[i] = held[i].first;
    for (size_t j = 0; j < index.docs.size(); ++j) {
        hit_begin[j]             = hits.size();
        const uint64_t * terms   = index.fwd_terms[j].data();
        const size_t     n_terms = index.fwd_terms[j].size();
        auto             found   = [&](uint32_t u, size_t k) {
            const int32_t tf = index.tf(j, k);
            if (tf == 0)
                return;
            hits.push_back(hit{ u, tf });
            ++df_u[u];
        };
        // A few query terms are searched for; a list far longer than the
        // document's is galloped through; lists of like length are merged.
        if (held_ids.size() * 8 <= n_terms) {
            size_t lo = 0;
            for (size_t i = 0; i < held_ids.size() && lo < n_terms; ++i) {
                lo = static_cast<size_t>(std::lower_bound(terms + lo, terms + n_terms, held_ids[i]) - terms);
                if (lo < n_terms && terms[lo] == held_ids[i])
                    found(held[i].second, lo);
            }
        } else if (n_terms * 8 <= held_ids.size()) {
            size_t lo = 0;
            for (size_t k = 0; k < n_terms && lo < held_ids.size(); ++k) {
                lo = gallop(held_ids.data(), lo, held_ids.size(), terms[k]);
                if (lo < held_ids.size() && held_ids[lo] == terms[k])
                    found(held[lo].second, k);
            }
        } else {
            size_t i = 0, k = 0;
            while (i < held_ids.size() && k < n_terms) {
                const uint64_t a = held_ids[i], c = terms[k];
                if (a == c)
                    found(held[i].second, k);
                i += a <= c;
                k += c <= a;
            }
        }
    }
    hit_begin[index.docs.size()] = hits.size();

    std::vector<bm25_query_term> qt;
    qt.reserve(n_records);
    std::vector<int32_t>                     dfs(n_records);
    std::unordered_map<std::string, int32_t> unigram_df;
    for (size_t t = 0; t < n_records; ++t) {
        const int32_t df = df_u[rec_u[t]];
        dfs[t]           = df;
        float idf        = 0.0f;
        if (df >= 1) {
            idf = std::log((static_cast<float>(n - df) + 0.5f) / (static_cast<float>(df) + 0.5f) + 1.0f);
        }
        if (tokens[t].find('_') == std::string::npos)
            unigram_df[tokens[t]] = df;
        qt.push_back(bm25_query_term{ uid[rec_u[t]], 1.0f, idf, df > 0, false });
    }

    int32_t anchors = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::string & tok    = tokens[t];
        const size_t        us     = tok.find('_');
        const bool          bigram = us != std::string::npos;
        int64_t             ldf = -1, rdf = -1;
        bool                words_ok = true;
        if (bigram) {
            auto l   = unigram_df.find(tok.substr(0, us));
            auto r   = unigram_df.find(tok.substr(us + 1));
            ldf      = l == unigram_df.end() ? -1 : l->second;
            rdf      = r == unigram_df.end() ? -1 : r->second;
            words_ok = ldf >= 1 && ldf <= cmax && rdf >= 1 && rdf <= cmax;
        }
        const int64_t df     = dfs[t];
        const bool    anchor = h && bigram && df > 0 && df <= max_df && words_ok;
        qt[t].anchor         = anchor;
        if (anchor)
            ++anchors;
        if (dbg && g_anchor_dbg_lines.load() < k_anchor_dbg_cap && g_anchor_dbg_lines.fetch_add(1) < k_anchor_dbg_cap) {
            std::fprintf(stderr,
                         "[anchor-dbg] N=%d max=%d cmax=%d %-26s bigram=%d df=%-8d cdf=%d/%d const_ok=%d "
                         "anchor=%d\n",
                         n, static_cast<int>(max_df), static_cast<int>(cmax), tok.c_str(), bigram ? 1 : 0,
                         static_cast<int>(df), static_cast<int>(ldf), static_cast<int>(rdf), words_ok ? 1 : 0,
                         anchor ? 1 : 0);
        }
    }

    // Records whose term some document holds, in record order: a document's
    // score adds their contributions in this order. A query of more records
    // than k_exact_records (a pasted text, where this would cost documents x
    // query length) adds each distinct term's contributions at once instead,
    // as count x contribution, in the order of the terms' first records;
    // such scores can differ from the record-by-record sum in the last bits.
    std::vector<uint32_t> live;
    for (uint32_t t = 0; t < n_records; ++t)
        if (qt[t].has_df)
            live.push_back(t);
    const bool            grouped = live.size() > k_exact_records;
    std::vector<uint32_t> first_rec(uid.size(), UINT32_MAX), mult(uid.size(), 0);
    if (grouped) {
        for (uint32_t r : live) {
            first_rec[rec_u[r]] = std::min(first_rec[rec_u[r]], r);
            ++mult[rec_u[r]];
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> doc_terms;  // (first record, distinct index)

    const float          k1 = index.k1, b = index.b, avgdl = index.avgdl;
    std::vector<scored>  out(index.docs.size());
    std::vector<int32_t> tf_of(uid.size(), 0);  // the current document's counts
    for (size_t j = 0; j < index.docs.size(); ++j) {
        float score    = 0.0f;
        bool  anchored = false;
        if (hit_begin[j] != hit_begin[j + 1]) {
            for (size_t h = hit_begin[j]; h < hit_begin[j + 1]; ++h)
                tf_of[hits[h].u] = hits[h].tf;
            const float dl   = static_cast<float>(index.docs[j].n_terms);
            const float norm = ((1.0f - b) + (b * dl) / avgdl) * k1;
            if (!grouped) {
                for (uint32_t r : live) {
                    const int32_t tf_i = tf_of[rec_u[r]];
                    if (tf_i == 0)
                        continue;
                    const bm25_query_term & q  = qt[r];
                    const float             tf = static_cast<float>(tf_i);
                    score += ((k1 + 1.0f) * q.idf * q.qtf * tf) / (norm + tf);
                    if (q.anchor)
                        anchored = true;
                }
            } else {
                doc_terms.clear();
                for (size_t h = hit_begin[j]; h < hit_begin[j + 1]; ++h)
                    doc_terms.emplace_back(first_rec[hits[h].u], hits[h].u);
                std::sort(doc_terms.begin(), doc_terms.end());
                for (const auto & [r, u] : doc_terms) {
                    const bm25_query_term & q  = qt[r];  // every record of a term has the same values
                    const float             tf = static_cast<float>(tf_of[u]);
                    score += static_cast<float>(mult[u]) * (((k1 + 1.0f) * q.idf * q.qtf * tf) / (norm + tf));
                    if (q.anchor)
                        anchored = true;
                }
            }
            for (size_t h = hit_begin[j]; h < hit_begin[j + 1]; ++h)
                tf_of[hits[h].u] = 0;
        }
        out[j] = scored{ score, index.docs[j].doc_id, static_cast<uint32_t>(j), anchored };
    }

    const bool anchored_order = h && anchors >= bm25_min_anchors();
    auto       plain_less     = [](const scored & a, const scored & c) {
        if (a.score != c.score)
            return a.score > c.score;
        if (a.doc_id != c.doc_id)
            return a.doc_id < c.doc_id;
        return a.pos < c.pos;
    };
    auto anchored_less = [&](const scored & a, const scored & c) {
        if (a.anchored != c.anchored)
            return a.anchored;
        return plain_less(a, c);
    };
    const size_t m = std::min(limit, out.size());
    if (anchored_order) {
        std::partial_sort(out.begin(), out.begin() + m, out.end(), anchored_less);
    } else {
        for (auto & s : out)
            s.anchored = false;
        std::partial_sort(out.begin(), out.begin() + m, out.end(), plain_less);
    }
    return out;
}

}  // namespace

std::vector<bm25_hit> bm25_search(const bm25_index & index, const std::string & query, int32_t bigram_mode) {
    std::vector<scored>   r = rank(index, query, bigram_mode, SIZE_MAX);
    std::vector<bm25_hit> hits;
    hits.reserve(r.size());
    for (const auto & s : r)
        hits.push_back(bm25_hit{ s.score, s.doc_id });
    return hits;
}

std::vector<int32_t> corpus_top_ids(const bm25_index & index, const std::string & query, int32_t k,
                                    int32_t bigram_mode) {
    const size_t         limit = k > 0 ? static_cast<size_t>(k) : 0;
    std::vector<scored>  r     = rank(index, query, bigram_mode, limit);
    std::vector<int32_t> ids;
    for (size_t i = 0; i < r.size() && i < limit; ++i) {
        if (!(r[i].score > 0.0f))
            break;
        ids.push_back(r[i].doc_id);
    }
    return ids;
}
