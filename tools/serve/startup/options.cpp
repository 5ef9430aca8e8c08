/*
 * Turns the argument list and a few environment variables into one option_parse_result.
 * Environment values go in first, then the arguments from left to right through a table of
 * setters, so an argument replaces what the environment gave and a later one replaces an earlier
 * one. A shared vector, used, records which arguments were recognised; a second pass reads
 * --auto-threshold, and a third makes warnings from what is left over. The API key is trimmed and
 * checked last, whichever source supplied it. A refusal ends parsing at once, so a result that
 * carries one may lack warnings and later fields.
 */
#include "options.h"

#include "text_format.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
    "  --auto-threshold N    Auto mode: chats go to --backend-url while N or more local slots are busy, never when N > "
    "-np; text completions stay local (default: 2)\n"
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

namespace {

constexpr std::size_t key_file_max_line = 64 * 1024;  // a key line longer than this is no key
constexpr int         key_file_wait_ms  = 5000;       // a pipe's writer has this long for its line

// A fixed set that does not depend on the locale, unlike isspace. The parameter is unsigned so
// that bytes of 0x80 and above keep their value when a caller converts from char.
bool key_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first line of the file (without its line feed), read without ever
// blocking for long: a FIFO or a pipe (as `--api-key-file <(...)` gives) is
// waited on for at most key_file_wait_ms, and at most key_file_max_line bytes
// are read. Nothing for a file that cannot be opened or read, a folder, an
// empty file and a line that does not end within the bound.
std::optional<std::string> first_line_of(const std::string & path) {
    // O_NONBLOCK matters for the open itself: opening a FIFO for reading would otherwise hang
    // until a writer appears. O_NOCTTY keeps a terminal device named here from becoming the
    // controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // A folder can be opened read-only, so it has to be recognised by its mode. This is also a
    // path that must close fd by hand, since nothing owns it.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One deadline covers the whole read. A writer that sends a byte now and then does not get a
    // fresh five seconds for each one.
    const auto  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(key_file_wait_ms);
    std::string text;
    char        buf[4096];
    bool        ended = false;  // end of file
    // The size is tested before a read, so text can pass the bound by up to one buffer: 65536
    // bytes still allow another read and may grow to 69632. That is why the length is checked
    // again after the loop.
    while (text.find('\n') == std::string::npos && text.size() <= key_file_max_line) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        // A signal interrupted the read before any data came; nothing was lost, so it is simply
        // repeated.
        if (errno == EINTR) {
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{ fd, POLLIN, 0 };
        // EAGAIN means that the pipe is open but has nothing yet, the one error worth waiting on.
        // Any other error, a passed deadline or a poll that reports nothing leaves the loop with
        // ended still false, so an unfinished line is not taken for a whole one. The remaining
        // time is at most 5000 ms and fits an int.
        if (errno != EAGAIN || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
    }
    ::close(fd);
    // The line ends at a line feed, or at the end of the file.
    const std::size_t end = std::min(text.find('\n'), ended ? text.size() : std::string::npos);
    // With "ab\ncd" end is 2; with "abc" at the end of the file it is 3. If reading stopped early
    // without a line feed, both operands of min are npos and the partial text is rejected. A file
    // holding just a line feed passes with end 0 and gives an empty line, which read_api_key_file
    // then turns into nullopt.
    if (text.empty() || end == std::string::npos || end > key_file_max_line) {
        return std::nullopt;
    }
    text.resize(end);
    return text;
}

}  // namespace

// Failure to read and a blank first line both come back as nullopt, so the caller cannot tell them
// apart and never receives an empty key.
std::optional<std::string> read_api_key_file(const std::string & path) {
    std::optional<std::string> line = first_line_of(path);
    if (!line) {
        return std::nullopt;
    }
    // The mark has to go before trimming: its bytes are not blanks, so trim_api_key would stop at
    // them and leave them and any blanks behind them in the key. compare accepts a line shorter
    // than three bytes and just finds it unequal.
    if (line->compare(0, 3, "\xEF\xBB\xBF") == 0) {
        line->erase(0, 3);  // a byte-order mark that some editors write first
    }
    std::string key = trim_api_key(*line);
    if (key.empty()) {
        return std::nullopt;
    }
    return key;
}

// Both ends move inwards and begin never passes end, so blank or empty input gives an empty
// string. Blanks inside are kept: "  a b\r\n" becomes "a b". The result is a copy and does not
// depend on the lifetime of raw.
std::string trim_api_key(std::string_view raw) {
    std::size_t begin = 0, end = raw.size();
    while (begin < end && key_blank(static_cast<unsigned char>(raw[begin]))) {
        ++begin;
    }
    while (end > begin && key_blank(static_cast<unsigned char>(raw[end - 1]))) {
        --end;
    }
    return std::string(raw.substr(begin, end - begin));
}

// Expects a key that is already trimmed. A trailing carriage return would otherwise be reported as
// a control character, although trimming removes it.
std::string api_key_refusal(const std::string & key, const std::string & source) {
    for (const char ch : key) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20. As unsigned it is 195 and passes.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            // The first offending byte decides. The message gives its value and the source but not
            // the key, so the secret does not reach the log.
            return format_text("[serve] %s: the key holds a control character (byte 0x%02x), which no client can "
                               "send in a header\n",
                               source.c_str(), c);
        }
    }
    return std::string();
}

namespace {

// Needs lo <= hi. The bounds themselves are allowed values.
int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// Values given through env are written before any argument is looked at, which is what makes the
// command line win. The setters hold references to the locals of this call, so they must not
// outlive it.
option_parse_result parse_serve_options(const std::vector<std::string> & args, const env_rules::lookup_fn & env) {
    option_parse_result r;
    // An alias for r.opts: what the setters write through o is already in the result, so the early
    // returns need no copying.
    serve_options &     o = r.opts;

    // First environment switches; the options below override them.
    if (env_rules::is_set("ORVEX_DEFAULT_THINKING", env)) {
        r.reasoning.default_thinking = env_rules::is_non_zero("ORVEX_DEFAULT_THINKING", env);
    }
    o.api_key              = env_rules::string_or("ORVEX_API_KEY", "", env);
    // Must change together with o.api_key, because the refusals below name it as the origin of the
    // key.
    std::string key_source = "ORVEX_API_KEY";  // where the key in o.api_key came from
    bool        key_option = false;            // --api-key was given, even with an empty value
    if (env_rules::is_set_non_empty("ORVEX_REASONING_BUDGET", env)) {
        r.reasoning.reasoning_budget = env_rules::int_or("ORVEX_REASONING_BUDGET", -1, env);
    }
    if (env_rules::is_set_non_empty("ORVEX_ANSWER_ROOM", env)) {
        r.reasoning.answer_room = env_rules::is_non_zero("ORVEX_ANSWER_ROOM", env);
    }
    // An empty value counts here, unlike for the two switches above: it puts "" into mmproj_path,
    // which differs from leaving the optional unset.
    if (env_rules::is_set("ORVEX_MMPROJ", env)) {
        o.mmproj_path = env_rules::string_or("ORVEX_MMPROJ", "", env);
    }

    // atoi reads the leading number and reports no error: "8x" gives 8 and "abc" gives 0. A setter
    // that needs a range has to clamp the result itself.
    const auto atoi_of = [](const std::string & s) { return static_cast<int32_t>(std::atoi(s.c_str())); };

    // Options that take a value: name -> what to do with it.
    using setter = std::function<bool(const std::string &)>;  // false: refuse (already filled in)
    struct valued {
        std::string_view name;
        setter           set;
    };
    // Several spellings of one option are separate rows with equal setters, so a change to one has
    // to be made in its twin too, as with -np and --parallel. The names also feed takes_value
    // below, so a new row gets its missing-value warning without further work.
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
              o.api_key  = v;
              key_source = "--api-key";
              // Lets the check at the end tell --api-key "" from no key at all, since both leave
              // o.api_key empty.
              key_option = true;
              return true;
          } },
        { "--api-key-file",
          [&](const std::string & v) {
              auto key = read_api_key_file(v);
              if (!key) {
                  // The refusal is stored before false is returned, because the loop returns r as
                  // it stands and adds no message of its own.
                  r.refusal = startup_refusal{ "[serve] --api-key-file: cannot read " + v + "\n" };
                  return false;
              }
              o.api_key  = *key;
              key_source = "--api-key-file " + v;
              // The file's key is known not to be blank, so an empty --api-key given earlier is
              // fully replaced and must no longer force the blank check to look for it.
              key_option = false;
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
              // Separates an explicit value from the default: -ngl 99 leaves n_gpu_layers at 99 as
              // before, and only this flag shows that it was asked for. The other _given flags
              // work the same way.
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
              // Out-of-range sizes are moved to the nearest bound without a warning: 64 becomes
              // 128 and 20000 becomes 16384. Text that is no number reads as 0 and so becomes 128.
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
              // Here 0 is a permitted value, so the lower bound differs from that of --ubatch; -1
              // becomes 0.
              o.prefill_ubatch = clamp_i32(atoi_of(v), 0, 8192);
              return true;
          } },
    };

    // Runs parallel to args, one flag per argument. The passes below rely on it, so whichever code
    // consumes an argument has to mark it.
    std::vector<bool> used(args.size(), false);  // recognised as an option or its value
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string & a = args[i];
        // The switches without a value are tested before the check for a following argument, so
        // they also work as the last argument.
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
                // The next argument is taken as the value whatever it looks like, which lets
                // --reasoning-budget -1 through. Both places are marked before i moves on to the
                // value.
                used[i] = used[i + 1] = true;
                ++i;
                if (!opt.set(args[i])) {
                    // Leaves at the first refusal; later arguments are not read.
                    return r;
                }
                break;
            }
        }
        // Anything else is skipped on its own.
    }

    // --auto-threshold is read in a second pass; the last one wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The first pass does not know this option and leaves it and its number unmarked. Marking
        // both here keeps them out of the warnings.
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
        // A known option is still unmarked here just when it was the last argument, so the missing
        // value is the cause.
        if (takes_value(a)) {
            r.warnings.push_back("[serve] WARNING: " + a + " without its value: skipped\n");
        } else if (a.size() > 1 && a[0] == '-') {
            // The next argument counts as the value if nobody claimed it and it does not begin
            // with a dash. "--bogus 5" gives one warning that hides the 5, while "--bogus -5"
            // gives two, the second for -5.
            const bool value = i + 1 < args.size() && !used[i + 1] && args[i + 1].rfind('-', 0) != 0;
            r.warnings.push_back("[serve] WARNING: unknown option " + a + (value ? " and the value after it" : "") +
                                 ": skipped\n");
            // Steps over the hidden value, which would otherwise be printed in full by the branch
            // below.
            i += value ? 1 : 0;
        } else {
            r.warnings.push_back("[serve] WARNING: argument '" + a + "' is not an option: skipped\n");
        }
    }

    // The key as a client can send it: a header's value loses its
    // surrounding blanks, and cannot hold a control character at all. A key
    // that is blank, or that no client could send, ends start-up. An empty
    // --api-key (a script's unset variable) is blank too: it never opens a
    // server, nor replaces a key the environment gave.
    if (!o.api_key.empty() || key_option) {
        // Trimming comes before the control character test, so a tab or carriage return at the
        // edge is dropped while one in the middle is refused. Without any key, and without
        // --api-key, this block is skipped and o.api_key stays empty.
        const std::string trimmed = trim_api_key(o.api_key);
        if (trimmed.empty()) {
            r.refusal = startup_refusal{ "[serve] " + key_source + ": the key is blank\n" };
            return r;
        }
        const std::string refusal = api_key_refusal(trimmed, key_source);
        if (!refusal.empty()) {
            r.refusal = startup_refusal{ refusal };
            return r;
        }
        o.api_key = trimmed;
    }

    o.backend_defaulted = true;
    // Looks at the raw arguments and not at what was parsed, so a final --backend without its
    // value also counts as given.
    for (const std::string & a : args) {
        if (a == "--backend") {
            o.backend_defaulted = false;
        }
    }
    return r;
}
