// Forwarding of completion requests to an external OpenAI-compatible engine
// (SGLang, vLLM) over HTTP or HTTPS.
//
// One backend object is made at start-up and shared by every HTTP worker
// thread; it holds no state between calls (each call opens its own client), so
// nothing is locked. HTTPS always verifies the engine's certificate against
// the system store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
#pragma once

#include <nlohmann/json.hpp>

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
// the calling thread.
using chunk_fn = std::function<void(const std::string & event)>;

// Outcome of a streamed exchange.
struct stream_result {
    // {"model": last model seen, "choices": [{"message": {"role": "assistant",
    // "content": all delta contents}, "finish_reason": "stop"}]}, whatever the
    // outcome (only logged by the callers); then "usage" with the integer
    // counts of the last usage object the engine sent, when it sent one.
    ordered_json summary;
    // Events passed to the chunk callback, the terminator included.
    std::size_t events = 0;
    // Null when the engine answered an event stream; otherwise the same error
    // object `complete` gives ({"error": "<name> connection failed"},
    // {"error": "<name> returned <status>", "body": ...} or
    // {"error": "Failed to parse <name> response"} for a 200 answer that held
    // no event). With events == 0 the client has received nothing yet, and
    // the caller should tell it about the failure itself.
    ordered_json error;

    bool failed_before_any_event() const { return events == 0 && !error.is_null(); }
};

class backend {
  public:
    virtual ~backend() = default;

    // One whole completion. An object holding an "error" member means failure
    // (connection failed, error status, unparsable answer); anything else is
    // the engine's own answer. The request is sent with "stream" false.
    virtual ordered_json complete(const ordered_json & request, engine_route route) const = 0;
    ordered_json         complete(const ordered_json & request) const { return complete(request, engine_route::chat); }

    // One streamed completion: the request is sent with "stream" true, and
    // each "data: " event the engine sends is forwarded to on_chunk as the
    // event line followed by two line feeds. Returns when the engine's answer
    // has ended.
    virtual stream_result stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route) const = 0;
    stream_result         stream(const ordered_json & request, const chunk_fn & on_chunk) const {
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
    // but does not start with a number that fits an int32.
    openai_proxy_backend(std::string name, std::string url, std::string key);

    using backend::complete;
    using backend::stream;
    ordered_json  complete(const ordered_json & request, engine_route route) const override;
    stream_result stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route) const override;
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
};

struct proxy_backend_config {
    int32_t     kind = 1;  // 1 SGLang, 2 vLLM
    std::string url;
    std::string key;  // may be empty: no Authorization header
};

// Kind 1 makes a backend named "sglang", kind 2 one named "vllm"; any other
// kind gives null. Throws what the constructor throws for an unreadable port.
std::unique_ptr<backend> make_proxy_backend(const proxy_backend_config & cfg);

// Joins the pieces of a response body into lines: a line that arrives split
// over two pieces is handed on whole, one trailing carriage return is removed,
// empty lines are skipped.
class event_line_splitter {
  public:
    using line_fn = std::function<void(std::string_view line)>;

    void feed(const char * data, std::size_t size, const line_fn & on_line);
    // Hands on a last line that had no line feed.
    void finish(const line_fn & on_line);

  private:
    std::string partial_;
};

}  // namespace quellix
