// Multi-token-prediction entry points and per-context records kept for them.
#include "ext_state.h"
#include "orvex_ext.h"

void llama_mtp_set_seq(llama_context * ctx, llama_seq_id seq) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.mtp_seq = seq; });
}

llama_seq_id orvex_mtp_current_seq(const llama_context * ctx) {
    llama_seq_id seq = -1;
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { seq = r.mtp_seq; });
    return seq;
}

bool orvex_mtp_has_head(llama_context *) { return false; }

llama_token llama_mtp_draft(llama_context *, llama_token) { return -1; }
float llama_mtp_draft_conf(llama_context *) { return 0.0f; }
float llama_mtp_draft_margin(llama_context *) { return 0.0f; }
void llama_mtp_select_row(llama_context *, int32_t) {}
llama_token llama_mtp_argmax_ith(llama_context *, int32_t) { return -1; }

void llama_set_skip_logits(llama_context * ctx, bool skip) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.skip_logits = skip; });
}

bool orvex_mtp_seq_save(llama_context *, llama_seq_id, llama_pos, std::vector<float> & out) {
    out.clear();
    return false;
}

bool orvex_mtp_seq_restore(llama_context *, llama_seq_id, llama_pos, const std::vector<float> &) {
    return false;
}

bool orvex_mtp_kv_prealloc(llama_context *) { return false; }

void llama_model_ple_prefetch(const llama_model *, const llama_token *, int32_t, int32_t) {}

void llama_set_n_ubatch(llama_context * ctx, uint32_t n_ubatch) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.n_ubatch = n_ubatch; });
}

uint32_t orvex_requested_n_ubatch(const llama_context * ctx) {
    uint32_t n = 0;
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { n = r.n_ubatch; });
    return n;
}

static std::atomic<int32_t> g_kv_reserve_cap{-1};
void orvex_set_kv_reserve_cap(int32_t cap) { g_kv_reserve_cap.store(cap); }
int32_t orvex_kv_reserve_cap() { return g_kv_reserve_cap.load(); }

size_t llama_model_rs_size_bytes(const llama_model *, uint32_t) { return 0; }
