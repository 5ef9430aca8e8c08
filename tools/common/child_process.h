// A child program started from an argument vector and tied to this process.
//
// The child is started with fork/exec (no shell: every argument arrives as it
// was given, spaces and quotes included), in a process group of its own, and
// with PR_SET_PDEATHSIG set to SIGKILL so that it ends when this process ends,
// however this process ends. The kernel sends that signal when the *thread*
// that started the child exits, so start children from the main thread or from
// a thread that lives as long as the child is needed.
//
// The child's environment is built before the fork from this process's
// environment plus the overrides given; this process's own environment is
// never changed. Descriptors above 2 are closed in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel_common {

struct child_options {
    // Variables to set (name, value) and names to remove in the child's
    // environment; everything else is inherited.
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string>                         env_unset;
    // Descriptors that become the child's standard input, output and error;
    // -1 inherits this process's.
    int stdin_fd  = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// How a child ended.
struct child_exit {
    bool exited = false;  // ended by exit()/return from main
    int  code   = 0;      // exit status when exited
    int  signal = 0;      // terminating signal otherwise
    // Exit status as a shell reports it: the exit code, or 128 + signal.
    int status() const { return exited ? code : 128 + signal; }
};

class child_process {
  public:
    child_process() = default;
    ~child_process();  // a child still running is killed (whole group) and reaped
    child_process(const child_process &)             = delete;
    child_process & operator=(const child_process &) = delete;
    child_process(child_process && other) noexcept;
    child_process & operator=(child_process && other) noexcept;

    // Starts argv[0] (a path; no PATH search) with argv as its arguments.
    // False when it could not be started; error() then says why (the system's
    // text for the failure of fork or exec).
    bool start(const std::vector<std::string> & argv, const child_options & opts = {});

    bool                started() const { return pid_ > 0; }
    pid_t               pid() const { return pid_; }
    const std::string & error() const { return error_; }

    // Waits until the child ends. Returns its exit once, and again on later calls.
    child_exit wait();
    // Waits at most `timeout`; nothing when the child is still running then.
    std::optional<child_exit> wait_for(std::chrono::milliseconds timeout);
    // True while the child has not ended (reaps it when it has).
    bool running();

    // Sends a signal to the child's process group (to the child alone when it
    // has none yet).
    void signal(int sig) const;
    // Kills the group with SIGKILL and reaps the child.
    child_exit kill_and_wait();

  private:
    bool reap(bool block);
    void reset() noexcept;

    pid_t                     pid_ = -1;
    std::optional<child_exit> exit_;
    std::string               error_;
};

// The environment a child gets: "NAME=value" entries of this process's
// environment with the overrides applied (a set name replaces an inherited
// one in place; new names go last).
std::vector<std::string> build_child_environment(const child_options & opts);

}  // namespace vantrel_common
