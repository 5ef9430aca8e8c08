#include "proxy_backend.h"

#include "json_depth.h"

#include <cpp-httplib/httplib.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace quellix {

namespace {

constexpr int read_timeout_s   = 120;
constexpr int write_timeout_s  = 10;
constexpr int health_timeout_s = 5;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The request as the engine gets it: a copy with "stream" set (an existing
// member keeps its place), serialised compactly; text that is not valid UTF-8
// is replaced rather than refused.
std::string engine_body(const ordered_json & request, bool stream) {
    ordered_json body = request;
    if (body.is_object()) {
        body["stream"] = stream;
    }
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Takes what the summary keeps from one "data: " payload: the top-level
// "model" string, the "content" string of the first choice's "delta"
// object, and the integer members of a top-level "usage" object (the token
// counts an engine sends in its usage chunk). Read as a stream of parse events rather than a document, as this
// runs once per forwarded token; a payload that does not parse contributes
// nothing, and members of other types are passed over.
class event_reader final : public nlohmann::json_sax<ordered_json> {
  public:
    // One reader serves a whole stream; each call starts afresh.
    bool read(std::string_view payload) {
        stack_.clear();
        top_is_object_ = true;
        failed_        = false;
        has_model      = false;
        model.clear();
        content.clear();
        usage = ordered_json();
        return ordered_json::sax_parse(payload.begin(), payload.end(), this) && !failed_;
    }
    bool         has_model = false;
    std::string  model;
    std::string  content;
    ordered_json usage;  // null when the payload has no usage counts

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t n) override {
        if (at_usage_member()) {
            usage[stack_[1].key] = n;
        }
        return value();
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (at_usage_member()) {
            usage[stack_[1].key] = n;
        }
        return value();
    }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool string(string_t & s) override {
        if (stack_.size() == 1 && stack_[0].key == "model") {
            has_model = true;
            model     = s;
        } else if (at_delta_content()) {
            content += s;
        }
        return value();
    }
    bool start_object(std::size_t) override {
        value(true);
        stack_.push_back({ true, {}, 0 });
        return true;
    }
    bool key(string_t & k) override {
        stack_.back().key = k;
        ++stack_.back().count;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        stack_.push_back({ false, {}, 0 });
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        failed_ = true;
        return false;
    }

  private:
    struct frame {
        bool        object;
        std::string key;    // the member being read (objects)
        std::size_t count;  // members or elements started so far
    };

    // A value starts in the innermost container: arrays count their elements.
    // The payload itself must be an object.
    bool value(bool is_object = false) {
        if (stack_.empty()) {
            top_is_object_ = is_object;
        } else if (!stack_.back().object) {
            ++stack_.back().count;
        }
        return true;
    }

    // {"choices": <first element of an array or object> {"delta": {"content": here}}}
    bool at_delta_content() const {
        return top_is_object_ && stack_.size() == 4 && stack_[0].object && stack_[0].key == "choices" &&
               stack_[1].count == 1 && stack_[2].object && stack_[2].key == "delta" && stack_[3].object &&
               stack_[3].key == "content";
    }

    // {"usage": {<member>: here}}
    bool at_usage_member() const {
        return top_is_object_ && stack_.size() == 2 && stack_[0].object && stack_[0].key == "usage" && stack_[1].object;
    }

    std::vector<frame> stack_;
    bool               top_is_object_ = true;
    bool               failed_        = false;
};

void read_event(event_reader & r, std::string_view payload, std::string & model, std::string & content,
                ordered_json & usage) {
    if (!r.read(payload)) {
        return;
    }
    if (r.has_model) {
        model = r.model;
    }
    content += r.content;
    if (r.usage.is_object()) {
        usage = std::move(r.usage);  // the last usage the engine sent
    }
}

}  // namespace

const char * engine_route_path(engine_route route) {
    return route == engine_route::text ? "/v1/completions" : "/v1/chat/completions";
}

// ---------------------------------------------------------------------------
// event_line_splitter

namespace {

// One line without its trailing '\r'; an empty one is skipped.
void emit_line(std::string_view line, const event_line_splitter::line_fn & on_line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (!line.empty()) {
        on_line(line);
    }
}

}  // namespace

void event_line_splitter::feed(const char * data, std::size_t size, const line_fn & on_line) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            partial_.append(rest);
            return;
        }
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        if (!partial_.empty()) {
            partial_.append(line);
            const std::string whole = std::move(partial_);
            partial_.clear();
            emit_line(whole, on_line);
            continue;
        }
        emit_line(line, on_line);
    }
}

void event_line_splitter::finish(const line_fn & on_line) {
    if (partial_.empty()) {
        return;
    }
    const std::string whole = std::move(partial_);
    partial_.clear();
    emit_line(whole, on_line);
}

// ---------------------------------------------------------------------------
// openai_proxy_backend

openai_proxy_backend::openai_proxy_backend(std::string name, std::string url, std::string key)
    : name_(std::move(name)), url_(std::move(url)), api_key_(std::move(key)) {
    std::string rest = url_;
    if (starts_with(rest, "http://")) {
        rest.erase(0, 7);
    } else if (starts_with(rest, "https://")) {
        rest.erase(0, 8);
        tls_  = true;
        port_ = 443;
    }
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host_ = rest.substr(0, colon);
        port_ = std::stoi(rest.substr(colon + 1));  // digits only; a path after them is dropped
    } else {
        host_ = rest;
    }
    while (!host_.empty() && host_.back() == '/') {
        host_.pop_back();
    }
    fprintf(stderr, "[backend] %s backend: %s:%d\n", name_.c_str(), host_.c_str(), port_);
}

namespace {

// A client for one exchange. TLS clients verify the engine's certificate and
// host name against the system store; verification is never switched off.
std::unique_ptr<httplib::ClientImpl> make_client(const std::string & host, int port, bool tls, int read_timeout_s) {
    std::unique_ptr<httplib::ClientImpl> cli;
    if (tls) {
        auto ssl = std::make_unique<httplib::SSLClient>(host, port);
        ssl->enable_server_certificate_verification(true);
        ssl->enable_server_hostname_verification(true);
        cli = std::move(ssl);
    } else {
        cli = std::make_unique<httplib::ClientImpl>(host, port);
    }
    cli->set_read_timeout(read_timeout_s, 0);
    cli->set_write_timeout(write_timeout_s, 0);
    return cli;
}

}  // namespace

ordered_json openai_proxy_backend::complete(const ordered_json & request, engine_route route) const {
    auto             cli = make_client(host_, port_, tls_, read_timeout_s);
    httplib::Headers headers;
    if (!api_key_.empty()) {
        headers.emplace("Authorization", "Bearer " + api_key_);
    }
    auto res = cli->Post(engine_route_path(route), headers, engine_body(request, false), "application/json");
    if (!res) {
        return ordered_json{ { "error", name_ + " connection failed" } };
    }
    if (res->status == 200) {
        ordered_json parsed = parse_json_bounded(res->body);
        if (parsed.is_discarded()) {
            return ordered_json{ { "error", "Failed to parse " + name_ + " response" } };
        }
        return parsed;
    }
    ordered_json err;
    err["error"] = name_ + " returned " + std::to_string(res->status);
    err["body"]  = res->body;
    return err;
}

stream_result openai_proxy_backend::stream(const ordered_json & request, const chunk_fn & on_chunk,
                                           engine_route route) const {
    auto cli = make_client(host_, port_, tls_, read_timeout_s);

    httplib::Request req;
    req.method = "POST";
    req.path   = engine_route_path(route);
    req.set_header("Content-Type", "application/json");
    if (!api_key_.empty()) {
        req.set_header("Authorization", "Bearer " + api_key_);
    }
    req.body = engine_body(request, true);

    stream_result       out;
    std::string         model;
    std::string         content;
    ordered_json        usage;
    int                 status = 0;
    std::string         error_body;  // the body of an answer that is not 200
    event_line_splitter lines;
    event_reader        reader;

    auto on_line = [&](std::string_view line) {
        if (line == "data: [DONE]") {
            ++out.events;
            on_chunk("data: [DONE]\n\n");
            return;
        }
        if (!starts_with(line, "data: ")) {
            return;  // event names, comments, "data:" without a space
        }
        std::string event;
        event.reserve(line.size() + 2);
        event.append(line).append("\n\n");
        ++out.events;
        on_chunk(event);
        read_event(reader, line.substr(6), model, content, usage);
    };

    req.response_handler = [&](const httplib::Response & r) {
        status = r.status;
        return true;
    };
    req.content_receiver = [&](const char * data, size_t size, size_t, size_t) {
        if (status == 200) {
            lines.feed(data, size, on_line);
        } else {
            error_body.append(data, size);
        }
        return true;
    };

    auto res = cli->send(req);
    if (status == 200) {
        lines.finish(on_line);
    }

    if (status == 0) {
        out.error = ordered_json{ { "error", name_ + " connection failed" } };
    } else if (status != 200) {
        out.error["error"] = name_ + " returned " + std::to_string(status);
        out.error["body"]  = error_body;
    } else if (!res) {
        out.error = ordered_json{ { "error", name_ + " connection failed" } };  // broke off mid-answer
    } else if (out.events == 0) {
        out.error = ordered_json{ { "error", "Failed to parse " + name_ + " response" } };
    }

    ordered_json message;
    message["role"]    = "assistant";
    message["content"] = content;
    ordered_json choice;
    choice["message"]       = std::move(message);
    choice["finish_reason"] = "stop";
    out.summary["model"]    = model;
    out.summary["choices"]  = ordered_json::array({ std::move(choice) });
    if (usage.is_object()) {
        out.summary["usage"] = std::move(usage);
    }
    return out;
}

bool openai_proxy_backend::healthy() const {
    auto cli = make_client(host_, port_, tls_, health_timeout_s);
    auto res = cli->Get("/health");
    return res && res->status == 200;
}

std::unique_ptr<backend> make_proxy_backend(const proxy_backend_config & cfg) {
    switch (cfg.kind) {
        case 1:
            return std::make_unique<openai_proxy_backend>("sglang", cfg.url, cfg.key);
        case 2:
            return std::make_unique<openai_proxy_backend>("vllm", cfg.url, cfg.key);
        default:
            return nullptr;
    }
}

}  // namespace quellix
