// The worker threads of a gated_server: `base` started at once, more on
// demand up to `max`, the extra ones ending after a few idle seconds.
//
// A thread the system will not start (out of threads, out of address space)
// costs the one job that needed it, never the process: submit() then says
// no, and the caller answers that request itself and goes on. A job goes to
// an idle thread (one whose wait no other job has claimed yet), else to a new
// thread; once `max` threads run it waits for the next that frees. So the
// pool never holds more than `max` threads, however many connections come.
//
// A failed start is said once on standard error, and once more when a thread
// starts again, so that a storm of refusals is two lines, not one per request.
//
// Threads: submit() from any thread; shutdown() (also run by the destructor)
// from one thread, after which submit() refuses: it lets every queued and
// running job finish, then joins every thread. Jobs run without the pool's
// lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_common {

// Starts `body` on a new thread, into `out`: "" when it runs, else why not,
// in the system's words. `refuse` (tests; may be empty) is asked first: true
// fails the start as the system's refusal would.
std::string start_thread(std::thread & out, std::function<void()> body, const std::function<bool()> & refuse);

class worker_pool {
  public:
    // `refuse_start`, for tests: asked before each thread start; true makes
    // that start fail as if the system had refused it.
    worker_pool(std::size_t base, std::size_t max, std::function<bool()> refuse_start = {},
                std::chrono::milliseconds idle = std::chrono::seconds(3));
    ~worker_pool();

    worker_pool(const worker_pool &)             = delete;
    worker_pool & operator=(const worker_pool &) = delete;

    // Runs `job` on a worker thread. False when no thread can take it: a
    // thread it needed could not be started while none was free, or the pool
    // is shut down. `why` (when given) then says which, in a few words.
    bool submit(std::function<void()> job, std::string * why = nullptr);

    // Lets the queued and running jobs finish and joins every thread.
    void shutdown();

    // Threads running now (idle ones included).
    std::size_t threads() const;

  private:
    void start_locked(std::string & why);  // the mutex held; `why` empty on success
    void join_finished_locked(std::vector<std::thread> & out);
    void run();

    const std::size_t               base_;
    const std::size_t               max_;
    const std::chrono::milliseconds idle_;
    const std::function<bool()>     refuse_start_;

    mutable std::mutex                mutex_;  // guards everything below
    std::condition_variable           wake_;   // a job came, or the pool stops
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread>            threads_;       // every thread started and not yet joined
    std::vector<std::thread::id>      finished_;      // threads that ended on their own, to be joined
    std::size_t                       live_     = 0;  // threads that have not ended
    std::size_t                       idle_now_ = 0;  // threads waiting for a job
    bool                              stopping_ = false;
    bool                              failing_  = false;  // the last start failed (said once)
};

}  // namespace vantrel_common
