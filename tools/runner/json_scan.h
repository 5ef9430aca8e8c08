// pelloq's JSON writing and reading without a JSON library: the escaper for
// everything it writes, and key-based text scanners for what it reads.
//
// The scanners do not parse. Each finds the first occurrence of its pattern
// (the key in double quotes, or that followed by a colon) and applies a fixed
// textual rule; keys inside string values, nesting and escapes are not seen,
// and callers rely on exactly these rules, so each rule has one function here.
// Results are slices of the text, still escaped; "" (or 0) means absent.
// Pure functions, safe from any thread.
#pragma once

// The escaper (json_escape, and the reduced json_escape_reduced) is
// json_escape.h's, which the library's trainers share.
#include "json_escape.h"

#include <cstdint>
#include <string>

// The balanced {...} (or [...]) starting at the first brace (bracket) after
// the key; braces inside strings count too. "" when missing or unclosed.
std::string json_extract_object(const std::string & text, const std::string & key);
std::string json_extract_array(const std::string & text, const std::string & key);

// The run of [0-9-.eE] after the key's colon and any spaces.
std::string json_extract_number(const std::string & text, const std::string & key);

// ---- quoted text after a key ----
// The raw content of the next quoted string after the key, up to its
// unescaped closing quote (or the end of the text).
std::string json_extract_string(const std::string & text, const std::string & key);

// json_extract_string's value, but only when the key's first occurrence is
// followed by its colon and then the opening quote (blanks, tabs and line ends
// allowed around the colon); "" for null, numbers and anything else, so that
// such a value never picks up the next member's text.
std::string json_string_value(const std::string & text, const std::string & key);

// The text between the next two double quotes after the byte that follows
// the key (that byte is skipped unread, normally the colon); escapes are not
// understood, so an escaped quote ends the value.
std::string json_find_string(const std::string & text, const std::string & key);

// The text after the first `"key":"` (no blanks anywhere) up to the next
// double quote, escapes not understood; "" when absent or unclosed.
std::string json_tight_string(const std::string & text, const std::string & key);

// ---- numbers after a key ----
// atoi of the text after the key's colon (the first colon after the key).
int json_find_int(const std::string & text, const std::string & key);

// atoi (atof) of the text right after the first `"key":`; dflt when absent.
int    json_tight_int(const std::string & text, const std::string & key, int dflt);
double json_tight_double(const std::string & text, const std::string & key, double dflt);

// The decimal integer at p (after blanks and an optional sign), p moved past
// it; false when there is none (p then past the blanks only). Digits beyond
// 2^40 are read but no longer added.
bool scan_decimal(const char *& p, const char * end, int64_t & out);
