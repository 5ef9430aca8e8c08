/*
 * Supplies do-nothing callbacks for the library's expert-cache setters and decides which of them
 * to install. register_expert_hooks looks at the tensor override first and at ORVEX_DRE second,
 * then takes one of two roads that install different sets. The hooks keep no state: they answer 0,
 * false or null, or hand their argument back, so registering them changes only which setters have
 * been called and what the caller is told.
 */
#include "expert_hooks.h"

#include "orvex_ext.h"

#include <cstdio>

namespace quellix {

int direct_weight_hook() {
    return 0;
}
int dre_expert_copy_hook() {
    return 0;
}
void   dre_expert_flush_hook() {}
void * dre_expert_redirect_hook() {
    return nullptr;
}
int dre_expert_stream_hook() {
    return 0;
}
void dre_expert_ids_hook() {}
void dre_expert_pfx_hook() {}
int  expert_cache_copy_hook() {
     return 0;
}
void   expert_cache_flush_hook() {}
void * expert_cache_extra_hook() {
    return nullptr;
}
void   expert_cache_ntokens_hook() {}
void   expert_cache_pass_begin_hook() {}
void   expert_cache_ids_hook() {}
void   expert_cache_pfx_hook() {}
void * expert_cache_redirect_hook() {
    return nullptr;
}
void expert_cache_group_hook() {}

uint64_t dre_count_stub(uint64_t) {
    return 0;
}
void   dre_prepare_ubatch_stub(int32_t) {}
void   dre_set_context_stub(int32_t) {}
void * tensor_visit_stub(void * first, const char *, void *) {
    return first;
}
void warmup_begin_stub() {}
void warmup_end_stub() {}
bool warmup_pending_stub() {
    return false;
}
void mtp_kv_ready_stub() {}
void expert_cache_set_partitions_stub(int32_t) {}
void dynamic_pool_reserve_stub(uint64_t) {}

namespace {
template <typename F>
orvex_generic_fn as_generic(F * f) {
    // The setters share one generic function-pointer type, so a hook's own signature is dropped
    // here and the compiler can no longer tell whether a hook is paired with the right setter.
    // Check the pairs by eye when editing the lists below.
    return reinterpret_cast<orvex_generic_fn>(f);
}
}  // namespace

bool register_expert_hooks(const std::string & last_override_tensor, const env_rules::lookup_fn & env) {
    // An empty override, or one without '=', installs nothing and returns false before any switch
    // is read.
    if (last_override_tensor.find('=') == std::string::npos) {
        return false;
    }
    // Device-resolved experts: ORVEX_DRE set and its decimal value not 0.
    if (env_rules::is_non_zero("ORVEX_DRE", env)) {
        ggml_backend_sched_set_direct_weight_fn(as_generic(&direct_weight_hook));
        // The direct-weight hook is installed on this road in any case; the cache hooks below
        // follow unless ORVEX_DRE_PF turns them off, and the ids hook needs ORVEX_DRE_IDS_HIST as
        // well.
        if (env_rules::is_unset_or_non_zero("ORVEX_DRE_PF", env)) {
            ggml_backend_set_expert_cache_copy_fn(as_generic(&dre_expert_copy_hook));
            ggml_backend_set_expert_cache_flush_fn(as_generic(&dre_expert_flush_hook));
            ggml_backend_set_expert_cache_redirect_fn(as_generic(&dre_expert_redirect_hook));
            ggml_backend_set_expert_cache_stream_fn(as_generic(&dre_expert_stream_hook));
            if (env_rules::is_set("ORVEX_DRE_IDS_HIST", env)) {
                ggml_backend_set_expert_cache_ids_fn(as_generic(&dre_expert_ids_hook));
            }
            ggml_backend_set_expert_cache_pfx_fn(as_generic(&dre_expert_pfx_hook));
        }
        fprintf(stderr, "[serve] ORVEX_DRE: device-resolved experts for decode (expert cache not registered)\n");
        return true;
    }
    // Reached only when ORVEX_DRE is off. Both roads write some of the same library slots (copy,
    // flush, redirect, ids, pfx), so the return above is what keeps this set from replacing the
    // other. The direct-weight and stream setters are not called here.
    ggml_backend_set_expert_cache_copy_fn(as_generic(&expert_cache_copy_hook));
    ggml_backend_set_expert_cache_flush_fn(as_generic(&expert_cache_flush_hook));
    ggml_backend_set_expert_cache_extra_fn(as_generic(&expert_cache_extra_hook));
    ggml_backend_set_expert_cache_ntokens_fn(as_generic(&expert_cache_ntokens_hook));
    ggml_backend_set_expert_cache_pass_begin_fn(as_generic(&expert_cache_pass_begin_hook));
    ggml_backend_set_expert_cache_ids_fn(as_generic(&expert_cache_ids_hook));
    ggml_backend_set_expert_cache_pfx_fn(as_generic(&expert_cache_pfx_hook));
    ggml_backend_set_expert_cache_redirect_fn(as_generic(&expert_cache_redirect_hook));
    ggml_backend_set_expert_cache_group_fn(as_generic(&expert_cache_group_hook));
    fprintf(stderr, "[serve] Fused-infer expert cache registered (VMM + D2D fallback)\n");
    return true;
}

}  // namespace quellix
