// What vantrel-serve's main settles at start-up and hands to the route
// modules: the loaded handles, the sizes loading settled, the reasoning
// settings and the backend.
//
// Main builds one serve_app after loading, before the scheduler thread and the
// HTTP listener start, and changes it no more afterwards; the handlers read it
// on their threads without locks. The values that change while the server runs
// are loop/'s run flags (run_state.h), which the app points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct llama_model;
struct llama_context;
struct llama_vocab;
struct mtmd_context;
struct common_chat_templates;
struct intelligence_ctx;
struct serve_run_state;

namespace quellix {
struct server_state;
struct pending_registry;
class backend;
}  // namespace quellix

// Which engine answers requests. The names are what the log lines print and
// what "/health" reports.
enum class backend_kind : int32_t {
    local      = 0,  // this process's engine
    sglang     = 1,  // every request proxied to an SGLang engine
    vllm       = 2,  // every request proxied to a vLLM engine
    automatic  = 3,  // local engine, SGLang-kind proxy when the slots are busy ("auto")
    flashinfer = 4,  // refused at start
    ostrel     = 5,  // refused at start
};

// "local", "sglang", "vllm", "auto", "flashinfer", "ostrel".
const char * backend_kind_name(backend_kind kind);

// True for the two kinds where every request goes to the proxy backend and no
// model is loaded.
inline bool backend_is_pure_proxy(backend_kind kind) {
    return kind == backend_kind::sglang || kind == backend_kind::vllm;
}

// The server-wide reasoning values main settled from the environment and the
// command line.
struct reasoning_defaults {
    bool        default_thinking = true;  // thinking on unless ORVEX_DEFAULT_THINKING says 0
    bool        answer_room      = true;  // keep answer room at large max_tokens
    int32_t     budget           = -1;    // -1: no budget
    std::string budget_message;           // text injected when the budget runs out
};

struct serve_app {
    // ---- Sizes settled by model and context loading --------------------------
    int32_t        ctx_per_slot   = 0;        // tokens of context per slot; 0: unknown (proxy kinds)
    int32_t        n_ubatch       = 512;      // context micro-batch
    int32_t        n_batch        = 512;      // batch token budget: max(n_ubatch, prefill micro-batch)
    int32_t        prefill_ubatch = 0;        // larger prefill micro-batch; 0: none
    mtmd_context * mtmd_ctx       = nullptr;  // projector; null without --mmproj
    std::string    model_id;                  // served model id ("vantrel" when none can be derived)

    // ---- Reasoning settings from the environment and command line ------------
    reasoning_defaults reasoning{
        true, true, -1,
        "\n\nConsidering the limited time, I have to give the solution based on the thinking directly now.\n"
    };

    // ---- What the handlers reach ---------------------------------------------
    // Null where the backend kind has none: the proxy kinds load no model and
    // have no serving core; only sglang, vllm and auto have a proxy backend.
    quellix::server_state *     state    = nullptr;
    quellix::pending_registry * registry = nullptr;
    llama_model *               model    = nullptr;
    llama_context *             ctx      = nullptr;
    const llama_vocab *         vocab    = nullptr;
    // Most bytes one token of `vocab` covers (its longest piece); 0 when the
    // tokenizer can let one token swallow more (whitespace-stripping tokens,
    // normalising tokenizers), so no byte count proves a prompt too long.
    size_t                  longest_piece  = 0;
    common_chat_templates * chat_templates = nullptr;
    quellix::backend *      proxy          = nullptr;
    intelligence_ctx *      intel          = nullptr;  // null: no intelligence layer, read as no corpus

    // Options main settled that the handlers route by.
    backend_kind backend        = backend_kind::local;  // after the automatic fall-back and AWQ routing
    int32_t      n_parallel     = 4;                    // slot count (-np, or ORVEX_AUTO_NP)
    int32_t      auto_threshold = 2;                    // auto mode: local for <= this many active slots

    // The run flags (the stop flag, request ids); owned by main, changed while
    // the server runs.
    serve_run_state * run = nullptr;
};
