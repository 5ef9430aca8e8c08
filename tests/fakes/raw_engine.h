// An engine on 127.0.0.1 that answers with raw bytes, for tests of the proxy
// road against engines that misbehave below what an HTTP server library lets
// a handler do: streams that never end, trickle, send one endless line, break
// off in the middle of a line or reset the connection.
//
// Each connection gets a thread of its own: it reads the request (head and
// Content-Length body), then runs the script the engine was made with. The
// destructor stops every script (sends and pauses return false from then on)
// and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

class raw_engine;

// One connection, as its script sees it.
class raw_connection {
  public:
    raw_connection(raw_engine & engine, int fd) : engine_(engine), fd_(fd) {}

    // The request as received: its head (request line and headers) and body.
    const std::string & head() const { return head_; }
    const std::string & body() const { return body_; }

    // Writes all of `bytes`; false once the peer is gone or the engine stops.
    bool send(std::string_view bytes);
    // "HTTP/1.1 200 OK" with the content type, "Connection: close" and no
    // length: the body ends when the connection does.
    bool send_head(const std::string & content_type = "text/event-stream");
    // "data: " + payload + "\n\n".
    bool send_event(const std::string & payload);
    // Waits; false as soon as the peer has closed its side or the engine stops.
    bool pause(std::chrono::milliseconds how_long);
    // Ends the connection with a reset (RST) instead of an orderly close.
    void reset();

  private:
    friend class raw_engine;
    bool read_request();

    raw_engine & engine_;
    int          fd_;
    std::string  head_;
    std::string  body_;
    bool         reset_ = false;
};

// What the engine does with each connection after its request was read.
using raw_script = std::function<void(raw_connection & c)>;

class raw_engine {
  public:
    explicit raw_engine(raw_script script);
    ~raw_engine();
    raw_engine(const raw_engine &)             = delete;
    raw_engine & operator=(const raw_engine &) = delete;

    int         port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Connections whose script still runs with the peer there, and all
    // connections accepted so far.
    int open_connections() const { return open_.load(); }
    int connections_seen() const { return seen_.load(); }
    // Waits until open_connections() is at most `n`; false after `timeout`.
    bool wait_open_at_most(int n, std::chrono::milliseconds timeout) const;

    bool stopping() const { return stop_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    raw_script               script_;
    int                      listen_fd_ = -1;
    int                      port_      = 0;
    std::atomic<bool>        stop_{ false };
    std::atomic<int>         open_{ 0 };
    std::atomic<int>         seen_{ 0 };
    std::thread              acceptor_;
    std::mutex               mutex_;  // guards the two below
    std::vector<std::thread> workers_;
    std::vector<int>         fds_;  // connections being served
};

// A chat completion chunk whose delta content is `text`, as an engine
// streams it (the "data: " payload).
std::string chat_chunk(const std::string & text);

}  // namespace fakes
