// The engine's diagnostics, apart from the step itself: the KV hash lines
// of multi-row sequences ("[mtp-kvhash]"), the logit margin of a picked token
// ("[margin]"), the logit dump file (ORVEX_LOGIT_DUMP) and the decode timers
// (ORVEX_DB_TIMERS). Each runs on the main thread inside a step and only
// writes to standard error or the dump file.
#include "gpu_engine.h"

#include "diag_file.h"

#include <cstdio>

namespace quellix {

void gpu_engine::kv_hash_lines(const BatchRequest & rq) {
    seq_rows_.assign(n_seq_max_, 0);
    seq_logit_rows_.assign(n_seq_max_, 0);
    for (int32_t i = 0; i < rq.n_tokens; ++i) {
        seq_rows_[rq.seq_id[i]]++;
        seq_logit_rows_[rq.seq_id[i]] += rq.logits[i] ? 1 : 0;
    }
    for (uint32_t s = 0; s < n_seq_max_; ++s) {
        if (seq_rows_[s] < 2 || seq_logit_rows_[s] < 1) {
            continue;
        }
        int32_t        lo = -1, hi = -1;
        const uint64_t h = orvex_mtp_seq_kv_hash(ctx, static_cast<llama_seq_id>(s), &lo, &hi);
        std::fprintf(stderr, "[mtp-kvhash] seq %d slots [%d,%d] hash %016llx\n", static_cast<int>(s), lo, hi,
                     static_cast<unsigned long long>(h));
    }
}

void gpu_engine::print_margin(const float * logits, int32_t tok) const {
    if (logits) {
        float best = -1e30f, second = -1e30f;
        for (int32_t v = 0; v < n_vocab_; ++v) {
            if (logits[v] > best) {
                second = best;
                best   = logits[v];
            } else if (logits[v] > second) {
                second = logits[v];
            }
        }
        std::fprintf(stderr, "[margin] tok=%d m=%.4f\n", tok, best - second);
    } else {
        std::fprintf(stderr, "[margin] tok=%d m=NULL\n", tok);
    }
}

void gpu_engine::dump_logits(const BatchRequest & rq, const BatchResult & result) {
    if (spec.logit_dump.empty() || result.token.size() != 1) {
        return;
    }
    if (!dump_tried_) {
        dump_tried_ = true;
        dump_file_  = vantrel_common::open_diag_file("ORVEX_LOGIT_DUMP", spec.logit_dump,
                                                     vantrel_common::diag_file_mode::truncate);
    }
    if (!dump_file_) {
        return;
    }
    const int32_t last = rq.n_tokens - 1;
    if (!rq.logits[last]) {
        return;
    }
    const float * logits = llama_get_logits_ith(ctx, last);
    if (!logits) {
        return;
    }
    // Little-endian host: the records are written as they are in memory.
    if (rq.n_tokens >= 2) {
        const int32_t head[2] = { -1, n_vocab_ };
        std::fwrite(head, sizeof(int32_t), 2, dump_file_);
    }
    const int32_t tok = result.token[0];
    std::fwrite(&tok, sizeof(int32_t), 1, dump_file_);
    dump_row_.resize(static_cast<size_t>(n_vocab_));
    ggml_fp32_to_fp16_row(logits, dump_row_.data(), n_vocab_);
    std::fwrite(dump_row_.data(), sizeof(ggml_fp16_t), dump_row_.size(), dump_file_);
    std::fflush(dump_file_);
}

void gpu_engine::print_decode_timers(int32_t n_tokens, const step_times & tm) {
    const int64_t now = ggml_time_us();
    if (sw.db_timers && n_tokens > 255) {
        const double since = prev_batch_end_us_ ? ms_between(prev_batch_end_us_, tm.start) : -1.0;
        // Times never taken count as 0.
        const double pre    = ms_between(tm.start, tm.pre ? tm.pre : tm.start);
        const double decode = tm.pre && tm.post ? ms_between(tm.pre, tm.post) : 0.0;
        const double post   = tm.post ? ms_between(tm.post, now) : 0.0;
        std::fprintf(stderr, "[db-t] n=%d since_prev_end=%.1f pre=%.1f decode=%.1f post=%.1f ms\n", n_tokens, since,
                     pre, decode, post);
    }
    prev_batch_end_us_ = now;
}

}  // namespace quellix
