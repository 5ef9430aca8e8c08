#include "exit_guard.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> g_armed{ false };

void leave_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Registered when armed: runs before every handler registered earlier.
void on_exit_handler(int status, void *) {
    if (g_armed.load()) {
        leave_now(status);
    }
}

// exit() runs the calling thread's thread_local destructors before any
// handler: this one, owned by the arming thread, comes first of all.
struct thread_exit_watch {
    bool active = false;

    ~thread_exit_watch() {
        if (active && g_armed.load()) {
            leave_now(1);
        }
    }
};

thread_local thread_exit_watch t_watch;

}  // namespace

void arm_exit_guard() {
    static bool registered = false;
    if (!registered) {
        registered = on_exit(on_exit_handler, nullptr) == 0;
    }
    t_watch.active = true;
    g_armed.store(true);
}

void disarm_exit_guard() {
    g_armed.store(false);
}
