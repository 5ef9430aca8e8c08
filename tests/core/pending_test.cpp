// Pending responses: registration, delivery, the streaming wait and its
// deadlines, giving up, and concurrent submission.
#include "pending.h"
#include "scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace quellix;

namespace {

constexpr int64_t k_hour_ms = 3600LL * 1000;

// The defaults describe a token in mid-stream: not done, and n_cached at -1, which delivery takes
// as "not known" and does not store.
token_event ev(int32_t id, int32_t token, const std::string & piece, bool done = false, int32_t n_generated = 1,
               int32_t n_cached = -1) {
    token_event e;
    e.slot        = 0;
    e.request_id  = id;
    e.token       = token;
    e.piece       = piece;
    e.done        = done;
    e.n_generated = n_generated;
    e.n_cached    = n_cached;
    return e;
}

// The done event completes the response and takes its id out of the registry in the same delivery,
// so the later event for id 7 finds no entry and changes nothing. The shared pointer held here
// keeps the response readable after that.
TEST(Pending, FinalEventMarksDoneAndUnregisters) {
    auto reg  = make_pending_registry();
    auto resp = register_pending_response(*reg, 7, false);
    auto a    = ev(7, 65, "A", false, 1, 12);
    deliver_event_to_pending(*reg, a);
    auto b = ev(7, 66, "B", true, 2);
    deliver_event_to_pending(*reg, b);
    EXPECT_EQ(pending_registry_size(*reg), 0u);
    auto late = ev(7, 67, "C", false, 3);
    deliver_event_to_pending(*reg, late);

    std::lock_guard<std::mutex> lock(resp->mutex);
    EXPECT_TRUE(resp->done);
    EXPECT_EQ(resp->text, "AB");
    EXPECT_EQ(resp->tokens, (std::vector<int32_t>{ 65, 66 }));
    EXPECT_EQ(resp->n_generated, 2);
    EXPECT_EQ(resp->n_cached, 12);      // the non-done event with -1 left it
    EXPECT_TRUE(resp->chunks.empty());  // not streaming
}

// Token -1 adds nothing to the token list, yet n_generated is still 5: the count is taken from the
// event, not from the number of tokens stored.
TEST(Pending, ErrorEventWithoutTokenSetsFlagsOnly) {
    auto        reg  = make_pending_registry();
    auto        resp = register_pending_response(*reg, 3, true);
    token_event e    = ev(3, -1, "", true, 5);
    e.error          = true;
    e.truncated      = true;
    deliver_event_to_pending(*reg, e);
    std::lock_guard<std::mutex> lock(resp->mutex);
    EXPECT_TRUE(resp->tokens.empty());
    EXPECT_EQ(resp->text, "");
    EXPECT_EQ(resp->n_generated, 5);
    EXPECT_TRUE(resp->error);
    EXPECT_TRUE(resp->truncated);
    EXPECT_TRUE(resp->done);
    EXPECT_EQ(resp->chunks.size(), 1u);  // the empty piece is queued too
}

TEST(Pending, EventsForUnknownIdsAreDropped) {
    auto reg = make_pending_registry();
    auto e   = ev(99, 1, "x", true);
    deliver_event_to_pending(*reg, e);
    EXPECT_EQ(pending_registry_size(*reg), 0u);
}

// Events for an id go to the response registered last. Whoever still holds the first one sees none
// of them, so an id must not be used again while its response is awaited.
TEST(Pending, SecondRegistrationReplacesTheFirst) {
    auto reg    = make_pending_registry();
    auto first  = register_pending_response(*reg, 1, false);
    auto second = register_pending_response(*reg, 1, false);
    auto e      = ev(1, 65, "A");
    deliver_event_to_pending(*reg, e);
    EXPECT_EQ(first->text, "");
    EXPECT_EQ(second->text, "A");
}

// The pop returns 1 with a piece, 0 when the response is done and its queue is empty, and -1 on a
// time-out. Queued pieces come before the end: B is still handed out although its event had
// already set done. Time-outs of 0 make each call a single check.
TEST(Pending, StreamingPopReturnsPiecesThenDone) {
    auto reg  = make_pending_registry();
    auto resp = register_pending_response(*reg, 1, true);
    auto a    = ev(1, 65, "A");
    auto b    = ev(1, 66, "B", true, 2);
    deliver_event_to_pending(*reg, a);
    deliver_event_to_pending(*reg, b);
    std::string out;
    EXPECT_EQ(pending_response_pop(*resp, out, 0, 0), 1);
    EXPECT_EQ(out, "A");
    EXPECT_EQ(pending_response_pop(*resp, out, 0, 0), 1);  // done, but a piece is left
    EXPECT_EQ(out, "B");
    EXPECT_EQ(pending_response_pop(*resp, out, 0, 0), 0);
    // Asked again after the end, it must still answer 0 at once. If it waited here, the test would
    // hang for an hour.
    EXPECT_EQ(pending_response_pop(*resp, out, k_hour_ms, k_hour_ms), 0);
}

// The third argument is the idle time-out, the fourth the prefill one. The one that must not apply
// is set to an hour, so a wrong choice shows as a hang. A time-out leaves the caller's string as
// it was.
TEST(Pending, PopChoosesThePrefillDeadlineUntilOutputStarts) {
    auto        reg  = make_pending_registry();
    auto        resp = register_pending_response(*reg, 1, true);
    std::string out  = "untouched";
    // Nothing produced yet: the prefill time-out (0) applies, not the idle one.
    EXPECT_EQ(pending_response_pop(*resp, out, k_hour_ms, 0), -1);
    EXPECT_EQ(out, "untouched");
    auto a = ev(1, 65, "A");
    deliver_event_to_pending(*reg, a);
    // This pop empties the queue again, so the choice of deadline in the next calls has to rest on
    // what the response has already received, not on what is still queued.
    EXPECT_EQ(pending_response_pop(*resp, out, k_hour_ms, 0), 1);
    // Output has started: now the idle time-out (0) applies.
    EXPECT_EQ(pending_response_pop(*resp, out, 0, k_hour_ms), -1);
    EXPECT_EQ(pending_response_pop(*resp, out, 0, 0), -1);
}

// Both orders of the two threads are valid: a delivery before the pop leaves the piece queued, and
// one during the wait has to wake it. A lost wake-up would show as an hour's wait.
TEST(Pending, PopWakesOnDeliveryFromAnotherThread) {
    auto        reg  = make_pending_registry();
    auto        resp = register_pending_response(*reg, 4, true);
    std::thread main_thread([&] {
        auto a = ev(4, 65, "A", true);
        deliver_event_to_pending(*reg, a);
    });
    std::string out;
    EXPECT_EQ(pending_response_pop(*resp, out, k_hour_ms, k_hour_ms), 1);
    EXPECT_EQ(out, "A");
    main_thread.join();
}

// Giving up removes the registry entry at once but only notes the id for the scheduler. No
// scheduler step runs here, so the id is still waiting in cancel_ids, which is read under the
// scheduler's mutex.
TEST(Pending, GivingUpCancelsAndUnregisters) {
    auto      reg = make_pending_registry();
    scheduler sched;
    register_pending_response(*reg, 11, false);
    pending_give_up(*reg, sched, 11);
    EXPECT_EQ(pending_registry_size(*reg), 0u);
    std::lock_guard<std::mutex> lock(sched.mutex);
    EXPECT_EQ(sched.cancel_ids, (std::vector<int32_t>{ 11 }));
}

TEST(Pending, RegistryOwnerOperations) {
    auto reg = make_pending_registry();
    register_pending_response(*reg, 1, false);
    // Both calls work on the caller's own handle. After the reset it leads to the new registry, to
    // which the entry for id 1 was not carried over; after the delete it is null.
    pending_registry_reset(reg, make_pending_registry());
    EXPECT_EQ(pending_registry_size(*reg), 0u);
    pending_registry_delete(reg);
    EXPECT_EQ(reg, nullptr);
}

// Four handler threads register and submit at once while a consumer plays the
// scheduler and the main thread; every request id arrives once and every
// response is completed.
TEST(Pending, ConcurrentSubmittersLoseNoRequest) {
    auto                                                       reg        = make_pending_registry();
    auto                                                       ring       = std::make_unique<incoming_ring>();
    constexpr int                                              threads    = 4;
    constexpr int                                              per_thread = 2000;
    std::atomic<int32_t>                                       next_id{ 1 };
    // One list for each thread, sized before the threads start, so that each appends to its own
    // without a lock. The lists are read only after the joins.
    std::vector<std::vector<std::shared_ptr<PendingResponse>>> mine(threads);
    std::vector<std::thread>                                   pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                const int32_t id = next_id.fetch_add(1);
                // Registration has to come before submission. The consumer may answer an id as
                // soon as it is in the ring, and an event for an unknown id is dropped, which
                // would leave this response unfinished for good.
                mine[t].push_back(register_pending_response(*reg, id, false));
                queued_request r;
                r.id = id;
                // The ring holds 255 requests against the 8000 submitted, so refusals are to be
                // expected; the thread yields and offers the same id again.
                while (!submit_request(*ring, std::move(r))) {
                    std::this_thread::yield();  // full: try again
                    r.id = id;
                }
            }
        });
    }
    std::set<int32_t> seen;
    // The loop counts distinct ids, so a lost request shows as a test that does not end rather
    // than as a failed check.
    while (static_cast<int>(seen.size()) < threads * per_thread) {
        queued_request r;
        if (!ring->pop(r)) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_TRUE(seen.insert(r.id).second) << "duplicate id " << r.id;
        token_event e;
        e.request_id  = r.id;
        e.token       = 65;
        e.piece       = "A";
        e.done        = true;
        e.n_generated = 1;
        deliver_event_to_pending(*reg, e);
    }
    for (auto & t : pool) {
        t.join();
    }
    // With 8000 distinct ids, a least one of 1 and a greatest one of 8000, there can be no gap
    // between them.
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), threads * per_thread);
    EXPECT_EQ(pending_registry_size(*reg), 0u);
    for (auto & list : mine) {
        for (auto & resp : list) {
            std::lock_guard<std::mutex> lock(resp->mutex);
            EXPECT_TRUE(resp->done);
            EXPECT_EQ(resp->text, "A");
        }
    }
}

}  // namespace
