#include "work_signal.h"

#include <chrono>
#include <limits>

namespace quellix {

void work_signal_bump() {
    {
        std::lock_guard<std::mutex> lock(work_signal.mutex);
        work_signal.generation.fetch_add(1, std::memory_order_release);
    }
    work_signal.cond.notify_all();
}

// The engine was written for a platform whose condition variable sleeps in
// whole milliseconds, so its 50 and 100 microsecond waits really lasted 1 ms.
// We keep that: a positive time-out is rounded up to the next whole
// millisecond. Waiting a few microseconds at a time would make an idle server
// spin; nothing depends on the exact length because every push wakes waiters.
int64_t wait_for_work_effective_us(int64_t timeout_us) {
    if (timeout_us <= 0) {
        return 0;
    }
    constexpr int64_t max_ms = std::numeric_limits<int64_t>::max() / 1000;
    const int64_t     ms     = timeout_us / 1000 + (timeout_us % 1000 != 0 ? 1 : 0);
    return ms >= max_ms ? std::numeric_limits<int64_t>::max() : ms * 1000;
}

void wait_for_work(uint64_t seen, int64_t timeout_us) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(work_signal.mutex);
    const auto                   now      = clock::now();
    auto                         deadline = now;
    const int64_t                us       = wait_for_work_effective_us(timeout_us);
    if (us > 0) {
        const auto room = std::chrono::duration_cast<std::chrono::microseconds>(clock::time_point::max() - now);
        deadline        = us >= room.count() ? clock::time_point::max() : now + std::chrono::microseconds(us);
    }
    work_signal.cond.wait_until(lock, deadline,
                                [seen] { return work_signal.generation.load(std::memory_order_acquire) != seen; });
}

}  // namespace quellix
