// pelloq grow: adds an expert to a MoE model by running the growth script
// (pelloq_grow.py) under python3 from an argument vector, never through a
// shell, so that every argument reaches the script as it is. The pieces below
// the command exist so that its argument rules can be checked alone.
//
// Threads: runs on main's thread and waits for the script; the functions
// below are pure but for reading the file system and $PATH.
// Ownership: nothing is kept. The script writes the grown model into a
// private folder beside the output (".pelloq-grow-<pid>-<n>/grown.tmp", both
// created here first, so the script's own partial file lands there too); the
// command checks that it is a GGUF model and only then renames it over the
// output, so a script that fails, writes nothing or writes something else
// never touches the file at the output path. The folder is removed on every
// way out. SIGINT, SIGTERM and SIGHUP while grow runs are passed to the
// script, which gets 5 s to end before it is killed; the folder goes, and
// then the command ends by that signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct grow_args {
    bool        add_expert    = false;
    int32_t     source_expert = -1;
    std::string output;
    std::string domain;
};
// The second scan over argv[1..]: only its four words, each value the word after.
grow_args parse_grow_args(int argc, const char * const * argv);
// The model path with "_grown" before the file name's extension, or
// "_grown.gguf" after a file name without one.
std::string grow_default_output(const std::string & model_path);
// The growth script to run: the program's own first, the copy the build (or
// an install) puts beside the program (exe_dir + "/scripts/pelloq_grow.py"),
// else the one of the source tree the program was built from
// (source_script); only when neither is a regular file, the first of the
// Part's four places relative to the working folder (../../../scripts,
// ../../scripts, ../scripts, scripts) that is one. "" when none is.
std::string find_grow_script(const std::string & exe_dir, const std::string & source_script);
// The same for this program: its own folder and the source tree compiled in.
std::string find_grow_script();

// Why the file at path is no GGUF model that a reader could open (empty, no
// GGUF magic, a header that does not read), or nullptr when it is one.
const char * grown_model_problem(const std::string & path);
// The folder of llama.cpp's GGUF Python package that the build of this
// program used: the link the build puts beside the program
// (scripts/gguf-py), else the dependency tree the build was configured
// with; "" when neither holds the package. Passed to the script as
// PELLOQ_GGUF_PY.
std::string find_gguf_py();
// The interpreter's arguments after its own name.
std::vector<std::string> grow_script_args(const std::string & script, const std::string & model_path,
                                          const grow_args & g);
// The first executable file `name` in the folders of $PATH; "" when none.
std::string find_in_path(const std::string & name);
