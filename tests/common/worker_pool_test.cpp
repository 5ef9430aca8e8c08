// The gated server's worker pool on its own: its bound, what a thread that
// will not start costs (one job, with a test seam and with the system's own
// refusal under an address-space limit), and its shutdown.
#include "worker_pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

using vantrel_common::worker_pool;
using namespace std::chrono_literals;

namespace {

// Jobs that wait until opened (or 10 s), counting how many run at once.
struct gate {
    std::mutex              mutex;
    std::condition_variable changed;
    bool                    open    = false;
    int                     running = 0;
    int                     most    = 0;
    int                     done    = 0;

    std::function<void()> job() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++running;
            most = std::max(most, running);
            changed.notify_all();
            changed.wait_for(lock, 10s, [this] { return open; });
            --running;
            ++done;
            changed.notify_all();
        };
    }
    bool wait(const std::function<bool()> & until) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, until);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace

// However many jobs come, no more than `max` threads run them; the rest wait
// for a free thread and all of them run.
TEST(WorkerPool, NeverMoreThreadsThanItsBound) {
    worker_pool pool(1, 3);
    gate        g;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pool.submit(g.job()));
    }
    ASSERT_TRUE(g.wait([&] { return g.running == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    g.release();
    ASSERT_TRUE(g.wait([&] { return g.done == 10; }));
    EXPECT_EQ(g.most, 3);
}

// A thread that will not start refuses the one job that needed it, with the
// reason; idle threads still take jobs, and the next start is tried again.
TEST(WorkerPool, AStartThatFailsRefusesOneJob) {
    std::atomic<int> refuse{ 0 };
    worker_pool      pool(1, 4, [&] { return refuse.load() > 0 && refuse.fetch_sub(1) > 0; });
    gate             g;
    ASSERT_TRUE(pool.submit(g.job()));  // the base thread
    ASSERT_TRUE(g.wait([&] { return g.running == 1; }));
    refuse = 1;
    std::string why;
    EXPECT_FALSE(pool.submit(g.job(), &why));
    EXPECT_EQ(why, "Resource temporarily unavailable");
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_TRUE(pool.submit(g.job()));  // starts now
    ASSERT_TRUE(g.wait([&] { return g.running == 2; }));
    g.release();
    ASSERT_TRUE(g.wait([&] { return g.done == 2; }));
}

// The system's own refusal (here: an address space too small for another
// thread's stack) is a refused job too, not the end of the process; once
// the limit is lifted, jobs run again.
TEST(WorkerPool, TheSystemsRefusalIsARefusedJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime reserves more address space than any limit that leaves it working";
#endif
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child (one thread): the limit is its current size plus less
        // than a thread's stack.
        long          pages = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        worker_pool pool(0, 2);
        rlimit      old{};
        ::getrlimit(RLIMIT_AS, &old);
        rlimit low   = old;
        low.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2 << 20);
        if (::setrlimit(RLIMIT_AS, &low) != 0) {
            ::_exit(3);
        }
        std::atomic<int> ran{ 0 };
        std::string      why;
        const bool       refused = !pool.submit([&] { ++ran; }, &why);
        ::setrlimit(RLIMIT_AS, &old);
        if (!refused || why.empty()) {
            ::_exit(4);
        }
        if (!pool.submit([&] { ++ran; })) {
            ::_exit(5);
        }
        pool.shutdown();
        ::_exit(ran.load() == 1 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Shutdown lets the queued and running jobs finish, then refuses new ones.
TEST(WorkerPool, ShutdownFinishesWhatWasTaken) {
    worker_pool      pool(0, 1);
    std::atomic<int> ran{ 0 };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            std::this_thread::sleep_for(10ms);
            ++ran;
        }));
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 5);
    std::string why;
    EXPECT_FALSE(pool.submit([] {}, &why));
    EXPECT_EQ(why, "the server is stopping");
}
