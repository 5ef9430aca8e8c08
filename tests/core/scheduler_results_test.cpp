// Result intake: how requests end, the reasoning budget, failed batches, bad
// token ids, the token trace and the statistics line.
#include "build_info.h"
#include "core_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace core_test;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// The engine answers with the given tokens, one per step, for slot 0.
void script_tokens(core_rig & rig, std::vector<int32_t> tokens) {
    // The engine keeps the lambda after this function returns, so list and cursor live on the
    // heap, and a copy of the lambda still moves the same cursor. Each call uses up one scripted
    // token, even where the scheduler then puts a forced one in its place. Once the list is used
    // up, the answer is 50, which reads "2".
    auto list             = std::make_shared<std::vector<int32_t>>(std::move(tokens));
    auto next             = std::make_shared<std::size_t>(0);
    rig.engine.next_token = [list, next](int32_t, int32_t) { return *next < list->size() ? (*list)[(*next)++] : 50; };
}

// One request and how it must end. Rows with ctx 0 end by another cause, so 0 sets no context
// limit here.
struct finish_row {
    const char *             name;
    std::vector<int32_t>     tokens;  // the engine's tokens, in order
    int32_t                  prompt_len;
    int32_t                  max_tokens;
    int32_t                  ctx;
    std::vector<std::string> stop;
    int32_t                  events;     // events of the request
    // True when max_tokens or the context limit ended the request, false for end of generation or
    // a stop string.
    bool                     truncated;  // of the final event
    std::string              text;
};

TEST(Results, HowRequestsEnd) {
    // Where two causes meet on one token, end of generation wins over max_tokens, but max_tokens
    // wins over a stop string. The context rows sit on either side of the limit: 2045 + 2 stays
    // below 2048, so max_tokens ends it, while 2046 + 2 reaches 2048 with eight tokens still
    // allowed. A matched stop string stays in the text, and an empty one matches after the first
    // token.
    const finish_row rows[] = {
        { "max_tokens 1", { 65 }, 8, 1, 0, {}, 1, true, "A" },
        { "max_tokens 1, end of generation", { k_eog }, 8, 1, 0, {}, 1, false, "" },
        { "end of generation first", { 65, k_eog, 66 }, 8, 10, 0, {}, 2, false, "A" },
        { "end of generation at max_tokens", { 65, k_eog }, 8, 2, 0, {}, 2, false, "A" },
        { "max_tokens before the context", { 65, 66 }, 2045, 2, 2048, {}, 2, true, "AB" },
        { "context limit", { 65, 66, 67 }, 2046, 10, 2048, {}, 2, true, "AB" },
        { "stop string", { 'E', 'N', 'D', 'X' }, 8, 10, 0, { "END" }, 3, false, "END" },
        { "stop string at max_tokens", { 'E', 'N', 'D' }, 8, 3, 0, { "END" }, 3, true, "END" },
        { "stop strings, end of generation", { 'E', k_eog }, 8, 10, 0, { "END", "Q" }, 2, false, "E" },
        { "empty stop string", { 'E', 'N' }, 8, 10, 0, { "" }, 1, false, "E" },
        // token 500 reads "<500>": a stop string that ends inside a piece
        { "stop string inside a piece", { 'A', 500, 'B' }, 8, 10, 0, { "50" }, 2, false, "A<500>" },
        { "stop string across pieces", { '<', 500, 'B' }, 8, 10, 0, { "<<5" }, 2, false, "<<500>" },
    };
    for (const finish_row & r : rows) {
        core_rig rig(1);
        rig.sched.limits.ctx_per_slot = r.ctx;
        rig.sched.limits.n_batch      = 4096;
        script_tokens(rig, r.tokens);
        auto q = make_request(1, tokens_range(r.prompt_len), r.max_tokens);
        q.stop = r.stop;
        rig.submit(q);
        auto events = rig.run_to_idle();
        // This must be an ASSERT: it leaves the test on a wrong count, so back() below is not
        // called on an empty list.
        ASSERT_EQ(static_cast<int32_t>(events.size()), r.events) << r.name;
        std::string text;
        for (std::size_t i = 0; i < events.size(); i++) {
            text += events[i].piece;
            EXPECT_EQ(events[i].done, i + 1 == events.size()) << r.name;
            EXPECT_FALSE(events[i].error) << r.name;
            // The end-of-generation token counts too, though it adds no text.
            EXPECT_EQ(events[i].n_generated, static_cast<int32_t>(i) + 1) << r.name;
            // Only the first event reports the reused prefix, 0 here because each row starts with
            // a new rig; later events carry -1.
            EXPECT_EQ(events[i].n_cached, i == 0 ? 0 : -1) << r.name;
        }
        EXPECT_EQ(events.back().truncated, r.truncated) << r.name;
        EXPECT_EQ(text, r.text) << r.name;
        EXPECT_EQ(rig.sched.count_active_slots(), 0) << r.name;
    }
}

TEST(Results, SpeculativeEntryStopsAtEndOfGeneration) {
    core_rig rig(1);
    FILE *   trace       = std::tmpfile();
    rig.sched.trace_file = trace;
    script_tokens(rig, { 65, 66 });
    rig.submit(make_request(1, tokens_range(8), 20));
    rig.cycle();  // first token 65
    // Set after the prompt's cycle, so that the accepted tokens ride on the first decode row and
    // not on the prompt's answer.
    rig.engine.accepted_next = { 67, k_eog, 68 };
    rig.cycle();  // decode row: 66, then accepted 67, end of generation; 68 dropped
    rig.step();
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].token, 66);
    EXPECT_EQ(events[2].token, 67);
    EXPECT_EQ(events[3].token, k_eog);
    EXPECT_TRUE(events[3].done);
    EXPECT_FALSE(events[3].truncated);
    EXPECT_EQ(events[3].n_generated, 4);

    // The stream was just written to; C requires a reposition or flush before it may be read.
    std::rewind(trace);
    char        buf[4096];
    std::string all;
    while (std::fgets(buf, sizeof buf, trace)) {
        all += buf;
    }
    std::fclose(trace);
    EXPECT_THAT(all, HasSubstr("F 1 8 1 65\n"));
    // The three tokens are 66, 67 and k_eog, which is 2; the dropped 68 must not reach the trace.
    // The prompt fills positions 0 to 7, so token 65 is decoded at 8.
    EXPECT_THAT(all, HasSubstr("R 1 8 3 66 67 2\n"));  // decoded at position 8
}

TEST(Results, ReasoningBudgetForcesTheClosingTokens) {
    core_rig rig(1);
    // a, b, c, d, e ... from the model; closing tokens X, </think>, Y
    script_tokens(rig, { 'a', 'b', 'c', 'd', 'e', 'f', 'g' });
    auto q                = make_request(1, tokens_range(8), 7);
    q.reasoning_budget    = 2;
    q.starts_in_think     = true;
    q.budget_close_tokens = { 'X', k_think_close, 'Y' };
    rig.submit(q);
    std::vector<int32_t>     max_accepts;
    std::vector<token_event> events;
    // No slot is active before the first cycle assigns the request, hence the i == 0 case; the
    // bound of 20 keeps a stuck request from looping forever.
    for (int i = 0; i < 20 && (i == 0 || rig.sched.count_active_slots() > 0); i++) {
        BatchRequest b;
        rig.cycle(&b);
        // The prompt's batch has 8 tokens, so a batch of one token is a decode row.
        if (b.n_tokens == 1) {
            max_accepts.push_back(b.max_accept[0]);
        }
        for (auto & e : rig.drain()) {
            events.push_back(std::move(e));
        }
    }
    std::string text;
    for (const auto & e : events) {
        text += e.piece;
    }
    // The model's c, d and e are sampled but replaced by X, </think> and Y. Forced tokens count
    // towards max_tokens: a, b, three forced, f and g make 7.
    EXPECT_EQ(text, "abX</think>Yfg");
    // Decode rows: one token left in the budget, then one at a time while
    // closing tokens wait, then the rest.
    ASSERT_GE(max_accepts.size(), 3u);
    EXPECT_EQ(max_accepts[0], 1);  // one thinking token left in the budget
    EXPECT_EQ(max_accepts[1], 1);  // budget used up: the closing tokens come next
    EXPECT_EQ(max_accepts[2], 1);  // closing tokens wait
}

// The sampled c gives way to X, the first forced token. The next answer is d, </think>, e: since
// it closes the block, d stands and the waiting </think> and Y are dropped. With f the count
// reaches 7, which is max_tokens.
TEST(Results, ModelClosingTheThinkBlockItselfDropsTheForcedTokens) {
    core_rig rig(1);
    script_tokens(rig, { 'a', 'b', 'c', 'd', 'f' });
    auto q                = make_request(1, tokens_range(8), 7);
    q.reasoning_budget    = 2;
    q.starts_in_think     = true;
    q.budget_close_tokens = { 'X', k_think_close, 'Y' };
    rig.submit(q);
    std::string text;
    for (int i = 0; i < 5; i++) {
        if (i == 3) {
            // A window in which the model closes the block before the queued
            // closing tokens are used: they are dropped.
            rig.engine.accepted_next = { k_think_close, 'e' };
        }
        rig.cycle();
        for (const auto & e : rig.drain()) {
            text += e.piece;
        }
    }
    // An answer is taken by the step after it, so the last cycle's token needs one more step.
    rig.step();
    for (const auto & e : rig.drain()) {
        text += e.piece;
    }
    EXPECT_EQ(text, "abXd</think>ef");
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
}

TEST(Results, FailedBatchEndsEachRequestOnceAndIgnoresStrangeSlots) {
    core_rig rig(4);
    // Lets the three prompts share the first batch, so one cycle answers them all.
    rig.sched.settings.prefill_per_batch = 8;
    for (int32_t id = 1; id <= 3; id++) {
        rig.submit(make_request(id, tokens_range(8, 10 * id), 50));
    }
    rig.cycle();
    rig.drain();
    rig.step();
    BatchRequest b;
    ASSERT_TRUE(rig.take_batch(b));
    // A handmade result replaces the engine's answer to b. It names slots out of order, leaves out
    // slot 1, and adds slot 9, which a rig of four slots does not have.
    BatchResult r;
    r.failed = true;
    r.slot   = { 2, 0, 9 };
    r.token  = { -1, -1, -1 };
    r.n      = 3;
    rig.answer(std::move(r));
    testing::internal::CaptureStderr();
    rig.step();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log,
                HasSubstr("[quellix] slot 2: decode error at pos 8 after 1 tokens \xe2\x80\x94 finishing request 3\n"));
    auto events = rig.drain();
    int  errors = 0;
    for (const auto & e : events) {
        if (e.error) {
            errors++;
            EXPECT_TRUE(e.done);
            EXPECT_EQ(e.token, -1);
            EXPECT_EQ(e.piece, "");
            EXPECT_TRUE(e.request_id == 1 || e.request_id == 3);
        }
    }
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(rig.sched.slots[1].request_id, 2);  // not in the result: goes on
    EXPECT_TRUE(rig.sched.slots[0].cached_tokens.empty());
}

TEST(Results, TokenOutsideTheVocabularyEndsTheRequestWithAnError) {
    // Valid ids are 0 to 999, so these are the nearest id on each side and one further out.
    for (const int32_t bad : { -1, k_vocab, k_vocab + 5 }) {
        core_rig rig(1);
        script_tokens(rig, { 65, bad });
        rig.submit(make_request(1, tokens_range(8), 20));
        testing::internal::CaptureStderr();
        auto              events = rig.run_to_idle();
        const std::string log    = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("[quellix] slot 0: engine returned token id " + std::to_string(bad) +
                                   " outside the vocabulary (1000) -- finishing request 1\n"));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[1].error);
        EXPECT_TRUE(events[1].done);
        EXPECT_EQ(events[1].token, -1);
        // The bad token is not counted: only 65 was generated.
        EXPECT_EQ(events[1].n_generated, 1);
    }
}

// The first batch carries only part of the 1000 tokens. A token returned for it follows an
// incomplete prompt, so it must give no event and leave the slot in prefill.
TEST(Results, PrefillEntryOfAnUnfinishedPromptIsIgnored) {
    core_rig rig(1);
    rig.submit(make_request(1, tokens_range(1000), 5));
    rig.step();
    BatchRequest b;
    ASSERT_TRUE(rig.take_batch(b));
    BatchResult r;
    r.slot  = { 0 };
    r.token = { 65 };
    r.n     = 1;
    rig.answer(std::move(r));
    rig.step();
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(rig.sched.slots[0].state, SLOT_PREFILL);
}

TEST(Results, TraceAndStatisticsLine) {
    core_rig rig(1);
    FILE *   trace       = std::tmpfile();
    rig.sched.trace_file = trace;
    script_tokens(rig, { 65 });
    rig.submit(make_request(4, { 100, 101, 102 }, 1));
    testing::internal::CaptureStderr();
    rig.step();  // assign and build
    // The clock moves only by hand. These 30 ms fall between building the batch and taking its
    // answer, so they count as prefill. The only token is both first and last, which leaves 0 ms
    // of generation and a rate of inf.
    rig.now_us += 30000;
    BatchRequest b;
    ASSERT_TRUE(rig.take_batch(b));
    rig.answer(rig.engine.answer(b));
    rig.step();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string stats =
        "[quellix] slot 0: 1 tokens in 0ms (inf tok/s, prefill 30ms) [build " + std::string(build_commit()) + "]\n";
    EXPECT_THAT(log, HasSubstr(stats));

    std::rewind(trace);
    char        buf[256];
    std::string all;
    while (std::fgets(buf, sizeof buf, trace)) {
        all += buf;
    }
    std::fclose(trace);
    // The whole trace is compared: the request ends on its first token, so no R line may follow.
    EXPECT_EQ(all, "Q 4 0 3 100 101 102\nF 4 3 1 65\n");
}

TEST(Results, StatisticsLineRate) {
    core_rig rig(1);
    script_tokens(rig, { 65, 66, 67, 68 });
    rig.submit(make_request(1, tokens_range(8), 4));
    testing::internal::CaptureStderr();
    // The answer of cycle 0 is taken in cycle 1, at 250 ms, and the fourth token in cycle 4, at
    // 1000 ms. The rate divides all 4 tokens by the 750 ms since the first: 4 / 0.75 = 5.33,
    // printed as 5.3.
    for (int i = 0; i < 6; i++) {
        rig.cycle();
        rig.now_us += 250000;  // each batch takes 250 ms
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // first token after 250 ms; 4 tokens finished 750 ms later
    EXPECT_THAT(log, HasSubstr("[quellix] slot 0: 4 tokens in 750ms (5.3 tok/s, prefill 250ms) [build "));
}

}  // namespace
