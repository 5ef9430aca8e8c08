#include "raw_engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes {

namespace {

// Upper bound on one poll, and so roughly on how long a waiting loop takes to notice a stop.
constexpr int k_tick_ms = 50;

// Waits for `events` on fd for at most `ms`; the poll's result.
int poll_fd(int fd, short events, int ms) {
    pollfd p{ fd, events, 0 };
    return ::poll(&p, 1, ms);
}

}  // namespace

// Returns the JSON alone; send_event() adds the "data: " prefix and the blank line that ends the
// event.
std::string chat_chunk(const std::string & text) {
    nlohmann::ordered_json c;
    c["id"]      = "chatcmpl-raw";
    c["object"]  = "chat.completion.chunk";
    c["model"]   = "raw-model";
    c["choices"] = nlohmann::ordered_json::array({ nlohmann::ordered_json{
        { "index", 0 }, { "delta", { { "content", text } } }, { "finish_reason", nullptr } } });
    return c.dump();
}

// ---------------------------------------------------------------------------
// raw_connection

bool raw_connection::send(std::string_view bytes) {
    // Loops because the kernel may take only part of the bytes; what it took is dropped from the
    // front of the view. A peer that does not read leaves the loop waiting until the engine stops.
    while (!bytes.empty()) {
        if (engine_.stopping()) {
            return false;
        }
        const int r = poll_fd(fd_, POLLOUT, k_tick_ms);
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (r <= 0) {
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool raw_connection::send_head(const std::string & content_type) {
    // There is no Content-Length, so the client learns the end of the body from the connection
    // closing.
    return send("HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

bool raw_connection::send_event(const std::string & payload) {
    return send("data: " + payload + "\n\n");
}

// Returns true only when the full time has passed, and false as soon as the peer closes or the
// engine stops, so a script can tell that its client has gone.
bool raw_connection::pause(std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!engine_.stopping()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return true;
        }
        const int r = poll_fd(fd_, POLLIN, static_cast<int>(std::min<long long>(left, k_tick_ms)));
        if (r > 0) {
            char b;
            // Peeking tells a closed connection (0) or an error (-1) from data without consuming
            // anything.
            if (::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                return false;  // the peer closed (or reset) its side
            }
            ::recv(fd_, &b, 1, MSG_DONTWAIT);  // a stray byte: not expected, dropped
        }
    }
    return false;
}

void raw_connection::reset() {
    // Lingering with a zero timeout makes the later close() send a reset and discard unsent data.
    linger l{ 1, 0 };
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    // Tells serve() to skip its orderly shutdown, which would send a normal end of stream first.
    reset_ = true;
}

// Collects bytes until the blank line and then Content-Length more bytes have arrived. Without
// that header the body is taken as empty. Fails on a stop, a closed connection, after 10 seconds
// or once more than 64 MiB is buffered.
bool raw_connection::read_request() {
    std::string buf;
    char        tmp[4096];
    const auto  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t      head_end = std::string::npos;
    size_t      length   = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = buf.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_ = buf.substr(0, head_end);
                std::string lower(head_);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                const size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    // 17 is the length of the searched text: 2 for the line break and 15 for
                    // "content-length:". strtoull skips the space that follows.
                    length = static_cast<size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
                }
            }
        }
        if (head_end != std::string::npos && buf.size() >= head_end + 4 + length) {
            body_ = buf.substr(head_end + 4, length);
            return true;
        }
        if (engine_.stopping() || std::chrono::steady_clock::now() > deadline || buf.size() > (64u << 20)) {
            return false;
        }
        if (poll_fd(fd_, POLLIN, k_tick_ms) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
        if (n <= 0) {
            return false;
        }
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------
// raw_engine

raw_engine::raw_engine(raw_script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("raw engine: no socket");
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw engine: no port on 127.0.0.1");
    }
    port_     = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

raw_engine::~raw_engine() {
    stop_ = true;
    // Joined first, so that no socket or worker can be added while the lists are taken apart.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Moved out so that the joins run without the mutex, which each worker needs to remove its
        // socket from fds_.
        workers.swap(workers_);
    }
    for (auto & w : workers) {
        w.join();
    }
    ::close(listen_fd_);
}

bool raw_engine::wait_open_at_most(int n, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (open_.load() > n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void raw_engine::accept_loop() {
    while (!stop_) {
        if (poll_fd(listen_fd_, POLLIN, k_tick_ms) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++seen_;
        // Counted before the worker starts, so its decrement can never come first.
        ++open_;
        std::lock_guard<std::mutex> lk(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void raw_engine::serve(int fd) {
    raw_connection c(*this, fd);
    if (c.read_request()) {
        script_(c);
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Removed before the close: the kernel may reuse the number at once, and the destructor
        // would then shut down an unrelated socket.
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    if (!c.reset_) {
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
    // Lowered after the close, so a count seen by wait_open_at_most() leaves out only sockets that
    // are really closed.
    --open_;
}

}  // namespace fakes
