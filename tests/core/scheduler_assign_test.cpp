// Slots and request assignment: prefix reuse, prefix affinity, checkpoint
// positions, seeds, cancellation and the think tags.
#include "core_rig.h"

#include <gtest/gtest.h>

using namespace core_test;
using testing::HasSubstr;

namespace {

// Serves one request to its end and returns its events.
std::vector<token_event> serve(core_rig & rig, queued_request r) {
    rig.submit(std::move(r));
    return rig.run_to_idle();
}

// All 1000 tokens match, but only 999 are reused: the last prompt token has to be decoded again,
// because its logits give the first new token. That leaves one row, at position 999.
TEST(Assign, SamePromptReusesTheCachedPrefixOnTheSameSlot) {
    core_rig rig(4);
    rig.sched.prefix_affinity = true;
    const auto prompt         = tokens_range(1000);
    serve(rig, make_request(1, prompt, 2));

    testing::internal::CaptureStderr();
    rig.submit(make_request(2, prompt, 2));
    BatchRequest b;
    ASSERT_TRUE(rig.cycle(&b));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[quellix] slot 0: assigned request 2 (1000 tokens, prefix cached 999)"));
    // No clear may go out here, since the row is decoded on top of the 999 cached positions.
    EXPECT_TRUE(b.clear_seqs.empty());
    ASSERT_EQ(b.n_tokens, 1);
    EXPECT_EQ(b.pos[0], 999);

    auto events = rig.run_to_idle();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].request_id, 2);
    EXPECT_EQ(events[0].n_cached, 999);
    EXPECT_EQ(rig.engine.inconsistent, 0);
}

// A match this short is dropped. The clear and the start at position 0 belong together: without
// the clear, the old prompt's cells would stay in the sequence under the new one.
TEST(Assign, ThreeSharedTokensAreNotReused) {
    core_rig rig(2);
    rig.sched.prefix_affinity = true;
    auto prompt               = tokens_range(50);
    serve(rig, make_request(1, prompt, 1));
    prompt[3] = 7;  // shares 3 tokens
    rig.submit(make_request(2, prompt, 1));
    BatchRequest b;
    ASSERT_TRUE(rig.cycle(&b));
    EXPECT_EQ(b.clear_seqs, (std::vector<int32_t>{ 0 }));
    EXPECT_EQ(b.pos[0], 0);
}

// The first three prompts start at tokens 100, 200 and 300, so none of them shares a prefix with
// another and the choice of slot rests on the order alone.
TEST(Assign, AffinityTakesFreshSlotsInOrderThenTheOldestOrThePrefixHolder) {
    core_rig rig(3);
    rig.sched.prefix_affinity = true;
    std::vector<int32_t> slot_of(6, -1);
    for (int32_t id = 1; id <= 3; id++) {
        rig.submit(make_request(id, tokens_range(20, 100 * id), 1));
    }
    rig.step();
    for (const auto & s : rig.sched.slots) {
        slot_of[s.request_id] = s.id;
    }
    EXPECT_EQ(slot_of[1], 0);
    EXPECT_EQ(slot_of[2], 1);
    EXPECT_EQ(slot_of[3], 2);
    rig.run_to_idle();

    // Shares no first token with any cache: the slot assigned longest ago.
    rig.submit(make_request(4, tokens_range(20, 50), 1));
    rig.step();
    EXPECT_EQ(rig.sched.slots[0].request_id, 4);
    rig.run_to_idle();

    // Shares the prompt of request 3: its slot, though others are older.
    rig.submit(make_request(5, tokens_range(30, 300), 1));
    rig.step();
    EXPECT_EQ(rig.sched.slots[2].request_id, 5);
    // The 20 tokens of request 3 begin the new prompt of 30, so all 20 are reused and 10 are left
    // to decode.
    EXPECT_EQ(rig.sched.slots[2].n_cached, 20);
    rig.run_to_idle();
    EXPECT_EQ(rig.engine.inconsistent, 0);
}

// Reuse needs both affinity and a slot that allows the prefix cache. The first run has affinity
// off, the second has it on but forbids the cache in each slot. Both must clear the slot and start
// at position 0.
TEST(Assign, WithoutAffinityOrWithNoPrefixCacheTheSlotStartsAfresh) {
    for (const bool no_cache_flag : { false, true }) {
        core_rig rig(2);
        rig.sched.prefix_affinity = no_cache_flag;  // the flag alone must not reuse
        for (auto & s : rig.sched.slots) {
            s.no_prefix_cache = no_cache_flag;
        }
        const auto prompt = tokens_range(600);
        serve(rig, make_request(1, prompt, 1));
        testing::internal::CaptureStderr();
        rig.submit(make_request(2, prompt, 1));
        BatchRequest b;
        ASSERT_TRUE(rig.cycle(&b));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("assigned request 2 (600 prompt tokens)")) << no_cache_flag;
        EXPECT_EQ(b.pos[0], 0);
        ASSERT_EQ(b.clear_seqs.size(), 1u);
    }
}

// The checkpoint goes just after the eog token: 2900 gives 2901. Alignment moves it down to the
// start of a prompt piece: 5 * 512 = 2560 with fixed pieces, and 5 * 500 = 2500 with six even
// ones. Without an eog near enough it lies 4 tokens before the end, as in 3000 - 4 = 2996, while
// the two very short prompts get 2 before the end.
TEST(Assign, HybridCheckpointPosition) {
    struct row {
        const char * name;
        int32_t      n;
        int32_t      eog_at;  // -1: none
        bool         align;
        bool         even;
        int32_t      expected;
    };
    const row rows[] = {
        { "eog at 2900, unaligned", 3000, 2900, false, true, 2901 },
        { "eog at 2900, even pieces", 3000, 2900, true, true, 2500 },
        { "eog at 2900, fixed pieces", 3000, 2900, true, false, 2560 },
        { "eog too far back", 3000, 2400, false, true, 2996 },
        { "no eog", 3000, -1, false, true, 2996 },
        { "six tokens", 6, -1, false, true, 4 },
        { "three tokens", 3, -1, false, true, 1 },
    };
    for (const row & r : rows) {
        core_rig rig(1);
        rig.sched.hybrid_prefix          = true;
        rig.sched.prefix_affinity        = true;
        rig.sched.slots[0].hybrid_prefix = true;
        rig.sched.settings.hybrid_align  = r.align;
        rig.sched.settings.even_chunks   = r.even;
        auto prompt                      = tokens_range(r.n);
        if (r.eog_at >= 0) {
            prompt[r.eog_at] = k_eog;
        }
        rig.submit(make_request(1, prompt, 1));
        // Only the assignment runs, so the position is read before any batch is built.
        rig.sched.assign_requests();
        EXPECT_EQ(rig.sched.slots[0].checkpoint_pos, r.expected) << r.name;
    }
}

// A given seed reaches the slot unchanged. Without one the scheduler picks its own, and it must
// differ between two requests with the same id and prompt, so it cannot be derived from those
// alone.
TEST(Assign, SeedsGiveTheSlotItsSamplingSeed) {
    core_rig rig(2);
    auto     r = make_request(1, tokens_range(8), 1);
    r.seed     = 7;
    rig.submit(r);
    auto a = make_request(2, tokens_range(8), 1);
    rig.submit(a);
    rig.sched.assign_requests();
    EXPECT_EQ(rig.sched.slots[0].rng_seed, 7u);
    const uint64_t first = rig.sched.slots[1].rng_seed;
    rig.run_to_idle();
    rig.submit(make_request(2, tokens_range(8), 1));
    rig.sched.assign_requests();
    EXPECT_NE(rig.sched.slots[0].rng_seed, first);
}

// A queued request has produced nothing and goes without an event. A running one gets a single
// closing event, with done set, no error, and token -1 so that no token is added to its response.
TEST(Assign, CancellingAQueuedRequestIsSilentAndARunningOneEndsOnce) {
    core_rig rig(1);
    rig.submit(make_request(1, tokens_range(8), 50));
    rig.submit(make_request(2, tokens_range(8), 50));
    rig.cycle();
    rig.cycle();  // request 1 decodes, request 2 waits
    ASSERT_EQ(rig.sched.pending.size(), 1u);
    // Throws away the events so far, so that those counted below come from the cancellation alone.
    rig.drain();

    // These calls only note the ids; the slot and the queue are dealt with in
    // process_cancellations.
    rig.sched.cancel(2);
    rig.sched.cancel(1);
    rig.sched.cancel(77);  // unknown: nothing
    testing::internal::CaptureStderr();
    rig.sched.process_cancellations();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[quellix] cancelling queued request 2 (client gone)"));
    EXPECT_THAT(log, HasSubstr("[quellix] slot 0: client gone \xe2\x80\x94 cancelling request 1 after"));
    EXPECT_TRUE(rig.sched.pending.empty());
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].request_id, 1);
    EXPECT_TRUE(events[0].done);
    EXPECT_FALSE(events[0].error);
    EXPECT_EQ(events[0].token, -1);
}

// A handler may submit and cancel before the scheduler has taken the request
// out of the incoming ring: the cancellation is not lost, and the request
// never reaches a slot.
TEST(Assign, CancellingARequestStillInTheIncomingRingDropsIt) {
    core_rig rig(1);
    rig.submit(make_request(1, tokens_range(8), 50));
    rig.sched.cancel(1);
    testing::internal::CaptureStderr();
    // This one step has to take the request out of the ring, then apply the cancellation, and only
    // then assign. With the cancellations first, id 1 would match nothing, like the unknown id in
    // the test above, and the request would go on to the slot.
    rig.step();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[quellix] cancelling queued request 1 (client gone)"));
    EXPECT_THAT(log, testing::Not(HasSubstr("assigned request 1")));
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
    EXPECT_TRUE(rig.sched.pending.empty());
    // A request dropped before its assignment is not counted.
    EXPECT_EQ(rig.sched.n_requests, 0u);
    EXPECT_TRUE(rig.drain().empty());
}

// The budget depends on knowing the closing tag as one token. If the vocabulary splits the tag,
// think_close_token is -1 and the slot's budget is set to -1, which means no limit, whatever the
// request asked for.
TEST(Assign, ReasoningBudgetNeedsSingleTokenThinkTags) {
    for (const bool single : { true, false }) {
        core_rig rig(1, scripted_vocab(single));
        auto     r            = make_request(1, tokens_range(8), 4);
        r.reasoning_budget    = 3;
        r.budget_close_tokens = { k_think_close, 10, 10 };
        rig.submit(r);
        rig.sched.assign_requests();
        EXPECT_EQ(rig.sched.think_close_token, single ? k_think_close : -1);
        EXPECT_EQ(rig.sched.slots[0].reasoning_budget, single ? 3 : -1);
    }
}

}  // namespace
