// Environment switches, read by one helper per read rule so that the rule is
// visible where a switch is read. Numbers are read like atoi/atof: text that is
// not a number reads as 0.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace env_rules {

// Where a value comes from: the process environment by default; tests pass a
// lookup over their own table.
using lookup_fn = std::function<const char *(const char *)>;

inline const char * process_lookup(const char * name) {
    return std::getenv(name);
}

// Present, any value.
inline bool is_set(const char * name, const lookup_fn & get = process_lookup) {
    return get(name) != nullptr;
}

// Present and not empty.
inline bool is_set_non_empty(const char * name, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return v && *v;
}

// Present and its integer value is not 0.
inline bool is_non_zero(const char * name, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return v && std::atoi(v) != 0;
}

// On unless present with the integer value 0.
inline bool is_unset_or_non_zero(const char * name, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return !v || std::atoi(v) != 0;
}

// atoi's reading (leading blanks, sign, digits; junk reads as 0), with a value
// out of range clamped instead of undefined.
inline int int_or(const char * name, int dflt, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    if (!v) {
        return dflt;
    }
    const long long n = std::strtoll(v, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : (int) n;
}

inline long long long_or(const char * name, long long dflt, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return v ? std::atoll(v) : dflt;
}

inline double double_or(const char * name, double dflt, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return v ? std::atof(v) : dflt;
}

inline std::string string_or(const char * name, const std::string & dflt, const lookup_fn & get = process_lookup) {
    const char * v = get(name);
    return v ? std::string(v) : dflt;
}

}  // namespace env_rules
