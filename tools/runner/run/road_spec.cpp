// The two-tier, self-spec and cached-spec roads: the library drafts and
// verifies one round per call; the road feeds it the last token and its
// position, emits what comes back and flushes after every piece.
#include "roads.h"
#include "road_lut.h"

#include "orvex_hw.h"

#include <algorithm>
#include <cstdio>

namespace {

void emit_flushed(const road_turn & t, llama_token tok) {
    t.emit(tok);
    if (t.flush) {
        t.flush();
    }
}

// The opening of a round road: the lead, then the first token, emitted unless
// it ends the turn. False when the turn is over.
bool open_rounds(const road_turn & t, road_result & r, llama_token & first) {
    first = road_open_turn(t, r, [&t](llama_token x) { emit_flushed(t, x); });
    if (llama_vocab_is_eog(t.vocab, first) || r.n >= t.n_predict) {
        return false;
    }
    emit_flushed(t, first);
    r.n++;
    return true;
}

// Emits a round's tokens up to an end of generation or the turn's limit.
// False when the turn ended there.
bool emit_round(const road_turn & t, road_result & r, const std::vector<llama_token> & out) {
    for (const llama_token x : out) {
        if (llama_vocab_is_eog(t.vocab, x) || r.n >= t.n_predict) {
            return false;
        }
        emit_flushed(t, x);
        r.n++;
    }
    return true;
}

using generate_fn = int32_t (*)(void * state, orvex_moe_optimizer * opt, llama_context * ctx, llama_sampler * chain,
                                const llama_vocab * vocab, llama_token last, llama_pos n_past,
                                std::vector<llama_token> & out);

// The loop the two-tier and self-spec roads share.
road_result run_rounds(const road_turn & t, void * state, orvex_moe_optimizer * opt, generate_fn generate) {
    road_result r;
    llama_token last = -1;
    if (!open_rounds(t, r, last)) {
        return r;
    }
    llama_pos                n_past = road_next_pos(t.ctx);
    std::vector<llama_token> out;
    while (r.n < t.n_predict) {
        const int32_t k = generate(state, opt, t.ctx, t.chain, t.vocab, last, n_past, out);
        if (k < 1 || out.empty() || !emit_round(t, r, out)) {
            break;
        }
        last = out.back();
        n_past += k;
    }
    return r;
}

}  // namespace

std::vector<llama_token> & cached_spec_history() {
    static std::vector<llama_token> h;
    return h;
}

road_result run_twotier_road(const road_turn & t, orvex_twotier_state * state, orvex_moe_optimizer * opt) {
    const road_result r =
        run_rounds(t, state, opt,
                   [](void * s, orvex_moe_optimizer * o, llama_context * c, llama_sampler * ch, const llama_vocab * v,
                      llama_token last, llama_pos np, std::vector<llama_token> & out) {
                       return orvex_twotier_generate((orvex_twotier_state *) s, o, c, ch, v, last, np, out);
                   });
    orvex_twotier_print_stats(state);
    return r;
}

road_result run_self_spec_road(const road_turn & t, orvex_self_spec_state * state, orvex_moe_optimizer * opt) {
    // The turn's report prints the self-spec statistics.
    return run_rounds(t, state, opt,
                      [](void * s, orvex_moe_optimizer * o, llama_context * c, llama_sampler * ch,
                         const llama_vocab * v, llama_token last, llama_pos np, std::vector<llama_token> & out) {
                          return orvex_self_spec_generate((orvex_self_spec_state *) s, o, c, ch, v, last, np, out);
                      });
}

road_result run_cached_spec_road(const road_turn & t, orvex_cached_spec_state * state, orvex_moe_optimizer * opt,
                                 bool cpu_offload) {
    road_result r;
    llama_token cur = -1;
    if (!open_rounds(t, r, cur)) {
        orvex_cached_spec_print_stats(state);
        return r;
    }

    std::vector<llama_token> & history = cached_spec_history();
    std::vector<llama_token>   out;
    while (r.n < t.n_predict) {
        const llama_pos n_past = road_next_pos(t.ctx);
        const int32_t   k      = orvex_cached_spec_generate(state, opt, t.ctx, t.chain, t.vocab, cur, n_past, out);
        if (k < 1 || out.empty() || !emit_round(t, r, out)) {
            break;
        }
        cur = out.back();
        history.insert(history.end(), out.begin(), out.end());

        if (opt == nullptr || !cpu_offload) {
            continue;
        }
        if (!repeats_recent_window(history, 20) && !(state && state->resync_requested)) {
            continue;
        }
        if (state) {
            state->resync_requested = false;
        }
        if (g_orvex_debug) {
            fprintf(stderr, "[RESYNC] Repetition detected — switching to cpu-moe for 5 tokens\n");
        }
        // The cache comes back on whatever the resync gives, so that the
        // next turn does not run without it.
        orvex_moe_optimizer_disable_cache(opt);
        const bool decoded = llama_decode(t.ctx, llama_batch_get_one(&cur, 1)) == 0;
        if (decoded) {
            orvex_moe_optimizer_record(opt);
            orvex_moe_optimizer_warmup_classify_and_fill(opt, t.ctx);
            cur = llama_sampler_sample(t.chain, t.ctx, -1);
        }
        orvex_moe_optimizer_enable_cache(opt);
        orvex_moe_optimizer_reinstall_callback(opt);
        if (!decoded || llama_vocab_is_eog(t.vocab, cur)) {
            break;
        }
        emit_flushed(t, cur);
        r.n++;
    }
    orvex_cached_spec_print_stats(state);
    return r;
}
