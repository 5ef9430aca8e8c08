// `pelloq rm NAME` run again and again in a process of its own, for the tests
// that race it against the daemon: each byte 'r' read from the descriptor
// given first runs it once more, and its exit status goes back as one byte on
// the descriptor given second. Its messages go to /dev/null. A program of its
// own (not a forked copy of the test process) because a fork of a process
// whose other threads may hold the allocator's locks must not allocate before
// it execs.
//   rm-loop ASK_FD TOLD_FD NAME
#include "info_cmds.h"
#include "model_path.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char ** argv) {
    if (argc != 4) {
        return 2;
    }
    const int ask = atoi(argv[1]), told = atoi(argv[2]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    set_fixed_model_dirs({});
    char c;
    while (read(ask, &c, 1) == 1 && c == 'r') {
        const char status = (char) cmd_rm(argv[3]);
        if (write(told, &status, 1) != 1) {
            break;
        }
    }
    return 0;
}
