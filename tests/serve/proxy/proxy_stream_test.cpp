// Streamed exchanges: the events forwarded to the client, the summary, and
// the failures reported before any event.
#include "fake_engine.h"
#include "proxy_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using quellix::engine_route;
using quellix::ordered_json;

namespace {

struct collected {
    std::vector<std::string> events;
    quellix::stream_result   result;
};

collected run_stream(const fakes::fake_engine & engine, engine_route route, int kind = 1, bool usage = false) {
    auto         b = quellix::make_proxy_backend({ kind, engine.url(), "" });
    ordered_json body;
    body["model"] = "m";
    if (usage) {
        body["stream_options"] = ordered_json{ { "include_usage", true } };
    }
    if (route == engine_route::chat) {
        body["messages"] = ordered_json::array({ ordered_json{ { "role", "user" }, { "content", "hi" } } });
    } else {
        body["prompt"] = "Hello";
    }
    collected c;
    c.result = b->stream(
        body,
        [&](const std::string & ev) {
            c.events.push_back(ev);
            return true;
        },
        route);
    return c;
}

struct split {
    std::vector<std::string> lines;
    std::string              held;  // the piece of a line after the last line feed
    bool                     too_long = false;
};

split split_lines(const std::vector<std::string> & pieces, size_t max_line = SIZE_MAX) {
    split                        out;
    quellix::event_line_splitter s(max_line);
    auto                         on_line = [&](std::string_view l) {
        out.lines.emplace_back(l);
        return true;
    };
    for (const auto & p : pieces) {
        if (s.feed(p.data(), p.size(), on_line) == quellix::event_line_splitter::outcome::too_long) {
            out.too_long = true;
            break;
        }
    }
    out.held = std::string(s.held());
    return out;
}

}  // namespace

// Only whole lines are handed on: a last piece without its line feed is held
// (a body that ends there ended in the middle of a line), and a line longer
// than the bound is dropped with what was held.
TEST(EventLines, JoinsLinesSplitAcrossPiecesAndHandsOnOnlyWholeOnes) {
    using V = std::vector<std::string>;
    struct row {
        V           pieces;
        V           lines;
        std::string held;
        size_t      max_line = SIZE_MAX;
        bool        too_long = false;
    };
    const row rows[] = {
        { { "data: a\n\ndata: b\n\n" }, { "data: a", "data: b" }, "" },
        { { "da", "ta: a", "\n", "\ndata: b\n\n" }, { "data: a", "data: b" }, "" },
        { { "data: a\r", "\n\r\ndata: b\r\n\r\n" }, { "data: a", "data: b" }, "" },
        { { "data: a\r\r\n" }, { "data: a\r" }, "" },  // only one carriage return goes
        { { "data: a\n", "data: ta", "il" }, { "data: a" }, "data: tail" },
        { { "", "\n\n", "x" }, {}, "x" },
        { { "data: [DONE]\r" }, {}, "data: [DONE]" },
        // the bound: a line of exactly max_line bytes passes, whole or in pieces
        { { "12345\n", "123", "45\n" }, { "12345", "12345" }, "", 5 },
        { { "ok\n", "123", "456" }, { "ok" }, "", 5, true },
        { { "ok\n123456\nlost\n" }, { "ok" }, "", 5, true },
        { { "12", "3456\n" }, {}, "", 5, true },
        // the line end is not counted, a carriage return and line feed no
        // more than a line feed, also when the two come in separate pieces
        { { "12345\r\n" }, { "12345" }, "", 5 },
        { { "123", "45\r", "\n" }, { "12345" }, "", 5 },
        { { "12345\r" }, {}, "12345", 5 },
        { { "123456\r\n" }, {}, "", 5, true },
        { { "12345\r", "x\n" }, {}, "", 5, true },
        { { "12345\r", "\r\n" }, {}, "", 5, true },
    };
    for (const auto & r : rows) {
        const split s = split_lines(r.pieces, r.max_line);
        EXPECT_EQ(s.lines, r.lines) << r.pieces.size();
        EXPECT_EQ(s.held, r.held);
        EXPECT_EQ(s.too_long, r.too_long);
    }
}

// Whatever way the engine cuts or ends its lines, the client gets the same
// events, each its "data: " line and two line feeds.
TEST(ProxyStream, ForwardsEventsUnchangedInEveryLineForm) {
    for (auto mode : { fakes::engine_mode::ok, fakes::engine_mode::crlf_stream, fakes::engine_mode::split_lines }) {
        for (auto route : { engine_route::chat, engine_route::text }) {
            SCOPED_TRACE(testing::Message() << "mode " << (int) mode << " route " << (int) route);
            fakes::engine_options o;
            o.mode       = mode;
            o.split_size = 5;
            fakes::fake_engine engine(o);
            const auto         c = run_stream(engine, route);
            EXPECT_EQ(c.events, engine.expected_events(route == engine_route::chat));
            EXPECT_TRUE(c.result.error.is_null());
            EXPECT_EQ(c.result.events, c.events.size());
            ASSERT_EQ(engine.requests().size(), 1u);
            EXPECT_EQ(engine.requests()[0].path, quellix::engine_route_path(route));
            EXPECT_NE(engine.requests()[0].body.find("\"stream\":true"), std::string::npos);
        }
    }
}

TEST(ProxyStream, SummaryJoinsDeltaContentsAndKeepsTheLastModel) {
    fakes::engine_options o;
    o.pieces = { "a", "β", "c" };
    o.model  = "engine-model";
    fakes::fake_engine engine(o);
    const auto         c = run_stream(engine, engine_route::chat);
    EXPECT_EQ(
        c.result.summary.dump(),
        R"({"model":"engine-model","choices":[{"message":{"role":"assistant","content":"aβc"},"finish_reason":"stop"}]})");
}

// An engine that sends a usage chunk: the summary carries its counts, so that
// the post line reports the engine's own token count.
TEST(ProxyStream, SummaryKeepsTheEnginesUsage) {
    fakes::fake_engine engine;
    const auto         c = run_stream(engine, engine_route::chat, 1, true);
    EXPECT_EQ(c.events, engine.expected_events(true, true));
    EXPECT_EQ(c.result.summary["usage"].dump(), R"({"prompt_tokens":3,"completion_tokens":3,"total_tokens":6})");
    // without a usage chunk the summary has none
    EXPECT_FALSE(run_stream(engine, engine_route::chat).result.summary.contains("usage"));
}

// Every "data: " event is forwarded; the summary takes only the first
// choice's delta content from the events that parse.
TEST(ProxyStream, SummaryReadsTheFirstChoicesDeltaContentOnly) {
    const std::vector<std::string> odd = {
        R"(data: {"choices":[{"delta":{"content":"A"}},{"delta":{"content":"B"}}]})",
        R"(data: {"choices":{"x":{"delta":{"content":"C"}},"y":{"delta":{"content":"c"}}}})",
        R"(data: {"choices":[{"delta":{"content":null}}]})",
        R"(data: {"choices":[{"delta":{"content":"D"}}], "broken")",
        R"(data: [{"choices":[{"delta":{"content":"E"}}]}])",
        R"(data: {"choices":[{"message":{"content":"F"}}],"model":{"name":"x"}})",
        R"(data: {"choices":[{"delta":{"content":"G","x":{"content":"H"}}}],"deep":{"model":"no"}})",
        R"(data: {"choices":[],"model":"m2"})",
    };
    fakes::engine_options o;
    for (const auto & l : odd) {
        o.preamble += l + "\n\n";
    }
    o.model = "";  // the engine's own events carry an empty model after m2
    fakes::fake_engine       engine(o);
    const auto               c = run_stream(engine, engine_route::chat);
    std::vector<std::string> expected;
    for (const auto & l : odd) {
        expected.push_back(l + "\n\n");
    }
    for (const auto & e : engine.expected_events(true)) {
        expected.push_back(e);
    }
    EXPECT_EQ(c.events, expected);
    EXPECT_EQ(c.result.summary["choices"][0]["message"]["content"], "ACGHello world");
    EXPECT_EQ(c.result.summary["model"], "");

    fakes::engine_options m;
    m.preamble = "data: {\"model\":\"m2\"}\n\n";
    m.pieces   = {};
    fakes::fake_engine only_model(m);
    // The engine's own events carry "fake-model", the last one seen.
    EXPECT_EQ(run_stream(only_model, engine_route::chat).result.summary["model"], "fake-model");
}

// Only "data" fields are events; one space after the colon is optional, and
// each event reaches the client as "data: " and its payload.
TEST(ProxyStream, ReadsDataFieldsWithOrWithoutTheSpaceAndDropsOtherLines) {
    fakes::engine_options o;
    o.preamble =
        ": keep-alive\n\nevent: message\nid: 7\ndatum: {}\ndata:{\"choices\":[{\"delta\":{\"content\":\"X\"}}]}"
        "\n\ndata:  {\"choices\":[{\"delta\":{\"content\":\"Y\"}}]}\n\n";
    fakes::fake_engine       engine(o);
    const auto               c        = run_stream(engine, engine_route::chat);
    std::vector<std::string> expected = { "data: {\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\n\n",
                                          "data:  {\"choices\":[{\"delta\":{\"content\":\"Y\"}}]}\n\n" };
    for (const auto & e : engine.expected_events(true)) {
        expected.push_back(e);
    }
    EXPECT_EQ(c.events, expected);
    EXPECT_EQ(c.result.summary["choices"][0]["message"]["content"], "XYHello world");
}

// A stream that ends without "data: [DONE]" is no whole answer: its events are
// forwarded, no terminator is made up, and the result says it broke off.
TEST(ProxyStream, TerminatorOnlyWhenTheEngineSendsIt) {
    fakes::engine_options o;
    o.send_done = false;
    fakes::fake_engine engine(o);
    const auto         c = run_stream(engine, engine_route::chat);
    EXPECT_EQ(c.events, engine.expected_events(true));
    EXPECT_NE(c.events.back(), "data: [DONE]\n\n");
    EXPECT_FALSE(c.result.done);
    EXPECT_EQ(c.result.error.dump(), R"({"error":"sglang stream ended without [DONE]"})");
    EXPECT_FALSE(c.result.failed_before_any_event());

    fakes::fake_engine with_done;
    const auto         d = run_stream(with_done, engine_route::chat);
    EXPECT_EQ(std::count(d.events.begin(), d.events.end(), "data: [DONE]\n\n"), 1);
    EXPECT_TRUE(d.result.done);
    EXPECT_TRUE(d.result.error.is_null());
}

// Each event reaches the client as soon as it arrives: the engine holds its
// stream after the first event until the client side has seen that event.
TEST(ProxyStream, ForwardsTheFirstEventBeforeTheRestArrives) {
    fakes::engine_options o;
    o.hold_after_first_event = true;
    fakes::fake_engine engine(o);
    auto               b = quellix::make_proxy_backend({ 1, engine.url(), "" });
    ordered_json       body;
    body["messages"] = ordered_json::array();
    std::vector<std::string> events;
    b->stream(body, [&](const std::string & ev) {
        events.push_back(ev);
        if (events.size() == 1) {
            engine.release();
        }
        return true;
    });
    EXPECT_TRUE(engine.released_while_holding());
    EXPECT_EQ(events, engine.expected_events(true));
}

TEST(ProxyStream, FailureBeforeAnyEventIsReportedDistinctly) {
    struct row {
        fakes::engine_mode mode;
        const char *       error;
    };
    const row rows[] = {
        { fakes::engine_mode::refused, R"({"error":"vllm connection failed"})" },
        { fakes::engine_mode::error_status,
          R"({"error":"vllm returned 503","body":"{\"detail\":\"engine overloaded\"}"})" },
        { fakes::engine_mode::unparsable, R"({"error":"Failed to parse vllm response"})" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.error);
        fakes::engine_options o;
        o.mode = r.mode;
        fakes::fake_engine engine(o);
        const auto         c = run_stream(engine, engine_route::chat, 2);
        EXPECT_TRUE(c.events.empty());
        EXPECT_TRUE(c.result.failed_before_any_event());
        EXPECT_EQ(c.result.error.dump(), r.error);
        EXPECT_EQ(c.result.summary.dump(),
                  R"({"model":"","choices":[{"message":{"role":"assistant","content":""},"finish_reason":"stop"}]})");
    }
}
