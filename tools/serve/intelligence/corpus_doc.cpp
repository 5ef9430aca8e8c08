/*
 * Finds a document's record by scanning for its id, then uses the record's position to reach the
 * parallel arrays for its number and text offset. Text reads all pass through one bounds check
 * before any ciphertext is touched, and whole-text reads are ranged reads from 0. Unknown ids and
 * inconsistent records give an empty result, not an error.
 */
#include "corpus_doc.h"

#include "chacha20.h"

#include <algorithm>
#include <cstdint>

namespace {

// Position of the first record with this id, or -1.
int64_t find_doc(const bm25_index & index, int32_t doc_id) {
    // Linear in the number of documents; should an id occur twice, the earlier record wins.
    for (size_t i = 0; i < index.docs.size(); ++i)
        if (index.docs[i].doc_id == doc_id)
            return static_cast<int64_t>(i);
    return -1;
}

}  // namespace

std::string corpus_doc_label(const bm25_index & index, int32_t doc_id) {
    const int64_t i = find_doc(index, doc_id);
    if (i < 0)
        return "";
    const int32_t ni = index.docs[i].name_index;
    if (ni < 0 || static_cast<size_t>(ni) >= index.names.size())
        return "";
    // The number array may be shorter than the record list, and a negative entry means no number;
    // name "a" with number 3 gives "a@3".
    if (static_cast<size_t>(i) < index.doc_numbers.size() && index.doc_numbers[i] >= 0)
        return index.names[ni] + "@" + std::to_string(index.doc_numbers[i]);
    return index.names[ni];
}

std::string corpus_doc_name(const bm25_index & index, int32_t doc_id) {
    // Held until the label has been copied out; the label function itself takes no lock.
    auto guard = corpus_read_lock(index);
    return corpus_doc_label(index, doc_id);
}

article_meta corpus_doc_meta(const bm25_index &, int32_t) {
    return article_meta{};
}

namespace {

// Where a record's ciphertext lies in the text buffer; false for an unknown
// id, an empty text or a record that does not fit the buffer.
bool stored_text(const bm25_index & index, int32_t doc_id, int64_t & record, uint64_t & at, uint64_t & size) {
    record = find_doc(index, doc_id);
    if (record < 0)
        return false;
    const int32_t n = index.docs[record].text_len;
    if (n < 1 || static_cast<size_t>(record) >= index.text_offsets.size())
        return false;
    // Offsets are stored complemented: -101 stands for 100, and a stored value of 0 or more turns
    // negative and is rejected below.
    const int64_t p = ~index.text_offsets[record];
    // The sign is tested first, so the casts keep the value and the 64-bit sum cannot wrap.
    if (p < 0 || static_cast<uint64_t>(p) + static_cast<uint64_t>(n) > index.text_buffer.size())
        return false;
    at   = static_cast<uint64_t>(p);
    size = static_cast<uint64_t>(n);
    return true;
}

}  // namespace

std::string corpus_doc_plaintext(const bm25_index & index, int32_t doc_id) {
    return corpus_doc_plaintext_range(index, doc_id, 0, SIZE_MAX);
}

size_t corpus_doc_size(const bm25_index & index, int32_t doc_id) {
    int64_t  record = 0;
    uint64_t at = 0, size = 0;
    return stored_text(index, doc_id, record, at, size) ? static_cast<size_t>(size) : 0;
}

std::string corpus_doc_plaintext_range(const bm25_index & index, int32_t doc_id, size_t offset, size_t count) {
    int64_t  record = 0;
    uint64_t at = 0, size = 0;
    if (!stored_text(index, doc_id, record, at, size) || offset >= size)
        return "";
    // The check above guarantees offset < size, so the subtraction cannot wrap; size 100, offset
    // 90 and count 20 give 10 bytes. Clamping this way also copes with a count of SIZE_MAX, where
    // offset + count could overflow.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
    // The key stream of a record is selected by its position (see add_document).
    return chacha20_xor_at(index.key.bytes, std::string_view(index.text_buffer).substr(at + offset, n),
                           static_cast<int32_t>(record), offset);
}
