// Term extraction: ASCII tokens, hyphen pieces and bigrams, the optional
// Porter stemmer, and the keyed 64-bit term ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intel_util.h"

// ORVEX_BM25_STEM, read once per process on first use.
bool    bm25_stem_enabled();
int32_t bm25_stem_level();

// Porter (1980) with this layer's two departures: steps 2 to 4 only at
// stemming level 2 or more, and a suffix whose condition fails does not end
// its step.
std::string porter_stem(const std::string & word);
int32_t     porter_measure(const std::string & s);
bool        porter_ends_double(const std::string & s);
bool        porter_ends_cvc(const std::string & s);

// SipHash-2-4, 64-bit output; k0 = key bytes 0..7, k1 = key bytes 8..15 (LE).
uint64_t siphash24(const unsigned char key[16], std::string_view term);

// The terms of a text in emission order.
std::vector<std::string> bm25_tokenize(const std::string & text, bool with_bigrams);

namespace intel_detail {

// Stems `word` in place at the given level (1: steps 1 and 5; 2+: all).
void porter_stem_in_place(std::string & word, int32_t level);

// The single tokenizer: calls emit(std::string_view term) for every term in
// the order bm25_tokenize returns them, without building a list. Terms are
// produced as soon as the following token is known, which gives the same
// order as emitting token, pieces, bigram per position.
template <class Emit>
void for_each_term(std::string_view text, bool with_bigrams, Emit && emit) {
    const bool    stem  = bm25_stem_enabled();
    const int32_t level = bm25_stem_level();
    std::string   cur;      // token being scanned
    std::string   stemmed;  // stemmed form of the latest token
    std::string   prev;     // stemmed form of the token before it
    std::string   bigram;
    bool          have_prev = false;

    auto finish_token = [&]() {
        if (cur.size() >= 2) {
            stemmed.assign(cur);
            if (stem)
                porter_stem_in_place(stemmed, level);
            if (with_bigrams && have_prev) {
                bigram.assign(prev);
                bigram.push_back('_');
                bigram.append(stemmed);
                emit(std::string_view(bigram));
            }
            emit(std::string_view(stemmed));
            if (cur.find('-') != std::string::npos) {
                size_t start = 0;
                while (start <= cur.size()) {
                    size_t dash = cur.find('-', start);
                    if (dash == std::string::npos)
                        dash = cur.size();
                    if (dash - start >= 2)
                        emit(std::string_view(cur).substr(start, dash - start));
                    start = dash + 1;
                }
            }
            prev.swap(stemmed);
            have_prev = true;
        }
        cur.clear();
    };

    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (ascii_alnum(c)) {
            cur.push_back(ascii_to_lower(static_cast<char>(c)));
        } else if (c == '-' && !cur.empty() && i + 1 < n && ascii_alnum(static_cast<unsigned char>(text[i + 1]))) {
            cur.push_back('-');
        } else {
            finish_token();
        }
    }
    finish_token();
}

}  // namespace intel_detail
