// The thread governor's arithmetic on a simulated machine: a fake /proc/stat
// text and a fake clock, so that every case behaves the same anywhere.
#include "proc_threads.h"
#include "thread_governor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using vantrel_common::cpu_source;
using vantrel_common::governor_settings;
using vantrel_common::proc_stat_busy_seconds;
using vantrel_common::system_cpu_source;
using vantrel_common::thread_governor;

namespace {

TEST(ProcStatBusy, SumsBusyFieldsOfTheListedCpusOnly) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    const std::string text = "cpu  900 900 900 900 900 900 900 900 0 0\n"
                             "cpu0 10 1 5 1000 7 2 3 50 4 0\n"
                             "cpu1 100 0 0 0 0 0 0 0 0 0\n"
                             "cpu2 20 2 6 1000 7 3 4 50 0 0\n"
                             "intr 123 4 5\n"
                             "ctxt 999\n";
    // cpu0: 10 + 1 + 5 + 2 + 3 = 21 ticks; cpu2: 20 + 2 + 6 + 3 + 4 = 35.
    struct {
        std::vector<int> cpus;
        double           want;  // seconds at 100 ticks a second; < 0: no value
    } cases[] = {
        { { 0 }, 0.21 }, { { 0, 2 }, 0.56 }, { { 2, 0 }, 0.56 },
        { { 1 }, 1.0 },  { { 0, 3 }, -1.0 },  // a CPU without a line: no reading
        { {}, -1.0 },
    };
    for (const auto & c : cases) {
        const auto got = proc_stat_busy_seconds(text, c.cpus, 100.0);
        if (c.want < 0) {
            EXPECT_FALSE(got.has_value()) << c.cpus.size();
        } else {
            ASSERT_TRUE(got.has_value()) << c.cpus.size();
            EXPECT_NEAR(*got, c.want, 1e-9);
        }
    }
    EXPECT_FALSE(proc_stat_busy_seconds("cpu0 10 1 5\n", { 0 }, 100.0).has_value()) << "short line";
    EXPECT_FALSE(proc_stat_busy_seconds("", { 0 }, 100.0).has_value());
    EXPECT_FALSE(proc_stat_busy_seconds(text, { 0 }, 0.0).has_value());
}

// A machine of `cores` CPUs where, between readings, this process and other
// programs keep some of the cores busy; it renders its /proc/stat text.
struct fake_machine {
    explicit fake_machine(int cores) : busy_ticks(static_cast<size_t>(cores), 0.0) {}

    double              t   = 100.0;
    double              own = 0.0;
    std::vector<double> busy_ticks;
    int                 reads = 0;

    // `seconds` pass with `others` cores busy with other programs and `mine`
    // with this process (spread evenly over the CPUs).
    void run(double seconds, double others, double mine) {
        t += seconds;
        own += mine * seconds;
        for (double & b : busy_ticks) {
            b += (others + mine) * seconds * 100.0 / static_cast<double>(busy_ticks.size());
        }
    }

    std::string stat() {
        ++reads;
        std::string s = "cpu  1 2 3 4 5 6 7 8 0 0\n";
        for (size_t i = 0; i < busy_ticks.size(); ++i) {
            const auto b = static_cast<unsigned long long>(std::llround(busy_ticks[i]));
            // Busy time split over user, system and softirq; idle grows too.
            s += "cpu" + std::to_string(i) + " " + std::to_string(b / 2) + " 0 " + std::to_string(b - b / 2 - b / 10) +
                 " 5000 3 0 " + std::to_string(b / 10) + " 7 0 0\n";
        }
        return s + "intr 1 2 3\n";
    }

    cpu_source source() {
        std::vector<int> cpus;
        for (size_t i = 0; i < busy_ticks.size(); ++i) {
            cpus.push_back(static_cast<int>(i));
        }
        cpu_source src = system_cpu_source(
            cpus, [this] { return stat(); }, [this] { return own; });
        src.now = [this] { return t; };
        return src;
    }
};

thread_governor make(fake_machine & m, int32_t max_gen, int32_t max_batch, int32_t cores) {
    governor_settings s;
    s.max_gen   = max_gen;
    s.max_batch = max_batch;
    s.cores     = cores;
    thread_governor g(s, m.source());
    EXPECT_FALSE(g.poll());  // the first reading
    return g;
}

TEST(ThreadGovernor, CountsFollowTheCoresOthersLeave) {
    // Each row: others' cores and this process's cores over the next 0.25 s,
    // then the generation and batch counts the governor gives.
    struct step {
        double  others, mine;
        int32_t gen, batch;
    };
    const step steps[] = {
        { 0.0, 8.0, 8, 4 },  // quiet: all 8 cores, batch at its own 4
        { 0.1, 7.9, 8, 4 },  // a little noise changes nothing
        { 4.0, 4.0, 4, 4 },  // four busy programs: four free cores
        { 4.0, 4.0, 4, 4 },  // steady
        { 6.0, 2.0, 2, 2 },  // six: two left, batch below its own count too
        { 8.0, 0.0, 1, 1 },  // every core taken: one thread, never none
        { 1.0, 7.0, 7, 4 },  // the programs end but one
        { 0.0, 8.0, 8, 4 },  // quiet again
    };
    fake_machine    m(8);
    thread_governor g = make(m, 8, 4, 8);
    EXPECT_EQ(g.gen(), 8);
    EXPECT_EQ(g.batch(), 4);
    int row = 0;
    for (const step & s : steps) {
        const int32_t before_gen = g.gen(), before_batch = g.batch();
        m.run(0.25, s.others, s.mine);
        const bool moved = g.poll();
        EXPECT_EQ(g.gen(), s.gen) << "row " << row;
        EXPECT_EQ(g.batch(), s.batch) << "row " << row;
        EXPECT_EQ(moved, before_gen != s.gen || before_batch != s.batch) << "row " << row;
        EXPECT_NEAR(g.others(), s.others, 0.05) << "row " << row;
        ++row;
    }
}

TEST(ThreadGovernor, HysteresisKeepsASteadyCountUnderFractionalLoad) {
    fake_machine    m(8);
    thread_governor g = make(m, 8, 8, 8);
    m.run(0.25, 0.5, 7.5);  // half a core taken: within the margin
    g.poll();
    EXPECT_EQ(g.gen(), 8);
    m.run(0.25, 0.8, 7.2);  // beyond it: one core given up
    g.poll();
    EXPECT_EQ(g.gen(), 7);
    for (double others : { 0.5, 0.3, 0.2 }) {  // a steady fractional load: stays at 7, no flapping
        m.run(0.25, others, 7.0);
        g.poll();
        EXPECT_EQ(g.gen(), 7) << others;
    }
    m.run(0.25, 0.0, 7.0);  // nothing taken: the eighth core comes back
    g.poll();
    EXPECT_EQ(g.gen(), 8);
}

TEST(ThreadGovernor, AUserCountIsTheMostAndCoresCapIt) {
    {
        // -t 4 on 8 cores: four busy programs leave room for all four threads.
        fake_machine    m(8);
        thread_governor g = make(m, 4, 4, 8);
        m.run(0.25, 4.0, 4.0);
        g.poll();
        EXPECT_EQ(g.gen(), 4);
        m.run(0.25, 5.0, 3.0);
        g.poll();
        EXPECT_EQ(g.gen(), 3);
    }
    {
        // -t 16 on a process that may run on 2 cores: never more than 2.
        fake_machine    m(2);
        thread_governor g(governor_settings{ 16, 16, 2 }, m.source());
        EXPECT_EQ(g.gen(), 2);
        EXPECT_EQ(g.batch(), 2);
    }
}

TEST(ThreadGovernor, ReadsAtMostOncePerIntervalAndKeepsCountsWithoutReadings) {
    fake_machine    m(4);
    thread_governor g = make(m, 4, 4, 4);
    EXPECT_EQ(m.reads, 1);
    for (int i = 0; i < 10; ++i) {
        m.run(0.01, 3.0, 1.0);  // polls 10 ms apart
        g.poll();
    }
    EXPECT_EQ(m.reads, 2) << "the first measurement after 100 ms";
    EXPECT_TRUE(g.measured());
    EXPECT_EQ(g.gen(), 1);
    for (int i = 0; i < 30; ++i) {
        m.run(0.01, 3.0, 1.0);
        g.poll();
    }
    EXPECT_EQ(m.reads, 3) << "then one reading per 250 ms";

    // A source that cannot read: nothing moves.
    cpu_source broken;
    broken.now  = [&m] { return m.t; };
    broken.read = [] { return vantrel_common::cpu_reading{}; };
    thread_governor b(governor_settings{ 4, 4, 4 }, broken);
    m.run(1.0, 3.0, 1.0);
    EXPECT_FALSE(b.poll());
    m.run(1.0, 3.0, 1.0);
    EXPECT_FALSE(b.poll());
    EXPECT_EQ(b.gen(), 4);

    // An inactive governor never polls.
    thread_governor none;
    EXPECT_FALSE(none.active());
    EXPECT_FALSE(none.poll());
}

TEST(ThreadGovernor, SwitchAndSystemReadings) {
    auto env_of = [](const char * value) {
        return [value](const char * name) -> const char * {
            return std::string(name) == "ORVEX_ADAPT_THREADS" ? value : nullptr;
        };
    };
    EXPECT_FALSE(vantrel_common::make_thread_governor(8, 8, env_of("0")).active());
    EXPECT_TRUE(vantrel_common::governor_line(vantrel_common::make_thread_governor(8, 8, env_of("0")), "[x]").empty());
    EXPECT_FALSE(vantrel_common::governor_logs_changes(env_of(nullptr)));
    EXPECT_TRUE(vantrel_common::governor_logs_changes(env_of("2")));
    // On this machine: the real /proc/stat and affinity give an active
    // governor whose counts never exceed the cores it may run on.
    const auto cpus = vantrel_common::affinity_cpus();
    ASSERT_FALSE(cpus.empty());
    thread_governor g = vantrel_common::make_thread_governor(1000, 1000, env_of(nullptr));
    ASSERT_TRUE(g.active());
    EXPECT_EQ(g.cores(), static_cast<int32_t>(cpus.size()));
    EXPECT_EQ(g.gen(), g.cores());
    EXPECT_NE(vantrel_common::governor_line(g, "[x]").find("[x] CPU threads follow"), std::string::npos);
    g.poll();
    EXPECT_LE(g.gen(), g.cores());
    EXPECT_GE(g.gen(), 1);
}

// A raise of the counts needs threads the library must start at its next
// decode, and the library ends the process when it cannot: the governor
// raises only after that many threads (and a margin) could be started, keeps
// the team it has otherwise, and tries again only after a while.
TEST(ThreadGovernor, RaisesOnlyWhenTheThreadsCanBeStarted) {
    fake_machine         m(8);
    cpu_source           src = m.source();
    std::vector<int32_t> asked;  // what each probe asked for
    bool                 room = false;
    src.start_threads         = [&](int32_t n) {
        asked.push_back(n);
        return room;
    };
    governor_settings s{ 8, 8, 8 };
    s.grow_retry_s = 5.0;
    s.grow_margin  = 2;
    thread_governor g(s, src);
    EXPECT_FALSE(g.poll());
    m.run(0.25, 6.0, 2.0);  // six cores taken: down to two, no thread needed
    EXPECT_TRUE(g.poll());
    EXPECT_EQ(g.gen(), 2);
    EXPECT_TRUE(asked.empty());

    m.run(0.25, 0.0, 2.0);  // the cores come back, but no thread can start
    EXPECT_FALSE(g.poll());
    EXPECT_EQ(g.gen(), 2);
    EXPECT_EQ(g.batch(), 2);
    EXPECT_EQ(asked, (std::vector<int32_t>{ 6 + 2 }));
    EXPECT_EQ(g.refusals(), 1);
    EXPECT_EQ(g.refused_gen(), 8);
    EXPECT_NE(vantrel_common::governor_refusal_line(g, "[x]").find(
                  "[x] CPU threads: no threads could be started for 8 generation, 8 batch"),
              std::string::npos);

    room = true;
    for (int i = 0; i < 4; ++i) {  // within the retry time: not even tried
        m.run(1.0, 0.0, 2.0);
        EXPECT_FALSE(g.poll());
        EXPECT_EQ(g.gen(), 2);
    }
    EXPECT_EQ(asked.size(), 1u);
    m.run(1.5, 0.0, 2.0);  // past it: tried, and raised
    EXPECT_TRUE(g.poll());
    EXPECT_EQ(g.gen(), 8);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(g.refusals(), 1);

    // Lowering never asks.
    m.run(0.25, 4.0, 4.0);
    EXPECT_TRUE(g.poll());
    EXPECT_EQ(g.gen(), 4);
    EXPECT_EQ(asked.size(), 2u);
}

// The real probe under a process-count limit, as an unprivileged user (the
// limit does not hold for root): what fits starts, what does not is refused
// without harm, and a refused probe leaves nothing behind.
TEST(CanStartThreads, HonoursAProcessCountLimit) {
    EXPECT_TRUE(vantrel_common::can_start_threads(0));
    EXPECT_TRUE(vantrel_common::can_start_threads(4));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become an unprivileged user";
    }
    constexpr uid_t nobody = 65534;
    const int       others = threads_of_user(nobody);
    ASSERT_GE(others, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // This process and 4 more threads fit; 100 do not.
        const rlim_t limit = static_cast<rlim_t>(others) + 1 + 4;
        const rlimit rl{ limit, limit };
        if (::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
            ::setuid(nobody) != 0) {
            _exit(100);
        }
        int code = 0;
        code |= vantrel_common::can_start_threads(3) ? 0 : 1;
        code |= vantrel_common::can_start_threads(100) ? 2 : 0;
        code |= vantrel_common::can_start_threads(3) ? 0 : 4;  // the refused probe ended all it started
        code |= vantrel_common::can_start_threads(4) ? 0 : 8;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: 3 refused, 2: 100 started, 4: 3 refused after, 8: 4 refused, 100: "
                                         "set-up";
}

}  // namespace
