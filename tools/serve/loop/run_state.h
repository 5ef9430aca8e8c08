// The values of a run that change while the server runs: the stop flag, the
// ready flag, the request ids and the last progress stamp. Main owns one; the
// loops, the watchdog, the warm-up and the handlers reach it through a pointer
// or a reference they are handed.
#pragma once

#include <atomic>
#include <cstdint>

struct serve_run_state {
    std::atomic<bool>    running{ true };        // cleared by SIGINT/SIGTERM
    std::atomic<bool>    ready{ true };          // false only while the warm-up runs
    std::atomic<int32_t> next_request_id{ 1 };   // handlers take ids with fetch_add(1)
    std::atomic<int64_t> last_progress_us{ 0 };  // ggml_time_us of the last event delivery
};
