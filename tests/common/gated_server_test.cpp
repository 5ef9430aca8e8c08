// The waiting room's server on its own, with one small route: how it binds,
// and how it goes on when poll() fails in the room's thread.
#include "gate_request.h"
#include "gated_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vantrel_common::gated_server;

// A gated server on a port of 127.0.0.1 that the system draws, answering
// GET /ping with "pong", POST /size with the length of the body it read,
// GET /gone with 499, GET /stream with 20 events and [DONE], and
// GET /hold once release() is called (or after 30 s); `workers` sets its worker threads (base, max), `refusal` (when given)
// the body of the room's own refusals.
class ping_server {
  public:
    explicit ping_server(std::pair<std::size_t, std::size_t> workers = { 0, 0 },
                         gated_server::refusal_body_fn       refusal = {}) {
        if (workers.second > 0) {
            server_.set_worker_threads(workers.first, workers.second);
        }
        if (refusal) {
            server_.set_refusal_body(std::move(refusal));
        }
        server_.Get("/ping",
                    [](const httplib::Request &, httplib::Response & res) { res.set_content("pong", "text/plain"); });
        server_.Post("/size", [](const httplib::Request & req, httplib::Response & res) {
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        server_.Get("/gone", [](const httplib::Request &, httplib::Response & res) {
            res.status = 499;
            res.set_content("{}", "application/json");
        });
        server_.Get("/stream", [](const httplib::Request &, httplib::Response & res) {
            res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink & sink) {
                for (int i = 0; i < 20; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const std::string event = "data: " + std::to_string(i) + "\n\n";
                    if (!sink.is_writable() || !sink.write(event.data(), event.size())) {
                        return false;
                    }
                }
                const std::string done = "data: [DONE]\n\n";
                sink.write(done.data(), done.size());
                sink.done();
                return true;
            });
        });
        server_.Get("/hold", [this](const httplib::Request &, httplib::Response & res) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            res.set_content("held", "text/plain");
        });
        server_.set_room_logger([this](const httplib::Request & req, const httplib::Response & res) {
            std::lock_guard<std::mutex> lock(mutex_);
            room_log_.push_back(std::to_string(res.status) + " " + req.method + " " + req.path + " " + req.remote_addr +
                                ":" + std::to_string(req.remote_port));
        });
        std::string why;
        port_     = server_.bind_listener("127.0.0.1", 0, why);
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        server_.wait_until_ready();
    }
    ~ping_server() {
        server_.stop();
        listener_.join();
    }
    int            port() const { return port_; }
    gated_server & server() { return server_; }

    // Waits (at most 10 s) until `n` /hold requests are being served.
    bool wait_held(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
    }
    // The room logger's lines so far ("<status> <method> <path> <addr>:<port>"),
    // emptied.
    std::vector<std::string> take_room_log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(room_log_, {});
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex               mutex_;
    std::condition_variable  changed_;
    int                      held_     = 0;
    bool                     released_ = false;
    std::vector<std::string> room_log_;
    gated_server             server_;
    int                      port_ = -1;
    std::thread              listener_;
};

// The local port of a connected socket.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t   len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int dial(int port) {
    const int   fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sends within `ms`, up to `end` (or until it closes; an
// empty `end`: only until it closes).
std::string read_answer(int fd, int ms, const std::string & end = "pong") {
    std::string out;
    const auto  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char        buf[4096];
    while (std::chrono::steady_clock::now() < until && (end.empty() || out.find(end) == std::string::npos)) {
        pollfd p{ fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Everything the server sends until it closes, or until `ms` pass.
std::string read_to_end(int fd, int ms) {
    return read_answer(fd, ms, "");
}

}  // namespace

// The port is never shared: a second server on it fails to bind and says why,
// as does an address that is not this machine's.
TEST(GatedServer, BindsAPortOfItsOwnOrSaysWhyNot) {
    ping_server first;
    ASSERT_GT(first.port(), 0);
    gated_server second;
    std::string  why;
    EXPECT_EQ(second.bind_listener("127.0.0.1", first.port(), why), -1);
    EXPECT_EQ(why, "the port is already in use");
    EXPECT_EQ(first.server().listening_address(), "127.0.0.1");

    gated_server elsewhere;
    EXPECT_EQ(elsewhere.bind_listener("192.0.2.1", 0, why), -1);  // TEST-NET-1: no address of this machine
    EXPECT_EQ(why, "the address is not one of this machine's");
}

// poll() failing in the room's thread (here: more sockets than the descriptor
// limit, lowered while they wait) is said once on standard error; the rest of
// the requests still arrives and is answered, and once poll() works again the
// room says so and goes on as before.
TEST(GatedServer, ARoomWhosePollFailsGoesOnServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes check memory through a pipe, which a process out of
    // descriptors cannot open: they would report the room's every call.
    GTEST_SKIP() << "needs all descriptors taken, which the sanitizers' runtime cannot work with";
#endif
    ping_server       server;
    std::vector<int>  clients;
    const std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    constexpr int     n    = 12;
    for (int i = 0; i < n; ++i) {
        const int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them in the room

    testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low   = old;
    low.rlim_cur = 8;  // fewer than the sockets the room polls
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // One more header line wakes the room, whose next poll() then fails.
    ASSERT_EQ(::send(clients[0], "X-Wake: 1\r\n", 11, MSG_NOSIGNAL), 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> answers;
    for (int fd : clients) {
        (void) ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
    }
    for (int fd : clients) {
        answers.push_back(read_answer(fd, 5000));
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : clients) {
        ::close(fd);  // wakes the room's next poll()
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string err = testing::internal::GetCapturedStderr();

    for (const std::string & a : answers) {
        EXPECT_EQ(a.rfind("HTTP/1.1 200 ", 0), 0u) << a;
        EXPECT_NE(a.find("pong"), std::string::npos) << a;
    }
    const std::string failed = "[http] waiting room: poll() failed (Invalid argument)";
    const auto        at     = err.find(failed);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(failed, at + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_NE(err.find("[http] waiting room: poll() works again\n"), std::string::npos) << err;

    // And a new client is served as ever.
    httplib::Client cli("127.0.0.1", server.port());
    auto            r = cli.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
}

// A thread that cannot be started costs the one connection or request that
// needed it: that one is answered 503 with a JSON error and closed, the
// failure is said once on standard error (and once more when threads start
// again), and the server goes on serving. Here the room's thread fails for the
// first connection, then a worker's for a request that finds none idle.
TEST(GatedServer, AThreadThatWillNotStartCostsOneRequest) {
    ping_server server({ 0, 3 });
    testing::internal::CaptureStderr();
    // GET /ping answers `status` with `body`; a 503 is JSON and closes.
    const auto expect = [&](const char * what, int status, const std::string & body) {
        SCOPED_TRACE(what);
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(5, 0);
        auto r = cli.Get("/ping");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, body);
        if (status == 503) {
            EXPECT_EQ(r->get_header_value("Connection"), "close");
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        }
    };
    const std::string busy        = "{\"error\":\"server busy: no thread could be started for this request (Resource "
                                    "temporarily unavailable); try again\"}";
    const auto        expect_busy = [&](const char * what) { expect(what, 503, busy); };
    const auto        expect_pong = [&](const char * what) { expect(what, 200, "pong"); };

    server.server().fail_next_thread_starts(1);
    expect_busy("the room's thread would not start");
    expect_pong("the room and a worker start");

    // The one worker is held; the next request needs a thread of its own.
    std::thread holder([&] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(15, 0);
        auto r = cli.Get("/hold");
        EXPECT_TRUE(r && r->body == "held");
    });
    ASSERT_TRUE(server.wait_held(1));
    server.server().fail_next_thread_starts(1);
    expect_busy("no worker idle and none would start");
    expect_pong("a worker starts again");
    server.release();
    holder.join();
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string room = "[http] cannot start the waiting room's thread (Resource temporarily unavailable)";
    const std::string work = "[http] cannot start a worker thread (Resource temporarily unavailable) with 1 running";
    for (const std::string & line : { room, work, std::string("[http] the waiting room's thread has started\n"),
                                      std::string("[http] worker threads start again (2 running)\n") }) {
        const auto at = err.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once: " << line << "\n" << err;
    }
}

// The workers never outnumber the bound: requests beyond it wait for a free
// worker (in the pool, not on a thread) and are served when one frees.
TEST(GatedServer, WorkersAreBounded) {
    ping_server              server({ 0, 2 });
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            httplib::Client cli("127.0.0.1", server.port());
            cli.set_read_timeout(15, 0);
            auto r = cli.Get("/hold");
            EXPECT_TRUE(r && r->body == "held");
        });
    }
    ASSERT_TRUE(server.wait_held(2));
    std::atomic<bool> answered{ false };
    std::thread       third([&] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(15, 0);
        auto r = cli.Get("/ping");
        EXPECT_TRUE(r && r->body == "pong");
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load()) << "a third worker served it";
    server.release();
    for (auto & t : holders) {
        t.join();
    }
    third.join();
    EXPECT_TRUE(answered.load());
}

// Out of memory on the room's thread (here: a refusal body that throws once)
// costs the one connection it was working for: that one gets a fixed 503
// (made without allocating) and is closed, the room says so on standard
// error and goes on serving the next.
TEST(GatedServer, AnExceptionOnTheRoomsThreadCostsOneConnection) {
    std::atomic<int> throws{ 1 };
    ping_server      server({ 0, 0 }, [&throws](int status, const std::string &) -> std::string {
        if (throws.fetch_sub(1) > 0) {
            throw std::bad_alloc();
        }
        return "{\"status\":" + std::to_string(status) + "}";
    });
    testing::internal::CaptureStderr();
    const std::string        malformed = "BREW /pot HTCPCP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
        const int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, malformed.data(), malformed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(malformed.size()));
        answers.push_back(read_answer(fd, 5000));
        ::close(fd);
    }
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(5, 0);
    auto              r   = cli.Get("/ping");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(answers[0].rfind("HTTP/1.1 503 ", 0), 0u) << "the connection the exception came on gets its 503";
    EXPECT_NE(answers[0].find("{\"error\":\"server out of memory for this request\"}"), std::string::npos)
        << answers[0];
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 400 ", 0), 0u) << answers[1];
    EXPECT_NE(answers[1].find("{\"status\":400}"), std::string::npos) << answers[1];
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "pong");
    EXPECT_NE(err.find("[http] waiting room: a connection ended with an exception: std::bad_alloc\n"),
              std::string::npos)
        << err;
}

// A large body handed on while every worker is busy waits for one (in the
// pool, its first MiB read, the rest left in the socket); that wait is the
// server's, not the client's: a body the client sent in time is served when
// a worker frees, even after longer than the delivery bound.
TEST(GatedServer, AWaitForAFreeWorkerIsNotTheClientsDelay) {
    ping_server server({ 0, 1 });
    std::thread holder([&] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(40, 0);
        auto r = cli.Get("/hold");
        EXPECT_TRUE(r && r->body == "held");
    });
    ASSERT_TRUE(server.wait_held(1));
    const std::string body(3u << 20, 'x');
    httplib::Result   r;
    std::thread       sender([&] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_write_timeout(40, 0);
        cli.set_read_timeout(40, 0);
        r = cli.Post("/size", body, "application/octet-stream");
    });
    // Past the bound for a request of 1 MiB received: 10 s, plus 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(vantrel_common::gate_delivery_ms + 2000));
    server.release();
    sender.join();
    holder.join();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, std::to_string(body.size()));
}

// Every answer the room writes itself gets one line from the room logger,
// naming the status, the method and path as far as they were read, and the
// client's address and port: 414, 431, the framing 400s, a form-encoded or
// chunked body over its bound (413 at once), and the 503 of a request no
// worker could be started for.
TEST(GatedServer, TheRoomsOwnAnswersAreLogged) {
    ping_server       server({ 0, 2 });
    const std::string get  = "GET /ping HTTP/1.1\r\nHost: x\r\n";
    const std::string form = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        const char * name;
        std::string  request;
        bool         fail_start;  // no worker thread will start
        std::string  line;        // "<status> <method> <path>"
    } cases[] = {
        { "request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", false, "414 GET -" },
        // Before any worker has started (the requests above and below are
        // refused in the room, but for one).
        { "no worker would start", get + "\r\n", true, "503 GET /ping" },
        { "header line too long", get + "X-A: " + std::string(9000, 'a') + "\r\n\r\n", false, "431 GET /ping" },
        { "malformed request line", "GARBAGE\r\n\r\n", false, "400 - -" },
        { "two lengths", "POST /size?x=1 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
          "400 POST /size" },
        { "control byte in the path", "GET /a\x01-b HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false,
          "400 GET /a\\x01-b" },
        { "form body over its bound, declared", form + "Content-Length: 1048577\r\n\r\n", false, "" },
        { "form body over its bound, in chunks", form + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", false,
          "413 POST /size" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        server.take_room_log();
        if (c.fail_start) {
            server.server().fail_next_thread_starts(1);
        }
        const int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        const int port = local_port(fd);
        (void) ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        const auto        sent   = std::chrono::steady_clock::now();
        const std::string answer = read_to_end(fd, 3000);
        const auto        ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        ::close(fd);
        EXPECT_LT(ms, 2500) << "answered at once";
        const std::vector<std::string> log = server.take_room_log();
        if (c.line.empty()) {
            // The library answers this one (413, its logger's line), unread.
            EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
            EXPECT_TRUE(log.empty());
            continue;
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.line.substr(0, 3) + " ", 0), 0u) << answer.substr(0, 200);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], c.line + " 127.0.0.1:" + std::to_string(port));
    }
}

// A client that resets its connection at once still has the address the
// connection was accepted from (getpeername() no longer gives it).
TEST(GatedServer, TheAddressOfAResetConnectionIsKnown) {
    const int   listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const int client = dial(ntohs(a.sin_port));
    ASSERT_GE(client, 0);
    const int port = local_port(client);
    (void) ::send(client, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    const linger reset{ 1, 0 };
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(client);  // RST
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    sockaddr_storage ss{};
    len = sizeof(ss);
    EXPECT_NE(::getpeername(accepted, reinterpret_cast<sockaddr *>(&ss), &len), 0) << "the reset did not arrive";
    std::string addr;
    int         peer_port = 0;
    vantrel_common::socket_address(accepted, true, addr, peer_port);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(peer_port, port);
    ::close(accepted);
    ::close(listener);
}

// A client that shuts down its sending side after its request: once the
// answer has begun it gets all of it (here a stream of 20 events and its
// [DONE]); a 499 goes out with its own reason phrase.
TEST(GatedServer, AHalfClosedClientGetsItsWholeAnswer) {
    ping_server server;
    for (const char * path : { "/stream", "/gone", "/ping" }) {
        SCOPED_TRACE(path);
        const int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        ::shutdown(fd, SHUT_WR);
        const std::string got = read_to_end(fd, 5000);
        ::close(fd);
        if (std::string(path) == "/stream") {
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("data: 19\n\n"), std::string::npos) << got;
            EXPECT_NE(got.find("data: [DONE]\n\n"), std::string::npos) << got;
            EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream's end: " << got;
        } else if (std::string(path) == "/gone") {
            EXPECT_EQ(got.rfind("HTTP/1.1 499 Client Closed Request\r\n", 0), 0u) << got;
        } else {
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("pong"), std::string::npos) << got;
        }
    }
}

// More large uploads than the server has workers, each stopped after the
// part the room collects: small requests are still answered at once, and
// the uploads wait for a body reader in turn.
TEST(GatedServer, LargeUploadsLeaveWorkersForOtherRequests) {
    ping_server       server({ 0, 4 });
    std::vector<int>  uploads;
    const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: 3145728\r\n\r\n";
    const std::string part(vantrel_common::gate_room_body + 1000, 'x');
    for (int i = 0; i < 12; ++i) {
        const int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        size_t at = 0;
        while (at < part.size()) {
            const ssize_t n = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        uploads.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them handed on or parked
    for (int i = 0; i < 5; ++i) {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(2, 0);
        const auto t0 = std::chrono::steady_clock::now();
        auto       r  = cli.Get("/ping");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->body, "pong");
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  1000);
    }
    // The uploads end their bodies: each is read and answered in turn.
    const std::string        rest((3u << 20) - part.size(), 'y');
    std::vector<std::thread> senders;
    for (int fd : uploads) {
        senders.emplace_back([fd, &rest] {
            size_t at = 0;
            while (at < rest.size()) {
                const ssize_t n = ::send(fd, rest.data() + at, rest.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                at += static_cast<size_t>(n);
            }
        });
    }
    for (int fd : uploads) {
        const std::string got = read_answer(fd, 20000, "3145728");
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("3145728"), std::string::npos) << got.substr(0, 300);
    }
    for (auto & t : senders) {
        t.join();
    }
    for (int fd : uploads) {
        ::close(fd);
    }
}
