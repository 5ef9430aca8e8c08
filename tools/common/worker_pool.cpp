#include "worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

namespace vantrel_common {

worker_pool::worker_pool(std::size_t base, std::size_t max, std::function<bool()> refuse_start,
                         std::chrono::milliseconds idle)
    : base_(base), max_(std::max<std::size_t>({ base, max, 1 })), idle_(idle), refuse_start_(std::move(refuse_start)) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) {
        std::string why;
        start_locked(why);
        if (!why.empty()) {
            break;  // the rest start on demand, when they can
        }
    }
}

worker_pool::~worker_pool() {
    shutdown();
}

std::string start_thread(std::thread & out, std::function<void()> body, const std::function<bool()> & refuse) {
    if (refuse && refuse()) {
        return std::strerror(EAGAIN);
    }
    try {
        out = std::thread(std::move(body));
    } catch (const std::system_error & e) {
        return e.code().message();
    } catch (const std::exception & e) {
        return e.what();
    }
    return std::string();
}

void worker_pool::start_locked(std::string & why) {
    threads_.emplace_back();  // its place first: nothing can fail once the thread runs
    why = start_thread(
        threads_.back(), [this] { run(); }, refuse_start_);
    if (why.empty()) {
        ++live_;
        ++idle_now_;  // counted idle from here, so that no other job starts a thread for the same wait
    } else {
        threads_.pop_back();
    }
    if (!why.empty() && !failing_) {
        std::fprintf(stderr,
                     "[http] cannot start a worker thread (%s) with %zu running: requests that need one are "
                     "answered 503 until one starts\n",
                     why.c_str(), live_);
        failing_ = true;
    } else if (why.empty() && failing_) {
        std::fprintf(stderr, "[http] worker threads start again (%zu running)\n", live_);
        failing_ = false;
    }
}

void worker_pool::join_finished_locked(std::vector<std::thread> & out) {
    for (const std::thread::id id : finished_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                out.push_back(std::move(*it));
                threads_.erase(it);
                break;
            }
        }
    }
    finished_.clear();
}

bool worker_pool::submit(std::function<void()> job, std::string * why) {
    std::vector<std::thread> ended;
    std::string              failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        join_finished_locked(ended);
        if (stopping_) {
            failed = "the server is stopping";
        } else {
            // Each queued job takes one of the idle threads: this one needs a
            // thread of its own unless more are idle than jobs wait.
            if (idle_now_ <= jobs_.size() && live_ < max_) {
                start_locked(failed);
            }
            if (failed.empty()) {
                jobs_.push_back(std::move(job));
            }
        }
    }
    if (failed.empty()) {
        wake_.notify_one();
    } else if (why) {
        *why = failed;
    }
    for (std::thread & t : ended) {
        t.join();  // it has ended its loop: the join is immediate
    }
    return failed.empty();
}

void worker_pool::shutdown() {
    std::list<std::thread> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        all.swap(threads_);
        finished_.clear();
    }
    wake_.notify_all();
    for (std::thread & t : all) {
        if (t.joinable()) {
            t.join();
        }
    }
}

std::size_t worker_pool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void worker_pool::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Counted idle here (by its start, or at the end of the last round).
        const bool woken = wake_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; });
        --idle_now_;
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception & e) {
                std::fprintf(stderr, "[http] a worker's job ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[http] a worker's job ended with an exception\n");
            }
            job = nullptr;  // what it holds is released outside the lock
            lock.lock();
            ++idle_now_;
            continue;
        }
        if (stopping_) {
            break;
        }
        if (!woken && live_ > base_) {
            break;  // idle for a while, beyond the threads kept
        }
        ++idle_now_;
    }
    --live_;
    if (!stopping_) {
        finished_.push_back(std::this_thread::get_id());
    }
}

}  // namespace vantrel_common
