// pelloq's JSON writing and reading without a JSON library: one escaper for
// everything it writes, and key-based text scanners for what it reads.
//
// The scanners do not parse. Each finds the first occurrence of the key in
// double quotes and applies a fixed textual rule; keys inside string values,
// nesting and escapes are not seen, and callers rely on exactly these rules.
// Results are slices of the text, still escaped; "" (or 0) means absent.
#pragma once

#include <cstdint>
#include <string>

// The body of a JSON string for s (no surrounding quotes).
std::string json_escape(const std::string & s);

// The balanced {...} (or [...]) starting at the first brace (bracket) after
// the key; braces inside strings count too. "" when missing or unclosed.
std::string json_extract_object(const std::string & text, const std::string & key);
std::string json_extract_array(const std::string & text, const std::string & key);

// The run of [0-9-.eE] after the key's colon and any spaces.
std::string json_extract_number(const std::string & text, const std::string & key);

// The raw content of the next quoted string after the key, up to its
// unescaped closing quote (or the end of the text).
std::string json_extract_string(const std::string & text, const std::string & key);

// The catalogue reader's scanners: the text between the next two double
// quotes after the byte that follows the key (escapes not understood), and
// atoi of the text after the key's colon.
std::string json_find_string(const std::string & text, const char * key);
int         json_find_int(const std::string & text, const char * key);

// The decimal integer at p (after blanks and an optional sign), p moved past
// it; false when there is none (p then past the blanks only). Digits beyond
// 2^40 are read but no longer added.
bool scan_decimal(const char *& p, const char * end, int64_t & out);
