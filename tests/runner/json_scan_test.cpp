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

TEST(JsonScanners, EdgeCases) {
    enum scanner { object, array, number, string, value, find_string, find_int };
    struct row {
        scanner     fn;
        std::string text, key, expect;
    };
    const std::string      nested = R"({"options":{"temperature":0.2},"temperature":0.9})";
    const std::vector<row> rows   = {
          // absent keys and empty values look the same
        { string, R"({"a":"x"})", "b", "" },
        { string, R"({"a":""})", "a", "" },
        { find_string, R"({"a":""})", "a", "" },
        { number, R"({"a":1})", "b", "" },
        { object, R"({"a":1})", "b", "" },
        { find_int, R"({"a":1})", "b", "0" },
        // nesting is not seen: the first occurrence wins
        { number, nested, "temperature", "0.2" },
        // a key name that occurs earlier as a value is found there
        { string, R"({"name":"model","model":"llama"})", "model", "model" },
        // object after a number value: the next object anywhere
        { object, R"({"usage":5,"x":{"y":1}})", "usage", R"({"y":1})" },
        { object, R"({"o":{"a":{"b":2},"c":3},"d":4})", "o", R"({"a":{"b":2},"c":3})" },
        // a brace inside a string upsets the balance
        { object, R"({"o":{"s":"}x","t":1}})", "o", R"({"s":"})" },
        { object, R"({"o":{"a":1)", "o", "" },
        { array, R"({"m":[1,[2,3],4],"n":[]})", "m", "[1,[2,3],4]" },
        { array, R"({"m":[1,2)", "m", "" },
        // numbers
        { number, R"({"n":12})", "n", "12" },
        { number, R"({"n":   -1.5e3,"x":1})", "n", "-1.5e3" },
        { number, R"({"n":"12"})", "n", "" },
        { number, "{\"n\":\t7}", "n", "" },
        { number, R"({"n":1e+5})", "n", "1e" },
        { number, R"({"n":null})", "n", "" },
        { number, R"({"n")", "n", "" },
        { number, R"({"n":)", "n", "" },
        // strings keep their escapes
        { string, R"({"s":"a\"b\\"})", "s", R"(a\"b\\)" },
        { string, R"({"n":5,"next":"v"})", "n", "next" },
        { string, R"({"s":"open)", "s", "open" },
        { string, R"({"s":"ends\)", "s", "ends\\" },
        { string, R"({"s")", "s", "" },
        { string, R"({"s":)", "s", "" },
        // a string value only: the key's colon, then its opening quote
        { value, "{\"c\" :\n \"a\\\"b\"}", "c", R"(a\"b)" },
        { value, R"({"c":null,"d":"x"})", "c", "" },
        { value, R"({"c":5,"d":"x"})", "c", "" },
        { value, R"({"x":"c","c":"y"})", "c", "" },  // the first occurrence is a value
        { value, R"({"c":"open)", "c", "open" },
        { value, R"({"c")", "c", "" },
        // the catalogue's and the daemon body's scanners
        { find_string, R"({"s":"a\"b"})", "s", "a\\" },
        { find_string, R"({"s" : "v"})", "s", "v" },
        { find_string, R"({"s":"v)", "s", "" },
        { find_string, R"({"s":")", "s", "" },
        { find_string, R"({"s")", "s", "" },
        { find_int, R"({"i":8.5})", "i", "8" },
        { find_int, R"({"i":"8"})", "i", "0" },
        { find_int, R"({"i": -3})", "i", "-3" },
        { find_int, R"({"i"})", "i", "0" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text + " / " + r.key);
        switch (r.fn) {
            case object:
                EXPECT_EQ(json_extract_object(r.text, r.key), r.expect);
                break;
            case array:
                EXPECT_EQ(json_extract_array(r.text, r.key), r.expect);
                break;
            case number:
                EXPECT_EQ(json_extract_number(r.text, r.key), r.expect);
                break;
            case string:
                EXPECT_EQ(json_extract_string(r.text, r.key), r.expect);
                break;
            case value:
                EXPECT_EQ(json_string_value(r.text, r.key), r.expect);
                break;
            case find_string:
                EXPECT_EQ(json_find_string(r.text, r.key), r.expect);
                break;
            case find_int:
                EXPECT_EQ(std::to_string(json_find_int(r.text, r.key)), r.expect);
                break;
        }
    }
}

TEST(JsonScanners, EscapedTextReadsBackThroughTheStringScanner) {
    const std::string value = "line\n\"quoted\" \\ tab\t\x01";
    const std::string text  = "{\"v\":\"" + json_escape(value) + "\",\"w\":1}";
    EXPECT_EQ(json_extract_string(text, "v"), json_escape(value));
    EXPECT_EQ(json_extract_number(text, "w"), "1");
}

// The daemon's and the catalogue's rules, each with the case that tells it
// from its neighbours.
TEST(JsonScanners, DaemonAndCatalogueRules) {
    // the model text: searched from the byte right after the key (where
    // json_find_string skips one)
    EXPECT_EQ(json_next_quoted(R"({"model":"m:1","x":"y"})", "model"), "m:1");
    EXPECT_EQ(json_next_quoted(R"({"model""a"})", "model"), "a");
    EXPECT_EQ(json_find_string(R"({"model""a"})", "model"), "");
    EXPECT_EQ(json_next_quoted(R"({"model": 5, "n": "v"})", "model"), "n");
    EXPECT_EQ(json_next_quoted(R"({"model":"open)", "model"), "");
    EXPECT_EQ(json_next_quoted(R"({"x":1})", "model"), "");

    // an object value only: a text or number names none, a nested one counts
    EXPECT_EQ(json_object_value(R"({"error" :{"code":404}})", "error"), R"({"code":404})");
    EXPECT_EQ(json_object_value(R"({"error":"bad","x":{"code":404}})", "error"), "");
    EXPECT_EQ(json_object_value(R"({"error":{"code":4)", "error"), "");
    EXPECT_EQ(json_extract_int(R"({"code": 404})", "code"), 404);
    EXPECT_EQ(json_extract_int("{\"code\":\t404}", "code"), 0);
    EXPECT_EQ(json_extract_int(R"({"code":"404"})", "code"), 0);

    // numbers after the key's first colon, absent ones 0
    EXPECT_EQ(json_find_int(R"({"max_tokens": -1})", "max_tokens"), -1);
    EXPECT_EQ(json_find_double(R"({"temperature":-0.5})", "temperature"), -0.5);
    EXPECT_EQ(json_find_double(R"({"temperature":"x"})", "temperature"), 0.0);
    EXPECT_EQ(json_find_double(R"({"t":1})", "temperature"), 0.0);

    // the think rule: false within 20 bytes of the key's opening quote
    EXPECT_TRUE(json_false_near(R"({"think":false})", "think"));
    EXPECT_TRUE(json_false_near(R"({"think":"false"})", "think"));
    EXPECT_FALSE(json_false_near(R"({"think":true,"stream":false})", "think"));
    EXPECT_FALSE(json_false_near(R"({"think":            false})", "think"));
    EXPECT_FALSE(json_false_near(R"({"stream":false})", "think"));
    // the catalogue's is_moe: true anywhere after the key
    EXPECT_TRUE(json_true_after(R"({"is_moe": true})", "is_moe"));
    EXPECT_TRUE(json_true_after(R"({"is_moe":false,"other":true})", "is_moe"));
    EXPECT_FALSE(json_true_after(R"({"other":true,"is_moe":false})", "is_moe"));

    // keys and what follows them
    const std::string text = R"({"l":1,"te":[2],"l":3,"te":[4]})";
    EXPECT_EQ(json_find_key(text, "te", 0), 7u);
    EXPECT_EQ(json_find_key(text, "te", 8), 22u);
    EXPECT_EQ(json_rfind_key(text, "l", 22), 16u);
    EXPECT_EQ(json_rfind_key(text, "l", 0), std::string::npos);
    EXPECT_EQ(json_from_key(R"({"id":1,"choices":[]})", "choices"), R"("choices":[]})");
    EXPECT_EQ(json_from_key(R"({"id":1})", "choices"), R"({"id":1})");
    EXPECT_EQ(json_marked_object_text(R"({"a":"sha256:x"},{"m":"M","d":"sha256:y"})", "\"M\"", "sha256:"), "sha256:y");
    EXPECT_EQ(json_marked_object_text(R"({"d":"sha256:y)", "sha256", "sha256:"), "");
}

// The top-level member replacement: the daemon's model name in answers.
TEST(JsonScanners, ReplaceTopLevelString) {
    struct row {
        std::string in, out;
    };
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
