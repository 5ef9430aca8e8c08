// pelloq: run GGUF models locally.
#include "commands.h"

int main(int argc, char ** argv) {
    return pelloq_main(argc, argv);
}
