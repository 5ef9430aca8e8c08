/*
 * Turns the finished text of a chat completion into its JSON answer. build_whole_answer_message
 * tries build_assistant_message, which splits the text into content, reasoning and tool calls, and
 * falls back to plain content when that throws. Message and finish reason travel as
 * out-parameters; final_finish_reason adjusts the parsed reason for engine errors and truncation,
 * and build_chat_completion wraps the message and the usage object.
 */
#include "chat_response.h"

#include "reasoning.h"

#include "chat.h"
#include "env_rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

using ordered_json = nlohmann::ordered_json;

ordered_json build_usage_json(int32_t n_prompt, int32_t n_completion, int32_t n_cached) {
    // The upper bound is raised to at least 0 because std::clamp is undefined when it lies below
    // the lower one. With n_prompt 10, a cached count of 12 is reported as 10.
    const int32_t cached       = std::clamp<int32_t>(n_cached, 0, std::max<int32_t>(n_prompt, 0));
    ordered_json  details      = ordered_json::object();
    details["cached_tokens"]   = cached;
    ordered_json u             = ordered_json::object();
    u["prompt_tokens"]         = n_prompt;
    u["completion_tokens"]     = n_completion;
    // Widened before adding, so two large int32 counts cannot overflow.
    u["total_tokens"]          = static_cast<int64_t>(n_prompt) + n_completion;
    u["prompt_tokens_details"] = std::move(details);
    return u;
}

void keep_after_last_marker(std::string & text, std::string_view marker) {
    const size_t pos = text.rfind(marker);
    if (pos != std::string::npos) {
        text.erase(0, pos + marker.size());
    }
}

std::string remove_think_markers(std::string text) {
    // Both cuts must come before the loop below, which erases "<channel|>" itself and would then
    // leave the reasoning in front of the answer. "plan</think>\nanswer" ends up as "answer".
    keep_after_last_marker(text, "<channel|>");
    keep_after_last_marker(text, "</think>");
    for (std::string_view m : { "<|channel>", "<channel|>", "<|thought", "<|message|>" }) {
        // The search starts over from the front because an erasure can join its neighbours into a
        // new marker: "<|thou<|thoughtght" needs two passes. Each pass shortens the text, so the
        // loop ends.
        for (size_t pos = text.find(m); pos != std::string::npos; pos = text.find(m)) {
            text.erase(pos, m.size());
        }
    }
    const size_t first = text.find_first_not_of(" \t\n\r");
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string strip_think_markers(const std::string & text) {
    // Read once, at the first call; a later change of the environment has no effect.
    static const bool keep = env_rules::is_set("ORVEX_NO_STRIP_THINK");
    return keep ? text : remove_think_markers(text);
}

void build_assistant_message(const common_chat_params & chat_params, const std::string & text, int32_t request_id,
                             ordered_json & message, std::string & finish_reason) {
    message         = ordered_json::object();
    message["role"] = "assistant";
    finish_reason   = "stop";

    common_chat_parser_params pp(chat_params);
    pp.reasoning_format = static_cast<common_reasoning_format>(reasoning_format_setting());
    if (!chat_params.parser.empty()) {
        pp.parser.load(chat_params.parser);
    }
    const common_chat_msg parsed = common_chat_parse(text, false, pp);

    // With neither content nor calls, for instance when the output is reasoning only, the whole
    // raw text becomes the content and reasoning_content is left out.
    if (parsed.tool_calls.empty() && parsed.content.empty()) {
        message["content"] = strip_think_markers(text);
        return;
    }
    const std::string content = strip_think_markers(parsed.content);
    // Stripping can empty content that the parser did return, so the test is made on the stripped
    // text; null stands for "no content" beside tool calls or reasoning.
    if (content.empty()) {
        message["content"] = nullptr;
    } else {
        message["content"] = content;
    }
    if (!parsed.reasoning_content.empty()) {
        message["reasoning_content"] = parsed.reasoning_content;
    }
    if (!parsed.tool_calls.empty()) {
        ordered_json calls = ordered_json::array();
        for (size_t i = 0; i < parsed.tool_calls.size(); ++i) {
            const common_chat_tool_call & tc = parsed.tool_calls[i];
            ordered_json                  fn = ordered_json::object();
            fn["name"]                       = tc.name;
            fn["arguments"]                  = tc.arguments;
            ordered_json call                = ordered_json::object();
            // A call without an id gets one that is unique within the answer: the second call of
            // request 7 becomes "call_7_1".
            call["id"]       = !tc.id.empty() ? tc.id : "call_" + std::to_string(request_id) + "_" + std::to_string(i);
            call["type"]     = "function";
            call["function"] = std::move(fn);
            calls.push_back(std::move(call));
        }
        message["tool_calls"] = std::move(calls);
        finish_reason         = "tool_calls";
    }
}

void build_whole_answer_message(const common_chat_params & chat_params, const std::string & text, int32_t request_id,
                                ordered_json & message, std::string & finish_reason) {
    try {
        build_assistant_message(chat_params, text, request_id, message, finish_reason);
        return;
    } catch (const std::exception & e) {
        std::fprintf(
            stderr, "[serve] req %d: the chat parser did not take the model's output (%s); answered as plain content\n",
            request_id, e.what());
    }
    // The failed attempt may have left a half-built message, so both outputs are set afresh.
    message            = ordered_json::object();
    message["role"]    = "assistant";
    message["content"] = strip_think_markers(text);
    finish_reason      = "stop";
}

std::string final_finish_reason(const std::string & parsed_reason, bool error, bool truncated) {
    // An engine error outranks every parsed reason, "tool_calls" included.
    if (error) {
        return "error";
    }
    // Only "stop" gives way to "length"; parsed tool calls keep their reason even when the limit
    // was reached.
    if (truncated && parsed_reason == "stop") {
        return "length";
    }
    return parsed_reason;
}

ordered_json build_chat_completion(int32_t request_id, const std::string & model_id, ordered_json message,
                                   const std::string & finish_reason, ordered_json usage) {
    ordered_json choice     = ordered_json::object();
    choice["index"]         = 0;
    choice["message"]       = std::move(message);
    choice["finish_reason"] = finish_reason;
    ordered_json r          = ordered_json::object();
    r["id"]                 = "chatcmpl-" + std::to_string(request_id);
    r["object"]             = "chat.completion";
    r["created"]            = static_cast<int64_t>(std::time(nullptr));
    r["model"]              = model_id;
    r["choices"]            = ordered_json::array({ std::move(choice) });
    r["usage"]              = std::move(usage);
    return r;
}
