// The corpus index and its protected text: ChaCha20 vectors, enciphered
// round trips, terms and frequencies, names, lookups.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "bm25_index.h"
#include "bm25_rank.h"
#include "chacha20.h"
#include "child_process.h"
#include "corpus_doc.h"
#include "term_extraction.h"

namespace {

// Each pair of hex digits gives one byte; an odd last digit is left out.
std::string from_hex(const std::string & h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ChaCha20, Rfc8439KeyStreams) {
    // RFC 8439 appendix A.1, test vectors 1 to 3 (counters 0 and 1, nonce 0).
    unsigned char     key[32] = {};
    const std::string zeros(128, '\0');
    // XOR with zeros gives the key stream itself: 128 bytes are two 64-byte blocks, so bytes 0 to
    // 63 belong to counter 0 and the rest to counter 1.
    const std::string ks = chacha20_xor(key, zeros, 0);
    EXPECT_EQ(ks.substr(0, 64), from_hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                                         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
    EXPECT_EQ(ks.substr(64), from_hex("9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
                                      "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"));
    // The third vector has 1 as the key's last byte and starts at counter 1, so just the second
    // block is compared.
    key[31] = 1;
    EXPECT_EQ(chacha20_xor(key, zeros, 0).substr(64),
              from_hex("3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
                       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"));
}

TEST(ChaCha20, AgreesWithOpenSslAndRoundTrips) {
    std::mt19937 rng(11);
    for (int round = 0; round < 100; ++round) {
        unsigned char key[32];
        for (auto & k : key)
            k = static_cast<unsigned char>(rng());
        const int32_t nonce = static_cast<int32_t>(rng());
        // Round 0 forces 65 bytes, one past a block; the others take 0 to 699, so empty texts and
        // cut last blocks can occur.
        const size_t  len   = round == 0 ? 65 : rng() % 700;
        std::string   text(len, '\0');
        for (auto & c : text)
            c = static_cast<char>(rng());  // NUL and bytes above 0x7f included

        // OpenSSL's IV: 32-bit block counter (LE), then the 96-bit nonce.
        unsigned char iv[16] = {};
        // The 32-bit nonce fills iv bytes 4 to 7, lowest byte first, and the other nonce bytes
        // stay zero: 0x01020304 is stored as 04 03 02 01. The cast keeps negative nonces from
        // being shifted as signed values.
        for (int i = 0; i < 4; ++i)
            iv[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(nonce) >> (8 * i));
        EVP_CIPHER_CTX * ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv), 1);
        std::string want(len, '\0');
        int         out_len = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(want.data()), &out_len,
                                    reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(len)),
                  1);
        EVP_CIPHER_CTX_free(ctx);

        const std::string got = chacha20_xor(key, text, nonce);
        EXPECT_EQ(got, want) << "length " << len;
        // The cipher is an XOR, so the same call with the same key and nonce deciphers.
        EXPECT_EQ(chacha20_xor(key, got, nonce), text);
    }
}

TEST(ChaCha20, SixtyFiveBytesUseTwoBlocks) {
    unsigned char     key[32] = {};
    const std::string a       = chacha20_xor(key, std::string(65, '\0'), 5);
    const std::string b       = chacha20_xor(key, std::string(128, '\0'), 5);
    EXPECT_EQ(a, b.substr(0, 65));  // the 65th byte is the first of counter 1
    EXPECT_EQ(chacha20_xor(key, "", 5), "");
}

// A piece of a text deciphers on its own from its offset: whole blocks,
// a block cut at either end, a piece inside one block.
TEST(ChaCha20, PiecesFromAnOffset) {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::string text(300, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 13);
    const std::string cipher = chacha20_xor(key, text, 9);
    // Offset 63 with length 2 takes the last byte of block 0 and the first of block 1; offset 65
    // with length 130 starts inside block 1 and ends at byte 194, inside block 3; offset 128 with
    // length 0 must give an empty text.
    const struct {
        size_t offset, length;
    } rows[] = { { 0, 300 }, { 64, 64 }, { 1, 63 }, { 63, 2 }, { 65, 130 }, { 100, 10 }, { 299, 1 }, { 128, 0 } };
    for (const auto & r : rows)
        EXPECT_EQ(chacha20_xor_at(key, std::string_view(cipher).substr(r.offset, r.length), 9, r.offset),
                  text.substr(r.offset, r.length))
            << r.offset << "+" << r.length;
}

// plain() and label() hold the read lock for one call and release it on return, so a test can add
// documents between them.
struct index_fixture : ::testing::Test {
    bm25_index  idx;
    std::string plain(int32_t id) {
        auto g = corpus_read_lock(idx);
        return corpus_doc_plaintext(idx, id);
    }
    std::string label(int32_t id) {
        auto g = corpus_read_lock(idx);
        return corpus_doc_label(idx, id);
    }
};

TEST_F(index_fixture, TermsCountsAndFrequencies) {
    if (bm25_stem_enabled())
        GTEST_SKIP() << "needs ORVEX_BM25_STEM unset";
    ASSERT_TRUE(idx.add_document(0, "Apple apple APPLE", "a.txt"));
    ASSERT_EQ(idx.docs.size(), 1u);
    // Three words give three unigrams and two adjacent pairs, 5 terms in all; case is folded, so
    // they make two distinct terms, `apple` three times and `apple_apple` twice.
    EXPECT_EQ(idx.docs[0].n_terms, 5);
    EXPECT_EQ(idx.docs[0].text_len, 17);
    // Terms are stored as hashes under this index's own key, so the expected values have to be
    // computed with idx.key.
    const uint64_t apple = siphash24(idx.key.bytes, "apple");
    const uint64_t pair  = siphash24(idx.key.bytes, "apple_apple");
    ASSERT_EQ(idx.fwd_terms[0].size(), 2u);
    // The terms are in rising hash order, which varies with the key; hence the loop picks the
    // expected count by hash and not by position.
    EXPECT_LT(idx.fwd_terms[0][0], idx.fwd_terms[0][1]);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(idx.fwd_tfs[0][i], idx.fwd_terms[0][i] == apple ? 3 : 2);
    EXPECT_EQ(bm25_doc_freq(idx, apple), 1);
    EXPECT_EQ(bm25_doc_freq(idx, pair), 1);
    ASSERT_TRUE(idx.add_document(1, "apple pie", "b.txt"));
    EXPECT_EQ(bm25_doc_freq(idx, apple), 2);
    EXPECT_EQ(bm25_doc_freq(idx, pair), 1);
    EXPECT_EQ(bm25_doc_freq(idx, siphash24(idx.key.bytes, "pie")), 1);
    EXPECT_EQ(bm25_doc_freq(idx, siphash24(idx.key.bytes, "cherry")), 0);
}

TEST_F(index_fixture, LargeCountsKeptExactly) {
    // 300 words give 300 unigrams and 299 pairs, 599 terms. Both counts are above 255, so one byte
    // could not hold them; they are read through tf() and not from fwd_tfs.
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "zz ";
    idx.add_document(0, "zz yy", "small");
    idx.add_document(1, text, "big");
    const uint64_t zz = siphash24(idx.key.bytes, "zz"), pair = siphash24(idx.key.bytes, "zz_zz");
    ASSERT_EQ(idx.fwd_terms[1].size(), 2u);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(idx.tf(1, k), idx.fwd_terms[1][k] == zz ? 300 : 299);
    EXPECT_EQ(bm25_doc_freq(idx, zz), 2);
    EXPECT_EQ(bm25_doc_freq(idx, pair), 1);
    EXPECT_EQ(idx.docs[1].n_terms, 599);
}

TEST_F(index_fixture, AverageLengthAndCounts) {
    EXPECT_EQ(idx.avgdl, 0.0f);
    ASSERT_EQ(bm25_tokenize("aa-bb-cc dd ee ff", true).size(), 10u);
    idx.add_document(0, "aa-bb-cc dd ee ff", "x");
    idx.add_document(1, "", "y");
    // The empty document adds no terms but counts as a document, so the average is 10 / 2 = 5.
    EXPECT_EQ(idx.total_terms, 10);
    EXPECT_EQ(idx.n_docs, 2);
    EXPECT_EQ(idx.avgdl, 5.0f);
    EXPECT_EQ(idx.docs[1].n_terms, 0);
    EXPECT_EQ(idx.docs[1].text_len, 0);
    EXPECT_EQ(idx.zero_term_chunks.load(), 0);  // an empty text is no zero-term document
    EXPECT_EQ(plain(1), "");
    EXPECT_EQ(label(1), "y");
}

TEST_F(index_fixture, EncipheredRoundTrips) {
    // The explicit length 11 (3 + 1 + 6 + 1) keeps the NUL bytes; built from the literal alone,
    // the string would end after `nul`.
    const std::string texts[] = { std::string("nul\0inside\0", 11), "caf\xc3\xa9 \xff\xfe\x80", std::string(200, 'z'),
                                  "x" };
    for (int i = 0; i < 4; ++i)
        idx.add_document(i, texts[i], "doc" + std::to_string(i));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(plain(i), texts[i]);
    // What is stored is not the text.
    EXPECT_EQ(idx.text_buffer.find("inside"), std::string::npos);
    EXPECT_EQ(idx.text_buffer.find(std::string(20, 'z')), std::string::npos);
    EXPECT_EQ(plain(99), "");
    EXPECT_EQ(label(99), "");
    EXPECT_EQ(corpus_doc_name(idx, 99), "");
    // Id 0 exists but was added without metadata, id 99 does not exist; both read as empty
    // metadata.
    for (int32_t id : { 0, 99 }) {
        const article_meta m = corpus_doc_meta(idx, id);
        EXPECT_TRUE(m.title.empty() && m.id.empty() && m.value == 0);
    }
    for (int64_t off : idx.text_offsets)
        EXPECT_LT(off, 0);

    // Read piece by piece: sizes, ranges, the end and past it.
    auto g = corpus_read_lock(idx);
    // The lock taken above is held to the end of the test, so the reads below call the corpus
    // functions directly and not through plain(), which would lock again.
    EXPECT_EQ(corpus_doc_size(idx, 2), 200u);
    EXPECT_EQ(corpus_doc_size(idx, 99), 0u);
    // Offset 4 skips `nul` and its NUL byte. A range past the end is cut: 190 + 64 exceeds 200, so
    // the last 10 bytes come back, and a start at 200 gives nothing.
    EXPECT_EQ(corpus_doc_plaintext_range(idx, 0, 4, 6), "inside");
    EXPECT_EQ(corpus_doc_plaintext_range(idx, 1, 3, 100), texts[1].substr(3));
    EXPECT_EQ(corpus_doc_plaintext_range(idx, 2, 190, 64), std::string(10, 'z'));
    EXPECT_EQ(corpus_doc_plaintext_range(idx, 2, 200, 5), "");
    EXPECT_EQ(corpus_doc_plaintext_range(idx, 99, 0, 5), "");
}

TEST_F(index_fixture, RepeatedIdNeverReusesAKeyStream) {
    // Same text under two ids, and under one id twice: every record's
    // ciphertext differs, and a lookup by id finds the first record.
    const std::string text = "the same words in every record";
    idx.add_document(0, text, "a");
    idx.add_document(1, text, "b");
    idx.add_document(0, text, "c");
    ASSERT_EQ(idx.docs.size(), 3u);
    const size_t      n  = text.size();
    // Records lie one after another in the order added, each as long as its text, so the second
    // record of id 0 starts at 2 * n.
    const std::string c0 = idx.text_buffer.substr(0, n), c1 = idx.text_buffer.substr(n, n),
                      c2 = idx.text_buffer.substr(2 * n, n);
    EXPECT_NE(c0, c1);
    EXPECT_NE(c0, c2);
    EXPECT_NE(c1, c2);
    // XOR of two ciphertexts under one key stream would be all zero bytes.
    std::string x(n, '\0');
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<char>(c0[i] ^ c2[i]);
    EXPECT_NE(x, std::string(n, '\0'));
    EXPECT_EQ(plain(0), text);
    EXPECT_EQ(plain(1), text);
    EXPECT_EQ(label(0), "a");
    EXPECT_EQ(idx.n_docs, 3);
}

TEST_F(index_fixture, SourceNamesAndLabels) {
    // A source splits at the last `@` when a number follows that the label can reproduce: `a@b@3`
    // gives `a@b` and 3. `log@012` stays whole, since 12 would come back as `log@12`; 2147483648
    // stays whole because it is one above the int32_t maximum. -1 stands for no number.
    const struct {
        const char * source;
        const char * name;
        int32_t      number;
    } cases[] = {
        { "a/b.txt", "a/b.txt", -1 },
        { "log@12", "log", 12 },
        { "log@012", "log@012", -1 },
        { "log@", "log@", -1 },
        { "log@1x", "log@1x", -1 },
        { "@5", "", 5 },
        { "x@2147483647", "x", 2147483647 },
        { "x@2147483648", "x@2147483648", -1 },
        { "x@1234567890123456", "x@1234567890123456", -1 },
        { "a@b@3", "a@b", 3 },
        { "y@0", "y", 0 },
    };
    // Ids run from 0 in the order added, so here an id is also the position in docs and
    // doc_numbers.
    int32_t id = 0;
    for (const auto & c : cases) {
        idx.add_document(id, "text", c.source);
        EXPECT_EQ(idx.names[idx.docs[id].name_index], c.name) << c.source;
        EXPECT_EQ(idx.doc_numbers[id], c.number) << c.source;
        // The label puts the source name back together.
        EXPECT_EQ(label(id), c.source);
        EXPECT_EQ(corpus_doc_name(idx, id), c.source);
        ++id;
    }
    // Same name, same entry.
    idx.add_document(id, "other", "a/b.txt");
    EXPECT_EQ(idx.docs[id].name_index, idx.docs[0].name_index);
    EXPECT_EQ(label(id), "a/b.txt");
}

TEST(ChildOnly, ZeroTermWarning) {
    SKIP_UNLESS_CHILD();
    bm25_index idx;
    idx.add_document(0, "plain words", "a");
    idx.add_document(1, "", "empty");
    idx.add_document(7, "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac", "zh1");
    idx.add_document(8, "\xe6\x9b\xb4\xe5\xa4\x9a", "zh2");
    EXPECT_EQ(idx.zero_term_chunks.load(), 2);
    // docs is indexed by position, not by id: entry 2 is the document with id 7.
    EXPECT_EQ(idx.docs[2].n_terms, 0);
    auto g = corpus_read_lock(idx);
    EXPECT_EQ(corpus_doc_plaintext(idx, 7), "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac");
}

TEST(Index, ZeroTermWarningOncePerProcess) {
    const child_result r = run_child_test("ChildOnly.ZeroTermWarning", {});
    ASSERT_TRUE(r.passed()) << r.out << r.err;
    // The whole of stderr is compared, so a second warning, for document 8, would fail the test.
    EXPECT_EQ(r.err, "bm25: WARNING chunk 7 has non-empty text but ZERO searchable terms. tokenize() is "
                     "ASCII-only, so non-Latin scripts (Chinese/Japanese/Korean/Cyrillic) index as empty "
                     "and are NOT retrievable by BM25. Further occurrences counted, not logged.\n");
}

TEST(Index, KeysDifferBetweenIndexes) {
    bm25_index a, b;
    // Each index has its own key, so a term hash from one index means nothing in another.
    EXPECT_NE(std::string(reinterpret_cast<const char *>(a.key.bytes), 32),
              std::string(reinterpret_cast<const char *>(b.key.bytes), 32));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.key.bytes) % 4096, 0u);
}

}  // namespace
