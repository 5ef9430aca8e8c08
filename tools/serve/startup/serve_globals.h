// Process-wide values of vantrel-serve's main, reached by the request handlers
// and the serving core.
//
// Every value below except the atomics is written by main on the main thread
// before the scheduler thread and the HTTP listener start, and never changes
// afterwards; readers on other threads read them without locks. The atomics
// are the only values that change while the server runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct llama_model;
struct llama_context;
struct llama_vocab;
struct mtmd_context;
struct common_chat_templates;
struct intelligence_ctx;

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

// ---- Sizes settled by model and context loading --------------------------
extern int32_t        serve_ctx_per_slot;    // tokens of context per slot; 0: unknown (proxy kinds)
extern int32_t        serve_n_ubatch;        // context micro-batch (default 512)
extern int32_t        serve_n_batch;         // batch token budget: max(n_ubatch, prefill micro-batch)
extern int32_t        serve_prefill_ubatch;  // larger prefill micro-batch; 0: none
extern mtmd_context * serve_mtmd_ctx;        // projector; null without --mmproj
extern std::string    model_id;              // served model id ("vantrel" when none can be derived)

// ---- Reasoning settings from the environment and command line ------------
extern bool        serve_default_thinking;  // thinking on unless ORVEX_DEFAULT_THINKING says 0
extern bool        serve_answer_room;       // keep answer room at large max_tokens
extern int32_t     serve_reasoning_budget;  // -1: no budget
extern std::string serve_budget_message;    // text injected when the budget runs out

// ---- Run state ------------------------------------------------------------
extern std::atomic<bool>    serve_running;     // cleared by SIGINT/SIGTERM
extern std::atomic<bool>    serve_ready;       // false only while the warm-up runs
extern std::atomic<int32_t> next_request_id;   // handlers take ids with fetch_add(1)
extern std::atomic<int64_t> last_progress_us;  // ggml_time_us of the last event delivery

// ---- What the handlers reach --------------------------------------------
// Null where the backend kind has none: the proxy kinds load no model and have
// no serving core; only sglang, vllm and auto have a proxy backend.
extern quellix::server_state *     serve_state;
extern quellix::pending_registry * serve_registry;
extern llama_model *               serve_model;
extern llama_context *             serve_ctx;
extern const llama_vocab *         serve_vocab;
// Most bytes one token of serve_vocab covers (its longest piece); 0 when the
// tokenizer can let one token swallow more (whitespace-stripping tokens,
// normalising tokenizers), so no byte count proves a prompt too long.
extern size_t                  serve_longest_piece;
extern common_chat_templates * serve_chat_templates;
extern quellix::backend *      serve_proxy;
extern intelligence_ctx *      serve_intel;  // null: no intelligence layer, read as no corpus

// Options main settled that the handlers route by.
extern backend_kind serve_backend;         // after the automatic fall-back and AWQ routing
extern int32_t      serve_n_parallel;      // slot count (-np, or ORVEX_AUTO_NP)
extern int32_t      serve_auto_threshold;  // auto mode: local for <= this many active slots
