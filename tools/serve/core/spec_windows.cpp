// Speculative windows for a single decoding sequence: after a one-row decode
// (or instead of it, in a trigger-less call) up to a few windows draft a short
// run of tokens, verify them in one decode and keep the agreeing prefix plus
// the bonus token. Drafts come from the n-gram tables, the external drafter or
// the model's multi-token-prediction head, in that order.
#include "gpu_engine.h"

#include "expert_hooks.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace quellix {

namespace {

// Runs its function when the scope ends, also when an exception leaves it.
template <typename F>
struct at_exit {
    // The function is held by value, so the guard owns its closure. What that closure captures by
    // reference must be declared before the guard in the scope, because locals are destroyed in
    // reverse order.
    F f;
    ~at_exit() { f(); }
};
// Deduces the closure type, which has no name to spell out. A second copy of the guard would run
// the function again when destroyed, so the result goes straight from the returned temporary into
// one local.
template <typename F>
at_exit<F> make_at_exit(F f) {
    return at_exit<F>{ f };
}

}  // namespace

// Chains the head on its own output: the first step starts from the anchor, each later one from
// the token just drafted. The caller passes an empty out and keeps limit within the remaining
// room. A limit of zero or less, or an unusable first token, leaves out empty, which the window
// loop takes as no draft.
void gpu_engine::mtp_head_draft(int32_t anchor, int32_t limit, std::vector<int32_t> & out) {
    const llama_vocab * vocab = llama_model_get_vocab(llama_get_model(ctx));
    spec_window_state & st    = spec_state;
    for (int32_t j = 0; j < limit; ++j) {
        const int32_t last = out.empty() ? anchor : out.back();
        const int32_t t    = llama_mtp_draft(ctx, last);
        // End-of-generation tokens are left out of the draft, so from this route such a token can
        // only come as the bonus.
        if (t < 0 || llama_vocab_is_eog(vocab, t)) {
            break;
        }
        out.push_back(t);
        // The product estimates that the whole chain so far is right, so it can only shrink while
        // confidences stay at or below 1. With conf_tau 0.5 and confidences 0.9, 0.8, 0.6 it goes
        // 0.90, 0.72, 0.432, and the third token is the one that falls below.
        if (spec.conf_tau > 0.0f) {
            if (j == 0) {
                st.conf_product = 1.0f;
                st.conf_list.clear();
            }
            const float c = llama_mtp_draft_conf(ctx);
            st.conf_list.push_back(c);
            st.conf_product *= c;
            // The token that brought the product under the threshold is removed again, but only
            // while more than mtp_conf_min tokens are drafted: with a minimum of 2, the first two
            // stay however low the product is. Its confidence remains in conf_list, which can thus
            // be longer than the draft.
            if (st.conf_product<spec.conf_tau && static_cast<int32_t>(out.size())> spec_fu.mtp_conf_min) {
                out.pop_back();
                break;
            }
        }
        // Unlike the confidence cut, this one keeps the current token and only declines to draft
        // further after it. On the last permitted step there is nothing left to save, so the
        // margin is not asked for.
        if (spec.margin_tau > 0.0f && j + 1 < limit) {
            const float m = llama_mtp_draft_margin(ctx);
            if (m < spec.margin_tau) {
                if (spec.margin_dbg) {
                    st.margin_cuts++;
                    // The length at the cut includes the kept token, so the printed mean is the
                    // chain length that really went on to verification.
                    st.margin_chain_sum += static_cast<int64_t>(out.size());
                    if (st.margin_cuts % 64 == 0) {
                        std::fprintf(stderr, "[mtp-margin] cuts=%lld mean_chain=%.2f (m_max=%d tau=%.3f)\n",
                                     static_cast<long long>(st.margin_cuts),
                                     static_cast<double>(st.margin_chain_sum) / st.margin_cuts, spec.draft_n,
                                     spec.margin_tau);
                    }
                }
                break;
            }
        }
    }
}

// Grows result.accepted by whole windows, starting from the token already in result.token[0]. That
// anchor is decided but not yet in the library's memory; each window decodes it together with its
// drafts, and the window's bonus token becomes the next anchor. Only the first sequence and slot
// of the request are used.
void gpu_engine::mtp_window_extend(const BatchRequest & rq, BatchResult & result) {
    spec_window_state & st = spec_state;
    // These exits and the anchor test below come before accepted is cleared and before the
    // statistics guard exists, so such a call is not counted and changes neither the result nor
    // the continuation.
    if (st.windows_disabled || !ctx || result.token.empty() || rq.n_tokens < 1 || rq.pos.empty() || rq.seq_id.empty() ||
        rq.slot.empty()) {
        return;
    }
    const llama_vocab * vocab  = llama_model_get_vocab(llama_get_model(ctx));
    const int32_t       seq    = rq.seq_id[0];
    const int32_t       slot   = rq.slot[0];
    int32_t             anchor = result.token[0];
    // Position at which the anchor will be decoded. After a one-row decode at position 100 the
    // anchor is that row's prediction and belongs at 101; in a trigger-less call the request's own
    // position is already the anchor's.
    int32_t             first  = triggerless_call ? rq.pos[0] : rq.pos[0] + 1;
    if (anchor < 0 || llama_vocab_is_eog(vocab, anchor)) {
        return;
    }
    result.accepted.clear();
    // The budget counts the anchor as well as the accepted tokens. Without a limit, 2^40 stands in
    // for unlimited and leaves the 64-bit arithmetic below far from overflow.
    const int64_t budget = rq.max_accept.empty() ? (int64_t(1) << 40) : static_cast<int64_t>(rq.max_accept[0]);

    const int64_t t_call     = ggml_time_us();
    int32_t       windows_in = 0;
    const int32_t stats_n    = spec_fu.mtp_win_stats;
    // Per-call statistics run at every exit.
    auto call_stats = make_at_exit([&]() {
        // Calls are counted even with the statistics switched off; everything after the test needs
        // them on.
        st.calls++;
        if (stats_n <= 0) {
            return;
        }
        const int64_t now = ggml_time_us();
        st.call_windows += windows_in;
        // The added 1 is the anchor, which the caller holds in result.token and not in accepted.
        st.call_tokens += static_cast<double>(result.accepted.size()) + 1;
        st.call_ms += ms_between(t_call, now);
        // Only pauses under 100 ms count as gaps, so idle time between requests does not swamp the
        // average. The first call has no predecessor and adds none.
        if (st.last_call_end_us > 0 && t_call - st.last_call_end_us < 100000) {
            st.call_gaps_ms += ms_between(st.last_call_end_us, t_call);
        }
        st.last_call_end_us = now;
        if (++st.call_n == 16) {
            std::fprintf(stderr,
                         "[mtp-call] last 16 calls: %.1f windows/call, %.1f tokens/call, loop %.2f ms/window, gap "
                         "between calls %.2f ms (trigger decode + scheduler), %.2f ms/token overall\n",
                         st.call_windows / 16, st.call_tokens / 16, st.call_ms / std::max(st.call_windows, 1.0),
                         st.call_gaps_ms / 16, (st.call_gaps_ms + st.call_ms) / std::max(st.call_tokens, 1.0));
            // last_call_end_us is left out of the reset, so the first call of the next group can
            // still measure its gap.
            st.call_n       = 0;
            st.call_windows = st.call_tokens = st.call_ms = st.call_gaps_ms = 0;
        }
    });

    // A verify batch holds the anchor and its drafts: never more rows than the
    // context accepts in one decode (the library asserts above it).
    const int32_t        max_rows       = std::min<int32_t>(static_cast<int32_t>(llama_n_batch(ctx)), batch_capacity);
    const int32_t        loops          = spec_fu.mtp_loop_limit;
    const bool           dbg            = env_rules::is_set("ORVEX_MTP_DBG", env);
    bool                 stopped        = false;
    bool                 decode_failed  = false;
    int64_t              prev_win_start = 0;
    std::vector<int32_t> drafts;

    for (int32_t w = 0; w < loops && !stopped; ++w) {
        const int64_t t_win = ggml_time_us();
        // Tokens this call may still add. With a budget of 8 and nothing accepted, room is 7: at
        // most 6 drafts plus the bonus. If all are kept, the next pass finds room 0.
        const int64_t room  = budget - 1 - static_cast<int64_t>(result.accepted.size());
        // A room of 1 would fit the bonus alone, and a window without drafts gains nothing over a
        // plain decode.
        if (room < 2) {
            break;
        }
        if (w == 0) {
            st.pre_loop_ms_sum += ms_between(t_call, t_win);
            st.pre_loop_calls++;
        }
        llama_mtp_set_seq(ctx, seq);

        drafts.clear();
        bool    from_head = false;
        int32_t match     = 0;
        if (spec.ngram_draft >= 1) {
            ngram_route(slot, anchor, first, drafts, match);
        }
        // The external drafter is asked for the full draft_n whatever the room, so its output
        // relies on the cut further down.
        if (drafts.empty() && draft_model.ctx && !draft_disabled) {
            draft_model_draft(drafts, anchor, first, spec.draft_n);
        }
        if (drafts.empty() && !spec.ngram_only && !mtp_head_failed) {
            dre_set_context_stub(slot);
            // One token of the room is reserved for the bonus, so the head spends no steps on
            // drafts that would be cut.
            const int64_t limit = std::min<int64_t>(room - 1, spec.draft_n);
            mtp_head_draft(anchor, static_cast<int32_t>(limit), drafts);
            from_head = !drafts.empty();
        }
        // The anchor takes one row of the batch, hence max_rows - 1: room 7 and 4 rows give a cap
        // of 3. The limit matters even when verification is split into pieces, because a re-decode
        // puts the anchor and all kept drafts into a single batch.
        const int64_t cap = std::min<int64_t>(room - 1, max_rows - 1);
        if (static_cast<int64_t>(drafts.size()) > cap) {
            // A negative cap would turn into a huge size_t, so it is raised to zero first; the
            // drafts are then empty and the loop ends below.
            drafts.resize(static_cast<size_t>(std::max<int64_t>(cap, 0)));
        }
        if (drafts.empty()) {
            break;
        }
        const int64_t t_draft = ggml_time_us();
        const int32_t k       = static_cast<int32_t>(drafts.size());

        // The accepted count keeps sampling seeds consecutive across windows. If the first window
        // commits 3 tokens, its rows used indices n_gen + 2 to n_gen + 4, and row 0 of the next
        // window continues at n_gen + 5.
        const verify_report v =
            mtp_verify_window(rq, anchor, first, drafts, seq, slot, static_cast<int32_t>(result.accepted.size()));
        // Nothing was decoded, so tokens from earlier windows of this call stand. The verifier has
        // set windows_disabled, which makes later calls return at the top.
        if (v.outcome == verify_outcome::snapshot_failed) {
            break;
        }
        // Memory is back at this window's first position. The flag keeps the continuation from
        // being armed after a failed decode.
        if (v.outcome == verify_outcome::verify_failed) {
            decode_failed = true;
            break;
        }
        // Leaves without touching the continuation or printing the totals; the guard still runs,
        // and windows committed earlier in the call stay in the result.
        if (v.outcome == verify_outcome::bonus_unusable) {
            return;
        }
        if (v.outcome == verify_outcome::relay_failed) {
            stopped = true;
            break;
        }
        const int32_t n = v.n_accepted;
        windows_in++;
        st.windows++;
        st.drafted += k;
        st.accepted += n;
        if (n == k) {
            st.full_windows++;
        }
        // The three durations are plain differences of microsecond stamps, unlike the millisecond
        // sums kept elsewhere.
        ngram_window_report(slot, k, n, from_head, match, static_cast<double>(t_draft - t_win),
                            static_cast<double>(v.t_snap_end - t_draft),
                            static_cast<double>(v.t_verify_end - v.t_snap_end));

        // Commit: accepted drafts, then the bonus token.
        bool eog_draft = false;
        // With the anchor at 101 and two drafts kept, the drafts belong to positions 102 and 103
        // and the bonus to 104. The n-gram tables must get the same positions as the result.
        for (int32_t j = 0; j < n; ++j) {
            result.accepted.push_back(drafts[j]);
            if (spec.ngram_draft >= 1) {
                ngram_put(slot, first + 1 + j, drafts[j]);
            }
            // The n-gram tables or the external drafter may propose an end token in mid-window. It
            // is only noted here, and the loop stops once the whole window is committed.
            eog_draft = eog_draft || llama_vocab_is_eog(vocab, drafts[j]);
        }
        result.accepted.push_back(v.bonus);
        if (spec.ngram_draft >= 1) {
            ngram_put(slot, first + 1 + n, v.bonus);
        }
        if (!from_head) {
            std::vector<int32_t> committed(drafts.begin(), drafts.begin() + n);
            committed.push_back(v.bonus);
            draft_model_commit(committed, first);
        }
        const int64_t t_end = ggml_time_us();

        // Must run after the totals above are raised, since it divides by them and prints on their
        // multiples, and before prev_win_start moves on, since it measures from the previous
        // window's start.
        window_lines(w, first, k, n, t_win, t_draft, v, t_end, prev_win_start, dbg);
        prev_win_start = t_win;

        if (eog_draft || (spec_fu.loop_fullonly && n < k)) {
            stopped = true;
            break;
        }
        // Row 0 is the anchor, so row n holds the last kept draft, or the anchor itself when none
        // was kept, and is the row that predicted the bonus.
        llama_mtp_select_row(ctx, n);
        // Skips the anchor and n drafts, landing on the bonus: from 101 with n = 2 to 104, the
        // position it was stored under above.
        first += n + 1;
        anchor = v.bonus;
        if (llama_vocab_is_eog(vocab, anchor)) {
            break;
        }
    }

    // Armed when the loop ended for want of budget, drafts or further windows: the anchor is then
    // decided but not decoded, and pos is where it goes. An end token as anchor leaves stopped
    // false, which is why it is tested again here.
    mtp_continuation.armed = !stopped && !decode_failed && anchor >= 0 && !llama_vocab_is_eog(vocab, anchor);
    mtp_continuation.slot  = slot;
    mtp_continuation.seq   = seq;
    mtp_continuation.token = anchor;
    mtp_continuation.pos   = first;
    if (st.windows >= 1 && st.windows % 16 == 0) {
        std::fprintf(stderr,
                     "[mtp] %lld windows, accepted %lld/%lld drafted (%.2f accepted/window, %.0f%% of drafts), "
                     "~%.2f tokens/window\n",
                     static_cast<long long>(st.windows), static_cast<long long>(st.accepted),
                     static_cast<long long>(st.drafted), static_cast<double>(st.accepted) / st.windows,
                     st.drafted ? 100.0 * st.accepted / st.drafted : 0.0,
                     static_cast<double>(st.accepted) / st.windows + 1);
    }
}

// Runs once for each committed window. Some sums restart when their line is printed, others run on
// for the life of the engine, so a new counter has to be put in the right group.
void gpu_engine::window_lines(int32_t w, int32_t first, int32_t k, int32_t n, int64_t t_win, int64_t t_draft,
                              const verify_report & v, int64_t t_end, int64_t prev_win_start, bool dbg) {
    spec_window_state & st = spec_state;
    if (spec_fu.win_log) {
        std::fprintf(
            stderr,
            "[mtp-win-log] pos0=%d drafted=%d accepted=%d | totals: %lld windows, %lld drafted, %lld accepted\n", first,
            k, n, static_cast<long long>(st.windows), static_cast<long long>(st.drafted),
            static_cast<long long>(st.accepted));
    }
    if (spec_fu.conf_log && spec.conf_tau > 0.0f) {
        std::string line = "[mtp-conf] C";
        char        buf[64];
        for (float c : st.conf_list) {
            std::snprintf(buf, sizeof(buf), " %.4f", c);
            line += buf;
        }
        std::snprintf(buf, sizeof(buf), " | M %d %d | V %.2f D %.2f\n", n, k, ms_between(t_draft, v.t_verify_end),
                      ms_between(t_win, t_draft));
        line += buf;
        std::fputs(line.c_str(), stderr);
    }
    const int32_t every = spec_fu.mtp_win_stats;
    if (every > 0) {
        st.win_n++;
        st.win_drafted += k;
        st.win_accepted += n;
        // Nine buckets: 0 to 7 are exact, and the last one collects 8 and more, which keeps the
        // index inside the array.
        st.win_hist[std::min(n, 8)]++;
        st.ph_pre += 0;
        // Each phase begins at the stamp where the one before it ended, so together they cover the
        // window from t_win to t_end without overlap.
        st.ph_draft += ms_between(t_win, t_draft);
        st.ph_verify += ms_between(t_draft, v.t_verify_end);
        st.ph_accept += ms_between(v.t_verify_end, v.t_accept_end);
        st.ph_fold += ms_between(v.t_accept_end, v.t_fold_end);
        st.ph_post += ms_between(v.t_fold_end, t_end);
        // Start to start includes the loop's own overhead after the previous window.
        // prev_win_start begins at zero in each call, so no gap spans two calls.
        if (w > 0 && prev_win_start > 0) {
            const double gap = ms_between(prev_win_start, t_win);
            st.top_to_top_ms += gap;
            st.top_to_top_n++;
            if (gap > 35.0) {
                st.slow_n++;
                st.slow_ms += gap;
            }
        }
        if (st.win_n >= every) {
            const double N = static_cast<double>(st.win_n);
            std::string  line;
            char         buf[256];
            std::snprintf(
                buf, sizeof(buf),
                "[mtp-win] last %d windows: %.2f drafted, %.2f accepted (%.0f%%), %.2f tokens/window | n_acc hist:",
                every, st.win_drafted / N, st.win_accepted / N,
                st.win_drafted > 0 ? 100.0 * st.win_accepted / st.win_drafted : 0.0, st.win_accepted / N + 1);
            line = buf;
            // Columns run to one past this window's draft length and stop at the last bucket: k =
            // 3 prints 0 to 4, k = 12 prints 0 to 8.
            for (int32_t i = 0; i <= std::min(k + 1, 8); ++i) {
                std::snprintf(buf, sizeof(buf), " %d:%lld", i, static_cast<long long>(st.win_hist[i]));
                line += buf;
            }
            line += "\n";
            std::fputs(line.c_str(), stderr);
            std::fprintf(stderr,
                         "[mtp-win] phases ms/window: pre %.2f | draft %.2f | snap+verify %.2f | accept %.2f | fold "
                         "%.2f | post %.2f\n",
                         st.ph_pre / N, st.ph_draft / N, st.ph_verify / N, st.ph_accept / N, st.ph_fold / N,
                         st.ph_post / N);
            std::fprintf(stderr,
                         "[mtp-win] top-to-top %.2f ms/window (%lld chained), pre-loop %.2f ms/call, slow(>35ms) "
                         "%lld windows %.1f ms\n",
                         st.top_to_top_n ? st.top_to_top_ms / st.top_to_top_n : 0.0,
                         static_cast<long long>(st.top_to_top_n),
                         st.pre_loop_calls ? st.pre_loop_ms_sum / st.pre_loop_calls : 0.0,
                         static_cast<long long>(st.slow_n), st.slow_ms);
            // The pre-loop sums are not restarted with the others, so their printed mean covers
            // every call so far.
            st.win_n       = 0;
            st.win_drafted = st.win_accepted = 0;
            std::fill(std::begin(st.win_hist), std::end(st.win_hist), 0);
            st.ph_pre = st.ph_draft = st.ph_verify = st.ph_accept = st.ph_fold = st.ph_post = 0;
            st.top_to_top_ms = st.slow_ms = 0;
            st.top_to_top_n = st.slow_n = 0;
        }
    }
    // Acceptance by draft position and by window index within a call.
    for (int32_t i = 0; i < std::min(n + 1, k) && i < 32; ++i) {
        // Only judged positions count: the kept drafts and the first refused one. With k = 5 and n
        // = 2, positions 0 to 2 are verified and 0 and 1 accepted; 3 and 4 enter neither count.
        // The ratio is therefore the acceptance at a position given that all earlier drafts
        // agreed.
        st.pos_verified[i]++;
        if (i < n) {
            st.pos_accepted[i]++;
        }
    }
    // The eighth and later windows of a call share the last slot.
    st.chain_windows[std::min(w, 7)]++;
    if (n >= 1) {
        st.chain_d1[std::min(w, 7)]++;
    }
    if (n < k) {
        st.dbg_partial++;
    }
    // Summed with debugging off as well, as are the position and chain counts, so the divisor
    // dbg_timed_windows always matches the sums.
    st.dbg_draft_ms += ms_between(t_win, t_draft);
    st.dbg_snap_ms += ms_between(t_draft, v.t_snap_end);
    st.dbg_verify_ms += ms_between(v.t_snap_end, v.t_verify_end);
    st.dbg_timed_windows++;
    if (!dbg) {
        return;
    }
    if (w > 0 && prev_win_start > 0) {
        st.dbg_window_wall_ms += ms_between(prev_win_start, t_win);
        st.dbg_window_wall_n++;
        if (st.dbg_window_wall_n % 64 == 0) {
            std::fprintf(stderr, "[mtp-win] %.2f ms/window wall (chained windows)\n",
                         st.dbg_window_wall_ms / st.dbg_window_wall_n);
        }
    }
    if (st.windows % 32 == 0) {
        const double W = static_cast<double>(st.dbg_timed_windows);
        std::fprintf(stderr,
                     "[mtp-time] draft %.2f  SNAPSHOT %.2f  verify %.2f  ms/window (plain decode ~24 ms; EXCLUDES the "
                     "post-verify tail - see the mtp-rej and replayssm lines)\n",
                     st.dbg_draft_ms / W, st.dbg_snap_ms / W, st.dbg_verify_ms / W);
        std::fprintf(
            stderr,
            "[mtp-decodes] %lld windows, %lld llama_decode calls = %.2f forwards/window (verify=1, relay=%.2f, "
            "remainder is the TRIGGER decode)%c",
            static_cast<long long>(st.windows), static_cast<unsigned long long>(decode_calls),
            static_cast<double>(decode_calls) / st.windows, static_cast<double>(st.dbg_partial) / st.windows, '\n');
        std::fprintf(stderr,
                     "[mtp-dbg] steps=%lld drafted=%lld accepted=%lld (%.1f%%) tokens/window=%.2f full=%.1f%%\n",
                     static_cast<long long>(st.windows), static_cast<long long>(st.drafted),
                     static_cast<long long>(st.accepted), 100.0 * st.accepted / std::max<int64_t>(st.drafted, 1),
                     static_cast<double>(st.accepted) / std::max<int64_t>(st.windows, 1) + 1,
                     100.0 * st.full_windows / std::max<int64_t>(st.windows, 1));
        std::string line = "[mtp-pos]";
        char        buf[64];
        // Each window fills positions from 0 upwards without holes, so the first zero means no
        // later position has data. It also keeps the division from meeting a zero.
        for (int32_t i = 0; i < 32 && st.pos_verified[i] > 0; ++i) {
            std::snprintf(buf, sizeof(buf), " d%d=%.1f%%(%lld)", i + 1, 100.0 * st.pos_accepted[i] / st.pos_verified[i],
                          static_cast<long long>(st.pos_verified[i]));
            line += buf;
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
    if (st.windows % 128 == 0) {
        std::string line = "[mtp-chain] d1 by chain position:";
        char        buf[64];
        // Window w of a call exists only after window w - 1 was committed, so an empty slot again
        // ends the data.
        for (int32_t i = 0; i < 8 && st.chain_windows[i] > 0; ++i) {
            std::snprintf(buf, sizeof(buf), " w%d=%.1f%%(%lld)", i, 100.0 * st.chain_d1[i] / st.chain_windows[i],
                          static_cast<long long>(st.chain_windows[i]));
            line += buf;
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace quellix
