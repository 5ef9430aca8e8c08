// Small helpers of the chat tests: a sink that keeps the events it is given,
// event decoding, and chat templates loaded from llama.cpp's models folder.
#pragma once

#include "chat.h"
#include "sse.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace chat_test {

using ordered_json = nlohmann::ordered_json;

// Keeps every event; refuses writes once `fail_after` events were taken.
struct capture_sink {
    std::vector<std::string> events;
    size_t                   fail_after = static_cast<size_t>(-1);

    sse_write_fn fn() {
        return [this](const char * data, size_t size) {
            if (events.size() >= fail_after) {
                return false;
            }
            events.emplace_back(data, size);
            return true;
        };
    }
};

// The JSON of one "data: {...}\n\n" event (null for the terminator).
inline ordered_json event_json(const std::string & ev) {
    if (ev.rfind("data: ", 0) != 0 || ev.size() < 8 || ev.compare(ev.size() - 2, 2, "\n\n") != 0) {
        throw std::runtime_error("not an event: " + ev);
    }
    const std::string body = ev.substr(6, ev.size() - 8);
    if (body == "[DONE]") {
        return nullptr;
    }
    return ordered_json::parse(body);
}

// Each event as "R:<reasoning>", "C:<content>", "T:<n calls>", "F:<finish>",
// "U:<total>" or "DONE", in order.
inline std::vector<std::string> summarize(const std::vector<std::string> & events) {
    std::vector<std::string> out;
    for (const std::string & ev : events) {
        const ordered_json j = event_json(ev);
        if (j.is_null()) {
            out.push_back("DONE");
            continue;
        }
        if (j.contains("usage")) {
            out.push_back("U:" + std::to_string(j["usage"]["total_tokens"].get<int>()));
            continue;
        }
        const ordered_json & ch = j["choices"][0];
        const ordered_json & d  = ch["delta"];
        if (!ch["finish_reason"].is_null()) {
            out.push_back("F:" + ch["finish_reason"].get<std::string>());
        } else if (d.contains("tool_calls")) {
            out.push_back("T:" + std::to_string(d["tool_calls"].size()));
        } else if (d.contains("reasoning_content")) {
            out.push_back("R:" + d["reasoning_content"].get<std::string>());
        } else if (d.contains("content")) {
            out.push_back("C:" + d["content"].get<std::string>());
        } else if (d.contains("text")) {
            out.push_back("X:" + d["text"].get<std::string>());
        }
    }
    return out;
}

inline std::string read_file(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Chat templates from a template file of llama.cpp's models/templates folder.
inline common_chat_templates_ptr load_templates(const std::string & name) {
    const std::string src = read_file(std::string(VANTREL_LLAMA_MODELS_DIR) + "/templates/" + name);
    if (src.empty()) {
        throw std::runtime_error("no template " + name);
    }
    return common_chat_templates_init(nullptr, src, "", "<|im_end|>");
}

inline const char * qwen3_template = "Qwen-Qwen3-0.6B.jinja";

}  // namespace chat_test
