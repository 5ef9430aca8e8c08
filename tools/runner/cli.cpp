// The option loop, usage text and platform name.
#include "cli.h"

#include "orvex_hw.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Turns the command line into a cli_options record and process-wide settings such as the two
// records here. parse_options takes the words in order and looks each up in k_options; the row's
// apply function checks the value, mostly through checked_int32 or checked_float, and stores it.
// Words that match no row ask for help or become the model or the prompt. Values are stored as
// they are met, so a later option can replace an earlier value, and an error leaves the earlier
// ones in place.
sampling_settings_t sampling_settings;
offload_flags_t     offload_flags;

namespace {

// Decides how many words an option uses up: a flag one, a value option two.
enum class kind { flag, value };

// One row of the option table. apply gets the option word as typed (for its
// messages) and returns false when the value is refused (it has printed
// why); flags get a null value.
struct option_row {
    const char * word;
    // Second spelling, or null when there is none; parse_options tests for null before comparing.
    const char * alias;
    kind         k;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they work
    // on comes in as arguments or is global.
    bool (*apply)(cli_options & o, const char * w, const char * v);
};

// Held as int64_t so that a value is compared with the limits before it is narrowed to 32 bits.
constexpr int64_t k_int_min = INT32_MIN;
constexpr int64_t k_int_max = INT32_MAX;
// Stands for an open end of a float range; the messages leave such an end out.
constexpr double  k_inf     = HUGE_VAL;

// "Invalid -n: abc (expected a whole number from 1 to 5)" on standard error.
bool refuse(const char * w, const char * v, const std::string & expected) {
    // Returns false so that a check can refuse and report in a single return statement.
    fprintf(stderr, "Invalid %s: %s (expected %s)\n", w, v, expected.c_str());
    return false;
}

// "a whole number from lo to hi" (or "of at least lo", "of at most hi" where
// only one end is bounded).
std::string whole_range_text(int64_t lo, int64_t hi) {
    std::string s = "a whole number";
    // The two int64_t extremes mean "no bound". The seed, with INT64_MIN and UINT32_MAX, therefore
    // reads "a whole number of at most 4294967295".
    if (lo > INT64_MIN && hi < INT64_MAX) {
        s += " from " + std::to_string(lo) + " to " + std::to_string(hi);
    } else if (lo > INT64_MIN) {
        s += " of at least " + std::to_string(lo);
    } else if (hi < INT64_MAX) {
        s += " of at most " + std::to_string(hi);
    }
    return s;
}

std::string float_text(double x) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", x);
    return buf;
}

// The whole of v as a decimal integer in [lo, hi]: no blanks, nothing after
// the digits, no overflow. Else false, after a message naming the option
// (none when w is null).
bool checked_int(const char * w, const char * v, int64_t lo, int64_t hi, int64_t & out) {
    // strtoll would skip leading blanks by itself. Looking past one sign and asking for a digit
    // there refuses " 5", "+-5" and "" before it runs, while "-5" goes through.
    const char * digits = (*v == '-' || *v == '+') ? v + 1 : v;
    char *       end    = nullptr;
    errno               = 0;
    const long long x   = isdigit((unsigned char) *digits) ? strtoll(v, &end, 10) : 0;
    // end is still null when the digit test failed. Otherwise it must stand at the closing zero
    // byte, so "12x" is refused, and ERANGE catches numbers too long for 64 bits, which strtoll
    // would clamp.
    if (end == nullptr || *end != '\0' || errno == ERANGE || x < lo || x > hi) {
        // With a null w the && stops before refuse, so the caller gets a silent false and can
        // print a message of its own.
        return w && refuse(w, v, whole_range_text(lo, hi));
    }
    out = x;
    return true;
}

// The narrowing loses nothing as long as lo and hi lie within int32_t, which every caller must
// keep to. out is left as it was when the value is refused.
bool checked_int32(const char * w, const char * v, int64_t lo, int64_t hi, int32_t & out) {
    int64_t x = 0;
    if (!checked_int(w, v, lo, hi, x)) {
        return false;
    }
    out = (int32_t) x;
    return true;
}

// The whole of v as a finite number in [lo, hi] (also a float's range).
bool checked_float(const char * w, const char * v, double lo, double hi, float & out) {
    char * end = nullptr;
    errno      = 0;
    // Blanks would be skipped by strtod: the value must start with the number.
    const double x     = *v != '\0' && !isspace((unsigned char) *v) ? strtod(v, &end) : NAN;
    // Some number must have been read and nothing may follow it: "0.7" passes, "0.7x" and "abc" do
    // not. A value that is empty or starts with a blank never reached strtod and leaves end null.
    const bool   whole = end != nullptr && end != v && *end == '\0';
    // strtod also reads "nan" and "inf", which isfinite refuses together with overflow. The
    // FLT_MAX test keeps the later cast in range: 1e300 is a finite double but no float. errno is
    // not consulted, so a number too small for a double passes as 0 or nearly 0.
    if (!whole || !std::isfinite(x) || std::fabs(x) > FLT_MAX || x < lo || x > hi) {
        std::string expected = "a finite number";
        if (lo > -k_inf && hi < k_inf) {
            expected += " from " + float_text(lo) + " to " + float_text(hi);
        } else if (lo > -k_inf) {
            expected += " of at least " + float_text(lo);
        }
        return refuse(w, v, expected);
    }
    out = (float) x;
    return true;
}

// Rows for the common kinds of value: a checked int32 or float into a
// field of the options (o) or of the process-wide records.
#define INT_IN(field, lo, hi)                                     \
    [](cli_options & o, const char * w, const char * v) -> bool { \
        (void) o;                                                 \
        return checked_int32(w, v, lo, hi, field);                \
    }
// The cast of o to void is for fields in the process-wide records, where the parameter would
// otherwise be unused.
#define FLOAT_IN(field, lo, hi)                                   \
    [](cli_options & o, const char * w, const char * v) -> bool { \
        (void) o;                                                 \
        return checked_float(w, v, lo, hi, field);                \
    }
// Takes any number of arguments, so a statement with commas in it still arrives whole. Several
// assignments can be given, separated by ';'. It returns true without any check, so a value row
// built on it accepts every string.
#define SET(...)                                                  \
    [](cli_options & o, const char * w, const char * v) -> bool { \
        (void) o;                                                 \
        (void) w;                                                 \
        (void) v;                                                 \
        __VA_ARGS__;                                              \
        return true;                                              \
    }
// Unlike SET it adds no return: the statements passed in must return on every path themselves.
#define CHECKED(...)                                              \
    [](cli_options & o, const char * w, const char * v) -> bool { \
        (void) o;                                                 \
        __VA_ARGS__;                                              \
    }

// Compared in this order; the first word that equals the argument decides.
const option_row k_options[] = {
    // A negative count generates nothing; the run bounds the rest by the
    // model's context.
    { "-n", nullptr, kind::value, INT_IN(o.n_predict, k_int_min, k_int_max) },
    // 0: the run chooses; the run bounds the rest by the model and memory.
    { "-c", nullptr, kind::value, INT_IN(o.n_ctx, 0, k_int_max) },
    { "--temp", nullptr, kind::value, FLOAT_IN(o.temperature, 0.0, k_inf) },
    { "--top-k", nullptr, kind::value, INT_IN(sampling_settings.top_k, 0, k_int_max) },
    { "--top-p", nullptr, kind::value, FLOAT_IN(sampling_settings.top_p, 0.0, 1.0) },
    { "--min-p", nullptr, kind::value, FLOAT_IN(sampling_settings.min_p, 0.0, 1.0) },
    { "--presence-penalty", nullptr, kind::value, FLOAT_IN(sampling_settings.presence_penalty, -k_inf, k_inf) },
    { "--frequency-penalty", nullptr, kind::value, FLOAT_IN(sampling_settings.frequency_penalty, -k_inf, k_inf) },
    // Any negative seed takes the time; seeds are 32 bits wide.
    { "--seed", nullptr, kind::value,
      CHECKED(int64_t x = 0; if (!checked_int(w, v, INT64_MIN, UINT32_MAX, x)) return false;
              o.seed    = x < 0 ? (int64_t) time(nullptr) : x; return true) },
    { "--gpu-layers", "-ngl", kind::value,
      CHECKED(o.n_gpu_layers_given = true; return checked_int32(w, v, -1, k_int_max, o.n_gpu_layers)) },
    { "--offload-budget", "--xb", kind::value,
      CHECKED(o.offload_budget_given = true; return checked_int32(w, v, 0, k_int_max, o.offload_budget)) },
    { "--flash-attn", nullptr, kind::flag, SET(o.flash_attn = true) },
    { "--no-flash-attn", nullptr, kind::flag, SET(o.flash_attn = false) },
    { "--no-think", nullptr, kind::flag, SET(o.no_think = true) },
    { "--opt-a", nullptr, kind::value, FLOAT_IN(o.opt_a, -k_inf, k_inf) },
    { "--opt-b", nullptr, kind::value, FLOAT_IN(o.opt_b, -k_inf, k_inf) },
    { "--opt-groups", nullptr, kind::value, SET(o.opt_groups = v) },
    { "--layer-group", nullptr, kind::value, INT_IN(o.layer_group, 0, k_int_max) },
    { "--top-k-active", nullptr, kind::value, INT_IN(o.top_k_active, 0, k_int_max) },
    { "--debug", nullptr, kind::flag, SET(g_orvex_debug = true) },
    { "--flat", nullptr, kind::flag, SET(offload_flags.flat = 1) },
    { "--force-offload", nullptr, kind::flag, SET(offload_flags.flat = 1; offload_flags.force_offload = 1) },
    { "--cpu-offload", nullptr, kind::flag, SET(offload_flags.cpu_offload = 1) },
    { "--mode", nullptr, kind::value,
      [](cli_options &, const char *, const char * v) -> bool {
          // "standard" resets only the mode and leaves cpu_offload alone, as --cpu-offload may
          // have set it. "cpu-moe" needs both, so it sets both.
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
    { "--or", nullptr, kind::value, CHECKED(return parse_layer_override(v, o.layer_overrides, w)) },
    { "--offload-mode", nullptr, kind::value,
      [](cli_options & o, const char *, const char * v) -> bool {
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
    // D or D:E.
    { "--draft-skip", nullptr, kind::value,
      CHECKED(const char * c       = strchr(v, ':'); const std::string d(v, c ? (size_t) (c - v) : strlen(v));
              o.draft_skip_experts = 0; if (!checked_int32(nullptr, d.c_str(), 0, k_int_max, o.draft_skip_drafts) ||
                                            (c && !checked_int32(nullptr, c + 1, 0, k_int_max, o.draft_skip_experts))) {
                  // Both parts are checked with a null name, so a bad value gives this one message
                  // with the whole text instead of one about a fragment. "4:2" stores 4 and 2, "4"
                  // stores 4 and 0, and "4:" is refused because the part after the colon holds no
                  // digit.
                  return refuse(w, v, "D or D:E, whole numbers from 0 to 2147483647");
              } return true) },
    { "--draft-cache", nullptr, kind::value, INT_IN(o.draft_cache, 0, k_int_max) },
    { "--t1c", nullptr, kind::value, INT_IN(o.t1c, 0, k_int_max) },
    { "--opt-clusters", nullptr, kind::value, SET(o.opt_clusters = v) },
    { "--profile-layers", nullptr, kind::value, SET(o.profile_layers = v) },
    { "--profile-freq", nullptr, kind::value, SET(o.profile_freq = v) },
    { "--load-frequency", nullptr, kind::value, SET(o.load_frequency = v) },
    { "--draft", nullptr, kind::value, SET(o.draft = v) },
    { "--draft-n", nullptr, kind::value, INT_IN(o.draft_n, 0, k_int_max) },
    // Checked, then unused.
    { "--draft-gpu-layers", nullptr, kind::value,
      CHECKED(int32_t unused = 0; return checked_int32(w, v, -1, k_int_max, unused)) },
    { "--ds", nullptr, kind::value, INT_IN(o.ds, 0, k_int_max) },
    { "--dm", nullptr, kind::value, INT_IN(o.dm, 0, k_int_max) },
    { "--log-prob", nullptr, kind::flag, SET(o.log_prob = true) },
    { "--log-entropy", nullptr, kind::flag, SET(o.log_entropy = true) },
    { "--weight-patch", nullptr, kind::value, SET(o.weight_patch = v) },
    { "--quant", nullptr, kind::value, SET(o.quant = v) },
    { "--arch-override", nullptr, kind::value, SET(o.arch_override = v) },
    { "--data", nullptr, kind::value, SET(o.data = v) },
    { "--output", nullptr, kind::value, SET(o.output = v) },
    // The model bounds rank and sequence length further when it trains.
    { "--rank", nullptr, kind::value, INT_IN(o.rank, 1, k_int_max) },
    // The trainers take only rates above 0.
    { "--lr", nullptr, kind::value, FLOAT_IN(o.lr, -k_inf, k_inf) },
    { "--epochs", nullptr, kind::value, INT_IN(o.epochs, 1, k_int_max) },
    { "--seq-len", nullptr, kind::value, INT_IN(o.seq_len, 1, k_int_max) },
    { "--forward-only", nullptr, kind::flag, SET(o.forward_only = true) },
    { "--combined", nullptr, kind::flag, SET(o.combined = true) },
    { "--chunked", nullptr, kind::flag, SET(o.chunked = true) },
    // 0: the trainer chooses the count.
    { "--chunks", nullptr, kind::value, CHECKED(o.chunked = true; return checked_int32(w, v, 0, k_int_max, o.chunks)) },
    { "--json", nullptr, kind::flag, SET(o.json = true) },
    { "--json-progress", nullptr, kind::flag, SET(o.json_progress = true) },
    { "--quiet", nullptr, kind::flag, SET(o.quiet = true) },
    // 0: any free port.
    { "--port", nullptr, kind::value, INT_IN(o.port, 0, 65535) },
    // -1 and 0 leave the engine's own; a larger value is held to 1048576.
    { "--ctx-extended", nullptr, kind::value,
      CHECKED(if (!checked_int32(w, v, -1, k_int_max, o.ctx_extended)) return false;
              o.ctx_extended = std::min<int32_t>(o.ctx_extended, 1048576); return true) },
    { "--from-scratch", nullptr, kind::flag, SET(o.from_scratch = true) },
    { "--warmup-steps", nullptr, kind::value, INT_IN(o.warmup_steps, 0, k_int_max) },
};

#undef SET
#undef CHECKED
#undef FLOAT_IN
#undef INT_IN

bool is_help_word(const char * w) {
    return strcmp(w, "-h") == 0 || strcmp(w, "--help") == 0;
}

}  // namespace

// Cuts value at the first ':' into a layer and a list of expert ids, collects them in a local
// record, and appends that to out only once all of it has been checked. A refused value therefore
// leaves out untouched. Repeated calls add records; entries for the same layer are not merged.
bool parse_layer_override(const char * value, std::vector<layer_expert_override> & out, const char * word) {
    const char *          colon = strchr(value, ':');
    const std::string     layer(value, colon ? (size_t) (colon - value) : strlen(value));
    layer_expert_override ov;
    // The inner checks run silently, so that the message shows the value as typed and not the
    // piece that failed.
    const auto refused = [&]() { return refuse(word, value, "L or L:e1,e2,..., whole numbers from 0 to 2147483647"); };
    if (!checked_int32(nullptr, layer.c_str(), 0, k_int_max, ov.layer)) {
        return refused();
    }
    if (!colon) {
        // A layer without a list is valid but names no experts, so nothing is appended.
        return true;
    }
    // Expert ids separated by ','; an empty one is 0, a trailing ',' adds
    // nothing.
    for (const char * p = colon + 1; *p;) {
        const char *      comma = strchr(p, ',');
        const std::string id(p, comma ? (size_t) (comma - p) : strlen(p));
        int32_t           e = 0;
        if (!id.empty() && !checked_int32(nullptr, id.c_str(), 0, k_int_max, e)) {
            return refused();
        }
        // For "3:1,,5," the ids are 1, 0 and 5: the empty piece between the commas keeps e at 0,
        // and after the last comma p stands at the closing zero byte, which ends the loop.
        ov.experts.push_back(e);
        if (!comma) {
            break;
        }
        p = comma + 1;
    }
    if (!ov.experts.empty()) {
        out.push_back(std::move(ov));
    }
    return true;
}

// Each turn of the loop uses up at least one word or returns, so it always ends. On error or help
// the words after that point have not been looked at, and o holds what was stored before it.
parse_status parse_options(int argc, const char * const * argv, cli_options & o) {
    // The words before index 2 are the program and its command, as in "pelloq run <model>".
    int i = 2;
    while (i < argc) {
        const char * w       = argv[i];
        bool         matched = false;
        for (const option_row & row : k_options) {
            // Whole words are compared, so "--temp=0.5" matches no row; the value has to be a word
            // of its own.
            if (strcmp(w, row.word) != 0 && !(row.alias && strcmp(w, row.alias) == 0)) {
                continue;
            }
            if (row.k == kind::flag) {
                // The result can be ignored because every flag row is built with SET, which
                // returns true. A flag row that could refuse would need the check that value rows
                // get below.
                row.apply(o, w, nullptr);
                i += 1;
            } else if (i + 1 < argc) {
                // The next word is taken as the value even when it starts with '-', which is what
                // lets "--seed -1" work. It also means that an option whose value was forgotten
                // swallows the option after it.
                if (!row.apply(o, w, argv[i + 1])) {
                    return parse_status::error;
                }
                i += 2;
            } else {
                fprintf(stderr, "Missing value for %s\n", w);
                return parse_status::error;
            }
            matched = true;
            break;
        }
        if (matched) {
            continue;
        }
        // Asked only after the table and only for words in option position: in "--draft -h" the
        // "-h" is the value of --draft.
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
            // With the words What is 2+2? -n 5 the prompt becomes "What is 2+2?", and i stops at
            // "-n" for the outer loop to handle. Words are joined by one blank each, whatever
            // spacing the shell removed. Plain words that come after such an option are not added,
            // since the prompt is no longer empty.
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

// Names the platform the program was built for, not the one it runs on: an x64 build under
// emulation on an ARM machine still says x64. Within each system the ARM test must come first,
// because the Windows and Apple branches after it take every other processor as x64. Linux names
// both processors, so another one there ends as "unknown".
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

// Writes to standard output, while refused options are reported on standard error.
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
        // The loop ends each line itself, so a table entry needs no newline at its end; one at its
        // start puts a blank line before a section.
        fputs(l, stdout);
        fputc('\n', stdout);
    }
    fputc('\n', stdout);
}
