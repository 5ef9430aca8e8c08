/*
 * Passes each start as a closure through a locked queue to one worker thread, which runs them in
 * order and returns each child through a promise.
 */
#include "child_spawner.h"

#include <future>

namespace vantrel_common {

// thread_ is declared last, so the mutex, queue and flag exist before loop() uses them.
child_spawner::child_spawner() : thread_([this] { loop(); }) {}

child_spawner::~child_spawner() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

child_spawner & child_spawner::shared() {
    static child_spawner * s = new child_spawner();  // lives as long as the process
    return *s;
}

void child_spawner::loop() {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        // Checking the queue rather than stop_ lets starts already queued finish, so their callers
        // are not left waiting.
        if (jobs_.empty()) {
            return;  // stopping, and nothing left to start
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
    }
}

child_process child_spawner::start(const std::vector<std::string> & argv, const child_options & opts) {
    std::promise<child_process> done;
    auto                        result = done.get_future();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stop_) {
            child_process none;
            return none;
        }
        // Capturing by reference works because this call blocks on the future until the job has
        // set its result.
        jobs_.push_back([&] {
            child_process c;
            c.start(argv, opts);
            done.set_value(std::move(c));
        });
    }
    cv_.notify_all();
    return result.get();
}

}  // namespace vantrel_common
