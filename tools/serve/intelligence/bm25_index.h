// The corpus index: per-document sorted term ids with their counts, the
// average length, the document names, and every document's text, kept only
// enciphered in one buffer under the per-process key.
//
// Memory: a corpus holds about one distinct term per 20 bytes of text and
// one (document, term) pair per 6 to 10 bytes, so the layout is kept tight:
// counts take one byte (a count of 255 or more is kept exactly in
// tf_overflow), and document frequencies are not stored but counted from
// the term lists while a query is ranked (bm25_doc_freq), in the same pass
// that finds the query's terms in each document.
//
// Written by add_document (exclusive lock) while the corpus loads, read
// afterwards under the shared lock by ranking and the document lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corpus_key.h"

struct bm25_doc {
    int32_t doc_id;
    int32_t n_terms;     // every emitted term, repetitions, hyphen pieces and bigrams included
    int32_t text_len;    // bytes of text, equal to the ciphertext's length
    int32_t name_index;  // into bm25_index::names
};

class bm25_index {
  public:
    float                                       k1 = 1.5f;
    float                                       b  = 0.75f;
    corpus_key                                  key;
    mutable std::shared_mutex                   lock;  // exclusive for add_document, shared for readers
    std::vector<bm25_doc>                       docs;
    std::atomic<int64_t>                        zero_term_chunks{ 0 };
    std::vector<std::vector<uint64_t>>          fwd_terms;  // per document: distinct term ids, ascending
    std::vector<std::vector<uint8_t>>           fwd_tfs;    // per document: counts, same positions (see tf)
    std::vector<std::string>                    names;
    std::unordered_multimap<uint64_t, uint32_t> name_lookup;  // FNV-1a of a name -> index in names
    std::vector<int32_t>                        doc_numbers;  // N of a "name@N" source name, else -1
    std::string                                 text_buffer;  // all ciphertexts back to back
    std::unordered_map<uint64_t, int32_t>       tf_overflow;  // (position << 32 | term index) -> count >= 255
    std::vector<uint64_t>                       term_bits;    // presence filter: about 8 bits per (document, term) pair
    int64_t                                     term_pairs  = 0;  // entries of all fwd_terms
    float                                       avgdl       = 0.0f;
    int64_t                                     total_terms = 0;
    int32_t                                     n_docs      = 0;
    std::vector<int64_t> text_offsets;  // per document: ~(start of its ciphertext in text_buffer)

    bm25_index()                               = default;
    bm25_index(const bm25_index &)             = delete;
    bm25_index & operator=(const bm25_index &) = delete;

    // Adds one document; the caller passes ids 0, 1, 2, ... The index does not
    // check that an id is new (a lookup by id finds the first record).
    // Returns false, with one "bm25:" line, only for a text longer than a
    // document can hold (2 GiB - 1 bytes); the index is then unchanged. When
    // memory runs out std::bad_alloc propagates and the index is unchanged.
    bool add_document(int32_t doc_id, const std::string & text, const std::string & source_name);

    // False only for a term id that no document holds (a filter over all
    // term ids, two bits per id; a true answer may be wrong).
    bool may_hold_term(uint64_t id) const {
        if (term_bits.empty())
            return false;
        const uint64_t mask = term_bits.size() * 64 - 1;
        const uint64_t a = id & mask, b = (id >> 32) & mask;
        return ((term_bits[a >> 6] >> (a & 63)) & 1) && ((term_bits[b >> 6] >> (b & 63)) & 1);
    }

    // The count of entry k of document position j's term list.
    int32_t tf(size_t j, size_t k) const {
        const uint8_t c = fwd_tfs[j][k];
        if (c < 255)
            return c;
        auto it = tf_overflow.find((static_cast<uint64_t>(j) << 32) | k);
        return it != tf_overflow.end() ? it->second : c;
    }

  private:
    static void mark_terms(std::vector<uint64_t> & bits, const std::vector<uint64_t> & ids);
    int32_t     intern_symbol_ref(const std::string & name, int32_t & doc_number);
    int32_t     intern_symbol(const std::string & name);
};

// The index's shared lock, for callers of corpus_doc_label and
// corpus_doc_plaintext: `auto g = corpus_read_lock(index);`.
inline std::shared_lock<std::shared_mutex> corpus_read_lock(const bm25_index & index) {
    return std::shared_lock<std::shared_mutex>(index.lock);
}
