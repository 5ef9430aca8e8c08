#include "options.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string_view>

const char * const usage_text =
    "Usage:\n"
    "  Single user:  vantrel-serve -m model.gguf\n"
    "  Multi user:   vantrel-serve -m model.gguf -np 8\n"
    "  Marlin INT4:  vantrel-serve -m fp16.gguf --marlin-dir /path -np 8\n"
    "\n"
    "Backends (auto-selected by model format + slot count):\n"
    "  Any GGUF + 1 slot        \u2192 ggml native (fastest single-user)\n"
    "  FP16/BF16 GGUF + 2+ slots \u2192 FlashInfer (batched paged attention; NEOX rope;\n"
    "                             CUDA graphs gated to single-seq decode)\n"
    "  Quantized GGUF + 2+ slots \u2192 local (ggml) \u2014 FI Q4_K dequant not yet fixed\n"
    "  AWQ INT4 (--marlin-dir)  \u2192 Marlin W4A16 (Tensor Core INT4)\n"
    "\n"
    "  Override: --backend ggml|fi|sglang|vllm|auto   (--backend ggml forces local)\n"
    "\n"
    "Flags:\n"
    "  -m MODEL              Model file (GGUF)\n"
    "  -np N                 Number of slots/users (default: 4)\n"
    "  --backend TYPE        Override: ggml, fi, sglang, vllm, auto\n"
    "  --marlin-dir DIR      AWQ INT4 weights (Marlin format)\n"
    "  --backend-url URL     Remote server URL (for sglang/vllm/auto)\n"
    "\n"
    "Arch-first AWQ routing (-m <hf-awq-dir> with default/auto backend):\n"
    "  loadable arch + fits VRAM  \u2192 SGLang proxy (set ORVEX_SGLANG_URL / ORVEX_VLLM_URL;\n"
    "                               ORVEX_ROUTE_AWQ_BACKEND=vllm to prefer vLLM)\n"
    "  blocked arch or no-fit     \u2192 refuses with guidance (use the GGUF on local engine;\n"
    "                               blocklist via ORVEX_ROUTE_BLOCKED_ARCHS)\n"
    "  --backend-key KEY     Optional API key for remote backend\n"
    "  --auto-threshold N    Auto mode: local for <=N active slots (default: 2)\n"
    "  --corpus-dir DIR      Enable intelligence layer (BM25 + NER retrieval)\n"
    "  --redis-kv HOST:PORT  Enable Redis KV cache (cross-session prefix reuse)\n"
    "  --port PORT           HTTP port (default: 8080)\n"
    "  --host HOST           Bind address (default: 127.0.0.1; 0.0.0.0 to serve a network)\n"
    "  --api-key KEY         Require 'Authorization: Bearer KEY' (or X-Api-Key) on every route but /health\n"
    "  --api-key-file FILE   Same, key read from the first line of FILE (env: ORVEX_API_KEY)\n"
    "  -np N                 Number of local slots (default: 4)\n"
    "  -ngl N                GPU layers (default: 99)\n"
    "  -c N                  Context per slot (default: 2048)\n"
    "  -t N / -tb N          CPU threads for decode / prompt (default: one per physical core\n"
    "                        without a GPU; the library default with one)\n";

std::optional<std::string> read_api_key_file(const std::string & path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

namespace {

int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

option_parse_result parse_serve_options(const std::vector<std::string> & args, const env_rules::lookup_fn & env) {
    option_parse_result r;
    serve_options &     o = r.opts;

    // First environment switches; the options below override them.
    if (env_rules::is_set("ORVEX_DEFAULT_THINKING", env)) {
        r.reasoning.default_thinking = env_rules::is_non_zero("ORVEX_DEFAULT_THINKING", env);
    }
    o.api_key = env_rules::string_or("ORVEX_API_KEY", "", env);
    if (env_rules::is_set_non_empty("ORVEX_REASONING_BUDGET", env)) {
        r.reasoning.reasoning_budget = env_rules::int_or("ORVEX_REASONING_BUDGET", -1, env);
    }
    if (env_rules::is_set_non_empty("ORVEX_ANSWER_ROOM", env)) {
        r.reasoning.answer_room = env_rules::is_non_zero("ORVEX_ANSWER_ROOM", env);
    }
    if (env_rules::is_set("ORVEX_MMPROJ", env)) {
        o.mmproj_path = env_rules::string_or("ORVEX_MMPROJ", "", env);
    }

    const auto atoi_of = [](const std::string & s) { return static_cast<int32_t>(std::atoi(s.c_str())); };

    // Options that take a value: name -> what to do with it.
    using setter = std::function<bool(const std::string &)>;  // false: refuse (already filled in)
    struct valued {
        std::string_view name;
        setter           set;
    };
    const valued valued_options[] = {
        { "-m",
          [&](const std::string & v) {
              o.model_path = v;
              return true;
          } },
        { "--host",
          [&](const std::string & v) {
              o.host = v;
              return true;
          } },
        { "--api-key",
          [&](const std::string & v) {
              o.api_key = v;
              return true;
          } },
        { "--api-key-file",
          [&](const std::string & v) {
              auto key = read_api_key_file(v);
              if (!key) {
                  r.refusal = startup_refusal{ "[serve] --api-key-file: cannot read " + v + "\n" };
                  return false;
              }
              o.api_key = *key;
              return true;
          } },
        { "--mmproj",
          [&](const std::string & v) {
              o.mmproj_path = v;
              return true;
          } },
        { "--port",
          [&](const std::string & v) {
              o.port = atoi_of(v);
              return true;
          } },
        { "-ngl",
          [&](const std::string & v) {
              o.n_gpu_layers = atoi_of(v);
              o.ngl_given    = true;
              return true;
          } },
        { "-np",
          [&](const std::string & v) {
              o.n_parallel = atoi_of(v);
              o.np_given   = true;
              return true;
          } },
        { "--parallel",
          [&](const std::string & v) {
              o.n_parallel = atoi_of(v);
              o.np_given   = true;
              return true;
          } },
        { "-c",
          [&](const std::string & v) {
              o.ctx_per_slot = atoi_of(v);
              o.ctx_given    = true;
              return true;
          } },
        { "-t",
          [&](const std::string & v) {
              o.n_threads = atoi_of(v);
              return true;
          } },
        { "--threads",
          [&](const std::string & v) {
              o.n_threads = atoi_of(v);
              return true;
          } },
        { "-tb",
          [&](const std::string & v) {
              o.n_threads_batch = atoi_of(v);
              return true;
          } },
        { "--threads-batch",
          [&](const std::string & v) {
              o.n_threads_batch = atoi_of(v);
              return true;
          } },
        { "--backend",
          [&](const std::string & v) {
              o.backend_name = v;
              return true;
          } },
        { "--backend-url",
          [&](const std::string & v) {
              o.backend_url = v;
              return true;
          } },
        { "--backend-key",
          [&](const std::string & v) {
              o.backend_key = v;
              return true;
          } },
        { "--corpus-dir",
          [&](const std::string & v) {
              o.corpus_dir = v;
              return true;
          } },
        { "--redis-kv", [&](const std::string &) { return true; } },
        { "--override-tensor",
          [&](const std::string & v) {
              o.override_tensor = v;
              return true;
          } },
        { "-ot",
          [&](const std::string & v) {
              o.override_tensor = v;
              return true;
          } },
        { "--ubatch",
          [&](const std::string & v) {
              o.n_ubatch     = clamp_i32(atoi_of(v), 128, 16384);
              o.ubatch_given = true;
              return true;
          } },
        { "-ub",
          [&](const std::string & v) {
              o.n_ubatch     = clamp_i32(atoi_of(v), 128, 16384);
              o.ubatch_given = true;
              return true;
          } },
        { "--reasoning-budget",
          [&](const std::string & v) {
              r.reasoning.reasoning_budget = atoi_of(v);
              return true;
          } },
        { "--decode-mode",
          [&](const std::string & v) {
              r.decode_mode = v;
              return true;
          } },
        { "--reasoning-budget-message",
          [&](const std::string & v) {
              r.reasoning.budget_message = v;
              return true;
          } },
        { "--ubatch-prefill",
          [&](const std::string & v) {
              o.prefill_ubatch = clamp_i32(atoi_of(v), 0, 8192);
              return true;
          } },
    };

    std::vector<bool> used(args.size(), false);  // recognised as an option or its value
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string & a = args[i];
        if (a == "-kvu" || a == "--kv-unified") {
            o.kv_unified = true;
            used[i]      = true;
            continue;
        }
        if (a == "-no-kvu" || a == "--no-kv-unified") {
            o.kv_unified = false;
            used[i]      = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            continue;  // an option without its value is not recognised
        }
        for (const valued & opt : valued_options) {
            if (a == opt.name) {
                used[i] = used[i + 1] = true;
                ++i;
                if (!opt.set(args[i])) {
                    return r;
                }
                break;
            }
        }
        // Anything else is skipped on its own.
    }

    // --auto-threshold is read in a second pass; the last one wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--auto-threshold" && i + 1 < args.size()) {
            o.auto_threshold = atoi_of(args[i + 1]);
            used[i] = used[i + 1] = true;
            ++i;
        }
    }

    // One warning for each argument skipped. A value after an unknown option
    // is not shown: it may be a secret given to a misspelt option.
    const auto takes_value = [&](const std::string & a) {
        for (const valued & opt : valued_options) {
            if (a == opt.name) {
                return true;
            }
        }
        return a == "--auto-threshold";
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string & a = args[i];
        if (used[i]) {
            continue;
        }
        if (takes_value(a)) {
            r.warnings.push_back("[serve] WARNING: " + a + " without its value: skipped\n");
        } else if (a.size() > 1 && a[0] == '-') {
            const bool value = i + 1 < args.size() && !used[i + 1] && args[i + 1].rfind('-', 0) != 0;
            r.warnings.push_back("[serve] WARNING: unknown option " + a + (value ? " and the value after it" : "") +
                                 ": skipped\n");
            i += value ? 1 : 0;
        } else {
            r.warnings.push_back("[serve] WARNING: argument '" + a + "' is not an option: skipped\n");
        }
    }

    o.backend_defaulted = true;
    for (const std::string & a : args) {
        if (a == "--backend") {
            o.backend_defaulted = false;
        }
    }
    return r;
}
