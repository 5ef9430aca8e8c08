// "/v1/completions" against a served fixture model, in process: the engine
// loaded as start-up loads it (one thread), the main loop on a thread of its
// own, and the route on a local HTTP server.
#include "completions.h"
#include "serve_test_rig.h"

#include "pending.h"
#include "server_state.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using ordered_json = nlohmann::ordered_json;
using serve_test::keys_of;

namespace {

// One rig serves the whole suite. It is started and stopped by the static hooks of the fixture,
// and the tests also read the app inside it.
serve_test::serve_rig g_rig;

// Builds the JSON text of an array that holds the same id n times: token_array(3) gives
// "[100,100,100]", and n = 0 gives "[]".
std::string token_array(size_t n, int32_t id = 100) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        // The comma goes before each element but the first, so none is left over at the end.
        s += (i ? "," : "") + std::to_string(id);
    }
    return s + "]";
}

}  // namespace

// The fixture keeps no state of its own. All tests talk to the same running server, so a request
// left behind by one of them could disturb the next.
class CompletionsRoute : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the first test of the suite, so the model is loaded once
    // and not for each test.
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model      = "dense-noeog";
        // The small context keeps the prompt of the context size test short. That test reads the
        // size per slot from the app instead of relying on this number.
        cfg.extra_args = { "-c", "256", "-t", "1", "-tb", "1" };
        // Only the text route is registered, so other paths have no handler from here.
        cfg.routes     = [](route_table & r, const serve_app & app) { register_text_route(r, app); };
        cfg.http.host  = "127.0.0.1";
        g_rig.start(cfg);
    }

    static void TearDownTestSuite() { g_rig.stop(); }

    // Returns the raw result for tests that look at status, headers or an error body. It converts
    // to false when no response arrived, so it must be tested before it is dereferenced.
    httplib::Result post(const std::string & body) { return g_rig.post("/v1/completions", body); }

    ordered_json post_ok(const std::string & body) { return g_rig.post_ok("/v1/completions", body); }
};

TEST_F(CompletionsRoute, WholeAnswerOfATextPrompt) {
    const ordered_json a = post_ok(R"({"prompt":"Hello","max_tokens":4,"temperature":0})");
    // The keys are compared as a list, so their order counts too. This works because ordered_json
    // keeps insertion order, where plain nlohmann::json would sort them.
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage" }));
    // rfind with position 0 can match only at the start, so this is a prefix test. The number
    // after the prefix is left open.
    EXPECT_EQ(a["id"].get<std::string>().rfind("cmpl-", 0), 0u);
    EXPECT_EQ(a["object"], "text_completion");
    EXPECT_EQ(a["model"], "dense-noeog");
    const ordered_json & c = a["choices"][0];
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{ "text", "index", "logprobs", "finish_reason" }));
    EXPECT_EQ(c["index"], 0);
    EXPECT_TRUE(c["logprobs"].is_null());
    // The answer ended because max_tokens was reached, which is why exactly 4 completion tokens
    // are expected below.
    EXPECT_EQ(c["finish_reason"], "length");
    EXPECT_FALSE(c["text"].get<std::string>().empty());
    EXPECT_EQ(a["usage"]["completion_tokens"], 4);
    EXPECT_GT(a["usage"]["prompt_tokens"].get<int>(), 0);
}

// Stop strings taken from the greedy text end it before them, whole and
// streamed, with finish "stop": as a string and in an array, across two
// pieces and inside one.
TEST_F(CompletionsRoute, StopStringsEndTheTextWholeAndStreamed) {
    // The closing brace is missing so that the same text can be closed as it is or extended with
    // further members.
    const std::string  base = R"({"prompt":"Hello","max_tokens":12,"temperature":0)";
    // The run without stop strings gives the reference text. At temperature 0 the later runs are
    // expected to produce the same text, so their results can be worked out from it.
    const ordered_json free = post_ok(base + "}");
    const std::string  text = free["choices"][0]["text"];
    // The stop strings are cut from bytes 3 to 10 of this text. A shorter text would make substr
    // return less or throw.
    ASSERT_GE(text.size(), 12u) << text;
    struct row {
        const char * what;
        ordered_json stop;
        size_t       at;  // where the text ends
    };
    // The end is searched for from the start and not taken to be 5, because the same bytes may
    // occur earlier. In a text of equal letters the first match would be at 0.
    const std::string      middle = text.substr(5, 3);
    // In the array row the stop string listed second may come first in the text. The smaller of
    // the two positions counts, not the order in the array.
    const std::vector<row> rows   = {
          { "a string", middle, text.find(middle) },
          { "in an array, the earlier of two", ordered_json::array({ text.substr(9, 2), text.substr(3, 2) }),
            std::min(text.find(text.substr(9, 2)), text.find(text.substr(3, 2))) },
          { "one that never comes", ordered_json::array({ "\x01never" }), std::string::npos },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.what) + " in \"" + text + "\"");
        // The body is parsed and extended as JSON instead of being glued together, so that quotes
        // or line feeds in a generated stop string are escaped.
        ordered_json body         = ordered_json::parse(base + "}");
        body["stop"]              = r.stop;
        // For npos this yields the whole text, so the row whose stop string never comes needs no
        // case of its own.
        const std::string  expect = text.substr(0, r.at);
        const std::string  finish = r.at == std::string::npos ? "length" : "stop";
        const ordered_json a      = post_ok(body.dump());
        EXPECT_EQ(a["choices"][0]["text"], expect);
        EXPECT_EQ(a["choices"][0]["finish_reason"], finish);

        // The same body is sent again as a stream. Both ways of answering have to cut the text at
        // the same byte and give the same reason.
        body["stream"] = true;
        auto sr        = post(body.dump());
        ASSERT_TRUE(sr);
        ASSERT_EQ(sr->status, 200);
        std::string streamed, streamed_finish;
        // Walks the events of the body. Each starts with the 6 bytes "data: " and ends with a
        // blank line: for "data: {}\n\n" at 0, `end` is 8 and the payload is the 2 bytes from 6.
        for (size_t pos = 0; pos < sr->body.size();) {
            const size_t end = sr->body.find("\n\n", pos);
            ASSERT_NE(end, std::string::npos) << sr->body;
            const std::string ev = sr->body.substr(pos + 6, end - pos - 6);
            pos                  = end + 2;
            // "[DONE]" is not valid JSON, so it has to be caught before the parse.
            if (ev == "[DONE]") {
                break;
            }
            const ordered_json   j = ordered_json::parse(ev);
            const ordered_json & c = j["choices"][0];
            // A null reason marks a text chunk. The final chunk carries the reason, and no text is
            // taken from it.
            if (c["finish_reason"].is_null()) {
                streamed += c["text"].get<std::string>();
            } else {
                streamed_finish = c["finish_reason"];
            }
        }
        // A stop string that spans two pieces shows up here: had its first part been sent before
        // the match was complete, the joined text would be too long.
        EXPECT_EQ(streamed, expect);
        EXPECT_EQ(streamed_finish, finish);
    }
}

TEST_F(CompletionsRoute, TokenIdPromptsAndReturnTokens) {
    const ordered_json a = post_ok(R"({"prompt":[1,2,3],"max_tokens":3,"return_tokens":true})");
    // "return_tokens" adds "prompt_token_ids" at the end of the answer and "tokens" at the end of
    // the choice. Without it both are absent, as the whole answer test shows.
    EXPECT_EQ(keys_of(a),
              (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage", "prompt_token_ids" }));
    EXPECT_EQ(a["prompt_token_ids"], ordered_json({ 1, 2, 3 }));
    // The prompt counts as exactly the three ids given, so nothing is put in front of a prompt
    // made of ids.
    EXPECT_EQ(a["usage"]["prompt_tokens"], 3);
    const ordered_json & c = a["choices"][0];
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{ "text", "index", "logprobs", "finish_reason", "tokens" }));
    EXPECT_EQ(c["tokens"].size(), 3u);

    // Ids are whole numbers: fractions and booleans are refused.
    for (const char * body : { R"({"prompt":[5.7],"max_tokens":1})", R"({"prompt":[true],"max_tokens":1})" }) {
        auto r = post(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(r->body,
                  R"({"error":{"message":"prompt: a string or an array of token ids","type":"invalid_request_error"}})")
            << body;
    }
}

TEST_F(CompletionsRoute, BadPromptsAreRefused) {
    struct row {
        std::string body;
        int         status;
        std::string exact;   // the whole body, when given
        std::string prefix;  // else the start of the nested message
    };
    // The refusals come in several shapes: a fixed message for elements that are not whole
    // numbers, a message starting "invalid request: " for members of the wrong type, and a plain
    // string under "error" for a body that does not parse. Ids are checked against the vocabulary:
    // 151935 is the last valid one, so 151936 is the first refused above it.
    const row rows[] = {
        { R"({"prompt":["a"]})", 400,
          R"({"error":{"message":"prompt: a string or an array of token ids","type":"invalid_request_error"}})", "" },
        { R"({"prompt":[1,{}]})", 400,
          R"({"error":{"message":"prompt: a string or an array of token ids","type":"invalid_request_error"}})", "" },
        { R"({"prompt":5})", 400, "", "invalid request: " },
        { R"(["Hello"])", 400, "", "invalid request: " },
        { R"({"prompt":"Hello","stream":"yes"})", 400, "", "invalid request: " },
        { "{not json", 400, R"({"error":"invalid JSON"})", "" },
        { R"({"prompt":[1,151936]})", 400, "", "prompt token id 151936 is outside the vocabulary (0..151935)" },
        { R"({"prompt":[-1]})", 400, "", "prompt token id -1 is outside the vocabulary" },
        { R"({"prompt":[]})", 400, "", "the prompt is empty" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.body);
        auto res = post(r.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status);
        // Errors are JSON as well, even for the request that has a "stream" member.
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        if (!r.exact.empty()) {
            EXPECT_EQ(res->body, r.exact);
        } else {
            const ordered_json e = ordered_json::parse(res->body)["error"];
            EXPECT_EQ(e["type"], "invalid_request_error");
            // Only the start of the message is compared, so the text that follows, such as the
            // JSON library's own words, may vary.
            EXPECT_EQ(e["message"].get<std::string>().rfind(r.prefix, 0), 0u) << res->body;
        }
    }
    // A refused request must leave nothing registered. An entry left behind would show up here,
    // after all the rows have run.
    EXPECT_EQ(quellix::pending_registry_size(*g_rig.app.registry), 0u);
}

TEST_F(CompletionsRoute, PromptMustBeSmallerThanTheSlotContext) {
    // The limit is the context of one slot, taken from the running app.
    const int32_t n = g_rig.app.ctx_per_slot;
    // The second half sends n - 1 tokens, which must be at least one, since an empty prompt is
    // refused for another reason.
    ASSERT_GT(n, 1);
    // A prompt of exactly n tokens is already too long, because it leaves no room for a generated
    // token.
    auto res = post(R"({"prompt":)" + token_array(static_cast<size_t>(n)) + "}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const std::string m = std::to_string(n);
    // The last raw string uses the delimiter x because its text contains a closing parenthesis
    // followed by a quote, which would end a literal without a delimiter.
    EXPECT_EQ(
        res->body,
        R"({"error":{"message":"prompt is )" + m + " tokens, exceeding the context size of " + m +
            R"x( (raise -c / n_ctx, or shorten the prompt)","type":"invalid_request_error","code":"context_length_exceeded"}})x");
    // One token less is served, with room for one generated token.
    const ordered_json a = post_ok(R"({"prompt":)" + token_array(static_cast<size_t>(n - 1)) + "}");
    // The request sets no max_tokens, so the context is the bound: n - 1 prompt tokens and 1
    // generated token fill the n places.
    EXPECT_EQ(a["usage"]["completion_tokens"], 1);
}

TEST_F(CompletionsRoute, StreamCarriesTextChunksThenTheFinalChunkAndDone) {
    const std::string body       = R"({"prompt":"Hello","max_tokens":6,"temperature":0)";
    // The same request answered whole gives the text that the joined chunks are compared with.
    const std::string whole_text = post_ok(body + "}")["choices"][0]["text"];

    auto r = post(body + R"(,"stream":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    std::vector<std::string> events;
    for (size_t pos = 0; pos < r->body.size();) {
        const size_t end = r->body.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos) << r->body;
        // Here the events are kept with their prefix and blank line, so the last one can be
        // compared byte for byte.
        events.push_back(r->body.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    // The least that can come is one text chunk, the final chunk and [DONE].
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "data: [DONE]\n\n");
    std::string text;
    // The bound leaves out the last event, which is [DONE] and would not parse.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].rfind("data: ", 0), 0u);
        const ordered_json j = ordered_json::parse(events[i].substr(6));
        EXPECT_EQ(j["object"], "text_completion");
        EXPECT_EQ(j["id"].get<std::string>().rfind("cmpl-", 0), 0u);
        const ordered_json & c = j["choices"][0];
        // Tells text chunks from the final chunk by position: with 5 events, 0 to 2 are text, 3 is
        // final and 4 is [DONE].
        if (i + 2 < events.size()) {
            EXPECT_TRUE(c["finish_reason"].is_null());
            text += c["delta"]["text"].get<std::string>();
            // The text is carried twice, and both copies must agree, since a client may read
            // either one.
            EXPECT_EQ(c["text"], c["delta"]["text"]);
        } else {
            EXPECT_EQ(c["delta"], ordered_json::object());
            EXPECT_EQ(c["finish_reason"], "length");
        }
    }
    EXPECT_EQ(text, whole_text);
}

// "stream_options"."include_usage" adds one usage chunk of the text stream
// (its own id and object, no choices) between the final chunk and [DONE],
// counting what the whole answer counts; without it there is none.
TEST_F(CompletionsRoute, StreamWithIncludeUsageEndsWithOneUsageChunk) {
    const std::string  body      = R"({"prompt":"Hello","max_tokens":5,"temperature":0)";
    const ordered_json whole     = post_ok(body + "}");
    // Splits a stream into parsed events. It reports a bad one with ADD_FAILURE and stops, because
    // the ASSERT macros return without a value and cannot be used in a lambda that returns one.
    const auto         events_of = [](const std::string & text) {
        std::vector<ordered_json> events;
        for (size_t pos = 0; pos < text.size();) {
            const size_t end = text.find("\n\n", pos);
            if (end == std::string::npos || text.compare(pos, 6, "data: ") != 0) {
                ADD_FAILURE() << text;
                break;
            }
            const std::string data = text.substr(pos + 6, end - pos - 6);
            // The end mark is kept as a JSON string, so one vector can hold it next to the parsed
            // objects.
            events.push_back(data == "[DONE]" ? ordered_json("[DONE]") : ordered_json::parse(data));
            pos = end + 2;
        }
        return events;
    };
    // Counts the events that have a "usage" member. The string standing for [DONE] is not an
    // object and is left out.
    const auto usage_chunks = [](const std::vector<ordered_json> & events) {
        return std::count_if(events.begin(), events.end(),
                             [](const ordered_json & e) { return e.is_object() && e.contains("usage"); });
    };

    auto r = post(body + R"(,"stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::vector<ordered_json> events = events_of(r->body);
    // The checks below index back to the third event from the end, so at least three are needed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "[DONE]");
    EXPECT_EQ(usage_chunks(events), 1);
    // From the end, the order is [DONE], the usage chunk and then the final chunk with its reason.
    const ordered_json & usage = events[events.size() - 2];
    EXPECT_EQ(usage["object"], "text_completion");
    EXPECT_EQ(usage["id"].get<std::string>().rfind("cmpl-", 0), 0u);
    // The usage chunk must carry the id of the stream it belongs to, which the first event gives.
    EXPECT_EQ(usage["id"], events.front()["id"]);
    EXPECT_TRUE(usage["choices"].is_array() && usage["choices"].empty());
    // The whole answer to the same request is the yardstick, so streaming must not change what is
    // counted.
    EXPECT_EQ(usage["usage"]["prompt_tokens"], whole["usage"]["prompt_tokens"]);
    EXPECT_EQ(usage["usage"]["completion_tokens"], whole["usage"]["completion_tokens"]);
    EXPECT_EQ(usage["usage"]["total_tokens"], whole["usage"]["total_tokens"]);
    EXPECT_EQ(events[events.size() - 3]["choices"][0]["finish_reason"], "length");

    // Leaving the option out and setting it to false must both give a stream without usage.
    for (const char * options : { "", R"(,"stream_options":{"include_usage":false})" }) {
        r = post(body + R"(,"stream":true)" + options + "}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(usage_chunks(events_of(r->body)), 0) << options;
    }
    // A member of the wrong type is the client's mistake.
    r = post(body + R"(,"stream":true,"stream_options":{"include_usage":"yes"}})");
    ASSERT_TRUE(r);
    // The options are checked before the stream begins. Once a 200 had gone out, the status could
    // no longer say that the request was wrong.
    EXPECT_EQ(r->status, 400) << r->body;
}
