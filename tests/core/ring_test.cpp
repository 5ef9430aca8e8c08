// Rings, the work signal and the records that cross threads.
#include "records.h"
#include "work_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <thread>

using namespace quellix;

namespace {

// A push into any ring raises this one counter, even into a ring local to a test. The tests
// therefore compare it with a value read beforehand, not with a fixed number.
uint64_t generation() {
    return work_signal.generation.load(std::memory_order_acquire);
}

// The fixture is empty: it only lets the same test run for each server ring with that ring's own
// item type and size.
template <typename Ring>
class RingCapacity : public ::testing::Test {};

using ring_types = ::testing::Types<incoming_ring, batch_ring, result_ring, event_ring>;
TYPED_TEST_SUITE(RingCapacity, ring_types);

// A ring with n places holds n - 1 items, so batch_ring with its 64 places holds 63. A refused
// push must not raise the generation, or a producer retrying on a full ring would keep waking the
// waiting threads for nothing.
TYPED_TEST(RingCapacity, HoldsOneFewerThanItsPlacesAndRefusesWithoutSignal) {
    using ring_t               = TypeParam;
    auto              ring     = std::make_unique<ring_t>();
    const std::size_t expected = ring_t::size_places - 1;
    EXPECT_EQ(ring_t::capacity, expected);
    for (std::size_t i = 0; i < expected; i++) {
        typename ring_t::value_type e{};
        ASSERT_TRUE(ring->push(std::move(e))) << i;
    }
    const uint64_t              before = generation();
    typename ring_t::value_type extra{};
    EXPECT_FALSE(ring->push(std::move(extra)));
    EXPECT_EQ(generation(), before);

    typename ring_t::value_type out{};
    // One pop frees exactly one place: the next push fits and the one after it is refused.
    ASSERT_TRUE(ring->pop(out));
    typename ring_t::value_type one{};
    EXPECT_TRUE(ring->push(std::move(one)));
    typename ring_t::value_type two{};
    EXPECT_FALSE(ring->push(std::move(two)));
    EXPECT_EQ(ring->size(), expected);
}

TEST(Ring, CapacitiesOfTheServerRings) {
    EXPECT_EQ(incoming_ring::capacity, 255u);
    EXPECT_EQ(batch_ring::capacity, 63u);
    EXPECT_EQ(result_ring::capacity, 63u);
    EXPECT_EQ(event_ring::capacity, 4095u);
}

// Four places hold three items. Round 0 pushes items 0 to 2, is refused item 3 and pops two; each
// later round pushes two and pops two. That makes 3 + 9 * 2 = 21 items in and 20 out, with the
// wrap passed several times and one item left for the last loop.
TEST(Ring, KeepsOrderAcrossTheWrapAndLeavesAFailedItemWithTheCaller) {
    spsc_ring<std::string, 4> ring;
    int                       next_in  = 0;
    int                       next_out = 0;
    for (int round = 0; round < 10; round++) {
        while (true) {
            std::string s = "item" + std::to_string(next_in);
            // std::move is only a cast; the string is moved from inside push, and only once there
            // is room. Retry loops that offer the same object again depend on this, since
            // otherwise they would push an emptied item.
            if (!ring.push(std::move(s))) {
                EXPECT_EQ(s, "item" + std::to_string(next_in));  // untouched
                break;
            }
            next_in++;
        }
        std::string out;
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, "item" + std::to_string(next_out++));
        }
    }
    std::string out;
    while (ring.pop(out)) {
        EXPECT_EQ(out, "item" + std::to_string(next_out++));
    }
    EXPECT_EQ(next_in, next_out);
}

// A failed pop must not reset the output, so callers have to go by the return value: the old
// contents still look like a valid event.
TEST(Ring, PopOnEmptyLeavesTheOutputAlone) {
    spsc_ring<token_event, 8> ring;
    token_event               out;
    out.request_id = 42;
    out.piece      = "kept";
    EXPECT_FALSE(ring.pop(out));
    EXPECT_EQ(out.request_id, 42);
    EXPECT_EQ(out.piece, "kept");
}

TEST(Ring, PopMovesTheEventPieceOut) {
    spsc_ring<token_event, 8> ring;
    token_event               e;
    e.request_id = 5;
    e.token      = 17;
    e.piece      = "hello";
    ASSERT_TRUE(ring.push(std::move(e)));
    token_event out;
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out.request_id, 5);
    EXPECT_EQ(out.token, 17);
    EXPECT_EQ(out.piece, "hello");
}

// 200000 values pass through 64 places, which wraps the ring more than 3000 times. The consumer
// compares each value with a running counter, so a lost, repeated or reordered item fails at once.
TEST(Ring, OneProducerOneConsumerAcrossThreads) {
    auto          ring = std::make_unique<spsc_ring<int, 64>>();
    constexpr int n    = 200000;
    std::thread   producer([&] {
        for (int i = 0; i < n; i++) {
            int v = i;
            while (!ring->push(std::move(v))) {
                std::this_thread::yield();
            }
        }
    });
    int           expected = 0;
    while (expected < n) {
        int v;
        if (ring->pop(v)) {
            ASSERT_EQ(v, expected);
            expected++;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
}

// A wait that did not return at once would hang the test: the time-outs below
// are an hour long.
// Waits that should end at once are given a time-out far above the bound they
// are checked against, so a wait that sleeps its time-out out fails the check
// instead of passing slowly. The bounds are generous: they tell "woke" from
// "slept the time-out", nothing finer.
constexpr int64_t k_long_us   = 20LL * 1000 * 1000;
constexpr double  k_at_once_s = 5.0;

// Runs the callable once and measures it with the steady clock, which does not jump when the
// system time is set.
template <typename F>
double seconds_of(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(WorkSignal, ReturnsAtOnceWhenTheGenerationAlreadyDiffers) {
    const uint64_t before = generation();
    // before + 1 has not been reached yet, so this passes only if the wait tests for "different"
    // and not for "greater".
    EXPECT_LT(seconds_of([&] { wait_for_work(before + 1, k_long_us); }), k_at_once_s);
    EXPECT_EQ(generation(), before);
}

TEST(WorkSignal, ChecksOnceWithATimeOutOfZeroOrLess) {
    const uint64_t before = generation();
    EXPECT_LT(seconds_of([&] { wait_for_work(before, 0); }), k_at_once_s);
    EXPECT_LT(seconds_of([&] { wait_for_work(before, -5); }), k_at_once_s);
    EXPECT_EQ(generation(), before);
}

// The time-out is 30 ms, given in microseconds. Nothing else may push while this runs, since a
// push into any ring would end the wait early.
TEST(WorkSignal, SleepsItsTimeOutWhenNothingIsPushed) {
    const uint64_t before = generation();
    const double   s      = seconds_of([&] { wait_for_work(before, 30 * 1000); });
    EXPECT_GE(s, 0.030);
    EXPECT_LT(s, k_at_once_s);
    EXPECT_EQ(generation(), before);
}

// This is the order a consumer has to keep: read the generation, look into the rings, then wait
// with the value read first. A push in between has already raised the counter, so the wait returns
// at once. Reading the generation after the look would sleep through that push.
TEST(WorkSignal, APushAfterReadingTheGenerationIsNotLost) {
    const uint64_t    seen = generation();
    spsc_ring<int, 4> ring;
    ASSERT_TRUE(ring.push(1));
    EXPECT_EQ(generation(), seen + 1);
    EXPECT_LT(seconds_of([&] { wait_for_work(seen, k_long_us); }), k_at_once_s);
}

TEST(WorkSignal, WakesASleeperOnAPushFromAnotherThread) {
    // Read before the pusher exists, so the wait ends even if the push comes before this thread
    // starts to wait.
    const uint64_t    seen = generation();
    spsc_ring<int, 4> ring;
    // The push comes late enough that the waiter is asleep by then. The time
    // counts from before the pusher starts: on a busy machine this thread may
    // only reach the wait well after the pusher began its sleep.
    std::thread  pusher;
    const double s = seconds_of([&] {
        pusher = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ring.push(7);
        });
        wait_for_work(seen, k_long_us);
    });
    pusher.join();
    EXPECT_GE(s, 0.050);  // it did wait for the push
    EXPECT_LT(s, k_at_once_s);
    EXPECT_EQ(generation(), seen + 1);
    int v = 0;
    ASSERT_TRUE(ring.pop(v));
    EXPECT_EQ(v, 7);
}

TEST(WorkSignal, TimeOutsAreRoundedUpToWholeMilliseconds) {
    struct row {
        int64_t asked;
        int64_t used;
    };
    // Anything below zero counts as 0, and a started millisecond counts as a whole one: 1001 us
    // becomes 2000 and 2500 becomes 3000.
    const row rows[] = {
        { -1, 0 }, { 0, 0 }, { 1, 1000 }, { 50, 1000 }, { 100, 1000 }, { 1000, 1000 }, { 1001, 2000 }, { 2500, 3000 },
    };
    for (const row & r : rows) {
        EXPECT_EQ(wait_for_work_effective_us(r.asked), r.used) << r.asked;
    }
    // Rounding up by first adding 999 would overflow here and could turn the longest wait into
    // none. Only the size of the result is checked, not its exact value.
    EXPECT_GE(wait_for_work_effective_us(LLONG_MAX), LLONG_MAX / 1000);
    // One microsecond asked: a whole millisecond slept.
    const double s = seconds_of([] { wait_for_work(generation(), 1); });
    EXPECT_GE(s, 0.001);
    EXPECT_LT(s, k_at_once_s);
}

TEST(Records, Defaults) {
    queued_request q;
    EXPECT_EQ(q.id, -1);
    EXPECT_FLOAT_EQ(q.temperature, 0.7f);
    EXPECT_EQ(q.top_k, 40);
    EXPECT_FLOAT_EQ(q.top_p, 0.95f);
    EXPECT_FLOAT_EQ(q.min_p, 0.0f);
    EXPECT_EQ(q.seed, -1);
    EXPECT_EQ(q.max_tokens, 200);
    EXPECT_EQ(q.reasoning_budget, -1);
    EXPECT_TRUE(q.stop.empty());
    EXPECT_FALSE(q.mm_prompt);

    token_event e;
    EXPECT_EQ(e.slot, -1);
    EXPECT_EQ(e.request_id, -1);
    EXPECT_EQ(e.token, -1);
    EXPECT_EQ(e.n_cached, -1);
    EXPECT_EQ(e.n_generated, 0);

    BatchRequest b;
    EXPECT_EQ(b.mm_slot, -1);
    EXPECT_EQ(b.n_tokens, 0);
    EXPECT_TRUE(b.token.empty());

    BatchResult r;
    EXPECT_EQ(r.n, 0);
    EXPECT_FALSE(r.failed);

    // A multimodal prompt without chunks frees nothing.
    auto mm = std::make_shared<mm_prompt>();
    mm.reset();
}

// The request seed is XORed with (number + 1) times the constant. Token 4 therefore uses the
// factor 5, and token 0 still gets the factor 1; a factor of 0 would hand back the request seed
// unchanged. The product wraps modulo 2^64, as unsigned arithmetic does.
TEST(Records, RowSeedMixesTheTokenNumberIntoTheRequestSeed) {
    const uint64_t s = 0x0123456789abcdefULL;
    EXPECT_EQ(row_token_seed(s, 4), s ^ (5ULL * 0x9e3779b97f4a7c15ULL));
    EXPECT_EQ(row_token_seed(s, 0), s ^ 0x9e3779b97f4a7c15ULL);
}

// The batch keeps one array for each row value, and index i means the same row in all of them. A
// new array has to be filled in batch_request_add as well, and belongs in the list below.
TEST(Records, BatchRowsStayParallel) {
    BatchRequest b;
    batch_request_add(b, 11, 3, 1, 1, true, 40, 99, 0.8f, 0.9f, 0.05f, 7, 2, 5);
    batch_request_add(b, 12, 4, 1, 1, false, 1, 0, 0.0f, 1.0f, 0.0f, 0, 2, INT32_MAX);
    EXPECT_EQ(b.n_tokens, 2);
    for (std::size_t n : { b.token.size(), b.pos.size(), b.seq_id.size(), b.slot.size(), b.logits.size(),
                           b.temperature.size(), b.top_k.size(), b.top_p.size(), b.min_p.size(), b.token_seed.size(),
                           b.request_seed.size(), b.n_generated.size(), b.max_accept.size() }) {
        EXPECT_EQ(n, 2u);
    }
    EXPECT_TRUE(b.logits[0]);
    EXPECT_FALSE(b.logits[1]);
    EXPECT_EQ(b.max_accept[1], INT32_MAX);
}

}  // namespace
