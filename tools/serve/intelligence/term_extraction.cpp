/*
 * Splits text into terms, reduces words to stems when that is switched on, and hashes a term to 64
 * bits under a 16-byte key. The tokenizer template in the header does the scanning and calls back
 * into porter_stem_in_place, which wraps the word in a stem_word and runs the steps in a fixed
 * order, each on the result of the one before. Both stemming settings are fixed on first use, so a
 * word yields the same term for the whole process. The hash shares no state with the rest.
 */
#include "term_extraction.h"

#include <cstring>

using intel_detail::ascii_alpha;

int32_t bm25_stem_level() {
    static const int32_t level = intel_detail::env_atoi("ORVEX_BM25_STEM", 0);
    return level;
}

// A negative value also switches stemming on; it then runs at the lowest level, since only 2 and
// above add steps.
bool bm25_stem_enabled() {
    static const bool on = intel_detail::env_atoi("ORVEX_BM25_STEM", 0) != 0;
    return on;
}

std::vector<std::string> bm25_tokenize(const std::string & text, bool with_bigrams) {
    std::vector<std::string> terms;
    terms.reserve(text.size() / 4 + 1);
    // The view points into a buffer the tokenizer reuses for the next term, so each term has to be
    // copied here.
    intel_detail::for_each_term(text, with_bigrams, [&](std::string_view t) { terms.emplace_back(t); });
    return terms;
}

// ---------------------------------------------------------------------------
// SipHash-2-4

namespace {

inline uint64_t rotl(uint64_t x, int b) {
    // b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
    return (x << b) | (x >> (64 - b));
}

inline uint64_t load_le64(const unsigned char * p) {
    uint64_t v = 0;
    // Going from the highest byte down leaves p[0] in the low bits, whatever the host's byte order
    // or the alignment of p.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void sip_round(uint64_t & v0, uint64_t & v1, uint64_t & v2, uint64_t & v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

uint64_t siphash24(const unsigned char key[16], std::string_view term) {
    const uint64_t k0 = load_le64(key), k1 = load_le64(key + 8);
    uint64_t       v0   = 0x736f6d6570736575ULL ^ k0;
    uint64_t       v1   = 0x646f72616e646f6dULL ^ k1;
    uint64_t       v2   = 0x6c7967656e657261ULL ^ k0;
    uint64_t       v3   = 0x7465646279746573ULL ^ k1;
    const auto *   p    = reinterpret_cast<const unsigned char *>(term.data());
    const size_t   len  = term.size();
    const size_t   full = len & ~static_cast<size_t>(7);
    for (size_t i = 0; i < full; i += 8) {
        const uint64_t m = load_le64(p + i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The final block holds the length in its top byte and the 0 to 7 leftover bytes below it, so
    // they never overlap. With 11 bytes, full is 8, p[8] to p[10] fill bits 0 to 23 and the top
    // byte is 11. A length divisible by 8 still gets this block.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < (len & 7); ++i)
        last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// ---------------------------------------------------------------------------
// Porter stemmer. Letter classes are computed in one left-to-right pass (a
// 'y' takes the opposite class of the letter before it), so a long run of
// 'y' costs no recursion.

namespace {

// Works on the caller's string by reference. cons must always match w, so whatever changes w has
// to call classify() again.
struct stem_word {
    std::string &              w;
    std::vector<unsigned char> cons;  // 1 = consonant, per position of w

    explicit stem_word(std::string & word) : w(word) { classify(); }

    void classify() {
        cons.resize(w.size());
        for (size_t i = 0; i < w.size(); ++i) {
            const char c = w[i];
            if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u')
                cons[i] = 0;
            else if (c == 'y')
                cons[i] = (i == 0) ? 1 : !cons[i - 1];
            else
                cons[i] = 1;
        }
    }

    // m of the prefix w[0, n).
    int32_t measure(size_t n) const {
        // Counts the vowel runs that are followed by a consonant run: "trouble" splits into
        // tr-ou-bl-e and gives 1, as the final vowel run has nothing after it.
        size_t i = 0;
        while (i < n && cons[i])
            ++i;  // optional leading consonants
        int32_t m = 0;
        while (i < n) {
            while (i < n && !cons[i])
                ++i;  // vowel run
            if (i >= n)
                break;
            while (i < n && cons[i])
                ++i;  // consonant run
            ++m;
        }
        return m;
    }
    bool has_vowel(size_t n) const {
        for (size_t i = 0; i < n; ++i)
            if (!cons[i])
                return true;
        return false;
    }
    bool ends_double(size_t n) const { return n >= 2 && w[n - 1] == w[n - 2] && cons[n - 1]; }
    // True for "hop" but not for "snow", because a final w, x or y is excluded.
    bool ends_cvc(size_t n) const {
        if (n < 3)
            return false;
        if (!cons[n - 1] || cons[n - 2] || !cons[n - 3])
            return false;
        const char c = w[n - 1];
        return c != 'w' && c != 'x' && c != 'y';
    }
    bool ends_with(const char * suf) const {
        const size_t k = std::strlen(suf);
        return w.size() >= k && w.compare(w.size() - k, k, suf) == 0;
    }
    // The caller must have checked that w has at least `cut` letters; a cut of 0 only appends.
    void replace_tail(size_t cut, const char * with) {
        w.resize(w.size() - cut);
        w.append(with);
        classify();
    }
};

struct rule {
    const char * suffix;
    const char * repl;
};

// Steps 2 to 4: the first suffix in table order that the word ends with and
// whose stem has m above `min_m` is applied; a failing condition does not
// end the step.
bool apply_table(stem_word & s, const rule * rules, size_t n_rules, int32_t min_m) {
    for (size_t r = 0; r < n_rules; ++r) {
        if (!s.ends_with(rules[r].suffix))
            continue;
        const size_t k = std::strlen(rules[r].suffix);
        // For "element" with min_m 1, "ement" leaves "el" (1) and "ment" leaves "ele" (1), so both
        // fail; "ent" leaves "elem" (2) and is removed.
        if (s.measure(s.w.size() - k) > min_m) {
            s.replace_tail(k, rules[r].repl);
            return true;
        }
    }
    return false;
}

// A suffix that contains another must come first: with "ation" ahead of "ization", "organization"
// would become "organizate" instead of "organize".
const rule k_step2[] = {
    { "ational", "ate" }, { "tional", "tion" }, { "enci", "ence" }, { "anci", "ance" }, { "izer", "ize" },
    { "abli", "able" },   { "alli", "al" },     { "entli", "ent" }, { "eli", "e" },     { "ousli", "ous" },
    { "ization", "ize" }, { "ation", "ate" },   { "ator", "ate" },  { "alism", "al" },  { "iveness", "ive" },
    { "fulness", "ful" }, { "ousness", "ous" }, { "aliti", "al" },  { "iviti", "ive" }, { "biliti", "ble" },
};
const rule k_step3[] = {
    { "icate", "ic" }, { "ative", "" }, { "alize", "al" }, { "iciti", "ic" },
    { "ical", "ic" },  { "ful", "" },   { "ness", "" },
};
const rule k_step4[] = {
    { "al", "" },   { "ance", "" }, { "ence", "" },  { "er", "" },   { "ic", "" },  { "able", "" },
    { "ible", "" }, { "ant", "" },  { "ement", "" }, { "ment", "" }, { "ent", "" }, { "ou", "" },
    { "ism", "" },  { "ate", "" },  { "iti", "" },   { "ous", "" },  { "ive", "" }, { "ize", "" },
};

void step1ab(stem_word & s) {
    // 1a
    if (s.ends_with("sses"))
        s.replace_tail(2, "");
    else if (s.ends_with("ies"))
        s.replace_tail(2, "");
    else if (s.ends_with("s") && !s.ends_with("ss"))
        s.replace_tail(1, "");
    // 1b
    if (s.ends_with("eed")) {
        // "agreed" becomes "agree", while "feed" stays. Returning either way keeps the "ed" rule
        // below from cutting "feed" to "fe".
        if (s.measure(s.w.size() - 3) > 0)
            s.replace_tail(1, "");
        return;
    }
    bool dropped = false;
    if (s.ends_with("ed") && s.has_vowel(s.w.size() - 2)) {
        s.replace_tail(2, "");
        dropped = true;
    } else if (s.ends_with("ing") && s.has_vowel(s.w.size() - 3)) {
        s.replace_tail(3, "");
        dropped = true;
    }
    if (!dropped)
        return;
    // Repairs the bare stem, with at most one branch applied: "conflat" regains its e, "hopp" from
    // "hopping" loses a p, and "hop" from "hoping" becomes "hope". As the branches exclude each
    // other, the shortened "hop" gets no e.
    const size_t n = s.w.size();
    if (s.ends_with("at") || s.ends_with("bl") || s.ends_with("iz")) {
        s.replace_tail(0, "e");
    } else if (s.ends_double(n) && s.w[n - 1] != 'l' && s.w[n - 1] != 's' && s.w[n - 1] != 'z') {
        s.replace_tail(1, "");
    } else if (s.measure(n) == 1 && s.ends_cvc(n)) {
        s.replace_tail(0, "e");
    }
}

void step1c(stem_word & s) {
    // "happy" becomes "happi", but "spry" stays, having no vowel before the y.
    if (s.ends_with("y") && s.has_vowel(s.w.size() - 1)) {
        s.w.back() = 'i';
        s.classify();
    }
}

void step4(stem_word & s) {
    const size_t n = s.w.size();
    // The length test must come first, since it keeps n - 4 from wrapping. "adoption" becomes
    // "adopt", whose measure is 2.
    if (n >= 4 && s.ends_with("ion") && (s.w[n - 4] == 's' || s.w[n - 4] == 't') && s.measure(n - 3) > 1) {
        s.replace_tail(3, "");
        return;
    }
    apply_table(s, k_step4, std::size(k_step4), 1);
}

void step5(stem_word & s) {
    if (s.ends_with("e")) {
        const size_t  n = s.w.size() - 1;
        // Measured without the e: "rate" keeps it because "rat" has measure 1 and ends
        // consonant-vowel-consonant, while "cease" becomes "ceas".
        const int32_t m = s.measure(n);
        if (m > 1 || (m == 1 && !s.ends_cvc(n)))
            s.replace_tail(1, "");
    }
    // The length is taken again because the e may just have gone. "controll" loses an l, "roll"
    // does not.
    const size_t n = s.w.size();
    if (s.measure(n) > 1 && s.ends_double(n) && s.w[n - 1] == 'l')
        s.replace_tail(1, "");
}

}  // namespace

namespace intel_detail {

void porter_stem_in_place(std::string & word, int32_t level) {
    if (word.size() < 4)
        return;
    // Digits and hyphens leave the whole token unstemmed. Letters should already be lower case, as
    // the suffixes and vowels are compared that way.
    for (char c : word)
        if (!ascii_alpha(static_cast<unsigned char>(c)))
            return;
    stem_word s(word);
    step1ab(s);
    step1c(s);
    if (level >= 2) {
        apply_table(s, k_step2, std::size(k_step2), 0);
        apply_table(s, k_step3, std::size(k_step3), 0);
        step4(s);
    }
    step5(s);
}

}  // namespace intel_detail

std::string porter_stem(const std::string & word) {
    std::string w = word;
    // Does not ask bm25_stem_enabled(): at level 0 steps 1 and 5 still run, unlike in the
    // tokenizer.
    intel_detail::porter_stem_in_place(w, bm25_stem_level());
    return w;
}

int32_t porter_measure(const std::string & s) {
    // stem_word needs a string it may modify, hence the copy.
    std::string w = s;
    stem_word   sw(w);
    return sw.measure(w.size());
}

bool porter_ends_double(const std::string & s) {
    std::string w = s;
    stem_word   sw(w);
    return sw.ends_double(w.size());
}

bool porter_ends_cvc(const std::string & s) {
    std::string w = s;
    stem_word   sw(w);
    return sw.ends_cvc(w.size());
}
