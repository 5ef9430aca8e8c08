// Rendering of a chat request into one prompt through llama.cpp's common chat
// functions, and what the stream provider takes from the result (trigger
// words, whether the prompt leaves a think block open).
//
// The chat library speaks `common_json`; request bodies are nlohmann JSON.
// They meet here only, as JSON text.
#pragma once

#include "chat.h"
#include "serve_app.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// What the rendering takes from the server-wide settings.
struct chat_render_options {
    bool        default_thinking = true;
    std::string default_effort;        // ORVEX_DEFAULT_REASONING_EFFORT, "" when unset
    int32_t     reasoning_format = 3;  // 0 or 3
};
// From the server-wide reasoning settings and the environment.
chat_render_options chat_render_options_from_settings(const reasoning_defaults & reasoning);

struct chat_render {
    std::string        prompt;
    common_chat_params params;  // default-constructed when the body has no "messages" array
    bool               has_tools = false;
};

// nlohmann JSON to the chat library's JSON (through compact text; invalid
// UTF-8 is replaced, not refused).
common_json to_common_json(const nlohmann::json & value);
common_json to_common_json(const nlohmann::ordered_json & value);

// Renders the conversation. `messages` is the route's working copy of the
// body's "messages" (images already replaced by media markers); the other
// members come from `body`. Throws std::exception when the chat library or a
// JSON type check refuses the request; the route answers that with 400.
chat_render render_chat_prompt(const common_chat_templates * templates, const nlohmann::ordered_json & body,
                               const nlohmann::json & messages, const chat_render_options & opts);

// The template's grammar triggers of word kind with a non-empty text, in
// order; `hold_all` is set when a trigger of another kind (or an empty word)
// exists or no word was found, so the start of a tool call cannot be seen
// while streaming.
std::vector<std::string> collect_trigger_words(const common_chat_params & params, bool & hold_all);

// The rendered prompt ends in an open "<think>" followed by nothing but white
// space, and reasoning is separated (format not 0).
bool stream_starts_in_think(const std::string & prompt, int32_t reasoning_format);
