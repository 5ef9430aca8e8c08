// Small helpers shared by the corpus retrieval layer: byte-wise ASCII
// classes (never handing a negative char to <cctype>) and the environment
// switch readers, one per read rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace intel_detail {

inline bool ascii_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool ascii_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
inline bool ascii_alpha(unsigned char c) {
    return ascii_upper(c) || ascii_lower(c);
}
inline bool ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool ascii_alnum(unsigned char c) {
    return ascii_alpha(c) || ascii_digit(c);
}
inline char ascii_to_lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return ascii_upper(u) ? static_cast<char>(u + ('a' - 'A')) : c;
}

// Environment switches, each read at its reading site into a function-local
// static. These only read; the caching is the caller's.
bool    env_is_set(const char * name);               // present, any value
int32_t env_atoi(const char * name, int32_t unset);  // atoi of the value; `unset` when absent

}  // namespace intel_detail
