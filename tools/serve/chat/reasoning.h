// Reasoning control of a chat or text completion request: the thinking switch
// handed to the chat template, the reasoning format handed to the chat
// library's parser, and the thinking-token budget the scheduler enforces.
#pragma once

#include "serve_app.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

struct llama_vocab;
namespace quellix {
struct queued_request;
}  // namespace quellix

// 0 (no reasoning extraction) when ORVEX_REASONING_FORMAT is exactly "none",
// else 3 (reasoning returned apart from the content). Reads the environment.
int32_t env_reasoning_format();

// env_reasoning_format, read once per process at the first call.
int32_t reasoning_format_setting();

// ORVEX_DEFAULT_REASONING_EFFORT when set and non-empty, else ""; read once.
const std::string & default_reasoning_effort();

// The thinking switch: starts from `default_thinking`, then
// chat_template_kwargs.enable_thinking, "think" and "reasoning_effort" of the
// body; may add the template variable "reasoning_effort" (as JSON text) to
// `kwargs`, also from `default_effort` when thinking stays on. Returns the
// template's enable_thinking.
bool apply_thinking_switch(const nlohmann::ordered_json & body, bool default_thinking,
                           const std::string & default_effort, std::map<std::string, std::string> & kwargs);

// Reads "reasoning_budget", then "thinking_budget" (JSON numbers of any form
// whose value is whole and fits an int32) and "reasoning_budget_message" (a
// string) of one object; other types and values are skipped.
void read_budget_fields(const nlohmann::ordered_json & object, int32_t & budget, std::string & message);

// The prompt ends inside an opened thinking block: at least 7 bytes, a last
// "<think>" within the last 16 bytes and no "</think>" after it.
bool prompt_opens_think_block(const std::string & prompt);

// What a request's budget comes to, before the close text is tokenized.
struct reasoning_budget_plan {
    int32_t     budget          = -1;  // -1: none
    bool        starts_in_think = false;
    std::string close_text;  // message + "</think>\n\n" when there is a budget
};

// The request's budget from the defaults, chat_template_kwargs and the body
// (the body's own members win), derived from max_tokens when none is given,
// thinking opens the prompt and answer room is on.
reasoning_budget_plan plan_reasoning_budget(const nlohmann::ordered_json & body, const std::string & prompt,
                                            int32_t max_tokens, const reasoning_defaults & defaults);

// Fills the request's reasoning_budget, starts_in_think and budget_close_tokens
// from the server-wide `defaults`; reads request.max_tokens, so that must be set.
void apply_reasoning_budget(const nlohmann::ordered_json & body, const std::string & prompt, const llama_vocab * vocab,
                            const reasoning_defaults & defaults, quellix::queued_request & request);
