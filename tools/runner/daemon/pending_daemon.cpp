// serve is not in this build yet: it answers with its usage and a failure
// status.
#include "commands.h"

#include <cstdio>

namespace {

int usage(const char * text) {
    fputs(text, stderr);
    return 1;
}

}  // namespace

int cmd_serve(const std::string &, int, int, int, bool, bool, int) {
    return usage("Usage: pelloq serve [--port N]\n");
}

void cmd_serve_daemon(int, int) { usage("Usage: pelloq serve [--port N]\n"); }
