/*
 * Holds the definitions and starting values of the process-wide state, which stand until main
 * settles them, and turns a backend kind into its printed name.
 */
#include "serve_globals.h"

const char * backend_kind_name(backend_kind kind) {
    switch (kind) {
        case backend_kind::local:
            return "local";
        case backend_kind::sglang:
            return "sglang";
        case backend_kind::vllm:
            return "vllm";
        case backend_kind::automatic:
            return "auto";
        case backend_kind::flashinfer:
            return "flashinfer";
        case backend_kind::ostrel:
            return "ostrel";
    }
    // Reached just for a number that is no enumerator, such as a bad cast; without it control
    // would run off the end of the function, which is undefined.
    return "local";
}

int32_t        serve_ctx_per_slot   = 0;
int32_t        serve_n_ubatch       = 512;
// Agrees with the batch rule at the starting values: max(512, 0) = 512.
int32_t        serve_n_batch        = 512;
int32_t        serve_prefill_ubatch = 0;
mtmd_context * serve_mtmd_ctx       = nullptr;
std::string    model_id;

bool        serve_default_thinking = true;
bool        serve_answer_room      = true;
int32_t     serve_reasoning_budget = -1;
std::string serve_budget_message =
    "\n\nConsidering the limited time, I have to give the solution based on the thinking directly now.\n";

std::atomic<bool>    serve_running{ true };
std::atomic<bool>    serve_ready{ true };
// fetch_add returns the value before the addition, so the first id handed out is 1.
std::atomic<int32_t> next_request_id{ 1 };
std::atomic<int64_t> last_progress_us{ 0 };

quellix::server_state *     serve_state          = nullptr;
quellix::pending_registry * serve_registry       = nullptr;
llama_model *               serve_model          = nullptr;
llama_context *             serve_ctx            = nullptr;
const llama_vocab *         serve_vocab          = nullptr;
size_t                      serve_longest_piece  = 0;
common_chat_templates *     serve_chat_templates = nullptr;
quellix::backend *          serve_proxy          = nullptr;
intelligence_ctx *          serve_intel          = nullptr;

backend_kind serve_backend        = backend_kind::local;
int32_t      serve_n_parallel     = 4;
// With these values auto mode stays local at 0, 1 or 2 active slots and turns to the proxy from 3,
// before all 4 are busy.
int32_t      serve_auto_threshold = 2;
