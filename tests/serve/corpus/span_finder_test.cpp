// The search behind span windows: the earliest hit of any query word, in one
// pass, against a search per word; and a search that is told to stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "span_finder.h"

namespace {

std::string lower(std::string s) {
    for (char & c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What the window needs, one search per word: the smallest position at which
// a word of 3 bytes or more (between ASCII white space) occurs, ASCII case
// ignored.
size_t first_hit_per_word(const std::string & query, const std::string & text) {
    const std::string q = lower(query), t = lower(text);
    size_t            best = std::string::npos;
    for (size_t start = 0; start < q.size();) {
        while (start < q.size() && std::string(" \t\n\v\f\r").find(q[start]) != std::string::npos)
            ++start;
        size_t end = start;
        while (end < q.size() && std::string(" \t\n\v\f\r").find(q[end]) == std::string::npos)
            ++end;
        if (end - start >= 3)
            best = std::min(best, t.find(q.substr(start, end - start)));
        start = end;
    }
    return best;
}

}  // namespace

TEST(SpanFinder, Cases) {
    const struct {
        const char * query;
        const char * text;
        size_t       hit;
    } rows[] = {
        { "abcdef cde", "xxabcdefxx", 2 },    // the longer word starts first
        { "cde abcdef", "xxabcdxcdexx", 7 },  // only the shorter one occurs
        { "bill", "the billing total", 4 },   // inside a longer word
        { "HELLO", "say hello", 4 },          // case on either side
        { "hello", "SAY HELLO", 4 },
        { "an of it", "an of it", std::string::npos },  // no word of 3 bytes
        { "abc abcd abcde", "zabcdez", 1 },
        { "bcd abcd", "abcd", 0 },  // a word that ends another
        { "aaa", "aaaaaa", 0 },
        { "caf\xc3\xa9", "un caf\xc3\xa9 noir", 3 },  // other bytes compared as they are
        { "caf\xc3\xa9", "un CAF\xc3\x89 noir", std::string::npos },
        { "", "anything", std::string::npos },
        { "absent", "", std::string::npos },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(span_finder(r.query).first_hit(r.text), r.hit) << r.query << " | " << r.text;
        EXPECT_EQ(first_hit_per_word(r.query, r.text), r.hit) << r.query << " | " << r.text;
    }
}

// Texts and queries over a small alphabet, so that words overlap, repeat and
// end one another in every way: the one pass finds what a search per word
// finds.
TEST(SpanFinder, AgreesWithASearchPerWord) {
    std::mt19937      rng(45);
    const std::string alphabet    = "abcAB ";
    auto              random_text = [&](size_t n) {
        std::string s(n, ' ');
        for (char & c : s)
            c = alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string query = random_text(1 + rng() % 40);
        const std::string text  = random_text(rng() % 200);
        ASSERT_EQ(span_finder(query).first_hit(text), first_hit_per_word(query, text))
            << "query '" << query << "' text '" << text << "'";
    }
}

// 2,000 words that all miss until the end of a 32 MiB text: a search per word
// would read the text 2,000 times; this one reads it once.
TEST(SpanFinder, ManyWordsOnALargeText) {
    std::string query;
    for (int i = 0; i < 2000; ++i)
        query += "alphax" + std::to_string(10000 + i) + " ";
    std::string text(32u << 20, 'q');
    for (size_t i = 0; i < text.size(); i += 97)
        text[i] = ' ';
    text += " ALPHAX11999 ";
    const auto   t0  = std::chrono::steady_clock::now();
    const size_t hit = span_finder(query).first_hit(text);
    EXPECT_EQ(hit, (32u << 20) + 1);
    // A bound on a hang, with slack for a loaded machine and sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(SpanFinder, StopEndsTheSearch) {
    const std::string text(8u << 20, 'z');
    int               asked   = 0;
    bool              stopped = false;
    EXPECT_EQ(span_finder("never found")
                  .first_hit(
                      text, [&] { return ++asked == 2; }, stopped),
              std::string::npos);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(asked, 2);  // asked once per MiB, stopped at the second
    stopped = true;
    EXPECT_EQ(span_finder("zzzz").first_hit(
                  text, [] { return false; }, stopped),
              0u);
    EXPECT_FALSE(stopped);
}

// Words past the bound are not looked for: the finder's memory stays bounded
// whatever the query.
TEST(SpanFinder, WordsPastTheBoundAreLeftOut) {
    std::string query(span_words_max_bytes - 3, 'x');
    query += " tail";
    const span_finder f(query);
    EXPECT_EQ(f.first_hit("a tail"), std::string::npos);
    EXPECT_EQ(span_finder("tail").first_hit("a tail"), 2u);
}
