// Faults mended in the serving core: the cache after a request that ended in
// mid-prefill or with an error, a full event ring, token ids outside the
// vocabulary in speculative lists, the active-slot count read from other
// threads, and a failed batch after a cancelled request's slot was reused.
#include "core_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace core_test;

namespace {

// The final event of a request, or none.
const token_event * final_event(const std::vector<token_event> & events, int32_t id) {
    for (const auto & e : events) {
        if (e.request_id == id && e.done) {
            return &e;
        }
    }
    return nullptr;
}

enum class cancel_point { after_answered_piece, piece_in_flight_answered, piece_in_flight_failed };

// A request is cancelled in mid-prefill; the same prompt is sent again. The
// retry must succeed and its sequence must hold exactly its prompt.
TEST(Faults, RetryAfterCancelInMidPrefillSucceeds) {
    for (const auto point : { cancel_point::after_answered_piece, cancel_point::piece_in_flight_answered,
                              cancel_point::piece_in_flight_failed }) {
        core_rig rig(1);
        rig.sched.prefix_affinity = true;
        const auto prompt         = tokens_range(1500);  // three pieces of 500
        rig.submit(make_request(1, prompt, 3));
        ASSERT_TRUE(rig.cycle());  // piece 1 answered
        rig.step();                // piece 2 built
        BatchRequest in_flight;
        ASSERT_TRUE(rig.take_batch(in_flight));
        if (point == cancel_point::after_answered_piece) {
            rig.answer(rig.engine.answer(in_flight));
            rig.step();  // takes the answer, builds piece 3
            ASSERT_TRUE(rig.take_batch(in_flight));
        }
        rig.sched.cancel(1);
        rig.sched.process_cancellations();
        if (point == cancel_point::piece_in_flight_failed) {
            rig.engine.fail = [](const BatchRequest &) { return true; };
        }
        rig.answer(rig.engine.answer(in_flight));
        rig.engine.fail = nullptr;
        rig.drain();

        rig.submit(make_request(2, prompt, 3));
        auto                events = rig.run_to_idle();
        const token_event * last   = final_event(events, 2);
        ASSERT_NE(last, nullptr);
        EXPECT_FALSE(last->error) << static_cast<int>(point);
        EXPECT_EQ(last->n_generated, 3);
        EXPECT_EQ(rig.engine.inconsistent, 0) << static_cast<int>(point);
        const auto & mem = rig.engine.mem[0];
        ASSERT_GE(mem.size(), prompt.size());
        EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), mem.begin())) << static_cast<int>(point);
        // What was reused is what the sequence held when the retry came.
        const int32_t expected_reuse = point == cancel_point::after_answered_piece       ? 1000
                                       : point == cancel_point::piece_in_flight_answered ? 500
                                                                                         : 0;
        EXPECT_EQ(events[0].n_cached, expected_reuse) << static_cast<int>(point);
    }
}

// After an error event the slot's cache and checkpoint are forgotten.
TEST(Faults, ErrorForgetsTheSlotCache) {
    core_rig rig(1);
    rig.sched.prefix_affinity = true;
    rig.sched.hybrid_prefix   = false;
    const auto prompt         = tokens_range(600);
    rig.submit(make_request(1, prompt, 5));
    rig.cycle();
    rig.cycle();  // first token taken, decoding
    rig.engine.fail = [](const BatchRequest &) { return true; };
    rig.cycle();
    rig.step();  // takes the failed result
    rig.engine.fail            = nullptr;
    auto                events = rig.drain();
    const token_event * last   = final_event(events, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->error);
    EXPECT_TRUE(rig.sched.slots[0].cached_tokens.empty());
    EXPECT_EQ(rig.sched.slots[0].cached_checkpoint_pos, 0);

    rig.submit(make_request(2, prompt, 2));
    events = rig.run_to_idle();
    ASSERT_NE(final_event(events, 2), nullptr);
    EXPECT_FALSE(final_event(events, 2)->error);
    EXPECT_EQ(events[0].n_cached, 0);
    EXPECT_EQ(rig.engine.inconsistent, 0);
}

// A full event ring loses nothing: events wait in the scheduler, and no new
// result is taken until they are out.
TEST(Faults, FullEventRingLosesNoEvent) {
    core_rig rig(2);
    for (int i = 0; i < 4095; i++) {
        token_event filler;
        filler.request_id = 999;
        ASSERT_TRUE(event_ring_push(*rig.events, std::move(filler)));
    }
    rig.submit(make_request(1, tokens_range(8), 3));
    rig.submit(make_request(2, tokens_range(8, 300), 3));
    rig.sched.settings.prefill_per_batch = 2;
    rig.cycle();  // both prompts answered
    rig.step();   // two first-token events wait; a decode batch goes out
    EXPECT_EQ(rig.sched.event_overflow.size(), 2u);
    BatchRequest b;
    ASSERT_TRUE(rig.take_batch(b));
    rig.answer(rig.engine.answer(b));
    rig.step();
    EXPECT_FALSE(rig.results->empty());  // not taken while events wait
    EXPECT_EQ(rig.sched.event_overflow.size(), 2u);

    std::vector<token_event> got;
    token_event              e;
    int                      fillers = 0;
    auto                     take    = [&](int most) {
        for (int k = 0; k < most && rig.events->pop(e); k++) {
            if (e.request_id == 999) {
                fillers++;
            } else {
                got.push_back(std::move(e));
            }
        }
    };
    for (int round = 0; round < 200 && (rig.sched.count_active_slots() > 0 || !rig.sched.event_overflow.empty());
         round++) {
        take(300);  // the main thread drains at its own pace
        rig.cycle();
    }
    rig.step();
    take(5000);
    EXPECT_EQ(fillers, 4095);
    for (const int32_t id : { 1, 2 }) {
        std::vector<int32_t> counts;
        for (const auto & ev : got) {
            if (ev.request_id == id) {
                counts.push_back(ev.n_generated);
            }
        }
        EXPECT_EQ(counts, (std::vector<int32_t>{ 1, 2, 3 })) << id;
        ASSERT_NE(final_event(got, id), nullptr);
    }
}

// An accepted token outside the vocabulary ends the request with an error
// before it is turned into text (the scripted vocabulary throws on such ids).
TEST(Faults, AcceptedTokenOutsideTheVocabularyIsAnErrorNotAThrow) {
    core_rig rig(1);
    rig.submit(make_request(1, tokens_range(8), 20));
    rig.cycle();
    rig.engine.accepted_next = { 70, k_vocab + 3, 71 };
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(rig.cycle());
    EXPECT_NO_THROW(rig.step());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("engine returned token id 1003 outside the vocabulary (1000)"));
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 4u);  // first token, sampled token, 70, error
    EXPECT_EQ(events[2].token, 70);
    EXPECT_TRUE(events[3].error);
    EXPECT_TRUE(events[3].done);
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
}

// A forced closing token outside the vocabulary is caught the same way.
TEST(Faults, ForcedTokenOutsideTheVocabularyIsAnError) {
    core_rig rig(1);
    auto     q            = make_request(1, tokens_range(8), 20);
    q.reasoning_budget    = 0;
    q.starts_in_think     = true;
    q.budget_close_tokens = { -7 };
    rig.submit(q);
    std::vector<token_event> events;
    EXPECT_NO_THROW(events = rig.run_to_idle());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].error);
}

// Slot states are read from other threads while the scheduler works.
TEST(Faults, ActiveSlotCountIsReadWithoutRaces) {
    core_rig          rig(4);
    std::atomic<bool> stop{ false };
    std::thread       reader([&] {
        while (!stop.load()) {
            const int n = rig.sched.count_active_slots();
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 4);
        }
    });
    for (int32_t id = 1; id <= 20; id++) {
        rig.submit(make_request(id, tokens_range(30, id), 5));
    }
    rig.run_to_idle();
    stop.store(true);
    reader.join();
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
}

// A request cancelled while its batch is out, whose slot then takes a new
// request: when the batch fails, only the cancelled request's batch failed;
// the new request is not ended and starts its prompt afresh.
TEST(Faults, FailedBatchDoesNotEndARequestItDidNotCarry) {
    core_rig rig(1);
    rig.sched.prefix_affinity = true;
    const auto prompt         = tokens_range(100);
    rig.submit(make_request(1, prompt, 2));
    rig.run_to_idle();  // the slot now caches the prompt

    rig.submit(make_request(2, prompt, 50));
    rig.cycle();
    rig.step();  // decode batch of request 2 goes out
    BatchRequest b;
    ASSERT_TRUE(rig.take_batch(b));
    rig.sched.cancel(2);
    rig.submit(make_request(3, prompt, 2));
    rig.step();  // cancels 2, assigns 3 (reusing the cached prefix)
    EXPECT_EQ(rig.sched.slots[0].request_id, 3);
    EXPECT_GT(rig.sched.slots[0].n_cached, 0);
    rig.engine.fail = [](const BatchRequest &) { return true; };
    rig.answer(rig.engine.answer(b));  // fails and empties the sequence
    rig.engine.fail = nullptr;

    auto                events = rig.run_to_idle();
    const token_event * last   = final_event(events, 3);
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->error);
    EXPECT_EQ(last->n_generated, 2);
    EXPECT_EQ(rig.engine.inconsistent, 0);
}

}  // namespace
