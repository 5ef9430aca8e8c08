// pelloq's JSON writing and reading without a JSON library: the escaper for
// everything it writes, and key-based text scanners for what it reads.
//
// The key scanners do not parse. Each finds an occurrence of its pattern
// (the key in double quotes) and applies a fixed textual rule; keys inside
// string values, nesting and escapes are not seen, and callers rely on
// exactly these rules, so each rule has one function here. Results are
// slices of the text, still escaped; "" means absent.
// Only json_replace_top_level_string follows an object's nesting and strings.
// Pure functions, safe from any thread.
#pragma once

// The escaper (json_escape, and the reduced json_escape_reduced) is
// json_escape.h's, which the library's trainers share.
#include "json_escape.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---- keys ----
// The position of the first `"key"` (the key in double quotes) at or after
// from; npos when there is none.
size_t json_find_key(const std::string & text, const std::string & key, size_t from = 0);
// The position of the last `"key"` that starts at or before `before`; npos
// when there is none.
size_t json_rfind_key(const std::string & text, const std::string & key, size_t before);

// In the object around the first occurrence of marker (from the last '{'
// before it), the text from the first occurrence of prefix after that brace
// up to the next double quote; "" when any of them is missing.
std::string json_marked_object_text(const std::string & text, const std::string & marker, const std::string & prefix);

// ---- one object's top-level members ----
// Past blanks, tabs and line ends from i on.
size_t json_skip_blanks(const std::string & s, size_t i);
// The position of the closing quote of the JSON string that opens at q;
// npos when it is not closed.
size_t json_string_end(const std::string & s, size_t q);
// text with the string value of the top-level member `key` of its object
// replaced by value_json (already in JSON-string form); unchanged when the
// object has no such string member or text is no object.
std::string json_replace_top_level_string(const std::string & text, const std::string & key,
                                          const std::string & value_json);

// ---- numbers ----
// The decimal integer at p (after blanks and an optional sign), p moved past
// it; false when there is none (p then past the blanks only). Digits beyond
// 2^40 are read but no longer added.
bool scan_decimal(const char *& p, const char * end, int64_t & out);
