// Model, projector and context loading of vantrel-serve: the loading line,
// the model id, the context parameters and sizes, the prefix-cache policy,
// and the creation of the serving core. The decisions are pure functions (of
// the options, the model's traits and an environment lookup) whose lines are
// appended to `log`; load_local_engine makes the library calls.
#pragma once

#include "backend_choice.h"
#include "options.h"

#include <chat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;
struct mtmd_context;

namespace quellix {
struct server_state;
struct pending_registry;
}  // namespace quellix

// ---- Loading line and model id --------------------------------------------------

// Size of the model file in bytes; for a split name "...-0000k-of-0000T.gguf"
// (T at most 999) the sum of the parts that exist. 0 when nothing is found.
uint64_t model_size_bytes(const std::string & model_path);

// The three "[serve] Loading ..." lines.
std::string loading_lines(const std::string & model_path, uint64_t size_bytes);

// ORVEX_MODEL_ID, else the model file or folder name without ".gguf" and
// without a split suffix, else "vantrel".
std::string derive_model_id(const std::optional<std::string> & model_path,
                            const env_rules::lookup_fn &       env = env_rules::process_lookup);

// ---- Settings from the environment --------------------------------------------

// ORVEX_AUTO lines (printing only). `gguf_opens`: the model opens as GGUF.
std::string auto_profile_lines(bool gguf_opens, const env_rules::lookup_fn & env = env_rules::process_lookup);

// ORVEX_AUTO_NP / ORVEX_AUTO_CTX / ORVEX_AUTO_NGL where the command line did
// not give the value. ORVEX_AUTO_NGL is applied separately because the
// one-sequence check comes between them.
void apply_auto_np_ctx(serve_options & o, const env_rules::lookup_fn & env = env_rules::process_lookup);
void apply_auto_ngl(serve_options & o, const env_rules::lookup_fn & env = env_rules::process_lookup);

// The refusal for an architecture that serves one sequence, with more slots.
std::optional<startup_refusal> one_sequence_check(const std::string & arch, int32_t n_parallel);

// ---- Context parameters ---------------------------------------------------------

struct thread_plan {
    int32_t      decode = 0;
    int32_t      prompt = 0;
    const char * suffix = "";
};

// Thread counts: -t/-tb when given; one per physical core without offloading;
// the library defaults with it.
thread_plan plan_threads(int32_t n_threads, int32_t n_threads_batch, bool offloading, int32_t num_math,
                         int32_t lib_decode, int32_t lib_prompt);

struct prefill_plan {
    int32_t                    prefill_ubatch = 0;  // P
    std::optional<std::string> host_prewarm_mb;     // to put into ORVEX_CUDA_HOST_PREWARM_MB
};

// The prefill micro-batch for resident MoE models, device-resolved experts and
// the fused-infer expert pool.
prefill_plan plan_prefill_ubatch(int32_t prefill_ubatch, int32_t probe_n_expert, bool ubatch_given, bool expert_offload,
                                 int32_t n_ubatch, std::string & log,
                                 const env_rules::lookup_fn & env = env_rules::process_lookup);

// The small-batch kernel switches to pin to "16" with one slot (those unset).
std::vector<std::string> single_slot_switches(int32_t n_parallel, std::string & log,
                                              const env_rules::lookup_fn & env = env_rules::process_lookup);

// Reserve of the dynamic expert pool (ORVEX_DYNAMIC_RESERVE), in bytes, and its line.
uint64_t dynamic_pool_reserve(uint64_t n_ubatch, uint64_t n_ctx_seq, uint64_t n_embd, uint64_t n_head, bool flash_attn,
                              std::string & log);

// ---- Prefix-cache policy ------------------------------------------------------------

struct prefix_policy {
    bool slot_no_prefix_cache  = false;
    bool slot_hybrid_prefix    = false;
    bool sched_prefix_affinity = false;
    bool sched_hybrid_prefix   = false;
};

// recurrent: hybrid or recurrent model; mrope: rope type 8 or 40; ot_given: an
// --override-tensor value was given at all.
prefix_policy decide_prefix_policy(bool recurrent, bool mrope, bool ot_given, bool expert_offload, std::string & log,
                                   const env_rules::lookup_fn & env = env_rules::process_lookup);

// ---- Speculative windows without a head ------------------------------------------

// The start-up line for speculative windows (`mtp_on`: ORVEX_MTP) on a model
// with no multi-token-prediction head (`n_nextn` NextN blocks, 0 for none):
// that there is no head draft and what windows draft from instead (n-grams
// with `ngram`, a draft model with `draft_model`, else nothing). "" when the
// windows are off or the model has a head.
std::string mtp_no_head_line(bool mtp_on, int32_t n_nextn, bool ngram, bool draft_model);

// ---- Loading ----------------------------------------------------------------------

// What main owns for the local and auto backends.
struct local_engine {
    llama_model *   model          = nullptr;
    llama_context * ctx            = nullptr;
    bool            has_gpu        = false;
    bool            expert_offload = false;
    // The sizes loading settled, and the projector (null without --mmproj;
    // kept for the run, as the serving core holds it).
    int32_t        ctx_per_slot   = 0;
    int32_t        n_ubatch       = 512;
    int32_t        n_batch        = 512;
    int32_t        prefill_ubatch = 0;
    mtmd_context * mtmd_ctx       = nullptr;
    // Destroyed in reverse order: the registry, the serving core, the templates.
    common_chat_templates_ptr                  templates;
    std::unique_ptr<quellix::server_state>     state;
    std::unique_ptr<quellix::pending_registry> registry;

    local_engine();
    ~local_engine();  // stops the serving core, frees context and model (idempotent)
    local_engine(const local_engine &)             = delete;
    local_engine & operator=(const local_engine &) = delete;

    // Shutdown: stops the serving core, then frees the context and the model.
    void stop_and_free();
};

// True when some backend device is a GPU or an integrated GPU.
bool has_gpu_device();

// Steps 4 to 16 of loading: model, projector, context, serving core, policy,
// registry and templates. Writes the sizes into `out`. Returns a refusal on
// failure (what was made is freed by `out`'s destructor).
// `info` is what the model's metadata says (read once by main for the probe
// and for this step).
std::optional<startup_refusal> load_local_engine(serve_options & o, int32_t probe_n_expert,
                                                 const advisory_gguf_info & info, local_engine & out);
// The same, reading the model's metadata itself.
std::optional<startup_refusal> load_local_engine(serve_options & o, int32_t probe_n_expert, local_engine & out);

// What the app takes from the engine: the sizes loading settled, the
// projector and the handles (null for an engine that was not loaded).
void app_take_engine(serve_app & app, const local_engine & engine);
