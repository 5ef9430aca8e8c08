// Term extraction: tokenizer cases, the stemmer at both levels (in child
// processes, since the switch is read once), and SipHash-2-4.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/params.h>

#include <random>

#include "child_process.h"
#include "term_extraction.h"

namespace {

using terms = std::vector<std::string>;

// One row of input and its full expected token list. The vectors are compared whole, so a missing,
// extra, repeated or swapped token fails the row.
struct tokenize_case {
    const char * text;
    bool         bigrams;
    terms        want;
};

TEST(Tokenize, PartCasesInOrder) {
    // Runs with ORVEX_BM25_STEM unset (the child runner clears it too).
    if (bm25_stem_enabled())
        GTEST_SKIP() << "ORVEX_BM25_STEM is set in this environment";
    // Single characters are dropped but do not break a bigram: "big a cat" joins "big" and "cat".
    // A hyphenated word gives the whole word, then its pieces of two or more characters, then the
    // bigram, which joins whole words: "x-y-zz qq" yields "x-y-zz", "zz", "x-y-zz_qq", "qq". Bytes
    // outside ASCII separate words, so "café" leaves "caf" and Cyrillic text leaves nothing.
    const tokenize_case cases[] = {
        { "a b c", true, {} },
        { "big a cat", true, { "big", "big_cat", "cat" } },
        { "-abc", false, { "abc" } },
        { "abc-", false, { "abc" } },
        { "abc--def", false, { "abc", "def" } },
        { "e-mail", false, { "e-mail", "mail" } },
        { "12-34", false, { "12-34", "12", "34" } },
        { "State-of-the-art CUDA kernels",
          true,
          { "state-of-the-art", "state", "of", "the", "art", "state-of-the-art_cuda", "cuda", "cuda_kernels",
            "kernels" } },
        { "caf\xc3\xa9", false, { "caf" } },
        { "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80", true, {} },
        { "my_var", false, { "my", "var" } },
        { "my_var", true, { "my", "my_var", "var" } },
        { "A1B2", false, { "a1b2" } },
        { "Apple apple APPLE", true, { "apple", "apple_apple", "apple", "apple_apple", "apple" } },
        { "x-y-zz q", true, { "x-y-zz", "zz" } },
        { "x-y-zz qq", true, { "x-y-zz", "zz", "x-y-zz_qq", "qq" } },
        { "", true, {} },
        { "a-", true, {} },
    };
    for (const auto & c : cases)
        EXPECT_EQ(bm25_tokenize(c.text, c.bigrams), c.want) << c.text;
}

TEST(Tokenize, OneMegabyteWordIsOneToken) {
    // 1 << 20 is 1048576 letters: the tokenizer must neither cap nor split a long run. Bigrams are
    // on, yet a lone token has no neighbour, so the count stays 1.
    const std::string word(1 << 20, 'Q');
    const terms       t = bm25_tokenize(word, true);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], std::string(1 << 20, 'q'));
}

// Each level is checked in a process of its own.
TEST(ChildOnly, StemLevel1) {
    // The assertions below need ORVEX_BM25_STEM to be 1 from the start of the process, which
    // Stem.LevelsInSeparateProcesses arranges; in a plain run they would fail.
    SKIP_UNLESS_CHILD();
    ASSERT_TRUE(bm25_stem_enabled());
    ASSERT_EQ(bm25_stem_level(), 1);
    // Removing a suffix can need a repair: "hopping" loses its doubled p, while "filing" and
    // "sized" get an e back. "sing" stays because no vowel precedes "ing". "element" and
    // "relational" are unchanged here and shortened at level 2, which marks the border between the
    // levels.
    const std::pair<const char *, const char *> cases[] = {
        { "caresses", "caress" }, { "ponies", "poni" },
        { "cats", "cat" },        { "agreed", "agre" },
        { "hopping", "hop" },     { "filing", "file" },
        { "sized", "size" },      { "happy", "happi" },
        { "motoring", "motor" },  { "sing", "sing" },
        { "was", "was" },         { "abc1", "abc1" },
        { "element", "element" }, { "relational", "relational" },
    };
    for (const auto & [w, s] : cases)
        EXPECT_EQ(porter_stem(w), s) << w;
    // The tokenizer stems tokens and bigram halves, never hyphen pieces.
    EXPECT_EQ(bm25_tokenize("running cats-dogs", true), (terms{ "run", "run_cats-dogs", "cats-dogs", "cats", "dogs" }));
    // A long run of 'y' (alternating letter classes) is no problem.
    EXPECT_EQ(porter_stem(std::string(1 << 20, 'y')).size(), (1u << 20));
}

TEST(ChildOnly, StemLevel2) {
    SKIP_UNLESS_CHILD();
    ASSERT_EQ(bm25_stem_level(), 2);
    // Suffixes come off in turn, so "hopefulness" goes down to "hope". The part before a suffix
    // decides whether it may go: "rel" in "relational" has measure 1 and gives "relat", while "r"
    // in "rational" has measure 0, so that word loses just "al". "caresses" and "motoring" end as
    // they do at level 1.
    const std::pair<const char *, const char *> cases[] = {
        { "relational", "relat" }, { "conditional", "condit" },   { "rational", "ration" },
        { "element", "elem" },     { "caresses", "caress" },      { "motoring", "motor" },
        { "hopefulness", "hope" }, { "generalization", "gener" }, { "adjustment", "adjust" },
    };
    for (const auto & [w, s] : cases)
        EXPECT_EQ(porter_stem(w), s) << w;
}

TEST(Stem, LevelsInSeparateProcesses) {
    // These strings name the two ChildOnly tests above; renaming one of those means changing it
    // here too.
    for (const auto & [test, level] :
         { std::pair{ "ChildOnly.StemLevel1", "1" }, std::pair{ "ChildOnly.StemLevel2", "2" } }) {
        const child_result r = run_child_test(test, { { "ORVEX_BM25_STEM", level } });
        // The child's failed expectations are reported in the child, so its captured output is
        // added to the message here.
        EXPECT_TRUE(r.passed()) << test << "\n" << r.out << r.err;
    }
}

TEST(Stem, PorterHelpers) {
    struct {
        const char * s;
        // The measure counts vowel runs followed by a consonant run. "trouble" is tr-ou-bl-e, one
        // such pair; the s of "troubles" closes a second. A y after a consonant is a vowel, so
        // "by" has 0 and "ivy" (i-v-y) has 1.
        int          m;
    } measures[] = {
        { "tr", 0 },      { "ee", 0 },    { "tree", 0 },   { "y", 0 },   { "by", 0 },
        { "trouble", 1 }, { "oats", 1 },  { "trees", 1 },  { "ivy", 1 }, { "troubles", 2 },
        { "private", 2 }, { "oaten", 2 }, { "orrery", 2 },
    };
    for (const auto & c : measures)
        EXPECT_EQ(porter_measure(c.s), c.m) << c.s;
    EXPECT_TRUE(porter_ends_double("hopp"));
    EXPECT_FALSE(porter_ends_double("hoo"));  // vowel pair
    // Consonant, vowel, consonant, where the last one is not w, x or y; the next three words fail
    // on exactly those letters. This shape is what earns "filing" its final e in the level 1
    // table.
    EXPECT_TRUE(porter_ends_cvc("hop"));
    EXPECT_FALSE(porter_ends_cvc("snow"));
    EXPECT_FALSE(porter_ends_cvc("box"));
    EXPECT_FALSE(porter_ends_cvc("tray"));
}

// The reference vectors of the SipHash paper: key 00..0f, message 00..(n-1).
const uint64_t k_sip_vectors[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL,
    0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL,
    0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL, 0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL,
    0xa129ca6149be45e5ULL, 0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL, 0xb8ad50c6f649af94ULL,
    0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL, 0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL,
    0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL, 0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL,
    0x15e034d40fa197aeULL, 0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL, 0xf935451de4f21df2ULL,
    0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL, 0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL,
    0xee64435a9752fe72ULL, 0xa192d576b245165aULL, 0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL,
    0x245731c13ca42499ULL, 0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

TEST(SipHash, PaperVectors) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(i);
    std::string msg;
    // Lengths 0 to 63 meet each remainder modulo 8 eight times, so the padded last block is tried
    // with every possible number of left-over bytes.
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(siphash24(key, msg), k_sip_vectors[n]) << "length " << n;
        // Appended after the comparison, so that the message holds bytes 00 to n-1 when vector n
        // is checked.
        msg.push_back(static_cast<char>(n));
    }
}

TEST(SipHash, AgreesWithOpenSsl) {
    // The fixed seed gives the same keys and messages in each run, so a failing round can be
    // repeated.
    std::mt19937_64 rng(7);
    EVP_MAC *       mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    ASSERT_NE(mac, nullptr);
    for (int round = 0; round < 200; ++round) {
        unsigned char key[16];
        for (auto & k : key)
            k = static_cast<unsigned char>(rng());
        std::string msg(rng() % 300, '\0');
        for (auto & c : msg)
            c = static_cast<char>(rng());
        EVP_MAC_CTX * ctx      = EVP_MAC_CTX_new(mac);
        // OpenSSL's SipHash gives 16 bytes by default; 8 selects the 64-bit form that siphash24
        // returns. The parameter holds a pointer to this variable, so it must live until
        // EVP_MAC_init has read it.
        size_t        size     = 8;
        OSSL_PARAM    params[] = { OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end() };
        ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof(key), params), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(msg.data()), msg.size()), 1);
        unsigned char out[8];
        size_t        out_len = 0;
        ASSERT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof(out)), 1);
        EVP_MAC_CTX_free(ctx);
        // The tag's bytes are little-endian, so the loop starts at out[7] to put it on top: bytes
        // 31 0e 0e dd 47 db 6f 72 become 0x726fdb47dd0e0e31.
        uint64_t want = 0;
        for (int i = 7; i >= 0; --i)
            want = (want << 8) | out[i];
        EXPECT_EQ(siphash24(key, msg), want);
    }
    EVP_MAC_free(mac);
}

}  // namespace
