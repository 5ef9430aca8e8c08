// Commands that this build does not carry yet: each answers with its usage
// and a failure status. main already dispatches to them with their final
// arguments.
#include "commands.h"

#include <cstdio>

namespace {

// Hands back 1 whatever the text, so a command that returns this result reports failure. The text
// goes through fputs, not a format function, so a percent sign in it would print as it stands.
int usage(const char * text) {
    fputs(text, stderr);
    return 1;
}

}  // namespace

// Parameters stay unnamed here and in the stubs below because no body reads them.
int cmd_run(run_options) { return usage("Usage: pelloq run <model> [prompt]\n"); }

int cmd_bench(const std::string &, int, int, bool) { return usage("Usage: pelloq bench <model>\n"); }

int cmd_pull(const std::string &, const std::string &) { return usage("Usage: pelloq pull <model>\n"); }

int cmd_serve(const std::string &, int, int, int, bool, bool, int) {
    return usage("Usage: pelloq serve [--port N]\n");
}

// A void command drops the status usage returns, so its message on standard error is the sole sign
// that nothing was done.
void cmd_serve_daemon(int, int) { usage("Usage: pelloq serve [--port N]\n"); }

void cmd_update() { usage("Usage: pelloq update\n"); }

void cmd_catalog() { usage("Usage: pelloq models\n"); }

// Standard input is left unread: the configuration line the text mentions is not consumed.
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
