// Reasoning budget (derived budget, precedence of request and settings, close
// text), the thinking switch and the reasoning format switch.
#include "reasoning.h"

#include <gtest/gtest.h>

#include <cstdlib>

using ordered_json = nlohmann::ordered_json;

namespace {

// Settings for one table row. With no arguments the answer room is on and the server sets no
// budget (-1), so a budget can only come from the request or be derived from max_tokens. The
// message is fixed, which lets the close text be compared byte for byte.
reasoning_defaults defaults_with(bool answer_room = true, int32_t budget = -1) {
    reasoning_defaults d;
    d.answer_room    = answer_room;
    d.budget         = budget;
    d.budget_message = "\n\nTIME\n";
    return d;
}

// The opening tag starts 8 bytes before the end of this prompt, near enough to count as a think
// block still open. Rows that must not start in a think block use another prompt.
const std::string think_prompt = "<|im_start|>assistant\n<think>\n";

}  // namespace

// Each row runs one plan from request body, prompt, max_tokens and settings. An explicit budget,
// from the request or the server, holds even without an open think block; a derived one needs the
// open block, answer room and a large enough max_tokens.
TEST(ReasoningBudget, TableOfRequestsAndSettings) {
    struct row {
        const char *       name;
        std::string        body;
        std::string        prompt;
        int32_t            max_tokens;
        reasoning_defaults defaults;
        // -1 means no budget at all, while 0 is a real budget that still gets a close text.
        int32_t            budget;
        // Independent of where the budget came from: an explicit 256 on the prompt "plain" gives a
        // budget but leaves this false.
        bool               starts;
    };
    // The derived rows fit the smaller of three quarters of max_tokens and max_tokens less 512.
    // For 1500 that is min(1125, 988) = 988; for 2052 it is min(1539, 1540) = 1539, just past the
    // point where the two cross. The padded prompts pin how near the end the tag must open: 7 + 9
    // = 16 bytes counts, 7 + 13 = 20 does not.
    const std::vector<row> rows = {
        { "derived, large max_tokens", "{}", think_prompt, 4096, defaults_with(), 3072, true },
        { "derived, middle max_tokens", "{}", think_prompt, 1500, defaults_with(), 988, true },
        { "derived, at 1024", "{}", think_prompt, 1024, defaults_with(), 512, true },
        { "derived, at 2051 and 2052", "{}", think_prompt, 2052, defaults_with(), 1539, true },
        { "too small for a derived budget", "{}", think_prompt, 1000, defaults_with(), -1, false },
        { "answer room off", "{}", think_prompt, 4096, defaults_with(false), -1, false },
        { "no open think block", "{}", "<|im_start|>assistant\n", 4096, defaults_with(), -1, false },
        { "thinking_budget wins over reasoning_budget", R"({"reasoning_budget":256,"thinking_budget":128})",
          think_prompt, 4096, defaults_with(), 128, true },
        { "body wins over chat_template_kwargs",
          R"({"chat_template_kwargs":{"reasoning_budget":256},"reasoning_budget":64})", think_prompt, 4096,
          defaults_with(), 64, true },
        { "kwargs alone", R"({"chat_template_kwargs":{"thinking_budget":32}})", think_prompt, 100, defaults_with(), 32,
          true },
        { "a whole floating-point budget is taken", R"({"reasoning_budget":256.0})", "plain", 4096, defaults_with(),
          256, false },
        { "an exponent form too", R"({"chat_template_kwargs":{"thinking_budget":2.56e2}})", "plain", 4096,
          defaults_with(), 256, false },
        { "a fraction is skipped (refused before)", R"({"reasoning_budget":2.5})", "plain", 4096, defaults_with(), -1,
          false },
        { "out of range is skipped (refused before)", R"({"reasoning_budget":3e9})", "plain", 4096, defaults_with(), -1,
          false },
        { "a string budget is ignored", R"({"reasoning_budget":"9"})", think_prompt, 100, defaults_with(), -1, false },
        { "explicit budget without a think block", R"({"reasoning_budget":0})", "plain", 100, defaults_with(), 0,
          false },
        { "server budget", "{}", "plain", 100, defaults_with(true, 77), 77, false },
        { "request replaces the server budget", R"({"reasoning_budget":5})", "plain", 100, defaults_with(true, 77), 5,
          false },
        { "closed block at the end", "{}", "<think>\nx</think>", 4096, defaults_with(), -1, false },
        { "opening 20 bytes before the end", "{}", "<think>" + std::string(13, ' '), 4096, defaults_with(), -1, false },
        { "opening 16 bytes before the end", "{}", "<think>" + std::string(9, ' '), 4096, defaults_with(), 3072, true },
        { "prompt shorter than the tag", R"({"reasoning_budget":3})", "<thin", 4096, defaults_with(), 3, false },
    };
    for (const row & r : rows) {
        const reasoning_budget_plan p =
            plan_reasoning_budget(ordered_json::parse(r.body), r.prompt, r.max_tokens, r.defaults);
        EXPECT_EQ(p.budget, r.budget) << r.name;
        EXPECT_EQ(p.starts_in_think, r.starts) << r.name;
        // Close text and budget go together: without a budget nothing may be injected, and with
        // one, even 0, there must be text to end the block.
        EXPECT_EQ(p.close_text.empty(), r.budget < 0) << r.name;
    }
}

// The message is taken verbatim, and the closing tag with its blank line is appended.
TEST(ReasoningBudget, CloseTextIsTheMessageAndTheClosingTag) {
    EXPECT_EQ(plan_reasoning_budget(ordered_json::parse("{}"), think_prompt, 4096, defaults_with()).close_text,
              "\n\nTIME\n</think>\n\n");
    // With the message given in both places, the one at the top level of the body wins over the
    // template kwargs, as it does for the budget itself. "B" brings no line break, so the tag
    // follows it directly.
    const auto p = plan_reasoning_budget(
        ordered_json::parse(
            R"({"chat_template_kwargs":{"reasoning_budget_message":"A"},"reasoning_budget_message":"B"})"),
        think_prompt, 4096, defaults_with());
    EXPECT_EQ(p.close_text, "B</think>\n\n");
}

// Checks both results of the switch: the returned flag and the effort variable it leaves in the
// kwargs map.
TEST(ThinkingSwitch, TableOfBodies) {
    struct row {
        const char *                       name;
        std::string                        body;
        bool                               default_thinking;
        std::string                        default_effort;
        std::map<std::string, std::string> kwargs_before;  // as copied from chat_template_kwargs
        bool                               thinking;
        // Compared as JSON text, so a string keeps its quotes: the effort high is stored as
        // "\"high\"".
        const char *                       effort_var;  // nullptr: none
    };
    // The rows also fix the order of the switches. With enable_thinking "False" (a text, so it
    // switches on) and think false, the result is off, because think has the last word. An effort
    // already in the map blocks the body's effort entirely: "none" then neither replaces "low" nor
    // stops the thinking.
    const std::vector<row> rows = {
        { "default on", "{}", true, "", {}, true, nullptr },
        { "default off", "{}", false, "", {}, false, nullptr },
        { "effort none switches off", R"({"reasoning_effort":"none"})", true, "", {}, false, nullptr },
        { "effort passed as JSON text", R"({"reasoning_effort":"high"})", true, "", {}, true, "\"high\"" },
        { "empty effort does nothing", R"({"reasoning_effort":""})", true, "", {}, true, nullptr },
        { "template variable already there: body effort ignored",
          R"({"reasoning_effort":"none"})",
          true,
          "",
          { { "reasoning_effort", "\"low\"" } },
          true,
          "\"low\"" },
        { "enable_thinking text other than false switches on",
          R"({"chat_template_kwargs":{"enable_thinking":"False"}})",
          false,
          "",
          {},
          true,
          nullptr },
        { "then think false switches off",
          R"({"chat_template_kwargs":{"enable_thinking":"False"},"think":false})",
          true,
          "",
          {},
          false,
          nullptr },
        { "enable_thinking false",
          R"({"chat_template_kwargs":{"enable_thinking":false}})",
          true,
          "",
          {},
          false,
          nullptr },
        { "enable_thinking of another type changes nothing",
          R"({"chat_template_kwargs":{"enable_thinking":0}})",
          true,
          "",
          {},
          true,
          nullptr },
        { "think of another type is ignored", R"({"think":"no"})", true, "", {}, true, nullptr },
        { "server default effort", "{}", true, "medium", {}, true, "\"medium\"" },
        { "server default effort only while thinking", R"({"think":false})", true, "medium", {}, false, nullptr },
        { "request effort wins over the server's",
          R"({"reasoning_effort":"low"})",
          true,
          "medium",
          {},
          true,
          "\"low\"" },
    };
    for (const row & r : rows) {
        // The call edits the map in place, so each row works on its own copy of the constant
        // table's map.
        std::map<std::string, std::string> kwargs = r.kwargs_before;
        const bool                         thinking =
            apply_thinking_switch(ordered_json::parse(r.body), r.default_thinking, r.default_effort, kwargs);
        EXPECT_EQ(thinking, r.thinking) << r.name;
        if (r.effort_var) {
            // Indexing inserts an empty string when the key is missing, so a variable that was
            // never set shows up as a mismatch.
            EXPECT_EQ(kwargs["reasoning_effort"], r.effort_var) << r.name;
        } else {
            // Counted rather than indexed, since indexing would create the very entry that must be
            // absent.
            EXPECT_EQ(kwargs.count("reasoning_effort"), 0u) << r.name;
        }
    }
}

// The match is exact and case-sensitive: "None" gives the same format as an unset variable. The
// rows run in one process, so the variable has to be read anew on each call.
TEST(ReasoningFormat, OnlyTheExactTextNoneSwitchesExtractionOff) {
    const struct {
        const char * value;
        int32_t      format;
    } rows[] = { { nullptr, 3 }, { "none", 0 }, { "None", 3 }, { "", 3 }, { "deepseek", 3 } };
    for (const auto & r : rows) {
        if (r.value) {
            // The last argument makes setenv overwrite; with 0 the value "none" would stay in
            // place for the rows after it.
            setenv("ORVEX_REASONING_FORMAT", r.value, 1);
        } else {
            unsetenv("ORVEX_REASONING_FORMAT");
        }
        // A null pointer must not be streamed as text, hence the substitute for the unset row.
        EXPECT_EQ(env_reasoning_format(), r.format) << (r.value ? r.value : "(unset)");
    }
    // The environment belongs to the whole process, so the last row's value is removed before
    // other tests run.
    unsetenv("ORVEX_REASONING_FORMAT");
}
