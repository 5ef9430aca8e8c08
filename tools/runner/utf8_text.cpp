// UTF-8 repair and terminal escaping.
#include "utf8_text.h"

#include <cstdio>

namespace {

// Shared by push and finish, so a byte that is refused at once and one refused at the end of the
// stream come out alike.
const char k_replacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string utf8_stream::push(const char * piece, size_t n) {
    held_.append(piece, n);
    std::string out;
    size_t      i = 0;
    while (i < held_.size()) {
        size_t       len   = 0;
        const size_t agree = utf8_sequence_prefix(held_.data() + i, held_.size() - i, len);
        // A complete character has all len bytes in agreement. With E2 82 held, agreement reaches
        // the end of the buffer, so the loop stops, and a later AC completes the three bytes.
        if (len != 0 && agree == len) {
            out.append(held_, i, len);
            i += len;
        } else if (len != 0 && i + agree == held_.size()) {
            break;  // a character the next piece may complete
        } else {
            // Skipping a single byte lets the following ones be tried as starts of their own: E2
            // 82 41 gives two replacements and then "A", so valid text after a broken character is
            // kept.
            out += k_replacement;
            ++i;
        }
    }
    held_.erase(0, i);
    return out;
}

std::string utf8_stream::finish() {
    std::string out;
    for (size_t i = 0; i < held_.size(); ++i) {
        out += k_replacement;
    }
    held_.clear();
    return out;
}

std::string utf8_repaired(const std::string & text) {
    utf8_stream s;
    std::string out = s.push(text);
    return out + s.finish();
}

std::string terminal_text(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    char buf[8];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c   = (unsigned char) text[i];
        const size_t        len = utf8_sequence_length(text.data() + i, text.size() - i);
        if (len == 0) {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        if (len == 1 && (c < 0x20 || c == 0x7f)) {
            const char * named = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
            if (!named) {
                snprintf(buf, sizeof(buf), "\\x%02x", c);
            }
            out += named ? named : buf;
        } else if (len == 2 && c == 0xC2 && (unsigned char) text[i + 1] <= 0x9F) {
            snprintf(buf, sizeof(buf), "\\u%04x", (unsigned char) text[i + 1]);
            out += buf;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::string terminal_line(const std::string & text) {
    const bool ends = !text.empty() && text.back() == '\n';
    return terminal_text(ends ? text.substr(0, text.size() - 1) : text) + (ends ? "\n" : "");
}
