/*
 * Serves canned completions over HTTP or TLS from a background thread and keeps a copy of each
 * request that reaches a handler. The three routes share one handler, which picks the answer from
 * the engine's mode, the path and the body. The event list that tests compare against is also the
 * source of the streamed text, so the two cannot drift apart. A mutex guards the recorded requests
 * and the release flag, because handlers run on the server's threads while the test calls in from
 * its own.
 */
#include "fake_engine.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes {

using ordered_json = nlohmann::ordered_json;

namespace {

// Fixed rather than read from the clock, so that a streamed event equals the one expected_events()
// builds at another moment.
constexpr long long k_created = 1700000000;

// The counts are constant and do not follow opts_.pieces; 3 completion tokens match the three
// default pieces.
ordered_json usage_json() {
    ordered_json u;
    u["prompt_tokens"]     = 3;
    u["completion_tokens"] = 3;
    u["total_tokens"]      = 6;
    return u;
}

}  // namespace

std::string received_request::header(const std::string & name) const {
    // The headers are a multimap, so a repeated name yields just one of its values here; count()
    // shows the repetition.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

size_t received_request::count(const std::string & name) const {
    return headers.count(name);
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. Nothing
// reserves the port after the close. When a socket call fails the result is port 1.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = 0;
    socklen_t len        = sizeof(addr);
    int       port       = 1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

fake_engine::fake_engine(engine_options opts) : opts_(std::move(opts)) {
    if (opts_.mode == engine_mode::refused) {
        // No server or thread exists in this mode, so the destructor has to check for both.
        port_ = unused_port();
        return;
    }
    if (!opts_.cert_file.empty()) {
        server_ = std::make_unique<httplib::SSLServer>(opts_.cert_file.c_str(), opts_.key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("fake engine: server could not be set up");
    }
    auto h = [this](const httplib::Request & req, httplib::Response & res) { handle(req, res); };
    server_->Get("/health", h);
    server_->Post("/v1/chat/completions", h);
    server_->Post("/v1/completions", h);
    // Binding happens here and not on the thread, so the port is known, and a failure can be
    // thrown, before the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake engine: no port on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Without this wait, a stop() that follows at once could come before the server runs.
    server_->wait_until_ready();
}

fake_engine::~fake_engine() {
    // Wakes a stream that is still held after its first event; otherwise the join below could wait
    // out the hold of up to 10 seconds.
    release();
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string fake_engine::url() const {
    return std::string(opts_.cert_file.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<received_request> fake_engine::requests() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return requests_;
}

void fake_engine::release() {
    std::lock_guard<std::mutex> lk(mutex_);
    // Stays set, so streams that start later are not held at all.
    released_ = true;
    release_cv_.notify_all();
}

// Builds the events in sending order: a role chunk for chat only, one chunk per piece, the "stop"
// chunk, then the optional usage chunk and terminator. With the default options that makes 6
// events for chat, 7 with usage, and 5 for a text completion. ordered_json keeps members in
// insertion order, so the bytes are the same on each call.
std::vector<std::string> fake_engine::expected_events(bool chat, bool usage) const {
    std::vector<std::string> out;
    auto                     chunk = [&](const ordered_json & choice) {
        ordered_json ev;
        ev["id"]      = chat ? "chatcmpl-fake" : "cmpl-fake";
        ev["object"]  = chat ? "chat.completion.chunk" : "text_completion";
        ev["created"] = k_created;
        ev["model"]   = opts_.model;
        ev["choices"] = ordered_json::array({ choice });
        out.push_back("data: " + ev.dump() + "\n\n");
    };
    auto choice = [&](const ordered_json & delta_or_text, const ordered_json & finish) {
        ordered_json c;
        c["index"] = 0;
        if (chat) {
            c["delta"] = delta_or_text;
        } else {
            c["text"]     = delta_or_text;
            c["logprobs"] = nullptr;
        }
        c["finish_reason"] = finish;
        return c;
    };
    if (chat) {
        chunk(choice(ordered_json{ { "role", "assistant" } }, nullptr));
    }
    for (const auto & p : opts_.pieces) {
        chunk(chat ? choice(ordered_json{ { "content", p } }, nullptr) : choice(p, nullptr));
    }
    chunk(chat ? choice(ordered_json::object(), "stop") : choice("", "stop"));
    if (usage) {
        ordered_json ev;
        ev["id"]      = chat ? "chatcmpl-fake" : "cmpl-fake";
        ev["object"]  = chat ? "chat.completion.chunk" : "text_completion";
        ev["created"] = k_created;
        ev["model"]   = opts_.model;
        ev["choices"] = ordered_json::array();
        ev["usage"]   = usage_json();
        out.push_back("data: " + ev.dump() + "\n\n");
    }
    if (opts_.send_done) {
        out.push_back("data: [DONE]\n\n");
    }
    return out;
}

std::string fake_engine::stream_text(bool chat, bool usage) const {
    std::string text = opts_.preamble;
    for (const auto & ev : expected_events(chat, usage)) {
        if (opts_.mode == engine_mode::crlf_stream) {
            // Only the two closing newlines need replacing: dump() escapes newlines inside
            // strings, so an event has no others. The preamble is sent as it stands.
            text += ev.substr(0, ev.size() - 2) + "\r\n\r\n";
        } else {
            text += ev;
        }
    }
    return text;
}

void fake_engine::handle(const httplib::Request & req, httplib::Response & res) {
    {
        // Recorded before any answer is sent, so a client that has its reply will find the request
        // in requests().
        std::lock_guard<std::mutex> lk(mutex_);
        requests_.push_back({ req.method, req.path, req.headers, req.body });
    }
    // Tested before the path, so "/health" fails as well in this mode; in the unparsable mode it
    // still answers ok.
    if (opts_.mode == engine_mode::error_status) {
        res.status = opts_.error_status;
        res.set_content(opts_.error_body, "application/json");
        return;
    }
    if (req.path == "/health") {
        res.set_content("{\"status\":\"ok\"}", "application/json");
        return;
    }
    const bool   chat = req.path == "/v1/chat/completions";
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, and the
    // request is then answered as not streaming. The same goes for a "stream" member that is not a
    // boolean.
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    const bool   stream =
        body.is_object() && body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();

    if (opts_.mode == engine_mode::unparsable) {
        res.set_content(stream ? "this is not an event stream\n" : "this is not json",
                        stream ? "text/event-stream" : "application/json");
        return;
    }
    if (!stream) {
        std::string text;
        for (const auto & p : opts_.pieces) {
            text += p;
        }
        ordered_json ans;
        ans["id"]      = chat ? "chatcmpl-fake" : "cmpl-fake";
        ans["object"]  = chat ? "chat.completion" : "text_completion";
        ans["created"] = k_created;
        ans["model"]   = opts_.model;
        ordered_json choice;
        choice["index"] = 0;
        if (chat) {
            choice["message"] = ordered_json{ { "role", "assistant" }, { "content", text } };
        } else {
            choice["text"]     = text;
            choice["logprobs"] = nullptr;
        }
        choice["finish_reason"] = "stop";
        ans["choices"]          = ordered_json::array({ choice });
        ans["usage"]            = usage_json();
        res.set_content(ans.dump(), "application/json");
        return;
    }

    const auto options = body.is_object() ? body.find("stream_options") : body.end();
    const bool usage   = body.is_object() && options != body.end() && options->is_object() &&
                       options->contains("include_usage") && (*options)["include_usage"] == true;
    const std::string text = stream_text(chat, usage);
    // Length of the text up to the end of the first event, used for the hold. CRLF endings add 2
    // bytes: a 4-byte preamble and a 100-byte event give 104, or 106 with CRLF.
    const size_t      first =
        opts_.preamble.size() + expected_events(chat).front().size() + (opts_.mode == engine_mode::crlf_stream ? 2 : 0);
    res.set_header("Cache-Control", "no-cache");
    // The provider runs after handle() has returned, so it holds its own copies of text and first.
    res.set_chunked_content_provider("text/event-stream", [this, text, first](size_t, httplib::DataSink & sink) {
        const size_t step =
            opts_.mode == engine_mode::split_lines ? std::max<size_t>(1, opts_.split_size) : text.size();
        size_t at = 0;
        if (opts_.hold_after_first_event) {
            // Written in one go even in split mode; the loop then carries on from this offset.
            sink.write(text.data(), first);
            at = first;
            std::unique_lock<std::mutex> lk(mutex_);
            // wait_for gives up the mutex while it sleeps, so release() can take it. The result is
            // true if released_ was set before the timeout, also when that happened before the
            // wait began; after a timeout the stream still continues.
            released_in_time_ = release_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return released_; });
        }
        for (; at < text.size(); at += step) {
            if (!sink.write(text.data() + at, std::min(step, text.size() - at))) {
                return false;
            }
        }
        sink.done();
        return true;
    });
}

}  // namespace fakes
