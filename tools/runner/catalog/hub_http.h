// Bounded HTTP GETs for the catalogue host and the model hub. Every answer is
// held to a byte limit chosen from its head (status, Content-Range) before
// its body is read: a Content-Length above the limit ends the exchange right
// after the head, and a body that runs past it (no length, a wrong length,
// an endless stream) is cut off at the limit. Nothing here retries; callers decide.
//
// Threads: any thread; each call opens its own connection and keeps no state.
// Nothing throws: a URL the HTTP client cannot use is an unreachable host.
//
// Redirects: up to 5 are followed (a relative Location against the URL that
// gave it). Credentials (Authorization, Proxy-Authorization, Cookie) go along
// only while every hop stays on the first URL's scheme, host and port, so a
// bearer token never reaches another host; the other headers (a Range that
// resumes a file, Accept) go along to every hop.
//
// Time: a connection must open within 15 s, and every read of the answer must
// make progress within the request's read time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using http_header_list = std::vector<std::pair<std::string, std::string>>;

enum class fetch_end {
    done,         // the answer arrived whole (its status says whether it was wanted)
    unreachable,  // no answer, or one cut off: no such host, refused, timed out, dropped
    too_large,    // the answer announced or sent more than its limit
    declined,     // the status was not wanted (body unread), or the sink stopped
};

struct fetch_result {
    fetch_end end      = fetch_end::unreachable;
    int       status   = -1;  // status of the (last, after redirects) answer; -1: none arrived
    uint64_t  received = 0;   // body bytes handed to the sink
};

// What the head of an answer says, as far as the body limit asks.
struct fetch_head {
    int         status = -1;
    std::string content_range;  // the Content-Range header, "" when there is none
};

struct fetch_request {
    std::string      url;
    http_header_list headers;
    // For the answer's head: the most body bytes accepted, or a negative
    // value to leave the body unread (fetch_end::declined). Not asked for
    // redirects, whose bodies are never read.
    std::function<int64_t(const fetch_head & head)> body_limit;
    // Takes the body in pieces; false stops the exchange (declined).
    std::function<bool(const char * data, size_t n)> sink;
    int                                              read_timeout_s = 60;
};

fetch_result http_fetch(const fetch_request & req);

// GET into memory: status 200 only, at most limit bytes.
fetch_result http_fetch_text(const std::string & url, const http_header_list & headers, uint64_t limit,
                             std::string & body);
