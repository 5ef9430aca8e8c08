#include "proxy_backend.h"

#include "json_depth.h"

#include <cpp-httplib/httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quellix {

namespace {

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

// The value of a "data" field line of an event stream: the text after
// "data:", less the one space that may follow the colon ("data" alone is the
// field with an empty value). False for every other line: event names, ids,
// comments, other fields.
bool data_field(std::string_view line, std::string_view & value) {
    if (!starts_with(line, "data")) {
        return false;
    }
    std::string_view rest = line.substr(4);
    if (rest.empty()) {
        value = rest;
        return true;
    }
    if (rest.front() != ':') {
        return false;  // another field whose name begins with "data"
    }
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    value = rest;
    return true;
}

// The body of an engine's answer whose status is not 200: its first bytes,
// up to a bound, and whether more came. What is kept goes to the client in
// the error object; the rest is not read.
class error_body {
  public:
    explicit error_body(std::size_t max) : max_(max) {}
    // False once the bound is passed: nothing more is wanted.
    bool take(const char * data, std::size_t size) {
        const std::size_t room = max_ - std::min(max_, text_.size());
        text_.append(data, std::min(size, room));
        cut_ = cut_ || size > room;
        return !cut_;
    }
    // {"error": "<name> returned <status>", "body": <the bytes kept>}, and
    // "body_truncated": true when the engine sent more than was kept.
    ordered_json error(const std::string & name, int status) const {
        ordered_json err;
        err["error"] = name + " returned " + std::to_string(status);
        err["body"]  = text_;
        if (cut_) {
            err["body_truncated"] = true;
        }
        return err;
    }

  private:
    std::size_t max_;
    std::string text_;
    bool        cut_ = false;
};

}  // namespace

const char * engine_route_path(engine_route route) {
    return route == engine_route::text ? "/v1/completions" : "/v1/chat/completions";
}

// ---------------------------------------------------------------------------
// event_line_splitter

namespace {

// One line without its trailing '\r'.
std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

bool event_line_splitter::within_bound(std::size_t bytes, char last) const {
    return bytes - (bytes > 0 && last == '\r' ? 1 : 0) <= max_line_;
}

event_line_splitter::outcome event_line_splitter::feed(const char * data, std::size_t size, const line_fn & on_line) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            // A piece that ends in a carriage return may be followed by its
            // line feed: that return is not counted yet.
            if (rest.size() > SIZE_MAX - partial_.size() || !within_bound(partial_.size() + rest.size(), rest.back())) {
                clear();
                return outcome::too_long;
            }
            // Grown by hand so that the held piece never takes more than
            // twice its bound, whatever the library's growth step.
            if (partial_.size() + rest.size() > partial_.capacity()) {
                const std::size_t most = max_line_ == SIZE_MAX ? SIZE_MAX : max_line_ + 1;
                partial_.reserve(std::min(most, std::max(partial_.capacity() * 2, partial_.size() + rest.size())));
            }
            partial_.append(rest);
            return outcome::more;
        }
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        const char last = !line.empty() ? line.back() : !partial_.empty() ? partial_.back() : '\0';
        if (line.size() > SIZE_MAX - partial_.size() || !within_bound(partial_.size() + line.size(), last)) {
            clear();
            return outcome::too_long;
        }
        bool go_on = true;
        if (!partial_.empty()) {
            partial_.append(line);
            const std::string whole = std::move(partial_);
            partial_.clear();
            const std::string_view l = without_cr(whole);
            go_on                    = l.empty() || on_line(l);
        } else {
            const std::string_view l = without_cr(line);
            go_on                    = l.empty() || on_line(l);
        }
        if (!go_on) {
            return outcome::stopped;
        }
    }
    return outcome::more;
}

std::string_view event_line_splitter::held() const {
    return without_cr(partial_);
}

void event_line_splitter::clear() {
    std::string().swap(partial_);
}

// ---------------------------------------------------------------------------
// exchange_watcher

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Why an exchange was ended before its engine finished.
enum class stop_reason : int {
    none,
    shutdown,      // the run's stop flag was cleared
    client_gone,   // the client hook said so
    line_timeout,  // no whole line within the read time-out
};

// One exchange in flight, as its own thread and the watcher share it.
struct watched_exchange {
    std::shared_ptr<httplib::ClientImpl> client;
    const client_gone_fn *               client_gone = nullptr;  // null or empty: none
    std::atomic<int64_t>                 deadline_ms{ 0 };       // next whole line due (steady ms); 0: none
    std::atomic<stop_reason>             stopped{ stop_reason::none };

    // Marks the exchange ended (the first reason stays).
    void stop(stop_reason why) {
        stop_reason expected = stop_reason::none;
        stopped.compare_exchange_strong(expected, why);
    }
};

// Polls the exchanges in flight every 100 ms. Its mutex guards the list and
// is held while a client hook is called, so that an exchange that has left
// the list is never polled again; the sockets are shut down after it is
// released (a client still connecting holds its own lock for up to the
// connect time-out).
class exchange_watcher {
  public:
    explicit exchange_watcher(const std::atomic<bool> * running) : running_(running) {}
    ~exchange_watcher() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Any thread. Starts the watcher thread on first use; an exchange still
    // ends at its read time-outs when no thread can be had.
    void add(watched_exchange * ex) {
        std::lock_guard<std::mutex> lk(mutex_);
        live_.push_back(ex);
        if (!started_) {
            started_ = true;
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::exception & e) {
                std::fprintf(stderr, "[backend] no watcher thread (%s): exchanges end at their time-outs only\n",
                             e.what());
            }
        }
    }

    void remove(watched_exchange * ex) {
        std::lock_guard<std::mutex> lk(mutex_);
        live_.erase(std::remove(live_.begin(), live_.end(), ex), live_.end());
    }

    bool stopping() const { return running_ && !running_->load(std::memory_order_acquire); }

  private:
    void loop() {
        std::vector<std::shared_ptr<httplib::ClientImpl>> to_stop;
        std::unique_lock<std::mutex>                      lk(mutex_);
        while (!quit_) {
            cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return quit_; });
            if (quit_) {
                break;
            }
            const bool    shutdown = stopping();
            const int64_t now      = steady_ms();
            for (watched_exchange * ex : live_) {
                if (shutdown) {
                    ex->stop(stop_reason::shutdown);
                } else {
                    const int64_t due = ex->deadline_ms.load();
                    if (due != 0 && now > due) {
                        ex->stop(stop_reason::line_timeout);
                    } else if (ex->client_gone && *ex->client_gone && (*ex->client_gone)()) {
                        ex->stop(stop_reason::client_gone);
                    }
                }
                // Again at every tick while the exchange is in flight: a stop
                // that came before its request was sent did not reach it.
                if (ex->stopped.load() != stop_reason::none) {
                    to_stop.push_back(ex->client);
                }
            }
            lk.unlock();
            for (auto & c : to_stop) {
                c->stop();
            }
            to_stop.clear();
            lk.lock();
        }
    }

    const std::atomic<bool> *       running_;
    std::mutex                      mutex_;  // guards the four below
    std::condition_variable         cv_;
    std::vector<watched_exchange *> live_;
    bool                            quit_    = false;
    bool                            started_ = false;
    std::thread                     thread_;
};

namespace {

// An exchange's place in the watch, for the life of one call.
class watch_scope {
  public:
    watch_scope(exchange_watcher & w, std::shared_ptr<httplib::ClientImpl> client, const client_gone_fn & gone)
        : watcher_(w) {
        ex_.client      = std::move(client);
        ex_.client_gone = &gone;
        watcher_.add(&ex_);
        if (watcher_.stopping()) {
            ex_.stop(stop_reason::shutdown);
        }
    }
    ~watch_scope() { watcher_.remove(&ex_); }
    watch_scope(const watch_scope &)             = delete;
    watch_scope & operator=(const watch_scope &) = delete;

    watched_exchange & exchange() { return ex_; }
    stop_reason        stopped() const { return ex_.stopped.load(); }
    // The exchange's own check, between the watcher's ticks.
    bool ended() {
        if (ex_.stopped.load() == stop_reason::none && watcher_.stopping()) {
            ex_.stop(stop_reason::shutdown);
        }
        return ex_.stopped.load() != stop_reason::none;
    }

  private:
    exchange_watcher & watcher_;
    watched_exchange   ex_;
};

constexpr const char * k_shutting_down = "the server is shutting down";

// A client for one exchange. TLS clients verify the engine's certificate and
// host name against the system store; verification is never switched off.
std::shared_ptr<httplib::ClientImpl> make_client(const std::string & host, int port, bool tls,
                                                 const proxy_limits & limits, int read_timeout_s) {
    std::shared_ptr<httplib::ClientImpl> cli;
    if (tls) {
        auto ssl = std::make_shared<httplib::SSLClient>(host, port);
        ssl->enable_server_certificate_verification(true);
        ssl->enable_server_hostname_verification(true);
        cli = std::move(ssl);
    } else {
        cli = std::make_shared<httplib::ClientImpl>(host, port);
    }
    cli->set_connection_timeout(limits.connect_timeout_s, 0);
    cli->set_read_timeout(read_timeout_s, 0);
    cli->set_write_timeout(limits.write_timeout_s, 0);
    return cli;
}

httplib::Request engine_request(engine_route route, const std::string & api_key, std::string body) {
    httplib::Request req;
    req.method = "POST";
    req.path   = engine_route_path(route);
    req.set_header("Content-Type", "application/json");
    if (!api_key.empty()) {
        req.set_header("Authorization", "Bearer " + api_key);
    }
    req.body = std::move(body);
    return req;
}

}  // namespace

// ---------------------------------------------------------------------------
// openai_proxy_backend

openai_proxy_backend::openai_proxy_backend(std::string name, std::string url, std::string key,
                                           const std::atomic<bool> * running, proxy_limits limits)
    : name_(std::move(name)), url_(std::move(url)), api_key_(std::move(key)), limits_(limits),
      watcher_(std::make_unique<exchange_watcher>(running)) {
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

openai_proxy_backend::~openai_proxy_backend() = default;

ordered_json openai_proxy_backend::complete(const ordered_json & request, engine_route route,
                                            const client_gone_fn & client_gone) const {
    auto        cli = make_client(host_, port_, tls_, limits_, limits_.read_timeout_s);
    watch_scope watch(*watcher_, cli, client_gone);
    if (watch.ended()) {
        return ordered_json{ { "error", k_shutting_down } };
    }

    httplib::Request req = engine_request(route, api_key_, engine_body(request, false));
    std::string      body;
    error_body       failed_body(limits_.max_error_body_bytes);
    int              status    = 0;
    bool             too_large = false;
    req.response_handler       = [&](const httplib::Response & r) {
        status = r.status;
        return !watch.ended();
    };
    req.content_receiver = [&](const char * data, size_t size, size_t, size_t) {
        if (watch.ended()) {
            return false;
        }
        if (status != 200) {
            return failed_body.take(data, size);  // enough of an error's body is kept
        }
        if (size > limits_.max_answer_bytes - std::min(limits_.max_answer_bytes, body.size())) {
            too_large = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    auto res = cli->send(req);

    switch (watch.stopped()) {
        case stop_reason::shutdown:
            return ordered_json{ { "error", k_shutting_down } };
        case stop_reason::client_gone:
            return ordered_json{ { "error", "the client is gone" } };
        default:
            break;
    }
    if (too_large) {
        return ordered_json{ { "error", name_ + " sent an answer of more than " +
                                            std::to_string(limits_.max_answer_bytes) + " bytes" } };
    }
    // An error status is reported with the start of its body, also when the
    // rest was left unread or the connection broke off under it.
    if (status != 0 && status != 200) {
        return failed_body.error(name_, status);
    }
    // A torn body (the connection closed or reset before the declared end)
    // is no answer.
    if (!res) {
        return ordered_json{ { "error", name_ + " connection failed" } };
    }
    ordered_json parsed = parse_json_bounded(body);
    if (parsed.is_discarded()) {
        return ordered_json{ { "error", "Failed to parse " + name_ + " response" } };
    }
    return parsed;
}

stream_result openai_proxy_backend::stream(const ordered_json & request, const chunk_fn & on_chunk, engine_route route,
                                           const client_gone_fn & client_gone) const {
    stream_result out;
    std::string   model;
    std::string   content;
    ordered_json  usage;

    auto summarise = [&] {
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
        return std::move(out);
    };

    auto        cli = make_client(host_, port_, tls_, limits_, limits_.read_timeout_s);
    watch_scope watch(*watcher_, cli, client_gone);
    if (watch.ended()) {
        out.error = ordered_json{ { "error", k_shutting_down } };
        return summarise();
    }

    httplib::Request req = engine_request(route, api_key_, engine_body(request, true));

    const int64_t       line_ms = int64_t{ limits_.read_timeout_s } * 1000;
    int                 status  = 0;
    error_body          failed_body(limits_.max_error_body_bytes);  // of an answer that is not 200
    bool                too_long  = false;
    bool                timed_out = false;
    event_line_splitter lines(limits_.max_event_bytes);
    event_reader        reader;
    watched_exchange &  ex = watch.exchange();
    ex.deadline_ms.store(steady_ms() + line_ms);

    const std::string done_event = "data: [DONE]\n\n";
    auto              forward    = [&](const std::string & text) {
        ++out.events;
        if (!on_chunk(text)) {
            out.client_gone = true;
            return false;
        }
        return true;
    };
    auto on_line = [&](std::string_view line) {
        ex.deadline_ms.store(steady_ms() + line_ms);
        std::string_view payload;
        if (!data_field(line, payload)) {
            return true;  // event names, ids, comments
        }
        if (payload == "[DONE]") {
            out.done = true;
            forward(done_event);
            return false;  // the answer is complete: nothing after it is read
        }
        // Every event reaches the client in one form, "data: " and its payload.
        std::string event;
        event.reserve(payload.size() + 8);
        event.append("data: ").append(payload).append("\n\n");
        if (!forward(event)) {
            return false;
        }
        read_event(reader, payload, model, content, usage);
        return true;
    };

    req.response_handler = [&](const httplib::Response & r) {
        status = r.status;
        return !watch.ended();
    };
    req.content_receiver = [&](const char * data, size_t size, size_t, size_t) {
        if (watch.ended()) {
            return false;
        }
        if (status != 200) {
            return failed_body.take(data, size);  // enough of an error's body is kept
        }
        // A trickle of bytes does not keep the exchange alive: each whole
        // line must come within the read time-out (the watcher checks the
        // same between pieces).
        if (steady_ms() > ex.deadline_ms.load()) {
            timed_out = true;
            return false;
        }
        switch (lines.feed(data, size, on_line)) {
            case event_line_splitter::outcome::more:
                return true;
            case event_line_splitter::outcome::stopped:
                return false;
            case event_line_splitter::outcome::too_long:
                too_long = true;
                return false;
        }
        return false;
    };

    auto res = cli->send(req);
    ex.deadline_ms.store(0);

    // A body that ended right after "data: [DONE]" without its line feed
    // still ended whole.
    std::string_view held_payload;
    if (!out.done && !out.client_gone && !too_long && res && status == 200 && data_field(lines.held(), held_payload) &&
        held_payload == "[DONE]") {
        out.done = true;
        forward(done_event);
    }
    lines.clear();

    const stop_reason why = watch.stopped();
    if (out.done) {
        // complete; whatever came after the terminator was not read
    } else if (out.client_gone || why == stop_reason::client_gone) {
        out.client_gone = true;
    } else if (why == stop_reason::shutdown) {
        out.error = ordered_json{ { "error", k_shutting_down } };
    } else if (status == 0) {
        out.error = ordered_json{ { "error", name_ + " connection failed" } };
    } else if (status != 200) {
        out.error = failed_body.error(name_, status);
    } else if (too_long) {
        out.error = ordered_json{ { "error", name_ + " sent an event of more than " +
                                                 std::to_string(limits_.max_event_bytes) + " bytes" } };
    } else if (timed_out || why == stop_reason::line_timeout) {
        out.error = ordered_json{ { "error", name_ + " sent no complete event in " +
                                                 std::to_string(limits_.read_timeout_s) + " s" } };
    } else if (!res) {
        out.error = ordered_json{ { "error", name_ + " connection failed" } };  // broke off or reset mid-answer
    } else if (out.events == 0) {
        out.error = ordered_json{ { "error", "Failed to parse " + name_ + " response" } };
    } else {
        out.error = ordered_json{ { "error", name_ + " stream ended without [DONE]" } };
    }
    return summarise();
}

bool openai_proxy_backend::healthy() const {
    auto cli = make_client(host_, port_, tls_, limits_, health_timeout_s);
    auto res = cli->Get("/health");
    return res && res->status == 200;
}

std::unique_ptr<backend> make_proxy_backend(const proxy_backend_config & cfg) {
    switch (cfg.kind) {
        case 1:
            return std::make_unique<openai_proxy_backend>("sglang", cfg.url, cfg.key, cfg.running, cfg.limits);
        case 2:
            return std::make_unique<openai_proxy_backend>("vllm", cfg.url, cfg.key, cfg.running, cfg.limits);
        default:
            return nullptr;
    }
}

}  // namespace quellix
