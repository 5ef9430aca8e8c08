#include "term_df_map.h"

namespace {
inline uint64_t mix(uint64_t x) {
  // Term ids are already uniform; a cheap mix protects against callers
  // that pass structured ids (tests).
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

size_t term_df_map::find_slot(uint64_t id) const {
  const size_t mask = slots_.size() - 1;
  size_t i = mix(id) & mask;
  while (slots_[i].id != 0 && slots_[i].id != id) i = (i + 1) & mask;
  return i;
}

int32_t term_df_map::get(uint64_t id) const {
  if (id == 0) return zero_count_;
  if (slots_.empty()) return 0;
  const slot& s = slots_[find_slot(id)];
  return s.id == id ? s.count : 0;
}

void term_df_map::reserve(size_t n) {
  size_t cap = 16;
  while (cap * 7 / 10 < n) cap *= 2;
  if (cap > slots_.size()) rehash(cap);
}

void term_df_map::rehash(size_t new_cap) {
  std::vector<slot> old(new_cap, slot{0, 0});
  old.swap(slots_);
  for (const slot& s : old)
    if (s.id != 0) slots_[find_slot(s.id)] = s;
}

void term_df_map::erase_at(size_t i) {
  // Backward-shift deletion keeps probe chains intact without tombstones.
  const size_t mask = slots_.size() - 1;
  size_t hole = i;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (slots_[j].id == 0) break;
    const size_t home = mix(slots_[j].id) & mask;
    // Move j into the hole when its home is not within (hole, j].
    const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = slot{0, 0};
  --count_;
}

void term_df_map::add(uint64_t id, int32_t delta) {
  if (id == 0) {
    zero_count_ += delta;
    return;
  }
  if (!slots_.empty()) {
    const size_t i = find_slot(id);
    if (slots_[i].id == id) {  // existing entry: never allocates
      slots_[i].count += delta;
      if (slots_[i].count == 0) erase_at(i);
      return;
    }
  }
  if (delta == 0) return;
  if (slots_.empty() || (count_ + 1) * 10 > slots_.size() * 7)
    rehash(slots_.empty() ? 16 : slots_.size() * 2);
  slots_[find_slot(id)] = slot{id, delta};
  ++count_;
}
