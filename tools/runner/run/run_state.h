// The run engine's state: what `pelloq run` (and bench, and the bare-model
// form) sets up once, then hands to every turn and to the decode road chosen
// for it.
//
// Order of a run (cmd_run): run_setup loads the model and prepares the context
// parameters and the sampler chain; run_moe_setup creates the MoE optimizer,
// the context and the decode-mode states; run_turns reads turns and drives one
// decode road per turn; run_teardown frees everything. A decode road is a
// function road_<name>(run_ctx &, turn_state &) that samples, emits
// (emit_token) and decodes until the turn ends; run_turns picks it
// (choose_road) and calls it (drive_road).
//
// Threads: everything runs on the thread that called cmd_run; nothing here is
// locked. run_ctx owns the model, context, sampler chain, optimizer, routing
// profile file and decode-mode states, and run_teardown releases them; the
// placement list is kept here because the library reads it while loading.
#pragma once

#include "commands.h"
#include "run_debug.h"
#include "thread_governor.h"
#include "utf8_text.h"

#include "llama.h"
#include "orvex_hw.h"
#include "orvex_moe.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The warm-up step of the current turn (run_turns.cpp): the token it decoded
// and the token sampled after it, which lead the turn's output on every road.
struct warmup_record {
    bool                     ran = false;       // this turn's warm-up step ran: the rest is this turn's
    std::vector<llama_token> tokens;            // decoded during warm-up (none when the first pick ended generation)
    llama_token              next        = -1;  // sampled after them
    bool                     next_is_eog = false;
};

// One emitted token, kept for the JSON line.
struct token_logprob {
    int32_t     id = 0;
    std::string text;  // the token's piece
    float       prob = 0.0f;
};

struct run_ctx {
    run_options opts;

    // ---- set-up: plan, profile, placement ----
    std::string       path;       // resolved model file
    std::string       model_dir;  // path up to its last separator
    std::string       freq_path;  // frequency profile to preload ("" none)
    orvex_hw_plan     plan{};
    orvex_moe_profile profile{};              // our copy; the library reads it again at warm-up
    int32_t           budget            = 0;  // effective expert-cache budget
    int32_t           model_gpu_layers  = 0;
    int32_t           skip              = 0;  // effective layer skip (0: off)
    int32_t           skip_m            = 0;  // drafts per round of the layer-skip road
    int32_t           experts_per_token = 0;
    int32_t           cached_spec_m     = 0;
    int32_t           layer_group       = 0;
    int32_t           type_k            = GGML_TYPE_F16;
    int32_t           type_v            = GGML_TYPE_F16;
    int32_t           planned_ctx       = 0;
    // The run's context in tokens: a turn's prompt and output together never
    // take more (the library may round its own context up).
    int32_t n_ctx = 0;
    // Most bytes one token of the vocabulary stands for; 0 when no such bound
    // holds. Text of more than n_ctx times this many bytes cannot fit.
    size_t                                        longest_piece = 0;
    std::vector<llama_model_tensor_buft_override> overrides;  // null-terminated when used

    // ---- library objects ----
    llama_model *            model = nullptr;
    const llama_vocab *      vocab = nullptr;
    llama_context_params     cparams{};
    llama_sampler_seq_config backend_sampler{};  // cparams.samplers points here when used
    llama_context *          ctx     = nullptr;
    llama_sampler *          chain   = nullptr;
    int32_t                  n_vocab = 0;
    // Thread counts that follow the cores other programs leave free; the
    // context's abort callback polls it between the operations of a decode.
    vantrel_common::thread_governor threads_gov;
    int32_t                         threads_gov_refusals = 0;  // refused raises already reported

    // ---- MoE optimizer and decode modes ----
    orvex_moe_optimizer *   opt      = nullptr;
    bool                    opt_moe  = false;  // opt exists and is MoE
    orvex_dense_pipeline *  pipeline = nullptr;
    orvex_speculative_state spec{};
    orvex_self_spec_state   self_spec{};
    orvex_cached_spec_state cached_spec{};
    orvex_twotier_state     twotier{};
    bool                    self_spec_active   = false;
    bool                    cached_spec_active = false;
    bool                    twotier_active     = false;

    // ---- outputs ----
    FILE *        routing_file = nullptr;  // routing profile, open until the end of the first turn
    warmup_record warmup;                  // the current turn's warm-up step
};

// One turn: its input, what it produced and when generation started.
struct turn_state {
    std::string              input;
    std::vector<llama_token> prompt_tokens;
    // Most tokens the turn may generate: -n, or less where the context ends
    // first (the prompt and the output never take more than rc.n_ctx).
    int32_t                    n_predict   = 0;
    int32_t                    n_generated = 0;  // eval_count
    int64_t                    t_start_us  = 0;
    utf8_stream                utf8;                  // holds a character a piece left incomplete
    std::string                text;                  // kept with --json
    std::vector<token_logprob> records;               // kept with --json
    bool                       json_printed = false;  // a road printed its own JSON line
    std::string                road_refused;          // why the road could not start ("" it ran)
    bool                       context_full = false;  // generation stopped at the end of the context
};

// ---- set-up (run_setup.cpp, run_moe_setup.cpp; the order: run_cmd.cpp) ----
// 0 when ready, else the exit status (everything loaded so far is freed).
int  run_setup(run_ctx & rc);
int  run_moe_setup(run_ctx & rc);
void run_teardown(run_ctx & rc);

// ---- turns (run_turns.cpp) ----
// The turn loop; returns the run's exit status.
int run_turns(run_ctx & rc);
// The prompt for one input: chat template (or its fallback) and no-think.
std::string format_turn_prompt(const run_ctx & rc, const std::string & input);
// Decodes tokens in pieces of the context's batch size; 0 on success.
int decode_in_batches(llama_context * ctx, const llama_token * tokens, int32_t n_tokens);

// ---- decode roads (road_plain.cpp: the choice and the plain road; roads_run.cpp: the others) ----
enum class road_kind { plain, draft_model, layer_skip, two_tier, lut_direct, cached_spec, self_spec };
road_kind choose_road(const run_ctx & rc);
void      drive_road(road_kind k, run_ctx & rc, turn_state & ts);
void      road_plain(run_ctx & rc, turn_state & ts);
void      road_draft_model(run_ctx & rc, turn_state & ts);
void      road_layer_skip(run_ctx & rc, turn_state & ts);
void      road_two_tier(run_ctx & rc, turn_state & ts);
void      road_lut_direct(run_ctx & rc, turn_state & ts);
void      road_cached_spec(run_ctx & rc, turn_state & ts);
void      road_self_spec(run_ctx & rc, turn_state & ts);
// ---- token emission (token_emit.cpp), below every road ----
// Emits one token: its piece to standard output, or into the turn's text and
// records with --json. flush_always flushes after every printed piece. The
// bytes of a character the piece leaves incomplete wait for the next piece
// (ts.utf8; the report writes what never completed as U+FFFD), so that the
// output is valid UTF-8 and each record's text is what its token completed.
void emit_token(const run_ctx & rc, turn_state & ts, llama_token token, float prob, bool flush_always = false);
// Softmax probability of token under the last position's logits; 0 when
// there are none or the token is out of range.
float token_probability(const run_ctx & rc, llama_token token);

// ---- outputs (run_report.cpp, run_profiles.cpp; the router patch: router_patch.h) ----
void run_report(run_ctx & rc, turn_state & ts, bool first_turn);
void routing_profile_open(run_ctx & rc);
void routing_profile_record(run_ctx & rc);
void router_diagnostics(run_ctx & rc, llama_token token);
int  preload_frequency_profile(run_ctx & rc);  // entries handed to the optimizer
