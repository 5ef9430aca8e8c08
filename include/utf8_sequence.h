// The one check of a UTF-8 sequence for the runner and the library's
// trainers, header only so that both may use it (the library may not depend
// on the runner). Strict: overlong forms, surrogates and values above
// U+10FFFF are no sequence. Pure functions, safe from any thread.
#pragma once

#include <cstddef>

// How many bytes from p (n available) agree with a valid UTF-8 sequence, up
// to its length; that length in len (0 when n is 0 or p[0] begins none, and
// then 0 bytes agree). Fewer agreeing bytes than len: the sequence is broken
// there, or (when they are all n bytes) cut off by the end.
inline size_t utf8_sequence_prefix(const char * p, size_t n, size_t & len) {
    len = 0;
    if (n == 0) {
        return 0;
    }
    const unsigned char c = (unsigned char) p[0];
    if (c < 0x80) {
        len = 1;
        return 1;
    }
    // The length, and the range the second byte must lie in; every further
    // byte is 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo  = c == 0xE0 ? 0xA0 : 0x80;
        hi  = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo  = c == 0xF0 ? 0x90 : 0x80;
        hi  = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    size_t k = 1;
    for (; k < len && k < n; ++k) {
        const unsigned char b = (unsigned char) p[k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
            break;
        }
    }
    return k;
}

// The length of the valid UTF-8 sequence at p (n bytes available from p), or
// 0 when there is none there.
inline size_t utf8_sequence_length(const char * p, size_t n) {
    size_t len;
    return utf8_sequence_prefix(p, n, len) == len ? len : 0;
}
