// The scheduler thread under load: 16 slots, 500 requests of random lengths
// from four handler threads, random cancellations, and a scripted engine on
// this thread that sometimes fails a batch. Every request ends exactly once
// and no slot is left busy. Run it under the thread sanitizer as well.
#include "core_rig.h"
#include "pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace core_test;

namespace {

// Plays a small server around the scheduler and then audits what came out. Handler threads
// register a waiting response and submit a request, and the scheduler thread turns requests into
// batches. The test's own thread answers the batches, pushes the results back and drains the
// events into one log per request before passing them to the waiting responses. Once the threads
// have ended, it steps the scheduler itself until nothing is left. The token trace then tells
// which requests got a slot, and that decides what each log must show.
struct request_log {
    int     events            = 0;
    int     done              = 0;
    int     tokens            = 0;
    bool    error             = false;
    bool    event_after_done  = false;
    int32_t final_n_generated = -1;
};

TEST(Stress, EveryRequestEndsExactlyOnce) {
    constexpr int  n_slots      = 16;
    constexpr int  n_requests   = 500;
    constexpr int  n_submitters = 4;
    const uint32_t seed         = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    core_rig rig(n_slots);
    rig.sched.prefix_affinity = true;
    rig.sched.clock_us        = [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    FILE * trace         = std::tmpfile();
    rig.sched.trace_file = trace;
    // Drawn from on this thread only, in the fail callback and for the speculative windows, so it
    // needs no lock; each handler has a generator of its own.
    std::mt19937 engine_rng(seed);
    rig.engine.fail       = [&](const BatchRequest &) { return engine_rng() % 100 < 3; };
    // Depends on slot and position alone. A slot meets k_eog once every 89 positions, slot 1 first
    // at 66, since 66 * 31 + 1 = 2047 = 23 * 89; elsewhere the token lies in 10 to 89.
    rig.engine.next_token = [](int32_t slot, int32_t pos) {
        return (pos * 31 + slot) % 89 == 0 ? k_eog : 10 + (pos * 7 + slot * 13) % 80;
    };
    auto reg = make_pending_registry();

    // A few shared prompt beginnings so that prefixes get reused.
    std::vector<std::vector<int32_t>> bases;
    for (int i = 0; i < 4; i++) {
        bases.push_back(tokens_range(200, 100 + 37 * i));
    }

    std::atomic<int32_t> next_id{ 1 };
    std::mutex           cancelled_mutex;
    std::set<int32_t>    cancelled;
    std::atomic<bool>    submitters_done{ false };

    rig.sched.start();

    std::vector<std::thread> handlers;
    for (int t = 0; t < n_submitters; t++) {
        handlers.emplace_back([&, t] {
            std::mt19937 rng(seed + 1 + t);
            for (int i = 0; i < n_requests / n_submitters; i++) {
                const int32_t  id = next_id.fetch_add(1);
                queued_request r;
                r.id               = id;
                const auto &  base = bases[rng() % bases.size()];
                const int32_t len  = 1 + static_cast<int32_t>(rng() % 300);
                for (int32_t k = 0; k < len; k++) {
                    // The base is read up to index 199, so a base needs at least 200 tokens. Below
                    // 200 about one position in four is random, and from there on all are, so
                    // prompts share beginnings of varied length.
                    r.prompt.push_back(k < 200 && rng() % 4 != 0 ? base[k] : 100 + static_cast<int32_t>(rng() % 400));
                }
                r.max_tokens  = 1 + static_cast<int32_t>(rng() % 40);
                r.temperature = rng() % 2 ? 0.0f : 0.8f;
                if (rng() % 5 == 0) {
                    r.stop = { "Q" };
                }
                // Registered before the submit, because events may arrive as soon as the scheduler
                // has the request.
                register_pending_response(*reg, id, r.stream);
                // A refused submit must leave r whole, since the next try sends the same object.
                while (!submit_request(*rig.incoming, std::move(r))) {
                    std::this_thread::yield();
                }
                if (rng() % 5 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                    {
                        std::lock_guard<std::mutex> lock(cancelled_mutex);
                        cancelled.insert(id);
                    }
                    pending_give_up(*reg, rig.sched, id);
                }
                if (rng() % 8 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
                }
            }
        });
    }
    std::thread health([&] {
        while (!submitters_done.load()) {
            const int n = rig.sched.count_active_slots();
            EXPECT_GE(n, 0);
            EXPECT_LE(n, n_slots);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::map<int32_t, request_log> logs;
    auto                           take_events = [&] {
        bool        any = false;
        token_event e;
        while (rig.events->pop(e)) {
            any             = true;
            request_log & l = logs[e.request_id];
            if (l.done > 0) {
                l.event_after_done = true;
            }
            l.events++;
            l.tokens += e.token != -1;
            if (e.done) {
                l.done++;
                l.final_n_generated = e.n_generated;
            }
            l.error |= e.error;
            deliver_event_to_pending(*reg, e);
        }
        return any;
    };

    // This thread plays the main loop: engine step, event drain, wait.
    std::thread joiner([&] {
        // Joined on a thread of their own: a handler whose submit is refused keeps trying, and it
        // may need the loop below to go on answering batches.
        for (auto & h : handlers) {
            h.join();
        }
        submitters_done.store(true);
    });
    int         idle_rounds = 0;
    while (!submitters_done.load() || idle_rounds < 200) {
        // Taken before the queues are looked at, so that work arriving between the look and the
        // wait shows as a changed generation.
        const uint64_t gen = work_signal.generation.load(std::memory_order_acquire);
        BatchRequest   b;
        bool           worked = false;
        if (rig.batches->pop(b)) {
            BatchResult r = rig.engine.answer(b);
            // max_accept above 1 keeps the modulus below at 1 or more: a max_accept of 2 gives 1
            // further token, 8 gives 1 to 3.
            if (!r.failed && r.n == 1 && b.n_tokens == 1 && b.max_accept[0] > 1 && engine_rng() % 3 == 0) {
                // A speculative window: up to max_accept - 1 further tokens.
                const int32_t extra = 1 + static_cast<int32_t>(engine_rng() % std::min(b.max_accept[0] - 1, 3));
                for (int32_t k = 0; k < extra; k++) {
                    r.accepted.push_back(10 + static_cast<int32_t>(engine_rng() % 80));
                }
                auto & m = rig.engine.mem[r.slot[0]];
                m.push_back(r.token[0]);
                // The last accepted token stays out, as the engine has not been fed it yet: token
                // 20 with accepted 31 and 42 adds 20 and 31.
                m.insert(m.end(), r.accepted.begin(), r.accepted.end() - 1);
            }
            ASSERT_TRUE(result_ring_push(*rig.results, std::move(r)));
            worked = true;
        }
        worked |= take_events();
        if (worked) {
            idle_rounds = 0;
        } else {
            idle_rounds++;
            wait_for_work(gen, 50);
        }
    }
    joiner.join();
    health.join();
    rig.sched.stop();

    // Finish what is left by stepping the scheduler on this thread.
    for (int i = 0; i < 100000; i++) {
        rig.sched.run_pass(false);
        BatchRequest b;
        if (rig.batches->pop(b)) {
            rig.engine.fail = nullptr;
            ASSERT_TRUE(result_ring_push(*rig.results, rig.engine.answer(b)));
        }
        take_events();
        // The events were drained just above, so with an empty overflow none is left waiting when
        // the loop ends.
        if (rig.sched.count_active_slots() == 0 && rig.sched.pending.empty() && rig.incoming->empty() &&
            !rig.sched.in_flight && rig.sched.event_overflow.empty()) {
            break;
        }
    }

    // Which requests were given a slot: the Q records of the token trace.
    std::set<int32_t> assigned;
    std::rewind(trace);
    char tag[8];
    int  id     = 0;
    int  number = 0;
    int  count  = 0;
    while (std::fscanf(trace, "%7s %d %d %d", tag, &id, &number, &count) == 4) {
        if (tag[0] == 'Q') {
            EXPECT_TRUE(assigned.insert(id).second) << "assigned twice: " << id;
        }
        int tok;
        // The tokens are read past for every kind of record, or the next tag would be read from a
        // number.
        for (int k = 0; k < count; k++) {
            if (std::fscanf(trace, "%d", &tok) != 1) {
                break;
            }
        }
    }
    std::fclose(trace);

    int ended_by_error = 0;
    for (int32_t rid = 1; rid <= n_requests; rid++) {
        const bool          was_cancelled = cancelled.count(rid) > 0;
        const request_log & l             = logs[rid];
        EXPECT_FALSE(l.event_after_done) << rid;
        // A request that got a slot owes one done event, cancelled or not. Without a slot only a
        // cancelled request is accepted, and it must have had no events.
        if (assigned.count(rid)) {
            EXPECT_EQ(l.done, 1) << "request " << rid << " cancelled=" << was_cancelled;
            if (!l.error) {
                EXPECT_EQ(l.final_n_generated, l.tokens) << rid;
            }
            ended_by_error += l.error;
        } else {
            EXPECT_TRUE(was_cancelled) << "request " << rid << " never served";
            EXPECT_EQ(l.events, 0) << rid;
        }
    }
    EXPECT_EQ(rig.sched.count_active_slots(), 0);
    EXPECT_TRUE(rig.sched.pending.empty());
    EXPECT_EQ(rig.engine.inconsistent, 0);
    EXPECT_EQ(pending_registry_size(*reg), 0u);
    // Guards against a run in which no batch failed, which would leave the error path untested.
    EXPECT_GT(rig.engine.failed, 0);
    EXPECT_GT(ended_by_error, 0);
}

}  // namespace
