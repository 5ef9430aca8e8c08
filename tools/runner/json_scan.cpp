// JSON text scanning.
#include "json_scan.h"

#include <cctype>

// Finds, cuts out and replaces pieces of JSON text by position, without building a tree. The key
// and marker searches are plain substring matches, while json_replace_top_level_string walks the
// text with json_skip_blanks and json_string_end, tracking depth so that only a member of the
// outermost object is changed. Absence is reported as npos, an empty string, false or the
// unchanged text.
size_t json_find_key(const std::string & text, const std::string & key, size_t from) {
    return text.find("\"" + key + "\"", from);
}

size_t json_rfind_key(const std::string & text, const std::string & key, size_t before) {
    return text.rfind("\"" + key + "\"", before);
}

std::string json_marked_object_text(const std::string & text, const std::string & marker, const std::string & prefix) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t brace = text.rfind('{', at);
    if (brace == std::string::npos) {
        return std::string();
    }
    const size_t start = text.find(prefix, brace);
    if (start == std::string::npos) {
        return std::string();
    }
    // The search starts at the prefix itself, so the slice includes the prefix, and a quote inside
    // the prefix would end it there.
    const size_t quote = text.find('"', start);
    if (quote == std::string::npos) {
        return std::string();
    }
    return text.substr(start, quote - start);
}

size_t json_skip_blanks(const std::string & s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
        ++i;
    }
    return i;
}

size_t json_string_end(const std::string & s, size_t q) {
    for (size_t i = q + 1; i < s.size(); ++i) {
        // The character after a backslash is stepped over, so an escaped quote does not close the
        // string and an escaped backslash does not hide the real closing quote.
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i;
        }
    }
    return std::string::npos;
}

std::string json_replace_top_level_string(const std::string & text, const std::string & key,
                                          const std::string & value_json) {
    size_t i = json_skip_blanks(text, 0);
    if (i >= text.size() || text[i] != '{') {
        return text;
    }
    int  depth      = 0;
    bool expect_key = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const size_t end = json_string_end(text, i);
            if (end == std::string::npos) {
                return text;
            }
            // Clearing expect_key here keeps the member's string value from being taken for a key;
            // the next comma at depth 1 sets it again.
            if (depth == 1 && expect_key) {
                expect_key = false;
                size_t v   = json_skip_blanks(text, end + 1);
                if (v < text.size() && text[v] == ':') {
                    v = json_skip_blanks(text, v + 1);
                    // The key is compared with the raw text between the quotes, so one written
                    // with escapes matches only in that same spelling. A match whose value is not
                    // a string is passed over and the scan continues.
                    if (v < text.size() && text[v] == '"' && text.compare(i + 1, end - i - 1, key) == 0) {
                        const size_t v_end = json_string_end(text, v);
                        if (v_end == std::string::npos) {
                            return text;
                        }
                        // Both quotes come from text, so value_json supplies only what stands
                        // between them. In {"a":"x"} v is 5 and v_end is 7, which keeps {"a":"
                        // before it and "} after it.
                        return text.substr(0, v + 1) + value_json + text.substr(v_end);
                    }
                }
            }
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return text;
}

bool scan_decimal(const char *& p, const char * end, int64_t & out) {
    while (p < end && *p == ' ') {
        ++p;
    }
    const char * s   = p;
    bool         neg = false;
    if (p < end && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        ++p;
    }
    if (p >= end || !isdigit((unsigned char) *p)) {
        p = s;
        return false;
    }
    int64_t v = 0;
    while (p < end && isdigit((unsigned char) *p)) {
        // The limit is tested before the digit is added, so 1099511627775 (2^40 - 1) still takes a
        // following 9 and becomes 10995116277759, far inside int64_t; later digits only move p.
        if (v < (int64_t) 1 << 40) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    out = neg ? -v : v;
    return true;
}
