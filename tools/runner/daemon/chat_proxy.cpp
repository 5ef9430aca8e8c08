// The daemon's chat proxy: body checks, the engine child for the named model,
// the Ollama request rewrite, the forwarded post and the Ollama answer.
#include "daemon_routes.h"
#include "engine_process.h"
#include "json_scan.h"
#include "request_json.h"
#include "request_name.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <initializer_list>
#include <vector>

namespace {

bool starts_with(const std::string & s, const char * prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string now_utc() {
    return format_model_time(std::time(nullptr));
}

// One post to the child, which may wait up to `seconds` for each piece of
// the answer; null when no answer came, `timed_out` set when the wait ran out.
// (The library reports a read that timed out like any failed read: a failure
// after the whole bound is taken for one.)
httplib::Result post_to_child(int port, const std::string & route, const std::string & body, int seconds,
                              bool & timed_out) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(seconds, 0);
    const auto began = std::chrono::steady_clock::now();
    auto       r     = cli.Post(route, body, k_json);
    timed_out        = !r && (r.error() == httplib::Error::Timeout ||
                       (r.error() == httplib::Error::Read &&
                        std::chrono::steady_clock::now() - began >= std::chrono::seconds(seconds)));
    return r;
}

std::string state_model_json(daemon_state & state) {
    std::lock_guard<std::mutex> lk(state.lock);
    if (!state.model_name.empty()) {
        return json_escape(state.model_name);
    }
    std::string  file  = state.model_path;
    const size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) {
        file = file.substr(slash + 1);
    }
    const size_t dot = file.rfind('.');
    return json_escape(dot == std::string::npos ? file : file.substr(0, dot));
}

// The media a request carries, found by walking its JSON (without building
// it): the SAX parser holds one value at a time and nothing recurses, so a
// body of any nesting is walked in linear time. Levels below k_max_levels
// are walked but not matched (no media member lies that deep).
class media_scan : public nlohmann::json_sax<nlohmann::json> {
  public:
    request_media found = request_media::none;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool string(string_t & val) override {
        // A content part's "type".
        if (at({ "messages", "[]", "content", "[]", "type" })) {
            if (val == "image_url" || val == "input_image" || val == "image") {
                found = request_media::image;
            } else if (val == "input_audio") {
                found = request_media::audio;
            }
        }
        return value();
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t & k) override {
        if (deeper_ == 0 && !stack_.empty()) {
            stack_.back().key = k;
            // A content part's own member of that kind.
            if (at({ "messages", "[]", "content", "[]", "image_url" }) ||
                at({ "messages", "[]", "content", "[]", "input_image" })) {
                found = request_media::image;
            } else if (at({ "messages", "[]", "content", "[]", "input_audio" })) {
                found = request_media::audio;
            }
        }
        return found == request_media::none;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

  private:
    static constexpr size_t k_max_levels = 16;
    struct level {
        bool        object;
        std::string key;  // objects: the member being read
    };
    std::vector<level> stack_;
    size_t             deeper_ = 0;  // levels below k_max_levels

    // True when the levels read so far are exactly `path`: "[]" for an array,
    // a member name for an object.
    bool at(std::initializer_list<const char *> path) const {
        if (deeper_ != 0 || stack_.size() != path.size()) {
            return false;
        }
        size_t i = 0;
        for (const char * step : path) {
            const level & l = stack_[i++];
            if (l.object ? l.key != step : std::string("[]") != step) {
                return false;
            }
        }
        return true;
    }
    // Every value (a container at its start): one inside an "images" array
    // (Ollama's, of the request or of a message) means an image.
    bool value() {
        if (at({ "images", "[]" }) || at({ "messages", "[]", "images", "[]" })) {
            found = request_media::image;
        }
        return found == request_media::none;
    }
    bool open(bool object) {
        if (!value()) {
            return false;
        }
        if (deeper_ > 0 || stack_.size() == k_max_levels) {
            ++deeper_;
        } else {
            stack_.push_back({ object, std::string() });
        }
        return true;
    }
    bool close() {
        if (deeper_ > 0) {
            --deeper_;
        } else if (!stack_.empty()) {
            stack_.pop_back();
        }
        return true;
    }
};

// The status a client gets for the engine's answer: the engine's own,
// except that an error the engine itself marks as the request's fault (the
// top-level error object's "type" "invalid_request_error", or its "code"
// from 400 to 499) is no server failure, whatever status carried it.
int client_status(int status, const std::string & answer) {
    if (status < 500) {
        return status;
    }
    nlohmann::json doc;
    if (!read_engine_answer(answer, doc)) {
        return status;
    }
    const auto error = doc.find("error");
    if (error == doc.end() || !error->is_object()) {
        return status;  // an error given as text names no code
    }
    const auto code = error->find("code");
    if (code != error->end() && code->is_number_integer()) {
        const int64_t c = code->get<int64_t>();
        if (c >= 400 && c < 500) {
            return (int) c;
        }
    }
    const auto type = error->find("type");
    return type != error->end() && type->is_string() && type->get<std::string>() == "invalid_request_error" ? 400
                                                                                                            : status;
}

// The reason a generation limit is refused ("" when it is none or absent):
// a whole number from 0 to 2147483647, as the engine counts tokens.
std::string limit_refusal(const request_members & members, const char * key) {
    const auto it = members.find(key);
    if (it == members.end() || it->is_null()) {
        return std::string();
    }
    const std::string range = std::string(key) + " is out of range: a whole number from 0 to 2147483647 is expected";
    if (!it->is_number()) {
        return std::string(key) + " must be a number";
    }
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>() > INT32_MAX ? range : std::string();
    }
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v < 0 ? std::string(key) + " must be >= 0" : (v > INT32_MAX ? range : std::string());
    }
    const double v = it->get<double>();
    if (v < 0) {
        return std::string(key) + " must be >= 0";
    }
    return v != std::floor(v) || v > INT32_MAX ? range : std::string();
}

// The reason a temperature is refused ("" when it is none or absent).
std::string temperature_refusal(const request_members & members) {
    const auto it = members.find("temperature");
    if (it == members.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_number()) {
        return "temperature must be a number";
    }
    return it->get<double>() < 0.0 ? "temperature must be >= 0" : std::string();
}

// What failed when no engine child could be had for the model file at path
// (this build runs the engine on the CPU only: no GPU memory to blame).
std::string load_failure(daemon_state & state, const std::string & path) {
    if (state.stopping) {
        return "the daemon is stopping";
    }
    std::error_code ec;
    if (!std::filesystem::exists(engine_path(), ec)) {
        return "the engine program (vantrel, beside pelloq) is missing";
    }
    if (const char * why = model_file_problem(path, model_check::header)) {
        return why;
    }
    return "the engine could not load it: it exited or did not become ready on every attempt, the last one on the "
           "CPU with a small context (the file may be of an architecture or a type the engine does not know, or "
           "need more memory than there is)";
}

// The engine's error answer in Ollama's shape, {"error":"<message>"}: the
// engine's message (its error object's "message", or an error given as
// text), else what the engine answered.
std::string ollama_error_answer(int status, const std::string & answer) {
    std::string    message;
    nlohmann::json doc;
    if (read_engine_answer(answer, doc)) {
        const auto error = doc.find("error");
        if (error != doc.end() && error->is_string()) {
            message = error->get<std::string>();
        } else if (error != doc.end() && error->is_object()) {
            const auto text = error->find("message");
            if (text != error->end() && text->is_string()) {
                message = text->get<std::string>();
            }
        }
    }
    if (message.empty()) {
        message = "the engine answered " + std::to_string(status) + " without an error message";
    }
    return "{\"error\":\"" + json_escape(message) + "\"}";
}

// The tool calls of the last assistant turn that made some, in order, and
// which of them tool messages have answered. Lookups go through ordered maps
// (a request's names never build long hash chains), so a request with n
// calls and answers costs O(n log n).
class open_calls {
  public:
    // A new turn of calls: the earlier ones can no longer be answered.
    void restart() {
        ids_.clear();
        answered_.clear();
        by_id_.clear();
        by_name_.clear();
        first_ = 0;
    }
    void add(const std::string & id, const std::string & name) {
        by_id_[id].push_back(ids_.size());
        by_name_[name].push_back(ids_.size());
        ids_.push_back(id);
        answered_.push_back(false);
    }
    // Marks the open call with that id as answered (when there is one).
    void answer_id(const std::string & id) {
        if (const auto it = by_id_.find(id); it != by_id_.end()) {
            take(it->second);
        }
    }
    // The id of the call a tool message of that tool name answers: the
    // first open call of that name, else the first open call; "" when no
    // call is open.
    std::string answer_name(const std::string & name) {
        size_t at = npos;
        if (const auto it = by_name_.find(name); it != by_name_.end()) {
            at = take(it->second);
        }
        if (at == npos) {
            while (first_ < answered_.size() && answered_[first_]) {
                ++first_;
            }
            if (first_ < answered_.size()) {
                at            = first_;
                answered_[at] = true;
            }
        }
        return at == npos ? std::string() : ids_[at];
    }

  private:
    static constexpr size_t npos = (size_t) -1;
    // The first open call of a queue, marked answered; npos when none.
    size_t take(std::deque<size_t> & queue) {
        while (!queue.empty() && answered_[queue.front()]) {
            queue.pop_front();
        }
        if (queue.empty()) {
            return npos;
        }
        const size_t at = queue.front();
        queue.pop_front();
        answered_[at] = true;
        return at;
    }
    std::vector<std::string>                  ids_;       // in the turn's order
    std::vector<bool>                         answered_;  // per call
    std::map<std::string, std::deque<size_t>> by_id_, by_name_;
    size_t                                    first_ = 0;  // no open call before it
};

// Ollama's tool calls of one message, rewritten in place as the engine takes
// them: {"id":..,"type":"function","function":{"name":..,"arguments":"<JSON
// text>"}}. Ollama gives the arguments as an object and often no id or type;
// an id is made from the message's and the call's places ("call_<i>_<j>").
// The calls become the open calls that later tool messages answer. "" when
// done, else the reason (`where` names the message).
std::string rewrite_tool_calls(request_members & m, const std::string & where, size_t index, open_calls & open) {
    const auto calls = m.find("tool_calls");
    if (calls == m.end()) {
        return std::string();
    }
    if (calls->is_null()) {
        m.erase("tool_calls");
        return std::string();
    }
    if (!calls->is_array()) {
        return where + ".tool_calls must be an array";
    }
    open.restart();
    request_members rewritten = request_members::array();
    for (size_t j = 0; j < calls->size(); ++j) {
        const request_members & call = (*calls)[j];
        const std::string       at   = where + ".tool_calls[" + std::to_string(j) + "]";
        if (!call.is_object()) {
            return at + " must be an object";
        }
        const auto type = call.find("type");
        if (type != call.end() && !type->is_null() && *type != "function") {
            return at + ".type must be \"function\"";
        }
        const auto function = call.find("function");
        if (function == call.end() || !function->is_object()) {
            return at + ".function must be an object";
        }
        const auto name = function->find("name");
        if (name == function->end() || !name->is_string() || name->get<std::string>().empty()) {
            return at + ".function.name must be a non-empty string";
        }
        // The engine reads the arguments as the JSON text of an object.
        std::string arguments = "{}";
        const auto  args      = function->find("arguments");
        if (args != function->end() && args->is_object()) {
            arguments = args->dump();
        } else if (args != function->end() && args->is_string()) {
            request_members parsed;
            std::string     reason;
            if (read_json_members(args->get<std::string>(), {}, parsed, reason) != json_read::object) {
                return at + ".function.arguments must be an object or the JSON text of one";
            }
            arguments = args->get<std::string>();
        } else if (args != function->end() && !args->is_null()) {
            return at + ".function.arguments must be an object or the JSON text of one";
        }
        std::string id;
        const auto  given = call.find("id");
        if (given != call.end() && !given->is_null()) {
            if (!given->is_string()) {
                return at + ".id must be a string";
            }
            id = given->get<std::string>();
        }
        if (id.empty()) {
            id = "call_" + std::to_string(index) + "_" + std::to_string(j);
        }
        open.add(id, name->get<std::string>());
        rewritten.push_back({ { "id", id },
                              { "type", "function" },
                              { "function", { { "name", *name }, { "arguments", arguments } } } });
    }
    m["tool_calls"] = std::move(rewritten);
    return std::string();
}

// The members of a message the engine reads as texts when they are there
// ("name", "tool_call_id", "reasoning_content"; Ollama's "tool_name"): a null
// one is dropped, one of another type refused. "" when done, else the reason.
std::string check_text_members(request_members & m, const std::string & where) {
    for (const char * key : { "name", "tool_call_id", "reasoning_content", "tool_name" }) {
        const auto it = m.find(key);
        if (it != m.end() && it->is_null()) {
            m.erase(key);
        } else if (it != m.end() && !it->is_string()) {
            return where + "." + key + " must be a string";
        }
    }
    return std::string();
}

// An Ollama tool message as the engine takes it: the tool's name (Ollama's
// "tool_name") as "name", and the id of the call it answers when it gives
// none (open_calls::answer_name). Its text members are checked already.
void rewrite_tool_answer(request_members & m, open_calls & open) {
    std::string name;
    if (const auto it = m.find("tool_name"); it != m.end()) {
        name = it->get<std::string>();
        m.erase("tool_name");
        if (!m.contains("name")) {
            m["name"] = name;
        }
    } else if (const auto named = m.find("name"); named != m.end()) {
        name = named->get<std::string>();
    }
    if (const auto it = m.find("tool_call_id"); it != m.end()) {
        open.answer_id(it->get<std::string>());
        return;
    }
    const std::string id = open.answer_name(name);
    if (!id.empty()) {
        m["tool_call_id"] = id;
    }
}

}  // namespace

request_media find_request_media(const std::string & body) {
    // Most requests carry no media at all: only those that mention it are walked.
    if (body.find("image") == std::string::npos && body.find("input_audio") == std::string::npos) {
        return request_media::none;
    }
    media_scan scan;
    try {
        nlohmann::json::sax_parse(body, &scan);
    } catch (...) {
        // What the walk found before the text stopped being JSON stands.
    }
    return scan.found;
}

std::string with_model_name(const std::string & answer, const std::string & model_json) {
    const size_t first = json_skip_blanks(answer, 0);
    if (first < answer.size() && answer[first] == '{') {
        return json_replace_top_level_string(answer, "model", model_json);
    }
    // An event stream: every "data:" line that holds an object.
    std::string out;
    out.reserve(answer.size());
    size_t start = 0;
    while (start < answer.size()) {
        size_t eol             = answer.find('\n', start);
        eol                    = eol == std::string::npos ? answer.size() : eol + 1;
        const std::string line = answer.substr(start, eol - start);
        if (line.rfind("data:", 0) == 0) {
            const size_t body = json_skip_blanks(line, 5);
            out += line.substr(0, body) + json_replace_top_level_string(line.substr(body), "model", model_json);
        } else {
            out += line;
        }
        start = eol;
    }
    return out;
}

std::string rewrite_ollama_request(const request_members & body, bool generate, std::string & error) {
    error.clear();
    const std::string model    = string_member(body, "model", error);
    request_members   messages = request_members::array();
    if (generate) {
        // The system text, when there is one, comes before the prompt.
        const std::string system = string_member(body, "system", error);
        const std::string prompt = string_member(body, "prompt", error);
        if (!system.empty()) {
            messages.push_back({ { "role", "system" }, { "content", system } });
        }
        messages.push_back({ { "role", "user" }, { "content", prompt } });
    } else {
        const auto it = body.find("messages");
        if (it != body.end() && !it->is_null()) {
            if (!it->is_array()) {
                error = "messages must be an array";
                return std::string();
            }
            messages = *it;
        }
        // Each message an object with a role and a text (Ollama's content is
        // text; a message without one has the empty text), its tool calls
        // and tool answers in the engine's form, so that the engine gets
        // nothing it would fail on as its own error.
        open_calls open;
        for (size_t i = 0; i < messages.size() && error.empty(); ++i) {
            request_members & m     = messages[i];
            const std::string where = "messages[" + std::to_string(i) + "]";
            if (!m.is_object()) {
                error = where + " must be an object";
                break;
            }
            const auto role = m.find("role");
            if (role == m.end() || !role->is_string()) {
                error = where + ".role must be a string";
                break;
            }
            const bool tool    = *role == "tool";  // (members added below move the others)
            const auto content = m.find("content");
            if (content == m.end() || content->is_null()) {
                m["content"] = "";
            } else if (!content->is_string()) {
                error = where + ".content must be a string";
                break;
            }
            error = check_text_members(m, where);
            if (error.empty()) {
                error = rewrite_tool_calls(m, where, i, open);
            }
            if (error.empty() && tool) {
                rewrite_tool_answer(m, open);
            }
        }
        if (!error.empty()) {
            return std::string();
        }
    }
    request_members options = request_members::object();
    if (const auto it = body.find("options"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) {
            error = "options must be an object";
            return std::string();
        }
        options = *it;
    }
    // An option's value as JSON text ("" when absent): a finite number, and
    // for `whole` options a whole number from lo to hi (written as one).
    auto number = [&](const char * key, bool whole = false, double lo = 0, double hi = 0) -> std::string {
        const auto it = options.find(key);
        if (it == options.end() || it->is_null() || !error.empty()) {
            return std::string();
        }
        if (!it->is_number()) {
            error = std::string("options.") + key + " must be a number";
            return std::string();
        }
        const double v = it->get<double>();
        if (!std::isfinite(v)) {
            error = std::string("options.") + key + " is out of range";
            return std::string();
        }
        if (!whole) {
            return it->dump();
        }
        if (v != std::floor(v) || v < lo || v > hi) {
            char range[96];
            snprintf(range, sizeof(range), " is out of range: a whole number from %.0f to %.0f is expected", lo, hi);
            error = std::string("options.") + key + range;
            return std::string();
        }
        return std::to_string((long long) v);
    };
    const double int32_lo = -2147483648.0, int32_hi = 2147483647.0;
    // Stop texts: the request's own, else those of its options.
    auto stop_of = [&](const request_members & from, const char * shown) -> std::string {
        const auto it = from.find("stop");
        if (it == from.end() || it->is_null()) {
            return std::string();
        }
        if (!it->is_array() && !it->is_string()) {
            if (error.empty()) {
                error = std::string(shown) + " must be an array of strings";
            }
            return std::string();
        }
        return it->dump();
    };
    std::string stop = stop_of(body, "stop");
    if (stop.empty()) {
        stop = stop_of(options, "options.stop");
    }

    std::string out = "{\"model\":\"" + json_escape(model) + "\",\"messages\":" + messages.dump() + ",\"stream\":false";
    auto        option = [&](const char * member, const std::string & value) {
        if (!value.empty()) {
            out += std::string(",\"") + member + "\":" + value;
        }
    };
    // num_predict -1 is Ollama's "no limit", -2 its "fill the context": for
    // the engine both are -1, which generates until the context is full (or
    // the model ends). (A seed of -1 asks for a random one, up to 2^32-1 as
    // the engine reads it.)
    std::string max_tokens = number("num_predict", true, -2.0, int32_hi);
    if (max_tokens == "-2") {
        max_tokens = "-1";
    }
    option("max_tokens", max_tokens);
    const std::string temperature = number("temperature");
    if (!temperature.empty() && options["temperature"].get<double>() < 0) {
        error = "temperature must be >= 0";
    }
    option("temperature", temperature);
    option("stop", stop);
    option("seed", number("seed", true, int32_lo, 4294967295.0));
    option("top_k", number("top_k", true, int32_lo, int32_hi));
    option("top_p", number("top_p"));
    // Thinking is off when the request's "think" is false.
    if (const auto it = body.find("think"); it != body.end() && it->is_boolean() && !it->get<bool>()) {
        out += ",\"chat_template_kwargs\":{\"enable_thinking\":false}";
    }
    return error.empty() ? out + "}" : std::string();
}

std::string build_ollama_answer(const std::string & answer, const std::string & model_json, bool generate) {
    nlohmann::json doc;
    if (!read_engine_answer(answer, doc)) {
        return std::string();
    }
    // The first choice's message: its content, else its reasoning.
    auto text_of = [](const nlohmann::json & object, const char * key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string content;
    const auto  choices = doc.find("choices");
    if (choices != doc.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
        const auto message = choices->front().find("message");
        if (message != choices->front().end() && message->is_object()) {
            content = text_of(*message, "content");
            if (content.empty()) {
                content = text_of(*message, "reasoning_content");
            }
        }
    }
    std::string prompt, completion;
    const auto  usage = doc.find("usage");
    if (usage != doc.end() && usage->is_object()) {
        auto count = [&](const char * key) {
            const auto it = usage->find(key);
            return it != usage->end() && it->is_number() ? it->dump() : std::string();
        };
        prompt     = count("prompt_tokens");
        completion = count("completion_tokens");
    }

    const std::string text = json_escape(content);
    std::string       out  = "{\"model\":\"" + model_json + "\",\"created_at\":\"" + now_utc() + "\",";
    if (generate) {
        out += "\"response\":\"" + text + "\",";
    } else {
        out += "\"message\":{\"role\":\"assistant\",\"content\":\"" + text + "\"},";
    }
    out += "\"done\":true,\"done_reason\":\"stop\"";
    if (!completion.empty()) {
        out += ",\"eval_count\":" + completion;
    }
    if (!prompt.empty()) {
        out += ",\"prompt_eval_count\":" + prompt;
    }
    return out + ",\"total_duration\":0,\"load_duration\":0,\"prompt_eval_duration\":0,\"eval_duration\":0}";
}

void handle_chat(daemon_state & state, const httplib::Request & req, httplib::Response & res) {
    const std::string & path     = req.path;
    const bool          ollama   = starts_with(path, "/api/");
    const bool          generate = starts_with(path, "/api/generate");
    auto refuse = [&](const std::string & why) { answer(res, 400, "{\"error\":\"" + json_escape(why) + "\"}"); };

    // 1. Body checks, on the parsed document. OpenAI requests go to the
    // engine as they came: only the members read here are built.
    request_members   body;
    const std::string unread = ollama ? read_request_members(req.body, {}, body)
                                      : read_request_members(req.body, { "model", "max_tokens", "temperature" }, body);
    if (!unread.empty()) {
        refuse(unread);
        return;
    }
    for (const std::string & why : { limit_refusal(body, "max_tokens"), temperature_refusal(body) }) {
        if (!why.empty()) {
            refuse(why);
            return;
        }
    }
    std::string       error;
    const std::string model = string_member(body, "model", error);
    if (!error.empty()) {
        refuse(error);
        return;
    }
    if (const char * why = request_name_refusal(model)) {
        answer(res, 400, std::string("{\"error\":\"model ") + why + "\"}");
        return;
    }
    // The request the engine gets: Ollama requests become chat requests;
    // OpenAI requests go unchanged to the engine's route of the same kind. A
    // request the rewrite cannot carry is refused before any engine starts.
    const std::string send = ollama ? rewrite_ollama_request(body, generate, error) : req.body;
    if (!error.empty()) {
        refuse(error);
        return;
    }

    // The named model's file, found once: the file checked below is the file
    // the engine starts with. A name that resolves to nothing is not found;
    // one that only begins several models names none of them.
    const model_lookup found = model.empty() ? model_lookup() : look_up_request_model(model);
    if (!found.several.empty()) {
        answer(res, 400, several_models_answer(model, found.several, "use"));
        return;
    }
    const std::string & model_file = found.path;
    if (!model.empty() && model_file.empty()) {
        answer(res, 404, "{\"error\":\"" + json_escape(model) + ": model not found\"}");
        return;
    }

    // Media for a model that cannot read them is the client's mistake, told
    // before any engine starts. (The running model answers a request that
    // names none.)
    const request_media media = find_request_media(req.body);
    if (media != request_media::none) {
        std::string name = json_escape(model), file = model_file;
        if (model.empty()) {
            std::lock_guard<std::mutex> lk(state.lock);
            if (state.running) {
                file = state.model_path;
            }
        }
        if (!file.empty() && !engine_reads_media(file)) {
            if (model.empty()) {
                name = state_model_json(state);
            }
            answer(res, 400,
                   "{\"error\":\"model " + name + " cannot read " +
                       (media == request_media::image ? "images" : "audio") + ": it has no projector\"}");
            return;
        }
    }

    // 2. The child for the named model, or the running one. The lease keeps
    // that child from being swapped for another model while it answers.
    engine_lease lease;
    if (!model.empty()) {
        // A file that is missing or empty cannot load: said before any engine
        // starts (the engine's attempts would only fail in turn).
        bool         missing = false;
        const char * why     = model_file_problem(model_file, model_check::presence, &missing);
        if (why) {
            answer(res, missing ? 404 : 500,
                   "{\"error\":\"" + json_escape(model) + (missing ? ": model not found: " : ": failed to load: ") +
                       why + "\"}");
            return;
        }
        if (!ensure_backend_path(state, model, model_file, &lease)) {
            answer(
                res, 500,
                "{\"error\":\"" + json_escape(model) + ": failed to load: " + load_failure(state, model_file) + "\"}");
            return;
        }
    } else {
        std::lock_guard<std::mutex> lk(state.lock);
        if (!state.running) {
            answer(res, 400, "{\"error\":\"no model specified and no model loaded\"}");
            return;
        }
        lease.take(state);
    }

    // 3. The route.
    const char * route = path == "/v1/completions" ? "/v1/completions" : "/v1/chat/completions";
    // Answers name the model as the client asked for it (the running one's
    // name when it named none), never the engine's file path.
    const std::string model_json = model.empty() ? state_model_json(state) : json_escape(model);
    auto              reply      = [&](const httplib::Result & r) {
        res.status = client_status(r->status, r->body);
        if (r->status != 200 && ollama) {
            res.set_content(ollama_error_answer(r->status, r->body), k_json);
        } else if (r->status != 200) {
            res.set_content(r->body, k_json);
        } else if (ollama) {
            const std::string shaped = build_ollama_answer(r->body, model_json, generate);
            if (shaped.empty()) {
                answer(res, 502, "{\"error\":\"the engine's answer could not be read\"}");
                return;
            }
            res.set_content(shaped, k_json);
        } else {
            res.set_content(with_model_name(r->body, model_json), k_json);
        }
    };

    // 5. Forward, without the lock.
    bool child_gone;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        child_gone = state.generation != lease.generation() || !engine_child_usable(state);
    }
    // A child that has died is not posted to: its port may already belong to
    // another program (or another model's child), which must not see the
    // request. Nor is one stopped by a signal, which would keep the request
    // waiting for the whole bound.
    bool timed_out = false;
    if (!child_gone) {
        if (auto r = post_to_child(lease.port(), route, send, state.post_timeout_seconds, timed_out)) {
            reply(r);
            return;
        }
    }
    const uint64_t generation = lease.generation();
    const int      port       = lease.port();
    // Sent again, it goes to its own model: the one it named, or the one
    // that took it when it named none.
    const std::string own_name = model.empty() ? lease.model_name() : model;
    const std::string own_path = lease.model_path();

    // 6. No answer: a child that stalled is stopped (this request answers
    // 502); one that died or stopped answering is given up, and every request
    // that was in flight on it is sent once more, to a new child of its model.
    // The lease is held until the child is judged, so that no swap stops a
    // child that is dying as if it were sound.
    const bool again = retire_failed_child(state, generation, port, timed_out);
    lease.release();
    if (again) {
        if (!ensure_backend_again(state, own_name, own_path, generation, lease)) {
            answer(res, 502,
                   "{\"error\":\"backend unavailable: the engine for " + json_escape(own_name) +
                       " ended and could not be started again\"}");
            return;
        }
        if (auto r = post_to_child(lease.port(), route, send, state.post_timeout_seconds, timed_out)) {
            reply(r);
            return;
        }
        if (timed_out) {
            retire_failed_child(state, lease.generation(), lease.port(), true);
        }
    }
    answer(res, 502, "{\"error\":\"backend unavailable\"}");
}
