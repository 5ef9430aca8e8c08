// Text completions without a model: the prompt forms, the whole answer's
// shape, and the stream of a local request fed from a pending response.
#include "completions.h"
#include "serve_test_json.h"

#include "pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using ordered_json = nlohmann::ordered_json;
using serve_test::keys_of;

// Reading a prompt has three outcomes: true for a usable one, false for an array with an unfit
// element, and an exception when the body or the prompt has the wrong type.
TEST(CompletionPrompt, FormsAndElements) {
    // The last three members are compared only when `ok` is true. In the refused rows they are
    // placeholders.
    struct row {
        const char *         body;
        bool                 ok;
        bool                 is_tokens;
        std::vector<int32_t> tokens;
        std::string          text;
    };
    // A missing prompt reads as empty text and is accepted, while a null one throws below. Whole
    // numbers are judged by their JSON type, so 2.0 is refused. The limits are those of int32_t:
    // 2147483647 passes and 2147483648 does not. The lowest value is written as -2147483647 - 1
    // because C++ has no negative literals and 2147483648 does not fit an int.
    const row rows[] = {
        { R"({"prompt":"Hello"})", true, false, {}, "Hello" },
        { R"({})", true, false, {}, "" },
        { R"({"prompt":[1,2,3]})", true, true, { 1, 2, 3 }, "" },
        { R"({"prompt":[]})", true, true, {}, "" },
        { R"({"prompt":[7.9,-2.5]})", false, true, {}, "" },  // ids are whole numbers
        { R"({"prompt":[1,2.0]})", false, true, {}, "" },
        { R"({"prompt":[true]})", false, true, {}, "" },
        { R"({"prompt":[1,false]})", false, true, {}, "" },
        { R"({"prompt":[2147483647,-2147483648]})", true, true, { 2147483647, -2147483647 - 1 }, "" },
        { R"({"prompt":["a"]})", false, true, {}, "" },
        { R"({"prompt":[1,null]})", false, true, {}, "" },
        { R"({"prompt":[[1]]})", false, true, {}, "" },
        { R"({"prompt":[2147483648]})", false, true, {}, "" },
        { R"({"prompt":[-2147483649]})", false, true, {}, "" },
        { R"({"prompt":[1e300]})", false, true, {}, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.body);
        // A fresh prompt for each row, so nothing read earlier can make a later row pass.
        completion_prompt p;
        EXPECT_EQ(read_completion_prompt(ordered_json::parse(r.body), p), r.ok);
        if (r.ok) {
            EXPECT_EQ(p.is_tokens, r.is_tokens);
            EXPECT_EQ(p.tokens, r.tokens);
            EXPECT_EQ(p.text, r.text);
        }
    }
    // A body that is not an object, or a prompt of another type, is the JSON
    // library's error (the server's exception handler answers 400).
    for (const char * body : { R"([1,2])", R"({"prompt":5})", R"({"prompt":null})", R"({"prompt":{"a":1}})", "5" }) {
        SCOPED_TRACE(body);
        completion_prompt p;
        EXPECT_THROW(read_completion_prompt(ordered_json::parse(body), p), nlohmann::json::type_error);
    }
}

TEST(CompletionPrompt, FirstTokenOutsideTheVocabulary) {
    // The result is a position in the list and not a token, with -1 when all ids fit. For a
    // vocabulary of 10 the valid ids are 0 to 9.
    EXPECT_EQ(first_token_outside({ 0, 5, 9 }, 10), -1);
    // Both 10 and -1 are outside; the first of them, at position 1, is reported.
    EXPECT_EQ(first_token_outside({ 0, 10, -1 }, 10), 1);
    EXPECT_EQ(first_token_outside({ 3, -1 }, 10), 1);
    EXPECT_EQ(first_token_outside({}, 10), -1);
}

TEST(CompletionAnswer, MembersInWireOrder) {
    const ordered_json usage = ordered_json{ { "prompt_tokens", 3 } };
    // Null for the two token lists leaves their members out altogether instead of writing them as
    // null or empty.
    const ordered_json plain = build_text_completion(7, "m", "abc", "stop", usage, nullptr, nullptr);
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage" }));
    EXPECT_EQ(plain["id"], "cmpl-7");
    EXPECT_EQ(plain["object"], "text_completion");
    EXPECT_TRUE(plain["created"].is_number_integer());
    // The choice is compared as a string, which pins the member order and the null "logprobs"
    // together.
    EXPECT_EQ(plain["choices"][0].dump(), R"({"text":"abc","index":0,"logprobs":null,"finish_reason":"stop"})");

    const std::vector<int32_t> out{ 4, 5 };
    const std::vector<int32_t> in{ 1, 2, 3 };
    // The generated ids come first and the prompt ids second. They end up in different places,
    // "tokens" in the choice and "prompt_token_ids" at the top level, so swapped arguments would
    // show.
    const ordered_json         with = build_text_completion(7, "m", "abc", "length", usage, &out, &in);
    EXPECT_EQ(keys_of(with),
              (std::vector<std::string>{ "id", "object", "created", "model", "choices", "usage", "prompt_token_ids" }));
    EXPECT_EQ(keys_of(with["choices"][0]),
              (std::vector<std::string>{ "text", "index", "logprobs", "finish_reason", "tokens" }));
    EXPECT_EQ(with["choices"][0]["tokens"], ordered_json({ 4, 5 }));
    EXPECT_EQ(with["prompt_token_ids"], ordered_json({ 1, 2, 3 }));
}

namespace {

// Stands in for both ends of a stream: a test fills the response, run() plays the stream on the
// test's own thread, and the sink collects what a client would get. The response is filled before
// run() starts, so nothing here takes a lock.
struct stream_fixture {
    std::shared_ptr<quellix::PendingResponse> response = std::make_shared<quellix::PendingResponse>();
    std::vector<std::string>                  events;
    // The largest size_t, so by default the sink never refuses an event.
    size_t                                    fail_after = static_cast<size_t>(-1);
    int                                       gave_up    = 0;
    std::atomic<bool>                         running{ true };  // the run's stop flag

    // Keeps the response's list of pieces, its whole text and its token count in step, with one
    // token for each piece.
    void piece(const std::string & p) {
        response->chunks.push_back(p);
        response->text += p;
        ++response->n_generated;
    }

    std::vector<std::string> stop;

    // The defaults are long enough that a test with a finished response never waits for them.
    // Tests of the time-outs pass their own, the idle time first.
    void run(int64_t idle_ms = 5000, int64_t prefill_ms = 5000) {
        response->stream = true;
        completion_stream_args args;
        args.stop       = stop;
        args.response   = response;
        args.request_id = 12;
        args.model_id   = "m";
        // Counts the calls, so a test can tell that the stream gave its request up once, or not at
        // all.
        args.give_up    = [this] { ++gave_up; };
        args.running    = &running;
        completion_stream_run(
            args,
            [this](const char * d, size_t n) {
                // The number already stored is compared, so with fail_after = 1 the first event is
                // kept and the second refused. A refused event is not recorded.
                if (events.size() >= fail_after) {
                    return false;
                }
                // The data comes as a pointer and a length, and is copied because the pointer is
                // only used during the call.
                events.emplace_back(d, n);
                return true;
            },
            idle_ms, prefill_ms);
    }

    // "T:<text>", "F:<finish>" or "DONE" per event.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const std::string & ev : events) {
            EXPECT_EQ(ev.rfind("data: ", 0), 0u);
            EXPECT_EQ(ev.substr(ev.size() - 2), "\n\n");
            // Drops the 6 bytes of "data: " in front and the 2 line feeds at the end, which makes
            // 8 in all.
            const std::string payload = ev.substr(6, ev.size() - 8);
            if (payload == "[DONE]") {
                out.push_back("DONE");
                continue;
            }
            const ordered_json j = ordered_json::parse(payload);
            EXPECT_EQ(j["object"], "text_completion");
            EXPECT_EQ(j["id"], "cmpl-12");
            const ordered_json & c = j["choices"][0];
            // The reason tells the two kinds of chunk apart; a final chunk must have an empty
            // "delta".
            if (c["finish_reason"].is_null()) {
                out.push_back("T:" + c["delta"]["text"].get<std::string>());
            } else {
                EXPECT_EQ(c["delta"], ordered_json::object());
                out.push_back("F:" + c["finish_reason"].get<std::string>());
            }
        }
        return out;
    }
};

}  // namespace

TEST(CompletionStream, PiecesFinalChunkAndDoneWithCharactersKeptWhole) {
    stream_fixture f;
    f.piece("Hi ");
    f.piece("\xe2");  // U+20AC in three pieces
    f.piece("\x82");
    f.piece("\xac!");
    f.piece("\xc3");  // an unfinished character at the end
    f.response->truncated = true;
    f.response->done      = true;
    f.run();
    // Five pieces become three text events: E2 and 82 are held until AC completes the character,
    // and the C3 left at the end is sent as U+FFFD before the final chunk.
    EXPECT_EQ(f.summary(),
              (std::vector<std::string>{ "T:Hi ", "T:\xe2\x82\xac!", "T:\xef\xbf\xbd", "F:length", "DONE" }));
    // A stream that ends in the normal way must not give its request up.
    EXPECT_EQ(f.gave_up, 0);
}

TEST(CompletionStream, FinishReasonFromTheResponsesFlags) {
    // An error outranks truncation: the last row sets both flags and expects "error".
    for (const auto & [error, truncated, finish] : std::vector<std::tuple<bool, bool, std::string>>{
             { false, false, "F:stop" }, { false, true, "F:length" }, { true, true, "F:error" } }) {
        stream_fixture f;
        f.piece("x");
        f.response->error     = error;
        f.response->truncated = truncated;
        f.response->done      = true;
        f.run();
        EXPECT_EQ(f.summary(), (std::vector<std::string>{ "T:x", finish, "DONE" }));
    }
}

// Stop strings: only the end that may still become one is held back, the
// text ends before the first one with finish "stop" (also when the core
// marked the request truncated on the same token), and a tail held for one
// that never came is sent at the end.
TEST(CompletionStream, StopStringsEndTheTextBeforeThem) {
    struct row {
        const char *             what;
        std::vector<std::string> pieces;
        std::vector<std::string> stop;
        bool                     truncated;
        std::vector<std::string> events;
    };
    // In "across pieces" the "d" of "cd" may begin "de", so only "c" is sent; "ef" completes the
    // match and the "d" is never sent. With "dx" the held "d" is released at the end as a chunk of
    // its own. In "the first of two", "cd" wins because it comes earlier in the text, although
    // "ef" is listed first. The last row runs the held stop tail and the held UTF-8 bytes
    // together.
    const row rows[] = {
        { "across pieces", { "ab", "cd", "ef" }, { "de" }, false, { "T:ab", "T:c", "F:stop", "DONE" } },
        { "at the limit", { "ab", "cd", "ef" }, { "de" }, true, { "T:ab", "T:c", "F:stop", "DONE" } },
        { "the first of two", { "abc", "def" }, { "ef", "cd" }, false, { "T:ab", "F:stop", "DONE" } },
        { "inside one piece", { "hello world" }, { "o w" }, false, { "T:hell", "F:stop", "DONE" } },
        { "a tail that never ends one", { "ab", "cd" }, { "dx" }, true, { "T:ab", "T:c", "T:d", "F:length", "DONE" } },
        { "none", { "ab", "cd" }, {}, false, { "T:ab", "T:cd", "F:stop", "DONE" } },
        { "before a split character",
          { "a\xe2", "\x82\xac|b" },
          { "|" },
          false,
          { "T:a", "T:\xe2\x82\xac", "F:stop", "DONE" } },
    };
    for (const row & r : rows) {
        stream_fixture f;
        for (const std::string & p : r.pieces) {
            f.piece(p);
        }
        f.stop                = r.stop;
        // Set together with a matching stop string in "at the limit", where the reason must still
        // be "stop" and not "length".
        f.response->truncated = r.truncated;
        // The response is complete before the run, so these rows do not depend on timing.
        f.response->done      = true;
        f.run();
        EXPECT_EQ(f.summary(), r.events) << r.what;
    }
}

TEST(CompletionStream, EndsEarlyOnAGoneClientATimeOutOrAStoppingServer) {
    {
        // After the refused write nothing more is recorded, neither a final chunk nor [DONE], and
        // the request is given up once.
        stream_fixture f;  // the client goes away at the second chunk
        f.piece("a");
        f.piece("b");
        f.piece("c");
        f.fail_after = 1;
        f.run();
        EXPECT_EQ(f.summary(), (std::vector<std::string>{ "T:a" }));
        EXPECT_EQ(f.gave_up, 1);
    }
    {
        // `done` stays false, so after "a" the stream waits for more. Only the idle time of 50 ms
        // is short here, so it must be the one that ends the wait.
        stream_fixture f;  // no piece after the first within the idle time-out
        f.piece("a");
        f.run(50, 5000);
        EXPECT_EQ(f.summary(), (std::vector<std::string>{ "T:a", "F:error", "DONE" }));
        EXPECT_EQ(f.gave_up, 1);
    }
    {
        // Before the first piece the prefill time-out applies. The idle time is 5 s here, and the
        // client still gets a final chunk and [DONE].
        stream_fixture f;  // nothing at all within the prefill time-out
        f.run(5000, 50);
        EXPECT_EQ(f.summary(), (std::vector<std::string>{ "F:error", "DONE" }));
        EXPECT_EQ(f.gave_up, 1);
    }
    {
        stream_fixture f;  // the server stops: the stream ends without waiting out 60 s
        // The flag is lowered before the run. A stream that did not look at it while waiting would
        // hold the test for a full minute.
        f.running.store(false);
        f.run(60000, 60000);
        EXPECT_EQ(f.summary(), (std::vector<std::string>{ "F:error", "DONE" }));
        EXPECT_EQ(f.gave_up, 1);
    }
}
