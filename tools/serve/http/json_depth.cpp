#include "json_depth.h"

#include <cstring>

bool json_depth_within(std::string_view text, std::size_t limit) {
    const char *       p     = text.data();
    const char * const end   = p + text.size();
    std::size_t        depth = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote: only quotes and backslashes matter inside.
            for (;;) {
                const void * q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!q) {
                    return true;  // unterminated: the parser refuses it
                }
                const char * quote = static_cast<const char *>(q);
                // The quote closes the string when an even number of
                // backslashes stands right before it.
                std::size_t slashes = 0;
                for (const char * b = quote; b > p && b[-1] == '\\'; --b) {
                    ++slashes;
                }
                p = quote + 1;
                if (slashes % 2 == 0) {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) {
                --depth;
            }
        }
    }
    return true;
}

nlohmann::ordered_json parse_json_bounded(std::string_view text) {
    if (!json_depth_within(text)) {
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    return nlohmann::ordered_json::parse(text, nullptr, false);
}
