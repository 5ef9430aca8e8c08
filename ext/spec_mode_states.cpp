// The two-tier, cached-spec and self-spec modes over plain decoding: a mode is
// enabled whenever its draft count is positive (self-spec also needs the
// optimizer), and each round is a speculative round with the mode's draft
// count; self-spec drafts with the optimizer's draft expert count.
#include "orvex_moe.h"
#include "orvex_spec.h"
#include "spec_round.h"

#include "orvex_hw.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Prints only in debug mode. With 8 drafted and 6 accepted it shows 75.0%; with nothing drafted it
// shows 0.0% instead of dividing by zero.
void print_stats(const char * tag, const orvex_spec_stats & s, const char * how) {
    if (!g_orvex_debug) {
        return;
    }
    fprintf(stderr, "\n[%s] %lld rounds, %lld drafted, %lld accepted (%.1f%% acceptance; drafted %s)\n", tag,
            (long long) s.rounds, (long long) s.drafted, (long long) s.accepted,
            s.drafted > 0 ? 100.0 * (double) s.accepted / (double) s.drafted : 0.0, how);
}

}  // namespace

// The memset also zeroes the stats, so calling init again restarts the counters. It requires the
// state to stay plain data: a member with a constructor, such as a vector, would be corrupted. The
// optimizer is only tested here, not stored; each generate call is given it again.
void orvex_self_spec_init(orvex_self_spec_state * st, orvex_moe_optimizer * opt, int32_t n_drafts) {
    if (st == nullptr) {
        return;
    }
    memset(st, 0, sizeof(*st));
    st->n_drafts = n_drafts;
    st->enabled  = opt != nullptr && n_drafts >= 1;
}

void orvex_cached_spec_init(orvex_cached_spec_state * st, int32_t m) {
    if (st == nullptr) {
        return;
    }
    memset(st, 0, sizeof(*st));
    st->m       = m;
    st->enabled = m >= 1;
}

// Both factors must be positive. The values are stored even when the mode stays disabled, and
// generate then returns -1.
void orvex_twotier_init(orvex_twotier_state * st, int32_t m, int32_t n) {
    if (st == nullptr) {
        return;
    }
    memset(st, 0, sizeof(*st));
    st->m       = m;
    st->n       = n;
    st->enabled = m >= 1 && n >= 1;
}

// Returns the number of tokens put in out, or -1 when the mode is disabled or the round fails. out
// is cleared before the enabled check, so tokens of an earlier round never remain after a refusal.
int32_t orvex_twotier_generate(orvex_twotier_state * st, orvex_moe_optimizer * opt, llama_context * ctx,
                               llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                               std::vector<llama_token> & out) {
    out.clear();
    if (st == nullptr || !st->enabled) {
        return -1;
    }
    // Tier one drafts n cycles of m tokens; tier two verifies them together.
    const int64_t n_draft = std::min<int64_t>((int64_t) st->m * st->n, INT32_MAX);
    // With m = 4 and n = 3 this asks for 12 drafts, which can yield up to 13 tokens. The product
    // is formed in 64 bits and capped, so the narrowing cast cannot overflow. spec_round then
    // trims the count to the batch and sequence room: a batch size of 8 leaves 7 drafts.
    return orvex_ext::spec_round(ctx, chain, vocab, last, n_past, (int32_t) n_draft, out, &st->stats, opt, false);
}

int32_t orvex_cached_spec_generate(orvex_cached_spec_state * st, orvex_moe_optimizer * opt, llama_context * ctx,
                                   llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                                   std::vector<llama_token> & out) {
    out.clear();
    if (st == nullptr || !st->enabled) {
        return -1;
    }
    // The final false keeps drafting on the whole model; opt is passed on only so that the kept
    // rows are recorded.
    return orvex_ext::spec_round(ctx, chain, vocab, last, n_past, st->m, out, &st->stats, opt, false);
}

int32_t orvex_self_spec_generate(orvex_self_spec_state * st, orvex_moe_optimizer * opt, llama_context * ctx,
                                 llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                                 std::vector<llama_token> & out) {
    out.clear();
    if (st == nullptr || !st->enabled) {
        return -1;
    }
    // The final true makes spec_round wrap the draft decodes in optimizer_begin_draft and
    // optimizer_end_draft. Verification runs after the end call, so the reduced expert count
    // shapes the guesses but not the tokens that are kept.
    return orvex_ext::spec_round(ctx, chain, vocab, last, n_past, st->n_drafts, out, &st->stats, opt, true);
}

void orvex_twotier_print_stats(const orvex_twotier_state * st) {
    if (st != nullptr) {
        print_stats("TWOTIER", st->stats, "with the whole model");
    }
}

void orvex_cached_spec_print_stats(const orvex_cached_spec_state * st) {
    if (st != nullptr) {
        print_stats("CACHED-SPEC", st->stats, "with the whole model");
    }
}

void orvex_self_spec_print_stats(const orvex_self_spec_state * st) {
    if (st != nullptr) {
        print_stats("SELF-SPEC", st->stats, "with the draft expert count");
    }
}
