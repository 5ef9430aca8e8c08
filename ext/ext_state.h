// Per-context records of the extension layer (internal).
//
// A record lives from the first extension call on a context until the context
// is freed: every llama_free of a program that links this layer goes through
// forget_ctx first (the link wraps llama_free, see CMakeLists.txt), so a new
// context that the allocator places at a freed one's address starts clean.
#pragma once

#include "orvex_ext.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace orvex_ext {

struct ctx_record {
    llama_seq_id               mtp_seq     = -1;
    bool                       skip_logits = false;
    uint32_t                   n_ubatch    = 0;
    orvex_recurrent_snapshot_t armed;  // llama_gdn_record_arm's snapshot
};

std::mutex &                                            ctx_mutex();
std::unordered_map<const llama_context *, ctx_record> & ctx_records();

// Runs f on the context's record under the layer's lock. f must not call back
// into the layer.
template <typename F>
void with_ctx(const llama_context * ctx, F && f) {
    std::lock_guard<std::mutex> lk(ctx_mutex());
    f(ctx_records()[ctx]);
}

// Drops everything the layer keeps for ctx (its MTP head, its record). Called
// while ctx is still alive, just before the library frees it.
void forget_ctx(llama_context * ctx);

}  // namespace orvex_ext
