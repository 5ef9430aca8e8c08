#include "http_gate.h"

#include "http_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

using steady = std::chrono::steady_clock;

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
    uint64_t    body_want = 0;                  // body bytes to collect; chunked: gate_room_body
    bool        chunked   = false;

    void new_request() {
        line_scan = head_scan = 0;
        body_at               = std::string::npos;
        body_want             = 0;
        chunked               = false;
    }
};

namespace {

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

// Case-insensitive search of a header line "\r\nName:" within the head.
std::size_t find_header(const std::string & head, const char * name) {
    const std::size_t n = std::strlen(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at             = head.find("\r\n", at + 2)) {
        const std::size_t line = at + 2;
        if (head.size() - line > n && strncasecmp(head.c_str() + line, name, n) == 0 && head[line + n] == ':') {
            return line;
        }
    }
    return std::string::npos;
}

std::string header_value(const std::string & head, std::size_t line) {
    const std::size_t colon = head.find(':', line);
    const std::size_t end   = head.find("\r\n", line);
    std::string       v     = head.substr(colon + 1, end - colon - 1);
    const auto        first = v.find_first_not_of(" \t");
    const auto        last  = v.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : v.substr(first, last - first + 1);
}

// A whole answer written by the room itself (the socket is not blocking-read
// here; the answer is small enough for an empty send buffer).
void send_refusal(gate_connection & c, int status, const char * reason, const std::string & message) {
    const std::string body = error_body_nested(message, "invalid_request_error");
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

enum class room_verdict { wait, ready, refused };

// Looks at what a connection has received: ready when its request's head and
// the first part of its body are in; refused (answered) when the request line
// or the head is too long.
room_verdict judge_body(const gate_connection & c) {
    const std::size_t have = c.bytes.size() - c.body_at;
    if (c.chunked) {
        // Ready at the last chunk or with the first part of the body.
        const std::string_view body(c.bytes.data() + c.body_at, have);
        const bool             last = body.size() >= 5 && body.substr(body.size() - 5) == "0\r\n\r\n" &&
                          (body.size() == 5 || body.substr(body.size() - 7, 2) == "\r\n");
        return last || have >= gate_room_body ? room_verdict::ready : room_verdict::wait;
    }
    return have >= c.body_want ? room_verdict::ready : room_verdict::wait;
}

room_verdict judge(gate_connection & c) {
    if (c.body_at != std::string::npos) {
        return judge_body(c);
    }
    std::size_t line_end = c.bytes.find("\r\n", c.line_scan);
    if (line_end == std::string::npos) {
        c.line_scan = c.bytes.empty() ? 0 : c.bytes.size() - 1;
    } else {
        c.line_scan = line_end;  // found: the next look finds it at once
    }
    if ((line_end == std::string::npos && c.bytes.size() > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) ||
        (line_end != std::string::npos && line_end > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH)) {
        send_refusal(c, 414, "URI Too Long",
                     "request line too long (at most " + std::to_string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) +
                         " bytes); send long input in the body");
        return room_verdict::refused;
    }
    const std::size_t head_end = c.bytes.find("\r\n\r\n", c.head_scan);
    if (head_end == std::string::npos) {
        c.head_scan = c.bytes.size() > 3 ? c.bytes.size() - 3 : 0;
        if (c.bytes.size() > gate_max_head) {
            send_refusal(c, 431, "Request Header Fields Too Large",
                         "request headers too large (at most " + std::to_string(gate_max_head) + " bytes)");
            return room_verdict::refused;
        }
        return room_verdict::wait;
    }
    if (head_end + 4 > gate_max_head) {
        send_refusal(c, 431, "Request Header Fields Too Large",
                     "request headers too large (at most " + std::to_string(gate_max_head) + " bytes)");
        return room_verdict::refused;
    }
    std::string head = c.bytes.substr(0, head_end + 2);  // ends with the last header's CRLF

    // A client that waits for "100 Continue" gets it here, before the room
    // waits for its body; the header is taken out so that it is not sent twice.
    const std::size_t expect = find_header(head, "Expect");
    if (expect != std::string::npos && strcasecmp(header_value(head, expect).c_str(), "100-continue") == 0) {
        const std::size_t end = head.find("\r\n", expect) + 2;
        c.bytes.erase(expect, end - expect);
        head.erase(expect, end - expect);
        static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void) ::send(c.fd, k_continue, sizeof(k_continue) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    c.body_at = head.size() + 2;
    if (find_header(head, "Transfer-Encoding") != std::string::npos) {
        c.chunked = true;
        return judge_body(c);
    }
    const std::size_t length_at = find_header(head, "Content-Length");
    uint64_t          length    = 0;
    if (length_at != std::string::npos) {
        const std::string v = header_value(head, length_at);
        // A malformed length is the library's to refuse: hand it on.
        length =
            v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18 ? 0 : std::stoull(v);
    }
    c.body_want = std::min<uint64_t>(length, gate_room_body);
    return judge_body(c);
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
        return ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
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

  private:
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
    std::size_t        pos_   = 0;
    bool               late_  = false;
    steady::time_point start_ = steady::now();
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
            const room_verdict v = c->bytes.empty() ? room_verdict::wait : judge(*c);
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
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close_connection(*c);  // the client left (or a drained one finished)
                    done = true;
                } else if (n > 0 && !c->draining) {
                    if (!c->has_bytes) {
                        c->has_bytes  = true;
                        c->first_byte = after;
                    }
                    c->bytes.append(buf.data(), static_cast<std::size_t>(n));
                    c->received += static_cast<uint64_t>(n);
                    switch (judge(*c)) {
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
                            *c, 408, "Request Timeout",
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
        keep               = ok && !closed && !last && !strm.late();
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
