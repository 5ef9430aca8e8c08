// pelloq grow: adds an expert to a MoE model by running the growth script
// (pelloq_grow.py) under python3 from an argument vector, never through a
// shell, so that every argument reaches the script as it is. The pieces below
// the command exist so that its argument rules can be checked alone.
//
// Threads: runs on main's thread and waits for the script; the functions
// below are pure but for reading the file system and $PATH.
// Ownership: nothing is kept; the script writes the grown model itself.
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
// The first of the script's usual places (relative to the working folder)
// that opens for reading; "" when none does.
std::string find_grow_script();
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
