// Speculative decode modes over plain decoding: each round drafts on sequence
// 0 with ordinary one-token decodes, removes those positions again and
// verifies the drafts in one batch with the caller's sampler chain, so the
// kept tokens are exactly what the chain picks token by token.
#include "orvex_spec.h"

#include "orvex_hw.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

llama_token argmax_last(llama_context * ctx, const llama_vocab * vocab) {
    const float * logits = llama_get_logits_ith(ctx, -1);
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    if (logits == nullptr || n_vocab < 1) {
        return -1;
    }
    return (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
}

// One row at an explicit position of sequence 0, with logits.
int32_t decode_one(llama_context * ctx, llama_token tok, llama_pos pos) {
    llama_batch b = llama_batch_init(1, 0, 1);
    b.token[0]     = tok;
    b.pos[0]       = pos;
    b.n_seq_id[0]  = 1;
    b.seq_id[0][0] = 0;
    b.logits[0]    = 1;
    b.n_tokens     = 1;
    const int32_t rc = llama_decode(ctx, b);
    llama_batch_free(b);
    return rc;
}

bool can_roll_back(llama_context * ctx) {
    const llama_model * model = llama_get_model(ctx);
    return llama_get_memory(ctx) != nullptr && !llama_model_is_recurrent(model) && !llama_model_is_hybrid(model);
}

void print_stats(const char * tag, const orvex_spec_stats & s) {
    if (!g_orvex_debug) {
        return;
    }
    fprintf(stderr, "[%s] %lld rounds, %lld drafted, %lld accepted (%.1f%% acceptance; drafted by plain decoding)\n", tag,
            (long long) s.rounds, (long long) s.drafted, (long long) s.accepted,
            s.drafted > 0 ? 100.0 * (double) s.accepted / (double) s.drafted : 0.0);
}

}  // namespace

int32_t orvex_spec_round(llama_context * ctx, llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                         llama_pos n_past, int32_t n_draft, std::vector<llama_token> & out, orvex_spec_stats * stats) {
    out.clear();
    if (ctx == nullptr || chain == nullptr || vocab == nullptr || n_past < 0) {
        return -1;
    }
    // The verify batch holds `last` and the drafts: it must fit the context's
    // batch and the positions left in the sequence.
    const int32_t batch_room = (int32_t) llama_n_batch(ctx) - 1;
    const int32_t seq_room   = (int32_t) llama_n_ctx_seq(ctx) - (int32_t) n_past - 1;
    n_draft = std::min({ n_draft, batch_room, seq_room });
    if (!can_roll_back(ctx)) {
        n_draft = 0;
    }

    std::vector<llama_token> drafts;
    llama_token cur = last;
    for (int32_t j = 0; j < n_draft; ++j) {
        if (decode_one(ctx, cur, n_past + j) != 0) {
            break;
        }
        const llama_token d = argmax_last(ctx, vocab);
        if (d < 0) {
            break;
        }
        drafts.push_back(d);
        if (llama_vocab_is_eog(vocab, d)) {
            break;
        }
        cur = d;
    }
    if (n_draft > 0 && !llama_memory_seq_rm(llama_get_memory(ctx), 0, n_past, -1)) {
        return -1;
    }

    if (drafts.empty()) {
        if (decode_one(ctx, last, n_past) != 0) {
            return -1;
        }
        out.push_back(llama_sampler_sample(chain, ctx, -1));
        if (stats) {
            stats->rounds++;
        }
        return 1;
    }

    const int32_t k = (int32_t) drafts.size();
    llama_batch b = llama_batch_init(k + 1, 0, 1);
    for (int32_t j = 0; j <= k; ++j) {
        b.token[j]     = j == 0 ? last : drafts[j - 1];
        b.pos[j]       = n_past + j;
        b.n_seq_id[j]  = 1;
        b.seq_id[j][0] = 0;
        b.logits[j]    = 1;
    }
    b.n_tokens = k + 1;
    const int32_t rc = llama_decode(ctx, b);
    llama_batch_free(b);
    if (rc != 0) {
        return -1;
    }

    int32_t matched = 0;
    bool    ended   = false;
    for (int32_t j = 0; j < k; ++j) {
        const llama_token t = llama_sampler_sample(chain, ctx, j);
        out.push_back(t);
        if (t != drafts[j]) {
            break;
        }
        ++matched;
        if (llama_vocab_is_eog(vocab, t)) {
            ended = true;
            break;
        }
    }
    if (matched == k && !ended) {
        out.push_back(llama_sampler_sample(chain, ctx, k));
    }
    // Keep `last` and every kept token but the final one, which the next round
    // decodes.
    llama_memory_seq_rm(llama_get_memory(ctx), 0, n_past + (llama_pos) out.size(), -1);
    if (stats) {
        stats->rounds++;
        stats->drafted += k;
        stats->accepted += matched;
    }
    return (int32_t) out.size();
}

void orvex_self_spec_init(orvex_self_spec_state * state, orvex_moe_optimizer * opt, int32_t n_drafts) {
    if (state == nullptr) {
        return;
    }
    *state          = orvex_self_spec_state{};
    state->n_drafts = n_drafts;
    state->enabled  = opt != nullptr && n_drafts >= 1;
}

void orvex_cached_spec_init(orvex_cached_spec_state * state, int32_t m) {
    if (state == nullptr) {
        return;
    }
    *state         = orvex_cached_spec_state{};
    state->m       = m;
    state->enabled = m >= 1;
}

void orvex_twotier_init(orvex_twotier_state * state, int32_t m, int32_t n) {
    if (state == nullptr) {
        return;
    }
    *state         = orvex_twotier_state{};
    state->m       = m;
    state->n       = n;
    state->enabled = m >= 1 && n >= 1;
}

int32_t orvex_twotier_generate(orvex_twotier_state * state, orvex_moe_optimizer *, llama_context * ctx,
                               llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                               std::vector<llama_token> & out) {
    out.clear();
    if (state == nullptr || !state->enabled) {
        return -1;
    }
    // Tier one drafts n cycles of m tokens; tier two verifies them together.
    const int64_t n_draft = (int64_t) state->m * state->n;
    return orvex_spec_round(ctx, chain, vocab, last, n_past, (int32_t) std::min<int64_t>(n_draft, INT32_MAX), out,
                            &state->stats);
}

int32_t orvex_cached_spec_generate(orvex_cached_spec_state * state, orvex_moe_optimizer *, llama_context * ctx,
                                   llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                                   llama_pos n_past, std::vector<llama_token> & out) {
    out.clear();
    if (state == nullptr || !state->enabled) {
        return -1;
    }
    return orvex_spec_round(ctx, chain, vocab, last, n_past, state->m, out, &state->stats);
}

int32_t orvex_self_spec_generate(orvex_self_spec_state * state, orvex_moe_optimizer *, llama_context * ctx,
                                 llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                                 llama_pos n_past, std::vector<llama_token> & out) {
    out.clear();
    if (state == nullptr || !state->enabled) {
        return -1;
    }
    return orvex_spec_round(ctx, chain, vocab, last, n_past, state->n_drafts, out, &state->stats);
}

void orvex_twotier_print_stats(const orvex_twotier_state * state) {
    if (state != nullptr) {
        print_stats("TWOTIER", state->stats);
    }
}

void orvex_cached_spec_print_stats(const orvex_cached_spec_state * state) {
    if (state != nullptr) {
        print_stats("CACHED-SPEC", state->stats);
    }
}

void orvex_self_spec_print_stats(const orvex_self_spec_state * state) {
    if (state != nullptr) {
        print_stats("SELF-SPEC", state->stats);
    }
}
