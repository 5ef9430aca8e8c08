// The option loop, usage text and platform name.
#include "cli.h"

#include "orvex_hw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

sampling_settings_t sampling_settings;
offload_flags_t     offload_flags;

namespace {

enum class kind { flag, value };

// One row of the option table. apply returns false when the value is refused
// (it has printed why); flags get a null value.
struct option_row {
    const char * word;
    const char * alias;
    kind         k;
    bool (*apply)(cli_options & o, const char * v);
};

int32_t to_int(const char * v) {
    return (int32_t) atoi(v);
}
float to_float(const char * v) {
    return (float) atof(v);
}

#define SET(...)                                  \
    [](cli_options & o, const char * v) -> bool { \
        (void) o;                                 \
        (void) v;                                 \
        __VA_ARGS__;                              \
        return true;                              \
    }

// Compared in this order; the first word that equals the argument decides.
const option_row k_options[] = {
    { "-n", nullptr, kind::value, SET(o.n_predict = to_int(v)) },
    { "-c", nullptr, kind::value, SET(o.n_ctx = to_int(v)) },
    { "--temp", nullptr, kind::value, SET(o.temperature = to_float(v)) },
    { "--top-k", nullptr, kind::value, SET(sampling_settings.top_k = to_int(v)) },
    { "--top-p", nullptr, kind::value, SET(sampling_settings.top_p = to_float(v)) },
    { "--min-p", nullptr, kind::value, SET(sampling_settings.min_p = to_float(v)) },
    { "--presence-penalty", nullptr, kind::value, SET(sampling_settings.presence_penalty = to_float(v)) },
    { "--frequency-penalty", nullptr, kind::value, SET(sampling_settings.frequency_penalty = to_float(v)) },
    { "--seed", nullptr, kind::value, SET(o.seed = to_int(v); if (o.seed < 0) o.seed = (int64_t) time(nullptr)) },
    { "--gpu-layers", "-ngl", kind::value, SET(o.n_gpu_layers = to_int(v); o.n_gpu_layers_given = true) },
    { "--offload-budget", "--xb", kind::value, SET(o.offload_budget = to_int(v); o.offload_budget_given = true) },
    { "--flash-attn", nullptr, kind::flag, SET(o.flash_attn = true) },
    { "--no-flash-attn", nullptr, kind::flag, SET(o.flash_attn = false) },
    { "--no-think", nullptr, kind::flag, SET(o.no_think = true) },
    { "--opt-a", nullptr, kind::value, SET(o.opt_a = to_float(v)) },
    { "--opt-b", nullptr, kind::value, SET(o.opt_b = to_float(v)) },
    { "--opt-groups", nullptr, kind::value, SET(o.opt_groups = v) },
    { "--layer-group", nullptr, kind::value, SET(o.layer_group = to_int(v)) },
    { "--top-k-active", nullptr, kind::value, SET(o.top_k_active = to_int(v)) },
    { "--debug", nullptr, kind::flag, SET(g_orvex_debug = true) },
    { "--flat", nullptr, kind::flag, SET(offload_flags.flat = 1) },
    { "--force-offload", nullptr, kind::flag, SET(offload_flags.flat = 1; offload_flags.force_offload = 1) },
    { "--cpu-offload", nullptr, kind::flag, SET(offload_flags.cpu_offload = 1) },
    { "--mode", nullptr, kind::value,
      [](cli_options &, const char * v) -> bool {
          if (strcmp(v, "standard") == 0) {
              offload_flags.cpu_moe_mode = 0;
          } else if (strcmp(v, "cpu-moe") == 0 || strcmp(v, "cpu_moe") == 0) {
              offload_flags.cpu_moe_mode = 1;
              offload_flags.cpu_offload  = 1;
          } else {
              fprintf(stderr, "Invalid --mode: %s (use: standard, cpu-moe)\n", v);
              return false;
          }
          return true;
      } },
    { "--no-barrier", nullptr, kind::flag, SET(o.no_barrier = true) },
    { "--or", nullptr, kind::value, SET(parse_layer_override(v, o.layer_overrides)) },
    { "--offload-mode", nullptr, kind::value,
      [](cli_options & o, const char * v) -> bool {
          if (strcmp(v, "speculative") == 0) {
              o.offload_speculative = true;
          } else if (strcmp(v, "reactive") == 0) {
              o.offload_speculative = false;
          } else {
              fprintf(stderr, "Unknown --offload-mode: %s\n", v);
              return false;
          }
          return true;
      } },
    { "--draft-skip", nullptr, kind::value,
      SET(o.draft_skip_drafts = to_int(v); const char * c = strchr(v, ':');
          o.draft_skip_experts                            = c ? to_int(c + 1) : 0) },
    { "--draft-cache", nullptr, kind::value, SET(o.draft_cache = to_int(v)) },
    { "--t1c", nullptr, kind::value, SET(o.t1c = to_int(v)) },
    { "--opt-clusters", nullptr, kind::value, SET(o.opt_clusters = v) },
    { "--profile-layers", nullptr, kind::value, SET(o.profile_layers = v) },
    { "--profile-freq", nullptr, kind::value, SET(o.profile_freq = v) },
    { "--load-frequency", nullptr, kind::value, SET(o.load_frequency = v) },
    { "--draft", nullptr, kind::value, SET(o.draft = v) },
    { "--draft-n", nullptr, kind::value, SET(o.draft_n = to_int(v)) },
    { "--draft-gpu-layers", nullptr, kind::value, SET() },
    { "--ds", nullptr, kind::value, SET(o.ds = to_int(v)) },
    { "--dm", nullptr, kind::value, SET(o.dm = to_int(v)) },
    { "--log-prob", nullptr, kind::flag, SET(o.log_prob = true) },
    { "--log-entropy", nullptr, kind::flag, SET(o.log_entropy = true) },
    { "--weight-patch", nullptr, kind::value, SET(o.weight_patch = v) },
    { "--quant", nullptr, kind::value, SET(o.quant = v) },
    { "--arch-override", nullptr, kind::value, SET(o.arch_override = v) },
    { "--data", nullptr, kind::value, SET(o.data = v) },
    { "--output", nullptr, kind::value, SET(o.output = v) },
    { "--rank", nullptr, kind::value, SET(o.rank = to_int(v)) },
    { "--lr", nullptr, kind::value, SET(o.lr = to_float(v)) },
    { "--epochs", nullptr, kind::value, SET(o.epochs = to_int(v)) },
    { "--seq-len", nullptr, kind::value, SET(o.seq_len = to_int(v)) },
    { "--forward-only", nullptr, kind::flag, SET(o.forward_only = true) },
    { "--combined", nullptr, kind::flag, SET(o.combined = true) },
    { "--chunked", nullptr, kind::flag, SET(o.chunked = true) },
    { "--chunks", nullptr, kind::value, SET(o.chunks = to_int(v); o.chunked = true) },
    { "--json", nullptr, kind::flag, SET(o.json = true) },
    { "--json-progress", nullptr, kind::flag, SET(o.json_progress = true) },
    { "--quiet", nullptr, kind::flag, SET(o.quiet = true) },
    { "--port", nullptr, kind::value, SET(o.port = to_int(v)) },
    { "--ctx-extended", nullptr, kind::value,
      SET(const int32_t x = to_int(v); o.ctx_extended = x < 1048576 ? x : 1048576) },
    { "--from-scratch", nullptr, kind::flag, SET(o.from_scratch = true) },
    { "--warmup-steps", nullptr, kind::value, SET(o.warmup_steps = to_int(v)) },
};

#undef SET

bool is_help_word(const char * w) {
    return strcmp(w, "-h") == 0 || strcmp(w, "--help") == 0;
}

}  // namespace

void parse_layer_override(const char * value, std::vector<layer_expert_override> & out) {
    const char * colon = strchr(value, ':');
    if (!colon) {
        return;
    }
    layer_expert_override ov;
    ov.layer = to_int(value);
    for (const char * p = colon + 1; *p;) {
        ov.experts.push_back(to_int(p));
        const char * comma = strchr(p, ',');
        if (!comma) {
            break;
        }
        p = comma + 1;
    }
    if (!ov.experts.empty()) {
        out.push_back(std::move(ov));
    }
}

parse_status parse_options(int argc, const char * const * argv, cli_options & o) {
    int i = 2;
    while (i < argc) {
        const char * w       = argv[i];
        bool         matched = false;
        for (const option_row & row : k_options) {
            if (strcmp(w, row.word) != 0 && !(row.alias && strcmp(w, row.alias) == 0)) {
                continue;
            }
            if (row.k == kind::flag) {
                row.apply(o, nullptr);
                i += 1;
            } else if (i + 1 < argc) {
                if (!row.apply(o, argv[i + 1])) {
                    return parse_status::error;
                }
                i += 2;
            } else {
                // A value option with no value left: no other row has this
                // word, so it falls through to the positional words.
                break;
            }
            matched = true;
            break;
        }
        if (matched) {
            continue;
        }
        if (is_help_word(w)) {
            return parse_status::help;
        }
        // Positional: model, then prompt (with the words that follow it up to
        // the next word starting with '-'), then ignored.
        if (o.model.empty()) {
            o.model = w;
            i += 1;
        } else if (o.prompt.empty()) {
            o.prompt = w;
            for (i += 1; i < argc && argv[i][0] != '-'; ++i) {
                o.prompt += ' ';
                o.prompt += argv[i];
            }
        } else {
            i += 1;
        }
    }
    return parse_status::ok;
}

const char * platform_name() {
#if defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
    return "windows-arm64";
#elif defined(_WIN32)
    return "windows-x64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "macos-arm64";
#elif defined(__APPLE__)
    return "macos-x64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-arm64";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x64";
#else
    return "unknown";
#endif
}

void print_usage() {
    static const char * const lines[] = {
        "\nPelloq \xE2\x80\x94 Run AI models locally.\n",
        "Usage:",
        "  pelloq run <model> [prompt]      Run a model (interactive or one-shot)",
        "  pelloq pull <model>               Download a model",
        "  pelloq list                       List local models",
        "  pelloq show <model>               Show model details",
        "  pelloq rm <model>                 Remove a local model",
        "  pelloq bench <model>              Benchmark a model",
        "  pelloq info                       Show system info",
        "  pelloq update                     Check for registry updates",
        "  pelloq serve [--port N]            Start API server (Ollama-compatible)",
        "\nOptions:",
        "  -n <tokens>          Max tokens to generate (default: 256)",
        "  -c <ctx>             Context size",
        "  --temp <f>           Temperature (default: 0.7)",
        "  --top-k <n>          Top-K sampling (default: 40, 0=disabled)",
        "  --top-p <f>          Top-P sampling (default: 0.95, 1.0=disabled)",
        "  --min-p <f>          Min-P sampling (default: 0, 0=disabled)",
        "  --seed <n>           Random seed (-1=random, default: 42)",
        "  --gpu-layers <n>     GPU layers (default: auto)",
        "  --no-think           Disable thinking/reasoning blocks",
        "  --json               JSON output mode",
        "  --flash-attn         Enable flash attention",
        "  --arch-override <a>  Force architecture (for unsupported models)",
        "  --quant <type>       Quantization for pull (q4_k_m, q8_0, etc.)",
        "  --debug              Enable verbose internal logging",
        "\nExamples:",
        "  pelloq run qwen3.5:4b \"What is 2+2?\"",
        "  pelloq run deepseek-v4-flash",
        "  pelloq pull mixtral:8x7b",
        "  pelloq bench qwen3.5:4b",
        "  pelloq info",
    };
    for (const char * l : lines) {
        fputs(l, stdout);
        fputc('\n', stdout);
    }
    fputc('\n', stdout);
}
