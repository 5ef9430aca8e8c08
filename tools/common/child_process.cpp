/*
 * Starts a program with fork and execve and keeps track of its end. start() prepares the argument
 * and environment arrays, forks, and blocks on a pipe until the exec has succeeded or its errno
 * has arrived. Afterwards wait(), wait_for(), running() and the destructor all go through reap(),
 * which fills exit_ once. A positive pid_ with an empty exit_ means the object still owns a
 * process, which is why the destructor and move assignment kill and reap in that state.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char ** environ;

namespace vantrel_common {

namespace {

void close_fd(int & fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Closes every descriptor from `from` on except `keep` (async-signal-safe: for
// use between fork and exec).
void close_from(int from, int keep) {
#ifdef SYS_close_range
    // Two ranges are closed around `keep`: with from = 3 and keep = 7, first 3 to 6, then 8 and
    // up. When keep equals from the first range is empty and skipped. If a call fails, the loop
    // below does the work.
    bool ok = true;
    if (keep > from) {
        ok = syscall(SYS_close_range, (unsigned) from, (unsigned) keep - 1, 0) == 0;
    }
    if (ok && syscall(SYS_close_range, (unsigned) keep + 1, ~0U, 0) == 0) {
        return;
    }
#endif
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) {
        max_fd = 65536;
    }
    for (int fd = from; fd < max_fd; ++fd) {
        if (fd != keep) {
            ::close(fd);
        }
    }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(pid_t parent, char * const * argv, char * const * envp, int err_fd,
                             const child_options & opts) {
    // Tie the child's life to this process: SIGKILL when the forking thread
    // ends. The parent may already be gone before the setting took effect.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    setpgid(0, 0);

    // The signal mask and ignored signals survive an exec, so without this the program would start
    // with whatever the forking thread had blocked or this process ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        // The system refuses to change the action of these two.
        if (s != SIGKILL && s != SIGSTOP) {
            sigaction(s, &dfl, nullptr);
        }
    }

    const int fds[3] = { opts.stdin_fd, opts.stdout_fd, opts.stderr_fd };
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0 && fds[i] != i && dup2(fds[i], i) < 0) {
            int e = errno;
            (void) !write(err_fd, &e, sizeof(e));
            _exit(127);
        }
    }
    // The pipe's write end is spared so that a failed execve can still report its errno; a
    // successful one closes it through its close-on-exec flag.
    close_from(3, err_fd);

    execve(argv[0], argv, envp);
    int e = errno;
    (void) !write(err_fd, &e, sizeof(e));
    _exit(127);
}

// An exit with code 3 gives exited = true, code = 3; a death by SIGKILL leaves exited false with
// signal = 9, which status() turns into 137.
child_exit exit_from_status(int st) {
    child_exit ex;
    if (WIFEXITED(st)) {
        ex.exited = true;
        ex.code   = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        ex.signal = WTERMSIG(st);
    } else {
        ex.exited = true;
        ex.code   = 1;
    }
    return ex;
}

}  // namespace

// Removals come first, then the settings, so a name in both lists ends up set. With A=1 and B=2
// inherited, removing B and setting A=3 and C=4 gives A=3, C=4.
std::vector<std::string> build_child_environment(const child_options & opts) {
    std::vector<std::string> env;
    auto                     name_of = [](const std::string & entry) { return entry.substr(0, entry.find('=')); };
    auto                     removed = [&](const std::string & name) {
        for (const auto & u : opts.env_unset) {
            if (u == name) {
                return true;
            }
        }
        return false;
    };
    for (char ** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (!removed(name_of(entry))) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto & [name, value] : opts.env_set) {
        std::string entry = name + "=" + value;
        bool        found = false;
        // The search goes on after a match, so a name inherited twice gets the new value in both
        // entries.
        for (auto & have : env) {
            if (name_of(have) == name) {
                have  = entry;
                found = true;
            }
        }
        if (!found) {
            env.push_back(std::move(entry));
        }
    }
    return env;
}

child_process::~child_process() {
    if (started() && !exit_) {
        kill_and_wait();
    }
}

child_process::child_process(child_process && other) noexcept
    : pid_(other.pid_), exit_(std::move(other.exit_)), error_(std::move(other.error_)) {
    // The source must forget the pid, or its destructor would kill the child that now belongs to
    // this object.
    other.reset();
}

child_process & child_process::operator=(child_process && other) noexcept {
    if (this != &other) {
        // A child still owned here is ended first; once pid_ is overwritten nothing could reap it.
        if (started() && !exit_) {
            kill_and_wait();
        }
        pid_   = other.pid_;
        exit_  = std::move(other.exit_);
        error_ = std::move(other.error_);
        other.reset();
    }
    return *this;
}

void child_process::reset() noexcept {
    pid_ = -1;
    exit_.reset();
    error_.clear();
}

bool child_process::start(const std::vector<std::string> & argv, const child_options & opts) {
    // exit_ is only filled by reaping, so a child that has ended but was not waited for still
    // refuses a new start.
    if (started() && !exit_) {
        error_ = "a child is already running";
        return false;
    }
    reset();
    if (argv.empty() || argv[0].empty()) {
        error_ = "no program given";
        return false;
    }

    // Everything the child needs is built before the fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env = build_child_environment(opts);
    // These arrays only point into argv and env, which must stay unchanged until the fork; the
    // child then works on its own copy of the memory.
    std::vector<char *>      argp;
    std::vector<char *>      envp;
    for (const auto & a : argv) {
        argp.push_back(const_cast<char *>(a.c_str()));
    }
    argp.push_back(nullptr);
    for (auto & e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // The exec result comes back through a close-on-exec pipe: end of file
    // means the program runs, 4 bytes are the errno of the failed exec.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        error_ = strerror(errno);
        return false;
    }
    // Keep the pipe above the standard descriptors so that dup2 cannot hit it.
    for (int & fd : p) {
        // A low number can turn up when this process itself runs with a standard descriptor
        // closed.
        if (fd < 3) {
            int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = high;
        }
    }
    int rd = p[0], wr = p[1];
    if (rd < 0 || wr < 0) {
        error_ = strerror(errno);
        close_fd(rd);
        close_fd(wr);
        return false;
    }

    // Taken before the fork, so the child can compare it with getppid() and notice that its parent
    // has already gone.
    const pid_t parent = getpid();
    const pid_t pid    = fork();
    if (pid < 0) {
        error_ = strerror(errno);
        close_fd(rd);
        close_fd(wr);
        return false;
    }
    if (pid == 0) {
        exec_child(parent, argp.data(), envp.data(), wr, opts);
    }
    // The parent's copy of the write end must go before the read below, which would otherwise
    // never see end of file.
    close_fd(wr);
    setpgid(pid, pid);  // also here, so the group exists whoever runs first
    pid_ = pid;

    int     err = 0;
    ssize_t n;
    do {
        n = ::read(rd, &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close_fd(rd);
    if (n == (ssize_t) sizeof(err)) {
        // The failed child has left through _exit(127); it is reaped here so no zombie remains,
        // and clearing pid_ and exit_ makes started() false again.
        reap(true);
        error_ = strerror(err);
        pid_   = -1;
        exit_.reset();
        return false;
    }
    return true;
}

// Returns true when there is nothing left to wait for: no child, an exit already stored, or one
// collected now. Without `block`, waitpid gives 0 for a running child and the result is false.
bool child_process::reap(bool block) {
    if (!started()) {
        return true;
    }
    if (exit_) {
        return true;
    }
    int   st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exit_ = exit_from_status(st);
        return true;
    }
    if (r < 0) {
        // Not our child any more (reaped elsewhere): its code cannot be read.
        child_exit ex;
        ex.exited = true;
        ex.code   = 1;
        exit_     = ex;
        return true;
    }
    return false;
}

child_exit child_process::wait() {
    if (!started()) {
        return child_exit{ true, 1, 0 };
    }
    reap(true);
    // A blocking reap() returns only with exit_ filled, so the dereference holds.
    return *exit_;
}

std::optional<child_exit> child_process::wait_for(std::chrono::milliseconds timeout) {
    if (!started()) {
        return child_exit{ true, 1, 0 };
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto       pause    = std::chrono::milliseconds(1);
    // The child is polled before the clock is looked at, so a zero time-out still notices one that
    // has ended.
    while (!reap(false)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // The pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms, each cut short at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return *exit_;
}

bool child_process::running() {
    return started() && !reap(false);
}

void child_process::signal(int sig) const {
    if (!started() || exit_) {
        return;  // the pid may belong to another process by now
    }
    if (::kill(-pid_, sig) != 0) {
        ::kill(pid_, sig);
    }
}

child_exit child_process::kill_and_wait() {
    signal(SIGKILL);
    return wait();
}

}  // namespace vantrel_common
