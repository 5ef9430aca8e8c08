/*
 * Turns pairs of CPU-time readings into thread counts: the growth in busy time of the allowed
 * cores, less the growth in this process's own time, is what other programs took.
 * make_thread_governor finds the allowed CPUs, builds the source and tries one reading before it
 * returns an active governor. Each later poll compares a new reading with the stored one, corrects
 * the free count and asks may_grow before the team exceeds its present size. may_grow tests that
 * with real threads and holds off further tries after a refusal. The governor keeps this state
 * without a lock, so polls must not overlap.
 */
#include "thread_governor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vantrel_common {

namespace {

// /proc/stat: the per-CPU lines come first; the whole file stays far below
// this even on machines with many CPUs and interrupts.
constexpr size_t k_stat_limit = 1 << 20;

// A failed open or read gives empty or partial text instead of an error; proc_stat_busy_seconds
// then misses a wanted CPU and the reading is marked not ok.
std::string read_proc_stat() {
    std::string text;
    const int   fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[16384];
    while (text.size() < k_stat_limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The search starts a little before the new chunk, so that a marker split between two
        // reads is found without scanning the whole text again.
        const size_t from = text.size() > 5 ? text.size() - 5 : 0;
        text.append(buf, static_cast<size_t>(n));
        // Nothing after the per-CPU lines is needed.
        if (text.find("\nintr", from) != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    return text;
}

double process_cpu_seconds() {
    timespec ts{};
    // Real CPU time cannot be negative, so -1 marks a failed clock; the reader in
    // system_cpu_source checks for it.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
        return -1.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The value of ORVEX_ADAPT_THREADS as atoi reads it; 1 when unset.
int adapt_mode(const std::function<const char *(const char *)> & env) {
    const char * v = env ? env("ORVEX_ADAPT_THREADS") : nullptr;
    // Text that is not a number counts as 0, so a value such as "off" also turns the governor off.
    return v ? std::atoi(v) : 1;
}

// What the threads of one can_start_threads share.
struct probe_gate {
    std::mutex              m;
    std::condition_variable cv;
    bool                    open = false;  // the probe is over: every thread returns
};

struct probe_thread {
    probe_gate * gate = nullptr;
    pid_t        tid  = 0;  // written by the thread before it waits
    pthread_t    handle{};
};

void * probe_main(void * arg) {
    auto *                       p = static_cast<probe_thread *>(arg);
    // The id is written under the gate's mutex because can_start_threads reads it under the same
    // mutex. The wait releases the mutex, which lets the next thread record its own id.
    std::unique_lock<std::mutex> lock(p->gate->m);
    p->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    p->gate->cv.notify_all();
    // Bounded: the caller opens the gate as soon as all have started.
    p->gate->cv.wait_for(lock, std::chrono::seconds(5), [p] { return p->gate->open; });
    return nullptr;
}

}  // namespace

bool can_start_threads(int32_t n) {
    if (n <= 0) {
        return true;
    }
    probe_gate                gate;
    // Sized once and never grown: each thread holds a pointer to its element, which a reallocation
    // would leave dangling.
    std::vector<probe_thread> threads(static_cast<size_t>(n));
    size_t                    started = 0;
    for (probe_thread & p : threads) {
        p.gate = &gate;
        if (pthread_create(&p.handle, nullptr, probe_main, &p) != 0) {
            break;
        }
        ++started;
    }
    {
        // All that started are alive at the same time once each has written
        // its id (each holds a slot of the limit until it returns).
        std::unique_lock<std::mutex> lock(gate.m);
        // Only the started threads are checked, since the others never get an id. With none
        // started the range is empty, the condition is true and there is no wait.
        gate.cv.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::all_of(threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(started),
                               [](const probe_thread & p) { return p.tid != 0; });
        });
        // Set while the mutex is held, so that no thread can test the flag, miss the notification
        // and then sleep. A thread that comes to the gate later finds it open and does not wait.
        gate.open = true;
    }
    gate.cv.notify_all();
    // The joins must come before any return, because the threads use gate and their elements of
    // this function's stack and vector.
    for (size_t i = 0; i < started; ++i) {
        pthread_join(threads[i].handle, nullptr);
    }
    if (started < threads.size()) {
        return false;
    }
    // A joined thread is counted out when the kernel releases it, which is
    // also when its /proc entry goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (const probe_thread & p : threads) {
        const std::string path = "/proc/self/task/" + std::to_string(p.tid);
        // The 50 ms deadline is shared by all the threads, not granted to each. Running out of it
        // counts as a failure even though every thread was started and joined.
        while (p.tid != 0 && ::access(path.c_str(), F_OK) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

std::optional<double> proc_stat_busy_seconds(std::string_view text, const std::vector<int> & cpus,
                                             double ticks_per_second) {
    if (cpus.empty() || ticks_per_second <= 0.0) {
        return std::nullopt;
    }
    // One mark for each CPU number up to the highest listed: 0 not asked for, 1 wanted, 2 found.
    // The list {0, 3} gives four marks, 1 0 0 1. A CPU listed twice still has one mark, so it is
    // summed once.
    std::vector<char> seen(static_cast<size_t>(std::max(0, *std::max_element(cpus.begin(), cpus.end()))) + 1, 0);
    for (int c : cpus) {
        if (c >= 0) {
            seen[static_cast<size_t>(c)] = 1;  // wanted
        }
    }
    size_t             found = 0;
    unsigned long long busy  = 0;
    size_t             pos   = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos                         = end + 1;
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
            continue;  // the summary line "cpu " and everything else
        }
        // "cpuN user nice system idle iowait irq softirq ..."
        std::string         copy(line.substr(3));
        // strtoul needs a terminating null, which a view into the middle of the text does not
        // have; hence the copy of the line.
        char *              p  = copy.data();
        char *              e  = nullptr;
        const unsigned long id = std::strtoul(p, &e, 10);
        if (e == p || id >= seen.size() || seen[id] != 1) {
            continue;
        }
        unsigned long long v[7] = {};
        p                       = e;
        for (unsigned long long & x : v) {
            x = std::strtoull(p, &e, 10);
            if (e == p) {
                return std::nullopt;
            }
            p = e;
        }
        // Fields 3 and 4, idle and iowait, are left out. For "cpu0 100 5 20 900 3 1 2" this adds
        // 100 + 5 + 20 + 1 + 2 = 128 ticks, or 1.28 s at 100 ticks a second.
        busy += v[0] + v[1] + v[2] + v[5] + v[6];
        seen[id] = 2;
        ++found;
    }
    size_t wanted = 0;
    for (char s : seen) {
        wanted += s != 0;
    }
    // A partial sum must not pass as a reading: a CPU missing from one reading and present in the
    // next would look like a huge jump in load.
    if (found != wanted) {
        return std::nullopt;
    }
    return static_cast<double>(busy) / ticks_per_second;
}

std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    cpu_set_t        set;
    CPU_ZERO(&set);
    // On failure the empty list makes make_thread_governor return an inactive governor.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

cpu_source system_cpu_source(std::vector<int> cpus, std::function<std::string()> stat_text,
                             std::function<double()> own) {
    if (!stat_text) {
        stat_text = read_proc_stat;
    }
    if (!own) {
        own = process_cpu_seconds;
    }
    const long   hz  = sysconf(_SC_CLK_TCK);
    const double tps = hz > 0 ? static_cast<double>(hz) : 100.0;
    cpu_source   src;
    src.start_threads = can_start_threads;
    src.now           = monotonic_seconds;
    // The lambda owns its CPU list and functions, so the source stays usable after this call
    // returns. A reading is ok only when both halves succeeded, since their difference means
    // nothing with one missing.
    src.read          = [cpus = std::move(cpus), stat_text = std::move(stat_text), own = std::move(own), tps]() {
        cpu_reading                 r;
        const std::optional<double> busy = proc_stat_busy_seconds(stat_text(), cpus, tps);
        const double                mine = own();
        if (busy && mine >= 0.0) {
            r.ok     = true;
            r.busy_s = *busy;
            r.own_s  = mine;
        }
        return r;
    };
    return src;
}

thread_governor::thread_governor(const governor_settings & s, cpu_source source) : s_(s), src_(std::move(source)) {
    // Counts below 1 are raised to 1 before anything is derived from them. With 8 cores, max_gen
    // 12 and max_batch 6 the governor starts at 8 and 6, as if all cores were free.
    s_.cores     = std::max(1, s_.cores);
    s_.max_gen   = std::max(1, s_.max_gen);
    s_.max_batch = std::max(1, s_.max_batch);
    active_      = static_cast<bool>(src_.now) && static_cast<bool>(src_.read);
    free_        = s_.cores;
    gen_         = std::min(s_.max_gen, free_);
    batch_       = std::min(s_.max_batch, free_);
}

bool thread_governor::poll() {
    if (!active_) {
        return false;
    }
    const double t = src_.now();
    // The first measurement comes sooner, so that a short run (one prompt of
    // pelloq run) fits the cores from its first tokens on.
    const double interval = measured_ ? s_.interval_s : std::min(s_.interval_s, s_.first_interval_s);
    if (primed_ && t - prev_t_ < interval) {
        return false;
    }
    // A failed reading leaves prev_ and prev_t_ alone, so the next poll tries again without
    // waiting, and the next good reading is averaged over the longer span.
    const cpu_reading r = src_.read();
    if (!r.ok) {
        return false;
    }
    if (!primed_) {
        primed_ = true;
        prev_   = r;
        prev_t_ = t;
        return false;
    }
    measured_       = true;
    // Dividing CPU seconds by wall seconds gives cores: if in 0.25 s the busy time grows by 1.5 s
    // and the process's own by 1.0 s, the others took 0.5 / 0.25 = 2 cores.
    const double dt = t - prev_t_;
    // Tick-sampled busy time can come out a little below this process's own
    // time: the others then took nothing.
    others_ =
        std::clamp(((r.busy_s - prev_.busy_s) - (r.own_s - prev_.own_s)) / dt, 0.0, static_cast<double>(s_.cores));
    prev_   = r;
    prev_t_ = t;

    const double want = static_cast<double>(s_.cores) - others_;
    // With free_ at 8 and the default margins, a want of 7.5 changes nothing, while 7.3 is below
    // 7.4 and sets 7. From 7, a want of 7.8 changes nothing, while 7.95 is above 7.9 and sets 8.
    if (want < free_ - s_.margin_down || want > free_ + s_.margin_up) {
        free_ = static_cast<int32_t>(std::clamp<long>(std::lround(want), 1L, static_cast<long>(s_.cores)));
    }
    int32_t       gen   = std::min(s_.max_gen, free_);
    int32_t       batch = std::min(s_.max_batch, free_);
    // Only the larger of the two counts decides whether new threads are needed: going from 4
    // generation and 8 batch threads to 6 and 8 starts none, so it needs no probe.
    const int32_t team  = std::max(gen_, batch_);  // the most threads the library runs now
    if (std::max(gen, batch) > team && !may_grow(t, std::max(gen, batch) - team)) {
        // A refusal only caps the counts at the present team; either may still fall, or rise up to
        // that size. free_ keeps the measured value, so later readings ask for the raise again.
        gen   = std::min(gen, team);
        batch = std::min(batch, team);
    }
    const bool moved = gen != gen_ || batch != batch_;
    gen_             = gen;
    batch_           = batch;
    return moved;
}

bool thread_governor::may_grow(double t, int32_t more) {
    // During the pause after a refusal the answer is no without a probe, and refusals_ does not
    // move, so it counts failed probes and not polls.
    if (t < grow_after_) {
        return false;
    }
    // With the default margin of 2, a raise by 3 probes 5 threads. An absent start_threads permits
    // the raise without a probe.
    if (!src_.start_threads || src_.start_threads(more + std::max(0, s_.grow_margin))) {
        return true;
    }
    ++refusals_;
    // These are the counts wanted before poll caps them, kept for governor_refusal_line to show
    // beside the counts that stay.
    refused_gen_   = std::min(s_.max_gen, free_);
    refused_batch_ = std::min(s_.max_batch, free_);
    grow_after_    = t + s_.grow_retry_s;
    return false;
}

thread_governor make_thread_governor(int32_t max_gen, int32_t max_batch,
                                     const std::function<const char *(const char *)> & env) {
    std::vector<int> cpus = affinity_cpus();
    if (adapt_mode(env) == 0 || cpus.empty()) {
        return thread_governor();
    }
    governor_settings s;
    s.max_gen      = max_gen;
    s.max_batch    = max_batch;
    s.cores        = static_cast<int32_t>(cpus.size());
    cpu_source src = system_cpu_source(cpus);
    // Only a trial: its result is dropped, and the governor takes its own first reading at the
    // first poll.
    if (!src.read().ok) {
        return thread_governor();  // no /proc/stat here: the counts stay as asked
    }
    return thread_governor(s, std::move(src));
}

std::string governor_line(const thread_governor & g, const char * tag) {
    if (!g.active()) {
        return {};
    }
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s CPU threads follow the cores other programs leave free: at most %d generation, %d batch, on "
                  "%d cores (ORVEX_ADAPT_THREADS=0 keeps them fixed)\n",
                  tag, g.gen(), g.batch(), g.cores());
    return buf;
}

std::string governor_change_line(const thread_governor & g, const char * tag) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s CPU threads: %d generation, %d batch (others take %.1f of %d cores)\n", tag,
                  g.gen(), g.batch(), g.others(), g.cores());
    return buf;
}

std::string governor_refusal_line(const thread_governor & g, const char * tag) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s CPU threads: no threads could be started for %d generation, %d batch (a process-count "
                  "limit?): keeping %d generation, %d batch\n",
                  tag, g.refused_gen(), g.refused_batch(), g.gen(), g.batch());
    return buf;
}

bool governor_logs_changes(const std::function<const char *(const char *)> & env) {
    // Any other nonzero value adapts the counts without asking for reports.
    return adapt_mode(env) == 2;
}

}  // namespace vantrel_common
