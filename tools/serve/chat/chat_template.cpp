#include "chat_template.h"

#include "reasoning.h"

#include <cctype>

using ordered_json = nlohmann::ordered_json;

chat_render_options chat_render_options_from_settings(const reasoning_defaults & reasoning) {
    chat_render_options o;
    o.default_thinking = reasoning.default_thinking;
    o.default_effort   = default_reasoning_effort();
    o.reasoning_format = reasoning_format_setting();
    return o;
}

common_json to_common_json(const nlohmann::json & value) {
    return common_json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

common_json to_common_json(const ordered_json & value) {
    return common_json::parse(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

chat_render render_chat_prompt(const common_chat_templates * templates, const ordered_json & body,
                               const nlohmann::json & messages, const chat_render_options & opts) {
    common_chat_templates_inputs inputs;
    inputs.add_generation_prompt = true;
    inputs.use_jinja             = true;
    // The working copy keeps its members sorted by name; the chat library sees
    // them in that order.
    inputs.messages = common_chat_msgs_parse_oaicompat(to_common_json(messages));

    const auto tools = body.find("tools");
    if (tools != body.end() && tools->is_array()) {
        inputs.tools = common_chat_tools_parse_oaicompat(to_common_json(*tools));
    }
    // A tool choice that is not a string is a JSON type error, answered here.
    inputs.tool_choice = common_chat_tool_choice_parse_oaicompat(body.value("tool_choice", std::string("auto")));
    inputs.parallel_tool_calls = body.value("parallel_tool_calls", true);

    const auto kwargs = body.find("chat_template_kwargs");
    if (kwargs != body.end() && kwargs->is_object()) {
        for (const auto & [name, value] : kwargs->items()) {
            inputs.chat_template_kwargs[name] = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        }
    }
    inputs.enable_thinking =
        apply_thinking_switch(body, opts.default_thinking, opts.default_effort, inputs.chat_template_kwargs);
    // The chat library lays the template variables over its own
    // "enable_thinking": the raw copy from the request would override the
    // switch just computed ("think", "reasoning_effort", the string rule).
    inputs.chat_template_kwargs.erase("enable_thinking");
    inputs.reasoning_format = static_cast<common_reasoning_format>(opts.reasoning_format);

    chat_render out;
    out.params = common_chat_templates_apply(templates, inputs);
    out.prompt = out.params.prompt;

    if (!inputs.tools.empty() && (inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_AUTO || !inputs.parallel_tool_calls)) {
        // The request's choice shapes the prompt; the output is parsed, and
        // tool calls are watched for, as under "auto" with parallel calls.
        common_chat_templates_inputs parse_inputs = inputs;
        parse_inputs.tool_choice                  = COMMON_CHAT_TOOL_CHOICE_AUTO;
        parse_inputs.parallel_tool_calls          = true;
        common_chat_params for_parse              = common_chat_templates_apply(templates, parse_inputs);
        out.params.format                         = for_parse.format;
        out.params.parser                         = std::move(for_parse.parser);
        out.params.grammar_triggers               = std::move(for_parse.grammar_triggers);
    }
    out.has_tools = !inputs.tools.empty();
    return out;
}

std::vector<std::string> collect_trigger_words(const common_chat_params & params, bool & hold_all) {
    std::vector<std::string> words;
    bool                     other = false;
    for (const common_grammar_trigger & t : params.grammar_triggers) {
        if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD && !t.value.empty()) {
            words.push_back(t.value);
        } else {
            other = true;
        }
    }
    hold_all = other || words.empty();
    return words;
}

bool stream_starts_in_think(const std::string & prompt, int32_t reasoning_format) {
    if (reasoning_format == 0) {
        return false;
    }
    const size_t open = prompt.rfind("<think>");
    if (open == std::string::npos) {
        return false;
    }
    if (prompt.find("</think>", open) != std::string::npos) {
        return false;
    }
    for (size_t i = open + 7; i < prompt.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(prompt[i]))) {
            return false;
        }
    }
    return true;
}
