/*
 * Decides from a model's GGUF metadata whether the program vantrel-latest in the same folder
 * should serve it, and if so runs that program in place of this engine. maybe_relay_to_latest asks
 * plan_relay for a plan, which holds the action, the full command line and extra environment
 * values, and hands it to run_relay, which starts the child, passes signals on and waits. Planning
 * only reads files and prints messages. The child's process id is kept in one atomic global,
 * because the signal handler has no other way to reach it.
 */
#include "relay.h"

#include "child_process.h"
#include "orvex_ext.h"

#include "gguf.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quellix {

namespace {

// Options of this engine that mean nothing to the sibling; each is dropped
// together with its value.
const char * const k_dropped_options[] = { "--backend",        "--backend-url",    "--backend-key", "--corpus-dir",
                                           "--redis-kv",       "--deltanet-state", "--decode-mode", "--ubatch-prefill",
                                           "--auto-threshold", "--marlin-dir" };

// Owns the context for one file and frees it on destruction; copying is deleted because two owners
// would free it twice. With no_alloc set and no ggml context asked for, just the metadata and
// tensor descriptions are read, not the weights. A file that fails to open leaves ctx null, and
// callers must test that before using the lookups.
struct gguf_handle {
    gguf_context * ctx = nullptr;
    explicit gguf_handle(const std::string & path) {
        gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
        ctx                     = gguf_init_from_file(path.c_str(), params);
    }
    ~gguf_handle() {
        if (ctx) {
            gguf_free(ctx);
        }
    }
    gguf_handle(const gguf_handle &)             = delete;
    gguf_handle & operator=(const gguf_handle &) = delete;

    // True for a key of whatever type; the value is not looked at.
    bool has(const char * key) const { return gguf_find_key(ctx, key) >= 0; }
    // The key's string value; empty when absent or of another type.
    std::string str(const std::string & key) const {
        const int64_t id = gguf_find_key(ctx, key.c_str());
        // The type is tested first because the gguf getters abort the process when asked for a
        // type that the key does not have.
        if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) {
            return "";
        }
        return gguf_get_val_str(ctx, id);
    }
    // The key's value when it is an unsigned 32-bit integer.
    bool u32(const std::string & key, uint32_t & out) const {
        // On false, out keeps its old content, so callers have to look at the result before they
        // use it.
        const int64_t id = gguf_find_key(ctx, key.c_str());
        if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) {
            return false;
        }
        out = gguf_get_val_u32(ctx, id);
        return true;
    }
};

// Compares the files themselves and not the spelling of their paths, so a symbolic link to the
// model counts as the model. If the comparison fails, the two are taken to be different.
bool same_file(const fs::path & a, const fs::path & b) {
    std::error_code ec;
    const bool      eq = fs::equivalent(a, b, ec);
    return !ec && eq;
}

// Step for files that do not open as GGUF: a PrismML PTQ1_0 / PQ2_0 file
// carries the Hadamard key in a layout the GGUF reader refuses.
bool looks_like_prism_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    // Searches the first MiB alone, which avoids reading a file of many gigabytes; a key further
    // in is not found. The buffer is cut to what was really read, and string::find copes with the
    // zero bytes of a binary file.
    std::string head(1048576, '\0');
    f.read(head.data(), (std::streamsize) head.size());
    head.resize((size_t) f.gcount());
    return head.find("prism.hadamard.version") != std::string::npos;
}

// Follows symbolic links, so a dangling one counts as absent. Whether the file can be executed
// shows only when run_relay starts it.
bool file_exists(const std::string & path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Appends `add` unless one of `unless` is among the arguments already.
void append_unless(std::vector<std::string> & args, std::initializer_list<const char *> add,
                   std::initializer_list<const char *> unless) {
    // unless should name every spelling of the option, so that the user's own choice is kept in
    // whichever form it was written. Arguments appended earlier count as well.
    if (!args_contain_any(args, unless)) {
        args.insert(args.end(), add.begin(), add.end());
    }
}

// Greater than 0 while a child is being waited for, otherwise 0. It is written by run_relay with
// the signals blocked and read in the handler, hence the atomic.
std::atomic<pid_t> g_relay_child{ 0 };

// Runs in signal context, so it does no more than an atomic load and kill. The negative id
// addresses the process group led by the child. The test for 0 matters: kill with 0 would signal
// this process's own group.
void forward_signal(int sig) {
    const pid_t pid = g_relay_child.load();
    if (pid > 0) {
        ::kill(-pid, sig);
    }
}

}  // namespace

gguf_probe probe_gguf(const std::string & path) {
    gguf_probe  p;
    gguf_handle g(path);
    if (!g.ctx) {
        return p;
    }
    p.opened   = true;
    p.arch     = g.str("general.architecture");
    p.hadamard = g.has("prism.hadamard.version");
    uint32_t v = 0;
    // The key carries the architecture as its prefix, for example llama.vocab_size for llama.
    if (g.u32(p.arch + ".vocab_size", v)) {
        p.vocab_size = v;
    }
    // v may still hold the vocabulary size from above. The && lets it count only if this lookup
    // succeeded and overwrote it.
    p.has_mtp = g.u32(p.arch + ".nextn_predict_layers", v) && v != 0;
    return p;
}

// Compares whole arguments: "-c" is found, "-c=4096" is not. Values are compared as well as option
// names.
bool args_contain_any(const std::vector<std::string> & args, std::initializer_list<const char *> names) {
    for (const auto & a : args) {
        for (const char * n : names) {
            if (a == n) {
                return true;
            }
        }
    }
    return false;
}

// Returns the first fitting file beside the model, or "" if there is none; spec_type is written
// only on success. A vocab_size of 0 or less means unknown and turns the size comparison off.
std::string find_dflash_drafter(const std::string & model_path, int64_t vocab_size, std::string & spec_type) {
    std::error_code ec;
    // A bare name such as model.gguf has an empty parent path; making it absolute first gives a
    // folder that can be listed.
    const fs::path  model  = fs::absolute(model_path, ec);
    const fs::path  folder = model.parent_path();

    std::vector<fs::path>  candidates;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Errors about a single entry get their own code. In ec they would end the whole scan, so
        // one unreadable entry would hide the others.
        std::error_code  e2;
        const fs::path & p = it->path();
        if (!it->is_regular_file(e2) || e2 || p.extension() != ".gguf" || same_file(p, model)) {
            continue;
        }
        candidates.push_back(p);
    }
    // Directory order is arbitrary, so sorting makes the choice the same on every run.
    std::sort(candidates.begin(), candidates.end());

    for (const auto & c : candidates) {
        gguf_handle g(c.string());
        if (!g.ctx || g.str("general.architecture") != "dflash") {
            continue;
        }
        uint32_t v = 0;
        // Draft tokens are ids in the main model's vocabulary, so the sizes have to agree. A
        // drafter that does not state its size is passed over when the model's is known.
        if (vocab_size > 0 && !(g.u32("dflash.vocab_size", v) && (int64_t) v == vocab_size)) {
            continue;
        }
        bool          markov = false;
        const int64_t n      = gguf_get_n_tensors(g.ctx);
        for (int64_t i = 0; i < n && !markov; ++i) {
            // One tensor with this text in its name is enough to choose draft-dspark, and the loop
            // then stops.
            markov = strstr(gguf_get_tensor_name(g.ctx, i), "markov") != nullptr;
        }
        spec_type = markov ? "draft-dspark" : "draft-dflash";
        return c.string();
    }
    return "";
}

std::string program_folder(const char * argv0) {
    std::string     path;
    std::error_code ec;
    // The kernel's link names the real binary even if it was started through PATH or a symbolic
    // link, so the sibling is looked for beside the actual file. argv[0] is the fallback and may
    // hold no folder at all, which gives ".".
    const fs::path  self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        path = self.string();
    } else if (argv0) {
        path = argv0;
    }
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return ".";
    }
    return path.substr(0, slash);
}

std::string relay_log_line(const std::vector<std::string> & args) {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) {
            line += ' ';
        }
        // Hides the argument after --api-key, so "--api-key abc -np 1" is logged as "--api-key ***
        // -np 1". Just the log text changes; the child gets the real value from args.
        line += (i > 0 && args[i - 1] == "--api-key") ? "***" : args[i];
    }
    return line;
}

// Starts nothing itself. The early returns that do not set plan.what leave the plan's default
// action in place, and args is complete only when the action is relay.
relay_plan plan_relay(const std::string & model_path, const std::vector<std::string> & argv, const std::string & folder,
                      const env_rules::lookup_fn & env) {
    relay_plan plan;
    // Two tests are needed because an unset variable must not switch relaying off; only one that
    // is set to zero does.
    if (env_rules::is_set("ORVEX_LATEST", env) && !env_rules::is_non_zero("ORVEX_LATEST", env)) {
        return plan;
    }

    const gguf_probe probe = probe_gguf(model_path);
    if (!probe.opened) {
        if (looks_like_prism_file(model_path)) {
            fprintf(
                stderr,
                "[latest] %s is a PrismML PTQ1_0 / PQ2_0 file, which this release cannot load; use the Q2_0 file of "
                "the same model (for example Ternary-Bonsai-2.5-27B-Q2_0-mtp.gguf)\n",
                model_path.c_str());
            plan.what = relay_plan::action::refuse;
        }
        return plan;
    }
    const std::string & arch = probe.arch;
    plan.hadamard            = probe.hadamard;
    // A file without an architecture name stays here. Otherwise Hadamard weights go to the sibling
    // even if this engine knows the architecture, and other models go only if it does not.
    if (arch.empty() || (!probe.hadamard && llama_model_arch_supported(arch.c_str()))) {
        return plan;
    }

    const std::string sibling = folder + "/vantrel-latest";
    // Without the sibling a Hadamard model is refused, while an unknown architecture gets just a
    // message and the plan keeps its default action.
    if (!file_exists(sibling)) {
        if (probe.hadamard) {
            fprintf(stderr,
                    "[latest] '%s' uses PrismML Hadamard-folded weights, which only vantrel-latest runs, and it is not "
                    "installed next to this binary\n",
                    model_path.c_str());
            plan.what = relay_plan::action::refuse;
        } else {
            fprintf(
                stderr,
                "[latest] architecture '%s' is not supported by this engine, and vantrel-latest is not installed next "
                "to it\n",
                arch.c_str());
        }
        return plan;
    }

    // The sibling's command line: ours, less the options that mean nothing to it.
    std::vector<std::string> & args = plan.args;
    args.push_back(sibling);
    // Starts at 1 because the sibling's path has taken the place of argv[0].
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string & a       = argv[i];
        bool                dropped = false;
        for (const char * opt : k_dropped_options) {
            dropped = dropped || a == opt;
        }
        if (dropped) {
            fprintf(stderr, "[latest] %s does not apply to vantrel-latest, ignored\n", a.c_str());
            // Assumes that each option in the list has a value. If it was the last argument, i
            // runs past the end and the loop stops. The message above names the option alone,
            // since the value may be a key.
            ++i;  // its value goes too, when there is one
            continue;
        }
        args.push_back(a == "--ubatch" ? std::string("-ub") : a);
    }

    // These defaults must come before the general ones below, which see them as already given: -c
    // 16384 added here keeps -c 32768 from being added later.
    if (probe.hadamard) {
        append_unless(args, { "-np", "1" }, { "--parallel", "-np" });
        append_unless(args, { "-c", "16384" }, { "--ctx-size", "-c" });
        append_unless(args, { "-ngl", "99" }, { "--n-gpu-layers", "--gpu-layers", "-ngl" });
        append_unless(args, { "-fa", "on" }, { "--flash-attn", "-fa" });
        if (probe.has_mtp) {
            append_unless(args,
                          { "--spec-type", "draft-mtp", "--spec-draft-n-min", "0", "--spec-draft-n-max", "3",
                            "--spec-draft-p-min", "0" },
                          { "-md", "--model-draft", "--spec-draft-model", "--spec-type" });
        }
    }
    append_unless(args, { "-np", "1" }, { "--parallel", "-np" });
    size_t ctx_pos = 0;  // position of an appended context size; 0: none appended
    if (!args_contain_any(args, { "--ctx-size", "-c" })) {
        args.insert(args.end(), { "-c", "32768" });
        // Index of the value, not of -c: with 5 arguments before, the list grows to 7 and this is
        // 6. An index stays valid as more is appended, which a pointer might not. It cannot be 0,
        // since the sibling's path is there.
        ctx_pos = args.size() - 1;
    }

    if (!probe.hadamard) {
        append_unless(args, { "-ctk", "q8_0" }, { "-ctk", "--cache-type-k" });
        append_unless(args, { "-ctv", "q8_0" }, { "-ctv", "--cache-type-v" });
        append_unless(args, { "-fitt", "512" }, { "-fitt", "--fit-target" });
        // A switch without a value. The negative forms are in the second list so that a user who
        // turned it off is not overruled.
        append_unless(args, { "-bs" }, { "-bs", "--backend-sampling", "-no-bs", "--no-backend-sampling" });

        // Naming a draft model or a speculation type by hand turns off both the search and the
        // ngram-mod fallback.
        if (!args_contain_any(args, { "-md", "--model-draft", "--spec-draft-model", "--spec-type" })) {
            std::string spec_type;
            std::string drafter;
            if (env_rules::is_non_zero("ORVEX_LATEST_DRAFTER", env)) {
                drafter = find_dflash_drafter(model_path, probe.vocab_size, spec_type);
            }
            if (!drafter.empty()) {
                args.insert(args.end(), { "-md", drafter, "--spec-type", spec_type });
                if (!env_rules::is_set("ORVEX_LATEST_DRAFTER_FIT", env)) {
                    // The value depends on who chose the context size: 2 if it was appended above,
                    // 1 if the user gave it. A variable that is already set is left alone.
                    plan.env_set.emplace_back("ORVEX_LATEST_DRAFTER_FIT", ctx_pos ? "2" : "1");
                }
                if (ctx_pos) {
                    // With a drafter the appended context drops from 32768 to 16384. A size given
                    // by the user is not touched.
                    args[ctx_pos] = "16384";
                }
                if (!args_contain_any(args, { "--spec-draft-n-max" }) &&
                    !env_rules::is_set("LLAMA_ARG_SPEC_DRAFT_N_MAX", env)) {
                    args.insert(args.end(), { "--spec-draft-n-max", "3" });
                }
            } else {
                args.insert(args.end(), { "--spec-type", "ngram-mod" });
            }
        }
    }

    fprintf(stderr, "[latest] architecture '%s' -> vantrel-latest (ORVEX_LATEST=0 disables)\n[latest] %s\n",
            arch.c_str(), relay_log_line(args).c_str());
    // Both processes usually share these streams, so what is buffered here has to go out before
    // the child writes, or the lines would appear out of order.
    fflush(stderr);
    fflush(stdout);
    plan.what = relay_plan::action::relay;
    return plan;
}

// Returns the child's exit status, or -1 if it could not be started. Handlers and signal mask are
// put back on both paths, because the caller may go on to load the model itself.
int run_relay(const relay_plan & plan) {
    vantrel_common::child_options opts;
    opts.env_set = plan.env_set;

    // Signals that arrive while the child starts wait until it can receive
    // them; then an interrupt or termination of this process goes on to the
    // sibling, which shuts down in its own way, and its exit code comes back.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    vantrel_common::child_process child;
    if (!child.start(plan.args, opts)) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        fprintf(stderr, "[latest] could not start %s: %s\n", plan.args.empty() ? "" : plan.args[0].c_str(),
                child.error().c_str());
        return -1;
    }
    // Stored before the handlers are installed and the mask is lifted; a signal held back until
    // then would otherwise find 0 and be dropped.
    g_relay_child.store(child.pid());
    struct sigaction fwd, old_int, old_term, old_hup;
    memset(&fwd, 0, sizeof(fwd));
    fwd.sa_handler = forward_signal;
    sigemptyset(&fwd.sa_mask);
    // SA_RESTART lets an interrupted wait resume after the handler has run, so forwarding a signal
    // does not end the wait for the child.
    fwd.sa_flags = SA_RESTART;
    sigaction(SIGINT, &fwd, &old_int);
    sigaction(SIGTERM, &fwd, &old_term);
    sigaction(SIGHUP, &fwd, &old_hup);
    // Signals that came in during the start are delivered here and go to the child through the new
    // handlers.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    const vantrel_common::child_exit ex = child.wait();

    // Blocked again so that no signal reaches forward_signal between clearing the id and restoring
    // the old handlers, where it would be lost. One that arrives meanwhile is handled the old way
    // once the mask is restored.
    sigprocmask(SIG_BLOCK, &block, nullptr);
    g_relay_child.store(0);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return ex.status();
}

// Returns only if this process should go on with the model itself; otherwise it exits with the
// refusal's code or the child's.
void maybe_relay_to_latest(const std::string & model_path, int argc, char ** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const relay_plan         plan = plan_relay(model_path, args, program_folder(argc > 0 ? argv[0] : nullptr));
    switch (plan.what) {
        case relay_plan::action::stay:
            return;
        case relay_plan::action::refuse:
            fflush(stderr);
            std::exit(plan.exit_code);
        case relay_plan::action::relay:
            break;
    }
    const int code = run_relay(plan);
    if (code < 0) {
        // If the child did not start, a Hadamard model has nowhere else to run, so the process
        // ends with 1. Other models fall through to this engine's own loading.
        if (plan.hadamard) {
            std::exit(1);
        }
        return;
    }
    fflush(stdout);
    fflush(stderr);
    std::exit(code);
}

}  // namespace quellix
