// Lookups of one document by id. Only deciphered copies leave the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bm25_index.h"

struct article_meta {
    std::string title;
    std::string id;
    int32_t     value = 0;
};

// The document's label: its stored name, with "@N" put back for a source
// name of the form "name@N"; "" for an unknown id. Caller holds the shared lock.
std::string corpus_doc_label(const bm25_index & index, int32_t doc_id);
// The same label; takes the shared lock itself (the caller must not hold it).
std::string corpus_doc_name(const bm25_index & index, int32_t doc_id);
// Documents carry no article metadata: always the empty record. No lock.
article_meta corpus_doc_meta(const bm25_index & index, int32_t doc_id);
// The document's whole text, deciphered; "" for an unknown id or an empty
// text. Caller holds the shared lock.
std::string corpus_doc_plaintext(const bm25_index & index, int32_t doc_id);
// The size of that text in bytes (0 for an unknown id). Caller holds the
// shared lock.
size_t corpus_doc_size(const bm25_index & index, int32_t doc_id);
// `count` bytes of that text from `offset` (fewer at its end, "" past it),
// deciphered without the rest: a long document can be read piece by piece.
// Caller holds the shared lock.
std::string corpus_doc_plaintext_range(const bm25_index & index, int32_t doc_id, size_t offset, size_t count);
