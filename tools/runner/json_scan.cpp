// JSON text scanning and escaping.
#include "json_scan.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t find_key(const std::string & text, const std::string & key) {
    return text.find("\"" + key + "\"");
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
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return 0;
    }
    const size_t c = text.find(':', p);
    if (c == std::string::npos) {
        return 0;
    }
    return atoi(text.c_str() + c + 1);
}

std::string json_string_value(const std::string & text, const std::string & key) {
    const size_t p = find_key(text, key);
    if (p == std::string::npos) {
        return std::string();
    }
    auto blank = [&](size_t at) {
        return at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r');
    };
    size_t i = p + key.size() + 2;
    while (blank(i)) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') {
        return std::string();
    }
    ++i;
    while (blank(i)) {
        ++i;
    }
    if (i >= text.size() || text[i] != '"') {
        return std::string();
    }
    return json_extract_string(text.substr(p), key);
}

std::string json_tight_string(const std::string & text, const std::string & key) {
    const std::string pat = "\"" + key + "\":\"";
    const size_t      at  = text.find(pat);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t start = at + pat.size();
    const size_t end   = text.find('"', start);
    if (start >= text.size() || end == std::string::npos) {
        return std::string();
    }
    return text.substr(start, end - start);
}

int json_tight_int(const std::string & text, const std::string & key, int dflt) {
    const std::string pat = "\"" + key + "\":";
    const size_t      at  = text.find(pat);
    return at == std::string::npos ? dflt : atoi(text.c_str() + at + pat.size());
}

double json_tight_double(const std::string & text, const std::string & key, double dflt) {
    const std::string pat = "\"" + key + "\":";
    const size_t      at  = text.find(pat);
    return at == std::string::npos ? dflt : atof(text.c_str() + at + pat.size());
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
