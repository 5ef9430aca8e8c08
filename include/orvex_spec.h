// Speculative decode modes of the inference library (two-tier, cached-spec,
// self-spec), the layer range of the dense pipeline, and the LUT-direct decode
// with the MoE optimizer's draft-mode switches that the runner's decode roads
// call.
//
// What is real and what stands in: this build has no expert lookup table and
// no GPU expert cache. So
//   - the generate calls draft with one-row decodes on the caller's context
//     (sequence 0), roll the drafts back and verify them in one batch; their
//     statistics count exactly those drafts. Self-speculation drafts with the
//     optimizer's draft expert count, the other modes with the whole model;
//     the verify batch routes as every decode of the run does, and the
//     routing of the tokens it keeps is recorded as the plain road records it;
//   - orvex_lut_direct_decode is a regular one-token decode followed by the
//     caller's sampler (or the greedy pick), and its margin is the real
//     probability margin of that decode;
//   - the layer range is real for ranges starting at layer 0: the decodes of
//     the attached context run only those layers (ranges starting elsewhere
//     are recorded and every layer runs);
//   - reloads load nothing (0), the profile quality is unknown (0), and the
//     draft-mode, cache and warm-up switches do nothing.
//
// Threads: every function runs on the caller's thread; the generate calls and
// the LUT decode use the context they are given and must not run concurrently
// on it. The process-wide records (layer range, last margin) are
// guarded by one internal mutex.
//
// Ownership: the caller owns the states (zero them, init them, keep them for
// the run) and the context, sampler and vocabulary it passes; nothing here
// keeps a pointer to them after a call returns.
#pragma once

#include "llama.h"

#include <cstdint>
#include <string>
#include <vector>

// The MoE optimizer handle; its definition belongs to the optimizer.
struct orvex_moe_optimizer;

// Statistics every speculative mode keeps; they add up across turns.
// Plain data (the mode states holding it are zero-filled by memset).
struct orvex_spec_stats {
    int64_t rounds;    // rounds that produced at least one token
    int64_t drafted;   // draft tokens proposed
    int64_t accepted;  // draft tokens the verification kept
};

// The mode states (orvex_moe.h): caller-owned, zero-filled, then initialised
// by orvex_twotier_init, orvex_cached_spec_init, orvex_self_spec_init.
struct orvex_twotier_state;
struct orvex_cached_spec_state;
struct orvex_self_spec_state;

// ---- one round ----------------------------------------------------------------------
// Decode `last` at position n_past of sequence 0 together with up to n_draft
// drafts, verify them with the sampler chain, and leave in `out` (cleared
// first) the accepted tokens in order, ending with the chain's own pick at the
// first mismatch or after the last draft. Returns out's size, or -1 when a
// decode failed (out then holds nothing). On return the memory holds the round
// up to (not including) out's last token, so the next round passes that token
// and n_past + the count. A round stops after an end-of-generation token.
// Recurrent and hybrid models cannot roll drafts back: their rounds draft
// nothing and return the one token after `last`. The generate calls of the
// two-tier, cached-spec and self-spec modes are this round with their draft
// counts.
int32_t orvex_spec_round(llama_context * ctx, llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                         llama_pos n_past, int32_t n_draft, std::vector<llama_token> & out, orvex_spec_stats * stats);

// The modes' rounds: orvex_spec_round with the mode's draft count (two-tier:
// m x n, cached-spec: m, self-spec: its drafts). -1 for a state that is not
// enabled.
int32_t orvex_twotier_generate(orvex_twotier_state * state, orvex_moe_optimizer * opt, llama_context * ctx,
                               llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                               std::vector<llama_token> & out);
int32_t orvex_cached_spec_generate(orvex_cached_spec_state * state, orvex_moe_optimizer * opt, llama_context * ctx,
                                   llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                                   std::vector<llama_token> & out);
int32_t orvex_self_spec_generate(orvex_self_spec_state * state, orvex_moe_optimizer * opt, llama_context * ctx,
                                 llama_sampler * chain, const llama_vocab * vocab, llama_token last, llama_pos n_past,
                                 std::vector<llama_token> & out);
// Statistics lines on standard error, only while g_orvex_debug is set (the
// self-spec one is declared with its state).
void orvex_twotier_print_stats(const orvex_twotier_state * state);
void orvex_cached_spec_print_stats(const orvex_cached_spec_state * state);

// ---- dense pipeline layer range and the graph shape ------------------------------------
// The context whose decodes the layer range and the MoE optimizer's expert
// counts (orvex_moe_optimizer_set_topk, the self-spec drafts) apply to: one
// per process, the run's. Null detaches it and gives its model its own layer
// count and experts per token back; detach before freeing the context or its
// model. Settings made while none is attached apply once one is.
void orvex_pipeline_attach_context(llama_context * ctx);
// The decodes that follow run layers first .. last-1 only, and the output
// norm and head after layer last-1, until the range is cleared. A range must
// start at layer 0 to be run (others are only recorded); last is capped to
// the model's layer count. A graph built for one range is never reused for
// another. The layers left out write nothing into the KV cells of the
// sequences decoded meanwhile: drop those sequences (or positions) before
// the whole model reads them.
void orvex_pipeline_set_layer_range(int32_t first, int32_t last);
void orvex_pipeline_clear_layer_range();
// The range last set; false when cleared (or never set).
bool orvex_pipeline_layer_range(int32_t * first, int32_t * last);
// Layers and experts per token the attached context's decodes use now (0
// when none is attached; experts 0 also for a model without experts).
int32_t orvex_pipeline_layers_run();
int32_t orvex_pipeline_experts_used();

// ---- LUT-direct decode and the optimizer's draft mode --------------------------------
// Decodes `last` at the end of sequence 0 and picks the next token with smpl,
// or greedily when smpl is null. -1 when the decode fails.
llama_token orvex_lut_direct_decode(orvex_moe_optimizer * opt, llama_context * ctx, const llama_vocab * vocab,
                                    llama_token last, llama_sampler * smpl);
// Probability of the best token minus that of the second best, at the last
// LUT-direct decode; 0 before any.
float orvex_lut_direct_get_margin();
// Quality of the active style profile: 0 (unknown) here.
float orvex_moe_optimizer_get_profile_quality();
// Experts loaded from the router's last top-k choice: 0 here (no expert cache).
int32_t orvex_moe_optimizer_reload_from_argsort(orvex_moe_optimizer * opt);
void    orvex_moe_optimizer_enter_draft_mode(orvex_moe_optimizer * opt);
void    orvex_moe_optimizer_exit_draft_mode(orvex_moe_optimizer * opt);
void    orvex_moe_optimizer_enter_mixed_draft_mode(orvex_moe_optimizer * opt);
void    orvex_moe_optimizer_exit_mixed_draft_mode(orvex_moe_optimizer * opt);
// No mixed-expert clusters exist here: false.
bool orvex_moe_optimizer_has_mixed_experts(orvex_moe_optimizer * opt);
void orvex_moe_optimizer_enable_cache(orvex_moe_optimizer * opt);
void orvex_moe_optimizer_reinstall_callback(orvex_moe_optimizer * opt);
void orvex_moe_optimizer_warmup_1token_smart(orvex_moe_optimizer * opt, llama_context * ctx);
void orvex_moe_optimizer_warmup_classify_and_fill(orvex_moe_optimizer * opt, llama_context * ctx);
// Reserves the compute graph for decodes of this shape. llama.cpp sizes its
// graphs itself, so nothing is reserved: returns 0.
int32_t llama_graph_reserve(llama_context * ctx, uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs);
