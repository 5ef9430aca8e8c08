#include "gated_server.h"

#include "gate_request.h"
#include "worker_pool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace vantrel_common {

namespace {

// The status the room answered in place of the library's answer, for the
// request the calling worker serves (0: none).
thread_local int t_room_status = 0;

// The stream a worker serves one request from: first the bytes the room
// collected, then the socket, read ahead in large pieces (a chunked body in
// 1-byte chunks costs no system call per byte) and only until the request's
// delivery deadline (a body larger than the room keeps its bound: a late one
// is answered 408 here, in the server's error shape, in place of whatever
// the library would say about a read that failed). A body declared longer
// than the server reads is never read: the library is told it is too large
// and answers 413 at once.
class gate_stream final : public httplib::Stream {
  public:
    gate_stream(gate_connection & c, time_t write_timeout_sec, const gate_refusal_fn & body_of)
        : c_(c), write_timeout_ms_(write_timeout_sec * 1000), body_of_(body_of), data_(c.bytes.data()),
          size_(c.bytes.size()) {}

    bool is_readable() const override { return pos_ < size_; }
    bool wait_readable() const override { return is_readable() || poll_for(POLLIN, ms_left()) > 0; }
    bool wait_writable() const override { return poll_for(POLLOUT, write_timeout_ms_) > 0; }
    // Before the answer begins, the end of the client's side reads as the
    // client gone (a half-close cannot be told from a close until a write
    // fails). Once the answer has begun only a connection that failed
    // (reset, or a write that failed) ends it: a client that half-closed
    // after its request still gets the whole answer.
    bool is_peer_alive() const override {
        if (written_) {
            return !write_failed_ && (poll_for(0, 0) <= 0);
        }
        const int r = poll_for(POLLIN, 0);
        if (r == 0) {
            return true;
        }
        char b;
        return ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ssize_t read(char * ptr, std::size_t size) override {
        if (c_.oversized && served() >= c_.body_at) {
            error_ = httplib::Error::ExceedMaxPayloadSize;
            return -1;
        }
        if (pos_ >= size_) {
            const ssize_t n = fill();
            if (n <= 0) {
                return n;
            }
        }
        const std::size_t n = std::min(size, size_ - pos_);
        std::memcpy(ptr, data_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char * ptr, std::size_t size) override {
        if (answered_) {
            return static_cast<ssize_t>(size);  // the room has answered this request itself
        }
        if (!written_ && head_.empty() && size >= k_499_line.size() &&
            std::string_view(ptr, k_499_line.size()) == k_499_line) {
            return write_499(ptr, size);
        }
        if (!wait_writable()) {
            write_failed_ = true;
            return -1;
        }
        const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        if (n > 0) {
            written_ = true;
            note_answer(ptr, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            write_failed_ = true;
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
    time_t   duration() const override { return static_cast<time_t>(ms_between(start_, gate_clock::now())); }

    const char * buffered_data(std::size_t & size) const override {
        size = size_ - pos_;
        if (c_.oversized) {
            size = served() < c_.body_at ? std::min(size, c_.body_at - served()) : 0;
        }
        return size ? data_ + pos_ : nullptr;
    }
    void consume_buffered(std::size_t size) override { pos_ += std::min(size, size_ - pos_); }

    // What the request left unread (the start of a pipelined next request).
    std::string rest() const { return std::string(data_ + pos_, size_ - pos_); }
    bool        late() const { return late_; }
    // Whether any of an answer went out.
    bool written() const { return written_ || answered_; }
    // Whether the answer's head said "Connection: close" (or could not be read).
    bool says_close() const { return !head_done_ || says_close_; }

  private:
    // The library's status line for 499 (a client that left before its
    // answer) carries the reason phrase of 500; it goes out with its own.
    static constexpr std::string_view k_499_line = "HTTP/1.1 499 Internal Server Error\r\n";

    ssize_t write_499(const char * ptr, std::size_t size) {
        std::string out = "HTTP/1.1 499 Client Closed Request\r\n";
        out.append(ptr + k_499_line.size(), size - k_499_line.size());
        for (std::size_t sent = 0; sent < out.size();) {
            if (!wait_writable()) {
                write_failed_ = true;
                return -1;
            }
            const ssize_t n = ::send(c_.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                write_failed_ = true;
                return -1;
            }
            if (sent == 0) {
                written_ = true;
            }
            sent += static_cast<std::size_t>(n);
        }
        note_answer(out.data(), out.size());
        return static_cast<ssize_t>(size);
    }

    // Bytes of the request handed to the library so far.
    std::size_t served() const { return dropped_ + pos_; }

    // Reads what the socket has (up to 64 KiB) into the read-ahead buffer,
    // once what is buffered has been handed out.
    ssize_t fill() {
        if (late_) {
            return -1;
        }
        const int64_t left = ms_left();
        if (left <= 0 || poll_for(POLLIN, left) <= 0) {
            answer_late();
            return -1;
        }
        constexpr std::size_t read_ahead = 64 * 1024;
        dropped_ += pos_;
        pos_ = 0;
        if (!ahead_) {
            // The room's bytes are all handed out: their buffer goes.
            ahead_ = std::make_unique_for_overwrite<char[]>(read_ahead);
            std::string().swap(c_.bytes);
        }
        const ssize_t n = ::recv(c_.fd, ahead_.get(), read_ahead, 0);
        data_           = ahead_.get();
        size_           = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n > 0) {
            c_.received += static_cast<uint64_t>(n);
        }
        return n;
    }

    // The delivery bound passed while the library reads the body: the room's
    // 408 goes out now, unless an answer has begun; what the library answers
    // to the failed read is then dropped.
    void answer_late() {
        late_ = true;
        if (written_) {
            return;
        }
        send_room_answer(c_.fd, body_of_, 408, late_message(), write_timeout_ms_);
        answered_     = true;
        t_room_status = 408;
    }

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

    int64_t ms_left() const { return std::max<int64_t>(0, ms_between(gate_clock::now(), delivery_deadline(c_))); }
    int     poll_for(short events, int64_t ms) const {
            pollfd p{ c_.fd, events, 0 };
            int    r;
            do {
                r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 600000)));
        } while (r < 0 && errno == EINTR);
            return r;
    }

    gate_connection &       c_;
    int64_t                 write_timeout_ms_;
    const gate_refusal_fn & body_of_;
    const char *            data_;  // the bytes buffered: the room's (c_.bytes), then each read ahead
    std::size_t             size_;
    std::unique_ptr<char[]> ahead_;             // the read-ahead buffer, once the room's bytes are handed out
    std::size_t             pos_          = 0;  // next byte of data_ to hand out
    std::size_t             dropped_      = 0;  // bytes handed out and dropped from the buffer
    bool                    late_         = false;
    bool                    written_      = false;  // some of an answer went out
    bool                    write_failed_ = false;  // a write to the client failed
    bool                    answered_     = false;  // the room's 408 went out in place of the library's answer
    std::string             head_;                  // the answer's head as far as written
    bool                    head_done_  = false;
    bool                    says_close_ = false;
    gate_clock::time_point  start_      = gate_clock::now();
};

// The 503 of a request no thread can be started for.
std::string busy_message(const std::string & why) {
    return "server busy: no thread could be started for this request (" + why + "); try again";
}

// What a failed bind() or listen() means, for a one-line message.
std::string bind_failure(const std::string & host, int err) {
    addrinfo   hints{};
    addrinfo * found  = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags    = AI_PASSIVE;
    const int rc      = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        return std::string("the address cannot be resolved (") + ::gai_strerror(rc) + ")";
    }
    ::freeaddrinfo(found);
    switch (err) {
        case EADDRINUSE:
            return "the port is already in use";
        case EACCES:
            return "permission denied (ports below 1024 need privileges)";
        case EADDRNOTAVAIL:
            return "the address is not one of this machine's";
        case 0:
            return "the socket could not be made";
        default:
            return std::strerror(err);
    }
}

// When the room stops waiting for a connection: the end of its draining, of
// its request's delivery, or of its silence before a request.
gate_clock::time_point room_deadline(const gate_connection & c) {
    return c.draining    ? c.drain_until
           : c.has_bytes ? delivery_deadline(c)
                         : c.entered + std::chrono::milliseconds(gate_idle_ms);
}

// Out of memory on the room's thread while it reads or answers one
// connection (its bytes, a copy of its head, a refusal's body): that
// connection ends, the room goes on with the others.
void end_on_exception(gate_connection & c, const std::exception & e, const gate_answerer & answers) {
    std::fprintf(stderr, "[http] waiting room: a connection ended with an exception: %s\n", e.what());
    if (c.fd >= 0 && !c.draining) {
        send_out_of_memory(c.fd);
        try {
            if (answers.log) {
                answers.log(c, 503);
            }
        } catch (const std::exception &) {
        }
    }
    close_connection(c);
}

}  // namespace

void socket_address(socket_t fd, bool peer, std::string & addr, int & port) {
    sockaddr_storage ss{};
    socklen_t        len = sizeof(ss);
    int              rc  = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                                : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (rc != 0 && peer) {
        // A client that reset the connection right after it was accepted:
        // getpeername() then fails, but the socket still holds the address
        // the connection was accepted from, which SO_PEERNAME reads. It
        // wants no more room than the address takes: the length of the
        // family of the socket's own end.
        len = sizeof(ss);
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
            len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            rc  = ::getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &ss, &len);
        }
    }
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

// The server's task queue. The library hands it each accepted connection,
// which goes into the room at once, on the accepting thread (a few system
// calls); the room hands ready requests to the worker pool. Its shutdown
// first closes the room, so that nothing is handed to a worker any more.
class gate_task_queue final : public httplib::TaskQueue {
  public:
    gate_task_queue(gated_server & server, std::size_t base, std::size_t max, std::function<bool()> refuse_start)
        : server_(server), pool_(base, max, std::move(refuse_start)) {}
    bool enqueue(std::function<void()> fn) override {
        try {
            fn();
        } catch (const std::exception &) {
            return false;  // not admitted (out of memory): the library closes the socket
        }
        return true;
    }
    bool submit(std::function<void()> fn, std::string & why) { return pool_.submit(std::move(fn), &why); }
    void shutdown() override {
        server_.stop_room();
        pool_.shutdown();
    }

  private:
    gated_server & server_;
    worker_pool    pool_;
};

gated_server::gated_server() {
    answers_.body = flat_refusal;
    answers_.log  = [this](const gate_connection & c, int status) {
        if (!room_logger_) {
            return;
        }
        httplib::Request req;
        request_method_and_path(c.bytes, req.method, req.path);
        req.remote_addr = c.remote_addr;
        req.remote_port = c.remote_port;
        req.local_addr  = c.local_addr;
        req.local_port  = c.local_port;
        httplib::Response res;
        res.status = status;
        room_logger_(req, res);
    };
    set_worker_threads(CPPHTTPLIB_THREAD_POOL_COUNT, CPPHTTPLIB_THREAD_POOL_MAX_COUNT);
    // The library's default shares the port (SO_REUSEPORT): a second server
    // on it would listen too, and the kernel would spread connections between
    // the two. Only SO_REUSEADDR, so that a restart may reuse the port while
    // old connections of the last run linger.
    set_socket_options([](socket_t sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    });
}

gated_server::~gated_server() {
    stop_room();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void gated_server::set_worker_threads(std::size_t base, std::size_t max) {
    readers_max_   = std::max<std::size_t>(1, std::max(base, max) / 2);
    new_task_queue = [this, base, max]() -> httplib::TaskQueue * {
        auto * queue = new gate_task_queue(*this, base, max, [this] { return take_start_failure(); });
        std::lock_guard<std::mutex> lock(mutex_);
        workers_  = queue;
        stopping_ = false;
        return queue;
    };
}

void gated_server::set_refusal_body(refusal_body_fn fn) {
    answers_.body = fn ? std::move(fn) : refusal_body_fn(flat_refusal);
}

void gated_server::set_room_logger(httplib::Logger log) {
    room_logger_ = std::move(log);
}

int gated_server::bind_listener(const std::string & host, int port, std::string & why) {
    errno         = 0;
    const int got = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (got > 0) {
        return got;
    }
    why = bind_failure(host, errno);
    return -1;
}

std::string gated_server::listening_address() const {
    std::string addr;
    int         port = 0;
    if (svr_sock_ != INVALID_SOCKET) {
        socket_address(svr_sock_, false, addr, port);
    }
    return addr;
}

int gated_server::room_answer_status() {
    return t_room_status;
}

bool gated_server::process_and_close_socket(socket_t sock) {
    auto c = std::make_shared<gate_connection>();
    c->fd  = sock;
    socket_address(sock, true, c->remote_addr, c->remote_port);
    socket_address(sock, false, c->local_addr, c->local_port);
    c->requests_left = std::max<std::size_t>(keep_alive_max_count_, 1);
    admit(std::move(c));
    return true;
}

void gated_server::admit(std::shared_ptr<gate_connection> c) {
    c->entered    = gate_clock::now();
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
    if (!room_.joinable()) {
        const std::string why = start_room_locked();
        if (!why.empty()) {
            // Without the room's thread nothing would read this connection:
            // it is answered now, and the next one tries again.
            lock.unlock();
            send_refusal(*c, answers_, 503, busy_message(why));
            drain_and_close(*c);
            return;
        }
    }
    inbox_.push_back(std::move(c));
    const uint64_t one = 1;
    (void) !::write(wake_fd_, &one, sizeof(one));
}

std::string gated_server::start_room_locked() {
    // The room's poll wakes on this for each connection admitted: without it
    // every admission would wait for the poll's time-out.
    std::string why;
    if (wake_fd_ < 0) {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) {
            why = std::strerror(errno);
        }
    }
    if (why.empty()) {
        why = start_thread(
            room_, [this] { room_loop(); }, [this] { return take_start_failure(); });
    }
    if (!why.empty() && !room_failing_) {
        std::fprintf(stderr,
                     "[http] cannot start the waiting room's thread (%s): connections are answered 503 until it "
                     "starts\n",
                     why.c_str());
    } else if (why.empty() && room_failing_) {
        std::fprintf(stderr, "[http] the waiting room's thread has started\n");
    }
    room_failing_ = !why.empty();
    return why;
}

void gated_server::fail_next_thread_starts(int n) {
    fail_starts_.store(n > 0 ? n : 0);
}

bool gated_server::take_start_failure() {
    int n = fail_starts_.load();
    while (n > 0 && !fail_starts_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void gated_server::stop_room() {
    std::thread room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        workers_  = nullptr;
        if (room_.joinable()) {
            const uint64_t one = 1;
            (void) !::write(wake_fd_, &one, sizeof(one));
        }
        room = std::move(room_);
        for (auto & c : parked_) {
            close_connection(*c);
        }
        parked_.clear();
    }
    if (room.joinable()) {
        room.join();
    }
}

bool gated_server::hand_on_locked(const std::shared_ptr<gate_connection> & c, std::string & why) {
    if (c->partial) {
        if (readers_ >= readers_max_) {
            parked_.push_back(c);
            return true;
        }
        ++readers_;
    }
    bool handed = false;
    try {
        handed = workers_->submit([this, c] { serve(c); }, why);
    } catch (const std::exception &) {
        handed = false;
        if (c->partial) {
            --readers_;
        }
        throw;
    }
    if (!handed && c->partial) {
        --readers_;
    }
    return handed;
}

void gated_server::release_reader() {
    std::vector<std::pair<std::shared_ptr<gate_connection>, std::string>> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --readers_;
        while (!parked_.empty() && readers_ < readers_max_) {
            std::shared_ptr<gate_connection> next = std::move(parked_.front());
            parked_.pop_front();
            std::string why;
            if (!workers_) {
                close_connection(*next);
            } else if (!hand_on_locked(next, why)) {
                refused.emplace_back(std::move(next), std::move(why));
            }
        }
    }
    for (auto & [c, why] : refused) {
        send_refusal(*c, answers_, 503, busy_message(why));
        drain_and_close(*c);
    }
}

void gated_server::room_loop() {
    std::vector<std::shared_ptr<gate_connection>> waiting;
    std::vector<pollfd>                           fds;
    std::vector<char>                             buf(64 * 1024);
    std::vector<std::shared_ptr<gate_connection>> ready;
    std::vector<std::shared_ptr<gate_connection>> newcomers;
    bool                                          poll_failing = false;
    // A request whose worker cannot be had (no thread would start) is
    // answered 503 and its connection drains here like any refused one.
    auto hand_on = [this, &ready, &waiting] {
        if (ready.empty()) {
            return;
        }
        const gate_clock::time_point now = gate_clock::now();
        for (auto & c : ready) {
            try {
                c->handed = now;
                std::string why;
                bool        handed  = false;
                bool        stopped = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stopped = !workers_;
                    handed  = !stopped && hand_on_locked(c, why);
                }
                if (stopped) {
                    close_connection(*c);
                } else if (!handed) {
                    send_refusal(*c, answers_, 503, busy_message(why));
                    waiting.push_back(std::move(c));
                }
            } catch (const std::exception & e) {
                end_on_exception(*c, e, answers_);
            }
        }
        ready.clear();
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
            newcomers.swap(inbox_);
        }
        for (auto & c : newcomers) {
            try {
                // A kept-alive connection may bring (part of) its next request along.
                const room_verdict v = c->bytes.empty() ? room_verdict::wait : judge(*c, answers_, payload_max_length_);
                if (v == room_verdict::ready) {
                    ready.push_back(std::move(c));
                } else {
                    waiting.push_back(std::move(c));
                }
            } catch (const std::exception & e) {
                end_on_exception(*c, e, answers_);
            }
        }
        newcomers.clear();
        hand_on();
        // The nearest deadline bounds the wait.
        const gate_clock::time_point now  = gate_clock::now();
        int64_t                      wait = 1000;
        fds.assign(1, pollfd{ wake_fd_, POLLIN, 0 });
        for (const auto & c : waiting) {
            wait = std::min(wait, std::max<int64_t>(0, ms_between(now, room_deadline(*c))));
            fds.push_back(pollfd{ c->fd, POLLIN, 0 });
        }
        if (poll_failing) {
            wait = std::min<int64_t>(wait, 20);  // soon again: whether poll() works, and the sockets
        }
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait) + 1);
        if (r < 0) {
            const int err = errno;
            for (pollfd & p : fds) {
                p.revents = 0;
            }
            if (err != EINTR) {
                // poll() itself failed (out of kernel memory, more sockets
                // than the descriptor limit): the room goes on without it,
                // trying every socket without waiting every 20 ms, so that
                // requests still arrive and deadlines still close what waits,
                // until poll() works again.
                if (!poll_failing) {
                    std::fprintf(stderr,
                                 "[http] waiting room: poll() failed (%s) with %zu connections waiting; reading "
                                 "every 20 ms until it works again\n",
                                 std::strerror(err), waiting.size());
                    poll_failing = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (pollfd & p : fds) {
                    p.revents = POLLIN;
                }
            }
        } else if (poll_failing) {
            std::fprintf(stderr, "[http] waiting room: poll() works again\n");
            poll_failing = false;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void) !::read(wake_fd_, &v, sizeof(v));
        }
        const gate_clock::time_point after = gate_clock::now();
        std::size_t                  kept  = 0;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            auto &     c    = waiting[i];
            const bool data = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            bool       done = false;  // closed or handed on
            try {
                if (data) {
                    const ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n == 0 && c->has_bytes && !c->draining) {
                        // The client ended its side halfway through a request.
                        send_refusal(*c, answers_, 400,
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
                        switch (judge(*c, answers_, payload_max_length_)) {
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
                    if (after >= room_deadline(*c)) {
                        if (c->has_bytes && !c->draining) {
                            send_refusal(*c, answers_, 408, late_message());
                        } else {
                            close_connection(*c);
                            done = true;
                        }
                    }
                }
            } catch (const std::exception & e) {
                end_on_exception(*c, e, answers_);
                done = true;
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
    const bool reader = c->partial;  // counted among the body readers
    try {
        serve_one(c);
    } catch (const std::exception & e) {
        // Out of memory outside the library's own handlers: this connection
        // ends, the worker goes on.
        std::fprintf(stderr, "[http] a request ended with an exception: %s\n", e.what());
        close_connection(*c);
    }
    if (reader) {
        release_reader();
    }
}

void gated_server::serve_one(const std::shared_ptr<gate_connection> & c) {
    bool keep     = false;
    t_room_status = 0;
    // The time the request waited for a free worker is not the client's: its
    // delivery bound moves on by as much.
    c->first_byte += gate_clock::now() - c->handed;
    {
        gate_stream strm(*c, write_timeout_sec_, answers_.body);
        bool        closed = false;
        const bool  last   = c->last || c->requests_left <= 1 || svr_sock_ == INVALID_SOCKET;
        bool        ok     = false;
        try {
            ok = process_request(strm, c->remote_addr, c->remote_port, c->local_addr, c->local_port, last, closed,
                                 nullptr, nullptr);
        } catch (const std::exception & e) {
            // Out of memory where the library does not catch it (reading
            // the head, writing the answer): the request gets its 503 unless
            // its answer has begun, and the connection ends.
            std::fprintf(stderr, "[http] a request ended with an exception: %s\n", e.what());
            if (!strm.written()) {
                send_out_of_memory(c->fd);
                try {
                    answers_.log(*c, 503);
                } catch (const std::exception &) {
                }
            }
        }
        keep = ok && !closed && !last && !strm.late() && !strm.says_close();
        if (keep) {
            c->bytes = strm.rest();
        }
    }
    if (!keep) {
        drain_and_close(*c);
        return;
    }
    c->requests_left -= 1;
    admit(c);
}

}  // namespace vantrel_common
