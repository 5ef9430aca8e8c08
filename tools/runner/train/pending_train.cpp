// Service mode and the training commands are not in this build yet: each
// answers with its usage and a failure status.
#include "commands.h"

#include <cstdio>

namespace {

int usage(const char * text) {
    fputs(text, stderr);
    return 1;
}

}  // namespace

int run_service_mode(int, char **) {
    return usage("Usage: pelloq --service  (one JSON configuration line on standard input)\n");
}

int run_train(int, char **, const cli_options &) {
    return usage("Usage: pelloq train <model> --data <file> [options]\n"
                 "       pelloq train validate --data <file>\n");
}

int run_train_full(int, char **, const cli_options &) {
    return usage("Usage: pelloq train-full <model> --data <file> [options]\n");
}

int run_grow(int, char **, const cli_options &) {
    return usage("Usage: pelloq grow <model> --add-expert --source-expert <id> [--output <path>] [--domain <name>]\n");
}
