// The daemon's chat proxy: body checks, the engine child for the named model,
// the Ollama request rewrite, the forwarded post and the Ollama answer.
#include "daemon_routes.h"
#include "engine_process.h"
#include "json_scan.h"
#include "request_name.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

bool starts_with(const std::string & s, const char * prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The value after `key`'s colon when it is a string (json_extract_string's
// slice); "" for null, numbers and anything else, so that a null content
// never picks up the next member's text.
std::string answer_string(const std::string & text, const std::string & key) {
    const size_t p = text.find("\"" + key + "\"");
    if (p == std::string::npos) {
        return std::string();
    }
    size_t i = p + key.size() + 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') {
        return std::string();
    }
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    if (i >= text.size() || text[i] != '"') {
        return std::string();
    }
    return json_extract_string(text.substr(p), key);
}

// True when the body's first quoted key think is followed, fewer than 20
// bytes from its opening quote, by the word false.
bool thinking_off(const std::string & body) {
    const size_t p = body.find("\"think\"");
    if (p == std::string::npos) {
        return false;
    }
    const size_t f = body.find("false", p);
    return f != std::string::npos && f - p < 20;
}

std::string now_utc() {
    return format_model_time(std::time(nullptr));
}

// One post to the child's chat route; null when no answer came.
httplib::Result post_to_child(int port, const std::string & body) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(300, 0);
    return cli.Post("/v1/chat/completions", body, k_json);
}

std::string state_model_json(daemon_state & state) {
    std::lock_guard<std::mutex> lk(state.lock);
    if (!state.model_name.empty()) {
        return json_escape(state.model_name);
    }
    std::string file = state.model_path;
    const size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) {
        file = file.substr(slash + 1);
    }
    const size_t dot = file.rfind('.');
    return json_escape(dot == std::string::npos ? file : file.substr(0, dot));
}

}  // namespace

std::string request_model_text(const std::string & body) {
    const size_t p = body.find("\"model\"");
    if (p == std::string::npos) {
        return std::string();
    }
    const size_t q1 = body.find('"', p + 7);
    if (q1 == std::string::npos) {
        return std::string();
    }
    const size_t q2 = body.find('"', q1 + 1);
    if (q2 == std::string::npos) {
        return std::string();
    }
    return body.substr(q1 + 1, q2 - q1 - 1);
}

std::string rewrite_ollama_request(const std::string & body, bool generate) {
    const std::string model   = request_model_text(body);
    const std::string options = json_extract_object(body, "options");
    std::string       stop    = json_extract_array(body, "stop");
    if (stop.empty()) {
        stop = json_extract_array(options, "stop");
    }
    std::string messages;
    if (generate) {
        messages = "[{\"role\":\"user\",\"content\":\"" + json_extract_string(body, "prompt") + "\"}]";
    } else {
        messages = json_extract_array(body, "messages");
        if (messages.empty()) {
            messages = "[]";
        }
    }
    std::string out = "{\"model\":\"" + model + "\",\"messages\":" + messages + ",\"stream\":false";
    auto option = [&](const char * member, const std::string & value) {
        if (!value.empty()) {
            out += std::string(",\"") + member + "\":" + value;
        }
    };
    option("max_tokens", json_extract_number(options, "num_predict"));
    option("temperature", json_extract_number(options, "temperature"));
    option("stop", stop);
    option("seed", json_extract_number(options, "seed"));
    option("top_k", json_extract_number(options, "top_k"));
    option("top_p", json_extract_number(options, "top_p"));
    if (thinking_off(body)) {
        out += ",\"chat_template_kwargs\":{\"enable_thinking\":false}";
    }
    return out + "}";
}

std::string build_ollama_answer(const std::string & answer, const std::string & model_json, bool generate) {
    const size_t      choices = answer.find("\"choices\"");
    const std::string from    = choices == std::string::npos ? answer : answer.substr(choices);
    std::string       content = answer_string(from, "content");
    if (content.empty()) {
        content = answer_string(from, "reasoning_content");
    }
    const std::string usage      = json_extract_object(answer, "usage");
    const std::string prompt     = json_extract_number(usage, "prompt_tokens");
    const std::string completion = json_extract_number(usage, "completion_tokens");

    std::string out = "{\"model\":\"" + model_json + "\",\"created_at\":\"" + now_utc() + "\",";
    if (generate) {
        out += "\"response\":\"" + content + "\",";
    } else {
        out += "\"message\":{\"role\":\"assistant\",\"content\":\"" + content + "\"},";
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
    const std::string & body = req.body;
    const size_t        z    = body.size();

    // 1. Body checks.
    if (z == 0 || (body[0] != '{' && body[0] != '[')) {
        answer(res, 400, "{\"error\":\"invalid JSON body\"}");
        return;
    }
    if (z >= 12) {
        const size_t p = body.find("\"max_tokens\"");
        const size_t c = p == std::string::npos ? p : body.find(':', p);
        if (c != std::string::npos && atoi(body.c_str() + c + 1) < 0) {
            answer(res, 400, "{\"error\":\"max_tokens must be >= 0\"}");
            return;
        }
    }
    if (z >= 13) {
        const size_t p = body.find("\"temperature\"");
        const size_t c = p == std::string::npos ? p : body.find(':', p);
        if (c != std::string::npos && (float) atof(body.c_str() + c + 1) < 0.0f) {
            answer(res, 400, "{\"error\":\"temperature must be >= 0\"}");
            return;
        }
    }

    // 2. The child for the named model, or the running one.
    const std::string model = z >= 7 ? request_model_text(body) : std::string();
    if (!model.empty()) {
        if (!ensure_backend(state, model)) {
            if (!resolve_request_model_path(model).empty()) {
                answer(res, 500,
                       "{\"error\":\"" + json_escape(model) +
                           ": failed to load (possible causes: insufficient GPU memory, unsupported format, or "
                           "corrupted file)\"}");
            } else {
                answer(res, 404, "{\"error\":\"" + json_escape(model) + ": model not found\"}");
            }
            return;
        }
    } else {
        std::lock_guard<std::mutex> lk(state.lock);
        if (!state.running) {
            answer(res, 400, "{\"error\":\"no model specified and no model loaded\"}");
            return;
        }
    }

    // 3, 4. The route and the body to send.
    const std::string & path     = req.path;
    const bool          ollama   = starts_with(path, "/api/");
    const bool          generate = starts_with(path, "/api/generate");
    const std::string   send     = ollama ? rewrite_ollama_request(body, generate) : body;

    // 5. Forward, without the lock.
    int  port;
    bool child_gone;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        port       = state.port;
        child_gone = state.process.started() && !state.process.running();
    }
    // A child that has died is not posted to: its port may already belong to
    // another program, which must not see the request.
    if (!child_gone) {
        if (auto r = post_to_child(port, send)) {
            res.status = r->status;
            if (ollama && r->status == 200) {
                res.set_content(build_ollama_answer(r->body, state_model_json(state), generate), k_json);
            } else {
                res.set_content(r->body, k_json);
            }
            return;
        }
    }

    // 6. No answer: restart a dead child once. A child that is still dying
    // (its threads being torn down, its sockets already refusing) cannot be
    // reaped yet: it gets a second to finish before it counts as alive.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lk(state.lock);
            if (!state.process.started() || !state.process.running()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string restart_name;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        if (state.process.started() && !state.process.running() && !state.model_path.empty() && !state.stopping) {
            fprintf(stderr, "Backend process died \xe2\x80\x94 restarting for %s\n", state.model_name.c_str());
            state.running = false;
            restart_name  = state.model_name;
        }
    }
    if (!restart_name.empty() && ensure_backend(state, restart_name)) {
        {
            std::lock_guard<std::mutex> lk(state.lock);
            port = state.port;
        }
        if (auto r = post_to_child(port, send)) {
            res.status = r->status;
            if (ollama && r->status == 200) {
                res.set_content("{\"model\":\"" + json_escape(restart_name) + "\",\"response\":\"" +
                                    json_extract_string(r->body, "content") + "\",\"done\":true,\"done_reason\":\"stop\"}",
                                k_json);
            } else {
                res.set_content(r->body, k_json);
            }
            return;
        }
    }
    answer(res, 502, "{\"error\":\"backend unavailable\"}");
}
