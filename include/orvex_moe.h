// The inference library's MoE side: the portfolio profile that says how a model
// is placed and run, the MoE optimizer with its router capture, and the
// caller-owned states of the optional decode modes.
//
// The optimizer is real where llama.cpp allows it: an eval callback copies the
// router tensors the graph names "ffn_moe_probs-<layer>" and
// "ffn_moe_topk-<layer>" while a context computes, so routing, expert
// frequencies and gating probabilities are the model's own; forced experts are
// written into the top-k ids before the expert matmuls read them. The experts
// per token of the run (set_topk) and of self-spec drafts
// (set_draft_expert_count) are real on the context attached with
// orvex_pipeline_attach_context (orvex_spec.h). There is no
// expert cache, no GPU and no lookup table of drafts on this platform: the calls
// that would drive them record what they were given and report "not available"
// (false, null, a disabled state, a non-zero result) so that callers take their
// documented fallbacks.
//
// Threads: everything here runs on the thread that owns the context (the eval
// callback is called by the scheduler on the thread that calls llama_decode).
// The router capture is process-wide: the optimizer created last owns it until
// it is freed. The caller owns the optimizer (orvex_moe_optimizer_free) and the
// decode-mode states; frequency arrays returned to the caller are freed with
// free().
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "llama.h"

#include "orvex_spec.h"

#include <cstddef>
#include <cstdint>

// ---- portfolio --------------------------------------------------------------

enum orvex_moe_family : int32_t {
    ORVEX_MOE_FAMILY_DENSE    = 0,  // no experts
    ORVEX_MOE_FAMILY_GENERIC  = 1,
    ORVEX_MOE_FAMILY_QWEN     = 2,
    ORVEX_MOE_FAMILY_DEEPSEEK = 3,
    ORVEX_MOE_FAMILY_MIXTRAL  = 4,
    ORVEX_MOE_FAMILY_GPT_OSS  = 5,
};

// What the portfolio selection is told about the model and the machine.
struct orvex_portfolio_context {
    int32_t  family;    // orvex_moe_detect_family
    int32_t  reserved;  // 0
    int32_t  n_expert;
    int32_t  n_expert_used;
    float    size_ratio;           // model bytes / memory budget, 0 when the budget is unknown
    int32_t  portfolio_inputs[3];  // the plan's, unchanged
    uint64_t memory_budget;
    uint64_t model_bytes;
};
static_assert(sizeof(orvex_portfolio_context) == 48, "portfolio context layout");

// How a model is placed and run. A dense model's profile is all zero apart
// from its label.
struct orvex_moe_profile {
    const char * label;          // name of the profile, for messages
    int32_t      top_k_experts;  // default experts per token, 0: the model's
    bool         flat;
    bool         cpu_offload;
    int32_t      cached_spec_m;
    int32_t      default_budget;
    int32_t      layer_group;
    bool         pin_output;  // the "output" tensor on the CPU
    int32_t      n_ctx;       // context to use when neither user nor plan gives one
    bool         backend_sampling;
    bool         gpu_all_layers;
    ggml_type    kv_type;        // KV cache type replacing F16, 0 (F32) or 1: none
    int32_t      placement;      // 0 none, 1 expert cache, 2 CPU-MoE
    int32_t      callback_mode;  // 0: no router callback; 1: active from the start; 2: armed per prompt
    int32_t      warmup_mode;
    int32_t      verify_mode;  // read only by the library
    bool         needs_optimizer;
    int32_t      budget_override;
    bool         prompt_cache_off;
    bool         spec_lut;
    int32_t      reload_interval;
    bool         cpu_moe_gpu_layers;
    float        conf_threshold;
    int32_t      conf_run;
    bool         eos_verify;
    int32_t      eos_max_retries;
    int32_t      check_min_tokens;
};

// The family of a model from its architecture name and expert counts; a model
// with fewer than two experts is dense.
int32_t orvex_moe_detect_family(const char * arch, int32_t n_expert, int32_t n_expert_used, uint64_t model_bytes);
// Always returns a profile.
orvex_moe_profile orvex_moe_portfolio_select_v2(const orvex_portfolio_context * ctx);
// Prints the profile as a "[PLAN]" line on standard error, under the debug flag.
void orvex_moe_portfolio_print(const orvex_moe_profile * profile);

// ---- MoE optimizer ------------------------------------------------------------

struct orvex_moe_optimizer;

struct orvex_moe_optimizer_config {
    int64_t      expert_cache_budget;
    int32_t      reserved0;
    bool         record_frequencies;  // count the experts each generated token routes to
    uint8_t      reserved1[27];
    float        opt_a;
    float        opt_b;
    const char * groups_path;  // null: none
    int32_t      layer_group;
    bool         no_barrier;
    bool         flat;
    bool         force_offload;
    bool         debug;
};
static_assert(sizeof(orvex_moe_optimizer_config) == 64, "optimizer config layout");

// Null when the model cannot be read; a dense model gets an optimizer that is
// not MoE and does nothing.
orvex_moe_optimizer * orvex_moe_optimizer_init(const llama_model * model, llama_context * ctx,
                                               orvex_moe_optimizer_config config);
void                  orvex_moe_optimizer_free(orvex_moe_optimizer * opt);
bool                  orvex_moe_optimizer_is_moe(const orvex_moe_optimizer * opt);
// The eval callback and its user data for llama_context_params.cb_eval.
ggml_backend_sched_eval_callback orvex_moe_optimizer_get_eval_callback();
void *                           orvex_moe_optimizer_get_eval_data(orvex_moe_optimizer * opt);
void                             orvex_moe_optimizer_set_callback_active(orvex_moe_optimizer * opt, bool active);
void                             orvex_moe_optimizer_set_context(orvex_moe_optimizer * opt, llama_context * ctx);
// Style profiles beside the model: none are known here.
void         orvex_moe_optimizer_load_style_profiles(orvex_moe_optimizer * opt, const char * model_dir);
bool         orvex_moe_optimizer_has_profiles();
const char * orvex_moe_optimizer_get_profile_name(orvex_moe_optimizer * opt);  // null: no style class
// Experts per token of every decode of the attached context: at most the
// model's count; 0 or less: the model's own.
void orvex_moe_optimizer_set_topk(orvex_moe_optimizer * opt, int32_t k);
void orvex_moe_optimizer_set_preload_experts(orvex_moe_optimizer * opt, int32_t layer, const int32_t * ids,
                                             int32_t count);
void orvex_moe_optimizer_alloc_cache(orvex_moe_optimizer * opt);
void orvex_moe_optimizer_init_spec_lut(orvex_moe_optimizer * opt);
void orvex_moe_optimizer_disable_cache(orvex_moe_optimizer * opt);
bool orvex_moe_optimizer_load_mixed_experts(orvex_moe_optimizer * opt, const char * path);  // false: not loaded
// Experts per token of the self-spec drafts (at most the run's count); 0: the
// drafts run on the backbone alone (the expert block's output dropped by the
// eval callback, when the context has it; else one expert).
void orvex_moe_optimizer_set_draft_expert_count(orvex_moe_optimizer * opt, int32_t n);
void orvex_moe_optimizer_set_cpu_moe_verify(orvex_moe_optimizer * opt, bool on);
// Decodes the prompt in pieces of the context's batch size; 0 on success.
int  orvex_moe_optimizer_process_prompt_batched(orvex_moe_optimizer * opt, llama_context * ctx,
                                                const llama_token * tokens, int32_t n_tokens);
void orvex_moe_optimizer_apply_warmup(orvex_moe_optimizer * opt, llama_context * ctx, const orvex_moe_profile * profile,
                                      const char * model_dir);
// Around each generated token's decode: prepare before, record after (the
// routing of that token becomes the previous routing and, when recording,
// counts into the frequencies).
void    orvex_moe_optimizer_prepare(orvex_moe_optimizer * opt);
void    orvex_moe_optimizer_record(orvex_moe_optimizer * opt);
int32_t orvex_moe_optimizer_get_n_layer(const orvex_moe_optimizer * opt);
int32_t orvex_moe_optimizer_get_n_expert_used(const orvex_moe_optimizer * opt);
// Share of recorded tokens routed to each expert of the layer, malloc'ed (the
// caller frees it); *count receives the expert count. Null for a layer without
// experts.
float * orvex_moe_optimizer_get_expert_frequencies(orvex_moe_optimizer * opt, int32_t layer, int32_t * count);
// Expert ids the last recorded token used at the layer, n_expert_used of them;
// null when none was recorded there.
const int32_t * orvex_moe_optimizer_get_prev_routing(orvex_moe_optimizer * opt, int32_t layer);
void            orvex_moe_optimizer_print_stats(const orvex_moe_optimizer * opt);

// ---- router capture ---------------------------------------------------------------
// Router outputs of the latest decode, numbered in layer order among the layers
// that have experts. The tensors belong to the capture (host buffers) and stay
// valid until the optimizer is freed; a layer the latest decode did not route
// gives null.
int32_t       orvex_lora_mix_get_argsort_count();
ggml_tensor * orvex_lora_mix_get_argsort_output(int32_t i);    // I32 [n_expert_used]: the last row's top-k ids
ggml_tensor * orvex_lora_mix_get_gating_probs(int32_t layer);  // F32 [n_expert]: the last row's router probabilities
// Forces the experts of a layer for every later token: ids fill the first
// top-k places, the router's own choices the rest. Non-zero when the layer or
// the count is out of range or an id is no expert.
int32_t orvex_lora_mix_set_layer_experts(orvex_moe_optimizer * opt, int32_t layer, const int32_t * ids,
                                         const float * weights, int32_t count);

// ---- dense layer pipeline -------------------------------------------------------
struct orvex_dense_pipeline;
orvex_dense_pipeline * orvex_dense_pipeline_init(const llama_model * model, uint64_t memory_budget);  // null: none
int32_t                orvex_dense_pipeline_n_passes(const orvex_dense_pipeline * p);
void orvex_dense_pipeline_prepare_pass(orvex_dense_pipeline * p, const llama_model * model, int32_t pass);
void orvex_dense_pipeline_finish_pass(orvex_dense_pipeline * p, const llama_model * model, int32_t pass);
// Rebuilds the context's scheduler; nothing to rebuild without a pipeline.
void llama_context_reset_sched(llama_context * ctx);

// ---- decode-mode states (caller-owned, zero-filled before their init) --------------
struct orvex_speculative_state {
    bool    enabled;
    int64_t n_tokens;
};
struct orvex_self_spec_state {
    bool             enabled;
    int32_t          n_drafts;
    orvex_spec_stats stats;
};
struct orvex_cached_spec_state {
    bool             enabled;
    bool             resync_requested;
    int32_t          m;
    orvex_spec_stats stats;
};
struct orvex_twotier_state {
    bool             enabled;
    int32_t          m;
    int32_t          n;
    orvex_spec_stats stats;
};

// Speculative expert offload needs an expert cache: the state stays disabled.
void orvex_speculative_init(orvex_speculative_state * st, orvex_moe_optimizer * opt);
int  orvex_speculative_decode_token(orvex_speculative_state * st, orvex_moe_optimizer * opt, llama_context * ctx,
                                    llama_token token);  // 0: decoded
void orvex_speculative_cleanup(orvex_speculative_state * st);
void orvex_speculative_print_stats(const orvex_speculative_state * st);
// Self-speculation by expert reduction, cached and two-tier speculation: with
// no GPU lookup table here they draft by plain decoding (orvex_spec.h); each
// init enables its state when its draft count is positive (self-spec also
// needs the optimizer).
void orvex_self_spec_init(orvex_self_spec_state * st, orvex_moe_optimizer * opt, int32_t n_drafts);
void orvex_self_spec_print_stats(const orvex_self_spec_state * st);
void orvex_cached_spec_init(orvex_cached_spec_state * st, int32_t m);
void orvex_twotier_init(orvex_twotier_state * st, int32_t m, int32_t n);
