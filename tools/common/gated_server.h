// An HTTP server (cpp-httplib's) with a waiting room in front of its worker
// threads, for both programs' servers.
//
// The HTTP library gives every connection a worker thread from the moment it
// is accepted, and a worker waits as long as the client takes to send its
// request: a few clients that send one byte a second hold every worker, and
// /health and real requests wait behind them. Here a new connection goes
// straight from the accepting thread into the waiting room: one thread
// polls all waiting connections and collects their bytes until a request's
// line, headers and the start of its body (up to gate_room_body bytes) are in.
// Only then does the connection get a worker, which serves that one request
// from the collected bytes and hands a kept-alive connection back to the room
// for its next request. A slow client therefore costs a socket and a buffer,
// never a thread.
//
// Framing. The room decides where a request ends before the library sees it,
// so that the two never disagree: a body is framed by one Content-Length or
// by "Transfer-Encoding: chunked" alone, and a chunked body is read chunk by
// chunk (bytes after its last chunk and trailers are the next request).
// Refused at once with 400, and the connection closed: a request line that is
// not HTTP/1.0 or HTTP/1.1, Content-Length values that differ or are not a
// number, Content-Length together with Transfer-Encoding, a transfer coding
// other than chunked, a chunk size that is not hex, overflows or does not
// match its data, a trailer line longer than the library reads, and a request
// the client stops sending halfway (end of stream). An HTTP/1.0 request
// framed with Transfer-Encoding is served, then its connection closed. A
// chunk size that runs past what the client sent cannot be told from a slow
// client: it waits for the rest like any body (400 at the end of the stream,
// 408 at the delivery bound).
//
// Bodies over the server's payload limit are never read: a declared length
// above it is handed on at once and the library answers 413 (in the server's
// error shape, after its pre-routing checks) without a byte of the body read
// and without "100 Continue"; chunks that add up to more than the limit get
// the room's own 413 at once. A form-encoded body (Content-Type
// application/x-www-form-urlencoded) is held the same way to the library's
// smaller limit for it (gate_form_body_max).
//
// Large bodies: the room collects the first gate_room_body bytes of a body;
// the rest is read on the worker. At most half the workers (readers) read a
// body at once; a request whose body is not all in waits in the room for a
// reader (its socket not read, the wait not counted against its delivery
// bound), so requests whose bodies are in always find workers, however many
// large uploads come, and slow.
//
// After an answer that says "Connection: close" (the library puts it on every
// 4xx and 5xx, refusals of malformed requests included) the connection is
// closed: nothing more of it is read as a request.
//
// Time bounds: a connection that sends nothing for gate_idle_ms (new or kept
// alive) is closed; once its first byte is in, a request must be delivered
// within gate_delivery_ms plus one second per MiB already received (so a
// large body at any real speed passes), the rest of a large body read on the
// worker included (but not the time it waited for a free worker); late ones
// get 408 and are closed (the worker writes the 408 itself when the bound
// passes while the library reads the body).
//
// Head limits: a request line longer than the library's URI limit gets 414;
// a head longer than gate_max_head, a header line longer than the library's
// CPPHTTPLIB_HEADER_MAX_LENGTH (line end included) or more header lines than
// its CPPHTTPLIB_HEADER_MAX_COUNT get 431. The room's own refusals carry a
// JSON body made by the function given to set_refusal_body (default
// {"error":"<message>"}), as does its 503 when no thread can be started.
// Each of its answers gets a line from the room logger (set_room_logger).
//
// Memory that runs out while the room or the library reads a request costs
// that request: it gets a fixed 503 (built without allocating) unless an
// answer has begun, and is closed; the server goes on.
//
// A client that half-closes its connection after its request reads, before
// its answer begins, as one that left (the two cannot be told apart until a
// write fails); once the answer has begun only a failed connection ends it.
// The library's status line for 499 is sent with the reason phrase "Client
// Closed Request". Client addresses are those the connections were accepted
// from, also for a client that reset its connection at once.
//
// Listening: the server never shares its port (no SO_REUSEPORT), so a second
// server on a port already listened on fails to bind (bind_listener says why).
//
// Threads: a new connection enters the room on the thread that accepted it.
// The room's thread is started by the first connection and stopped when the
// server's task queue shuts down (the end of listen()), before the queue
// waits for its running jobs, so nothing is handed to a worker after that and
// listen() still returns only when every request is served. Workers come from
// a worker_pool (worker_pool.h): `base` from the start, at most `max` at once
// (a ready request waits for a free one beyond that). A thread that cannot be
// started costs one request, never the process: a request whose worker would
// not start, or a connection that came while the room's thread (or the
// descriptor that wakes it) would not, gets 503 ("server busy: no thread
// could be started ...", in the refusal body) and is closed, and the next one
// tries again. Should poll() fail in the room's thread, it says so on
// standard error and reads every socket without waiting, every 20 ms, until
// poll() works again. Set everything
// (worker threads, refusal body, the library's settings) before listen(); the
// room reads the server's payload limit and keep-alive count.
#pragma once

#include <cpp-httplib/httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_common {

inline constexpr int64_t     gate_idle_ms     = 5000;       // silence before the first byte of a request
inline constexpr int64_t     gate_delivery_ms = 10000;      // first byte to the whole request, plus 1 s per MiB
inline constexpr std::size_t gate_room_body   = 1 << 20;    // body bytes collected before a worker is given
inline constexpr std::size_t gate_max_head    = 256 << 10;  // request line and headers together

struct gate_connection;
class gate_task_queue;
// The JSON body of a refusal the room writes itself, from its status and
// message.
using gate_refusal_fn = std::function<std::string(int status, const std::string & message)>;

// How the room answers a request itself: the JSON body of its refusal, and
// the access log's line for it (may be empty), which reads the method and
// path from the bytes of the request as far as they are in.
struct gate_answerer {
    gate_refusal_fn                                            body;
    std::function<void(const gate_connection & c, int status)> log;
};

class gated_server : public httplib::Server {
  public:
    // The JSON body of a refusal the room writes itself (400, 408, 414, 431,
    // 503), from its status and message. Called on the room's thread, on a
    // worker for a 408 while the library reads a body, and on the accepting
    // thread for a 503 while the room's thread cannot be started.
    using refusal_body_fn = gate_refusal_fn;

    // Starts with the library's worker counts and the flat refusal body.
    gated_server();
    ~gated_server() override;

    // Worker threads: `base` from the start, up to `max` on demand and never
    // more. Call before listen().
    void set_worker_threads(std::size_t base, std::size_t max);

    // Call before listen().
    void set_refusal_body(refusal_body_fn fn);

    // The logger of the answers the room writes itself (its refusals, its
    // 503s, the 503 of a request that ran out of memory before the library
    // could answer), called with a request that holds the method and path
    // as far as they were read ("-" otherwise) and the client's address,
    // and a response that holds the status. The library's own logger
    // (set_logger) sees every other answer. Call before listen().
    void set_room_logger(httplib::Logger log);

    // Binds `host`:`port` for listen_after_bind() (port 0: one the system
    // draws). Returns the port bound, or -1 with `why` saying in a few words
    // what failed ("the port is already in use", ...).
    int bind_listener(const std::string & host, int port, std::string & why);

    // The numeric address the server is bound to ("" before a bind).
    std::string listening_address() const;

    // For a logger: the status the room answered with in place of the
    // library's answer to the request the calling worker thread serves (408
    // for a body late on the worker), 0 when the library's answer went out.
    static int room_answer_status();

    // For tests: the next `n` thread starts (the room's, a worker's) fail as
    // if the system had refused them.
    void fail_next_thread_starts(int n);

  protected:
    // Runs on the accepting thread: puts the new connection into the room.
    bool process_and_close_socket(socket_t sock) override;

  private:
    friend class gate_task_queue;

    void        admit(std::shared_ptr<gate_connection> c);  // any thread
    std::string start_room_locked();                        // mutex_ held; why it failed, or ""
    bool        take_start_failure();                       // any thread: the test seam
    void        room_loop();                                // the room's thread
    void        serve(std::shared_ptr<gate_connection> c);  // a worker: one request
    void        serve_one(const std::shared_ptr<gate_connection> & c);
    void        stop_room();  // the task queue's shutdown
    // Hands a ready request to a worker, or parks it while every body reader
    // is taken; false (with `why`) when no worker could take it.
    bool hand_on_locked(const std::shared_ptr<gate_connection> & c, std::string & why);  // mutex_ held
    void release_reader();  // a worker whose request read a body on it

    gate_answerer   answers_;      // set before listen(), read by the room and the workers
    httplib::Logger room_logger_;  // set before listen()

    std::mutex                                    mutex_;               // guards the members below
    std::vector<std::shared_ptr<gate_connection>> inbox_;               // admitted, not yet polled
    gate_task_queue *                             workers_  = nullptr;  // the task queue, while it runs
    bool                                          stopping_ = false;
    std::thread                                   room_;                  // joinable while the room runs
    bool                                          room_failing_ = false;  // the room's last start failed
    int                                           wake_fd_      = -1;     // eventfd that wakes the room's poll
    std::size_t                                   readers_max_  = 1;      // body readers at once (set before listen())
    std::size_t                                   readers_      = 0;      // requests reading a body on a worker
    std::deque<std::shared_ptr<gate_connection>>  parked_;                // ready, waiting for a body reader

    std::atomic<int> fail_starts_{ 0 };  // thread starts still to fail (tests)
};

}  // namespace vantrel_common
