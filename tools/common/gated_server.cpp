#include "gated_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vantrel_common {

using steady = std::chrono::steady_clock;

// Where the room is in a chunked body.
enum class chunk_phase { size_line, data, data_end, trailers };

// One connection between requests: its socket, where it comes from, the bytes
// received so far and its clock.
struct gate_connection {
    socket_t    fd = -1;
    std::string remote_addr;
    int         remote_port = 0;
    std::string local_addr;
    int         local_port    = 0;
    std::size_t requests_left = 0;  // keep-alive requests the connection may still make

    std::string        bytes;       // received, not yet served
    steady::time_point entered;     // into the room (new or kept alive)
    steady::time_point first_byte;  // of the current request; entered while none
    bool               has_bytes = false;
    uint64_t           received  = 0;      // bytes of the current request received so far
    bool               draining  = false;  // answered with an error: reading out until closed
    steady::time_point drain_until;

    // How far the bytes were looked at, so that each arrival costs only its
    // own length (a client may send its head one byte per packet).
    std::size_t line_scan = 0;                  // no line end before this
    std::size_t head_scan = 0;                  // no blank line before this
    std::size_t body_at   = std::string::npos;  // the head's length, once it is in
    uint64_t    body_want = 0;                  // body bytes to collect (Content-Length framing)
    bool        chunked   = false;

    // A chunked body: the next byte to look at, the data left in the current
    // chunk, and where the search for a line end goes on.
    chunk_phase chunk_state = chunk_phase::size_line;
    std::size_t chunk_at    = 0;
    uint64_t    chunk_left  = 0;
    uint64_t    chunk_total = 0;  // data bytes the chunks so far declare
    std::size_t chunk_scan  = 0;

    void new_request() {
        line_scan = head_scan = 0;
        body_at               = std::string::npos;
        body_want             = 0;
        chunked               = false;
        chunk_state           = chunk_phase::size_line;
        chunk_at = chunk_scan = 0;
        chunk_left = chunk_total = 0;
    }
};

namespace {

// Longest chunk-size line (size and extensions) the room accepts.
constexpr std::size_t k_chunk_line_max = 4096;

int64_t ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// When the current request must be in: the delivery bound plus a second per
// MiB already received.
steady::time_point delivery_deadline(const gate_connection & c) {
    return c.first_byte + std::chrono::milliseconds(gate_delivery_ms + static_cast<int64_t>(c.received >> 20) * 1000);
}

void close_connection(gate_connection & c) {
    if (c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
}

// After an answer: stop sending, read out what the client still sends for a
// moment (at most 100 ms and 1 MiB), then close. Closing with unread input
// would reset the connection and could take the end of the answer with it.
void drain_and_close(gate_connection & c) {
    if (c.fd < 0) {
        return;
    }
    ::shutdown(c.fd, SHUT_WR);
    const steady::time_point until = steady::now() + std::chrono::milliseconds(100);
    char                     buf[16384];
    std::size_t              total = 0;
    while (total < (1u << 20)) {
        const int64_t left = ms_between(steady::now(), until);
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

void address_of(socket_t fd, bool peer, std::string & addr, int & port) {
    sockaddr_storage ss{};
    socklen_t        len = sizeof(ss);
    const int        rc  = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                                : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (rc != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto * a = reinterpret_cast<const sockaddr_in *>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto * a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    addr = text;
}

// Where each header line "\r\nName:" starts within the head (name compared
// without regard to case).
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

std::string trimmed(std::string_view v) {
    const auto first = v.find_first_not_of(" \t");
    const auto last  = v.find_last_not_of(" \t");
    return first == std::string_view::npos ? std::string() : std::string(v.substr(first, last - first + 1));
}

std::string header_value(const std::string & head, std::size_t line) {
    const std::size_t colon = head.find(':', line);
    const std::size_t end   = head.find("\r\n", line);
    return trimmed(std::string_view(head).substr(colon + 1, end - colon - 1));
}

// Whether a comma-separated header value lists `token` (case ignored).
bool has_token(std::string_view value, const char * token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (strcasecmp(trimmed(value.substr(0, comma)).c_str(), token) == 0) {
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

enum class room_verdict { wait, ready, refused };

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
                    why    = "request body too large (at most " + std::to_string(payload_max) + " bytes)";
                    return room_verdict::refused;
                }
                c.chunk_total += size;
                c.chunk_at    = end + 2;
                c.chunk_scan  = c.chunk_at;
                c.chunk_left  = size;
                c.chunk_state = size == 0 ? chunk_phase::trailers : chunk_phase::data;
                break;
            }
            case chunk_phase::data: {
                const uint64_t take = std::min<uint64_t>(c.chunk_left, b.size() - c.chunk_at);
                c.chunk_at += static_cast<std::size_t>(take);
                c.chunk_left -= take;
                if (c.chunk_left > 0) {
                    return b.size() - c.body_at >= gate_room_body ? room_verdict::ready : room_verdict::wait;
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
                    return room_verdict::ready;
                }
                break;
            }
            case chunk_phase::trailers: {
                // No trailer: CRLF at once; else header lines up to a blank one.
                if (b.size() - c.chunk_at < 2) {
                    return room_verdict::wait;
                }
                const std::size_t end = b.compare(c.chunk_at, 2, "\r\n") == 0
                                            ? c.chunk_at
                                            : b.find("\r\n\r\n", std::max(c.chunk_at, c.chunk_scan));
                if (end == std::string::npos) {
                    c.chunk_scan = b.size() - 3;
                    if (b.size() - c.chunk_at > gate_max_head) {
                        why = "chunked body trailers too large";
                        return room_verdict::refused;
                    }
                    return room_verdict::wait;
                }
                return room_verdict::ready;  // what follows is the next request
            }
        }
    }
}

room_verdict judge_body(gate_connection & c, std::size_t payload_max, int & status, std::string & why) {
    if (c.chunked) {
        return scan_chunks(c, payload_max, status, why);
    }
    return c.bytes.size() - c.body_at >= c.body_want ? room_verdict::ready : room_verdict::wait;
}

// Decides how the body of a request whose head is in is framed. False (with
// the reason) for framing the room will not guess at.
bool frame_body(gate_connection & c, const std::string & head, std::size_t payload_max, std::string & why) {
    const auto codings = find_headers(head, "Transfer-Encoding");
    const auto lengths = find_headers(head, "Content-Length");
    if (!codings.empty()) {
        if (!lengths.empty()) {
            why = "Content-Length together with Transfer-Encoding";
            return false;
        }
        if (codings.size() > 1 || strcasecmp(header_value(head, codings[0]).c_str(), "chunked") != 0) {
            why = "unsupported Transfer-Encoding (only chunked is read)";
            return false;
        }
        c.chunked  = true;
        c.chunk_at = c.chunk_scan = c.body_at;
        return true;
    }
    uint64_t length = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string v = header_value(head, lengths[i]);
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
            why = "invalid Content-Length";
            return false;
        }
        const uint64_t n = std::stoull(v);
        if (i > 0 && n != length) {
            why = "conflicting Content-Length headers";
            return false;
        }
        length = n;
    }
    // A body the library will refuse unread is not waited for.
    c.body_want = length > payload_max ? 0 : std::min<uint64_t>(length, gate_room_body);
    return true;
}

// The request line: METHOD SP target SP HTTP/1.0 or HTTP/1.1.
bool request_line_ok(std::string_view line) {
    const std::size_t sp = line.find(' ');
    return sp != std::string_view::npos && sp > 0 && line.size() > 9 &&
           (line.substr(line.size() - 9) == " HTTP/1.1" || line.substr(line.size() - 9) == " HTTP/1.0") &&
           line.find(' ', sp + 1) != std::string_view::npos;
}

// A whole answer written by the room itself (the socket is not blocking-read
// here; the answer is small enough for an empty send buffer).
void send_refusal(gate_connection & c, const gated_server::refusal_body_fn & body_of, int status, const char * reason,
                  const std::string & message) {
    const std::string body = body_of(status, message);
    std::string       out  = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void) ::send(c.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Stop sending, read out what the client still sends for a moment, then
    // close: closing with unread input would reset the connection and could
    // take the answer with it.
    ::shutdown(c.fd, SHUT_WR);
    c.draining    = true;
    c.drain_until = steady::now() + std::chrono::milliseconds(1000);
    c.bytes.clear();
    c.bytes.shrink_to_fit();
}

// Looks at what a connection has received: ready when its request's head and
// the first part of its body are in; refused (answered) when the request is
// malformed or its line or head too long.
room_verdict judge(gate_connection & c, const gated_server::refusal_body_fn & body_of, std::size_t payload_max) {
    std::string why;
    if (c.body_at != std::string::npos) {
        int                status = 400;
        const room_verdict v      = judge_body(c, payload_max, status, why);
        if (v == room_verdict::refused) {
            send_refusal(c, body_of, status, status == 413 ? "Payload Too Large" : "Bad Request", why);
        }
        return v;
    }
    // Blank lines before a request line are passed over (a client may end a
    // body with an extra CRLF).
    std::size_t blank = 0;
    while (c.bytes.compare(blank, 2, "\r\n") == 0) {
        blank += 2;
    }
    if (blank > 0) {
        c.bytes.erase(0, blank);
        c.line_scan = c.head_scan = 0;
    }
    std::size_t line_end = c.bytes.find("\r\n", c.line_scan);
    if (line_end == std::string::npos) {
        c.line_scan = c.bytes.empty() ? 0 : c.bytes.size() - 1;
    } else {
        c.line_scan = line_end;  // found: the next look finds it at once
    }
    if ((line_end == std::string::npos && c.bytes.size() > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) ||
        (line_end != std::string::npos && line_end > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH)) {
        send_refusal(c, body_of, 414, "URI Too Long",
                     "request line too long (at most " + std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) +
                         " bytes); send long input in the body");
        return room_verdict::refused;
    }
    if (line_end != std::string::npos && !request_line_ok(std::string_view(c.bytes).substr(0, line_end))) {
        send_refusal(c, body_of, 400, "Bad Request", "malformed request line (not an HTTP/1.0 or 1.1 request)");
        return room_verdict::refused;
    }
    const std::size_t head_end = c.bytes.find("\r\n\r\n", c.head_scan);
    if (head_end == std::string::npos) {
        c.head_scan = c.bytes.size() > 3 ? c.bytes.size() - 3 : 0;
        if (c.bytes.size() > gate_max_head) {
            send_refusal(c, body_of, 431, "Request Header Fields Too Large",
                         "request headers too large (at most " + std::to_string(gate_max_head) + " bytes)");
            return room_verdict::refused;
        }
        return room_verdict::wait;
    }
    if (head_end + 4 > gate_max_head) {
        send_refusal(c, body_of, 431, "Request Header Fields Too Large",
                     "request headers too large (at most " + std::to_string(gate_max_head) + " bytes)");
        return room_verdict::refused;
    }
    std::string head = c.bytes.substr(0, head_end + 2);  // ends with the last header's CRLF

    // A client that waits for "100 Continue" gets it here, before the room
    // waits for its body; the header is taken out so that it is not sent twice.
    const auto expect = find_headers(head, "Expect");
    if (expect.size() == 1 && strcasecmp(header_value(head, expect[0]).c_str(), "100-continue") == 0) {
        const std::size_t end = head.find("\r\n", expect[0]) + 2;
        c.bytes.erase(expect[0], end - expect[0]);
        head.erase(expect[0], end - expect[0]);
        static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void) ::send(c.fd, k_continue, sizeof(k_continue) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    c.body_at = head.size() + 2;
    if (!frame_body(c, head, payload_max, why)) {
        send_refusal(c, body_of, 400, "Bad Request", why);
        return room_verdict::refused;
    }
    return judge(c, body_of, payload_max);
}

// The stream a worker serves one request from: first the bytes the room
// collected, then the socket, whose reads stop at the request's delivery
// deadline (a body larger than the room keeps its bound).
class gate_stream final : public httplib::Stream {
  public:
    gate_stream(gate_connection & c, time_t write_timeout_sec) : c_(c), write_timeout_ms_(write_timeout_sec * 1000) {}

    bool is_readable() const override { return pos_ < c_.bytes.size(); }
    bool wait_readable() const override { return is_readable() || poll_for(POLLIN, ms_left()) > 0; }
    bool wait_writable() const override { return poll_for(POLLOUT, write_timeout_ms_) > 0; }
    bool is_peer_alive() const override {
        const int r = poll_for(POLLIN, 0);
        if (r == 0) {
            return true;
        }
        char b;
        return ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ssize_t read(char * ptr, std::size_t size) override {
        if (pos_ < c_.bytes.size()) {
            const std::size_t n = std::min(size, c_.bytes.size() - pos_);
            std::memcpy(ptr, c_.bytes.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        const int64_t left = ms_left();
        if (left <= 0 || poll_for(POLLIN, left) <= 0) {
            late_ = true;
            return -1;
        }
        const ssize_t n = ::recv(c_.fd, ptr, size, 0);
        if (n > 0) {
            c_.received += static_cast<uint64_t>(n);
        }
        return n;
    }

    ssize_t write(const char * ptr, std::size_t size) override {
        if (!wait_writable()) {
            return -1;
        }
        const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        if (n > 0) {
            note_answer(ptr, static_cast<std::size_t>(n));
        }
        return n;
    }

    void get_remote_ip_and_port(std::string & ip, int & port) const override {
        ip   = c_.remote_addr;
        port = c_.remote_port;
    }
    void get_local_ip_and_port(std::string & ip, int & port) const override {
        ip   = c_.local_addr;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }
    time_t   duration() const override { return static_cast<time_t>(ms_between(start_, steady::now())); }

    const char * buffered_data(std::size_t & size) const override {
        size = c_.bytes.size() - pos_;
        return size ? c_.bytes.data() + pos_ : nullptr;
    }
    void consume_buffered(std::size_t size) override { pos_ += std::min(size, c_.bytes.size() - pos_); }

    // What the request left unread (the start of a pipelined next request).
    std::string rest() const { return c_.bytes.substr(pos_); }
    bool        late() const { return late_; }
    // Whether the answer's head said "Connection: close" (or could not be read).
    bool says_close() const { return !head_done_ || says_close_; }

  private:
    // Follows what is written until the head of the final answer is out
    // (interim 1xx answers are passed over) and reads its Connection header.
    void note_answer(const char * ptr, std::size_t size) {
        constexpr std::size_t cap = 64 * 1024;
        if (head_done_) {
            return;
        }
        head_.append(ptr, std::min(size, cap - head_.size()));
        for (;;) {
            const std::size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos) {
                head_done_  = head_.size() >= cap;  // a head this long: taken as closing
                says_close_ = head_done_;
                return;
            }
            if (head_.compare(0, 10, "HTTP/1.1 1") == 0 || head_.compare(0, 10, "HTTP/1.0 1") == 0) {
                head_.erase(0, end + 4);
                continue;
            }
            const std::string head = head_.substr(0, end + 2);
            for (const std::size_t line : find_headers(head, "Connection")) {
                says_close_ = says_close_ || has_token(header_value(head, line), "close");
            }
            head_done_ = true;
            std::string().swap(head_);
            return;
        }
    }

    int64_t ms_left() const { return std::max<int64_t>(0, ms_between(steady::now(), delivery_deadline(c_))); }
    int     poll_for(short events, int64_t ms) const {
            pollfd p{ c_.fd, events, 0 };
            int    r;
            do {
                r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 600000)));
        } while (r < 0 && errno == EINTR);
            return r;
    }

    gate_connection &  c_;
    int64_t            write_timeout_ms_;
    std::size_t        pos_  = 0;
    bool               late_ = false;
    std::string        head_;  // the answer's head as far as written
    bool               head_done_  = false;
    bool               says_close_ = false;
    steady::time_point start_      = steady::now();
};

}  // namespace

// The server's task queue: the library's pool, whose shutdown first closes
// the room so that nothing is handed to a worker any more.
class gate_task_queue final : public httplib::TaskQueue {
  public:
    gate_task_queue(gated_server & server, httplib::TaskQueue * pool) : server_(server), pool_(pool) {}
    bool enqueue(std::function<void()> fn) override { return pool_->enqueue(std::move(fn)); }
    void shutdown() override {
        server_.stop_room();
        pool_->shutdown();
    }
    void on_idle() override { pool_->on_idle(); }

  private:
    gated_server &                      server_;
    std::unique_ptr<httplib::TaskQueue> pool_;
};

gated_server::gated_server() : refusal_body_(flat_refusal) {
    set_worker_threads(CPPHTTPLIB_THREAD_POOL_COUNT, CPPHTTPLIB_THREAD_POOL_MAX_COUNT);
}

gated_server::~gated_server() {
    stop_room();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void gated_server::set_worker_threads(std::size_t base, std::size_t max) {
    new_task_queue = [this, base, max]() -> httplib::TaskQueue * {
        auto *                      queue = new gate_task_queue(*this, new httplib::ThreadPool(base, max));
        std::lock_guard<std::mutex> lock(mutex_);
        workers_  = queue;
        stopping_ = false;
        return queue;
    };
}

void gated_server::set_refusal_body(refusal_body_fn fn) {
    refusal_body_ = fn ? std::move(fn) : refusal_body_fn(flat_refusal);
}

bool gated_server::process_and_close_socket(socket_t sock) {
    auto c = std::make_shared<gate_connection>();
    c->fd  = sock;
    address_of(sock, true, c->remote_addr, c->remote_port);
    address_of(sock, false, c->local_addr, c->local_port);
    c->requests_left = std::max<std::size_t>(keep_alive_max_count_, 1);
    admit(std::move(c));
    return true;
}

void gated_server::admit(std::shared_ptr<gate_connection> c) {
    c->entered    = steady::now();
    c->first_byte = c->entered;
    c->new_request();
    c->has_bytes = !c->bytes.empty();
    c->received  = c->bytes.size();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_ || !workers_) {
        lock.unlock();
        close_connection(*c);
        return;
    }
    if (!started_) {
        started_ = true;
        if (wake_fd_ < 0) {
            wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        }
        room_ = std::thread([this] { room_loop(); });
    }
    inbox_.push_back(std::move(c));
    const uint64_t one = 1;
    (void) !::write(wake_fd_, &one, sizeof(one));
}

void gated_server::stop_room() {
    std::thread room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        workers_  = nullptr;
        if (started_) {
            const uint64_t one = 1;
            (void) !::write(wake_fd_, &one, sizeof(one));
        }
        room     = std::move(room_);
        started_ = false;
    }
    if (room.joinable()) {
        room.join();
    }
}

void gated_server::room_loop() {
    std::vector<std::shared_ptr<gate_connection>> waiting;
    std::vector<pollfd>                           fds;
    std::vector<char>                             buf(64 * 1024);
    std::vector<std::shared_ptr<gate_connection>> ready;
    auto                                          hand_on = [this, &ready] {
        for (auto & c : ready) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!workers_ || !workers_->enqueue([this, c] { serve(c); })) {
                close_connection(*c);
            }
        }
        ready.clear();
    };
    for (;;) {
        std::vector<std::shared_ptr<gate_connection>> newcomers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
            newcomers.swap(inbox_);
        }
        for (auto & c : newcomers) {
            // A kept-alive connection may bring (part of) its next request along.
            const room_verdict v =
                c->bytes.empty() ? room_verdict::wait : judge(*c, refusal_body_, payload_max_length_);
            if (v == room_verdict::ready) {
                ready.push_back(std::move(c));
            } else {
                waiting.push_back(std::move(c));
            }
        }
        hand_on();
        // The nearest deadline bounds the wait.
        const steady::time_point now  = steady::now();
        int64_t                  wait = 1000;
        fds.assign(1, pollfd{ wake_fd_, POLLIN, 0 });
        for (const auto & c : waiting) {
            const steady::time_point until = c->draining    ? c->drain_until
                                             : c->has_bytes ? delivery_deadline(*c)
                                                            : c->entered + std::chrono::milliseconds(gate_idle_ms);
            wait                           = std::min(wait, std::max<int64_t>(0, ms_between(now, until)));
            fds.push_back(pollfd{ c->fd, POLLIN, 0 });
        }
        int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait) + 1);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void) !::read(wake_fd_, &v, sizeof(v));
        }
        const steady::time_point after = steady::now();
        std::size_t              kept  = 0;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            auto &     c    = waiting[i];
            const bool data = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            bool       done = false;  // closed or handed on
            if (data) {
                const ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0 && c->has_bytes && !c->draining) {
                    // The client ended its side halfway through a request.
                    send_refusal(*c, refusal_body_, 400, "Bad Request",
                                 "request incomplete: the connection ended before the whole request arrived");
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close_connection(*c);  // the client left (or a drained one finished)
                    done = true;
                } else if (n > 0 && !c->draining) {
                    if (!c->has_bytes) {
                        c->has_bytes  = true;
                        c->first_byte = after;
                    }
                    c->bytes.append(buf.data(), static_cast<std::size_t>(n));
                    c->received += static_cast<uint64_t>(n);
                    switch (judge(*c, refusal_body_, payload_max_length_)) {
                        case room_verdict::ready:
                            ready.push_back(std::move(c));
                            done = true;
                            break;
                        case room_verdict::refused:
                        case room_verdict::wait:
                            break;
                    }
                }
            }
            if (!done) {
                if (c->draining ? after >= c->drain_until
                                : (c->has_bytes ? after >= delivery_deadline(*c)
                                                : after >= c->entered + std::chrono::milliseconds(gate_idle_ms))) {
                    if (c->has_bytes && !c->draining) {
                        send_refusal(
                            *c, refusal_body_, 408, "Request Timeout",
                            "request not delivered within " + std::to_string(gate_delivery_ms / 1000) + " seconds");
                    } else {
                        close_connection(*c);
                        done = true;
                    }
                }
            }
            if (!done) {
                waiting[kept++] = std::move(c);
            }
        }
        waiting.resize(kept);
        hand_on();
    }
    for (auto & c : waiting) {
        close_connection(*c);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto & c : inbox_) {
        close_connection(*c);
    }
    inbox_.clear();
}

void gated_server::serve(std::shared_ptr<gate_connection> c) {
    bool keep = false;
    {
        gate_stream strm(*c, write_timeout_sec_);
        bool        closed = false;
        const bool  last   = c->requests_left <= 1 || svr_sock_ == INVALID_SOCKET;
        const bool  ok     = process_request(strm, c->remote_addr, c->remote_port, c->local_addr, c->local_port, last,
                                             closed, nullptr, nullptr);
        keep               = ok && !closed && !last && !strm.late() && !strm.says_close();
        if (keep) {
            c->bytes = strm.rest();
        }
    }
    if (!keep) {
        drain_and_close(*c);
        return;
    }
    c->requests_left -= 1;
    admit(std::move(c));
}

}  // namespace vantrel_common
