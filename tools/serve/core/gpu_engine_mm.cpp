// The engine's multimodal prefill: a batch that carries an mm_prompt holds
// that one slot's whole prompt, which the projector evaluates chunk by chunk
// (text through the model, images through the vision tower and then the
// model) from position 0; the request's first token comes from the last row.
#include "gpu_engine.h"

#include "expert_hooks.h"
#include "sampling.h"

#include <mtmd-helper.h>
#include <mtmd.h>

#include <algorithm>
#include <cstdio>

namespace quellix {

bool gpu_engine::prefill_multimodal(const BatchRequest & rq, BatchResult & result) {
    const mm_prompt * mm = rq.mm_prompt.get();
    if (!mtmd_ctx || !ctx || !mm || !mm->chunks || rq.mm_slot < 0 || static_cast<uint32_t>(rq.mm_slot) >= n_seq_max_) {
        return false;
    }
    llama_memory_t mem = llama_get_memory(ctx);
    for (int32_t s : rq.clear_seqs) {
        if (s >= 0 && static_cast<uint32_t>(s) < n_seq_max_) {
            llama_memory_seq_rm(mem, s, -1, -1);
        }
    }
    llama_memory_seq_rm(mem, rq.mm_slot, -1, -1);
    mtp_continuation.armed = false;

    if (sw.dre) {
        dre_prepare_ubatch_stub(static_cast<int32_t>(llama_n_ubatch(ctx)));
        dre_count_stub(402653184ULL);
    }
    dre_set_context_stub(rq.mm_slot);

    // Text chunks go through the library's own batch of this size, which may
    // never exceed the context's batch size (the library asserts on that); the
    // micro-batch size never does.
    const int32_t n_batch =
        static_cast<int32_t>(std::max<uint32_t>(1, std::min(llama_n_ubatch(ctx), llama_n_batch(ctx))));
    const int64_t t0       = ggml_time_us();
    llama_pos     next_pos = 0;
    const int32_t rc = mtmd_helper_eval_chunks(mtmd_ctx, ctx, mm->chunks, 0, rq.mm_slot, n_batch, true, &next_pos);
    const int64_t t1 = ggml_time_us();

    result.token.clear();
    result.slot.clear();
    result.n = 0;
    if (rc != 0) {
        std::fprintf(stderr, "[mm] slot %d: multimodal prefill FAILED (rc=%d)\n", rq.mm_slot, rc);
        result.failed = true;
        return false;
    }
    if (next_pos != mm->n_pos) {
        std::fprintf(stderr, "[mm] slot %d: prefill ended at position %d, expected %d\n", rq.mm_slot,
                     static_cast<int>(next_pos), mm->n_pos);
    }

    // The sampling values of the batch's last row.
    const size_t   last  = rq.n_tokens > 0 ? static_cast<size_t>(rq.n_tokens - 1) : 0;
    auto           pick  = [last](const auto & v, auto fallback) { return last < v.size() ? v[last] : fallback; };
    const int32_t  top_k = pick(rq.top_k, int32_t{ 1 });
    const uint64_t seed  = pick(rq.token_seed, uint64_t{ 0 });
    const float    temp  = pick(rq.temperature, 0.0f);
    const float    top_p = pick(rq.top_p, 1.0f);
    const float    min_p = pick(rq.min_p, 0.0f);

    int32_t       tok    = -1;
    const float * logits = llama_get_logits_ith(ctx, -1);
    if (logits) {
        tok = sample_host(logits, n_vocab_, top_k, seed, temp, top_p, min_p);
    } else {
        tok = llama_get_sampled_token_ith(ctx, -1);
    }
    if (tok < 0) {
        result.failed = true;
        return false;
    }
    result.token.push_back(tok);
    result.slot.push_back(rq.mm_slot);
    result.n = 1;
    std::fprintf(stderr, "[mm] slot %d: %d images, %d tokens / %d positions prefilled in %.0f ms\n", rq.mm_slot,
                 mm->n_images, mm->n_tokens, static_cast<int>(next_pos), (t1 - t0) / 1000.0);
    return true;
}

}  // namespace quellix
