// pelloq grow: its arguments, the growth script's place and its run under
// python3.
#include "grow_cmd.h"

#include "child_process.h"
#include "commands.h"
#include "daemon/engine_process.h"
#include "model_path.h"
#include "output_file.h"
#include "train_cmds.h"

#include "gguf.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

grow_args parse_grow_args(int argc, const char * const * argv) {
    grow_args g;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--add-expert") {
            g.add_expert = true;
        } else if (w == "--source-expert" && i + 1 < argc) {
            // A word that is not a whole number in range names no expert
            // (read as 0 it would grow a copy of expert 0 unasked).
            const char * v   = argv[++i];
            char *       end = nullptr;
            errno            = 0;
            const long id    = strtol(v, &end, 10);
            g.source_expert =
                (end != v && *end == '\0' && errno == 0 && id >= INT32_MIN && id <= INT32_MAX) ? (int32_t) id : -1;
        } else if (w == "--output" && i + 1 < argc) {
            g.output = argv[++i];
        } else if (w == "--domain" && i + 1 < argc) {
            g.domain = argv[++i];
        }
    }
    return g;
}

std::string grow_default_output(const std::string & model_path) {
    const size_t sep  = model_path.find_last_of("/\\");
    const size_t name = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot  = model_path.rfind('.');
    if (dot == std::string::npos || dot < name) {
        return model_path + "_grown.gguf";
    }
    return model_path.substr(0, dot) + "_grown" + model_path.substr(dot);
}

std::string find_grow_script(const std::string & exe_dir, const std::string & source_script) {
    // A regular file that opens: a FIFO or a folder by that name is passed
    // over rather than waited on or handed to the interpreter.
    auto usable = [](const std::string & p) { return !p.empty() && regular_file_problem(p) == nullptr; };
    // The program's own script: beside it, else in the tree it was built from.
    for (const std::string & own : { exe_dir + "/scripts/pelloq_grow.py", source_script }) {
        if (usable(own)) {
            return own;
        }
    }
    for (const char * dir : { "../../../scripts/", "../../scripts/", "../scripts/", "scripts/" }) {
        const std::string p = std::string(dir) + "pelloq_grow.py";
        if (usable(p)) {
            return p;
        }
    }
    return std::string();
}

std::string find_grow_script() {
#ifdef PELLOQ_SOURCE_GROW_SCRIPT
    return find_grow_script(get_exe_dir(), PELLOQ_SOURCE_GROW_SCRIPT);
#else
    return find_grow_script(get_exe_dir(), std::string());
#endif
}

const char * grown_model_problem(const std::string & path) {
    if (!opens_as_regular_file(path)) {
        return "it is no regular file";
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        return "it is empty";
    }
    char       magic[4] = {};
    FILE *     f        = fopen(path.c_str(), "rb");
    const bool gguf     = f && fread(magic, 1, 4, f) == 4 && memcmp(magic, "GGUF", 4) == 0;
    if (f) {
        fclose(f);
    }
    if (!gguf) {
        return "it does not begin with the GGUF magic";
    }
    gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   ctx    = gguf_init_from_file(path.c_str(), params);
    if (!ctx) {
        return "its GGUF header does not read";
    }
    gguf_free(ctx);
    return nullptr;
}

std::string find_gguf_py() {
    std::vector<std::string> places = { get_exe_dir() + "/scripts/gguf-py" };
#ifdef PELLOQ_GGUF_PY_DIR
    places.push_back(PELLOQ_GGUF_PY_DIR);
#endif
    for (const std::string & dir : places) {
        if (regular_file_problem(dir + "/gguf/__init__.py") == nullptr) {
            return dir;
        }
    }
    return std::string();
}

std::vector<std::string> grow_script_args(const std::string & script, const std::string & model_path,
                                          const grow_args & g) {
    std::vector<std::string> a = {
        script, model_path, "--add-expert", "--source-expert", std::to_string(g.source_expert), "--output", g.output
    };
    if (!g.domain.empty()) {
        a.push_back("--domain");
        a.push_back(g.domain);
    }
    return a;
}

std::string find_in_path(const std::string & name) {
    const char * path = getenv("PATH");
    if (!path) {
        return std::string();
    }
    const std::string all   = path;
    size_t            start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string dir  = end > start ? all.substr(start, end - start) : ".";
        const std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) {
            return full;
        }
        start = end + 1;
    }
    return std::string();
}

namespace {

// How long a stopped script gets to end by itself before it is killed.
constexpr int k_grow_stop_grace_s = 5;

// The stop signal received while grow runs (0: none). Written only by the
// handler below; read by the main thread.
volatile sig_atomic_t g_grow_stop = 0;

void on_grow_stop(int sig) {
    g_grow_stop = sig;
}

// While it lives, SIGINT, SIGTERM and SIGHUP are noted instead of ending the
// process (one the process was started with ignored stays ignored), so that
// grow can stop its script and remove what the run left before it ends; the
// earlier handling comes back when it goes.
class grow_stop_signals {
  public:
    grow_stop_signals() {
        g_grow_stop = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_grow_stop;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < k_count; ++i) {
            sigaction(k_signals[i], nullptr, &old_[i]);
            const bool ignored = !(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == SIG_IGN;
            if (!ignored) {
                sigaction(k_signals[i], &sa, nullptr);
            }
        }
    }
    // A stop that came while grow was ending on another road (an error, or
    // the grown model already in place) is acted on now, as it would have been.
    ~grow_stop_signals() {
        for (size_t i = 0; i < k_count; ++i) {
            sigaction(k_signals[i], &old_[i], nullptr);
        }
        if (g_grow_stop != 0) {
            fflush(stdout);
            fflush(stderr);
            raise(g_grow_stop);
        }
    }
    grow_stop_signals(const grow_stop_signals &)             = delete;
    grow_stop_signals & operator=(const grow_stop_signals &) = delete;

    // The signal received so far, 0 when none.
    int received() const { return g_grow_stop; }

    // Ends the process by sig, as the signal's own action would have.
    [[noreturn]] void end_by(int sig) {
        fflush(stdout);
        fflush(stderr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    }

  private:
    static constexpr size_t k_count            = 3;
    static constexpr int    k_signals[k_count] = { SIGINT, SIGTERM, SIGHUP };
    struct sigaction        old_[k_count];
};

}  // namespace

int run_grow(int argc, char ** argv, const cli_options & o) {
    if (o.model.empty()) {
        fprintf(stderr,
                "Usage: pelloq grow <model> --add-expert --source-expert <id> [--output <path>] [--domain <name>]\n");
        return 1;
    }
    grow_args g = parse_grow_args(argc, argv);
    if (!g.add_expert) {
        fprintf(stderr, "Error: --add-expert is required\n");
        return 1;
    }
    if (g.source_expert < 0) {
        fprintf(stderr, "Error: --source-expert <id> is required\n");
        return 1;
    }
    const model_lookup found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    const std::string & path = found.path;
    if (path.empty()) {
        fprintf(stderr, "Model not found: %s\n", o.model.c_str());
        return 1;
    }
    if (g.output.empty()) {
        g.output = grow_default_output(path);
    }
    const std::string script = find_grow_script();
    if (script.empty()) {
        fprintf(stderr, "Error: pelloq_grow.py not found. Place it in scripts/ directory.\n");
        return 1;
    }
    // The output: a regular file (or none yet) in a folder that exists. The
    // script writes a temporary name beside it, made here exclusively.
    const std::string dest = g.output;
    {
        struct stat st;
        if (stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            fprintf(stderr, "Error: cannot write %s: it exists and is not a regular file\n", dest.c_str());
            return 1;
        }
    }
    // A stop (Ctrl-C, SIGTERM, a closed terminal) is taken from here on, so
    // that what the run leaves beside the output goes with it.
    grow_stop_signals stop;
    std::string       folder, base;
    output_file_detail::split_path(dest, folder, base);
    std::string work;
    for (int attempt = 0; attempt < 1000 && work.empty(); ++attempt) {
        static unsigned   counter = 0;
        const std::string name = folder + "/.pelloq-grow-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        if (mkdir(name.c_str(), 0700) == 0) {
            work = name;
        } else if (errno != EEXIST) {
            fprintf(stderr, "Error: cannot write %s: %s\n", dest.c_str(), strerror(errno));
            return 1;
        }
    }
    if (work.empty()) {
        fprintf(stderr, "Error: cannot write %s: no free temporary name in %s\n", dest.c_str(), folder.c_str());
        return 1;
    }
    // The folder goes, with whatever the script left in it, on every way out
    // (a stop included) but the rename that puts the grown model in place.
    struct work_remover {
        std::string path;
        void        now() {
                   std::error_code ec;
                   if (!path.empty()) {
                       std::filesystem::remove_all(path, ec);
            }
                   path.clear();
        }
        ~work_remover() { now(); }
    } remove_work{ work };
    const std::string tmp = work + "/grown.tmp";
    {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            fprintf(stderr, "Error: cannot write %s: %s\n", dest.c_str(), strerror(errno));
            return 1;
        }
        close(fd);
    }
    g.output = tmp;

    std::vector<std::string> argv_child = grow_script_args(script, path, g);
    std::string              line       = "python3";
    for (const std::string & a : argv_child) {
        line += " " + a;
    }
    fprintf(stderr, "[pelloq] Growing model: %s\n", line.c_str());

    // The interpreter is looked up in $PATH the way a shell would, and run
    // directly: every argument reaches the script as it is.
    const std::string python = find_in_path("python3");
    if (python.empty()) {
        fprintf(stderr, "Error: python3 not found in PATH\n");
        return 127;
    }
    argv_child.insert(argv_child.begin(), python);
    // The script finds llama.cpp's GGUF package through the build that made
    // this program, wherever the script itself was found and whatever HOME
    // is (a value the user set stands). Its messages name the output the
    // user gave, not the temporary name it writes.
    vantrel_common::child_options opts;
    const std::string             gguf_py = find_gguf_py();
    if (!gguf_py.empty() && !getenv("PELLOQ_GGUF_PY")) {
        opts.env_set.emplace_back("PELLOQ_GGUF_PY", gguf_py);
    }
    opts.env_set.emplace_back("PELLOQ_GROW_SHOWN_OUTPUT", dest);
    vantrel_common::child_process child;
    if (!child.start(argv_child, opts)) {
        fprintf(stderr, "Error: cannot start %s: %s\n", python.c_str(), child.error().c_str());
        return 127;
    }
    std::optional<vantrel_common::child_exit> ended;
    while (!(ended = child.wait_for(std::chrono::milliseconds(100)))) {
        if (const int sig = stop.received()) {
            // The script gets the same signal and a moment to remove what it
            // writes; one that takes longer is killed. Its folder goes either
            // way, then this process ends by the signal it was sent.
            child.signal(sig);
            if (!child.wait_for(std::chrono::seconds(k_grow_stop_grace_s))) {
                child.kill_and_wait();
            }
            remove_work.now();
            stop.end_by(sig);
        }
    }
    if (const int sig = stop.received()) {
        remove_work.now();
        stop.end_by(sig);
    }
    const int status = ended->status();
    if (status != 0) {
        return status;
    }
    // The script said it succeeded: what it wrote must be a model.
    if (const char * why = grown_model_problem(tmp)) {
        fprintf(stderr, "Error: %s ended without writing a grown model (%s); %s is left as it was\n", script.c_str(),
                why, dest.c_str());
        return 1;
    }
    if (rename(tmp.c_str(), dest.c_str()) != 0) {
        fprintf(stderr, "Error: cannot move the grown model to %s: %s\n", dest.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
