// Bounded single-producer single-consumer ring. Holds one element fewer than
// its size N (a power of two). Elements are moved in and out; a successful push
// bumps the work signal, a full ring refuses at once and the element stays with
// the caller.
#pragma once

#include "work_signal.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quellix {

template <typename T, std::size_t N>
class alignas(64) spsc_ring {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "ring size must be a power of two");

  public:
    using value_type                         = T;
    static constexpr std::size_t size_places = N;
    static constexpr std::size_t capacity    = N - 1;

    // Producer thread only. True when the item was moved in; false when the
    // ring is full (the item is untouched and the generation unchanged).
    bool push(T && item) {
        const uint64_t w    = write_idx_.load(std::memory_order_relaxed);
        const uint64_t r    = read_idx_.load(std::memory_order_acquire);
        const uint64_t next = (w + 1) & (N - 1);
        if (next == r) {
            return false;
        }
        slots_[w] = std::move(item);
        write_idx_.store(next, std::memory_order_release);
        work_signal_bump();
        return true;
    }

    // Consumer thread only. True when the oldest element was moved into `out`;
    // false when empty (`out` untouched).
    bool pop(T & out) {
        const uint64_t r = read_idx_.load(std::memory_order_relaxed);
        const uint64_t w = write_idx_.load(std::memory_order_acquire);
        if (r == w) {
            return false;
        }
        out = std::move(slots_[r]);
        read_idx_.store((r + 1) & (N - 1), std::memory_order_release);
        return true;
    }

    // Entries waiting; exact on either side's own thread, advisory elsewhere.
    std::size_t size() const {
        const uint64_t w = write_idx_.load(std::memory_order_acquire);
        const uint64_t r = read_idx_.load(std::memory_order_acquire);
        return static_cast<std::size_t>((w - r) & (N - 1));
    }
    bool empty() const { return size() == 0; }

  private:
    alignas(64) std::atomic<uint64_t> write_idx_{ 0 };
    alignas(64) std::atomic<uint64_t> read_idx_{ 0 };
    alignas(64) std::array<T, N> slots_{};
};

}  // namespace quellix
