// A long-lived thread that starts child processes for other threads.
//
// child_process ties each child to the *thread* that forked it
// (PR_SET_PDEATHSIG fires when that thread ends). Threads of a server's pool
// come and go, so a thread that wants a child which outlives it hands the
// start to this spawner: start() queues the request, the spawner's own thread
// forks, and the started child_process is moved back to the caller. The child
// then lives until it is stopped, until the spawner is destroyed, or until
// this process ends.
//
// Threads and locks: start() may be called from any thread, several at once;
// one mutex guards the queue, and each call blocks until its own start is
// done. The caller owns the returned child_process (waiting for it, signalling
// it and destroying it from any thread is fine).
#pragma once

#include "child_process.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel_common {

class child_spawner {
  public:
    child_spawner();
    // Stops the thread; children it started are sent SIGKILL by the kernel.
    ~child_spawner();
    child_spawner(const child_spawner &)             = delete;
    child_spawner & operator=(const child_spawner &) = delete;

    // Starts argv on the spawner's thread (see child_process::start). The
    // result's started() tells whether it ran; error() says why not.
    child_process start(const std::vector<std::string> & argv, const child_options & opts = {});

    // The process-wide spawner, never destroyed: children started through it
    // end only with this process (or when stopped).
    static child_spawner & shared();

  private:
    void loop();

    std::mutex                        mutex_;
    std::condition_variable           cv_;
    std::deque<std::function<void()>> jobs_;          // guarded by mutex_
    bool                              stop_ = false;  // guarded by mutex_
    std::thread                       thread_;
};

}  // namespace vantrel_common
