/*
 * Turns a request's thinking members and the server's environment defaults into template arguments
 * and a token budget for the reasoning part of an answer. The switch function settles whether the
 * model thinks and writes the effort into the template arguments. Once the prompt is rendered and
 * the generation limit is set, the budget functions look at the prompt's tail, choose a budget and
 * store it in the queued request with the tokens that close the block.
 */
#include "reasoning.h"

#include "local_request.h"
#include "records.h"

#include "common.h"
#include "env_rules.h"

#include <algorithm>

using ordered_json = nlohmann::ordered_json;

int32_t env_reasoning_format() {
    return env_rules::string_or("ORVEX_REASONING_FORMAT", "") == "none" ? 0 : 3;
}

// Read once, at the first call; a later change of the environment has no effect.
int32_t reasoning_format_setting() {
    static const int32_t value = env_reasoning_format();
    return value;
}

const std::string & default_reasoning_effort() {
    static const std::string value = env_rules::is_set_non_empty("ORVEX_DEFAULT_REASONING_EFFORT")
                                         ? env_rules::string_or("ORVEX_DEFAULT_REASONING_EFFORT", "")
                                         : std::string();
    return value;
}

// Later sources win: the default, then "enable_thinking" in the template arguments, then "think",
// then a "reasoning_effort" of "none".
bool apply_thinking_switch(const ordered_json & body, bool default_thinking, const std::string & default_effort,
                           std::map<std::string, std::string> & kwargs) {
    bool       thinking = default_thinking;
    const auto kw       = body.find("chat_template_kwargs");
    if (kw != body.end() && kw->is_object()) {
        const auto et = kw->find("enable_thinking");
        if (et != kw->end()) {
            if (et->is_boolean()) {
                thinking = et->get<bool>();
            } else if (et->is_string()) {
                // Only the exact text "false" turns thinking off; "False" or "0" turns it on.
                thinking = et->get<std::string>() != "false";
            }
        }
    }
    const auto think = body.find("think");
    if (think != body.end() && think->is_boolean()) {
        thinking = think->get<bool>();
    }
    const auto effort = body.find("reasoning_effort");
    // An effort already in kwargs wins, and then even a top-level "none" is ignored.
    if (effort != body.end() && effort->is_string() && kwargs.count("reasoning_effort") == 0) {
        const std::string text = effort->get<std::string>();
        if (text == "none") {
            thinking = false;
        } else if (!text.empty()) {
            // The values are JSON text, so high is stored with its quotes, as "high".
            kwargs["reasoning_effort"] = ordered_json(text).dump();
        }
    }
    if (!default_effort.empty() && thinking && kwargs.count("reasoning_effort") == 0) {
        kwargs["reasoning_effort"] = ordered_json(default_effort).dump();
    }
    return thinking;
}

void read_budget_fields(const ordered_json & object, int32_t & budget, std::string & message) {
    if (!object.is_object()) {
        return;
    }
    // With both names present, "thinking_budget" wins because it is read last.
    for (const char * name : { "reasoning_budget", "thinking_budget" }) {
        const auto it    = object.find(name);
        int32_t    value = 0;
        // Any form of number with a whole value (256 and 256.0 alike); one
        // that is not whole or not in the int32 range is refused before
        // (request_members_in_range) and skipped here, never wrapped.
        if (it != object.end() && json_whole_int32(*it, value)) {
            budget = value;
        }
    }
    const auto msg = object.find("reasoning_budget_message");
    if (msg != object.end() && msg->is_string()) {
        message = msg->get<std::string>();
    }
}

// True when the last "<think>" is still open and at most 9 bytes follow its 7, so a tag quoted
// earlier in the conversation does not count.
bool prompt_opens_think_block(const std::string & prompt) {
    if (prompt.size() < 7) {
        return false;
    }
    const size_t open = prompt.rfind("<think>");
    if (open == std::string::npos) {
        return false;
    }
    const size_t close = prompt.rfind("</think>");
    if (close != std::string::npos && close > open) {
        return false;
    }
    return prompt.size() - open <= 16;
}

reasoning_budget_plan plan_reasoning_budget(const ordered_json & body, const std::string & prompt, int32_t max_tokens,
                                            const reasoning_defaults & defaults) {
    int32_t     budget  = defaults.budget;
    std::string message = defaults.budget_message;
    if (body.is_object()) {
        const auto kw = body.find("chat_template_kwargs");
        if (kw != body.end()) {
            read_budget_fields(*kw, budget, message);
        }
    }
    // Read after the template arguments, so that the body's own members override them.
    read_budget_fields(body, budget, message);

    const bool starts = prompt_opens_think_block(prompt);
    // Without a budget, part of the limit is kept for the answer: a quarter, but at least 512
    // tokens. A limit of 1024 gives a budget of 512, one of 4096 gives 3072.
    if (budget < 0 && defaults.answer_room && starts && max_tokens >= 1024) {
        const int32_t reserve = max_tokens > 2051 ? max_tokens / 4 : 512;
        budget                = max_tokens - std::min(max_tokens / 2, reserve);
    }
    reasoning_budget_plan plan;
    if (budget >= 0) {
        plan.budget          = budget;
        plan.starts_in_think = starts;
        plan.close_text      = message + "</think>\n\n";
    }
    return plan;
}

// Needs request.max_tokens already resolved; without a budget the request stays untouched.
void apply_reasoning_budget(const ordered_json & body, const std::string & prompt, const llama_vocab * vocab,
                            const reasoning_defaults & defaults, quellix::queued_request & request) {
    const reasoning_budget_plan plan = plan_reasoning_budget(body, prompt, request.max_tokens, defaults);
    if (plan.budget < 0) {
        return;
    }
    request.reasoning_budget    = plan.budget;
    request.starts_in_think     = plan.starts_in_think;
    // No special tokens are added, but those written in the text are parsed, so "</think>" can
    // become the vocabulary's own token.
    request.budget_close_tokens = common_tokenize(vocab, plan.close_text, false, true);
}
