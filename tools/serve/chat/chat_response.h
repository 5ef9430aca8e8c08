// The answer of a whole chat completion: the "chat.completion" object, its
// assistant message with reasoning text kept apart and tool calls, finish
// reasons and the usage object. The helpers are shared with the stream
// provider and the text completion route.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct common_chat_params;

// {"prompt_tokens","completion_tokens","total_tokens","prompt_tokens_details":{"cached_tokens"}};
// the cached count is clamped into 0..n_prompt.
nlohmann::ordered_json build_usage_json(int32_t n_prompt, int32_t n_completion, int32_t n_cached);

// Parses the whole generated text with the request's chat parameters into the
// assistant message (role, content or null, reasoning_content, tool_calls) and
// its finish reason ("stop" or "tool_calls"). Throws what the chat library
// throws for a text its parser cannot take.
void build_assistant_message(const common_chat_params & chat_params, const std::string & text, int32_t request_id,
                             nlohmann::ordered_json & message, std::string & finish_reason);

// build_assistant_message for a whole answer, which the model's output never
// turns into an error: when the chat library's parser does not take the text
// (output outside the template's format, invalid UTF-8), the message is the
// text as plain content (strip_think_markers; invalid bytes become U+FFFD when
// serialised), without tool calls, finish reason "stop", and one "[serve]"
// line names the request. The streamed road sends such text as content too.
void build_whole_answer_message(const common_chat_params & chat_params, const std::string & text, int32_t request_id,
                                nlohmann::ordered_json & message, std::string & finish_reason);

// Keeps what follows the last "<channel|>" and the last "</think>", removes
// the marker texts "<|channel>", "<channel|>", "<|thought", "<|message|>", and
// leading blanks, tabs, line feeds and carriage returns. With
// ORVEX_NO_STRIP_THINK set the text is returned unchanged.
std::string strip_think_markers(const std::string & text);

// strip_think_markers without the switch.
std::string remove_think_markers(std::string text);

// Replaces `text` by the part after the last occurrence of `marker`; unchanged
// when the marker does not occur.
void keep_after_last_marker(std::string & text, std::string_view marker);

// "error" when the engine failed, else "length" when it stopped at its limit
// and the text gave "stop", else the text's own reason.
std::string final_finish_reason(const std::string & parsed_reason, bool error, bool truncated);

// The whole "chat.completion" object ("id", "object", "created", "model",
// "choices":[{"index","message","finish_reason"}], "usage").
nlohmann::ordered_json build_chat_completion(int32_t request_id, const std::string & model_id,
                                             nlohmann::ordered_json message, const std::string & finish_reason,
                                             nlohmann::ordered_json usage);
