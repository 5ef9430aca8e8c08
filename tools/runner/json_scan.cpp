// JSON text scanning and escaping.
#include "json_scan.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t find_key(const std::string & text, const std::string & key) {
    return json_find_key(text, key);
}

// The position of the key's first occurrence when the key's colon and then
// the byte `open` follow it (blanks, tabs and line ends allowed around the
// colon); npos otherwise.
size_t key_then_value(const std::string & text, const std::string & key, char open) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return p;
    }
    size_t i = json_skip_blanks(text, p + key.size() + 2);
    if (i >= text.size() || text[i] != ':') {
        return std::string::npos;
    }
    i = json_skip_blanks(text, i + 1);
    return i < text.size() && text[i] == open ? p : std::string::npos;
}

// The text right after the first colon after the key; null when either is
// missing.
const char * after_key_colon(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    const size_t c = p == std::string::npos ? p : text.find(':', p);
    return c == std::string::npos ? nullptr : text.c_str() + c + 1;
}

std::string extract_balanced(const std::string & text, const std::string & key, char open, char close) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t b = text.find(open, p);
    if (b == std::string::npos) {
        return std::string();
    }
    int depth = 0;
    for (size_t i = b; i < text.size(); ++i) {
        if (text[i] == open) {
            ++depth;
        } else if (text[i] == close) {
            if (depth == 1) {
                return text.substr(b, i - b + 1);
            }
            --depth;
        }
    }
    return std::string();
}

}  // namespace

size_t json_find_key(const std::string & text, const std::string & key, size_t from) {
    return text.find("\"" + key + "\"", from);
}

size_t json_rfind_key(const std::string & text, const std::string & key, size_t before) {
    return text.rfind("\"" + key + "\"", before);
}

std::string json_from_key(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    return p == std::string::npos ? text : text.substr(p);
}

std::string json_object_value(const std::string & text, const std::string & key) {
    return key_then_value(text, key, '{') == std::string::npos ? std::string() : json_extract_object(text, key);
}

std::string json_extract_object(const std::string & text, const std::string & key) {
    return extract_balanced(text, key, '{', '}');
}

std::string json_extract_array(const std::string & text, const std::string & key) {
    return extract_balanced(text, key, '[', ']');
}

std::string json_extract_number(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t c = text.find(':', p);
    if (c == std::string::npos) {
        return std::string();
    }
    size_t i = c + 1;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    const size_t start = i;
    while (i < text.size() && strchr("0123456789-.eE", text[i]) && text[i] != '\0') {
        ++i;
    }
    return text.substr(start, i - start);
}

std::string json_extract_string(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t s = p + key.size() + 2;
    if (s >= text.size()) {
        return std::string();
    }
    const size_t o = text.find('"', s);
    if (o == std::string::npos) {
        return std::string();
    }
    size_t i = o + 1;
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? 2 : 1;
    }
    if (i > text.size()) {
        i = text.size();  // a backslash as the last byte
    }
    return text.substr(o + 1, i - (o + 1));
}

std::string json_find_string(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t s = p + key.size() + 2 + 1;
    if (s >= text.size()) {
        return std::string();
    }
    const size_t o = text.find('"', s);
    if (o == std::string::npos || o + 1 >= text.size()) {
        return std::string();
    }
    const size_t c = text.find('"', o + 1);
    if (c == std::string::npos) {
        return std::string();
    }
    return text.substr(o + 1, c - o - 1);
}

int json_find_int(const std::string & text, const std::string & key) {
    const char * v = after_key_colon(text, key);
    return v ? atoi(v) : 0;
}

std::string json_string_value(const std::string & text, const std::string & key) {
    const size_t p = key_then_value(text, key, '"');
    return p == std::string::npos ? std::string() : json_extract_string(text.substr(p), key);
}

std::string json_next_quoted(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t q1 = text.find('"', p + key.size() + 2);
    if (q1 == std::string::npos) {
        return std::string();
    }
    const size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos) {
        return std::string();
    }
    return text.substr(q1 + 1, q2 - q1 - 1);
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
            if (depth == 1 && expect_key) {
                expect_key = false;
                size_t v   = json_skip_blanks(text, end + 1);
                if (v < text.size() && text[v] == ':') {
                    v = json_skip_blanks(text, v + 1);
                    if (v < text.size() && text[v] == '"' && text.compare(i + 1, end - i - 1, key) == 0) {
                        const size_t v_end = json_string_end(text, v);
                        if (v_end == std::string::npos) {
                            return text;
                        }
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

bool json_true_after(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    return p != std::string::npos && text.find("true", p) != std::string::npos;
}

bool json_false_near(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return false;
    }
    const size_t f = text.find("false", p);
    return f != std::string::npos && f - p < 20;
}

double json_find_double(const std::string & text, const std::string & key) {
    const char * v = after_key_colon(text, key);
    return v ? atof(v) : 0.0;
}

int json_extract_int(const std::string & text, const std::string & key) {
    const std::string n = json_extract_number(text, key);
    return n.empty() ? 0 : atoi(n.c_str());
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
        if (v < (int64_t) 1 << 40) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    out = neg ? -v : v;
    return true;
}
