// The whole chat completion: assistant message with reasoning kept apart and
// tool calls, finish reasons, usage, and the think-marker stripping.
#include "chat_response.h"
#include "chat_template.h"
#include "chat_test_util.h"

#include <gtest/gtest.h>

using namespace chat_test;

// Checks how generated text becomes a chat completion, from marker stripping up to the finished
// JSON. The helpers for markers, usage, finish reason and member order are tested alone. The
// fixture then renders a request to get its parser parameters and passes them, with a handwritten
// model output, to build_assistant_message, which fills the message and finish reason by
// reference. The last test compares that function with build_whole_answer_message, which must give
// an answer even where the first one throws.
TEST(StripThinkMarkers, Table) {
    // A closing think tag drops everything up to its last occurrence, while "<|message|>" is cut
    // out and the text on both sides stays. In "<|thought x <|channel>y" removing both markers
    // leaves " x y", and trimming the front gives "x y".
    const struct {
        const char * in;
        const char * out;
    } rows[] = {
        { "<think>\nreason</think>\n\nanswer", "answer" },
        { "a</think>b</think> c", "c" },
        { "<|channel>thought<channel|>final", "final" },
        { "before<|message|>after", "beforeafter" },
        { "<|thought x <|channel>y", "x y" },
        { "\n\t \r answer \n", "answer \n" },  // only the front is trimmed
        { " \n\t", "" },
        { "no markers", "no markers" },
        { "<|message|><|message|>", "" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(remove_think_markers(r.in), r.out) << r.in;
    }
    std::string s = "a--b--c";
    // Edits s in place and cuts at the last marker, so the result is "c" and not "b--c".
    keep_after_last_marker(s, "--");
    EXPECT_EQ(s, "c");
    // Without the marker the string stays as it was.
    keep_after_last_marker(s, "zz");
    EXPECT_EQ(s, "c");
}

TEST(UsageJson, CachedCountIsClampedIntoThePrompt) {
    // A cached count of -1 is reported as 0. Comparing the dumped text also fixes the order of the
    // members.
    EXPECT_EQ(build_usage_json(10, 5, -1).dump(), "{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15,"
                                                  "\"prompt_tokens_details\":{\"cached_tokens\":0}}");
    EXPECT_EQ(build_usage_json(10, 5, 12)["prompt_tokens_details"]["cached_tokens"], 10);
    EXPECT_EQ(build_usage_json(10, 5, 4)["prompt_tokens_details"]["cached_tokens"], 4);
    // The total is 10 + 5; the cached count, clamped from 12 to 10, has no part in it.
    EXPECT_EQ(build_usage_json(10, 5, 12)["total_tokens"], 15);
}

// The second argument is the error flag and the third the truncation flag.
TEST(FinishReason, ErrorOverridesAndTruncationOnlyTurnsStopIntoLength) {
    EXPECT_EQ(final_finish_reason("stop", false, false), "stop");
    EXPECT_EQ(final_finish_reason("stop", false, true), "length");
    EXPECT_EQ(final_finish_reason("tool_calls", false, true), "tool_calls");
    EXPECT_EQ(final_finish_reason("tool_calls", true, false), "error");
    EXPECT_EQ(final_finish_reason("stop", true, true), "error");
}

TEST(ChatCompletion, MembersInWireOrder) {
    ordered_json             msg = { { "role", "assistant" }, { "content", "x" } };
    const ordered_json       c   = build_chat_completion(42, "m", msg, "stop", build_usage_json(1, 1, 0));
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so the keys come out as they were added; the plain
    // JSON type would sort them.
    for (const auto & [k, v] : c.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage" }));
    EXPECT_EQ(c["id"], "chatcmpl-42");
    EXPECT_EQ(c["object"], "chat.completion");
    // No creation time is passed in, so only its type can be checked.
    EXPECT_TRUE(c["created"].is_number_integer());
    EXPECT_EQ(c["choices"].dump(),
              "[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"x\"},\"finish_reason\":\"stop\"}]");
}

class AssistantMessage : public ::testing::Test {
  protected:
    void SetUp() override { templates = load_templates(qwen3_template); }

    // Keeps only the parser parameters. They depend on the template and on the tools in the body,
    // so a tool call must be parsed with those from a body that offers tools.
    common_chat_params render(const std::string & body) {
        const ordered_json b = ordered_json::parse(body);
        return render_chat_prompt(templates.get(), b, nlohmann::json::parse(b["messages"].dump()),
                                  chat_render_options{})
            .params;
    }

    // The id is the request's number, from which missing tool call ids are built; finish receives
    // the finish reason.
    ordered_json message(const common_chat_params & p, const std::string & text, int32_t id, std::string & finish) {
        ordered_json m;
        build_assistant_message(p, text, id, m, finish);
        return m;
    }

    common_chat_templates_ptr templates;
    const std::string         plain = R"({"messages":[{"role":"user","content":"hi"}]})";
    const std::string         with_tools =
        R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"get_weather",)"
        R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}]})";
};

TEST_F(AssistantMessage, ThinkBlockBecomesReasoningContent) {
    std::string        finish;
    // The line breaks around the reasoning and before the answer belong to neither text and are
    // dropped.
    const ordered_json m = message(render(plain), "<think>\nweigh it</think>\n\nHello", 1, finish);
    EXPECT_EQ(m.dump(), "{\"role\":\"assistant\",\"content\":\"Hello\",\"reasoning_content\":\"weigh it\"}");
    EXPECT_EQ(finish, "stop");
}

TEST_F(AssistantMessage, OnlyReasoningAnswersTheCleanedRawText) {
    std::string        finish;
    // With no answer after the block, the raw text is stripped instead: what follows the closing
    // tag is "\n\n", which trims to nothing. The content is thus an empty string, not null, and
    // there is no "reasoning_content".
    const ordered_json m = message(render(plain), "<think>\nonly this</think>\n\n", 1, finish);
    EXPECT_EQ(m.dump(), "{\"role\":\"assistant\",\"content\":\"\"}");
}

TEST_F(AssistantMessage, ToolCallWithoutIdGetsTheRequestsIdAndNullContent) {
    std::string        finish;
    const ordered_json m = message(render(with_tools),
                                   "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n"
                                   "</tool_call>",
                                   7, finish);
    EXPECT_EQ(finish, "tool_calls");
    EXPECT_TRUE(m["content"].is_null());
    ASSERT_EQ(m["tool_calls"].size(), 1u);
    // The id joins request 7 and call index 0. The arguments are a string holding JSON text, not
    // an object, which is why their quotes are escaped twice here.
    EXPECT_EQ(m["tool_calls"][0].dump(),
              "{\"id\":\"call_7_0\",\"type\":\"function\",\"function\":{\"name\":\"get_weather\","
              "\"arguments\":\"{\\\"city\\\": \\\"Paris\\\"}\"}}");
}

TEST_F(AssistantMessage, TwoCallsAreNumberedAndContentBeforeThemIsKept) {
    std::string       finish;
    const std::string call = "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"X\"}}\n</tool_call>";
    const ordered_json m =
        message(render(with_tools), "<think>\nhm</think>\n\nChecking.\n" + call + "\n" + call, 3, finish);
    // The line break before the first call stays in the content; only the call blocks are taken
    // out.
    EXPECT_EQ(m["content"], "Checking.\n");
    EXPECT_EQ(m["reasoning_content"], "hm");
    ASSERT_EQ(m["tool_calls"].size(), 2u);
    EXPECT_EQ(m["tool_calls"][1]["id"], "call_3_1");
}

TEST(AssistantMessagePlainParser, WhiteSpaceContentIsNullAndMarkersAreRemoved) {
    const common_chat_params content_only;  // no template: every text is content
    // One message object serves all three calls, so each must replace the content left by the one
    // before.
    ordered_json             m;
    std::string              finish;
    // Blanks alone give null, while an entirely empty text, further down, gives an empty string.
    build_assistant_message(content_only, " \n ", 1, m, finish);
    EXPECT_TRUE(m["content"].is_null());
    build_assistant_message(content_only, "left<|message|>right", 1, m, finish);
    EXPECT_EQ(m["content"], "leftright");
    build_assistant_message(content_only, "", 1, m, finish);
    EXPECT_EQ(m["content"], "");
    EXPECT_EQ(finish, "stop");
}

// Generated text that the template's parser does not take still makes a whole
// answer: the text as plain content, no tool calls, "stop".
TEST_F(AssistantMessage, TextTheParserRefusesBecomesPlainContent) {
    // The rows do not say whether the parser refuses them. The test finds that out and applies the
    // strict comparison only to those that were refused.
    const struct {
        const char * name;
        std::string  text;
    } rows[] = {
        { "cut multi-byte character", "abc \xE2\x82" },
        { "stray continuation byte", "a\x80 b" },
        { "two closing think tags", "x</think>y</think>z" },
        { "think tag in the middle", "hello <think> world" },
        { "tool call tag without tools", "<tool_call>\n{\"name\": 1" },
    };
    for (const auto & r : rows) {
        // A value that no answer uses, so the "stop" expected later must have been written by one
        // of the two calls.
        std::string  finish = "unset";
        ordered_json m;
        bool         threw = false;
        try {
            build_assistant_message(render(plain), r.text, 3, m, finish);
        } catch (const std::exception &) {
            threw = true;
        }
        // Capturing starts after the trial call, so the log holds only what the second call
        // writes.
        testing::internal::CaptureStderr();
        build_whole_answer_message(render(plain), r.text, 3, m, finish);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(finish, "stop") << r.name;
        EXPECT_FALSE(m.contains("tool_calls")) << r.name;
        EXPECT_TRUE(m["content"].is_string()) << r.name;
        std::printf("%-28s parser %s\n", r.name, threw ? "refused" : "took it");
        if (threw) {
            // By default dump throws on invalid UTF-8, which some rows contain. The replace
            // handler writes U+FFFD instead, on both sides, so the texts can still be compared.
            EXPECT_EQ(m.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                      ordered_json({ { "role", "assistant" }, { "content", strip_think_markers(r.text) } })
                          .dump(-1, ' ', false, ordered_json::error_handler_t::replace))
                << r.name;
            // The fallback must also be logged, under the request number 3 passed in above.
            EXPECT_NE(log.find("[serve] req 3: the chat parser did not take the model's output"), std::string::npos)
                << r.name;
        }
    }
}
