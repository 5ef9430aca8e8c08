// N-gram drafting for the speculative windows: the lookup over a slot's token
// history, and the adaptive routing record that learns, per slot, whether an
// n-gram proposal of a given length would earn more tokens per microsecond than
// the model's own draft source.
//
// Everything here is plain data and pure functions over it; the engine owns one
// history and one `ngram_adapt_state` per slot and calls these on the main
// thread only (engine step and windows), so nothing is locked. The caller owns
// every vector passed in; nothing is kept beyond a call.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace quellix {

// A proposal waiting to be compared with the tokens that actually follow.
struct ngram_pending_prediction {
    std::vector<int32_t> tokens;        // the proposal
    int32_t              position = 0;  // window's first position, or history length when made by an append
    int32_t              hits     = 0;  // proposal tokens that matched so far
    uint64_t             cursor   = 0;  // index of the next proposal token to compare
    bool                 broken   = false;
};

// Per-slot routing statistics; every field starts at zero.
struct ngram_adapt_state {
    static constexpr int                 k_max_len = 32;
    std::deque<ngram_pending_prediction> pending;   // at most 64
    double  yield_sum[k_max_len]             = {};  // [L-1]: decayed tokens/us had L tokens been drafted
    double  obs_count[k_max_len]             = {};  // [L-1]: decayed observation count
    double  head_yield_sum                   = 0;   // decayed tokens/us of the other draft source
    double  head_count                       = 0;
    double  verify_cost_sum[k_max_len + 1]   = {};  // [width]: us spent in verify decodes of that width
    int32_t verify_cost_count[k_max_len + 1] = {};
    double  snapshot_time_sum                = 0;  // us taking the recurrent snapshot
    int32_t windows                          = 0;
    double  head_draft_time_sum              = 0;
    int32_t head_drafts                      = 0;
    int32_t routed                           = 0;
    int32_t declined                         = 0;
    double  hits_sum                         = 0;
    int32_t resolved                         = 0;
    double  bucket_hits[16]                  = {};  // by position bucket of 64 (0..1023)
    int32_t bucket_counts[16]                = {};
    int32_t zero_hit                         = 0;
};

// Looks for the latest earlier place where the last 3 (else 2, else 1) tokens
// of `h` occurred within its last `win` tokens and copies what followed them
// there into `out` (cleared first; at most `count` tokens, never reaching into
// the matched tail). Returns the match length, 0 for none.
int32_t ngram_lookup_in(const std::vector<int32_t> & h, int32_t count, int32_t win, std::vector<int32_t> & out);

// Shapes a proposal that `ngram_lookup_in` made from a match of `match` tokens
// (1..3) over the same `h`, `win` and `count`, in two steps:
// - a proposal that stopped at the matched tail (shorter than `count`) goes on
//   around the cycle: the output is taken to repeat with the distance between
//   the tail and its latest earlier match, up to `count` tokens;
// - it is cut before the first token where an older occurrence of the tail
//   (within `win`) went on differently, keeping at least one token, so that a
//   branch the history has seen both ways is drafted short.
// Does nothing to an empty proposal or with a match below 1.
void ngram_shape_proposal(const std::vector<int32_t> & h, int32_t match, int32_t count, int32_t win,
                          std::vector<int32_t> & proposal);

// Microseconds of a verify decode of `width` rows: the slot's measured mean
// once a width was seen 3 times, else a built-in curve.
double ngram_adapt_verify_cost(const ngram_adapt_state & st, double width);

// The proposal length (1..min(max_len, 32)) whose observed yield beats the
// other source's strictly and most, given `min_obs` observations; 0 for none,
// and 0 while the other source has no observation.
int32_t ngram_adapt_best_width(const ngram_adapt_state & st, int32_t max_len, int32_t min_obs);

// Compares every pending proposal with the token that came and resolves those
// that are complete into the yield statistics. `decay` in (0, 1]; 1 is none.
void ngram_adapt_observe_state(ngram_adapt_state & st, int32_t token, float decay);

// Queues a proposal (copy) and drops the oldest beyond 64.
void ngram_adapt_add_pending(ngram_adapt_state & st, const std::vector<int32_t> & proposal, int32_t position);

}  // namespace quellix
