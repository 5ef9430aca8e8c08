// Chat request parts: the generation limit, stop strings, sampling members,
// the blocking wait of a whole request, and the template rendering with its
// refusals.
#include "chat_request.h"
#include "chat_template.h"
#include "chat_test_util.h"
#include "local_request.h"

#include "pending.h"
#include "records.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <thread>

using namespace chat_test;

// Checks the functions that read a chat request by calling them directly, with no HTTP server
// running. JSON bodies go through the readers for limit, stop strings, usage and sampling, and
// each result is compared with an expected value, default or type_error. The range test asks
// request_members_in_range first and resolves the limit only for bodies it accepted. The wait
// tests share a PendingResponse with a producer, guarded by its mutex and condition variable. The
// rendering tests turn a body into a prompt plus the parameters that later parse the reply.
TEST(ResolveMaxTokens, Table) {
    // A non-null "max_tokens" wins even when "max_completion_tokens" stands first in the body.
    // With neither, the limit is the room left in the context: 2048 - 2000 = 48, or 100 - 10 = 90
    // when both are null. A context of 0 gives 2^30 rather than a negative difference.
    const struct {
        const char * body;
        int32_t      n_prompt;
        int32_t      ctx;
        int32_t      expect;
    } rows[] = {
        { R"({"max_tokens":8})", 10, 2048, 8 },
        { R"({"max_tokens":0})", 10, 2048, 0 },  // passed on unchanged
        { R"({"max_tokens":-5})", 10, 2048, -5 },
        { R"({"max_tokens":7.9})", 10, 2048, 7 },  // truncated
        { R"({"max_tokens":true})", 10, 2048, 1 },
        { R"({"max_tokens":null,"max_completion_tokens":50})", 10, 2048, 50 },
        { R"({"max_completion_tokens":50,"max_tokens":9})", 10, 2048, 9 },
        { R"({})", 2047, 2048, 1 },
        { R"({})", 2000, 2048, 48 },
        { R"({})", 2046, 2048, 2 },
        { R"({})", 10, 0, 1073741824 },  // no known context
        { R"({"max_tokens":null,"max_completion_tokens":null})", 10, 100, 90 },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(resolve_max_tokens(ordered_json::parse(r.body), r.n_prompt, r.ctx), r.expect) << r.body;
    }
    // Digits inside a string are not converted. The range check in the next test lets such a body
    // pass, so this throw is what refuses it.
    EXPECT_THROW(resolve_max_tokens(ordered_json::parse(R"({"max_tokens":"8"})"), 1, 100), nlohmann::json::type_error);
}

// The generation limit must fit an int32 (a plain conversion would wrap
// 2^31 to a negative number and 2^32 + 1 to 1); the member read is the one
// named. "logit_bias" may hold one entry per token of the vocabulary.
TEST(ResolveMaxTokens, OutOfRangeIsRefusedNamingTheMember) {
    const struct {
        const char * body;
        const char * refused;  // the member named, or null when accepted
        // Zero also marks a row whose resolved value is not compared, such as the string "8", for
        // which resolve_max_tokens would throw.
        int32_t      resolved;
    } rows[] = {
        { R"({"max_tokens":2147483648})", "max_tokens", 0 },
        { R"({"max_tokens":9223372036854775808})", "max_tokens", 0 },
        { R"({"max_tokens":18446744073709551616})", "max_tokens", 0 },
        { R"({"max_tokens":4294967297})", "max_tokens", 0 },
        { R"({"max_tokens":1e30})", "max_tokens", 0 },
        { R"({"max_tokens":-2147483649})", "max_tokens", 0 },
        { R"({"max_tokens":-1e30})", "max_tokens", 0 },
        { R"({"max_completion_tokens":2147483648})", "max_completion_tokens", 0 },
        { R"({"max_tokens":null,"max_completion_tokens":1e30})", "max_completion_tokens", 0 },
        { R"({"max_tokens":5,"max_completion_tokens":1e30})", "max_completion_tokens", 0 },  // unread, still refused
        { R"({"max_tokens":1e30,"max_completion_tokens":5})", "max_tokens", 0 },
        { R"({"max_tokens":5,"max_completion_tokens":7})", nullptr, 5 },
        { R"({"max_tokens":1})", nullptr, 1 },
        { R"({"max_tokens":2147483647})", nullptr, 2147483647 },
        { R"({"max_tokens":2147483647.9})", nullptr, 2147483647 },
        { R"({"max_tokens":1.5e9})", nullptr, 1500000000 },
        { R"({"max_tokens":-2147483648})", nullptr, -2147483648 },
        { R"({"max_tokens":0})", nullptr, 0 },
        { R"({"max_tokens":-3})", nullptr, -3 },
        { R"({"max_tokens":"8"})", nullptr, 0 },  // a type error, left to the reading
        { R"({"logit_bias":{"1":1,"2":-1,"3":0}})", nullptr, 7 },
        { R"({"logit_bias":{"1":1,"2":-1,"3":0,"4":5}})", "logit_bias", 0 },
        { R"({"logit_bias":[[1,1],[2,1],[3,1],[4,1]]})", "logit_bias", 0 },
        { R"({"logit_bias":"anything"})", nullptr, 7 },
    };
    for (const auto & r : rows) {
        httplib::Response  res;
        const ordered_json body = ordered_json::parse(r.body);
        // The 3 is the number of "logit_bias" entries allowed: three pass and four are refused, as
        // an object or as an array, while a string there is not counted. On refusal the function
        // fills res itself.
        EXPECT_EQ(request_members_in_range(body, 3, res), r.refused == nullptr) << r.body;
        if (r.refused) {
            EXPECT_EQ(res.status, 400) << r.body;
            const ordered_json e = ordered_json::parse(res.body)["error"];
            EXPECT_EQ(e["type"], "invalid_request_error");
            // rfind with position 0 is a starts-with test: the message must begin with the quoted
            // member name and a blank.
            EXPECT_EQ(e["message"].get<std::string>().rfind(std::string("\"") + r.refused + "\" ", 0), 0u) << res.body;
        } else if (r.resolved != 0 && !body.contains("logit_bias")) {
            // An explicit limit is not cut to the context, so 2147483647 comes back whole although
            // only 100 - 10 = 90 tokens would fit. The "logit_bias" rows name no limit and would
            // resolve to 90, not to the 7 in their row, so they are kept out.
            EXPECT_EQ(resolve_max_tokens(body, 10, 100), r.resolved) << r.body;
        }
    }
}

TEST(RequestMembers, StopStringsAndUsageOption) {
    EXPECT_EQ(read_stop_strings(ordered_json::parse(R"({"stop":"x"})")), std::vector<std::string>{ "x" });
    EXPECT_EQ(read_stop_strings(ordered_json::parse(R"({"stop":["a","b"]})")), (std::vector<std::string>{ "a", "b" }));
    // A number in place of the list counts as no stop strings, but a number inside the list
    // throws, as the last case shows.
    EXPECT_TRUE(read_stop_strings(ordered_json::parse(R"({"stop":5})")).empty());
    EXPECT_TRUE(read_stop_strings(ordered_json::parse(R"({})")).empty());
    EXPECT_THROW(read_stop_strings(ordered_json::parse(R"({"stop":["a",1]})")), nlohmann::json::type_error);

    EXPECT_TRUE(read_include_usage(ordered_json::parse(R"({"stream_options":{"include_usage":true}})")));
    EXPECT_FALSE(read_include_usage(ordered_json::parse(R"({"stream_options":{}})")));
    // The same split as for "stop": a "stream_options" of the wrong type reads as false, while a
    // wrong type for the member inside it throws.
    EXPECT_FALSE(read_include_usage(ordered_json::parse(R"({"stream_options":true})")));
    EXPECT_THROW(read_include_usage(ordered_json::parse(R"({"stream_options":{"include_usage":"yes"}})")),
                 nlohmann::json::type_error);
}

TEST(RequestMembers, SamplingDefaultsAndConversions) {
    quellix::queued_request r;
    read_sampling_members(ordered_json::parse("{}"), r);
    EXPECT_FLOAT_EQ(r.temperature, 0.7f);
    EXPECT_EQ(r.top_k, 40);
    EXPECT_FLOAT_EQ(r.top_p, 0.95f);
    EXPECT_FLOAT_EQ(r.min_p, 0.0f);
    EXPECT_EQ(r.seed, -1);
    // The same r is read into again, so values given here must replace the earlier ones.
    // Conversion is lenient between numbers and booleans: 3.7 is cut to 3 and true becomes 1.0.
    read_sampling_members(ordered_json::parse(R"({"temperature":0,"top_k":3.7,"top_p":true,"min_p":0.1,"seed":9})"), r);
    EXPECT_FLOAT_EQ(r.temperature, 0.0f);
    EXPECT_EQ(r.top_k, 3);
    EXPECT_FLOAT_EQ(r.top_p, 1.0f);
    EXPECT_EQ(r.seed, 9);
    // An explicit null is not the same as an absent member here: it throws, whereas a null
    // "max_tokens" is passed over.
    EXPECT_THROW(read_sampling_members(ordered_json::parse(R"({"temperature":null})"), r), nlohmann::json::type_error);
    EXPECT_THROW(read_sampling_members(ordered_json::parse(R"({"seed":"1"})"), r), nlohmann::json::type_error);
}

TEST(RequestMembers, ContextMessage) {
    // Equal counts still read as exceeding: the text makes no exception for a prompt that exactly
    // fills the context.
    EXPECT_EQ(context_exceeded_message(2048, 2048),
              "prompt is 2048 tokens, exceeding the context size of 2048 (raise -c / n_ctx, or shorten the prompt)");
}

namespace {

// Plays the producer. Count and done flag change under one lock, so the waiter cannot see one
// without the other.
void deliver(quellix::PendingResponse & r, int32_t n_generated, bool done) {
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.n_generated = n_generated;
        // Once set, done stays set, even if a later delivery passes false.
        r.done        = r.done || done;
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    r.cond.notify_all();
}

}  // namespace

// The wait returns 1 when done, 0 on a time-out and -1 when the client is gone. The first limit
// covers the gap after a token has arrived, the second the wait for the first token. Each time-out
// case sets the other limit to 60000, so that only the one under test can end the wait soon.
TEST(WaitPendingResponse, DoneProgressTimeOutsAndClosedConnection) {
    const auto never_closed = [] { return false; };
    {
        quellix::PendingResponse r;
        // This notification comes before anyone waits and is lost, so the wait has to look at the
        // done flag itself instead of relying on being woken.
        deliver(r, 3, true);
        EXPECT_EQ(wait_pending_response(r, 10, 10, 1000, never_closed), 1);
    }
    {
        // Tokens keep coming, each well within the idle budget: done.
        quellix::PendingResponse r;
        std::thread              t([&] {
            for (int i = 1; i <= 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                deliver(r, i, i == 5);
            }
        });
        EXPECT_EQ(wait_pending_response(r, 5000, 5000, 1000, never_closed), 1);
        // The thread holds r by reference and must end before r leaves this scope. Destroying a
        // thread that is still joinable would also terminate the program.
        t.join();
    }
    {
        quellix::PendingResponse r;  // nothing ever arrives
        EXPECT_EQ(wait_pending_response(r, 60000, 20, 1000, never_closed), 0);
    }
    {
        quellix::PendingResponse r;  // one token, then a stall: the idle budget ends it
        // This token moves the wait from the first-token limit of 60000 to the idle limit of 20.
        deliver(r, 1, false);
        EXPECT_EQ(wait_pending_response(r, 20, 60000, 1000, never_closed), 0);
    }
    {
        quellix::PendingResponse r;  // the client went away
        int                      asked = 0;
        // The callback says false once and then true, so the wait has to ask again while nothing
        // arrives, and stop at the first true.
        EXPECT_EQ(wait_pending_response(r, 60000, 60000, 5, [&] { return ++asked >= 2; }), -1);
        EXPECT_EQ(asked, 2);
    }
}

// Loads the Qwen3 template afresh for each test and renders request bodies given as text.
class TemplateRendering : public ::testing::Test {
  protected:
    void SetUp() override { templates = load_templates(qwen3_template); }

    // The body must contain "messages", because operator[] on a const JSON object requires the key
    // to exist. The messages are dumped and parsed again to turn the order-keeping JSON type into
    // the plain one that the renderer takes.
    chat_render render(const std::string & body_text, chat_render_options opts = {}) {
        const ordered_json body = ordered_json::parse(body_text);
        return render_chat_prompt(templates.get(), body, nlohmann::json::parse(body["messages"].dump()), opts);
    }

    common_chat_templates_ptr templates;
    // A bare member without braces, to be spliced into a larger body.
    const std::string         tools =
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}}])";
};

TEST_F(TemplateRendering, PromptAndThinkingSwitch) {
    const chat_render on = render(R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(on.prompt, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_FALSE(on.has_tools);
    const chat_render off = render(R"({"messages":[{"role":"user","content":"hi"}],"think":false})");
    // Switching thinking off only appends an empty block that is already closed. The reply
    // therefore starts outside any reasoning, as the next check confirms.
    EXPECT_EQ(off.prompt, on.prompt + "<think>\n\n</think>\n\n");
    EXPECT_FALSE(stream_starts_in_think(off.prompt, 3));
}

TEST_F(TemplateRendering, RefusalsAreExceptions) {
    const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
    EXPECT_THROW(render("{" + msgs + "," + tools + R"(,"tool_choice":{"type":"function"}})"),
                 nlohmann::json::type_error);
    // An unknown word has the right JSON type, so only some std::exception is expected, not a
    // type_error.
    EXPECT_THROW(render("{" + msgs + "," + tools + R"(,"tool_choice":"sometimes"})"), std::exception);
    EXPECT_THROW(render("{" + msgs + R"(,"parallel_tool_calls":"yes"})"), nlohmann::json::type_error);
    EXPECT_THROW(render(R"({"messages":[{"content":"no role"}]})"), std::exception);
    EXPECT_THROW(render(R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function"}]})"),
                 std::exception);
    // A "tools" member that is not an array is ignored.
    EXPECT_FALSE(render("{" + msgs + R"(,"tools":{"x":1}})").has_tools);
}

TEST_F(TemplateRendering, RequiredToolChoiceShapesThePromptButParsesAsAuto) {
    // The object is left open so that each render can add its own members and the closing brace.
    const std::string base     = R"({"messages":[{"role":"user","content":"hi"}],)" + tools;
    const chat_render autod    = render(base + "}");
    const chat_render required = render(base + R"(,"tool_choice":"required","parallel_tool_calls":false})");
    EXPECT_TRUE(required.has_tools);
    // A reply to a request with required tools is parsed exactly as one with the default choice:
    // same parser, same format and equally many triggers.
    EXPECT_EQ(required.params.parser, autod.params.parser);
    EXPECT_EQ(required.params.format, autod.params.format);
    ASSERT_EQ(required.params.grammar_triggers.size(), autod.params.grammar_triggers.size());
    // Starts as true so that the false checked below can only come from collect_trigger_words,
    // which writes it through a reference.
    bool                           hold_all = true;
    const std::vector<std::string> words    = collect_trigger_words(autod.params, hold_all);
    EXPECT_EQ(words, std::vector<std::string>{ "<tool_call>\n" });
    EXPECT_FALSE(hold_all);
}

TEST(TemplateKwargs, MembersReachTheTemplateAsJsonValues) {
    // The template text stands in for a model's own, so no model is needed. The sum proves that n
    // arrives as a number: 4 + 1 prints 5.
    const common_chat_templates_ptr t = common_chat_templates_init(
        nullptr, "{{ name }}|{{ n + 1 }}|{{ flag }}|{% for m in messages %}{{ m.content }}{% endfor %}", "", "");
    // "name" is given twice and the later value wins, hence "amy" in the result.
    const ordered_json body = ordered_json::parse(
        R"({"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{"name":"bob","n":4,"flag":true,"name":"amy"}})");
    const chat_render r = render_chat_prompt(t.get(), body, nlohmann::json::parse(body["messages"].dump()), {});
    EXPECT_EQ(r.prompt.substr(0, r.prompt.find("|x")), "amy|5|True");  // the template prints booleans its own way
}

// True only when nothing but white space follows an opening tag at the end of the prompt. Text
// after the tag, or a closing tag, means the reply does not begin inside the block.
TEST(StreamStartsInThink, Table) {
    EXPECT_TRUE(stream_starts_in_think("a<think>\n", 3));
    EXPECT_TRUE(stream_starts_in_think("<think>", 3));
    EXPECT_TRUE(stream_starts_in_think("<think> \t\r\n\v\f", 3));
    EXPECT_FALSE(stream_starts_in_think("<think>\n", 0));  // no reasoning separation
    EXPECT_FALSE(stream_starts_in_think("<think>x", 3));
    EXPECT_FALSE(stream_starts_in_think("<think></think>", 3));
    EXPECT_FALSE(stream_starts_in_think("plain", 3));
}
