// The one JSON string escaper of the runner and the library's trainers, header
// only so that both may use it (the library may not depend on the runner).
// json_escape writes the body of a JSON string (no surrounding quotes): '"',
// '\' and the control bytes escaped, \t \n \r by name and the rest as \u00XX;
// every other byte, invalid UTF-8 included, as it is. json_escape_reduced is
// the layer-skip road's older form, which escapes only '"', '\', \n, \r and \t
// and passes other control bytes through. Pure functions, safe from any thread.
#pragma once

#include <cstdio>
#include <string>

// The one loop of both forms: controls_as_hex writes every other control
// byte as \u00XX; without it they pass as they are.
inline std::string json_escape_bytes(const std::string & s, bool controls_as_hex) {
    std::string out;
    out.reserve(s.size() + 16);
    for (const char ch : s) {
        const unsigned char c = (unsigned char) ch;
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 && controls_as_hex) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

inline std::string json_escape(const std::string & s) {
    return json_escape_bytes(s, true);
}

inline std::string json_escape_reduced(const std::string & s) {
    return json_escape_bytes(s, false);
}
