// "/v1/chat/completions" against a served fixture model, in process: the
// engine loaded as start-up loads it, the main loop on a thread of its own,
// and the route on a local HTTP server.
#include "chat_request.h"
#include "chat_test_util.h"
#include "fixture_models.h"
#include "reasoning.h"
#include "serve_test_rig.h"

#include "pending.h"
#include "records.h"
#include "server_state.h"

#include "common.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace chat_test;
using serve_test::keys_of;

namespace {

constexpr int32_t k_ctx = 4096;

serve_test::serve_rig g_rig;

std::vector<std::string> split_events(const std::string & body) {
    std::vector<std::string> events;
    size_t                   pos = 0;
    while (pos < body.size()) {
        const size_t end = body.find("\n\n", pos);
        if (end == std::string::npos) {
            events.push_back(body.substr(pos));
            break;
        }
        events.push_back(body.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    return events;
}

}  // namespace

class ChatRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model      = "dense-noeog";
        cfg.extra_args = { "-c", std::to_string(k_ctx), "-t", "1" };
        cfg.routes     = [](route_table & r, const serve_app & app) { register_chat_route(r, app, {}); };
        g_rig.start(cfg);
    }

    static void TearDownTestSuite() { g_rig.stop(); }

    httplib::Result post(const std::string & body) { return g_rig.post("/v1/chat/completions", body); }

    ordered_json post_ok(const std::string & body) { return g_rig.post_ok("/v1/chat/completions", body); }

    static int active_slots() { return g_rig.app.state->scheduler.count_active_slots(); }

    const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
};

TEST_F(ChatRoute, WholeAnswerIsOrderedLengthLimitedAndRepeatable) {
    const std::string  body = "{" + hi + R"(,"max_tokens":8,"temperature":0})";
    const ordered_json a    = post_ok(body);
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage" }));
    EXPECT_EQ(a["object"], "chat.completion");
    EXPECT_EQ(a["model"], "dense-noeog");
    EXPECT_TRUE(a["created"].is_number_integer());
    const ordered_json & choice = a["choices"][0];
    EXPECT_EQ(keys_of(choice), (std::vector<std::string>{ "index", "message", "finish_reason" }));
    EXPECT_EQ(choice["finish_reason"], "length");
    EXPECT_EQ(choice["message"]["role"], "assistant");
    EXPECT_EQ(a["usage"]["completion_tokens"], 8);
    EXPECT_EQ(a["usage"]["total_tokens"], a["usage"]["prompt_tokens"].get<int>() + 8);
    EXPECT_EQ(keys_of(a["usage"]), (std::vector<std::string>{ "prompt_tokens", "completion_tokens", "total_tokens",
                                                              "prompt_tokens_details" }));

    const ordered_json b = post_ok(body);
    EXPECT_NE(a["id"], b["id"]);
    EXPECT_EQ(a["choices"], b["choices"]);
    EXPECT_EQ(a["usage"]["completion_tokens"], b["usage"]["completion_tokens"]);
}

TEST_F(ChatRoute, StopStringTakenFromTheOutputEndsWithStop) {
    // The first tokens of the greedy answer, as the answer gives them back.
    const ordered_json   shorter = post_ok("{" + hi + R"(,"max_tokens":3,"temperature":0})");
    const ordered_json & msg     = shorter["choices"][0]["message"];
    ASSERT_TRUE(msg["content"].is_string());
    const std::string stop = msg["content"].get<std::string>();
    ASSERT_FALSE(stop.empty()) << "the fixture's greedy answer starts with markers only";
    ordered_json body    = ordered_json::parse("{" + hi + R"(,"max_tokens":8,"temperature":0})");
    body["stop"]         = stop;
    const ordered_json a = post_ok(body.dump());
    EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
    EXPECT_LE(a["usage"]["completion_tokens"].get<int>(), 3);
}

TEST_F(ChatRoute, StreamedAnswerHasChunksInOrderOneUsageChunkAndDone) {
    auto r =
        post("{" + hi + R"(,"max_tokens":8,"temperature":0,"stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    const std::vector<std::string> events = split_events(r->body);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back(), "data: [DONE]\n\n");
    const ordered_json usage = event_json(events[events.size() - 2]);
    EXPECT_EQ(keys_of(usage), (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage" }));
    EXPECT_TRUE(usage["choices"].empty());
    EXPECT_EQ(usage["usage"]["completion_tokens"], 8);
    const ordered_json final = event_json(events[events.size() - 3]);
    EXPECT_EQ(final["choices"][0]["delta"], ordered_json::object());
    EXPECT_EQ(final["choices"][0]["finish_reason"], "length");
    int usage_chunks = 0;
    for (size_t i = 0; i + 3 < events.size(); ++i) {
        const ordered_json c = event_json(events[i]);
        EXPECT_EQ(keys_of(c), (std::vector<std::string>{ "id", "object", "created", "model", "choices" }));
        EXPECT_EQ(c["object"], "chat.completion.chunk");
        EXPECT_EQ(c["id"], usage["id"]);
        EXPECT_EQ(keys_of(c["choices"][0]), (std::vector<std::string>{ "index", "delta", "finish_reason" }));
        EXPECT_TRUE(c["choices"][0]["finish_reason"].is_null());
        EXPECT_EQ(c["choices"][0]["delta"]["role"], "assistant");
        usage_chunks += c.contains("usage");
    }
    EXPECT_EQ(usage_chunks, 0);

    // Without the option there is no usage chunk.
    auto plain = post("{" + hi + R"(,"max_tokens":2,"stream":true})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body.find("\"usage\""), std::string::npos);
}

TEST_F(ChatRoute, RefusalsHaveTheirExactBodies) {
    const int32_t before = g_rig.run.next_request_id.load();
    for (const std::string bad : { "{not json", "" }) {
        auto r = post(bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "{\"error\":\"invalid JSON\"}");
    }
    EXPECT_EQ(g_rig.run.next_request_id.load(), before);  // unparsed bodies take no id

    const auto nested = [&](const std::string & body, int status) {
        auto r = post(body);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, status) << body << " -> " << r->body;
        return ordered_json::parse(r->body)["error"];
    };
    ordered_json e = nested(R"({"stream":"yes"})", 400);
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["message"].get<std::string>().rfind("invalid request: ", 0), 0u) << e;

    e = nested(
        "{" + hi +
            R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":{"type":"function"}})",
        400);
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["message"].get<std::string>().rfind("chat template error: ", 0), 0u) << e;

    e = nested("{" + hi + R"(,"stop":["a",1]})", 400);
    EXPECT_EQ(e["message"].get<std::string>().rfind("invalid request: ", 0), 0u) << e;

    std::string big;
    for (int i = 0; i < k_ctx; ++i) {
        big += " hi";
    }
    e = nested(R"({"messages":[{"role":"user","content":")" + big + R"("}]})", 400);
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["code"], "context_length_exceeded");
    const std::string msg = e["message"];
    EXPECT_EQ(msg.rfind("prompt is ", 0), 0u);
    EXPECT_NE(msg.find(" tokens, exceeding the context size of 4096 (raise -c / n_ctx, or shorten the prompt)"),
              std::string::npos)
        << msg;

    // A body that renders no prompt is refused instead of waiting for a
    // prefill that never comes.
    e = nested(R"({"max_tokens":4})", 400);
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(active_slots(), 0);
}

TEST_F(ChatRoute, FullRingIsServerBusyAndLeavesNoEntry) {
    // A serving core whose scheduler never runs: its request ring fills up.
    std::unique_ptr<quellix::server_state> idle = quellix::make_server_state();
    quellix::server_state *                live = g_rig.app.state;
    g_rig.app.state                             = idle.get();
    // A streamed request waits in its handler for its first piece, which
    // never comes here: the ring is filled as 255 handlers would fill it.
    for (int i = 0; i < 255; ++i) {
        quellix::queued_request r;
        r.id = 100000 + i;
        EXPECT_TRUE(idle->submit(std::move(r))) << i;
    }
    httplib::Request req;
    req.body                 = "{" + hi + R"(,"stream":true})";
    req.is_connection_closed = [] { return false; };
    httplib::Response last;
    const int32_t     id = g_rig.run.next_request_id.load();
    handle_chat_completions(g_rig.app, {}, req, last);
    g_rig.app.state = live;
    EXPECT_EQ(last.status, 503);
    EXPECT_EQ(last.body, "{\"error\":\"server busy\"}");
    {
        std::lock_guard<std::mutex> lock(g_rig.app.registry->mutex);
        EXPECT_EQ(g_rig.app.registry->map.count(id), 0u);
    }
}

TEST_F(ChatRoute, ClientThatLeavesMidStreamFreesItsSlot) {
    ASSERT_EQ(active_slots(), 0);
    httplib::Client c("127.0.0.1", g_rig.port());
    int             chunks = 0;
    std::thread     reader([&] {
        c.Post("/v1/chat/completions", httplib::Headers{}, "{" + hi + R"(,"max_tokens":3000,"stream":true})",
                   "application/json", [&](const char *, size_t) { return ++chunks < 5; });  // then the client hangs up
    });
    reader.join();
    EXPECT_GE(chunks, 5);
    const auto t0 = std::chrono::steady_clock::now();
    while (active_slots() != 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(active_slots(), 0);
    std::printf("slot freed %.0f ms after the client left\n", ms);
    // The server keeps serving.
    const ordered_json a = post_ok("{" + hi + R"(,"max_tokens":2})");
    EXPECT_EQ(a["usage"]["completion_tokens"], 2);
}

TEST_F(ChatRoute, BudgetCloseTokensEndWithTheSingleClosingThinkToken) {
    quellix::queued_request r;
    r.max_tokens = 4096;
    apply_reasoning_budget(ordered_json::parse(R"({"reasoning_budget_message":"Stop."})"),
                           "<|im_start|>assistant\n<think>\n", g_rig.app.vocab, g_rig.app.reasoning, r);
    EXPECT_EQ(r.reasoning_budget, 3072);
    EXPECT_TRUE(r.starts_in_think);
    const std::vector<llama_token> msg  = common_tokenize(g_rig.app.vocab, "Stop.", false, true);
    const std::vector<llama_token> tail = common_tokenize(g_rig.app.vocab, "</think>\n\n", false, true);
    ASSERT_EQ(r.budget_close_tokens.size(), msg.size() + tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), r.budget_close_tokens.end() - tail.size()));
    EXPECT_EQ(tail.front(), fixtures::k_tok_think_end);

    quellix::queued_request none;
    none.max_tokens = 1000;
    apply_reasoning_budget(ordered_json::parse("{}"), "<think>\n", g_rig.app.vocab, g_rig.app.reasoning, none);
    EXPECT_EQ(none.reasoning_budget, -1);
    EXPECT_TRUE(none.budget_close_tokens.empty());
}

namespace {

// The content and reasoning a stream carried, and its finish reason.
struct streamed_answer {
    std::string              content, reasoning, finish;
    std::vector<std::string> pieces;  // content pieces, one per chunk
};

streamed_answer read_stream(const std::string & body) {
    streamed_answer a;
    for (const std::string & ev : split_events(body)) {
        const ordered_json j = event_json(ev);
        if (j.is_null() || j["choices"].empty()) {
            continue;
        }
        const ordered_json & c = j["choices"][0];
        if (!c["finish_reason"].is_null()) {
            a.finish = c["finish_reason"];
        }
        if (c["delta"].contains("content") && c["delta"]["content"].is_string()) {
            a.pieces.push_back(c["delta"]["content"]);
            a.content += a.pieces.back();
        }
        if (c["delta"].contains("reasoning_content")) {
            a.reasoning += c["delta"]["reasoning_content"].get<std::string>();
        }
    }
    return a;
}

std::string trim_front(const std::string & s) {
    const size_t at = s.find_first_not_of(" \t\r\n");
    return at == std::string::npos ? std::string() : s.substr(at);
}

}  // namespace

// The thinking switch the template sees: the Qwen3 template of the fixture
// adds an empty think block to the prompt when thinking is off, so the prompt
// is longer by those tokens.
TEST_F(ChatRoute, ThinkingSwitchDecidesWhatTheTemplateSees) {
    const auto prompt_tokens = [&](const std::string & extra) {
        const ordered_json a = post_ok("{" + hi + R"(,"max_tokens":1)" + extra + "}");
        return a["usage"]["prompt_tokens"].get<int>();
    };
    const int on  = prompt_tokens("");
    const int off = prompt_tokens(R"(,"think":false)");
    ASSERT_GT(off, on);
    struct row {
        const char * extra;
        bool         thinking;
    };
    const row rows[] = {
        { R"(,"chat_template_kwargs":{"enable_thinking":false})", false },
        { R"(,"chat_template_kwargs":{"enable_thinking":true})", true },
        { R"(,"chat_template_kwargs":{"enable_thinking":"false"})", false },
        { R"(,"chat_template_kwargs":{"enable_thinking":"False"})", true },  // only the exact text "false"
        { R"(,"chat_template_kwargs":{"enable_thinking":0})", true },        // other types change nothing
        { R"(,"chat_template_kwargs":{"enable_thinking":"no"},"think":false)", false },
        { R"(,"chat_template_kwargs":{"enable_thinking":true},"think":false)", false },
        { R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"none")", false },
        { R"(,"chat_template_kwargs":{"enable_thinking":false},"think":true)", true },
        { R"(,"reasoning_effort":"none")", false },
        { R"(,"reasoning_effort":"high")", true },
        { R"(,"chat_template_kwargs":{"reasoning_effort":"low"},"reasoning_effort":"none")", true },
    };
    for (const row & r : rows) {
        EXPECT_EQ(prompt_tokens(r.extra), r.thinking ? on : off) << r.extra;
    }
}

// Output that the chat library's parser does not take (sampled bytes that are
// no UTF-8, text outside the template's format) is still a whole answer: 200,
// the text as plain content, the same text the streamed road gives.
TEST_F(ChatRoute, OutputTheParserRejectsIsAnsweredAsPlainContent) {
    std::vector<std::string> bodies;
    // Flattened sampling reaches the vocabulary's byte and part-character
    // tokens, which leave invalid UTF-8 behind.
    for (int seed : { 8, 9 }) {
        bodies.push_back("{" + hi + R"(,"max_tokens":40,"temperature":100,"top_k":0,"top_p":1,"seed":)" +
                         std::to_string(seed) + "}");
    }
    bodies.push_back(R"({"messages":[],"max_tokens":16,"temperature":0})");
    testing::internal::CaptureStderr();
    for (const std::string & body : bodies) {
        auto whole = post(body);
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->status, 200) << body << " -> " << whole->body;
        const ordered_json   a   = ordered_json::parse(whole->body);
        const ordered_json & msg = a["choices"][0]["message"];
        EXPECT_FALSE(msg.contains("tool_calls")) << body;

        ordered_json sb = ordered_json::parse(body);
        sb["stream"]    = true;
        auto streamed   = post(sb.dump());
        ASSERT_TRUE(streamed);
        const streamed_answer s = read_stream(streamed->body);
        EXPECT_EQ(msg.value("reasoning_content", std::string()), s.reasoning) << body;
        EXPECT_EQ(msg["content"].is_string() ? msg["content"].get<std::string>() : std::string(), s.content) << body;
        EXPECT_EQ(a["choices"][0]["finish_reason"], s.finish) << body;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // On the machine this was written on seeds 8 and 9 leave invalid UTF-8
    // that the parser refuses. Flattened sampling depends on the last bits of
    // the logits, so another CPU may draw other tokens: then the table only
    // shows that accepted output still agrees with the stream (the refusal
    // itself is pinned by AssistantMessage.TextTheParserRefusesBecomesPlainContent).
    const bool refused = log.find("the chat parser did not take the model's output") != std::string::npos;
    std::printf("parser refusals in the table: %s\n", refused ? "yes" : "none on this machine");
}

// The answer ends before the stop string, whole and streamed, whether the
// stop string lies inside one token or spans two.
TEST_F(ChatRoute, StopStringIsNotPartOfTheAnswer) {
    const std::string base = "{" + hi + R"(,"max_tokens":12,"temperature":0)";
    auto              r    = post(base + R"(,"stream":true})");
    ASSERT_TRUE(r);
    const streamed_answer free_run = read_stream(r->body);
    ASSERT_GE(free_run.pieces.size(), 6u) << r->body;
    const std::string & text = free_run.content;

    // stop strings cut from the greedy text: across the 3rd and 4th pieces, and
    // inside the 5th when it is long enough
    std::vector<std::string> stops;
    size_t                   end3 = 0;
    for (size_t i = 0; i < 3; ++i) {
        end3 += free_run.pieces[i].size();
    }
    ASSERT_FALSE(free_run.pieces[3].empty());
    stops.push_back(text.substr(end3 - 1, 2));
    const size_t start5 = end3 + free_run.pieces[3].size();
    if (free_run.pieces[4].size() >= 3) {
        stops.push_back(free_run.pieces[4].substr(1, free_run.pieces[4].size() - 2));
    }
    for (const std::string & stop : stops) {
        SCOPED_TRACE("stop \"" + stop + "\" in \"" + text + "\" (5th piece at " + std::to_string(start5) + ")");
        const std::string expect = trim_front(text.substr(0, text.find(stop)));
        ordered_json      body   = ordered_json::parse(base + "}");
        body["stop"]             = stop;
        const ordered_json a     = post_ok(body.dump());
        EXPECT_EQ(a["choices"][0]["message"]["content"], expect);
        EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");

        body["stream"] = true;
        auto sr        = post(body.dump());
        ASSERT_TRUE(sr);
        const streamed_answer s = read_stream(sr->body);
        EXPECT_EQ(s.content, expect);
        EXPECT_EQ(s.finish, "stop");
    }
}

// The whole answer and the stream's deltas joined are the same text for the
// same sampling, with and without a stop string. The fixture's greedy answer
// to "hi" begins with a token that begins with a blank.
TEST_F(ChatRoute, WholeAndStreamedAnswersAreTheSameText) {
    // The whole answer's content; the stream is checked against it.
    const auto same_text = [&](ordered_json body) {
        body["stream"]             = false;
        const ordered_json   whole = post_ok(body.dump());
        const ordered_json & msg   = whole["choices"][0]["message"];
        const std::string    text  = msg["content"].is_string() ? msg["content"].get<std::string>() : std::string();
        body["stream"]             = true;
        auto sr                    = post(body.dump());
        EXPECT_TRUE(sr);
        EXPECT_EQ(sr ? read_stream(sr->body).content : std::string(), text) << body.dump();
        return text;
    };
    for (const char * sampling : { R"("temperature":0)", R"("temperature":1,"seed":1)", R"("temperature":1,"seed":2)",
                                   R"("temperature":1,"seed":3)" }) {
        ordered_json      body = ordered_json::parse("{" + hi + R"(,"max_tokens":10,)" + sampling + "}");
        const std::string text = same_text(body);
        if (text.size() >= 6) {
            body["stop"] = text.substr(text.size() / 2, 2);  // from the middle of the answer
            same_text(body);
        }
    }
}
