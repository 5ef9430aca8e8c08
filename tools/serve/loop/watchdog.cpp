/*
 * Warns on stderr when requests are pending but no progress has been stamped for longer than a
 * limit. A background thread wakes at a fixed interval, reads the registry size and the last
 * progress time, and lets stall_monitor decide whether a line is due. The thread ends when stop()
 * wakes it or when it finds the run flag cleared.
 */
#include "watchdog.h"

#include "pending.h"
#include "run_state.h"
#include "worker_pool.h"

#include <ggml.h>

#include <chrono>
#include <cstdio>

int32_t env_decode_watchdog_seconds(const env_rules::lookup_fn & env) {
    return env_rules::int_or("ORVEX_DECODE_WATCHDOG_S", 60, env);
}

// With a limit of 60, looks at 60 s, 62 s and 64 s give nothing, a warning, then silence; a look
// at 3 s after new progress arms it again.
std::string stall_monitor::check(std::size_t n_pending, double seconds, int32_t limit_s) {
    if (n_pending < 1) {
        warned = false;
        return std::string();
    }
    if (seconds <= limit_s) {
        warned = false;  // progress since the last warning: a new stall warns again
        return std::string();
    }
    if (warned) {
        return std::string();
    }
    warned = true;
    char line[160];
    std::snprintf(line, sizeof(line),
                  "[watchdog] decode: no token produced in %.0fs with %d request(s) pending \u2014 possible stall\n",
                  seconds, static_cast<int>(n_pending));
    return line;
}

decode_watchdog::~decode_watchdog() {
    // Destroying a std::thread that is still joinable would terminate the process.
    stop();
}

std::string decode_watchdog::start(quellix::pending_registry * registry, const serve_run_state & run_state,
                                   int32_t limit_s, int32_t interval_ms) {
    // A second start while the thread is held changes nothing and reports success.
    if (thread_.joinable()) {
        return std::string();
    }
    registry_    = registry;
    run_         = &run_state;
    limit_s_     = limit_s;
    interval_ms_ = interval_ms;
    // Set before the thread exists, so it sees these fields without locking; clearing the flag
    // permits a restart after stop().
    stopping_    = false;
    return vantrel_common::start_thread(thread_, [this] { run(); }, {});
}

void decode_watchdog::stop() {
    {
        // Changed under the mutex so the wake-up cannot slip between the thread's test of the flag
        // and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) {
        // Joined with the mutex released, since the thread must take it again to leave its wait.
        thread_.join();
    }
}

void decode_watchdog::run() {
    stall_monitor monitor;
    while (run_->running.load(std::memory_order_acquire)) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait comes first, so the first look happens one interval after the start. A
            // cleared run flag is noticed only after the current wait.
            if (cond_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stopping_; })) {
                return;
            }
        }
        const std::size_t n       = registry_ ? quellix::pending_registry_size(*registry_) : 0;
        const double      seconds = (ggml_time_us() - run_->last_progress_us.load(std::memory_order_acquire)) / 1e6;
        const std::string line    = monitor.check(n, seconds, limit_s_);
        if (!line.empty()) {
            std::fputs(line.c_str(), stderr);
        }
    }
}
