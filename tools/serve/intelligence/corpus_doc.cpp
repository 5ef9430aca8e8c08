#include "corpus_doc.h"

#include "chacha20.h"

namespace {

// Position of the first record with this id, or -1.
int64_t find_doc(const bm25_index & index, int32_t doc_id) {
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
    if (static_cast<size_t>(i) < index.doc_numbers.size() && index.doc_numbers[i] >= 0)
        return index.names[ni] + "@" + std::to_string(index.doc_numbers[i]);
    return index.names[ni];
}

std::string corpus_doc_name(const bm25_index & index, int32_t doc_id) {
    auto guard = corpus_read_lock(index);
    return corpus_doc_label(index, doc_id);
}

article_meta corpus_doc_meta(const bm25_index &, int32_t) {
    return article_meta{};
}

std::string corpus_doc_plaintext(const bm25_index & index, int32_t doc_id) {
    const int64_t i = find_doc(index, doc_id);
    if (i < 0)
        return "";
    const int32_t n = index.docs[i].text_len;
    if (n < 1)
        return "";
    if (static_cast<size_t>(i) >= index.text_offsets.size())
        return "";
    const int64_t p = ~index.text_offsets[i];
    if (p < 0 || static_cast<uint64_t>(p) + static_cast<uint64_t>(n) > index.text_buffer.size())
        return "";
    // The key stream of a record is selected by its position (see add_document).
    return chacha20_xor(index.key.bytes, std::string_view(index.text_buffer).substr(static_cast<size_t>(p), n),
                        static_cast<int32_t>(i));
}
