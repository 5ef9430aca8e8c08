// The engine's side of n-gram drafting: per-slot histories kept by sequence
// position, the route a window takes through them, and the statistics that
// adaptive routing learns from.
#include "gpu_engine.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace quellix {

// Growth happens on demand, and a new slot starts with zeroed statistics. The slot must not be
// negative: -1 would cast to the largest size_t, wrap to a resize to 0 and then index past the
// end, which is why the callers test it first. A call for a higher slot can resize the container,
// so take the reference again after one.
ngram_adapt_state & gpu_engine::ngram_adapt_of(int32_t slot) {
    if (ngram_adapt.size() <= static_cast<size_t>(slot)) {
        ngram_adapt.resize(static_cast<size_t>(slot) + 1);
    }
    return ngram_adapt[static_cast<size_t>(slot)];
}

// A slot without a record is skipped rather than created: proposals are queued through
// `ngram_adapt_of`, so such a slot has none waiting for this token.
void gpu_engine::ngram_adapt_observe(int32_t slot, int32_t token) {
    if (slot < 0 || static_cast<size_t>(slot) >= ngram_adapt.size()) {
        return;
    }
    ngram_adapt_observe_state(ngram_adapt[static_cast<size_t>(slot)], token, spec.ngram_decay);
}

int32_t gpu_engine::ngram_adapt_best_width(int32_t slot, int32_t max_len) {
    if (slot < 0 || static_cast<size_t>(slot) >= ngram_adapt.size()) {
        return 0;
    }
    // The qualifier is needed, because inside the class the bare name finds this member instead of
    // the free function.
    return quellix::ngram_adapt_best_width(ngram_adapt[static_cast<size_t>(slot)], max_len, spec.ngram_minobs);
}

// Appends at the end of the kept history without checking positions; `ngram_put` is the entry that
// lines a token up with its position first. A positive `ngram_stride` also makes this the place
// where proposals are queued for scoring.
void gpu_engine::ngram_append(int32_t slot, const int32_t * tokens, int32_t count) {
    if (slot < 0 || count <= 0 || !tokens) {
        return;
    }
    if (ngram_histories.size() <= static_cast<size_t>(slot)) {
        ngram_histories.resize(static_cast<size_t>(slot) + 1);
        ngram_base.resize(static_cast<size_t>(slot) + 1, 0);
    }
    auto &               h      = ngram_histories[static_cast<size_t>(slot)];
    const bool           adapt  = spec.ngram_adapt != 0;
    const int32_t        lookup = spec.ngram_maxlen > 0 ? spec.ngram_maxlen : spec.draft_n;
    std::vector<int32_t> proposal;
    for (int32_t i = 0; i < count; ++i) {
        if (adapt) {
            // Must run before this token's own lookup below. A proposal made after the push
            // predicts the tokens that follow, so it has to meet the next token first, not the one
            // it was built from.
            ngram_adapt_observe(slot, tokens[i]);
        }
        h.push_back(tokens[i]);
        // With a stride of 4, a proposal is queued when the history reaches 4, 8, 12 tokens and so
        // on. The test for at least 1 also keeps the modulo from dividing by zero.
        if (adapt && spec.ngram_stride >= 1 && h.size() % static_cast<size_t>(spec.ngram_stride) == 0) {
            const int32_t m = ngram_lookup_in(h, lookup, spec.ngram_win, proposal);
            if (m >= spec.ngram_min_match && !proposal.empty()) {
                ngram_adapt_add_pending(ngram_adapt_of(slot), proposal, static_cast<int32_t>(h.size()));
            }
        }
    }
    // Keep the searched window; trim once the history is twice as long.
    const size_t win = static_cast<size_t>(spec.ngram_win);
    // Trimming at twice the window makes the move of the kept tokens rare. With a window of 2048,
    // the 4097th token drops the oldest 2049; adding 2049 to the base keeps base plus index equal
    // to the sequence position, which `ngram_put` relies on.
    if (h.size() > 2 * win) {
        const size_t drop = h.size() - win;
        h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
        ngram_base[static_cast<size_t>(slot)] += static_cast<int32_t>(drop);
    }
}

// Afterwards the history ends with `token` at `pos`, so base plus size is `pos` + 1. With base 100
// and 10 tokens held, the end is 110: putting at 110 appends, at 105 cuts the tail, and at 112 or
// 99 starts over from that position.
void gpu_engine::ngram_put(int32_t slot, int32_t pos, int32_t token) {
    if (slot < 0 || pos < 0) {
        return;
    }
    if (ngram_histories.size() <= static_cast<size_t>(slot)) {
        ngram_histories.resize(static_cast<size_t>(slot) + 1);
        ngram_base.resize(static_cast<size_t>(slot) + 1, 0);
    }
    auto &        h    = ngram_histories[static_cast<size_t>(slot)];
    int32_t &     base = ngram_base[static_cast<size_t>(slot)];
    const int64_t end  = static_cast<int64_t>(base) + static_cast<int64_t>(h.size());
    if (pos < base || pos > end) {
        // Before the kept window or after a gap: the history restarts here.
        h.clear();
        base = pos;
    } else if (pos < end) {
        // The token put is the sequence's newest: whatever the history holds
        // after it belongs to a sequence that no longer exists (the slot
        // reused a cached prefix, or a window's drafts were rejected). The
        // same token already there is kept, not observed a second time.
        if (h[static_cast<size_t>(pos - base)] == token) {
            // In the example of base 100 and position 105, six tokens stay and the one at 105
            // remains last. Returning here also skips the lookup and trim in `ngram_append`.
            h.resize(static_cast<size_t>(pos - base) + 1);
            return;
        }
        h.resize(static_cast<size_t>(pos - base));
    }
    // The slot's entries already exist, so this call does not resize the outer containers; it may
    // trim the history and advance the base itself.
    ngram_append(slot, &token, 1);
}

int32_t gpu_engine::ngram_lookup(int32_t slot, int32_t anchor, int32_t count, std::vector<int32_t> & out) {
    out.clear();
    if (slot < 0 || static_cast<size_t>(slot) >= ngram_histories.size() ||
        ngram_histories[static_cast<size_t>(slot)].empty()) {
        return 0;
    }
    const auto & h = ngram_histories[static_cast<size_t>(slot)];
    // The flag is in the engine's `spec_state`, not in a per-slot record, so one mismatch in one
    // slot silences the message for the others too. The lookup still runs after the warning.
    if (h.back() != anchor && !spec_state.ngram_desync_warned) {
        spec_state.ngram_desync_warned = true;
        std::fprintf(stderr,
                     "[ngram] RING DESYNC: h.back()=%d but anchor=%d -- lookups are matching a stream that never "
                     "existed\n",
                     h.back(), anchor);
    }
    return ngram_lookup_in(h, count, spec.ngram_win, out);
}

// Steps run in a fixed order: put the anchor, look up, shape, pad, apply the length limits, then
// let the learned yields choose a width. `drafts` stays empty unless the final match reaches
// `ngram_min_match`; `match` is set either way, and `ngram_window_report` uses it to tell which
// source the window belongs to.
void gpu_engine::ngram_route(int32_t slot, int32_t anchor, int32_t first_pos, std::vector<int32_t> & drafts,
                             int32_t & match) {
    spec_window_state & st = spec_state;
    drafts.clear();
    match = 0;
    if (!st.ngram_settings_printed) {
        st.ngram_settings_printed = true;
        std::fprintf(stderr,
                     "[ngram] resolved: min_match=%d win=%d pad=%d min_chain=%d max_chain=%d draft_n=%d tau=%.2f\n",
                     spec.ngram_min_match, spec.ngram_win, spec.ngram_pad, spec.ngram_minlen, spec.ngram_maxlen,
                     spec.draft_n, spec.margin_tau);
    }
    // The history holds the sequence by position; the anchor goes at the
    // window's first position, so the lookup runs on a history that ends
    // with it (a processed row that repeats it later changes nothing).
    ngram_put(slot, first_pos, anchor);
    std::vector<int32_t> proposal;
    const int32_t        count = spec.ngram_maxlen > 0 ? spec.ngram_maxlen : spec.draft_n;
    int32_t              m     = ngram_lookup(slot, anchor, count, proposal);
    // A verify row costs a good part of a plain decode on a CPU: draft around
    // a cycle in one window, and short where the history branches.
    if (m >= 1 && !proposal.empty()) {
        ngram_shape_proposal(ngram_histories[static_cast<size_t>(slot)], m, count, spec.ngram_win, proposal);
    }
    // Repeats the last token up to `draft_n`, before the length limits are tested. A proposal of 3
    // with `draft_n` 8 becomes 8 long and so passes a minimum of 4 that it would otherwise fail.
    if (spec.ngram_pad != 0 && !proposal.empty()) {
        while (static_cast<int32_t>(proposal.size()) < spec.draft_n) {
            proposal.push_back(proposal.back());
        }
    }
    // Zeroing the match is enough to reject the proposal, since the parsed `ngram_min_match` is at
    // least 1.
    if (spec.ngram_minlen >= 1 && static_cast<int32_t>(proposal.size()) < spec.ngram_minlen) {
        m = 0;
    }
    // The lookup already kept to this limit, so the cut matters after padding: with `draft_n` 32
    // and a maximum of 24, the padded 32 tokens go back to 24.
    if (spec.ngram_maxlen >= 1 && static_cast<int32_t>(proposal.size()) > spec.ngram_maxlen) {
        proposal.resize(static_cast<size_t>(spec.ngram_maxlen));
    }
    if (spec.ngram_adapt != 0 && slot >= 0) {
        ngram_adapt_state & a = ngram_adapt_of(slot);
        // Queued at full length, before the width is chosen, so longer lengths and declined
        // proposals are still scored against the tokens that follow. With a positive stride
        // `ngram_append` does the queuing instead.
        if (spec.ngram_stride == 0 && m >= spec.ngram_min_match && !proposal.empty()) {
            ngram_adapt_add_pending(a, proposal, first_pos);
        }
        const int32_t best = proposal.empty() ? 0
                                              : quellix::ngram_adapt_best_width(
                                                    a, static_cast<int32_t>(proposal.size()), spec.ngram_minobs);
        // A proposal of 12 with a best width of 5 is drafted as its first 5 tokens. With no
        // winning width the match becomes 0, which leaves `drafts` empty and has the window
        // reported under the other source.
        if (best > 0) {
            proposal.resize(static_cast<size_t>(best));
            a.routed++;
        } else {
            a.declined++;
            m = 0;
        }
    }
    match = m;
    if (m >= spec.ngram_min_match && !proposal.empty()) {
        drafts = std::move(proposal);
    }
}

// Gives the n-gram route something to beat when `mtp_head_present` is false; while the other
// source has no observation, the best width is always 0. A plain decode counts as one token, so
// 20000 us adds 0.00005 tokens per us.
void gpu_engine::ngram_plain_baseline(int32_t slot, double decode_us) {
    if (mtp_head_present || slot < 0 || decode_us <= 1) {
        return;
    }
    ngram_adapt_state & a = ngram_adapt_of(slot);
    // Sum and count shrink by the same factor, so their ratio stays a mean while older decodes
    // lose weight.
    if (spec.ngram_decay < 1.0f) {
        a.head_yield_sum *= spec.ngram_decay;
        a.head_count *= spec.ngram_decay;
    }
    a.head_yield_sum += 1.0 / decode_us;
    a.head_count += 1;
}

// Takes a finished window with `k` drafted and `n` accepted tokens. The first half keeps
// engine-wide counters for the debug line; the second feeds the slot's adaptive record and runs
// only when `ngram_adapt` is on.
void gpu_engine::ngram_window_report(int32_t slot, int32_t k, int32_t n, bool from_head, int32_t match, double draft_us,
                                     double snap_us, double verify_us) {
    spec_window_state & st = spec_state;
    if (spec.ngram_draft >= 1) {
        st.ng_windows++;
        // `ngram_route` returns 0 for a declined proposal, so those windows are counted here with
        // the other source.
        if (match < spec.ngram_min_match) {
            st.ng_head_windows++;
            st.ng_head_accepted += n;
        } else {
            st.ng_route_windows++;
            st.ng_route_accepted += n;
            st.ng_route_drafts += k;
            if (k < spec.draft_n) {
                st.ng_short++;
            }
        }
        if (env_rules::is_set("ORVEX_MTP_DBG", env) && st.ng_windows % 32 == 0) {
            const double nw = static_cast<double>(st.ng_route_windows);
            const double hw = static_cast<double>(st.ng_head_windows);
            std::fprintf(stderr,
                         "[ngram] windows=%lld match%d=%.3f | ngram-route %lld win %.2f acc/win chain %.2f wide %.0f%% "
                         "short | head-route %lld win %.2f acc/win\n",
                         static_cast<long long>(st.ng_windows), spec.ngram_min_match, nw / st.ng_windows,
                         static_cast<long long>(st.ng_route_windows), nw ? st.ng_route_accepted / nw : 0.0,
                         nw ? st.ng_route_drafts / nw : 0.0, nw ? 100.0 * st.ng_short / nw : 0.0,
                         static_cast<long long>(st.ng_head_windows), hw ? st.ng_head_accepted / hw : 0.0);
        }
    }
    if (spec.ngram_adapt == 0 || slot < 0) {
        return;
    }
    ngram_adapt_state & a     = ngram_adapt_of(slot);
    // One row more than the drafts, as the anchor is decoded too. The arrays end at index 32, so a
    // window of 32 drafts has width 33 and is left out of the verify costs.
    const int32_t       width = k + 1;
    if (width <= ngram_adapt_state::k_max_len) {
        a.verify_cost_sum[width] += verify_us;
        a.verify_cost_count[width]++;
    }
    a.windows++;
    a.snapshot_time_sum += snap_us;
    if (k >= 1 && from_head) {
        a.head_drafts += k;
        a.head_draft_time_sum += draft_us;
        const double total = snap_us + draft_us + verify_us;
        if (total > 1) {
            if (spec.ngram_decay < 1.0f) {
                a.head_yield_sum *= spec.ngram_decay;
                a.head_count *= spec.ngram_decay;
            }
            // The window yields the accepted drafts plus one more token: 2 accepted in 30000 us
            // gives 3 / 30000, or 0.1 tokens per ms. The guard on `total` keeps a near-zero time
            // from dominating the mean.
            a.head_yield_sum += (n + 1) / total;
            a.head_count += 1;
        }
    }
    // Counts routing decisions, not windows. The test for a positive count is needed because 0 %
    // 64 is 0 and would print before the first decision.
    const int32_t rd = a.routed + a.declined;
    if (env_rules::is_set("ORVEX_MTP_DBG", env) && rd > 0 && rd % 64 == 0) {
        auto q = [](double a_, double b_) { return b_ != 0 ? a_ / b_ : 0.0; };
        std::fprintf(stderr,
                     "[ngram-adapt] routed=%ld declined=%ld (%.0f%%) best_d=%d head_yld=%.3f tok/ms\n"
                     "              prefix mean=%.2f zero=%.0f%% (n=%ld) | V(2)=%.0f V(9)=%.0f V(17)=%.0fus | "
                     "yld1=%.3f yld8=%.3f yld16=%.3f\n",
                     static_cast<long>(a.routed), static_cast<long>(a.declined), 100.0 * q(a.routed, rd),
                     ngram_adapt_best_width(slot, 32), 1000.0 * q(a.head_yield_sum, a.head_count),
                     q(a.hits_sum, a.resolved), 100.0 * q(a.zero_hit, a.resolved), static_cast<long>(a.resolved),
                     ngram_adapt_verify_cost(a, 2), ngram_adapt_verify_cost(a, 9), ngram_adapt_verify_cost(a, 17),
                     1000.0 * q(a.yield_sum[0], a.obs_count[0]), 1000.0 * q(a.yield_sum[7], a.obs_count[7]),
                     1000.0 * q(a.yield_sum[15], a.obs_count[15]));
        std::string line = "[ngram-pos] prefix by ABSOLUTE token position:";
        char        buf[64];
        // Prints 10 of the 16 buckets, each labelled with its first position: p64 covers 64 to
        // 127, and the last, p576, ends at 639.
        for (int b = 0; b < 10; ++b) {
            std::snprintf(buf, sizeof(buf), " p%d=%.2f(%ld)", b * 64, q(a.bucket_hits[b], a.bucket_counts[b]),
                          static_cast<long>(a.bucket_counts[b]));
            line += buf;
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace quellix
