// The real vantrel-serve started for a test: on a free loopback port, its
// standard error in a file, killed and reaped when the test ends.
#pragma once

#include "child_process.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port();

class serve_process {
  public:
    serve_process();
    ~serve_process();

    // Starts the program with `args` (program name excluded) and these
    // environment changes (an empty optional removes the variable).
    bool start(const std::vector<std::string> &                          args,
               const std::map<std::string, std::optional<std::string>> & env = {});

    // Everything the program wrote to standard error so far.
    std::string log() const;
    // Waits until the log holds `text`; false after the time-out or when the
    // program ended first.
    bool wait_for_log(const std::string & text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Waits for the program to end.
    std::optional<vantrel_common::child_exit> wait_for(std::chrono::milliseconds timeout);
    void                                      signal(int sig) const { proc_.signal(sig); }
    pid_t                                     pid() const { return proc_.pid(); }
    bool                                      running() { return proc_.running(); }

    // A command the program is started through (its arguments first, the
    // program's path and arguments after them), e.g. one that drops
    // privileges; empty: started directly.
    std::vector<std::string> launcher;

  private:
    vantrel_common::child_process proc_;
    std::string                   log_path_;
};

// Runs the program to its end (at most `timeout`) and returns its exit and log.
struct serve_result {
    std::optional<vantrel_common::child_exit> exit;
    std::string                               log;
};
serve_result run_serve(const std::vector<std::string> &                          args,
                       const std::map<std::string, std::optional<std::string>> & env     = {},
                       std::chrono::milliseconds                                 timeout = std::chrono::seconds(120));
