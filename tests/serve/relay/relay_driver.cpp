// Calls the relay the way the server's start-up does: with the -m value and
// the whole argument vector. When the run stays here it prints "STAYED" and
// exits with 3.
#include "relay.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char ** argv) {
    std::string model;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-m") == 0) {
            model = argv[i + 1];
        }
    }
    quellix::maybe_relay_to_latest(model, argc, argv);
    std::printf("STAYED\n");
    return 3;
}
