// run and bench are not in this build yet: each answers with its usage and a
// failure status.
#include "commands.h"

#include <cstdio>

namespace {

int usage(const char * text) {
    fputs(text, stderr);
    return 1;
}

}  // namespace

int cmd_run(run_options) { return usage("Usage: pelloq run <model> [prompt]\n"); }

int cmd_bench(const std::string &, int, int, bool) { return usage("Usage: pelloq bench <model>\n"); }
