/*
 * Loads the model into the local engine and prepares everything that serves requests from it. The
 * small planning functions turn options, hardware facts and environment switches into values and
 * log text, and load_local_engine applies them in a fixed order: automatic settings, model,
 * threads and batch sizes, projector, context, serving core, prefix policy, start. Each stage uses
 * the handles of the earlier ones, and the core is configured before it is started. local_engine
 * keeps the handles and tears them down, while app_take_engine lends them to the HTTP side as
 * plain pointers.
 */
#include "loading.h"

#include "expert_hooks.h"
#include "local_request.h"
#include "orvex_ext.h"
#include "pending.h"
#include "server_state.h"
#include "tensor_dump.h"
#include "text_format.h"
#include "thread_governor.h"
#include "vocab_bounds.h"

#include <common.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>
#include <mtmd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Missing files, directories and read errors all give 0 without throwing, so a sum over shards
// simply skips what it cannot measure.
uint64_t file_size_or_zero(const std::string & path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return 0;
    }
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Does no bounds check: the caller must make sure that pos + n lies within the string.
bool all_digits(const std::string & s, std::size_t pos, std::size_t n) {
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// The process-wide tensor override list: at most two entries and the end mark.
// The model keeps pointing at it, so it lives until exit.
std::string                      g_override_pattern;
// The first entry points into g_override_pattern, so that string must not be changed once a model
// has been loaded with the list. A null pattern is the end mark, which is why the list starts out
// empty.
llama_model_tensor_buft_override g_overrides[3] = {};

}  // namespace

// ---- Loading line and model id ----------------------------------------------------

uint64_t model_size_bytes(const std::string & path) {
    // "...-NNNNN-of-TTTTT.gguf": only the dash, "-of-" and ".gguf" are compared.
    const std::size_t n   = path.size();
    uint64_t          sum = 0;
    // "-00001-of-00003.gguf" is 20 characters, so the dash sits at n - 20, "-of-" at n - 14 and
    // the total at n - 10. Asking for 21 leaves at least one character of name and must be tested
    // first, or the offsets would wrap.
    if (n >= 21 && path[n - 20] == '-' && path.compare(n - 14, 4, "-of-") == 0 && ends_with(path, ".gguf")) {
        // Text that is not a number gives 0 here, which skips the loop and leaves the file to be
        // measured alone.
        const int total = std::atoi(path.substr(n - 10, 5).c_str());
        // Above 999 shards no sum is attempted and the named file's own size is used.
        if (total <= 999) {
            const std::string head = path.substr(0, n - 19);  // up to and including the dash
            const std::string tail = path.substr(n - 14);     // "-of-TTTTT.gguf"
            // Whichever shard was named, the set is counted from 1: "m-00002-of-00003.gguf" adds
            // up shards 1, 2 and 3. A missing shard adds nothing.
            for (int k = 1; k <= total; ++k) {
                char num[16];
                std::snprintf(num, sizeof(num), "%05d", k);
                sum += file_size_or_zero(head + num + tail);
            }
        }
    }
    // Covers single files, and split names for which no shard could be measured.
    if (sum == 0) {
        sum = file_size_or_zero(path);
    }
    return sum;
}

std::string loading_lines(const std::string & model_path, uint64_t size_bytes) {
    // Decimal gigabytes here: 4000000000 bytes print as 4.0 GB. A size of 0 means unknown and
    // drops the figure from the line.
    const std::string size_text = size_bytes ? format_text(" (%.1f GB)", size_bytes * 1e-9) : std::string();
    return format_text("[serve] Loading %s%s. The first start reads the whole model from disk and calibrates for this\n"
                       "[serve] machine, which can take several minutes on a slow disk; a restart is faster. The API "
                       "answers once\n"
                       "[serve] the READY banner below appears (/health returns 503 \"loading\" until then).\n",
                       model_path.c_str(), size_text.c_str());
}

std::string derive_model_id(const std::optional<std::string> & model_path, const env_rules::lookup_fn & env) {
    // A set variable decides alone: when it is empty the fixed name is used, and the path is not
    // consulted.
    if (env_rules::is_set("ORVEX_MODEL_ID", env)) {
        const std::string id = env_rules::string_or("ORVEX_MODEL_ID", "", env);
        return id.empty() ? std::string("vantrel") : id;
    }
    if (model_path && !model_path->empty()) {
        std::string name = *model_path;
        // Trailing separators go first, since "/models/foo/" would otherwise leave nothing after
        // its last slash. A path made of separators alone ends up empty and falls through to the
        // fixed name.
        while (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            name.pop_back();
        }
        const std::size_t sep = name.find_last_of("/\\");
        if (sep != std::string::npos) {
            name = name.substr(sep + 1);
        }
        // A file named just ".gguf" keeps its name, as cutting the suffix would leave nothing.
        if (name.size() > 5 && ends_with(name, ".gguf")) {
            name.resize(name.size() - 5);
        }
        // "-NNNNN-of-TTTTT"
        const std::size_t m = name.size();
        // The shard suffix is 15 characters, so "foo-00001-of-00003" becomes "foo". Unlike
        // model_size_bytes, this also requires both numbers to be digits, and the length test
        // keeps at least one character of name.
        if (m > 15 && name[m - 15] == '-' && all_digits(name, m - 14, 5) && name.compare(m - 9, 4, "-of-") == 0 &&
            all_digits(name, m - 5, 5)) {
            name.resize(m - 15);
        }
        if (!name.empty()) {
            return name;
        }
    }
    return "vantrel";
}

// ---- Settings from the environment ------------------------------------------------

std::string auto_profile_lines(bool gguf_opens, const env_rules::lookup_fn & env) {
    // Tested first, so an explicit 0 is reported even in a process where ORVEX_AUTO_APPLIED is
    // set.
    if (env_rules::is_set("ORVEX_AUTO", env) && env_rules::int_or("ORVEX_AUTO", 1, env) == 0) {
        return "[auto] ORVEX_AUTO=0: no automatic profile\n";
    }
    if (env_rules::is_set("ORVEX_AUTO_APPLIED", env)) {
        return "[auto] profile applied (process re-executed with it)\n";
    }
    if (gguf_opens) {
        return "[auto] no CUDA device: no automatic GPU profile\n";
    }
    return std::string();
}

// An option given by the user beats the environment. Values are raised to a usable minimum:
// ORVEX_AUTO_NP=0 gives 1 slot and ORVEX_AUTO_CTX=100 gives 256 tokens. Must run before
// one_sequence_check and before the context size is computed, since both use the result.
void apply_auto_np_ctx(serve_options & o, const env_rules::lookup_fn & env) {
    if (!o.np_given && env_rules::is_set("ORVEX_AUTO_NP", env)) {
        const int v  = env_rules::int_or("ORVEX_AUTO_NP", 1, env);
        o.n_parallel = v < 2 ? 1 : v;
    }
    if (!o.ctx_given && env_rules::is_set("ORVEX_AUTO_CTX", env)) {
        const int v    = env_rules::int_or("ORVEX_AUTO_CTX", 256, env);
        o.ctx_per_slot = v <= 256 ? 256 : v;
    }
}

// The current layer count is passed as the default, so that it stays when the variable yields no
// number of its own.
void apply_auto_ngl(serve_options & o, const env_rules::lookup_fn & env) {
    if (!o.ngl_given && env_rules::is_set("ORVEX_AUTO_NGL", env)) {
        o.n_gpu_layers = env_rules::int_or("ORVEX_AUTO_NGL", o.n_gpu_layers, env);
    }
}

// Works on the architecture name from the metadata, so the refusal comes before any weights are
// loaded.
std::optional<startup_refusal> one_sequence_check(const std::string & arch, int32_t n_parallel) {
    if (n_parallel > 1 && arch == "qwen4exp") {
        return startup_refusal{ format_text(
            "[serve] ERROR: this model (qwen4exp / Flash-Next) serves one sequence: its "
            "sparse attention has no multi-stream KV yet. Use -np 1 (got -np %d).\n",
            n_parallel) };
    }
    return std::nullopt;
}

// ---- Context parameters -----------------------------------------------------------

thread_plan plan_threads(int32_t n_threads, int32_t n_threads_batch, bool offloading, int32_t num_math,
                         int32_t lib_decode, int32_t lib_prompt) {
    // The decode count picks the base: the given number, one per physical core without offload, or
    // the library's own with offload. A given batch count replaces the prompt side alone: with no
    // -t, a batch count of 6 and 8 cores without a GPU, decode gets 8 and prompt 6.
    thread_plan p;
    if (n_threads >= 1) {
        p.decode = n_threads;
        p.prompt = n_threads_batch >= 1 ? n_threads_batch : n_threads;
    } else if (!offloading) {
        p.decode = num_math;
        p.prompt = n_threads_batch >= 1 ? n_threads_batch : num_math;
    } else {
        p.decode = lib_decode;
        p.prompt = n_threads_batch >= 1 ? n_threads_batch : lib_prompt;
    }
    // The explanation is printed when both counts were chosen here; one given number is enough to
    // drop it.
    if (n_threads >= 1 || n_threads_batch >= 1) {
        p.suffix = "";
    } else {
        p.suffix = offloading ? " (library default)" : " (one per physical core, no GPU)";
    }
    return p;
}

// Decides how far the prefill micro-batch may grow beyond the base one, where 0 means no growth.
// Models with experts held entirely on the device grow by default, offloaded ones grow under
// ORVEX_DRE, and offload without it cancels any growth, even one the user asked for. Changes
// nothing itself: the prewarm size is returned for the caller to export.
prefill_plan plan_prefill_ubatch(int32_t prefill_ubatch, int32_t probe_n_expert, bool ubatch_given, bool expert_offload,
                                 int32_t n_ubatch, std::string & log, const env_rules::lookup_fn & env) {
    prefill_plan plan;
    int32_t      P = prefill_ubatch;
    if (probe_n_expert >= 1 && !ubatch_given && !expert_offload && P == 0) {
        P = env_rules::int_or("ORVEX_MOE_UBATCH_PREFILL", 2048, env);
        // Growth has to exceed the base to be worth anything: with the default 2048, a base of 512
        // grows to 2048, while a base of 4096 gives 0.
        if (P > n_ubatch) {
            log += format_text("[serve] MoE resident: prefill micro-batch grows to %d on demand (base ubatch %d; "
                               "ORVEX_MOE_UBATCH_PREFILL=0 disables, --ubatch N pins)\n",
                               P, n_ubatch);
        } else {
            P = 0;
        }
    }
    // Offload without ORVEX_DRE leaves no room for a larger compute buffer. An
    // ORVEX_DRE_PREFILL_UB below 1 brings the same rule back while ORVEX_DRE is on.
    bool fused_infer_rule = expert_offload && !env_rules::is_non_zero("ORVEX_DRE", env);
    if (expert_offload && env_rules::is_non_zero("ORVEX_DRE", env)) {
        if (env_rules::is_set("ORVEX_DRE_PREFILL_UB", env) && env_rules::int_or("ORVEX_DRE_PREFILL_UB", 0, env) < 1) {
            fused_infer_rule = true;
        } else if (P == 0 && !ubatch_given) {
            P = env_rules::int_or("ORVEX_DRE_PREFILL_UB", 4096, env);
            if (P > 32768) {
                P = 32768;
            }
            log += format_text("[serve] ORVEX_DRE: prefill micro-batch grows to %d, borrowing the buffer from the "
                               "expert pool\n",
                               P);
            if (!env_rules::is_set("ORVEX_CUDA_HOST_PREWARM_MB", env)) {
                // About 0.18 MB per token with a floor of 256: 4096 tokens give 737 MB, while 1024
                // would give 184 and are raised to 256. A value the user has set is left alone.
                const int64_t mb     = static_cast<int64_t>(P * 0.18);
                plan.host_prewarm_mb = std::to_string(mb > 256 ? mb : 256);
            }
        }
    }
    if (fused_infer_rule && P >= 1) {
        log += "[serve] --ubatch-prefill disabled (fused-infer: expert pool owns the VRAM headroom)\n";
        P = 0;
    }
    plan.prefill_ubatch = P;
    return plan;
}

// Returns the names to set and leaves the setting to the caller. Switches already in the
// environment are skipped, so the count in the log can be below 4.
std::vector<std::string> single_slot_switches(int32_t n_parallel, std::string & log, const env_rules::lookup_fn & env) {
    std::vector<std::string> out;
    if (n_parallel != 1) {
        return out;
    }
    for (const char * name :
         { "ORVEX_FA_BI_MAXQ", "ORVEX_TOPK_FUSE_MAXROWS", "ORVEX_MMID_SPLIT", "ORVEX_MMVF_BI_MAXQ" }) {
        if (!env_rules::is_set(name, env)) {
            out.emplace_back(name);
        }
    }
    if (!out.empty()) {
        log += format_text("[serve] single slot: small-batch kernels pinned to the 1-token geometry (%d of 4 set)\n",
                           static_cast<int>(out.size()));
    }
    return out;
}

// Adds an activation term, an attention term that flash attention removes, and a fixed 384 MB,
// with a floor of 512 MB. For U=512, C=4096, E=4096 and H=32 that is 64 + 256 + 384 = 704 MB; with
// flash attention it is 448 MB, raised to 512.
uint64_t dynamic_pool_reserve(uint64_t U, uint64_t C, uint64_t E, uint64_t H, bool flash_attn, std::string & log) {
    const uint64_t act     = U * E * 32;
    const uint64_t attn    = flash_attn ? 0 : U * H * C * 4;
    uint64_t       reserve = act + attn + 402653184ull;
    if (reserve < 536870912ull) {
        reserve = 536870912ull;
    }
    constexpr double MiB = 1048576.0;
    log +=
        format_text("[serve] dynamic pool reserve = %.0f MB (act=%.0f attn=%.0f MB; n_ubatch=%zu n_ctx=%zu n_embd=%zu "
                    "n_head=%zu fa=%d) [ORVEX_DYNAMIC_RESERVE]\n",
                    reserve / MiB, act / MiB, attn / MiB, static_cast<size_t>(U), static_cast<size_t>(C),
                    static_cast<size_t>(E), static_cast<size_t>(H), flash_attn ? 1 : 0);
    return reserve;
}

// ---- Speculative windows without a head ----------------------------------------------------

std::string mtp_no_head_line(bool mtp_on, int32_t n_nextn, bool ngram, bool draft_model) {
    // An empty result means there is nothing to say, so the caller can print it without a test.
    if (!mtp_on || n_nextn > 0) {
        return std::string();
    }
    const char * from = ngram && draft_model ? "n-grams (ORVEX_MTP_NGRAM) and the draft model (ORVEX_DRAFT_MODEL) only"
                        : ngram              ? "n-grams (ORVEX_MTP_NGRAM) only"
                        : draft_model        ? "the draft model (ORVEX_DRAFT_MODEL) only"
                                             : "nothing, and decoding stays plain (ORVEX_MTP_NGRAM=1 or "
                                               "ORVEX_DRAFT_MODEL give drafts)";
    return format_text("[mtp] no head draft: the model has no multi-token-prediction head (NextN blocks); "
                       "speculative windows draft from %s\n",
                       from);
}

// ---- Prefix-cache policy -----------------------------------------------------------------

prefix_policy decide_prefix_policy(bool recurrent, bool mrope, bool ot_given, bool expert_offload, std::string & log,
                                   const env_rules::lookup_fn & env) {
    prefix_policy     p;
    const bool        hybrid_env    = env_rules::is_non_zero("ORVEX_HYBRID_PREFIX", env);
    const bool        mtp_env       = env_rules::is_non_zero("ORVEX_MTP", env);
    // Checkpoint reuse is turned down when a draft model and MTP are both on. The request is then
    // ignored below, and the log says why wherever it would have mattered.
    const bool        declined      = env_rules::is_set_non_empty("ORVEX_DRAFT_MODEL", env) && mtp_env;
    const char *      reason        = "ORVEX_DRAFT_MODEL mirror is not checkpoint-aware";
    const std::string declined_line = format_text("[serve] ORVEX_HYBRID_PREFIX declined: %s\n", reason);

    // Comes first so that a recurrent model with checkpoints skips the M-RoPE and offload limits
    // below. The slots and the scheduler are switched together, because load_local_engine copies
    // the flags to each of them separately.
    if (!declined && recurrent && hybrid_env) {
        p.slot_no_prefix_cache  = false;
        p.slot_hybrid_prefix    = true;
        p.sched_prefix_affinity = true;
        p.sched_hybrid_prefix   = true;
        log +=
            format_text("[serve] Hybrid prefix reuse ON (ORVEX_HYBRID_PREFIX): recurrent checkpoint at the last turn "
                        "boundary, restore-then-truncate (supersedes the M-RoPE/offload guards)%s\n",
                        mtp_env ? "; MTP head boundary row carried" : "");
        return p;
    }
    // A recurrent state cannot be cut back to a shorter prefix, so without checkpoints the slots
    // must not try to match one.
    if (recurrent && !mrope && !ot_given && !expert_offload) {
        const bool say_declined = declined && hybrid_env;
        log += format_text("[serve] Prefix caching disabled (hybrid/recurrent model: partial truncation is refused by "
                           "recurrent memory; set ORVEX_HYBRID_PREFIX=1 for checkpoint reuse)%s\n",
                           say_declined ? " -- ORVEX_HYBRID_PREFIX declined (see next line)" : "");
        if (say_declined) {
            log += declined_line;
        }
        p.slot_no_prefix_cache = true;
        return p;
    }
    // M-RoPE also turns off matching inside a slot. Offload alone withholds the scheduler's prefix
    // affinity and leaves the slot flags at their defaults.
    if (mrope || ot_given || expert_offload) {
        if (recurrent && hybrid_env && declined) {
            log += declined_line;
        }
        if (mrope) {
            log += "[serve] Prefix caching + slot prefix match disabled (M-RoPE model)\n";
            p.slot_no_prefix_cache = true;
        } else {
            log += "[serve] Prefix caching disabled (MoE expert offload active)\n";
        }
        return p;
    }
    // Reached by models with none of these limits, which get prefix affinity without checkpoints.
    p.sched_prefix_affinity = true;
    return p;
}

// ---- Loading -----------------------------------------------------------------------------

bool has_gpu_device() {
    // Integrated GPUs count too. A build or machine where ggml offers just CPU devices gives
    // false.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return true;
        }
    }
    return false;
}

local_engine::local_engine() = default;
local_engine::~local_engine() {
    stop_and_free();
}

// The order matters: the core works on ctx and must stop before it is freed, and the context
// refers to the model, so the model goes last. The pointers are cleared so that the destructor
// frees nothing twice after an explicit call.
void local_engine::stop_and_free() {
    if (state) {
        state->stop();
    }
    if (ctx) {
        llama_free(ctx);
        ctx = nullptr;
    }
    if (model) {
        llama_model_free(model);
        model = nullptr;
    }
}

// Needs o.model_path to be set, as it is dereferenced without a test. The automatic settings are
// written back into o. After a refusal, out may already hold a model, a context or a started core,
// which its destructor stops and frees.
std::optional<startup_refusal> load_local_engine(serve_options & o, int32_t probe_n_expert,
                                                 const advisory_gguf_info & info, local_engine & out) {
    const std::string & path = *o.model_path;
    std::string         log;
    // Other lines go straight to stderr, so the collected text has to be written out at these
    // points to appear in order and before the slow steps.
    const auto          flush = [&log]() {
        if (!log.empty()) {
            std::fputs(log.c_str(), stderr);
            log.clear();
        }
    };

    std::fprintf(stderr, "[serve] Backend: local (Quellix)\n");
    std::fprintf(stderr, "[serve] Loading model: %s\n", path.c_str());
    log += auto_profile_lines(info.opened);
    flush();

    apply_auto_np_ctx(o);
    if (auto refusal = one_sequence_check(info.arch, o.n_parallel)) {
        return refusal;
    }
    apply_auto_ngl(o);

    // Model parameters.
    llama_model_params mparams = llama_model_default_params();
    mparams.n_gpu_layers       = o.n_gpu_layers;
    // Speculative windows draft through the model's NextN block when it has one.
    mparams.load_mtp = env_rules::is_non_zero("ORVEX_MTP");
    // Weights are repacked for the CPU as the library chooses, with windows
    // or without: speculative windows verify repacked weights in pieces whose
    // rows take the same one-row product a plain decode takes.
    if (o.override_tensor) {
        // The text before the first '=' is the pattern: "exps=CPU" gives "exps", and the target is
        // the CPU buffer. Without an '=' nothing is overridden and expert_offload is not set.
        const std::size_t eq = o.override_tensor->find('=');
        if (eq != std::string::npos) {
            g_override_pattern = o.override_tensor->substr(0, eq);
            g_overrides[0]     = { g_override_pattern.c_str(), ggml_backend_cpu_buffer_type() };
            g_overrides[1]     = { nullptr, nullptr };
            std::fprintf(stderr, "[serve] Override tensor: '%s' \u2192 CPU\n", g_override_pattern.c_str());
            out.expert_offload = true;
            // The output weight takes the place of the end mark, so a new end mark has to follow
            // in the third entry.
            if (env_rules::is_non_zero("ORVEX_CPU_LMHEAD")) {
                g_overrides[1] = { "^output\\.weight$", ggml_backend_cpu_buffer_type() };
                g_overrides[2] = { nullptr, nullptr };
                std::fprintf(stderr, "[serve] CPU lm_head ENABLED (ORVEX_CPU_LMHEAD=1): output.weight -> host (frees "
                                     "~2GB VRAM; costs ~13ms/tok on the LUT draft path)\n");
            }
            quellix::register_expert_hooks(*o.override_tensor);
            mparams.tensor_buft_overrides = g_overrides;
        }
    }

    out.model = llama_model_load_from_file(path.c_str(), mparams);
    if (!out.model) {
        return startup_refusal{ "[serve] Failed to load model\n" };
    }
    const llama_vocab * vocab = llama_model_get_vocab(out.model);

    // One thread per physical core, but never more than the cores this
    // process may run on (a taskset or a container's CPU set).
    const int32_t cores    = static_cast<int32_t>(vantrel_common::affinity_cpus().size());
    // On 16 physical cores with a CPU set of 4, this gives 4. An empty affinity list gives no
    // limit, and the library's count stands.
    const int32_t num_math = cores > 0 ? std::min(common_cpu_get_num_math(), cores) : common_cpu_get_num_math();

    // Context parameters.
    llama_context_params cparams = llama_context_default_params();
    // The library takes one total for all sequences: 4 slots of 4096 tokens ask for 16384.
    cparams.n_ctx                = static_cast<uint32_t>(o.ctx_per_slot) * static_cast<uint32_t>(o.n_parallel);
    out.has_gpu                  = has_gpu_device();
    // Layers requested on a machine without a GPU still run on the CPU, so both conditions are
    // needed before the library's thread defaults are used.
    const bool        offloading = o.n_gpu_layers != 0 && out.has_gpu;
    const thread_plan threads =
        plan_threads(o.n_threads, o.n_threads_batch, offloading, num_math, cparams.n_threads, cparams.n_threads_batch);
    cparams.n_threads       = threads.decode;
    cparams.n_threads_batch = threads.prompt;
    std::fprintf(stderr, "[serve] CPU threads: %d decode, %d prompt%s\n", threads.decode, threads.prompt,
                 threads.suffix);
    cparams.swa_full   = env_rules::is_set("ORVEX_SWA_FULL");
    cparams.kv_unified = o.kv_unified;
    if (o.kv_unified) {
        std::fprintf(stderr, "[serve] kv_unified: ON (shared KV buffer across sequences)\n");
    }
    if (auto cb = quellix::select_dump_callback()) {
        cparams.cb_eval           = cb;
        cparams.cb_eval_user_data = nullptr;
    }

    const prefill_plan pf =
        plan_prefill_ubatch(o.prefill_ubatch, probe_n_expert, o.ubatch_given, out.expert_offload, o.n_ubatch, log);
    flush();
    if (pf.host_prewarm_mb) {
        // The plan holds a value just when the variable was unset, so overwriting loses nothing.
        // Changing the environment while other threads read it is not safe, so this belongs before
        // state->start().
        setenv("ORVEX_CUDA_HOST_PREWARM_MB", pf.host_prewarm_mb->c_str(), 1);
    }
    out.prefill_ubatch = pf.prefill_ubatch;
    out.n_ubatch       = o.n_ubatch;
    // A micro-batch cannot be larger than the batch, so the batch takes the larger of the two: a
    // base of 512 with a prefill of 2048 gives 2048.
    out.n_batch        = o.n_ubatch > pf.prefill_ubatch ? o.n_ubatch : pf.prefill_ubatch;
    out.ctx_per_slot   = o.ctx_per_slot;
    cparams.n_ubatch   = static_cast<uint32_t>(out.n_ubatch);
    cparams.n_batch    = static_cast<uint32_t>(out.n_batch);
    cparams.n_seq_max  = static_cast<uint32_t>(o.n_parallel);
    if (env_rules::is_set("ORVEX_FORCE_KV_Q4")) {
        cparams.type_k = GGML_TYPE_Q4_0;
        cparams.type_v = GGML_TYPE_Q4_0;
        std::fprintf(stderr, "[serve] ORVEX_FORCE_KV_Q4: forcing Q4_0 KV cache (frees VRAM for expert pool)\n");
    }
    for (const std::string & name : single_slot_switches(o.n_parallel, log)) {
        // The last argument keeps a value that is already present.
        setenv(name.c_str(), "16", 0);
    }
    flush();

    // Projector, before the context.
    if (o.mmproj_path && !o.mmproj_path->empty()) {
        mtmd_context_params mp = mtmd_context_params_default();
        mp.use_gpu             = true;
        mp.print_timings       = false;
        // 8 threads, but never more than prompt evaluation uses: ggml's
        // spinning pool slows down badly when its threads outnumber the cores
        // given to the run (-t 1 means one thread here too).
        mp.n_threads = std::min(8, static_cast<int>(cparams.n_threads_batch));
        mp.warmup    = true;
        // The projector is tied to the loaded model, so it comes after it. A projector that was
        // asked for and fails ends the start-up instead of falling back to text alone.
        out.mtmd_ctx = mtmd_init_from_file(o.mmproj_path->c_str(), out.model, mp);
        if (!out.mtmd_ctx) {
            return startup_refusal{ format_text("[serve] --mmproj %s: failed to load the projector\n",
                                                o.mmproj_path->c_str()) };
        }
        std::fprintf(stderr, "[serve] image input ON: %s (vision %s, M-RoPE %s)\n", o.mmproj_path->c_str(),
                     mtmd_support_vision(out.mtmd_ctx) ? "yes" : "no",
                     mtmd_decode_use_mrope(out.mtmd_ctx) ? "yes" : "no");
    }

    // The parameters are read here; changing cparams later has no effect on the context.
    out.ctx = llama_init_from_model(out.model, cparams);
    if (!out.ctx) {
        return startup_refusal{ "[serve] Failed to create context\n" };
    }

    if (out.expert_offload) {
        if (env_rules::is_set("ORVEX_DYNAMIC_RESERVE")) {
            // The sizes are read back from the context because the library may have adjusted what
            // was requested. Flash attention left on automatic is treated as off, which adds the
            // attention term.
            const uint64_t reserve = dynamic_pool_reserve(
                llama_n_ubatch(out.ctx), llama_n_ctx_seq(out.ctx), static_cast<uint64_t>(llama_model_n_embd(out.model)),
                static_cast<uint64_t>(llama_model_n_head(out.model)),
                cparams.flash_attn_type == LLAMA_FLASH_ATTN_TYPE_ENABLED, log);
            quellix::dynamic_pool_reserve_stub(reserve);
            flush();
        }
        // On by default with ORVEX_MTP; a zero in ORVEX_MTP_KV_PREALLOC turns it off. A failure is
        // reported and start-up goes on.
        if (env_rules::is_non_zero("ORVEX_MTP") && env_rules::is_unset_or_non_zero("ORVEX_MTP_KV_PREALLOC")) {
            const bool ok = orvex_mtp_kv_prealloc(out.ctx);
            std::fprintf(stderr, "[serve] MTP head KV preallocated: %s\n", ok ? "yes" : "no (no MTP head or no VRAM)");
        }
        quellix::mtp_kv_ready_stub();
        if (env_rules::is_non_zero("ORVEX_DRE")) {
            orvex_model_foreach_tensor(out.model, quellix::noop_tensor_visitor, nullptr);
        }
    }
    if (o.n_parallel >= 2) {
        quellix::expert_cache_set_partitions_stub(o.n_parallel);
        std::fprintf(stderr, "[serve] Expert cache: %d user partitions for MoE models\n", o.n_parallel);
    }

    // Serving core.
    quellix::server_state_reset(out.state, quellix::make_server_state());
    // The slots written further down exist once init has run, and everything from here to start()
    // is set while the core is not yet working.
    out.state->init(out.ctx, o.n_parallel);
    out.state->engine.mtmd_ctx = out.mtmd_ctx;
    std::fputs(mtp_no_head_line(env_rules::is_non_zero("ORVEX_MTP"), llama_model_n_layer_nextn(out.model),
                                out.state->engine.spec.ngram_draft >= 1, !out.state->engine.spec.draft_model.empty())
                   .c_str(),
               stderr);
    quellix::scheduler_limits limits;
    limits.n_ubatch       = out.n_ubatch;
    limits.prefill_ubatch = out.prefill_ubatch;
    limits.n_batch        = out.n_batch;
    limits.ctx_per_slot   = out.ctx_per_slot;
    out.state->set_limits(limits);

    const int           rope      = static_cast<int>(llama_model_rope_type(out.model));
    const bool          recurrent = llama_model_is_hybrid(out.model) || llama_model_is_recurrent(out.model);
    // An override without an '=' still counts as given here although expert_offload is false, so
    // it turns prefix affinity off as well.
    const prefix_policy policy = decide_prefix_policy(recurrent, rope == 8 || rope == 40, o.override_tensor.has_value(),
                                                      out.expert_offload, log);
    flush();
    for (auto & s : out.state->scheduler.slots) {
        s.no_prefix_cache = policy.slot_no_prefix_cache;
        s.hybrid_prefix   = policy.slot_hybrid_prefix;
    }
    out.state->scheduler.prefix_affinity = policy.sched_prefix_affinity;
    out.state->scheduler.hybrid_prefix   = policy.sched_hybrid_prefix;

    // Started after the limits, slot flags and scheduler flags are in place, so no request can run
    // under half-set rules.
    out.state->start();
    quellix::pending_registry_reset(out.registry, quellix::make_pending_registry());
    // Templates already in out are kept. A template the library rejects throws, and the exception
    // is turned into a refusal that carries its message.
    if (!out.templates) {
        try {
            out.templates = common_chat_templates_init(out.model, "", "", "");
        } catch (const std::exception & e) {
            return startup_refusal{ format_text("[serve] the model's chat template cannot be used: %s\n", e.what()) };
        }
    }
    (void) vocab;
    return std::nullopt;
}

// For callers that have not read the metadata: reads it from the model path, which must be set.
std::optional<startup_refusal> load_local_engine(serve_options & o, int32_t probe_n_expert, local_engine & out) {
    return load_local_engine(o, probe_n_expert, read_gguf_advisory(*o.model_path), out);
}

// The pointers are borrowed, so the engine must outlive every use of app, and stop_and_free leaves
// the model and context pointers in app dangling. Call it after a successful load, since it copies
// the handles as they are at that moment.
void app_take_engine(serve_app & app, const local_engine & engine) {
    app.ctx_per_slot   = engine.ctx_per_slot;
    app.n_ubatch       = engine.n_ubatch;
    app.n_batch        = engine.n_batch;
    app.prefill_ubatch = engine.prefill_ubatch;
    app.mtmd_ctx       = engine.mtmd_ctx;
    app.state          = engine.state.get();
    app.registry       = engine.registry.get();
    app.model          = engine.model;
    app.ctx            = engine.ctx;
    // The vocabulary belongs to the model and is freed with it.
    app.vocab          = engine.model ? llama_model_get_vocab(engine.model) : nullptr;
    app.longest_piece  = longest_token_text(app.vocab);
    app.chat_templates = engine.templates.get();
}
