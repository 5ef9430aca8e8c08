// Token sampling: the host sampler over a row's logits, and the policy that
// decides whether greedy rows are sampled by the library's backend sampler.
#pragma once

#include "env_rules.h"

#include <cstdint>
#include <string>

namespace quellix {

// Chooses one token from n_vocab logits: greedy below temperature 1e-6 (or NaN)
// or with top_k 1; otherwise temperature, top-k, top-p and min-p, then a draw
// from a 64-bit Mersenne Twister seeded with `seed`. Reads the logits only;
// scratch space is per thread. Returns a token in [0, n_vocab), or 0 when
// n_vocab is below 1.
int32_t sample_host(const float * logits, int32_t n_vocab, int32_t top_k, uint64_t seed, float temperature, float top_p,
                    float min_p);

// Index of the largest of n values; equal maxima go to the lowest index.
// 0 when n is below 2.
int32_t argmax_lowest(const float * values, int32_t n);

// The backend-argmax policy, as a pure decision: whether greedy rows may be
// sampled by a greedy chain attached in the library. n_seq_max is the context's
// sequence count, n_ubatch and prefill_ubatch the process-wide micro-batch
// sizes. `message` receives the line to print when the policy is off by default
// (empty when nothing is to be printed).
bool backend_argmax_decide(uint32_t n_seq_max, int32_t n_ubatch, int32_t prefill_ubatch, std::string * message,
                           const env_rules::lookup_fn & env = env_rules::process_lookup);

}  // namespace quellix
