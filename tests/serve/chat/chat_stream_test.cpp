// The text road of a streamed chat answer: UTF-8 carry, trigger-word hold,
// tool-call chunks, the closing sequence and the finish reason.
#include "chat_stream.h"
#include "chat_response.h"
#include "chat_template.h"
#include "chat_test_util.h"
#include "local_request.h"

#include "pending.h"
#include "server_state.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace chat_test;
using V = std::vector<std::string>;

namespace {

const std::string call_text = "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": 1}}\n</tool_call>";

class StreamText : public ::testing::Test {
  protected:
    void SetUp() override {
        templates               = load_templates(qwen3_template);
        const ordered_json body = ordered_json::parse(
            R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f",)"
            R"("parameters":{"type":"object","properties":{"a":{"type":"integer"}}}}}]})");
        tool_params =
            render_chat_prompt(templates.get(), body, nlohmann::json::parse(body["messages"].dump()), {}).params;
        bool ignored = false;
        words        = collect_trigger_words(tool_params, ignored);
    }

    // Runs pieces through a stream and closes it; returns the summaries.
    V run(const V & pieces, bool has_tools, bool hold_all, const std::string & finish = "stop",
          const ordered_json & usage = nullptr, bool starts_in_think = false, const V & stop = {}) {
        chat_stream_text st;
        chat_stream_begin(st, 7, "m", sink.fn(), has_tools, hold_all, has_tools ? words : V{}, starts_in_think, false,
                          stop);
        for (const std::string & p : pieces) {
            chat_stream_take_piece(st, p);
            after_pieces.push_back(summarize(sink.events));
        }
        const std::string fr = chat_stream_end_generation(st, tool_params, finish);
        chat_stream_close(st, fr, usage);
        return summarize(sink.events);
    }

    common_chat_templates_ptr templates;
    common_chat_params        tool_params;
    V                         words;
    capture_sink              sink;
    std::vector<V>            after_pieces;
};

}  // namespace

TEST_F(StreamText, SplitCharacterArrivesWholeInOneChunk) {
    EXPECT_EQ(run({ "caf\xC3", "\xA9!", "\xF0\x9F", "\x98", "\x80" }, false, false),
              (V{ "C:caf", "C:\xC3\xA9!", "C:\xF0\x9F\x98\x80", "F:stop", "DONE" }));
    EXPECT_EQ(after_pieces[2], after_pieces[1]);  // nothing for the first bytes alone
}

TEST_F(StreamText, IncompleteCharacterAtTheEndIsOneReplacedChunkBeforeTheFinal) {
    EXPECT_EQ(run({ "ok\xE2\x82" }, false, false, "length"), (V{ "C:ok", "C:\xEF\xBF\xBD", "F:length", "DONE" }));
}

TEST_F(StreamText, UsageChunkComesOnceAfterTheFinalAndBeforeDone) {
    EXPECT_EQ(run({ "a" }, false, false, "stop", build_usage_json(3, 1, 0)), (V{ "C:a", "F:stop", "U:4", "DONE" }));
}

// The content loses the line feeds that begin it, as the whole answer's does.
TEST_F(StreamText, ReasoningAndContentOfAThinkingModel) {
    EXPECT_EQ(run({ "<think>", "\nplan", "</think>", "\n\nanswer" }, false, false),
              (V{ "R:\nplan", "C:answer", "F:stop", "DONE" }));
}

TEST_F(StreamText, TriggerWordSplitAcrossPiecesHoldsTheToolCall) {
    const V got =
        run({ "Let me <tool", "_call>\n{\"name\": \"f\", ", "\"arguments\": {\"a\": 1}}\n</tool_call>" }, true, false);
    EXPECT_EQ(after_pieces[0], V{ "C:Let me " });  // the start of the word waits
    EXPECT_EQ(after_pieces[2], V{ "C:Let me " });  // nothing more until the end
    // The content parsed before the call was streamed already, trailing blank
    // included: nothing of it is sent twice.
    EXPECT_EQ(got, (V{ "C:Let me ", "T:1", "F:tool_calls", "DONE" }));
    const ordered_json calls = event_json(sink.events[1])["choices"][0]["delta"]["tool_calls"];
    EXPECT_EQ(calls[0]["id"], "call_7_0");
    EXPECT_EQ(calls[0]["index"], 0);
    EXPECT_EQ(calls[0]["function"]["name"], "f");
    EXPECT_TRUE(event_json(sink.events[1])["choices"][0]["delta"]["content"].is_null());
}

TEST_F(StreamText, StartOfAWordThatDoesNotComeIsStreamedWithTheNextPiece) {
    EXPECT_EQ(run({ "Hi <tool", "bar> there" }, true, false), (V{ "C:Hi ", "C:<toolbar> there", "F:stop", "DONE" }));
}

TEST_F(StreamText, HoldAllStreamsNothingUntilTheEndAndSendsHeldContentFirst) {
    const V got = run({ "Sure.\n", call_text }, true, true);
    EXPECT_EQ(after_pieces[1], V{});
    EXPECT_EQ(got, (V{ "C:Sure.\n", "T:1", "F:tool_calls", "DONE" }));
}

TEST_F(StreamText, HeldTextWithoutAToolCallIsStreamedAsText) {
    EXPECT_EQ(run({ "Hello" }, true, true, "length"), (V{ "C:Hello", "F:length", "DONE" }));
    sink.events.clear();
    // A trigger was seen but what follows is no call: streamed from the trigger on.
    const V got = run({ "A ", "<tool_call>\nnot json at all" }, true, false);
    EXPECT_EQ(got, (V{ "C:A ", "C:<tool_call>\nnot json at all", "F:stop", "DONE" }));
}

TEST_F(StreamText, FailedWriteDropsLaterPiecesButTheStreamStillCloses) {
    sink.fail_after = 1;
    chat_stream_text st;
    chat_stream_begin(st, 7, "m", sink.fn(), false, false, {}, false, false);
    chat_stream_take_piece(st, "one");
    chat_stream_take_piece(st, "two");
    EXPECT_TRUE(st.writer.failed);
    chat_stream_take_piece(st, "three");
    chat_stream_close(st, "stop", nullptr);
    EXPECT_EQ(summarize(sink.events), V{ "C:one" });
    EXPECT_EQ(st.writer.streamed_content, "onetwo");
}

// The answer ends before the stop string, whole or split across pieces; only a
// tail that may still become one waits, and it is sent when it does not.
TEST(StreamStopStrings, TextEndsBeforeTheStopString) {
    struct row {
        const char * name;
        V            stop;
        V            pieces;
        V            events;       // after the close
        V            after_first;  // after the first piece
    };
    const std::vector<row> rows = {
        { "in one piece", { "hurts" }, { "it hurts a lot", " more" }, { "C:it ", "F:stop", "DONE" }, { "C:it " } },
        { "across two pieces", { "hurts" }, { "it hu", "rts", " more" }, { "C:it ", "F:stop", "DONE" }, { "C:it " } },
        { "start that does not come",
          { "hurts" },
          { "it hu", "ge" },
          { "C:it ", "C:huge", "F:stop", "DONE" },
          { "C:it " } },
        { "held tail at the end", { "hurts" }, { "it hur" }, { "C:it ", "C:hur", "F:stop", "DONE" }, { "C:it " } },
        { "earliest of several", { "zz", "b" }, { "ab", "czz" }, { "C:a", "F:stop", "DONE" }, { "C:a" } },
        { "nothing else waits", { "END" }, { "abc", "def" }, { "C:abc", "C:def", "F:stop", "DONE" }, { "C:abc" } },
        { "thinking text before it",
          { "X" },
          { "<think>a</think>b", "X", "c" },
          { "R:a", "C:b", "F:stop", "DONE" },
          { "R:a", "C:b" } },
    };
    for (const row & r : rows) {
        capture_sink     sink;
        chat_stream_text st;
        chat_stream_begin(st, 7, "m", sink.fn(), false, false, {}, false, false, r.stop);
        V after_first;
        for (size_t i = 0; i < r.pieces.size(); ++i) {
            chat_stream_take_piece(st, r.pieces[i]);
            if (i == 0) {
                after_first = summarize(sink.events);
            }
        }
        chat_stream_close(st, chat_stream_end_generation(st, common_chat_params(), "stop"), nullptr);
        EXPECT_EQ(summarize(sink.events), r.events) << r.name;
        EXPECT_EQ(after_first, r.after_first) << r.name;
    }
}

TEST(StreamFinishReason, TimeOutIsAnErrorNotAStop) {
    EXPECT_EQ(stream_finish_reason(false, false, false), "stop");
    EXPECT_EQ(stream_finish_reason(false, true, false), "length");
    EXPECT_EQ(stream_finish_reason(true, true, false), "error");
    EXPECT_EQ(stream_finish_reason(false, false, true), "error");
}

// The provider's loop over a pending response, with the serving core's side
// played by the test: pieces queued on the response, or none at all.
class StreamRun : public ::testing::Test {
  protected:
    void SetUp() override {
        state           = quellix::make_server_state();  // never started: only its cancel list is used
        registry        = quellix::make_pending_registry();
        args.request_id = 11;
        args.model_id   = "m";
        args.n_prompt   = 3;
        args.give_up    = [this] { quellix::pending_give_up(*registry, state->scheduler, 11); };
        args.response   = quellix::register_pending_response(*registry, 11, true);
    }

    void queue(const std::string & piece, int32_t n_generated, bool done, bool truncated = false) {
        quellix::PendingResponse &  r = *args.response;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.chunks.push_back(piece);
        r.text += piece;
        r.n_generated = n_generated;
        r.done        = done;
        r.truncated   = truncated;
    }

    bool registered() {
        std::lock_guard<std::mutex> lock(registry->mutex);
        return registry->map.count(11) != 0;
    }

    bool cancelled() {
        std::lock_guard<std::mutex> lock(state->scheduler.mutex);
        return std::find(state->scheduler.cancel_ids.begin(), state->scheduler.cancel_ids.end(), 11) !=
               state->scheduler.cancel_ids.end();
    }

    std::unique_ptr<quellix::server_state>     state;
    std::unique_ptr<quellix::pending_registry> registry;
    chat_stream_args                           args;
    capture_sink                               sink;
};

TEST_F(StreamRun, FinishedResponseStreamsEveryPieceThenFinalUsageAndDone) {
    args.include_usage = true;
    queue("Hel", 1, false);
    queue("lo", 2, true, true);
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        registry->map.erase(11);  // the core's last event removes the entry
    }
    chat_stream_run(args, sink.fn(), 1000, 1000);
    EXPECT_EQ(summarize(sink.events), (V{ "C:Hel", "C:lo", "F:length", "U:5", "DONE" }));
    EXPECT_FALSE(cancelled());
}

TEST_F(StreamRun, TimeOutBeforeTheFirstTokenEndsWithErrorAndGivesTheRequestUp) {
    chat_stream_run(args, sink.fn(), 60000, 20);
    EXPECT_EQ(summarize(sink.events), (V{ "F:error", "DONE" }));
    EXPECT_TRUE(cancelled());
    EXPECT_FALSE(registered());
}

TEST_F(StreamRun, StallAfterSomeTextEndsWithErrorNotStop) {
    queue("partial", 1, false);
    chat_stream_run(args, sink.fn(), 20, 60000);
    EXPECT_EQ(summarize(sink.events), (V{ "C:partial", "F:error", "DONE" }));
    EXPECT_TRUE(cancelled());
}

TEST_F(StreamRun, ClientGoneCancelsAndUnregisters) {
    sink.fail_after = 1;
    queue("a", 1, false);
    queue("b", 2, false);  // refused: the next turn gives up
    queue("c", 3, false);
    chat_stream_run(args, sink.fn(), 60000, 60000);
    EXPECT_EQ(summarize(sink.events), V{ "C:a" });
    EXPECT_TRUE(cancelled());
    EXPECT_FALSE(registered());
}

TEST_F(StreamRun, StoppingServerEndsAWaitingStreamWithoutItsTimeOut) {
    std::atomic<bool> running{ false };  // the run's stop flag, cleared
    args.running = &running;
    chat_stream_run(args, sink.fn(), 600000, 600000);  // would wait ten minutes
    EXPECT_EQ(summarize(sink.events), (V{ "F:error", "DONE" }));
    EXPECT_TRUE(cancelled());
    EXPECT_FALSE(registered());
}

// The HTTP library calls a stream's provider only while its client is there:
// a stream whose client left before the first write never runs it, and its
// request is given up all the same. A write to a gone client sends nothing.
TEST(StreamBody, ClientGoneBeforeOrAtTheFirstWriteGivesTheRequestUp) {
    int gave_up = 0;
    {
        httplib::Response res;
        set_stream_body(
            res, [](size_t, httplib::DataSink &) { return true; }, [&] { ++gave_up; });
        EXPECT_EQ(res.get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
    }
    EXPECT_EQ(gave_up, 1);

    httplib::DataSink sink;
    bool              peer_alive = false;
    int               written    = 0;
    sink.is_writable             = [&] { return peer_alive; };
    sink.write                   = [&](const char *, size_t) { return ++written > 0; };
    const auto write             = stream_sink_write(sink);
    EXPECT_FALSE(write("x", 1));
    EXPECT_EQ(written, 0);
    peer_alive = true;
    EXPECT_TRUE(write("x", 1));
    EXPECT_EQ(written, 1);
}
