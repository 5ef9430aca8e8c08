// Augmentation of chat request bodies against a loaded corpus, and the post
// log line for proxied answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat_request.h"
#include "corpus_fixture.h"
#include "intelligence_augment.h"
#include "run_state.h"
#include "serve_app.h"

#include <cpp-httplib/httplib.h>

using namespace corpus_test;
using nlohmann::ordered_json;

namespace {

// A small corpus: two related code files, a note and three experiences.
class AugmentTest : public testing::Test {
  protected:
    // Builds a fresh corpus for each test. billing.py imports ledger, which gives the analysis a
    // dependency to report, and the file under experiences/ supplies the one note the tests
    // expect. What loading prints is captured and dropped.
    void SetUp() override {
        write_file(dir_.path(), "src/billing.py", "import ledger\ndef total_due(order):\n    return order.amount\n");
        write_file(dir_.path(), "src/ledger.py", "class InvoiceLedger:\n    pass\n# billing totals live here\n");
        write_file(dir_.path(), "notes/readme.md", "Billing notes: totals are rounded.\n");
        write_file(dir_.path(), "experiences/one.md", "billing went fine once");
        testing::internal::CaptureStderr();
        load_corpus(s_.ctx, dir_.str());
        testing::internal::GetCapturedStderr();
    }

    // Runs the augmentation, returning what it wrote to standard error.
    std::string augment(ordered_json & body) {
        // The capture covers the whole process and cannot be nested, so this helper must not be
        // called while another capture is open. If the augmentation throws, the capture stays open
        // and the caller has to close it.
        testing::internal::CaptureStderr();
        quellix::intelligence_augment(s_.ctx, body);
        return testing::internal::GetCapturedStderr();
    }

    // Declared before the stores, so it is destroyed after them.
    temp_dir   dir_;
    own_stores s_;
};

// Keys keep their insertion order in ordered_json, so "model" stays in front of "messages"; a test
// below relies on that to see that nothing moved.
ordered_json chat(std::initializer_list<ordered_json> messages) {
    ordered_json body = ordered_json::object();
    body["model"]     = "m";
    body["messages"]  = ordered_json::array();
    for (const auto & m : messages)
        body["messages"].push_back(m);
    return body;
}

// Content is taken as JSON rather than a string so that tests can pass null or an array of parts.
// Role goes in before content because ordered_json compares key order too.
ordered_json msg(const std::string & role, const ordered_json & content) {
    ordered_json m = ordered_json::object();
    m["role"]      = role;
    m["content"]   = content;
    return m;
}

}  // namespace

TEST_F(AugmentTest, InsertsOneSystemMessageInFront) {
    ordered_json      body = chat({ msg("system", "be brief"), msg("user", "how is the billing total due computed") });
    const std::string log  = augment(body);
    // Two messages went in and one is added. This is an ASSERT because the lines below index into
    // the array.
    ASSERT_EQ(body["messages"].size(), 3u);
    const ordered_json & first = body["messages"][0];
    // The 28 characters are the whole opening of the message up to the quote that starts its
    // content, which pins the key order as well as the role.
    EXPECT_EQ(first.dump().substr(0, 28), "{\"role\":\"system\",\"content\":\"");
    const std::string content = first["content"];
    // Calling rfind with position 0 can match at the very start alone, so this is a "starts with"
    // test; the log checks in this file use the same form.
    EXPECT_EQ(content.rfind("[NER Analysis]\n", 0), 0u) << content;
    EXPECT_NE(content.find("  src/billing.py imports from src/ledger.py\n"), std::string::npos) << content;
    EXPECT_NE(content.find("// File: src/billing.py\nimport ledger\n"), std::string::npos) << content;
    EXPECT_NE(
        content.find("\n--- Prior Experiences ---\n// Experience: experiences/one.md\nbilling went fine once\n\n"),
        std::string::npos)
        << content;
    EXPECT_EQ(body["messages"][1], msg("system", "be brief"));  // the existing system message follows
    EXPECT_EQ(log.rfind("[intel] augment: ", 0), 0u) << log;
    EXPECT_NE(log.find(" exp (1) in "), std::string::npos) << log;
    EXPECT_EQ(body.begin().key(), "model");  // nothing else moved
}

TEST_F(AugmentTest, LeavesTheRequestAloneWithoutAQuery) {
    const ordered_json cases[] = {
        ordered_json::object(),
        ordered_json{ { "messages", "billing" } },
        chat({ msg("user", "billing totals"), msg("assistant", "ok"), msg("user", "") }),  // latest user text empty
        chat({ msg("assistant", "billing totals") }),
        chat({ msg("user", "zzzz qqqq") }),  // nothing retrieved
        ordered_json::array({ 1, 2 }),
    };
    // Both halves matter: an empty log shows that the augmentation gave up silently, and the equal
    // body shows that it left no trace. An empty string as the latest user text ends the search,
    // although an earlier user message would have matched.
    for (const auto & c : cases) {
        ordered_json body = c;
        EXPECT_EQ(augment(body), "") << c.dump();
        EXPECT_EQ(body, c);
    }
}

// Unlike an empty string, null and an array of parts are passed over, so the query here is the
// first message, "billing totals". Three messages become four once the context is inserted.
TEST_F(AugmentTest, QueryComesFromTheLatestUserStringContent) {
    ordered_json parts = ordered_json::array({ ordered_json{ { "type", "text" }, { "text", "zzzz" } } });
    ordered_json body  = chat({ msg("user", "billing totals"), msg("user", parts), msg("user", nullptr) });
    augment(body);
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][0]["role"], "system");

    // With no string content in any user message there is no query, even though the array of parts
    // holds a text.
    ordered_json       only_parts = chat({ msg("user", parts) });
    const ordered_json before     = only_parts;
    EXPECT_EQ(augment(only_parts), "");
    EXPECT_EQ(only_parts, before);
}

TEST_F(AugmentTest, MalformedMessagesThrowAndChangeNothing) {
    const ordered_json cases[] = {
        chat({ msg("user", "billing"), ordered_json("not an object") }),
        chat({ msg("user", "billing"), ordered_json{ { "role", 5 }, { "content", "x" } } }),
    };
    // The first message in each case is a usable query, so the error comes from the second one.
    // The body must still be equal afterwards, which means that the messages are checked before
    // anything is inserted.
    for (const auto & c : cases) {
        ordered_json body = c;
        EXPECT_THROW(augment(body), nlohmann::json::type_error) << c.dump();
        // The throw skipped the end of the helper, so its capture is still open. Without this call
        // the capture of the next round would abort the test program.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(body, c);
    }
}

// Without a tokenizer the prompt is estimated from its bytes, the "tools"
// definitions included: the same request is cut where its tools leave no room.
TEST_F(AugmentTest, ToolsCountInTheEstimate) {
    // The large context lets everything in, which gives the full text that the smaller contexts
    // below are sized from.
    ordered_json whole = chat({ msg("user", "billing totals") });
    s_.ctx.n_ctx       = 100000;
    augment(whole);
    // The sizing below takes two bytes as one token, adds 64 tokens for the question and the rest
    // of the prompt, and multiplies by 4/3 because a quarter of the context is kept for the
    // answer. With full = 400 that is (200 + 64) * 4 / 3 = 352, and 352 less its quarter of 88 is
    // 264 again.
    const size_t full = whole["messages"][0]["content"].get<std::string>().size();
    // A context where the whole retrieved text fits only without the tools.
    s_.ctx.n_ctx       = static_cast<int32_t>((full / 2 + 64) * 4 / 3);
    ordered_json plain = chat({ msg("user", "billing totals") });
    EXPECT_EQ(augment(plain).find("[intel] context"), std::string::npos);
    EXPECT_EQ(plain["messages"][0], whole["messages"][0]);

    // By the same estimate the 800 bytes of description add at least 400 tokens, far more than the
    // 64 spare ones. Dropping the short experience note cannot make up for that, so the context is
    // left out entirely rather than cut.
    ordered_json with_tools   = chat({ msg("user", "billing totals") });
    with_tools["tools"]       = ordered_json::array({ ordered_json{ { "description", std::string(800, 'd') } } });
    const ordered_json before = with_tools;
    const std::string  log    = augment(with_tools);
    EXPECT_EQ(log.rfind("[intel] context left out: prompt ", 0), 0u) << log;
    EXPECT_EQ(with_tools, before);
}

namespace {

// A measure that counts one token per byte of the messages' string contents.
quellix::augment_fit bytes_fit(int32_t n_ctx, int64_t * calls = nullptr) {
    // Counting bytes makes the limit exact, so a test can place a context precisely at the edge
    // and one token below it, which the rough estimate would not allow. The pointer is captured as
    // it is, so a counter passed in must outlive the returned measure.
    quellix::augment_fit fit;
    fit.n_ctx         = n_ctx;
    fit.prompt_tokens = [calls](const ordered_json & request) {
        if (calls)
            ++*calls;
        int64_t n = 0;
        // The request is const, so "messages" has to be present: operator[] cannot add a missing
        // key here. Contents that are not strings count as zero.
        for (const auto & m : request["messages"])
            if (m.contains("content") && m["content"].is_string())
                n += static_cast<int64_t>(m["content"].get<std::string>().size());
        return n;
    };
    return fit;
}

}  // namespace

// The prompt with the context is measured against the context less the
// answer's room: the whole context, else its truncated form, else none; a
// request is never made too long by augmentation.
TEST_F(AugmentTest, ContextIsCutUntilThePromptFits) {
    const std::string question = "how is the billing total due computed";
    // What the whole and the truncated forms come to with this corpus.
    ordered_json probe = chat({ msg("user", question) });
    // The probe runs with room for over a million tokens, so nothing is cut and its content is the
    // whole form.
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s_.ctx, probe, bytes_fit(1 << 20));
    testing::internal::GetCapturedStderr();
    const std::string whole = probe["messages"][0]["content"];
    // The truncated form drops the experiences and shortens code only above 1000 bytes. This
    // corpus has far less code, so the truncated form is exactly what stands before this heading.
    const size_t      cut   = whole.find("\n--- Prior Experiences ---\n");
    ASSERT_NE(cut, std::string::npos);
    const int64_t full_tokens  = static_cast<int64_t>(whole.size() + question.size());
    const int64_t trunc_tokens = static_cast<int64_t>(cut + question.size());

    // The n_ctx whose allowance (n_ctx less its quarter) is exactly `allowed`.
    const auto ctx_allowing = [](int64_t allowed) {
        // The allowance grows by 0 or 1 as n grows by 1, so the loop cannot jump over the wanted
        // value and returns the smallest n that reaches it. For allowed = 4 it passes n = 4, which
        // gives 4 - 1 = 3, and stops at n = 5, which gives 5 - 1 = 4.
        int32_t n = 0;
        while (n - n / 4 < allowed)
            ++n;
        return n;
    };
    // The limits sit directly on both edges: the full size and one token less, then the truncated
    // size and one token less. An off-by-one in the comparison would therefore show up in one of
    // these rows. The last row allows 8 - 2 = 6 tokens, fewer than the question alone needs.
    const struct {
        const char * name;
        int32_t      n_ctx;
        const char * line;     // the one [intel] context line, or nullptr
        std::string  content;  // of the inserted message; "" for none
    } rows[] = {
        { "whole fits", ctx_allowing(full_tokens), nullptr, whole },
        { "truncated fits", ctx_allowing(full_tokens - 1), "[intel] context cut to fit: prompt ",
          whole.substr(0, cut) },
        { "truncated fits exactly", ctx_allowing(trunc_tokens), "[intel] context cut to fit: ", whole.substr(0, cut) },
        { "none fits", ctx_allowing(trunc_tokens - 1), "[intel] context left out: prompt ", "" },
        { "the request alone does not fit", 8, "[intel] context left out: prompt ", "" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ordered_json       body   = chat({ msg("user", question) });
        const ordered_json before = body;
        testing::internal::CaptureStderr();
        quellix::intelligence_augment(s_.ctx, body, bytes_fit(r.n_ctx));
        const std::string log = testing::internal::GetCapturedStderr();
        // A context that is left out must leave neither an inserted message nor an augment line
        // claiming one.
        if (r.content.empty()) {
            EXPECT_EQ(body, before);
            EXPECT_EQ(log.find("[intel] augment: "), std::string::npos) << log;
        } else {
            ASSERT_EQ(body["messages"].size(), 2u);
            EXPECT_EQ(body["messages"][0]["content"], r.content);
            EXPECT_NE(log.find("[intel] augment: "), std::string::npos) << log;
        }
        // The match at position 0 also fixes the order of the log: the line about cutting comes
        // before the augment line.
        if (r.line) {
            EXPECT_EQ(log.rfind(r.line, 0), 0u) << log;
        } else {
            EXPECT_EQ(log.find("[intel] context"), std::string::npos) << log;
        }
    }
}

// The answer's room is a quarter of the context, less when the request asks
// for fewer tokens; a prompt that cannot be measured gets no context.
TEST_F(AugmentTest, AnswerRoomAndUnmeasurablePrompts) {
    // The room is the smaller of the requested tokens and the quarter: 1000 / 4 = 250 by default,
    // 10 when 10 are asked for, and still 250 for 5000. A negative or string value counts as not
    // given, and a null max_tokens lets max_completion_tokens decide.
    EXPECT_EQ(quellix::augment_answer_room(ordered_json::object(), 1000), 250);
    EXPECT_EQ(quellix::augment_answer_room(ordered_json{ { "max_tokens", 10 } }, 1000), 10);
    EXPECT_EQ(quellix::augment_answer_room(ordered_json{ { "max_completion_tokens", 10 } }, 1000), 10);
    EXPECT_EQ(quellix::augment_answer_room(ordered_json{ { "max_tokens", 5000 } }, 1000), 250);
    EXPECT_EQ(quellix::augment_answer_room(ordered_json{ { "max_tokens", -1 } }, 1000), 250);
    EXPECT_EQ(quellix::augment_answer_room(ordered_json{ { "max_tokens", "10" } }, 1000), 250);
    EXPECT_EQ(
        quellix::augment_answer_room(ordered_json{ { "max_tokens", nullptr }, { "max_completion_tokens", 7 } }, 1000),
        7);

    ordered_json body = chat({ msg("user", "how is the billing total due computed") });
    // Too long with a quarter kept for the answer, short enough with 10.
    ordered_json probe = body;
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s_.ctx, probe, bytes_fit(1 << 20));
    testing::internal::GetCapturedStderr();
    // Message 0 is the inserted context and message 1 the question, so this is the exact prompt
    // size under the byte measure.
    const int64_t tokens = static_cast<int64_t>(probe["messages"][0]["content"].get<std::string>().size() +
                                                probe["messages"][1]["content"].get<std::string>().size());
    // With max_tokens at 10 the allowance equals the prompt size to the token, so the context goes
    // in uncut. The default quarter would be larger than 10 here and leave too little.
    const int32_t n_ctx  = static_cast<int32_t>(tokens + 10);
    ordered_json  small  = body;
    small["max_tokens"]  = 10;
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s_.ctx, small, bytes_fit(n_ctx));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[intel] context"), std::string::npos);
    EXPECT_EQ(small["messages"][0], probe["messages"][0]);

    // A negative count means that the prompt could not be measured. The context is huge, so size
    // cannot be the reason for leaving the text out.
    quellix::augment_fit blind;
    blind.n_ctx         = 1 << 20;
    blind.prompt_tokens = [](const ordered_json &) { return int64_t{ -1 }; };
    ordered_json b      = body;
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s_.ctx, b, blind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[intel] context left out: the prompt cannot be measured in tokens\n");
    EXPECT_EQ(b, body);
}

// Requests augmented on many threads at once read the same corpus and get
// what one thread alone gets.
TEST_F(AugmentTest, ConcurrentCallsAgree) {
    // The baseline comes from a single call before the threads start, and the 160 concurrent calls
    // are compared with it.
    const ordered_json request  = chat({ msg("user", "how is the billing total due computed") });
    ordered_json       baseline = request;
    augment(baseline);
    std::atomic<int> differing{ 0 };
    // One capture is opened around all the threads because captures cannot overlap. That is also
    // why the threads call the function directly and not through the fixture's helper.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Each round needs its own copy, since the augmentation inserts into the body it
                // is given.
                ordered_json body = request;
                quellix::intelligence_augment(s_.ctx, body);
                if (body != baseline)
                    ++differing;
            }
        });
    }
    // The threads must be joined before the capture is closed and the counter is read, or late
    // output and late differences would be missed.
    for (auto & th : threads)
        th.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(differing.load(), 0);
}

// A stop that says stop at its n-th question leaves the request exactly as it
// was and writes nothing; one that never does changes nothing either.
TEST_F(AugmentTest, StopLeavesTheRequestAsItWas) {
    const ordered_json request  = chat({ msg("user", "how is the billing total due computed") });
    ordered_json       baseline = request;
    augment(baseline);
    // If the augmentation changed nothing, a stopped run and a finished one would look alike and
    // the loop below would prove nothing.
    ASSERT_NE(baseline, request);
    bool ran_out = false;
    // Each round lets one more question pass before the stop, so the stop falls on each question
    // in turn until a run finishes without it. The bound of 50 keeps the loop finite.
    for (int allowed = 0; !ran_out && allowed < 50; ++allowed) {
        int          asked = 0;
        ordered_json body  = request;
        testing::internal::CaptureStderr();
        quellix::intelligence_augment(s_.ctx, body, {}, [&] { return ++asked > allowed; });
        const std::string log = testing::internal::GetCapturedStderr();
        // When no more questions were asked than allowed, stop never returned true and the run
        // finished. Such a run must match the baseline and write its log; the others must match
        // the request and stay silent.
        ran_out               = asked <= allowed;
        EXPECT_EQ(body, ran_out ? baseline : request) << allowed;
        EXPECT_EQ(log.empty(), !ran_out) << allowed << log;
    }
    EXPECT_TRUE(ran_out);
}

// The chat route sends nowhere a request whose client left, or whose server
// began to stop, while it was augmented.
TEST(ChatRouteAugmentation, AbandonedRequestsAreNotSent) {
    const struct {
        const char * what;
        bool         client_leaves;
        bool         server_stops;
        int          status;  // 0: sent on
    } rows[] = {
        { "client stays", false, false, 0 },
        { "client leaves", true, false, 499 },
        { "server stops", false, true, 503 },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        serve_run_state run;
        serve_app       app;
        // The backend is set so that a request still wanted goes to the proxy_road seam, where
        // sends are counted instead of leaving the process.
        app.backend             = backend_kind::vllm;
        app.run                 = &run;
        bool             closed = false;
        int              sent   = 0;
        chat_route_seams seams;
        // The seam stands in for a slow augmentation during which the situation changes. Stop is
        // false at first and must follow the change within the same call, so it has to read the
        // connection and the running flag afresh. The context is inserted even then, which leaves
        // the decision not to send to the route.
        seams.augment = [&](ordered_json & body, const std::function<bool()> & stop) {
            EXPECT_FALSE(stop());
            closed = r.client_leaves;
            run.running.store(!r.server_stops);
            EXPECT_EQ(stop(), r.client_leaves || r.server_stops);
            body["messages"].insert(body["messages"].begin(), msg("system", "context"));
        };
        // Two messages here show that the route forwards the augmented body and not the one it
        // parsed from the request.
        seams.proxy_road = [&](const ordered_json & body, bool, const httplib::Request &, httplib::Response & res) {
            ++sent;
            EXPECT_EQ(body["messages"].size(), 2u);
            res.status = 200;
        };
        httplib::Request req;
        req.body                 = chat({ msg("user", "billing") }).dump();
        // The flag is captured by reference so that the change made inside the augment seam is
        // seen by the route's later checks.
        req.is_connection_closed = [&closed] { return closed; };
        httplib::Response res;
        handle_chat_completions(app, seams, req, res);
        EXPECT_EQ(sent, r.status == 0 ? 1 : 0);
        EXPECT_EQ(res.status, r.status == 0 ? 200 : r.status) << res.body;
    }
}

// Only experience notes, and too little room for them: their truncated form
// is empty, so nothing is inserted.
TEST(AugmentOnlyExperiences, NotesThatDoNotFitAreLeftOut) {
    temp_dir d;
    write_file(d.path(), "experiences/a.md", "deploy rollback worked");
    own_stores s;
    testing::internal::CaptureStderr();
    load_corpus(s.ctx, d.str());
    testing::internal::GetCapturedStderr();
    // A context of 40 leaves 30 tokens after the quarter for the answer. The heading, the note's
    // header and its text come to 83 bytes, over 41 tokens at two bytes each, so the note cannot
    // fit.
    s.ctx.n_ctx               = 40;
    ordered_json       body   = chat({ msg("user", "deploy rollback") });
    const ordered_json before = body;
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s.ctx, body);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, before);
    EXPECT_EQ(log.rfind("[intel] context left out: prompt ", 0), 0u) << log;

    // The body is still the unchanged request, so it can be used again, now with enough room.
    s.ctx.n_ctx = 2048;
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s.ctx, body);
    // The 22 counts the bytes of the note's text, "deploy rollback worked", without its header or
    // the section heading.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0 code + 0 ner + 22 exp (1) in "), std::string::npos);
    EXPECT_EQ(body["messages"][0]["content"],
              "\n--- Prior Experiences ---\n// Experience: experiences/a.md\ndeploy rollback worked\n\n");
}

TEST(AugmentGate, NoIndexOrNoDocuments) {
    // Two ways of having nothing to search are covered: a context with no stores attached and one
    // whose stores hold no documents. Both must leave the request alone.
    intelligence_ctx   none;
    ordered_json       body   = chat({ msg("user", "anything") });
    const ordered_json before = body;
    quellix::intelligence_augment(none, body);
    EXPECT_EQ(body, before);
    own_stores empty;
    quellix::intelligence_augment(empty.ctx, body);
    EXPECT_EQ(body, before);
    EXPECT_FALSE(corpus_loaded(nullptr));
    EXPECT_FALSE(corpus_loaded(&empty.ctx));
}

// A null line means that nothing may be written, which is the case when choices is missing, null
// or empty. Any other choices value gives a line, with "unknown" and 0 for parts that cannot be
// read. Token counts are cut to whole numbers, so 7.9 gives 7, and held to the 32-bit range, so
// 1e30 gives 2147483647.
TEST(IntelligencePost, Lines) {
    const struct {
        const char * response;
        const char * line;
    } rows[] = {
        { R"({"choices":[{"finish_reason":"stop"}],"usage":{"completion_tokens":12}})", "finish=stop tokens=12" },
        { R"({"choices":[]})", nullptr },
        { R"({"choices":{}})", nullptr },
        { R"({"choices":null})", nullptr },
        { R"({"id":"x"})", nullptr },
        { R"([1,2])", nullptr },
        { R"({"choices":[{"message":{}}]})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":7.9}})", "finish=unknown tokens=7" },
        { R"({"choices":[{}],"usage":{"completion_tokens":true}})", "finish=unknown tokens=1" },
        // What an external engine may send that must not end the process:
        { R"({"choices":[{"finish_reason":42}]})", "finish=42 tokens=0" },
        { R"({"choices":[{"finish_reason":null}]})", "finish=null tokens=0" },
        { R"({"choices":"all"})", "finish=unknown tokens=0" },
        { R"({"choices":{"a":1}})", "finish=unknown tokens=0" },
        { R"({"choices":[3]})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":"9"}})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":1e30}})", "finish=unknown tokens=2147483647" },
        { R"({"choices":[{}],"usage":{"completion_tokens":-1e30}})", "finish=unknown tokens=-2147483648" },
        { R"({"choices":[{}],"usage":{"completion_tokens":18446744073709551615}})",
          "finish=unknown tokens=2147483647" },
        { R"({"choices":[{}],"usage":5})", "finish=unknown tokens=0" },
    };
    // No corpus is attached, since the line is built from the response alone.
    intelligence_ctx ctx;
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        intelligence_post(ctx, ordered_json::object(), ordered_json::parse(r.response));
        const std::string got = testing::internal::GetCapturedStderr();
        // The whole output is compared, newline included, so a stray extra line would fail as well
        // as a wrong value.
        EXPECT_EQ(got, r.line ? std::string("[intel] post: ") + r.line + "\n" : std::string()) << r.response;
    }
}
