// An exit() from a library while threads still run (the OpenMP runtime's when
// it cannot start a compute thread) must not run the destructors that free
// what those threads use: each case runs in a child process of its own.
#include "exit_guard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

int g_report_fd = -1;  // the child's end of the pipe the handlers write to

void report(const char * what) {
    const ssize_t n = ::write(g_report_fd, what, std::char_traits<char>::length(what));
    (void) n;
}

// A worker that keeps running until the process ends.
void start_worker() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }).detach();
}

struct outcome {
    int         status = -1;  // exit status, -1: not a normal exit
    std::string reported;     // what the exit handlers wrote
};

// Runs `body` in a child whose handlers, registered before and after the
// guard is armed, report when exit() runs them.
template <typename F>
outcome in_child(F body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_report_fd = fds[1];
        std::atexit([] { report("early;"); });  // like the libraries' static destructors
        body();
        _exit(99);  // the body always exits
    }
    ::close(fds[1]);
    outcome o;
    char    buf[256];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        o.reported.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

TEST(ExitGuard, AnExitBesideLiveThreadsRunsNoDestructor) {
    // From the thread that armed it (the one that decodes): before anything
    // else, also before what was registered later, with status 1.
    outcome o = in_child([] {
        arm_exit_guard();
        std::atexit([] { report("late;"); });
        start_worker();
        std::exit(0);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.reported, "");

    // From another thread: before all that was registered earlier, with the
    // exit's own status.
    o = in_child([] {
        arm_exit_guard();
        start_worker();
        std::thread([] { std::exit(3); }).join();
    });
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.reported.find("early;"), std::string::npos) << o.reported;

    // After the orderly end the destructors run as usual.
    o = in_child([] {
        arm_exit_guard();
        std::atexit([] { report("late;"); });
        disarm_exit_guard();
        std::exit(0);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reported, "late;early;");
}

}  // namespace
