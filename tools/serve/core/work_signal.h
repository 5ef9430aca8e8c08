// The process-wide work signal: one mutex, one condition variable and a
// generation counter that every successful ring push bumps. Threads that found
// nothing to do wait for the generation to change or for a short time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quellix {

struct work_signal_state {
    std::mutex              mutex;            // held only around the bump and inside the wait
    std::condition_variable cond;             // notified (all) after each bump
    std::atomic<uint64_t>   generation{ 0 };  // successful pushes since start; never reset
};

// One instance per process. Waiters read `work_signal.generation` (acquire) at
// the top of their pass and hand that value to wait_for_work.
inline work_signal_state work_signal;

// Held by server_state::submit for the whole push onto the incoming ring, so
// that the HTTP threads together act as that ring's single producer. Lock
// order: submit_mutex before the work signal's mutex.
inline std::mutex submit_mutex;

// Increments the generation under the mutex and wakes every waiter. Called by
// every successful ring push.
void work_signal_bump();

// Sleeps until the generation differs from `seen` or the time-out has passed.
// A time-out of 0 or less checks once and returns. Positive time-outs are
// rounded up to whole milliseconds (see the definition).
void wait_for_work(uint64_t seen, int64_t timeout_us);

// The time-out wait_for_work really uses for a requested one, in microseconds.
int64_t wait_for_work_effective_us(int64_t timeout_us);

}  // namespace quellix
