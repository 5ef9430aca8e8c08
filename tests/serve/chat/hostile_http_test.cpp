// What a client can do to the HTTP framing of the server, in process on a
// tiny fixture, through raw sockets: request lines and heads over the limits,
// malformed and ambiguous framing, chunked bodies in any pieces, bodies
// declared too large or delivered too slowly, slow clients by the hundred.
// Each gets one answer, at once where the README says so, in the server's
// JSON error shape, and the server goes on serving.
#include "completions.h"
#include "http_gate.h"
#include "http_setup.h"
#include "local_request.h"
#include "serve_test_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

serve_test::serve_rig g_http_rig;

// A raw connection to the rig's server.
int dial() {
    const int   fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(static_cast<uint16_t>(g_http_rig.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes, or until `ms` pass; `closed`
// tells which. With `first_only`, returns after the first bytes.
std::string read_until_closed(int fd, int ms, bool & closed, bool first_only = false) {
    std::string out;
    closed           = false;
    const auto until = steady::now() + std::chrono::milliseconds(ms);
    char       buf[4096];
    while (steady::now() < until) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count());
        pollfd p{ fd, POLLIN, 0 };
        if (::poll(&p, 1, std::max(left, 1)) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        if (first_only) {
            break;
        }
    }
    return out;
}

// Sends all of `bytes`, however long the server takes to read them.
bool send_all(int fd, const std::string & bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

// The "type" of the nested JSON error an answer carries, "" when it has none.
std::string error_type(const std::string & answer) {
    const auto         at = answer.find("\r\n\r\n");
    const ordered_json e  = ordered_json::parse(answer.substr(std::min(answer.size(), at + 4)), nullptr, false);
    return e.is_object() && e.contains("error") && e["error"].is_object() ? e["error"].value("type", "") : "";
}

// A chunk-size line.
std::string hex(size_t n) {
    char b[20];
    std::snprintf(b, sizeof(b), "%zx", n);
    return std::string(b);
}

}  // namespace

class HostileHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model      = "dense-noeog";
        cfg.n_parallel = 2;
        cfg.extra_args = { "-c", "256", "-t", "1" };
        cfg.routes     = [](route_table & r, const serve_app & app) {
            r.health = [](const httplib::Request &, httplib::Response & res) {
                res.set_content("{\"status\":\"ok\"}", "application/json");
            };
            register_text_route(r, app);
        };
        g_http_rig.start(cfg);
    }
    static void TearDownTestSuite() { g_http_rig.stop(); }
};

TEST_F(HostileHttp, RequestLineTooLongGets414WithAJsonError) {
    const int fd = dial();
    ASSERT_GE(fd, 0);
    const std::string req = "GET /health?q=" + std::string(100 * 1024, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The server may answer before all is sent; what it answers is the point.
    (void) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool              closed = false;
    const std::string got    = read_until_closed(fd, 5000, closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    ASSERT_EQ(got.rfind("HTTP/1.1 414 ", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos);
    const ordered_json e = ordered_json::parse(got.substr(got.find("\r\n\r\n") + 4));
    EXPECT_EQ(e["error"]["type"], "invalid_request_error");
}

// Requests whose framing is malformed or ambiguous, whose head or declared
// body is over a limit, or after which nothing more may be read (HTTP/1.0 with
// Transfer-Encoding), each followed on the same connection by a request that
// must never be served (a smuggled one): each gets exactly one answer, at
// once (not after the delivery bound), a JSON error where it is refused, and
// then the end of the stream.
TEST_F(HostileHttp, FramingAndLimitsGetOneAnswerThenTheEnd) {
    const std::string post = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string form =
        "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string get      = "GET /health HTTP/1.1\r\nHost: x\r\n";
    const std::string body     = R"({"prompt":"hi","max_tokens":2})";
    auto              headers  = [](size_t count, size_t length) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            out += "X-H" + std::to_string(i) + ": " + std::string(length, 'a') + "\r\n";
        }
        return out;
    };
    const struct {
        const char * name;
        std::string  request;
        int          status;
    } cases[] = {
        { "two lengths", post + "Content-Length: 5\r\nContent-Length: 57\r\n\r\n", 400 },
        { "garbage line", "GARBAGE\r\n\r\n", 400 },
        { "HTTP/0.9 line", "GET /health\r\n", 400 },
        { "HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400 },
        { "NUL in a header", std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 43), 400 },
        { "folded header", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\r\n  b\r\n\r\n", 400 },
        { "length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400 },
        { "coding not chunked", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400 },
        { "coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400 },
        { "negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400 },
        { "chunk size overflows", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhi\r\n0\r\n\r\n",
          400 },
        { "chunk data past its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", 400 },
        { "chunks over the body limit", post + "Transfer-Encoding: chunked\r\n\r\n8000001\r\nhi", 413 },
        // A route's own refusal says close too.
        { "route refusal", post + "Content-Length: 5\r\n\r\n{nope", 400 },
        // Header lines: at most 8192 bytes each (line end included), at most
        // 100 of them (Host and Connection count).
        { "a 10 KB header line", get + headers(1, 10 * 1024) + "\r\n", 431 },
        { "101 header lines", get + headers(100, 8) + "\r\n", 431 },
        { "8192-byte header line", get + "X-A: " + std::string(8192 - 7, 'a') + "\r\nConnection: close\r\n\r\n", 200 },
        { "100 header lines", get + headers(98, 8) + "Connection: close\r\n\r\n", 200 },
        // A declared length over the limit: 413 before any of the body, and
        // no "100 Continue" to a client that waits for one.
        { "200 MB declared", post + "Content-Length: 200000000\r\n\r\n", 413 },
        { "200 MB declared, waiting for 100 Continue",
          post + "Content-Length: 200000000\r\nExpect: 100-continue\r\n\r\n", 413 },
        // A form-encoded body is held to its 1 MiB bound the same way.
        { "form-encoded 2 MB declared", form + "Content-Length: 2000000\r\n\r\n", 413 },
        { "form-encoded 2 MB in a chunk", form + "Transfer-Encoding: chunked\r\n\r\n1e8480\r\nab", 413 },
        // HTTP/1.0 framed with Transfer-Encoding: served, then closed.
        { "HTTP/1.0 chunked",
          "POST /v1/completions HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n" +
              hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n",
          200 },
    };
    for (const auto & c : cases) {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request + smuggled)) << c.name;
        const auto        sent   = steady::now();
        bool              closed = false;
        const std::string got    = read_until_closed(fd, 5000, closed);
        const auto        ms     = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - sent).count();
        ::close(fd);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_LT(ms, 4000) << c.name;  // at once, not after the delivery bound
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got;
        EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << c.name << ": " << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got;
        const auto         at = got.find("\r\n\r\n");
        const ordered_json e  = ordered_json::parse(got.substr(at == std::string::npos ? 0 : at + 4), nullptr, false);
        EXPECT_EQ(e.contains("error"), c.status != 200) << c.name << ": " << got;
    }
}

// Chunked bodies are read as chunks: answered whole, also when they arrive
// in pieces with an extension and a trailer, and bytes after the last chunk
// are the next request.
TEST_F(HostileHttp, ChunkedBodiesAreReadAsChunks) {
    const std::string body   = R"({"prompt":"hi","max_tokens":2})";
    const std::string head   = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                               "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = hex(10) + "\r\n" + body.substr(0, 10) + "\r\n" + hex(body.size() - 10) + ";ext=1\r\n" +
                               body.substr(10) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const bool in_pieces : { false, true }) {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        const std::string bytes = head + hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n" + head + chunks + get;
        for (size_t at = 0; at < bytes.size(); at += in_pieces ? 7 : bytes.size()) {
            const std::string piece = bytes.substr(at, in_pieces ? 7 : bytes.size());
            ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
            if (in_pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        bool              closed = false;
        const std::string got    = read_until_closed(fd, 20000, closed);
        ::close(fd);
        EXPECT_TRUE(closed);
        std::vector<size_t> answers;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
            answers.push_back(at);
        }
        ASSERT_EQ(answers.size(), 3u) << got;
        for (size_t at : answers) {
            EXPECT_EQ(got.compare(at, 13, "HTTP/1.1 200 "), 0) << got;
        }
        EXPECT_NE(got.find("\"completion_tokens\":2"), std::string::npos) << got;
    }
}

// A body sent in 1-byte chunks is read at the pace it arrives: 2 MB of it
// (12 MB of chunk framing) is answered 200, well within the delivery bound.
TEST_F(HostileHttp, TinyChunksAreReadAtTheirPace) {
    const std::string body  = R"({"prompt":"hi","max_tokens":2,"pad":")" + std::string(2 << 20, 'a') + "\"}";
    std::string       bytes = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    bytes.reserve(bytes.size() + body.size() * 6 + 5);
    for (const char ch : body) {
        bytes += "1\r\n";
        bytes += ch;
        bytes += "\r\n";
    }
    bytes += "0\r\n\r\n";
    const int fd = dial();
    ASSERT_GE(fd, 0);
    const auto start = steady::now();
    ASSERT_TRUE(send_all(fd, bytes));
    bool              closed = false;
    const std::string got    = read_until_closed(fd, 60000, closed);
    const auto        ms     = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
    ::close(fd);
    ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("\"completion_tokens\":2"), std::string::npos) << got;
    EXPECT_LT(ms, static_cast<long>(gate_delivery_ms)) << "read slower than the client sent";
}

// More slow clients than the server has worker threads: /health and a
// completion are served while they are connected, and the server closes each
// of them once its time to deliver the request is up.
TEST_F(HostileHttp, SlowClientsHoldNoWorkers) {
    const size_t     n = http_worker_threads(2) * 4 + 8;
    std::vector<int> slow;
    for (size_t i = 0; i < n; ++i) {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        // Half stop inside the headers, half inside a body that claims more.
        const std::string part = i % 2 ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"
                                       : "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        slow.push_back(fd);
    }
    // One declares 3 MiB and stops after 2 MiB, past the part the room
    // collects before a worker reads on: its 408 comes from the worker.
    {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        const std::string part = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: " +
                                 std::to_string(3 << 20) + "\r\n\r\n{" + std::string((2 << 20) - 1, ' ');
        ASSERT_TRUE(send_all(fd, part));
        slow.push_back(fd);
    }
    const auto opened = steady::now();

    httplib::Client c("127.0.0.1", g_http_rig.port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const ordered_json t = g_http_rig.post_ok("/v1/completions", R"({"prompt":"hi","max_tokens":4})");
    EXPECT_EQ(t["usage"]["completion_tokens"], 4);

    // Each slow client is answered 408 and closed within the delivery bound
    // (with room for a loaded machine), without sending anything more.
    const int bound_ms = static_cast<int>(gate_delivery_ms) + 5000;
    for (int fd : slow) {
        const int left =
            bound_ms -
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - opened).count());
        bool              closed = false;
        const std::string got    = read_until_closed(fd, std::max(left, 1), closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got.substr(0, 100);
        EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << got;
        EXPECT_EQ(error_type(got), "invalid_request_error") << got.substr(0, 300);
        ::close(fd);
    }
    // And the server goes on serving.
    health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Many more large uploads than the server has worker threads, each
// declaring 128 MiB and sending slowly after the part the room collects:
// /health and a short completion are still answered within a second,
// again and again, while they upload.
TEST_F(HostileHttp, SlowLargeUploadsLeaveWorkersForSmallRequests) {
    const std::string head = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nContent-Length: " +
                             std::to_string(http_body_limit) + "\r\n\r\n{\"prompt\":\"";
    const std::string first(gate_room_body + 4096, 'a');
    std::vector<int>  uploads;
    for (int i = 0; i < 60; ++i) {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head + first));
        uploads.push_back(fd);
    }
    httplib::Client c("127.0.0.1", g_http_rig.port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(5, 0);
    const std::string trickle(16 * 1024, 'a');
    for (int round = 0; round < 6; ++round) {
        // The uploads go on, slowly.
        for (int fd : uploads) {
            (void) ::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        auto t0     = steady::now();
        auto health = c.Get("/health");
        ASSERT_TRUE(health) << httplib::to_string(health.error());
        EXPECT_EQ(health->status, 200);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count(), 1000);
        t0              = steady::now();
        auto completion = c.Post("/v1/completions", R"({"prompt":"hi","max_tokens":2})", "application/json");
        ASSERT_TRUE(completion) << httplib::to_string(completion.error());
        EXPECT_EQ(completion->status, 200) << completion->body;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (int fd : uploads) {
        ::close(fd);
    }
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A client that sends its request in pieces at a real pace, and one that
// waits for "100 Continue", are served as usual; so are several requests on
// one kept-alive connection, pipelined ones included.
TEST_F(HostileHttp, OrdinaryDeliveryStillWorks) {
    const std::string body = R"({"prompt":"hi","max_tokens":2})";
    const std::string req  = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        for (size_t at = 0; at < req.size(); at += 16) {
            const std::string piece = req.substr(at, 16);
            ASSERT_GT(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Two more, pipelined, the last one closing.
        std::string two = req + req;
        two.insert(two.size() - body.size() - 2, "Connection: close\r\n");
        ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
        bool              closed = false;
        const std::string got    = read_until_closed(fd, 20000, closed);
        ::close(fd);
        EXPECT_TRUE(closed);
        size_t answers = 0;
        for (size_t at = got.find("HTTP/1.1 200 "); at != std::string::npos; at = got.find("HTTP/1.1 200 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, 3u) << got;
    }
    {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        std::string head = req.substr(0, req.size() - body.size());
        head.insert(head.size() - 2, "Expect: 100-continue\r\nConnection: close\r\n");
        ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
        bool              closed  = false;
        const std::string interim = read_until_closed(fd, 3000, closed, true);
        ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
        ASSERT_GT(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), 0);
        const std::string got = read_until_closed(fd, 20000, closed);
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
        EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    }
}
