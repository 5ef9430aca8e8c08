// pull, update and models are not in this build yet: each answers with its
// usage and a failure status.
#include "commands.h"

#include <cstdio>

namespace {

int usage(const char * text) {
    fputs(text, stderr);
    return 1;
}

}  // namespace

int cmd_pull(const std::string &, const std::string &) { return usage("Usage: pelloq pull <model>\n"); }

void cmd_update() { usage("Usage: pelloq update\n"); }

void cmd_catalog() { usage("Usage: pelloq models\n"); }
