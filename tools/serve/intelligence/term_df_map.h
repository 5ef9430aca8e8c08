// Document frequency per term id: an open-addressing hash map from 64-bit
// term id to a 32-bit count. Term ids are keyed hashes already, so the low
// bits index the table directly. Far smaller than a node-based map at the
// million-term scale of a corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class term_df_map {
 public:
  // The count stored for `id`, 0 when absent.
  int32_t get(uint64_t id) const;
  // Adds `delta` to the count of `id`, creating it at 0; a count that
  // reaches 0 is removed. May throw std::bad_alloc when the table grows.
  void add(uint64_t id, int32_t delta);
  size_t size() const { return count_ + (zero_count_ > 0 ? 1 : 0); }
  size_t memory_bytes() const { return slots_.capacity() * sizeof(slot); }
  void reserve(size_t n);

 private:
  struct slot {
    uint64_t id;     // 0 = empty (the id 0 is kept in zero_count_)
    int32_t count;
  };
  std::vector<slot> slots_;
  size_t count_ = 0;
  int32_t zero_count_ = 0;

  size_t find_slot(uint64_t id) const;  // slot holding id, or the empty slot where it belongs
  void rehash(size_t new_cap);
  void erase_at(size_t i);
};
