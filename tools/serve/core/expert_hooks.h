// Expert-cache hooks. No expert cache exists in this build: every hook does
// nothing and returns its fixed value, so the library and the callers behave as
// if none were present. They are still registered under the same switches.
#pragma once

#include "env_rules.h"

#include <cstdint>
#include <string>

namespace quellix {

// Callbacks handed to the library's setters.
int    direct_weight_hook();
int    dre_expert_copy_hook();
void   dre_expert_flush_hook();
void * dre_expert_redirect_hook();
int    dre_expert_stream_hook();
void   dre_expert_ids_hook();
void   dre_expert_pfx_hook();
int    expert_cache_copy_hook();
void   expert_cache_flush_hook();
void * expert_cache_extra_hook();
void   expert_cache_ntokens_hook();
void   expert_cache_pass_begin_hook();
void   expert_cache_ids_hook();
void   expert_cache_pfx_hook();
void * expert_cache_redirect_hook();
void   expert_cache_group_hook();

// Hook points the program calls itself.
uint64_t dre_count_stub(uint64_t bytes);  // 0: nothing borrowed
void     dre_prepare_ubatch_stub(int32_t n);
void     dre_set_context_stub(int32_t slot);
void *   tensor_visit_stub(void * first, const char * name, void * tensor);  // returns first
void     warmup_begin_stub();
void     warmup_end_stub();
bool     warmup_pending_stub();  // false
void     mtp_kv_ready_stub();
void     expert_cache_set_partitions_stub(int32_t n_slots);
void     dynamic_pool_reserve_stub(uint64_t bytes);

// Registers the hooks when the last --override-tensor value sends a tensor
// pattern to host memory (contains '='); which set depends on ORVEX_DRE.
// Prints the road's line and returns true when hooks were registered (expert
// offload then counts as active), false when none were.
bool register_expert_hooks(const std::string &          last_override_tensor,
                           const env_rules::lookup_fn & env = env_rules::process_lookup);

}  // namespace quellix
