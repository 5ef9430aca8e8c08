// The waiting room's server on its own, with one small route: how it binds,
// and how it goes on when poll() fails in the room's thread.
#include "gated_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vantrel_common::gated_server;

// A gated server on a port of 127.0.0.1 that the system draws, answering
// GET /ping with "pong".
class ping_server {
  public:
    ping_server() {
        server_.Get("/ping",
                    [](const httplib::Request &, httplib::Response & res) { res.set_content("pong", "text/plain"); });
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

  private:
    gated_server server_;
    int          port_ = -1;
    std::thread  listener_;
};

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

// What the server sends within `ms`, up to its "pong" (or until it closes).
std::string read_answer(int fd, int ms) {
    std::string out;
    const auto  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char        buf[4096];
    while (std::chrono::steady_clock::now() < until && out.find("pong") == std::string::npos) {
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
