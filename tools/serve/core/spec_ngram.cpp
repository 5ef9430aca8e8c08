/*
 * Drafts tokens by finding an earlier occurrence of the history's tail and copying what followed
 * it, and learns which draft width pays off. ngram_lookup_in returns the matched length, which
 * ngram_shape_proposal needs, with the same history, count and window, to extend or cut the copy.
 * Separately, proposals queued by ngram_adapt_add_pending are scored as real tokens reach
 * ngram_adapt_observe_state, and ngram_adapt_best_width reads the resulting averages. All state
 * lives in the arguments, so callers must keep one ngram_adapt_state from being used by two
 * threads at once.
 */
#include "spec_ngram.h"

#include <algorithm>
#include <cmath>

namespace quellix {

int32_t ngram_lookup_in(const std::vector<int32_t> & h, int32_t count, int32_t win, std::vector<int32_t> & out) {
    out.clear();
    const int64_t n  = static_cast<int64_t>(h.size());
    const int64_t lo = std::max<int64_t>(n - win, 0);
    if (n == 0 || count < 1) {
        return 0;
    }
    // Longer tails are tried first as the stronger evidence. For 1 2 3 9 1 2 3 the tail 1 2 3
    // matches at index 0, the copy is just 9, and 3 is returned.
    for (int32_t j = 3; j >= 1; --j) {
        if (n <= j) {
            continue;
        }
        const int32_t * pat = h.data() + (n - j);
        for (int64_t s = n - j - 1; s >= lo; --s) {
            if (!std::equal(pat, pat + j, h.data() + s)) {
                continue;
            }
            // The latest match: copy what followed it, never into the tail.
            for (int64_t i = s + j; i < n - j && static_cast<int32_t>(out.size()) < count; ++i) {
                out.push_back(h[static_cast<size_t>(i)]);
            }
            // Only the latest match counts for each length. If it overlaps the tail, nothing is
            // copied and a shorter tail is tried; a run of one repeated token thus ends with 0.
            break;
        }
        if (!out.empty()) {
            return j;
        }
    }
    return 0;
}

void ngram_shape_proposal(const std::vector<int32_t> & h, int32_t match, int32_t count, int32_t win,
                          std::vector<int32_t> & proposal) {
    const int64_t n = static_cast<int64_t>(h.size());
    const int64_t j = match;
    if (proposal.empty() || j < 1 || n <= j || count < 1) {
        return;
    }
    const int64_t   lo     = std::max<int64_t>(n - win, 0);
    const int32_t * pat    = h.data() + (n - j);
    int64_t         latest = -1;
    for (int64_t s = n - j - 1; s >= lo; --s) {
        if (!std::equal(pat, pat + j, h.data() + s)) {
            continue;
        }
        if (latest < 0) {
            // The lookup's match: its copy ended at the tail when it holds
            // every token from there up to the tail.
            latest                 = s;
            const int64_t distance = n - j - s;
            // The copy stopped at the tail and not at count, so the text is taken to repeat with
            // this distance as its period. For 1 2 3 9 1 2 3 the distance is 4, and with a count
            // of 6 the proposal 9 grows to 9 1 2 3 9 1, its last two tokens read from the proposal
            // itself.
            if (static_cast<int64_t>(proposal.size()) == distance - j &&
                static_cast<int64_t>(proposal.size()) < count) {
                for (int64_t i = static_cast<int64_t>(proposal.size()); i < count; ++i) {
                    const int64_t src = n + i - distance;  // the token one period earlier
                    proposal.push_back(src < n ? h[static_cast<size_t>(src)] : proposal[static_cast<size_t>(src - n)]);
                }
            }
            continue;
        }
        // An older occurrence: where its continuation is known and differs,
        // the proposal ends (one token is always kept).
        for (int64_t i = 0; i < static_cast<int64_t>(proposal.size()) && s + j + i < n; ++i) {
            // If the proposal is 9 1 2 3 and an older occurrence was followed by 9 1 5, only 9 1
            // remains, since the history disagrees from there on.
            if (h[static_cast<size_t>(s + j + i)] != proposal[static_cast<size_t>(i)]) {
                proposal.resize(static_cast<size_t>(std::max<int64_t>(i, 1)));
                break;
            }
        }
        if (proposal.size() == 1) {
            break;
        }
    }
}

double ngram_adapt_verify_cost(const ngram_adapt_state & st, double width) {
    const long i = std::lround(width);
    // A measured mean is used once three samples exist for the rounded width. Until then the table
    // is interpolated: width 6 lies halfway between 4 and 8 and gives 36615.
    if (i >= 0 && i <= ngram_adapt_state::k_max_len && st.verify_cost_count[i] >= 3) {
        return st.verify_cost_sum[i] / st.verify_cost_count[i];
    }
    static const double xs[] = { 1, 4, 8, 12, 16, 20, 24, 32 };
    static const double ys[] = { 28640, 30570, 42660, 43710, 45410, 46480, 50020, 53420 };
    if (width <= 1) {
        return ys[0];
    }
    if (width > 32) {
        return 53420;
    }
    for (int k = 1; k < 8; ++k) {
        if (width <= xs[k]) {
            const double f = (width - xs[k - 1]) / (xs[k] - xs[k - 1]);
            return ys[k - 1] + f * (ys[k] - ys[k - 1]);
        }
    }
    return ys[7];
}

int32_t ngram_adapt_best_width(const ngram_adapt_state & st, int32_t max_len, int32_t min_obs) {
    if (st.head_count == 0 || max_len <= 0) {
        return 0;
    }
    // The yield without a draft is the mark to beat, so 0 means that no sufficiently observed
    // width did better. The comparison is strict, and a tie goes to the narrower width.
    double        best  = st.head_yield_sum / st.head_count;
    int32_t       dstar = 0;
    const int32_t top   = std::min(max_len, ngram_adapt_state::k_max_len);
    for (int32_t d = 1; d <= top; ++d) {
        if (st.obs_count[d - 1] < min_obs) {
            continue;
        }
        const double y = st.yield_sum[d - 1] / st.obs_count[d - 1];
        if (y > best) {
            best  = y;
            dstar = d;
        }
    }
    return dstar;
}

void ngram_adapt_add_pending(ngram_adapt_state & st, const std::vector<int32_t> & proposal, int32_t position) {
    ngram_pending_prediction p;
    p.tokens   = proposal;
    p.position = position;
    st.pending.push_back(std::move(p));
    // The oldest predictions are dropped unscored, which bounds the work done for each observed
    // token.
    while (st.pending.size() > 64) {
        st.pending.pop_front();
    }
}

void ngram_adapt_observe_state(ngram_adapt_state & st, int32_t token, float decay) {
    if (st.pending.empty()) {
        return;
    }
    const double snap_mean = st.windows > 0 ? st.snapshot_time_sum / st.windows : 0.0;
    for (auto it = st.pending.begin(); it != st.pending.end();) {
        ngram_pending_prediction & p   = *it;
        const uint64_t             len = p.tokens.size();
        if (p.cursor < len) {
            // Hits count only up to the first mismatch, but the cursor moves on, so a proposal
            // resolves after as many tokens as it holds. Proposal 5 6 7 8 against 5 6 9 8 scores 2
            // hits.
            if (p.broken || p.tokens[p.cursor] != token) {
                p.broken = true;
            } else {
                p.hits++;
            }
            p.cursor++;
        }
        if (p.cursor < len) {
            ++it;
            continue;
        }
        const int32_t top = std::min<int32_t>(static_cast<int32_t>(len), ngram_adapt_state::k_max_len);
        // One outcome scores every width up to the proposal's length. With 2 hits out of 4, widths
        // 1 to 4 are credited with 2, 3, 3 and 3 tokens, each divided by its own cost.
        for (int32_t L = 1; L <= top; ++L) {
            const double c = ngram_adapt_verify_cost(st, L + 1);
            if (c + snap_mean > 1) {
                // Sum and count shrink by the same factor, so the mean stands while older outcomes
                // lose weight: at 0.8, 10 over 5 becomes 8 over 4.
                if (decay < 1.0f) {
                    st.yield_sum[L - 1] *= decay;
                    st.obs_count[L - 1] *= decay;
                }
                st.yield_sum[L - 1] += (std::min(p.hits, L) + 1) / (c + snap_mean);
                st.obs_count[L - 1] += 1;
            }
        }
        st.hits_sum += p.hits;
        st.resolved++;
        // Positions fall into 16 buckets of 64, so 130 goes to bucket 2; those outside the range
        // still count in the totals.
        if (p.position >= 0 && p.position <= 1023) {
            st.bucket_hits[p.position / 64] += p.hits;
            st.bucket_counts[p.position / 64]++;
        }
        if (p.hits == 0) {
            st.zero_hit++;
        }
        it = st.pending.erase(it);
    }
}

}  // namespace quellix
