/*
 * Adds documents to the corpus index. A text's terms are hashed with the index key and reduced to
 * a sorted list of distinct ids with counts; then, under the exclusive lock, the text is
 * enciphered and one record appended. The record's parts lie in parallel vectors sharing one
 * position, so they must grow together, and their room is reserved beforehand so that the appends
 * do not throw. Source names are interned, so equal names share one entry.
 */
#include "bm25_index.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "chacha20.h"
#include "term_extraction.h"

namespace {

uint64_t fnv1a64(const std::string & s) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Room for one more element without a throw at the push that follows.
template <class V>
void reserve_one_more(V & v) {
    if (v.size() == v.capacity())
        v.reserve(v.empty() ? 64 : v.capacity() * 2);
}

}  // namespace

bool bm25_index::add_document(int32_t doc_id, const std::string & text, const std::string & source_name) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        std::fprintf(stderr,
                     "bm25: WARNING chunk %d holds %zu bytes, more than one document can hold "
                     "(2147483647); it was not indexed.\n",
                     doc_id, text.size());
        return false;
    }

    // Terms of the plaintext, hashed; the key never changes after construction,
    // so this runs before the lock is taken.
    std::vector<uint64_t> ids;
    ids.reserve(text.size() / 4 + 1);
    intel_detail::for_each_term(text, true, [&](std::string_view t) { ids.push_back(siphash24(key.bytes, t)); });
    // A term takes at least two bytes and one separator, so the count of a
    // text below 2 GiB fits 32 bits.
    const int32_t n_terms = static_cast<int32_t>(ids.size());
    // Equal ids become neighbours for the counting below, and ranking's binary searches and merges
    // rely on the ascending order.
    std::sort(ids.begin(), ids.end());
    size_t distinct = 0;
    for (size_t i = 0; i < ids.size(); ++i)
        if (i == 0 || ids[i] != ids[i - 1])
            ++distinct;
    std::vector<uint64_t>                     uniq(distinct);
    std::vector<uint8_t>                      tfs(distinct);
    std::vector<std::pair<uint32_t, int32_t>> big_counts;  // (term index, count >= 255)
    // The ids 5, 5, 9 give uniq 5, 9 and tfs 2, 1. A run of 300 stores 255 and puts 300 in
    // big_counts; a run of exactly 255 goes there too, because that byte value sends tf() to
    // tf_overflow.
    for (size_t i = 0, u = 0; i < ids.size(); ++u) {
        size_t j = i + 1;
        while (j < ids.size() && ids[j] == ids[i])
            ++j;
        uniq[u]          = ids[i];
        const size_t run = j - i;
        tfs[u]           = static_cast<uint8_t>(run < 255 ? run : 255);
        if (run >= 255)
            big_counts.emplace_back(static_cast<uint32_t>(u), static_cast<int32_t>(run));
        i = j;
    }
    std::vector<uint64_t>().swap(ids);

    std::unique_lock<std::shared_mutex> guard(lock);
    const size_t                        pos = docs.size();
    if (pos >= static_cast<size_t>(INT32_MAX)) {
        std::fprintf(stderr, "bm25: WARNING chunk %d not indexed: the index holds its maximum of documents.\n", doc_id);
        return false;
    }

    // The nonce is the record's position, not the caller's id, so two texts
    // never share a key stream even when an id repeats.
    const std::string cipher = chacha20_xor(key.bytes, text, static_cast<int32_t>(pos));

    // Everything that can run out of memory happens before the first change
    // that would need undoing.
    reserve_one_more(docs);
    reserve_one_more(doc_numbers);
    reserve_one_more(text_offsets);
    reserve_one_more(fwd_terms);
    reserve_one_more(fwd_tfs);
    if (text_buffer.capacity() - text_buffer.size() < cipher.size())
        text_buffer.reserve(std::max(text_buffer.size() + cipher.size(), text_buffer.capacity() * 2));
    // The presence filter is rebuilt at twice the size when the pairs
    // outgrow it (8 bits per pair keeps false answers near 1%).
    const int64_t         pairs = term_pairs + static_cast<int64_t>(uniq.size());
    std::vector<uint64_t> bigger;
    if (static_cast<uint64_t>(pairs) * 8 > term_bits.size() * 64) {
        // The size stays a power of two because mark_terms and may_hold_term use it as a mask. For
        // example, 10000 pairs need 80000 bits; 1024 words hold 65536, so 2048 are taken.
        size_t words = 1024;
        while (static_cast<uint64_t>(pairs) * 8 > words * 64)
            words *= 2;
        bigger.assign(words, 0);
        // A bit's place depends on the filter's size, so the old bits cannot be copied and every
        // stored list is marked anew; the new document's ids follow after the swap.
        for (const auto & ids : fwd_terms)
            mark_terms(bigger, ids);
    }
    int32_t       doc_number = -1;
    const int32_t name_index = intern_symbol_ref(source_name, doc_number);
    size_t        done       = 0;
    // Each map insertion may allocate, so a throw part-way removes the entries already made. The
    // key must match the one tf() builds: position in the high half, term index in the low.
    try {
        for (; done < big_counts.size(); ++done)
            tf_overflow.emplace((static_cast<uint64_t>(pos) << 32) | big_counts[done].first, big_counts[done].second);
    } catch (...) {
        for (size_t i = 0; i < done; ++i)
            tf_overflow.erase((static_cast<uint64_t>(pos) << 32) | big_counts[i].first);
        throw;
    }

    if (n_terms == 0 && !text.empty()) {
        const int64_t before = zero_term_chunks.fetch_add(1);
        if (before == 0) {
            std::fprintf(stderr,
                         "bm25: WARNING chunk %d has non-empty text but ZERO searchable terms. tokenize() "
                         "is ASCII-only, so non-Latin scripts (Chinese/Japanese/Korean/Cyrillic) index as "
                         "empty and are NOT retrievable by BM25. Further occurrences counted, not logged.\n",
                         doc_id);
        }
    }

    if (!bigger.empty())
        term_bits.swap(bigger);
    // Has to come before uniq is moved into fwd_terms.
    mark_terms(term_bits, uniq);
    term_pairs           = pairs;
    const int64_t offset = static_cast<int64_t>(text_buffer.size());
    text_buffer.append(cipher);
    total_terms += n_terms;
    docs.push_back(bm25_doc{ doc_id, n_terms, static_cast<int32_t>(cipher.size()), name_index });
    doc_numbers.push_back(doc_number);
    // Stored complemented: a start of 0 is kept as -1, and a reader must apply ~ again to get the
    // offset.
    text_offsets.push_back(~offset);
    fwd_terms.push_back(std::move(uniq));
    fwd_tfs.push_back(std::move(tfs));
    n_docs = static_cast<int32_t>(docs.size());
    // Stays 0 while no document has terms; ranking divides by it only for a document that has a
    // hit.
    avgdl  = static_cast<float>(total_terms) / static_cast<float>(std::max<int32_t>(n_docs, 1));
    return true;
}

void bm25_index::mark_terms(std::vector<uint64_t> & bits, const std::vector<uint64_t> & ids) {
    const uint64_t mask = bits.size() * 64 - 1;
    for (uint64_t id : ids) {
        // Both places must be derived exactly as in may_hold_term, or it could deny a term that a
        // document holds. Place 130 is bit 2 of word 2.
        const uint64_t a = id & mask, b = (id >> 32) & mask;
        bits[a >> 6] |= uint64_t{ 1 } << (a & 63);
        bits[b >> 6] |= uint64_t{ 1 } << (b & 63);
    }
}

// "util.cpp@12" gives the name "util.cpp" and the number 12, so numbered pieces of one source
// share a name. A suffix that is not a plain non-negative int32 leaves the whole string as the
// name and doc_number at -1.
int32_t bm25_index::intern_symbol_ref(const std::string & name, int32_t & doc_number) {
    doc_number      = -1;
    const size_t at = name.rfind('@');
    if (at == std::string::npos)
        return intern_symbol(name);
    const size_t n_digits = name.size() - at - 1;
    if (n_digits == 0 || n_digits > 15)
        return intern_symbol(name);
    uint64_t v = 0;
    for (size_t i = at + 1; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < '0' || c > '9')
            return intern_symbol(name);
        v = v * 10 + (c - '0');
    }
    if (v >= 2147483648ULL)
        return intern_symbol(name);
    // Rejects leading zeros: "a@007" parses to 7, and the original name could not be rebuilt from
    // "a" and 7.
    if (std::to_string(v) != name.substr(at + 1))
        return intern_symbol(name);
    doc_number = static_cast<int32_t>(v);
    return intern_symbol(name.substr(0, at));
}

int32_t bm25_index::intern_symbol(const std::string & name) {
    const uint64_t h     = fnv1a64(name);
    auto           range = name_lookup.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
        // Different names can share a hash, so the string itself decides; otherwise two sources
        // could end up under one name.
        const std::string & n = names[it->second];
        if (n.size() == name.size() && n == name)
            return static_cast<int32_t>(it->second);
    }
    const uint32_t idx = static_cast<uint32_t>(names.size());
    names.push_back(name);
    name_lookup.emplace(h, idx);
    return static_cast<int32_t>(idx);
}
