#include "intel_util.h"

#include <cstdlib>

namespace intel_detail {

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

int32_t env_atoi(const char* name, int32_t unset) {
  const char* v = std::getenv(name);
  if (!v) return unset;
  // atoi's reading (leading blanks, sign, digits, junk reads as 0), but a
  // value out of range is clamped instead of being undefined.
  const long long n = std::strtoll(v, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

}  // namespace intel_detail
