// UTF-8 repair of generated text as it arrives piece by piece, and the
// escaping of file and remote text for the terminal.
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

// Every sequence of the text, one after the other, is a valid one.
bool valid_utf8(const std::string & s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += n) {
        if ((n = utf8_sequence_length(s.data() + i, s.size() - i)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(Utf8Stream, HoldsACharacterBackUntilItCompletes) {
    struct row {
        const char *             what;
        std::vector<std::string> pieces;
        std::vector<std::string> released;  // per piece
        std::string              tail;      // what finish gives
    };
    const std::vector<row> rows = {
        { "ascii", { "ab", "c" }, { "ab", "c" }, "" },
        // こ (E3 81 93) cut after one and after two bytes
        { "three bytes over two pieces", { "x\xE3", "\x81\x93y" }, { "x", "\xE3\x81\x93y" }, "" },
        { "three bytes over three pieces", { "\xE3", "\x81", "\x93" }, { "", "", "\xE3\x81\x93" }, "" },
        // 🅢 (F0 9F 85 A2), one byte a piece
        { "four bytes", { "\xF0", "\x9F", "\x85", "\xA2!" }, { "", "", "", "\xF0\x9F\x85\xA2!" }, "" },
        // never completed: one U+FFFD per held byte at the end
        { "cut at the end", { "a\xE3\x81" }, { "a" }, k_fffd + k_fffd },
        // a lead followed by a byte that cannot continue it
        { "broken by the next piece", { "\xE3\x81", "z" }, { "", k_fffd + k_fffd + "z" }, "" },
        // bytes that never begin a character: at once
        { "lone continuation", { "\x8f", "ok" }, { k_fffd, "ok" }, "" },
        { "overlong and out of range", { "\xC0\xAF\xF5\x80" }, { k_fffd + k_fffd + k_fffd + k_fffd }, "" },
        // a surrogate (ED A0 80) is no character
        { "surrogate", { "\xED\xA0", "\x80" }, { k_fffd + k_fffd, k_fffd }, "" },
        { "empty pieces", { "", "\xC3", "", "\xA9" }, { "", "", "", "\xC3\xA9" }, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        utf8_stream s;
        std::string all;
        for (size_t i = 0; i < r.pieces.size(); ++i) {
            const std::string out = s.push(r.pieces[i]);
            EXPECT_EQ(out, r.released[i]) << i;
            EXPECT_TRUE(valid_utf8(out)) << i;
            all += r.pieces[i];
        }
        EXPECT_EQ(s.finish(), r.tail);
        EXPECT_FALSE(s.holding());
        EXPECT_EQ(s.finish(), "");
        // Whole or in pieces, the same text.
        std::string pieced;
        for (const std::string & o : r.released) {
            pieced += o;
        }
        EXPECT_EQ(utf8_repaired(all), pieced + r.tail);
    }
}

TEST(TerminalText, ControlCharactersAreEscaped) {
    struct row {
        std::string in;
        std::string out;
    };
    const std::vector<row> rows = {
        { "Tiny MoE", "Tiny MoE" },
        { "\x1b]0;TITLE\x07\x1b[2J\x1b[31m", "\\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31m" },
        { "a\nFAKE: line\r\tb", "a\\nFAKE: line\\r\\tb" },
        { std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f" },
        // C1 controls (CSI is U+009B) are controls too; other characters stay
        { "\xC2\x9B"
          "2J \xC2\xA0 \xE4\xB8\x96 \xF0\x9F\x85\xA2",
          "\\u009b2J \xC2\xA0 \xE4\xB8\x96 \xF0\x9F\x85\xA2" },
        // bytes that are no UTF-8 (a lone CSI byte among them) as hex
        { "x\x9b[2J\xff", "x\\x9b[2J\\xff" },
        { "back\\slash", "back\\slash" },
    };
    for (const row & r : rows) {
        const std::string out = terminal_text(r.in);
        EXPECT_EQ(out, r.out);
        for (const char c : out) {
            EXPECT_FALSE((unsigned char) c < 0x20 || c == 0x7f) << out;
        }
    }
}
