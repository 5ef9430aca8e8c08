// Multi-token-prediction entry points and per-context records kept for them.
#include "ext_state.h"
#include "orvex_ext.h"

// seq stays -1 unless the callback runs. A negative result tells the snapshot code that no
// sequence is followed, so it covers every sequence holding state.
llama_seq_id orvex_mtp_current_seq(const llama_context * ctx) {
    llama_seq_id seq = -1;
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { seq = r.mtp_seq; });
    return seq;
}

void llama_set_skip_logits(llama_context * ctx, bool skip) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.skip_logits = skip; });
}

void llama_model_ple_prefetch(const llama_model *, const llama_token *, int32_t, int32_t) {}

// Only notes the request in the context's record, where orvex_requested_n_ubatch reads it back;
// nothing here resizes the context.
void llama_set_n_ubatch(llama_context * ctx, uint32_t n_ubatch) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.n_ubatch = n_ubatch; });
}

uint32_t orvex_requested_n_ubatch(const llama_context * ctx) {
    uint32_t n = 0;
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { n = r.n_ubatch; });
    return n;
}

// Atomic, so the cap can be set and read from different threads without a lock.
static std::atomic<int32_t> g_kv_reserve_cap{ -1 };
void                        orvex_set_kv_reserve_cap(int32_t cap) {
                           g_kv_reserve_cap.store(cap);
}
int32_t orvex_kv_reserve_cap() {
    return g_kv_reserve_cap.load();
}
