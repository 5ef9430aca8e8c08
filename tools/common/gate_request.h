// The waiting room's view of one connection and of the request it is
// delivering (gated_server.h holds the room's contract): the bytes received,
// where the request's head ends, how its body is framed, and the verdict on
// what has arrived so far. Everything here runs on the room's thread, except
// the connection's hand-over to a worker, which owns it from then on.
#pragma once

#include "gated_server.h"

#include <cpp-httplib/httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_common {

using gate_clock = std::chrono::steady_clock;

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

    std::string            bytes;       // received, not yet served
    gate_clock::time_point entered;     // into the room (new or kept alive)
    gate_clock::time_point first_byte;  // of the current request; entered while none
    gate_clock::time_point handed;      // to the worker pool, where it may wait for a free worker
    bool                   has_bytes = false;
    uint64_t               received  = 0;      // bytes of the current request received so far
    bool                   draining  = false;  // answered with an error: reading out until closed
    gate_clock::time_point drain_until;

    // How far the bytes were looked at, so that each arrival costs only its
    // own length (a client may send its head one byte per packet).
    bool        line_ok   = false;              // the request line is in, and well formed
    std::size_t line_scan = 0;                  // no line end before this; once line_ok, where it ends
    std::size_t head_scan = 0;                  // no blank line before this
    std::size_t body_at   = std::string::npos;  // the head's length, once it is in
    uint64_t    body_want = 0;                  // body bytes to collect (Content-Length framing)
    uint64_t    body_len  = 0;                  // the body's declared length (Content-Length framing)
    bool        chunked   = false;
    bool        oversized = false;  // declares a body longer than the server reads: the body is never read
    bool        last      = false;  // the connection closes after this request's answer
    bool        partial   = false;  // ready with more of its body still to read (on a worker)
    bool        form      = false;  // form-encoded: held to gate_form_body_max

    // A chunked body: the next byte to look at, the data left in the current
    // chunk, and where the search for a line end goes on.
    chunk_phase chunk_state = chunk_phase::size_line;
    std::size_t chunk_at    = 0;
    uint64_t    chunk_left  = 0;
    uint64_t    chunk_total = 0;  // data bytes the chunks so far declare
    std::size_t chunk_scan  = 0;
    std::size_t trailer_at  = 0;  // start of the trailer line being read

    void new_request() {
        line_ok   = false;
        line_scan = head_scan = 0;
        body_at               = std::string::npos;
        body_want = body_len = 0;
        chunked = oversized = last = partial = form = false;
        chunk_state                                 = chunk_phase::size_line;
        chunk_at = chunk_scan = trailer_at = 0;
        chunk_left = chunk_total = 0;
    }
};

enum class room_verdict { wait, ready, refused };

// Largest form-encoded body (Content-Type application/x-www-form-urlencoded)
// the HTTP library reads: it is built with this limit and answers 413 beyond.
inline constexpr std::size_t gate_form_body_max = 1 << 20;

// The method and path (the target before any "?") of the request whose
// bytes begin `bytes`, each "-" when its request line is not in whole or not
// well formed; control and non-ASCII bytes of the path written as \xHH.
void request_method_and_path(const std::string & bytes, std::string & method, std::string & path);

inline int64_t ms_between(gate_clock::time_point a, gate_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// When the current request must be in: the delivery bound plus a second per
// MiB already received.
gate_clock::time_point delivery_deadline(const gate_connection & c);

// The message of a 408 for a request not delivered in time.
std::string late_message();

// Looks at what a connection has received: ready when its request's head and
// the first part of its body are in (or all of a body the server will not
// read); refused, and answered, when the request is malformed, its line or
// head too long, or its chunks add up to more than `payload_max`. A client
// waiting for "100 Continue" gets it here, unless its body is refused.
// A form-encoded body is held to gate_form_body_max the same way.
room_verdict judge(gate_connection & c, const gate_answerer & answers, std::size_t payload_max);

// A whole answer written by the room itself (status line, JSON content type
// and length, "Connection: close", the body `body_of` makes): what the socket
// takes at once and, when `wait_ms` > 0, the rest as the socket takes it,
// waiting at most `wait_ms` each time.
void send_room_answer(socket_t fd, const gate_refusal_fn & body_of, int status, const std::string & message,
                      int64_t wait_ms);

// send_room_answer without waiting, with its access-log line; then the
// connection drains in the room until it is closed.
void send_refusal(gate_connection & c, const gate_answerer & answers, int status, const std::string & message);

// The last answer when memory has run out: a fixed 503 that needs no
// allocation, sent without waiting.
void send_out_of_memory(socket_t fd);

// {"error":"<message>"}: the room's refusal body unless the server sets one.
std::string flat_refusal(int status, const std::string & message);

// Where each header line "\r\nName:" starts within a head that ends with a
// CRLF (name compared without regard to case), and the trimmed value of the
// line that starts at `line`.
std::vector<std::size_t> find_headers(const std::string & head, const char * name);
std::string              header_value(const std::string & head, std::size_t line);
// Whether a comma-separated header value lists `token` (case ignored).
bool has_token(std::string_view value, const char * token);

// The numeric address and port of a connected socket's peer (`peer`) or of
// its own end; unchanged when the system cannot say. The peer's is the one
// the connection was accepted from, also once the client has reset it.
void socket_address(socket_t fd, bool peer, std::string & addr, int & port);

void close_connection(gate_connection & c);
// After an answer: stop sending, read out what the client still sends for a
// moment (at most 100 ms and 1 MiB), then close.
void drain_and_close(gate_connection & c);

}  // namespace vantrel_common
