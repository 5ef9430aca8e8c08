// The speculative decode roads of a run turn: the draft-model road (a second
// model drafts through the common library, the target verifies), the
// layer-skip road (the target drafts on a copy of its sequence), and the
// two-tier, cached-spec and self-spec roads (the library drafts and verifies a
// round per call). The turn loop picks one road per turn and hands it the
// turn's handles in a road_turn; each road returns how many tokens it emitted.
//
// Threads: everything runs on the turn's (main) thread; no road keeps state
// between turns except what the caller passes in (mode states) and the
// cached-spec history.
//
// Ownership: the caller owns the model, context, sampler chain, mode states
// and optimizer; a road creates and frees only its own things (the draft
// model and its context, the layer-skip greedy sampler).
#pragma once

#include "llama.h"
#include "orvex_moe.h"
#include "orvex_spec.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct road_turn {
    llama_model *       model     = nullptr;
    llama_context *     ctx       = nullptr;
    const llama_vocab * vocab     = nullptr;
    llama_sampler *     chain     = nullptr;
    int32_t             n_predict = 0;
    // The turn's emission of one token (probability 0): prints the piece or
    // keeps it for the JSON line, and flushes in an interactive run.
    std::function<void(llama_token)> emit;
    // Flushes standard output: the two-tier, cached-spec and self-spec roads
    // call it after every emitted token (may be empty).
    std::function<void()> flush;
    // Tokens a warm-up step already decoded: emitted first, up to an end of
    // generation or the limit. first: the token sampled after them, the
    // road's first token (-1: the road samples its own).
    std::vector<llama_token> lead;
    llama_token              first = -1;
};

struct road_result {
    int32_t n            = 0;  // tokens emitted (the turn's count)
    int32_t drafted      = 0;
    int32_t accepted     = 0;
    bool    json_printed = false;  // the road printed its own JSON line
    // Why the road could not start (a draft model that cannot be found,
    // loaded or used; a layer skip that leaves too few layers); empty when it
    // ran. A refused road emitted nothing and left the target untouched.
    std::string refused;
};

// ---- what every road shares ------------------------------------------------------
// Each emit argument is the road's own emission of one token.

// Emits t.lead through emit; returns how many were emitted.
template <typename F>
int32_t emit_lead(const road_turn & t, F && emit) {
    int32_t n = 0;
    for (const llama_token x : t.lead) {
        if (n >= t.n_predict || llama_vocab_is_eog(t.vocab, x)) {
            break;
        }
        emit(x);
        n++;
    }
    return n;
}

// The opening of a turn: emits the lead (r.n counts it) and returns the road's
// first token: t.first when a warm-up step sampled it, else a sample of the
// context's last logits.
template <typename F>
llama_token road_open_turn(const road_turn & t, road_result & r, F && emit) {
    r.n = emit_lead(t, emit);
    return t.first >= 0 ? t.first : llama_sampler_sample(t.chain, t.ctx, -1);
}

// The position right after what sequence 0 holds (0 without a memory).
inline llama_pos road_next_pos(llama_context * ctx) {
    llama_memory_t mem = llama_get_memory(ctx);
    return mem ? llama_memory_seq_pos_max(mem, 0) + 1 : 0;
}

// Decodes the current token `first` and its k drafts on sequence 0 from
// position pos and verifies them: the target's sample of row j must equal
// drafts[j]. The rows go to the library in pieces of at most `piece` rows (0:
// one batch), each verified before the next is decoded, so that with weights
// repacked for the CPU (orvex_verify_piece_rows) every row takes the product
// a one-row decode of the plain road takes. decoded(batch) follows every
// decode. Agreed tokens are emitted (r.n counts them) until an accepted end of
// generation, which sets `ended`; at the first disagreement the memory is cut
// from that draft's position on and the target's sample is `next`; when all
// agree, `next` is the sample after the last row. Adds k to r.drafted and the
// agreed count to r.accepted and returns that count; -1 when a decode failed.
template <typename F, typename D>
int32_t road_decode_verify(const road_turn & t, road_result & r, llama_token first, const llama_token * drafts,
                           int32_t k, llama_pos pos, int32_t piece, llama_token & next, bool & ended, F && emit,
                           D && decoded) {
    const int32_t rows    = k + 1;
    const int32_t size    = piece > 0 ? std::min(piece, rows) : rows;
    llama_batch   b       = llama_batch_init(size, 0, 1);
    int32_t       matched = 0;
    bool          done    = false;
    bool          failed  = false;
    ended                 = false;
    for (int32_t lo = 0; lo < rows && !done; lo += size) {
        const int32_t hi = std::min(rows, lo + size);
        for (int32_t j = lo; j < hi; ++j) {
            b.token[j - lo]     = j == 0 ? first : drafts[j - 1];
            b.pos[j - lo]       = pos + j;
            b.n_seq_id[j - lo]  = 1;
            b.seq_id[j - lo][0] = 0;
            b.logits[j - lo]    = 1;
        }
        b.n_tokens = hi - lo;
        if (llama_decode(t.ctx, b) != 0) {
            failed = true;
            break;
        }
        decoded(b);
        for (int32_t j = lo; j < hi && !done; ++j) {
            const llama_token s = llama_sampler_sample(t.chain, t.ctx, j - lo);
            if (j == k) {
                next = s;
                done = true;
            } else if (s != drafts[j]) {
                llama_memory_seq_rm(llama_get_memory(t.ctx), 0, pos + 1 + j, -1);
                next = s;
                done = true;
            } else {
                ++matched;
                if (llama_vocab_is_eog(t.vocab, s)) {
                    ended = true;  // an accepted end of generation ends the turn
                    done  = true;
                } else {
                    emit(s);
                    r.n++;
                }
            }
        }
    }
    llama_batch_free(b);
    r.drafted += k;
    r.accepted += matched;
    return failed ? -1 : matched;
}

// Says under --debug whether the verify rows of a road are computed as the
// plain road's one-row decodes compute them, and returns the piece size for
// road_decode_verify. tag: the road's debug tag ("draft", "self-spec").
int32_t road_verify_pieces(const road_turn & t, const char * tag);

// ---- draft-model road ------------------------------------------------------------
struct draft_road_params {
    std::string draft;                 // draft model name or path, as typed
    int32_t     draft_n          = 4;  // most drafted tokens per step (capped to the batch)
    int32_t     model_gpu_layers = 0;
    bool        flash_attn       = false;  // the target's flash-attention request
    // Tokens already in the target's memory at positions 0.. (the prompt, and
    // a warm-up token when one was decoded): the draft context is primed with
    // them.
    std::vector<llama_token> history;
};

// Most tokens one step may draft: the verify batch (the current token and its
// drafts) must fit the context's batch.
int32_t draft_cap(int32_t requested, int32_t n_batch);

road_result run_draft_model_road(const road_turn & t, const draft_road_params & p);

// ---- layer-skip road -------------------------------------------------------------
struct layer_skip_params {
    int32_t skip = 0;      // layers left out while drafting
    int32_t m    = 4;      // drafts per round (capped to the batch)
    bool    json = false;  // print the road's own reduced JSON line
};

road_result run_layer_skip_road(const road_turn & t, const layer_skip_params & p);

// ---- rounds of the library's modes -----------------------------------------------
// Each round is one generate call of the mode; the road emits what it returns
// and flushes after every piece.
road_result run_twotier_road(const road_turn & t, orvex_twotier_state * state, orvex_moe_optimizer * opt);
road_result run_self_spec_road(const road_turn & t, orvex_self_spec_state * state, orvex_moe_optimizer * opt);
// cpu_offload: the process-wide flag, which allows the repetition resync.
road_result run_cached_spec_road(const road_turn & t, orvex_cached_spec_state * state, orvex_moe_optimizer * opt,
                                 bool cpu_offload);

// Every token the cached-spec road received, for the life of the process.
std::vector<llama_token> & cached_spec_history();
