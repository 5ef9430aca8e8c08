#include "main_loop.h"

#include "pending.h"
#include "run_state.h"
#include "server_state.h"
#include "work_signal.h"

#include <ggml.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace {

// The stop flag the signal handler clears: a handler has no other way to
// reach it.
std::atomic<std::atomic<bool> *> stop_flag{ nullptr };

}  // namespace

void on_stop_signal(int) {
    // Only lock-free atomic operations: everything else happens on the main thread.
    if (std::atomic<bool> * flag = stop_flag.load()) {
        flag->store(false);
    }
}

void install_stop_signals(serve_run_state & run) {
    static_assert(std::atomic<std::atomic<bool> *>::is_always_lock_free,
                  "the signal handler must read the flag's place lock-free");
    stop_flag.store(&run.running);
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be safe to store from a signal handler");
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool env_pre_batch_flush_enabled(const env_rules::lookup_fn & env) {
    return env_rules::is_unset_or_non_zero("ORVEX_SERVE_PRE_BATCH_FLUSH", env);
}

std::size_t drain_events(quellix::server_state & state, quellix::pending_registry & registry, serve_run_state & run) {
    std::size_t          n = 0;
    quellix::token_event ev;
    while (state.pop_event(ev)) {
        quellix::deliver_event_to_pending(registry, ev);
        ++n;
    }
    if (n > 0) {
        run.last_progress_us.store(ggml_time_us());
    }
    return n;
}

void run_gpu_loop(quellix::server_state & state, quellix::pending_registry & registry, serve_run_state & run) {
    // Every batch and every event reaches the main thread through a ring push,
    // which wakes this wait; the time-out is only a safety net. While work
    // flows it is 50 us (1 ms once rounded up); after about 100 ms without any
    // it grows to 20 ms, so that an idle server wakes 50 times a second
    // instead of 1000. A stop signal is then seen within 20 ms.
    constexpr int64_t busy_wait_us = 50;
    constexpr int64_t idle_wait_us = 20000;
    constexpr int     idle_after   = 100;  // empty steps
    int               idle_steps   = 0;
    while (run.running.load(std::memory_order_acquire)) {
        // Read before the step, so that a push during the step ends the wait at once.
        const uint64_t    seen      = quellix::work_signal.generation.load(std::memory_order_acquire);
        const bool        did       = state.poll_gpu();
        const std::size_t delivered = drain_events(state, registry, run);
        if (did || delivered > 0) {
            idle_steps = 0;
        } else if (idle_steps < idle_after) {
            ++idle_steps;
        }
        if (!did) {
            quellix::wait_for_work(seen, idle_steps >= idle_after ? idle_wait_us : busy_wait_us);
        }
    }
}

void run_idle_loop(const serve_run_state & run) {
    while (run.running.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::size_t end_pending_requests(quellix::pending_registry & registry) {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (const auto & entry : registry.map) {
            ids.push_back(entry.first);
        }
    }
    for (const int32_t id : ids) {
        quellix::token_event ev;
        ev.request_id = id;
        ev.token      = -1;
        ev.done       = true;
        ev.error      = true;
        quellix::deliver_event_to_pending(registry, ev);
    }
    return ids.size();
}
