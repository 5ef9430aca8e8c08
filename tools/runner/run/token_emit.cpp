// Token emission, shared by every decode road: the piece to standard output,
// or into the turn's text and records for the JSON line, and the token's
// probability those records carry.
#include "run_state.h"

#include <algorithm>
#include <cmath>

void emit_token(const run_ctx & rc, turn_state & ts, llama_token token, float prob, bool flush_always) {
    char      buf[128];
    const int n = llama_token_to_piece(rc.vocab, token, buf, sizeof(buf), 0, true);
    if (n <= 0) {
        return;
    }
    const std::string text = ts.utf8.push(buf, (size_t) n);
    if (rc.opts.json) {
        ts.text += text;
        ts.records.push_back({ token, text, prob });
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    if (rc.opts.interactive || flush_always) {
        fflush(stdout);
    }
}

float token_probability(const run_ctx & rc, llama_token token) {
    const float * logits = llama_get_logits_ith(rc.ctx, -1);
    if (!logits || token < 0 || token >= rc.n_vocab) {
        return 0.0f;
    }
    float mx = logits[0];
    for (int32_t i = 1; i < rc.n_vocab; ++i) {
        mx = std::max(mx, logits[i]);
    }
    double sum = 0.0;
    for (int32_t i = 0; i < rc.n_vocab; ++i) {
        sum += std::exp((double) logits[i] - mx);
    }
    return sum > 0.0 ? (float) (std::exp((double) logits[token] - mx) / sum) : 0.0f;
}
