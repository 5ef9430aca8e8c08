/*
 * Formats in two passes, one to measure and one to write, so length is not capped; a format error
 * gives an empty string.
 */
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

std::string format_text(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up its argument list, so the writing pass needs a copy.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}
