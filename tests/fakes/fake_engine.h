// A fake OpenAI-compatible engine (the kind SGLang and vLLM servers offer) on
// 127.0.0.1, for tests of the proxy road. It answers "/health",
// "/v1/chat/completions" and "/v1/completions", whole or streamed (by the
// body's "stream" member), in one of several modes, and records every
// request it receives.
#pragma once

#include <cpp-httplib/httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

enum class engine_mode {
    ok,            // proper answers and event streams
    error_status,  // every route answers `error_status` with `error_body`
    unparsable,    // 200 with a body that is neither JSON nor an event stream
    crlf_stream,   // event streams whose lines end in "\r\n"
    split_lines,   // event streams sent in small pieces that cut lines apart
    refused,       // nothing listens at the port
};

struct received_request {
    std::string      method;
    std::string      path;
    httplib::Headers headers;
    std::string      body;

    // The header's value, or "" when absent; `count` tells how often it came.
    std::string header(const std::string & name) const;
    size_t      count(const std::string & name) const;
};

struct engine_options {
    engine_mode              mode         = engine_mode::ok;
    int                      error_status = 503;
    std::string              error_body   = "{\"detail\":\"engine overloaded\"}";
    std::string              model        = "fake-model";
    std::vector<std::string> pieces       = { "Hel", "lo", " world" };  // streamed content, in order
    bool                     send_done    = true;                       // end streams with "data: [DONE]"
    std::string              preamble;                                  // raw text sent before the first event
    size_t                   split_size = 7;                            // piece size of split_lines
    // Stop after the first event until release() is called (at most 10 s), so
    // that a test can see that the first event got through on its own.
    bool hold_after_first_event = false;
    // TLS server certificate and key (PEM files); plain HTTP when empty.
    std::string cert_file;
    std::string key_file;
};

class fake_engine {
  public:
    explicit fake_engine(engine_options opts = {});
    ~fake_engine();
    fake_engine(const fake_engine &)             = delete;
    fake_engine & operator=(const fake_engine &) = delete;

    int         port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:P" or "https://..."

    std::vector<received_request> requests() const;

    void release();
    // True when release() came while the first event was being held.
    bool released_while_holding() const { return released_in_time_; }

    // The event texts an "ok" stream of this engine carries for a chat
    // (`chat` true) or text completion, each "data: ...\n\n", the terminator
    // included when send_done. With `usage` (a request whose
    // "stream_options"."include_usage" is true), a usage chunk ("choices" []
    // and the counts of the whole answer) follows the final chunk.
    std::vector<std::string> expected_events(bool chat, bool usage = false) const;

  private:
    void        handle(const httplib::Request & req, httplib::Response & res);
    std::string stream_text(bool chat, bool usage) const;

    engine_options                   opts_;
    std::unique_ptr<httplib::Server> server_;
    std::thread                      thread_;
    int                              port_ = 0;

    mutable std::mutex            mutex_;
    std::vector<received_request> requests_;
    std::condition_variable       release_cv_;
    bool                          released_         = false;
    std::atomic<bool>             released_in_time_ = false;
};

// A port on 127.0.0.1 that nothing listens at (bound once, then closed).
int unused_port();

}  // namespace fakes
