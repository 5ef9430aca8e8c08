// pelloq grow: its arguments, the growth script's place and its run under
// python3.
#include "grow_cmd.h"

#include "child_process.h"
#include "commands.h"
#include "daemon/engine_process.h"
#include "model_path.h"
#include "train_cmds.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

std::string find_grow_script() {
    // A regular file that opens: a FIFO or a folder by that name is passed
    // over rather than waited on or handed to the interpreter.
    auto usable = [](const std::string & p) { return regular_file_problem(p) == nullptr; };
    for (const char * dir : { "../../../scripts/", "../../scripts/", "../scripts/", "scripts/" }) {
        const std::string p = std::string(dir) + "pelloq_grow.py";
        if (usable(p)) {
            return p;
        }
    }
    // Then the copy the build (or an install) puts beside the program.
    const std::string beside = get_exe_dir() + "/scripts/pelloq_grow.py";
    return usable(beside) ? beside : std::string();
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
    const std::string path = resolve_model_path(o.model);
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
    // is (a value the user set stands).
    vantrel_common::child_options opts;
    const std::string             gguf_py = find_gguf_py();
    if (!gguf_py.empty() && !getenv("PELLOQ_GGUF_PY")) {
        opts.env_set.emplace_back("PELLOQ_GGUF_PY", gguf_py);
    }
    vantrel_common::child_process child;
    if (!child.start(argv_child, opts)) {
        fprintf(stderr, "Error: cannot start %s: %s\n", python.c_str(), child.error().c_str());
        return 127;
    }
    return child.wait().status();
}
