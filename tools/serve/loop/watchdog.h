// The decode watchdog: every 2 seconds it looks at the number of registered
// requests and warns once per stall when no token event has been delivered
// for longer than the limit while requests wait. It only warns.
#pragma once

#include "env_rules.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct serve_run_state;

namespace quellix {
struct pending_registry;
}

// ORVEX_DECODE_WATCHDOG_S: atoi, 60 when unset; below 1 means no watchdog.
int32_t env_decode_watchdog_seconds(const env_rules::lookup_fn & env = env_rules::process_lookup);

// The once-per-stall decision, fed one look at a time.
struct stall_monitor {
    bool warned = false;
    // The warning line when this look starts a warning, else "".
    std::string check(std::size_t n_pending, double seconds_since_progress, int32_t limit_s);
};

class decode_watchdog {
  public:
    ~decode_watchdog();
    // Starts the thread: looks at `registry` and run_state.last_progress_us
    // (ggml_time_us stamps) every `interval_ms` while run_state.running is
    // true. `run_state` must outlive the thread. "" once it runs, else why
    // the system would not start it.
    std::string start(quellix::pending_registry * registry, const serve_run_state & run_state, int32_t limit_s,
                      int32_t interval_ms = 2000);
    // Wakes the thread and joins it (no-op when not started).
    void stop();

  private:
    void run();

    quellix::pending_registry * registry_    = nullptr;
    const serve_run_state *     run_         = nullptr;
    int32_t                     limit_s_     = 60;
    int32_t                     interval_ms_ = 2000;
    std::mutex                  mutex_;
    std::condition_variable     cond_;
    bool                        stopping_ = false;
    std::thread                 thread_;
};
