// Forwarding of completion requests to an external OpenAI-compatible engine
// (SGLang, vLLM) over HTTP or HTTPS.
//
// One backend object is made at start-up and shared by every HTTP worker
// thread; it holds no state between calls (each call opens its own client)
// besides the watch over the exchanges in flight. HTTPS always verifies the
// engine's certificate against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured).
//
// Every exchange is bounded: connecting (and the TLS handshake) by
// connect_timeout_s, each read by read_timeout_s, and in a stream each whole
// line by read_timeout_s too (a trickle of bytes does not keep it alive), one
// line by max_event_bytes (its line end not counted), a whole answer by
// max_answer_bytes and what is kept of an error status's body by
// max_error_body_bytes. An exchange ends early, its connection to the engine
// closed, when its client is gone (a write to it failed, or the client_gone
// hook says so) or when the run's stop flag is cleared. One watcher thread per backend, started by the first
// exchange, polls the exchanges in flight every 100 ms for the stop flag,
// their line deadline and their client_gone hook, and shuts an exchange's
// socket down so that a worker blocked on a silent engine is freed; the
// backend's destructor joins it (after the HTTP server has stopped).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quellix {

using ordered_json = nlohmann::ordered_json;

// Which of the engine's completion routes a request goes to.
enum class engine_route {
    chat,  // "/v1/chat/completions"
    text,  // "/v1/completions"
};

const char * engine_route_path(engine_route route);

// Called with each event text to write to the client unchanged, in order, on
// the calling thread. Returns false when the event could not be delivered
// (the client is gone): the exchange with the engine ends there.
using chunk_fn = std::function<bool(const std::string & event)>;

// True once the client of an exchange is gone. Polled from the backend's
// watcher thread (never from the exchange's own thread) while the exchange is
// in flight, so it must be safe to call beside the worker's own work; it is
// never called after the exchange has returned. May be empty.
using client_gone_fn = std::function<bool()>;

// Bounds on one exchange with the engine.
struct proxy_limits {
    int         connect_timeout_s = 5;          // connecting and the TLS handshake
    int         read_timeout_s    = 120;        // each read, and in a stream each whole line
    int         write_timeout_s   = 10;         // each write of the request
    std::size_t max_event_bytes   = 16u << 20;  // one line of a stream
    std::size_t max_answer_bytes  = 64u << 20;  // a whole answer
    // What is kept of the body of an answer whose status is not 200, for the
    // client's error object; the rest is not read.
    std::size_t max_error_body_bytes = 4096;
};

// Outcome of a streamed exchange.
struct stream_result {
    // {"model": last model seen, "choices": [{"message": {"role": "assistant",
    // "content": all delta contents}, "finish_reason": "stop"}]}, whatever the
    // outcome (only logged by the callers); then "usage" with the integer
    // counts of the last usage object the engine sent, when it sent one.
    ordered_json summary;
    // Events passed to the chunk callback, the terminator included (also
    // one the client could no longer take).
    std::size_t events = 0;
    // The engine's "data: [DONE]" came: the answer is complete.
    bool done = false;
    // The exchange ended because the client is gone (a write to it failed,
    // or its client_gone hook said so): nothing more can reach it.
    bool client_gone = false;
    // Null when the engine's stream came whole, up to its "data: [DONE]".
    // Otherwise an error object: the ones `complete` gives for an exchange
    // that failed before any event ({"error": "<name> connection failed"},
    // {"error": "<name> returned <status>", "body": ...}, with
    // "body_truncated": true when the body was cut at its bound, or {"error":
    // "Failed to parse <name> response"} for a 200 answer that held no
    // event), and for one that broke off after events: the connection failed
    // or reset ("<name> connection failed"), the stream ended without
    // [DONE] ("<name> stream ended without [DONE]"), no whole line came
    // within the read time-out ("<name> sent no complete event in <n> s"), a
    // line grew past the bound ("<name> sent an event of more than <n>
    // bytes"), or the server began to shut down ("the server is shutting
    // down"). A torn last line is never forwarded. Unless client_gone, the
    // caller tells the client about the failure (an error event, then the
    // terminator).
    ordered_json error;

    bool failed_before_any_event() const { return events == 0 && !error.is_null(); }
};

class exchange_watcher;

class backend {
  public:
    virtual ~backend() = default;

    // One whole completion. An object holding an "error" member means failure
    // (connection failed, error status, unparsable or torn answer, an answer
    // over the bound, the client gone, shutdown); anything else is the
    // engine's own answer. The request is sent with "stream" false.
    virtual ordered_json complete(const ordered_json & request, engine_route route,
                                  const client_gone_fn & client_gone) const = 0;
    ordered_json         complete(const ordered_json & request, engine_route route) const {
                return complete(request, route, client_gone_fn());
    }
    ordered_json complete(const ordered_json & request) const { return complete(request, engine_route::chat); }

    // One streamed completion: the request is sent with "stream" true, and
    // each whole "data" line the engine sends ("data:", one optional space,
    // the payload) is forwarded to on_chunk as "data: ", the payload and two
    // line feeds. Returns when the engine's answer has ended, at its
    // "data: [DONE]", or when the exchange was ended early (stream_result
    // says how).
    virtual stream_result stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route,
                                 const client_gone_fn & client_gone) const = 0;
    stream_result         stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route) const {
                return stream(request, on_chunk, route, client_gone_fn());
    }
    stream_result stream(const ordered_json & request, const chunk_fn & on_chunk) const {
        return stream(request, on_chunk, engine_route::chat);
    }

    // The engine answers its "/health" route with 200.
    virtual bool healthy() const = 0;

    // "sglang" or "vllm".
    virtual const char * name() const = 0;
};

class openai_proxy_backend final : public backend {
  public:
    // Parses the engine URL ("http://host:port/", "https://host", "host:port").
    // Throws std::invalid_argument or std::out_of_range when a port is given
    // but does not start with a number that fits an int32. `running`, when
    // not null, is the run's stop flag: clearing it ends every exchange.
    openai_proxy_backend(std::string name, std::string url, std::string key,
                         const std::atomic<bool> * running = nullptr, proxy_limits limits = {});
    ~openai_proxy_backend() override;
    openai_proxy_backend(const openai_proxy_backend &)             = delete;
    openai_proxy_backend & operator=(const openai_proxy_backend &) = delete;

    using backend::complete;
    using backend::stream;
    ordered_json  complete(const ordered_json & request, engine_route route,
                           const client_gone_fn & client_gone) const override;
    stream_result stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route,
                         const client_gone_fn & client_gone) const override;
    bool          healthy() const override;
    const char *  name() const override { return name_.c_str(); }

    const std::string & url() const { return url_; }
    const std::string & host() const { return host_; }
    int32_t             port() const { return port_; }
    bool                tls() const { return tls_; }
    bool                has_key() const { return !api_key_.empty(); }

  private:
    std::string name_;
    std::string url_;
    std::string api_key_;
    std::string host_;
    int32_t     port_ = 80;
    bool        tls_  = false;
    // The bounds of each exchange.
    proxy_limits limits_;
    // The exchanges in flight, polled by one thread started on first use.
    std::unique_ptr<exchange_watcher> watcher_;
};

struct proxy_backend_config {
    int32_t                   kind = 1;  // 1 SGLang, 2 vLLM
    std::string               url;
    std::string               key;                // may be empty: no Authorization header
    const std::atomic<bool> * running = nullptr;  // the run's stop flag; null: none
    proxy_limits              limits  = {};
};

// Kind 1 makes a backend named "sglang", kind 2 one named "vllm"; any other
// kind gives null. Throws what the constructor throws for an unreadable port.
std::unique_ptr<backend> make_proxy_backend(const proxy_backend_config & cfg);

// Joins the pieces of a response body into lines: a line that arrives split
// over two pieces is handed on whole, one trailing carriage return is removed,
// empty lines are skipped. Only lines ended by a line feed are handed on; the
// piece of a line after the last one is held until its end comes. A line may
// hold `max_line` bytes without its end (the line feed, or the carriage
// return and line feed), however it ends.
class event_line_splitter {
  public:
    // Returns false to stop: nothing more of the pieces is examined.
    using line_fn = std::function<bool(std::string_view line)>;

    enum class outcome {
        more,      // every whole line was handed on; ready for the next piece
        stopped,   // on_line returned false
        too_long,  // a line grew past max_line: what was held is dropped
    };

    explicit event_line_splitter(std::size_t max_line = SIZE_MAX) : max_line_(max_line) {}

    outcome feed(const char * data, std::size_t size, const line_fn & on_line);
    // The piece of a line held after the last line feed (its carriage return
    // removed): a body that ends here ended in the middle of a line.
    std::string_view held() const;
    // Drops what is held and gives its memory back.
    void clear();

  private:
    // A line of `bytes` bytes, its last byte `last`, fits the bound (a
    // trailing carriage return is its end, not counted).
    bool within_bound(std::size_t bytes, char last) const;

    std::size_t max_line_;
    std::string partial_;
};

}  // namespace quellix
