/*
 * Forwards both environment readers unchanged to env_rules, so the read rules live there.
 */
#include "intel_util.h"

#include "env_rules.h"

namespace intel_detail {

bool env_is_set(const char * name) {
    return env_rules::is_set(name);
}

int32_t env_atoi(const char * name, int32_t unset) {
    return env_rules::int_or(name, unset);
}

}  // namespace intel_detail
