/*
 * Settles at start-up which backend serves the run, and refuses the runs that cannot start. The
 * steps share no state but the serve_options they edit in place: the backend name becomes a kind,
 * an AWQ folder may replace that kind and its URL, and an auto backend left without a URL drops to
 * local. AWQ routing has to see the auto kind before auto_fallback rewrites it, and the fallback's
 * result is what lets the advisory probe run afterwards. Refusals and log text are handed back to
 * the caller, so nothing here prints or exits.
 */
#include "backend_choice.h"

#include "text_format.h"

#include <gguf.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// The GB figures in the routing messages are divided by 2^30, so 7000000000 bytes print as 6.5.
constexpr double kGiB = 1073741824.0;

// Reads a string key when it holds a string.
std::string gguf_string(const gguf_context * g, const char * key) {
    const int64_t id = gguf_find_key(g, key);
    // The type is tested before the read because the typed gguf getters assert on a mismatch. A
    // key of another type therefore counts as absent.
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) {
        return std::string();
    }
    const char * v = gguf_get_val_str(g, id);
    // Copied because the text belongs to the gguf context and goes away with gguf_free.
    return v ? std::string(v) : std::string();
}

// The empty optional keeps an absent key apart from a stored 0, which matters for the file type,
// where 0 is a value of its own.
std::optional<uint32_t> gguf_u32(const gguf_context * g, const std::string & key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) {
        return std::nullopt;
    }
    return gguf_get_val_u32(g, id);
}

// With no_alloc set and no ggml context requested, the header is parsed but no tensor data is
// loaded. Returns null when the file cannot be read as GGUF; otherwise the caller owns the result
// and must pass it to gguf_free.
gguf_context * open_metadata(const std::string & path) {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx      = nullptr;
    return gguf_init_from_file(path.c_str(), params);
}

}  // namespace

// Names are compared exactly, case included, so "SGLang" ends in the last branch and runs local. A
// refusal leaves o.backend as it was.
std::optional<startup_refusal> choose_backend(serve_options & o) {
    const std::string & n = o.backend_name;
    if (n == "local" || n == "ggml") {
        o.backend = backend_kind::local;
    } else if (n == "sglang") {
        o.backend = backend_kind::sglang;
    } else if (n == "vllm") {
        o.backend = backend_kind::vllm;
    } else if (n == "auto") {
        o.backend = backend_kind::automatic;
    } else if (n == "flashinfer" || n == "fi") {
        return startup_refusal{ "[serve] --backend flashinfer: this binary was built without FlashInfer (Linux + "
                                "CUDA, vendor/flashinfer present, -DORVEX_FLASHINFER=ON)\n" };
    } else if (n == "ostrel" || n == "qz") {
        return startup_refusal{ "[serve] --backend ostrel: this binary was built without Ostrel (Linux + CUDA only: "
                                "configure with -DORVEX_OSTREL=ON)\n" };
    } else {
        o.backend = backend_kind::local;
    }
    return std::nullopt;
}

// Looks at the name as given, not at the kind choose_backend made of it: "ggml" and unknown words
// become the local kind too, yet they are not handed off.
bool relay_hand_off_applies(const serve_options & o) {
    return o.model_path.has_value() && (o.backend_name == "local" || o.backend_name == "auto");
}

// Goes through the folder's config, the architecture blocklist, the memory fit and the engine URL,
// in that order. The options are written at the very end, so an early return or a refusal leaves
// them untouched.
std::optional<startup_refusal> awq_arch_routing(serve_options & o, std::string & log,
                                                const env_rules::lookup_fn & env) {
    if (!(o.backend == backend_kind::automatic || o.backend_defaulted) || !o.model_path) {
        return std::nullopt;
    }
    const std::string & folder = *o.model_path;
    std::error_code     ec;
    // The error_code overload makes a missing path a plain "no" instead of an exception. A single
    // .gguf file leaves here as well.
    if (!fs::is_directory(folder, ec)) {
        return std::nullopt;
    }
    std::ifstream cfg_file(folder + "/config.json", std::ios::binary);
    if (!cfg_file) {
        return std::nullopt;
    }
    const std::string    text((std::istreambuf_iterator<char>(cfg_file)), std::istreambuf_iterator<char>());
    // Malformed JSON yields a discarded value rather than a throw, and is then treated like a
    // folder that is not AWQ.
    const nlohmann::json cfg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (cfg.is_discarded() || !cfg.is_object()) {
        return std::nullopt;
    }
    // A member of another type than string counts as missing.
    const auto str_member = [](const nlohmann::json & obj, const char * name) {
        auto it = obj.find(name);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string model_type = str_member(cfg, "model_type");
    std::string       quant_method;
    if (auto q = cfg.find("quantization_config"); q != cfg.end() && q->is_object()) {
        quant_method = str_member(*q, "quant_method");
    }
    if (quant_method != "awq") {
        return std::nullopt;
    }

    const std::string blocklist = env_rules::string_or("ORVEX_ROUTE_BLOCKED_ARCHS",
                                                       "qwen3_5,qwen35,qwen3_next,gemma4,deepseek_v4,deepseek4", env);
    // Entries match as substrings: "gemma4" also blocks a model_type of "gemma4_text". Empty
    // pieces, as a trailing comma leaves, must be skipped, because an empty string is found in
    // every model_type and would block them all.
    for (std::size_t start = 0; start <= blocklist.size();) {
        std::size_t       comma = blocklist.find(',', start);
        const std::size_t end   = comma == std::string::npos ? blocklist.size() : comma;
        const std::string piece = blocklist.substr(start, end - start);
        if (!piece.empty() && model_type.find(piece) != std::string::npos) {
            return startup_refusal{ format_text(
                "[serve] arch-first routing: AWQ arch '%s' is externally UNSUPPORTED (blocklist: %s) and the native "
                "Marlin path is pending the bf16 fix. Serve the GGUF equivalent instead (-m model.gguf).\n",
                model_type.c_str(), blocklist.c_str()) };
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }

    uint64_t weights = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The suffix has 12 characters, and the length test keeps the subtraction from wrapping on
        // shorter names. An index such as "model.safetensors.index.json" does not end in it and is
        // not counted.
        if (name.size() < 12 || name.compare(name.size() - 12, 12, ".safetensors") != 0) {
            continue;
        }
        std::error_code fec;
        if (it->is_directory(fec)) {
            continue;
        }
        const auto size = it->file_size(fec);
        if (!fec) {
            weights += size;
        }
    }
    // The clamp has to come before the unsigned conversion below: a negative value would turn into
    // a huge amount of memory and every model would fit.
    long long vram_mb = env_rules::long_or("ORVEX_FORCE_VRAM_MB", 0, env);
    if (vram_mb < 1) {
        vram_mb = 0;
    }
    const uint64_t free_vram = static_cast<uint64_t>(vram_mb) * 1048576ull;
    // Asks for 2 GiB on top of the weights. With 20 GiB of weights, 24576 MB passes (24 >= 22) and
    // 21504 MB does not (21 < 22). A weight sum of 0 counts as not fitting.
    const bool     fits      = weights > 0 && free_vram >= weights + 2147483648ull;
    if (!fits) {
        return startup_refusal{ format_text(
            "[serve] arch-first routing: AWQ '%s' (%.1f GB weights) does not fit %.1f GB free VRAM. External engines "
            "only do naive per-forward weight streaming (~2 t/s) \u2014 do NOT route out; serve the GGUF equivalent on "
            "the local engine (fused-infer is the offload-capable path).\n",
            model_type.c_str(), weights / kGiB, free_vram / kGiB) };
    }

    const bool   prefer_vllm = env_rules::string_or("ORVEX_ROUTE_AWQ_BACKEND", "", env) == "vllm";
    backend_kind kind        = prefer_vllm ? backend_kind::vllm : backend_kind::sglang;
    std::string  url;
    // A URL from the options wins over both environment URLs; the engine kind then follows the
    // preference alone.
    if (o.backend_url && !o.backend_url->empty()) {
        url = *o.backend_url;
    } else {
        const std::string   sglang    = env_rules::string_or("ORVEX_SGLANG_URL", "", env);
        const std::string   vllm      = env_rules::string_or("ORVEX_VLLM_URL", "", env);
        const std::string & preferred = prefer_vllm ? vllm : sglang;
        const std::string & other     = prefer_vllm ? sglang : vllm;
        if (!preferred.empty()) {
            url = preferred;
        } else if (!other.empty()) {
            url  = other;
            // The kind must follow the URL actually found: with vllm preferred but just
            // ORVEX_SGLANG_URL set, the run proxies to sglang.
            kind = prefer_vllm ? backend_kind::sglang : backend_kind::vllm;
        } else {
            return startup_refusal{ format_text(
                "[serve] arch-first routing: AWQ '%s' fits and is externally loadable, but no engine URL is "
                "configured. Set ORVEX_SGLANG_URL (preferred) or ORVEX_VLLM_URL, or pass --backend-url.\n",
                model_type.c_str()) };
        }
    }
    o.backend     = kind;
    o.backend_url = url;
    log += format_text("[serve] arch-first routing: AWQ/%s, %.1f GB weights, fits %.1f GB free \u2192 %s proxy %s\n",
                       model_type.c_str(), weights / kGiB, free_vram / kGiB, backend_kind_name(kind), url.c_str());
    return std::nullopt;
}

// With ORVEX_DECODE_MODE=fast and ORVEX_SPEED_MODE=1 the text names "--decode-mode fast and
// ORVEX_SPEED_MODE"; with one of them set, it names that one.
std::string decode_mode_warning(const env_rules::lookup_fn & env) {
    const bool D = env_rules::is_set_non_empty("ORVEX_DECODE_MODE", env);
    const bool S = env_rules::is_non_zero("ORVEX_SPEED_MODE", env);
    if (!D && !S) {
        return std::string();
    }
    const std::string mode = D ? env_rules::string_or("ORVEX_DECODE_MODE", "", env) : std::string();
    return format_text("[serve] WARNING: %s%s%s not applied: no Ostrel-validated row for this model on this GPU (or "
                       "another backend was chosen); the engine runs its own defaults\n",
                       D ? "--decode-mode " : "", mode.c_str(),
                       S ? (D ? " and ORVEX_SPEED_MODE" : "ORVEX_SPEED_MODE") : "");
}

advisory_gguf_info read_gguf_advisory(const std::string & path) {
    advisory_gguf_info p;
    gguf_context *     g = open_metadata(path);
    if (!g) {
        return p;
    }
    p.opened = true;
    p.arch   = gguf_string(g, "general.architecture");
    // The expert key is prefixed with the architecture, as in "llama.expert_count", so without an
    // architecture there is no key to look up and the count stays 0.
    if (!p.arch.empty()) {
        p.n_expert = gguf_u32(g, p.arch + ".expert_count").value_or(0);
    }
    p.file_type = gguf_u32(g, "general.file_type");
    gguf_free(g);
    return p;
}

// Afterwards an auto backend is sure to have a non-empty URL. The result must be kept for
// advisory_probe, since the kind alone no longer shows that the run began as auto.
bool auto_fallback(serve_options & o) {
    if (o.backend == backend_kind::automatic && (!o.backend_url || o.backend_url->empty())) {
        o.backend = backend_kind::local;
        return true;
    }
    return false;
}

// A 0 does not prove a dense model: a local backend that was neither defaulted nor fallen back to
// returns 0 without opening the file.
int32_t advisory_probe(const serve_options & o, bool fell_back,
                       const std::function<advisory_gguf_info(const std::string &)> & read, std::string & log) {
    if (!(o.backend_defaulted || fell_back) || o.backend != backend_kind::local || !o.model_path || o.override_tensor) {
        return 0;
    }
    const std::string & path      = *o.model_path;
    bool                quantized = false;
    // A first guess from the whole path, directories included. It stands when the metadata holds
    // no file type.
    for (const char * marker : { "q4", "Q4", "q5", "Q5", "q6", "Q6", "q8", "Q8", "q2", "Q2", "q3", "Q3" }) {
        if (path.find(marker) != std::string::npos) {
            quantized = true;
        }
    }
    const advisory_gguf_info probe    = read(path);
    const int32_t            n_expert = probe.opened ? static_cast<int32_t>(probe.n_expert) : 0;
    if (probe.file_type) {
        // The file type overrides the guess both ways: type 1 under a path containing "Q4" is not
        // quantized, and type 7 under a path without a marker is.
        quantized = *probe.file_type > 1 && *probe.file_type != 32;
    }
    if (n_expert >= 1) {
        log += format_text(
            "[serve] auto: MoE (n_expert=%d) \u2192 local fused-infer/ALL_GPU (batches; FI-MoE slower)\n", n_expert);
    } else if (o.n_parallel < 2 || quantized) {
        // Reached by models without experts. An unquantized model on one slot is called
        // "single-slot dense", while two slots or more take the last branch.
        log +=
            format_text("[serve] auto: %s \u2192 local (fastest here; FI Q4_K dequant path n/a). --backend fi to force "
                        "FI.\n",
                        quantized ? "quantized dense" : "single-slot dense");
    } else {
        log += "[serve] auto: dense FP16/BF16 \u2192 local (this build has no FlashInfer)\n";
    }
    return n_expert;
}

// With 4 slots, a threshold of 0 is met even when all are idle, 4 needs every slot busy, and 5 can
// never be met.
std::string auto_mode_line(int32_t threshold, int32_t n_parallel) {
    if (threshold <= 0) {
        return format_text("[serve] Auto mode: every chat request goes to SGLang (--auto-threshold %d); text "
                           "completions are served locally\n",
                           threshold);
    }
    if (threshold > n_parallel) {
        return format_text("[serve] Auto mode: nothing goes to SGLang: --auto-threshold %d is above -np %d, so chat "
                           "requests wait for a local slot; text completions are served locally\n",
                           threshold, n_parallel);
    }
    return format_text("[serve] Auto mode: a chat request goes to SGLang when %d or more of the %d local slots are "
                       "busy, else it is served locally; text completions are always served locally\n",
                       threshold, n_parallel);
}

std::optional<startup_refusal> final_checks(const serve_options & o) {
    if (!backend_is_pure_proxy(o.backend) && !o.model_path) {
        return startup_refusal{ usage_text };
    }
    // The auto kind is listed beside the proxies because it forwards chat requests too and needs
    // somewhere to send them.
    if ((backend_is_pure_proxy(o.backend) || o.backend == backend_kind::automatic) && !o.backend_url) {
        return startup_refusal{ "[serve] Error: --backend sglang/vllm/auto requires --backend-url\n" };
    }
    // load_local_engine converts the slot count and the context per slot to unsigned and
    // multiplies them, so a negative value would become a huge context.
    if (o.n_parallel < 1) {
        return startup_refusal{ format_text("[serve] -np %d: the number of slots must be at least 1\n", o.n_parallel) };
    }
    if (o.ctx_per_slot < 1) {
        return startup_refusal{ format_text("[serve] -c %d: the context per slot must be at least 1 token\n",
                                            o.ctx_per_slot) };
    }
    if (o.port < 1 || o.port > 65535) {
        return startup_refusal{ format_text("[serve] --port %d: a port is a number from 1 to 65535\n", o.port) };
    }
    return std::nullopt;
}
