// The escaper and the key-based scanners, blind spots included.
#include "json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(JsonEscape, EscapesControlBytesQuotesAndBackslashes) {
    struct row {
        std::string in, out;
    };
    const std::vector<row> rows = {
        { "", "" },
        { "a\tb\nc\rd\"e\\f", "a\\tb\\nc\\rd\\\"e\\\\f" },
        { std::string("\x01", 1), "\\u0001" },
        { "\x08\x0c\x1f", "\\u0008\\u000c\\u001f" },
        { std::string("a\0b", 3), "a\\u0000b" },
        { "caf\xc3\xa9/x\x7f", "caf\xc3\xa9/x\x7f" },
        { "\xff\xfe", "\xff\xfe" },  // invalid UTF-8 passes through
    };
    for (const row & r : rows) {
        EXPECT_EQ(json_escape(r.in), r.out) << r.in;
    }
}

TEST(JsonScanners, KeysAndMarkedObjects) {
    const std::string text = R"({"l":1,"te":[2],"l":3,"te":[4]})";
    // Offsets point at the key's opening quote. Searching from 8 passes the "te" at 7 and finds
    // the one at 22; searching backwards from 22 finds the nearer "l" at 16, and from 0 finds
    // none, as the first stands at 1.
    EXPECT_EQ(json_find_key(text, "te", 0), 7u);
    EXPECT_EQ(json_find_key(text, "te", 8), 22u);
    EXPECT_EQ(json_rfind_key(text, "l", 22), 16u);
    EXPECT_EQ(json_rfind_key(text, "l", 0), std::string::npos);
    // The mark "M" selects the second object, so sha256:x is passed over. In the next check the
    // value's closing quote is missing, which gives an empty result.
    EXPECT_EQ(json_marked_object_text(R"({"a":"sha256:x"},{"m":"M","d":"sha256:y"})", "\"M\"", "sha256:"), "sha256:y");
    EXPECT_EQ(json_marked_object_text(R"({"d":"sha256:y)", "sha256", "sha256:"), "");
}

// The top-level member replacement: the daemon's model name in answers.
TEST(JsonScanners, ReplaceTopLevelString) {
    struct row {
        std::string in, out;
    };
    // Only the value's text changes and the spacing around it stays. A value that is no string, a
    // string left open and a top-level array all come back unchanged.
    const std::vector<row> rows = {
        { R"({"model":"x","a":1})", R"({"model":"N","a":1})" },
        { R"( { "model" : "x\"y" })", R"( { "model" : "N" })" },
        // nested and value occurrences are passed over
        { R"({"o":{"model":"x"},"v":"model","model":"y"})", R"({"o":{"model":"x"},"v":"model","model":"N"})" },
        { R"({"model":5})", R"({"model":5})" },
        { R"({"model":"open)", R"({"model":"open)" },
        { R"(["model","x"])", R"(["model","x"])" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(json_replace_top_level_string(r.in, "model", "N"), r.out) << r.in;
    }
}
