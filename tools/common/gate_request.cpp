#include "gate_request.h"

#include "gated_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vantrel_common {

namespace {

// Longest chunk-size line (size and extensions) the room accepts.
constexpr std::size_t k_chunk_line_max = 4096;

std::string_view trimmed(std::string_view v) {
    const auto first = v.find_first_not_of(" \t");
    const auto last  = v.find_last_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : v.substr(first, last - first + 1);
}

// Whether a header value (or one of its list items) is `word`, case ignored;
// as C strings compare, nothing after a NUL byte counts.
bool is_word(std::string_view v, const char * word) {
    v = v.substr(0, v.find('\0'));
    return v.size() == std::strlen(word) && strncasecmp(v.data(), word, v.size()) == 0;
}

// Reads a chunked body as far as it is in: ready once its last chunk and
// trailers are (c.bytes then ends the request where the next begins) or once
// gate_room_body of it is; refused when its framing is broken (400) or its
// chunks add up to more than the server reads (413).
room_verdict scan_chunks(gate_connection & c, std::size_t payload_max, int & status, std::string & why) {
    std::string & b = c.bytes;
    for (;;) {
        switch (c.chunk_state) {
            case chunk_phase::size_line: {
                const std::size_t end = b.find("\r\n", std::max(c.chunk_at, c.chunk_scan));
                if (end == std::string::npos) {
                    c.chunk_scan = b.empty() ? 0 : b.size() - 1;
                    if (b.size() - c.chunk_at > k_chunk_line_max) {
                        why = "chunk size line too long";
                        return room_verdict::refused;
                    }
                    return room_verdict::wait;
                }
                // 1*HEXDIG, blanks, then the end or ";" and extensions.
                uint64_t    size = 0;
                std::size_t at   = c.chunk_at;
                for (; at < end && std::isxdigit(static_cast<unsigned char>(b[at])); ++at) {
                    if (size > (UINT64_MAX >> 4)) {
                        why = "chunk size too large";
                        return room_verdict::refused;
                    }
                    const char ch = b[at];
                    size          = (size << 4) | static_cast<uint64_t>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
                }
                while (at < end && (b[at] == ' ' || b[at] == '\t')) {
                    ++at;
                }
                if (at == c.chunk_at || (at < end && b[at] != ';') || end - c.chunk_at > k_chunk_line_max) {
                    why = "malformed chunk size";
                    return room_verdict::refused;
                }
                if (size > payload_max - std::min<uint64_t>(payload_max, c.chunk_total)) {
                    status = 413;
                    why    = std::string(c.form ? "form-encoded " : "") + "request body too large (at most " +
                          std::to_string(payload_max) + " bytes)";
                    return room_verdict::refused;
                }
                c.chunk_total += size;
                c.chunk_at    = end + 2;
                c.chunk_scan  = c.chunk_at;
                c.chunk_left  = size;
                c.chunk_state = size == 0 ? chunk_phase::trailers : chunk_phase::data;
                c.trailer_at  = c.chunk_at;
                break;
            }
            case chunk_phase::data: {
                const uint64_t take = std::min<uint64_t>(c.chunk_left, b.size() - c.chunk_at);
                c.chunk_at += static_cast<std::size_t>(take);
                c.chunk_left -= take;
                if (c.chunk_left > 0) {
                    c.partial = b.size() - c.body_at >= gate_room_body;
                    return c.partial ? room_verdict::ready : room_verdict::wait;
                }
                c.chunk_state = chunk_phase::data_end;
                break;
            }
            case chunk_phase::data_end: {
                // The data must end where its size says: CRLF right after.
                const std::size_t have = std::min<std::size_t>(2, b.size() - c.chunk_at);
                if (b.compare(c.chunk_at, have, "\r\n", have) != 0) {
                    why = "chunk data does not match its size";
                    return room_verdict::refused;
                }
                if (have < 2) {
                    return room_verdict::wait;
                }
                c.chunk_at += 2;
                c.chunk_scan  = c.chunk_at;
                c.chunk_state = chunk_phase::size_line;
                if (b.size() - c.body_at >= gate_room_body) {
                    c.partial = true;
                    return room_verdict::ready;
                }
                break;
            }
            case chunk_phase::trailers: {
                // Header lines, each within the library's line limit, up to a
                // blank one; what follows is the next request.
                const std::size_t end = b.find("\r\n", std::max(c.trailer_at, c.chunk_scan));
                if (end == std::string::npos) {
                    c.chunk_scan = b.empty() ? 0 : b.size() - 1;
                    if (b.size() - c.trailer_at >= CPPHTTPLIB_HEADER_MAX_LENGTH) {
                        why = "chunked body trailer line too long";
                        return room_verdict::refused;
                    }
                    return room_verdict::wait;
                }
                if (end == c.trailer_at) {
                    return room_verdict::ready;
                }
                if (end + 2 - c.trailer_at > CPPHTTPLIB_HEADER_MAX_LENGTH || end + 2 - c.chunk_at > gate_max_head) {
                    why = "chunked body trailers too large";
                    return room_verdict::refused;
                }
                c.trailer_at = c.chunk_scan = end + 2;
                break;
            }
        }
    }
}

room_verdict judge_body(gate_connection & c, std::size_t payload_max, int & status, std::string & why) {
    if (c.chunked) {
        return scan_chunks(c, payload_max, status, why);
    }
    if (c.bytes.size() - c.body_at < c.body_want) {
        return room_verdict::wait;
    }
    c.partial = c.body_len > c.body_want;
    return room_verdict::ready;
}

// What the room needs of a head's header lines, read in one pass: the
// framing headers and "Expect".
struct head_facts {
    std::size_t  codings      = 0;               // Transfer-Encoding lines
    bool         chunked      = false;           // the first of them says "chunked"
    std::size_t  lengths      = 0;               // Content-Length lines
    uint64_t     length       = 0;               // their value, when they agree
    const char * length_error = nullptr;         // why they cannot be used, from the first line that fails
    std::size_t  expects      = 0;               // Expect lines
    bool         continue_    = false;           // the first of them is "100-continue"
    std::size_t  expect_at = 0, expect_end = 0;  // that line, its CRLF included
    std::size_t  types = 0;                      // Content-Type lines
    bool         form  = false;                  // the first of them is form-encoding
};

// Whether `line` (a header line without its CRLF) is one of header `name`
// (compared without regard to case); `value` then holds its trimmed value.
bool header_of(std::string_view line, const char * name, std::string_view & value) {
    const std::size_t n = std::strlen(name);
    if (line.size() <= n || strncasecmp(line.data(), name, n) != 0 || line[n] != ':') {
        return false;
    }
    value = trimmed(line.substr(n + 1));
    return true;
}

// One Content-Length value `v`: taken into `length` when it is the first,
// else held against it. Why the lengths cannot be used, or null.
const char * take_length(std::string_view v, bool first, uint64_t & length) {
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return "invalid Content-Length";
    }
    uint64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);  // 19 digits at most: no overflow
    if (!first && n != length) {
        return "conflicting Content-Length headers";
    }
    length = n;
    return nullptr;
}

// Reads the header lines of `head` (request line, then CRLF-ended header
// lines; the request line ends at `line_end`) into `f`, and checks them
// against the library's limits on one line and on their number, which it
// would otherwise answer with a bare 400. The 431 message when they fail,
// else empty.
std::string read_head(std::string_view head, std::size_t line_end, head_facts & f) {
    std::size_t lines = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at) + 2;
        if (end - at > CPPHTTPLIB_HEADER_MAX_LENGTH) {
            return "request header line too long (at most " + std::to_string(CPPHTTPLIB_HEADER_MAX_LENGTH) +
                   " bytes each, line end included)";
        }
        if (++lines > CPPHTTPLIB_HEADER_MAX_COUNT) {
            return "too many request header lines (at most " + std::to_string(CPPHTTPLIB_HEADER_MAX_COUNT) + ")";
        }
        const std::string_view line = head.substr(at, end - 2 - at);
        std::string_view       value;
        if (header_of(line, "Transfer-Encoding", value)) {
            if (f.codings++ == 0) {
                f.chunked = is_word(value, "chunked");
            }
        } else if (header_of(line, "Content-Length", value)) {
            if (!f.length_error) {
                f.length_error = take_length(value, f.lengths == 0, f.length);
            }
            ++f.lengths;
        } else if (header_of(line, "Content-Type", value)) {
            if (f.types++ == 0) {
                // The media type as the library compares it: before any
                // parameter, trimmed, byte for byte.
                f.form = trimmed(value.substr(0, value.find(';'))) == "application/x-www-form-urlencoded";
            }
        } else if (header_of(line, "Expect", value) && f.expects++ == 0) {
            f.continue_  = is_word(value, "100-continue");
            f.expect_at  = at;
            f.expect_end = end;
        }
        at = end;
    }
    return std::string();
}

// Decides how the body of a request whose head is in is framed, from its
// header lines. False (with the reason) for framing the room will not guess
// at.
bool frame_body(gate_connection & c, const head_facts & f, std::size_t payload_max, std::string & why) {
    c.form = f.form;
    if (f.codings > 0) {
        if (f.lengths > 0) {
            why = "Content-Length together with Transfer-Encoding";
            return false;
        }
        if (f.codings > 1 || !f.chunked) {
            why = "unsupported Transfer-Encoding (only chunked is read)";
            return false;
        }
        c.chunked  = true;
        c.chunk_at = c.chunk_scan = c.body_at;
        // An HTTP/1.0 sender that frames with Transfer-Encoding may be one
        // that does not know it: nothing after its request is read.
        c.last = c.bytes.compare(c.line_scan - 9, 9, " HTTP/1.0") == 0;
        return true;
    }
    if (f.length_error) {
        why = f.length_error;
        return false;
    }
    // A body the server will refuse is not waited for: the worker answers
    // 413 at once, without reading it.
    c.oversized = f.length > payload_max;
    c.body_len  = c.oversized ? 0 : f.length;
    c.body_want = std::min<uint64_t>(c.body_len, gate_room_body);
    return true;
}

// The request line: METHOD SP target SP HTTP/1.0 or HTTP/1.1.
bool request_line_ok(std::string_view line) {
    const std::size_t sp = line.find(' ');
    return sp != std::string_view::npos && sp > 0 && line.size() > 9 &&
           (line.substr(line.size() - 9) == " HTTP/1.1" || line.substr(line.size() - 9) == " HTTP/1.0") &&
           line.find(' ', sp + 1) != std::string_view::npos;
}

std::string head_too_large() {
    return "request headers too large (at most " + std::to_string(gate_max_head) + " bytes)";
}

}  // namespace

gate_clock::time_point delivery_deadline(const gate_connection & c) {
    return c.first_byte + std::chrono::milliseconds(gate_delivery_ms + static_cast<int64_t>(c.received >> 20) * 1000);
}

std::string late_message() {
    return "request not delivered within " + std::to_string(gate_delivery_ms / 1000) +
           " seconds (plus one per MiB received)";
}

std::vector<std::size_t> find_headers(const std::string & head, const char * name) {
    std::vector<std::size_t> out;
    const std::size_t        n = std::strlen(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at             = head.find("\r\n", at + 2)) {
        const std::size_t line = at + 2;
        if (head.size() - line > n && strncasecmp(head.c_str() + line, name, n) == 0 && head[line + n] == ':') {
            out.push_back(line);
        }
    }
    return out;
}

std::string header_value(const std::string & head, std::size_t line) {
    const std::size_t colon = head.find(':', line);
    const std::size_t end   = head.find("\r\n", line);
    return std::string(trimmed(std::string_view(head).substr(colon + 1, end - colon - 1)));
}

bool has_token(std::string_view value, const char * token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (is_word(trimmed(value.substr(0, comma)), token)) {
            return true;
        }
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return false;
}

std::string flat_refusal(int, const std::string & message) {
    std::string out = "{\"error\":\"";
    for (const unsigned char ch : message) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"}";
}

void close_connection(gate_connection & c) {
    if (c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
}

// Closing with unread input would reset the connection and could take the
// end of the answer with it: what the client still sends is read out first.
void drain_and_close(gate_connection & c) {
    if (c.fd < 0) {
        return;
    }
    ::shutdown(c.fd, SHUT_WR);
    const gate_clock::time_point until = gate_clock::now() + std::chrono::milliseconds(100);
    char                         buf[16384];
    std::size_t                  total = 0;
    while (total < (1u << 20)) {
        const int64_t left = ms_between(gate_clock::now(), until);
        pollfd        p{ c.fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    ::close(c.fd);
    c.fd = -1;
}

void send_out_of_memory(socket_t fd) {
    static const char k_answer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 49\r\n"
        "Connection: close\r\n\r\n{\"error\":\"server out of memory for this request\"}";
    static_assert(sizeof("{\"error\":\"server out of memory for this request\"}") - 1 == 49);
    (void) ::send(fd, k_answer, sizeof(k_answer) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void request_method_and_path(const std::string & bytes, std::string & method, std::string & path) {
    method = path         = "-";
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string::npos || end > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH ||
        !request_line_ok(std::string_view(bytes).substr(0, end))) {
        // No whole line: the method alone, when it is a plain word.
        const std::size_t sp = bytes.find(' ');
        if (sp != std::string::npos && sp > 0 && sp <= 16 &&
            std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sp),
                        [](char ch) { return std::isupper(static_cast<unsigned char>(ch)) != 0; })) {
            method = bytes.substr(0, sp);
        }
        return;
    }
    const std::size_t sp     = bytes.find(' ');
    const std::size_t target = sp + 1;
    const std::size_t stop   = std::min(bytes.find(' ', target), bytes.find('?', target));
    method                   = bytes.substr(0, sp);
    path.clear();
    for (std::size_t i = target; i < stop; ++i) {
        const unsigned char ch = static_cast<unsigned char>(bytes[i]);
        if (ch < 0x21 || ch > 0x7e || ch == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", ch);
            path += esc;
        } else {
            path += static_cast<char>(ch);
        }
    }
    for (char & ch : method) {
        if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e) {
            ch = '?';
        }
    }
}

void send_room_answer(socket_t fd, const gate_refusal_fn & body_of, int status, const std::string & message,
                      int64_t wait_ms) {
    const std::string body = body_of(status, message);
    const std::string out  = "HTTP/1.1 " + std::to_string(status) + " " + httplib::status_message(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || wait_ms <= 0) {
            return;
        }
        pollfd p{ fd, POLLOUT, 0 };
        int    r;
        do {
            r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait_ms, 600000)));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            return;
        }
    }
}

// The room's socket is not blocking-read here; the answer is small enough for
// an empty send buffer.
void send_refusal(gate_connection & c, const gate_answerer & answers, int status, const std::string & message) {
    send_room_answer(c.fd, answers.body, status, message, 0);
    if (answers.log) {
        answers.log(c, status);
    }
    // Stop sending, read out what the client still sends for a moment, then
    // close: closing with unread input would reset the connection and could
    // take the answer with it.
    ::shutdown(c.fd, SHUT_WR);
    c.draining    = true;
    c.drain_until = gate_clock::now() + std::chrono::milliseconds(1000);
    c.bytes.clear();
    c.bytes.shrink_to_fit();
}

room_verdict judge(gate_connection & c, const gate_answerer & answers, std::size_t payload_max) {
    std::string why;
    if (c.body_at != std::string::npos) {
        int                status = 400;
        const room_verdict v =
            judge_body(c, c.form ? std::min(payload_max, gate_form_body_max) : payload_max, status, why);
        if (v == room_verdict::refused) {
            send_refusal(c, answers, status, why);
        }
        return v;
    }
    if (!c.line_ok) {
        // Blank lines before a request line are passed over (a client may end
        // a body with an extra CRLF).
        std::size_t blank = 0;
        while (c.bytes.compare(blank, 2, "\r\n") == 0) {
            blank += 2;
        }
        if (blank > 0) {
            c.bytes.erase(0, blank);
            c.line_scan = 0;
        }
        const std::size_t line_end = c.bytes.find("\r\n", c.line_scan);
        const std::size_t line_len = line_end == std::string::npos ? c.bytes.size() : line_end;
        if (line_len > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) {
            send_refusal(c, answers, 414,
                         "request line too long (at most " + std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) +
                             " bytes); send long input in the body");
            return room_verdict::refused;
        }
        if (line_end == std::string::npos) {
            c.line_scan = c.bytes.empty() ? 0 : c.bytes.size() - 1;
            return room_verdict::wait;
        }
        // Looked at once, when its end first arrives.
        if (!request_line_ok(std::string_view(c.bytes).substr(0, line_end))) {
            send_refusal(c, answers, 400, "malformed request line (not an HTTP/1.0 or 1.1 request)");
            return room_verdict::refused;
        }
        c.line_ok   = true;
        c.line_scan = line_end;  // from here on: where the request line ends
        c.head_scan = line_end;  // the blank line that ends the head starts there at the earliest
    }
    const std::size_t head_end = c.bytes.find("\r\n\r\n", c.head_scan);
    if (head_end == std::string::npos) {
        c.head_scan = c.bytes.size() > 3 ? c.bytes.size() - 3 : 0;
        if (c.bytes.size() > gate_max_head) {
            send_refusal(c, answers, 431, head_too_large());
            return room_verdict::refused;
        }
        return room_verdict::wait;
    }
    if (head_end + 4 > gate_max_head) {
        send_refusal(c, answers, 431, head_too_large());
        return room_verdict::refused;
    }
    head_facts f;
    why = read_head(std::string_view(c.bytes).substr(0, head_end + 2), c.line_scan, f);
    if (!why.empty()) {
        send_refusal(c, answers, 431, why);
        return room_verdict::refused;
    }

    // "Expect: 100-continue" is answered here (the header is taken out so
    // that the library does not answer it again): with "100 Continue" before
    // the room waits for the body, and not at all for a body the server will
    // refuse unread.
    const bool wants_continue = f.expects == 1 && f.continue_;
    c.body_at                 = head_end + 4 - (wants_continue ? f.expect_end - f.expect_at : 0);
    if (!frame_body(c, f, f.form ? std::min(payload_max, gate_form_body_max) : payload_max, why)) {
        send_refusal(c, answers, 400, why);
        return room_verdict::refused;
    }
    if (wants_continue) {
        c.bytes.erase(f.expect_at, f.expect_end - f.expect_at);
    }
    if (wants_continue && !c.oversized) {
        static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void) ::send(c.fd, k_continue, sizeof(k_continue) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return judge(c, answers, payload_max);
}

}  // namespace vantrel_common
