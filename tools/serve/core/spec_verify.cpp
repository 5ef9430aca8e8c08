// Verification of one speculative window and every way back from it: the
// recurrent state is saved, anchor and drafts are decoded in one batch, the
// longest agreeing prefix is kept with the bonus token the next row predicts,
// and the library's memory is brought to exactly the anchor plus the kept
// drafts (nothing to do, a fold of recorded states with a trim, a trim alone
// for a model without recurrent state, or a restore and re-decode).
#include "gpu_engine.h"

#include "expert_hooks.h"
#include "sampling.h"

#include "common.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quellix {

namespace {

constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ULL;

}  // namespace

int32_t gpu_engine::mtp_verify_argmax(bool sampled, const BatchRequest & rq, uint64_t seed_base, int32_t n_gen,
                                      int32_t first_pos, int32_t row, int32_t out_row, int32_t accepted_before) {
    if (sampled) {
        const float * logits = llama_get_logits_ith(ctx, out_row);
        if (!logits) {
            return -1;
        }
        // The index of the generated token this row predicts: the seed that
        // one-token-per-step decoding would use for that same token.
        const uint64_t i    = static_cast<uint64_t>(static_cast<int64_t>(n_gen) + 2 + accepted_before + row);
        const uint64_t seed = seed_base ^ (i * k_golden);
        if (env_rules::is_set("ORVEX_SEED_TRACE", env)) {
            std::fprintf(stderr, "[seedtrace] mtp   pos=%d seed=%llu\n", first_pos + row + 1,
                         static_cast<unsigned long long>(seed));
        }
        return sample_host(logits, n_vocab_, rq.top_k.empty() ? 0 : rq.top_k[0], seed, rq.temperature[0],
                           rq.top_p.empty() ? 1.0f : rq.top_p[0], rq.min_p.empty() ? 0.0f : rq.min_p[0]);
    }
    int32_t t = llama_mtp_argmax_ith(ctx, out_row);
    if (spec_fu.argmax_check && t != -1) {
        const float * logits = llama_get_logits_ith(ctx, out_row);
        if (!logits) {
            return t;
        }
        const int32_t       host = argmax_lowest(logits, n_vocab_);
        spec_window_state & st   = spec_state;
        st.argmax_compared++;
        if (host != t) {
            st.argmax_mismatch++;
            if (st.argmax_mismatch <= 5) {
                std::fprintf(stderr, "[argmax-check] MISMATCH row=%d graph=%d host=%d\n", row, t, host);
            }
        }
        if (st.argmax_compared % 200 == 0) {
            std::fprintf(stderr, "[argmax-check] %lld compared, %lld mismatches\n",
                         static_cast<long long>(st.argmax_compared), static_cast<long long>(st.argmax_mismatch));
        }
        return t;
    }
    if (t != -1) {
        return t;
    }
    t = llama_get_sampled_token_ith(ctx, out_row);
    if (t != LLAMA_TOKEN_NULL) {
        return t;
    }
    const float * logits = llama_get_logits_ith(ctx, out_row);
    return logits ? argmax_lowest(logits, n_vocab_) : -1;
}

verify_report gpu_engine::mtp_verify_window(const BatchRequest & rq, int32_t anchor, int32_t p,
                                            const std::vector<int32_t> & d, int32_t seq, int32_t slot,
                                            int32_t accepted_before) {
    verify_report       r;
    spec_window_state & st      = spec_state;
    const int32_t       k       = static_cast<int32_t>(d.size());
    const bool          no_snap = spec.replayssm && spec_fu.no_snap;
    const bool          dbg     = env_rules::is_set("ORVEX_MTP_DBG", env);
    llama_memory_t      mem     = llama_get_memory(ctx);
    const llama_model * model   = llama_get_model(ctx);

    auto roll_back = [&](int32_t q) {
        if (no_snap) {
            orvex_recurrent_mark_pos(ctx, seq, q);
        } else {
            orvex_recurrent_restore(ctx, &rollback_snapshot, q);
        }
        llama_memory_seq_rm(mem, seq, q, -1);
    };

    if (!no_snap && !orvex_recurrent_snapshot(ctx, &rollback_snapshot)) {
        st.windows_disabled = true;
        std::fprintf(stderr,
                     "[mtp] DISABLED: could not allocate the recurrent-state mirror (%.1f MB) that verify rollback "
                     "needs -- no VRAM left after weights + KV + compute. Decoding plain from here. Free VRAM "
                     "(smaller -c, fewer -ngl, Q4_0 KV) to run MTP.\n",
                     llama_model_rs_size_bytes(model, llama_n_seq_max(ctx)) / 1048576.0);
        r.outcome = verify_outcome::snapshot_failed;
        return r;
    }
    r.t_snap_end = ggml_time_us();

    const bool sampled =
        !rq.temperature.empty() && rq.temperature[0] > 0.0f && !rq.request_seed.empty() && !rq.n_generated.empty();
    const uint64_t seed_base = sampled ? rq.request_seed[0] : 0;
    const int32_t  n_gen     = sampled ? rq.n_generated[0] : 0;

    // A greedy chain attached in the library samples one row per sequence and
    // fails a decode with more (forced backend argmax): the verify reads the
    // host logits instead, and the next plain decode attaches it again.
    // (A chain is initialised once by the library, so it is freed here and
    // a fresh one made then.)
    if (static_cast<size_t>(seq) < backend_sampler_state.size() && backend_sampler_state[seq] == 1 &&
        llama_set_sampler(ctx, seq, nullptr)) {
        llama_sampler_free(backend_samplers[seq]);
        backend_samplers[seq]      = nullptr;
        backend_sampler_state[seq] = 0;
    }
    // The window's rows (anchor, then the drafts) go to the library in pieces
    // of at most verify_piece_rows rows (the whole window when 0), each read
    // before the next is decoded: a piece whose row disagrees with its draft
    // ends the verify, and the rows after it are never decoded.
    if (spec.replayssm) {
        llama_gdn_record_arm(ctx, k + 1);
    }
    const bool skip = !spec_fu.argmax_check && !sampled;
    if (skip) {
        llama_set_skip_logits(ctx, true);
    }
    st.verifies++;
    const int32_t        rows  = k + 1;
    const int32_t        piece = verify_piece_rows > 0 ? verify_piece_rows : rows;
    int32_t              n     = 0;
    int32_t              bonus = -1;
    bool                 done  = false;
    std::vector<int32_t> seen;  // the verify's token of every row decoded
    const int64_t        t_dec = ggml_time_us();
    int                  ret   = 0;
    for (int32_t first = 0; first < rows && !done; first += piece) {
        const int32_t last = std::min(rows, first + piece);
        common_batch_clear(batch);
        for (int32_t row = first; row < last; ++row) {
            common_batch_add(batch, row == 0 ? anchor : d[row - 1], p + row, { seq }, true);
        }
        dre_set_context_stub(slot);
        ++decode_calls;
        ret = llama_decode(ctx, batch);
        if (ret != 0) {
            break;
        }
        if (mtp_head_present) {
            orvex_mtp_observe(ctx, batch);
        }
        for (int32_t row = first; row < last; ++row) {
            const int32_t t = mtp_verify_argmax(sampled, rq, seed_base, n_gen, p, row, row - first, accepted_before);
            seen.push_back(t);
            if (row < k && t != -1 && t == d[row]) {
                n++;
                continue;
            }
            bonus = t;  // the first disagreement, or the row after the last draft
            done  = true;
            break;
        }
    }
    r.t_verify_end = ggml_time_us();
    if (dbg) {
        st.dbg_vdec_ms += ms_between(t_dec, r.t_verify_end);
        st.dbg_vpre_ms += ms_between(r.t_snap_end, t_dec);
        if (++st.dbg_vdec_n % 64 == 0) {
            std::fprintf(stderr, "[mtp-vdec] llama_decode %.2f ms, pre-decode %.2f ms (verify)\n",
                         st.dbg_vdec_ms / st.dbg_vdec_n, st.dbg_vpre_ms / st.dbg_vdec_n);
        }
    }
    if (skip) {
        llama_set_skip_logits(ctx, false);
    }
    if (ret != 0) {
        roll_back(p);
        r.outcome = verify_outcome::verify_failed;
        return r;
    }

    if (env_rules::is_set("ORVEX_MTP_ACC_DBG", env) && st.acc_dbg_windows < 6) {
        st.acc_dbg_windows++;
        std::string line;
        char        buf[96];
        std::snprintf(buf, sizeof(buf),
                      "[mtp-acc] w%lld pos0=%d k=%d last=%d | draft=", static_cast<long long>(st.acc_dbg_windows), p, k,
                      anchor);
        line = buf;
        for (int32_t j = 0; j < k; ++j) {
            std::snprintf(buf, sizeof(buf), "%d%s", d[j], j + 1 < k ? "," : "");
            line += buf;
        }
        line += " | verify_argmax=";
        for (size_t row = 0; row < seen.size(); ++row) {
            std::snprintf(buf, sizeof(buf), "%d%s", seen[row], row + 1 < seen.size() ? "," : "");
            line += buf;
        }
        std::snprintf(buf, sizeof(buf), " | n_acc=%d t_next=%d\n", n, bonus);
        line += buf;
        std::fputs(line.c_str(), stderr);
    }
    r.t_accept_end = ggml_time_us();

    if (bonus == -1) {
        roll_back(p);
        r.outcome = verify_outcome::bonus_unusable;
        return r;
    }

    const bool partial = n < k;
    bool       relay   = false;
    if (spec.replayssm && !(spec_fu.replayssm_fullonly && partial)) {
        const int64_t t_f = ggml_time_us();
        const bool    f   = llama_gdn_fold(ctx, n + 1);
        st.folds++;
        if (f && partial) {
            orvex_recurrent_mark_pos(ctx, seq, p + n + 1);
            if (!llama_memory_seq_rm(mem, seq, p + n + 1, -1)) {
                std::fprintf(stderr, "[replayssm] seq_rm REFUSED after fold -- falling back to relay\n");
                relay = true;
            }
        } else if (!f) {
            // Without a fold only a partial window needs its state rebuilt:
            // a fully accepted one already stands after its last draft.
            st.refused_folds++;
            relay = partial;
        }
        if (dbg) {
            st.dbg_fold_ms += ms_between(t_f, ggml_time_us());
            if (st.folds % 32 == 0) {
                std::fprintf(stderr, "[replayssm] %.3f ms/fold over %lld windows, %lld refused (-> relay)\n",
                             st.dbg_fold_ms / st.folds, static_cast<long long>(st.folds),
                             static_cast<long long>(st.refused_folds));
            }
        }
    } else if (partial) {
        // An attention-only cache is cut back like any other; only recurrent
        // state needs the restore and the second decode.
        const bool recurrent = llama_model_is_recurrent(model) || llama_model_is_hybrid(model);
        relay                = recurrent || spec.replayssm || !llama_memory_seq_rm(mem, seq, p + n + 1, -1);
    }

    if (relay) {
        const int64_t t_relay = ggml_time_us();
        roll_back(p);
        common_batch_clear(batch);
        common_batch_add(batch, anchor, p, { seq }, false);
        for (int32_t j = 0; j < n; ++j) {
            common_batch_add(batch, d[j], p + 1 + j, { seq }, false);
        }
        dre_set_context_stub(slot);
        ++decode_calls;
        if (llama_decode(ctx, batch) != 0) {
            roll_back(p);
            r.outcome = verify_outcome::relay_failed;
            return r;
        }
        st.relays++;
        if (mtp_head_present) {
            orvex_mtp_observe(ctx, batch);
        }
        if (dbg) {
            st.dbg_relay_ms += ms_between(t_relay, ggml_time_us());
            if (st.relays % 4 == 0) {
                std::fprintf(stderr, "[mtp-rej] rewind+relay %.2f ms/reject  (%lld rejects)\n",
                             st.dbg_relay_ms / st.relays, static_cast<long long>(st.relays));
            }
        }
    }
    r.t_fold_end = ggml_time_us();
    r.outcome    = verify_outcome::accepted;
    r.n_accepted = n;
    r.bonus      = bonus;
    return r;
}

}  // namespace quellix
