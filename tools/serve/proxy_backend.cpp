/*
 * Sends completion requests to an engine and turns the reply into one JSON value or a series of
 * forwarded events. The constructor splits the URL into host, port and TLS flag; the request
 * methods read those members and open their own client through make_client. In a streamed call,
 * body pieces pass from the HTTP client through the line splitter to a local handler, which
 * forwards each "data: " line to the callback before read_event extracts the model and text for
 * the summary. Failed exchanges come back as JSON objects with an "error" member.
 */
#include "proxy_backend.h"

#include <cpp-httplib/httplib.h>

#include <cstdio>
#include <utility>

namespace quellix {

namespace {

// The read bound covers each wait for data, not the whole answer, so a generation may run longer
// than 120 s as long as bytes keep arriving.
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
    // A request that is not an object is sent as it stands: indexing an array or a string by key
    // would throw.
    if (body.is_object()) {
        body["stream"] = stream;
    }
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A member of an engine event, or null when it is absent or of another type.
const ordered_json * member(const ordered_json & obj, const char * key) {
    if (!obj.is_object()) {
        return nullptr;
    }
    auto it = obj.find(key);
    // The pointer refers into obj, so it must not outlive the parsed document.
    return it == obj.end() ? nullptr : &*it;
}

// Takes what the summary keeps from one "data: " payload: the model and the
// first choice's delta content. Anything of another shape is passed over.
void read_event(std::string_view payload, std::string & model, std::string & content) {
    // With exceptions off, malformed JSON gives a discarded value, so a bad payload cannot throw
    // out of the HTTP client's receive callback.
    ordered_json ev = ordered_json::parse(payload.begin(), payload.end(), nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) {
        return;
    }
    if (const auto * m = member(ev, "model"); m && m->is_string()) {
        // The last model seen wins, whereas content below accumulates over the events.
        model = m->get<std::string>();
    }
    const auto * choices = member(ev, "choices");
    // Empty containers must be ruled out here, because taking element 0 or front() of one is
    // undefined.
    if (!choices || choices->is_null() || ((choices->is_array() || choices->is_object()) && choices->empty())) {
        return;
    }
    // An object yields the value of its first member. A scalar is passed on as it is, and member()
    // then returns null for it.
    const ordered_json & first = choices->is_array() ? (*choices)[0] : choices->is_object() ? choices->front() : *choices;
    const auto *         delta = member(first, "delta");
    if (!delta || !delta->is_object()) {
        return;
    }
    if (const auto * c = member(*delta, "content"); c && c->is_string()) {
        content += c->get_ref<const std::string &>();
    }
}

}  // namespace

const char * engine_route_path(engine_route route) {
    return route == engine_route::text ? "/v1/completions" : "/v1/chat/completions";
}

// ---------------------------------------------------------------------------
// event_line_splitter

void event_line_splitter::feed(const char * data, std::size_t size, const line_fn & on_line) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            // No line end yet: the bytes are copied, since the caller's buffer is only good for
            // this call. For example, "data: a\r" is held here; when "\ndata: b\n" follows, the
            // empty text before its line feed completes the held line, "data: a" is handed on
            // without its carriage return, and "data: b" then goes out straight from the new
            // piece.
            partial_.append(rest);
            return;
        }
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        if (!partial_.empty()) {
            partial_.append(line);
            // The held text moves to a local that backs the view during the callback. The explicit
            // clear() matters because a moved-from string has unspecified contents, and the next
            // line must start from nothing.
            std::string whole = std::move(partial_);
            partial_.clear();
            std::string_view w(whole);
            if (!w.empty() && w.back() == '\r') {
                w.remove_suffix(1);
            }
            if (!w.empty()) {
                on_line(w);
            }
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            on_line(line);
        }
    }
}

void event_line_splitter::finish(const line_fn & on_line) {
    if (partial_.empty()) {
        return;
    }
    // What is left had no line feed after it; it is handed on as a last line under the same
    // carriage return and empty-line rules as in feed. Calling this again does nothing, as the
    // buffer is then empty.
    std::string whole = std::move(partial_);
    partial_.clear();
    std::string_view w(whole);
    if (!w.empty() && w.back() == '\r') {
        w.remove_suffix(1);
    }
    if (!w.empty()) {
        on_line(w);
    }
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
    // SSLClient derives from ClientImpl, so both kinds fit one pointer type and callers need not
    // know which they hold.
    std::unique_ptr<httplib::ClientImpl> cli;
    if (tls) {
        auto ssl = std::make_unique<httplib::SSLClient>(host, port);
        ssl->enable_server_certificate_verification(true);
        ssl->enable_server_hostname_verification(true);
        cli = std::move(ssl);
    } else {
        cli = std::make_unique<httplib::ClientImpl>(host, port);
    }
    // The parameter hides the constant of the same name, which is how the health check gets its
    // shorter bound. The second argument is microseconds.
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
    // Without a response the result is empty and must not be dereferenced, so this test comes
    // before the status is read.
    if (!res) {
        return ordered_json{{"error", name_ + " connection failed"}};
    }
    // Only 200 counts as success; another 2xx status also becomes an error object, its body kept
    // as unparsed text.
    if (res->status == 200) {
        ordered_json parsed = ordered_json::parse(res->body, nullptr, false);
        if (parsed.is_discarded()) {
            return ordered_json{{"error", "Failed to parse " + name_ + " response"}};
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
    // Stays 0 until the response handler runs, which lets the code after send() tell a missing
    // answer from an error status.
    int                 status = 0;
    std::string         error_body;  // the body of an answer that is not 200
    event_line_splitter lines;

    auto on_line = [&](std::string_view line) {
        // Tested before the general prefix, which it also matches, so the terminator never reaches
        // read_event. It counts as an event, so a stream holding only the terminator is not
        // reported as unparsable.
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
        // Forwarding comes before parsing, so an event whose JSON cannot be read still reaches the
        // client and is only missing from the summary.
        on_chunk(event);
        read_event(line.substr(6), model, content);
    };

    // Runs once the headers are in and before the body arrives, so the receiver below can rely on
    // status to choose between event lines and error text.
    req.response_handler = [&](const httplib::Response & r) {
        status = r.status;
        return true;
    };
    // With a receiver set, the client does not fill the response's own body, so an error body has
    // to be collected by hand.
    req.content_receiver = [&](const char * data, size_t size, size_t, size_t) {
        if (status == 200) {
            lines.feed(data, size, on_line);
        } else {
            error_body.append(data, size);
        }
        return true;
    };

    // Blocks until the exchange ends. The handlers run inside this call and capture locals by
    // reference, so those locals must stay alive until it returns.
    auto res = cli->send(req);
    if (status == 200) {
        lines.finish(on_line);
    }

    // The order decides which error is reported: no status at all, then a status other than 200,
    // then a 200 answer that broke off, then one that ended normally without an event. If none
    // applies, error stays null.
    if (status == 0) {
        out.error = ordered_json{{"error", name_ + " connection failed"}};
    } else if (status != 200) {
        out.error["error"] = name_ + " returned " + std::to_string(status);
        out.error["body"]  = error_body;
    } else if (!res) {
        out.error = ordered_json{{"error", name_ + " connection failed"}};  // broke off mid-answer
    } else if (out.events == 0) {
        out.error = ordered_json{{"error", "Failed to parse " + name_ + " response"}};
    }

    ordered_json message;
    message["role"]    = "assistant";
    message["content"] = content;
    ordered_json choice;
    choice["message"]       = std::move(message);
    choice["finish_reason"] = "stop";
    out.summary["model"]    = model;
    out.summary["choices"]  = ordered_json::array({std::move(choice)});
    return out;
}

bool openai_proxy_backend::healthy() const {
    auto cli = make_client(host_, port_, tls_, health_timeout_s);
    // The short bound keeps a silent engine from holding the caller for the 120 s allowed to
    // completions.
    auto res = cli->Get("/health");
    return res && res->status == 200;
}

std::unique_ptr<backend> make_proxy_backend(const proxy_backend_config & cfg) {
    // The two kinds differ only in the name, which shows up in the log line and the error texts.
    // Callers must check for null before using the result.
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
