// Compute threads that leave other programs the cores they take.
//
// ggml's CPU threads meet at a barrier after every operation of a graph and
// spin while they wait there. When another program keeps some of the cores
// busy, the kernel now and then deschedules one of those threads, and every
// other thread then waits through a whole time slice of the scheduler: a
// decode step becomes tens of times slower instead of slower by the share the
// other program took. A thread_governor measures how much of the cores this
// process may run on (its CPU affinity) other programs take, and gives the
// thread counts that fit in the rest:
//
//     free cores = cores - (cores other programs took), rounded, at least 1
//     generation threads = min(max_gen, free cores)
//     batch threads      = min(max_batch, free cores)
//
// where max_gen and max_batch are the counts the engine was configured with
// (a user's -t N is the most it ever uses). The load of the others is the
// busy time of the allowed cores in /proc/stat minus this process's own CPU
// time, over the wall time between two readings. A reading is taken at most
// once per interval (250 ms; the first two 100 ms apart, so that a short run
// fits the cores from its first tokens); a poll in between costs one clock read. The
// free count moves only when the measurement leaves it by more than a margin
// (0.6 of a core down, 0.9 up), so a steady load keeps a steady count and a
// busy program that starts or ends moves it at the next reading.
//
// Raising the counts needs threads the library has not got: its OpenMP team
// starts them at the next decode, and a team thread that cannot be started
// ends the whole process (libgomp exits). Under a process-count limit (a
// container's pids limit, RLIMIT_NPROC) the counts are therefore raised only
// after can_start_threads has started and ended as many threads (and a few
// more) at once; when it cannot, the team stays as it is (speed is lost, never
// the process) and the next try waits grow_retry_s.
//
// Threads and ownership: one governor per engine, owned by it and polled by
// the thread that decodes, between decodes; nothing is shared or locked and
// there is no process-wide state. The caller applies the counts (to the
// inference library); this header does not depend on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_common {

// What the CPU had done when a reading was taken (totals since boot).
struct cpu_reading {
    bool   ok     = false;  // false: nothing could be read; the governor keeps its counts
    double busy_s = 0.0;    // busy time of the allowed cores, summed over them
    double own_s  = 0.0;    // this process's CPU time, all its threads
};

// Where readings and the time come from: the system's by default, a test's
// own in tests.
struct cpu_source {
    std::function<double()>      now;   // monotonic clock, seconds
    std::function<cpu_reading()> read;  // one reading
    // Whether n more threads can be started now (can_start_threads by
    // default); empty: always.
    std::function<bool(int32_t)> start_threads;
};

// Starts `n` threads that are all alive at once, ends them, and waits (at
// most 50 ms) until the system no longer counts them against a process-count
// limit (a joined thread may still count for a moment). True when all `n`
// started and were counted out; false, with every started thread ended,
// otherwise. For the calling thread only; costs about 50 us a thread.
bool can_start_threads(int32_t n);

// Busy seconds (user, nice, system, irq and softirq time) of the listed CPUs
// in the text of /proc/stat, summed; nothing when a listed CPU has no line or
// a line cannot be read. Idle, iowait, steal and guest time are not busy
// (guest time is already part of user time).
std::optional<double> proc_stat_busy_seconds(std::string_view text, const std::vector<int> & cpus,
                                             double ticks_per_second);

// The CPUs this process may run on (sched_getaffinity); empty when unknown.
std::vector<int> affinity_cpus();

// Readings of the system: `stat_text` gives the text of /proc/stat and `own`
// this process's CPU seconds; by default the real file and clock.
cpu_source system_cpu_source(std::vector<int> cpus, std::function<std::string()> stat_text = {},
                             std::function<double()> own = {});

struct governor_settings {
    int32_t max_gen          = 1;     // generation threads asked for, at least 1
    int32_t max_batch        = 1;     // batch (prompt) threads asked for, at least 1
    int32_t cores            = 1;     // cores this process may run on
    double  interval_s       = 0.25;  // least time between two readings
    double  first_interval_s = 0.1;   // least time between the first two
    // How far the measured free cores must fall below the count to lower it,
    // and rise above it to raise it. A busy program that ends frees a whole
    // core; one that starts beside a full team takes a little less than one
    // while it shares the cores; a steady fractional load (a client, a shell)
    // keeps a steady count.
    double margin_down = 0.6;
    double margin_up   = 0.9;
    // After a raise was refused (no threads could be started), the least
    // time before the next try.
    double grow_retry_s = 5.0;
    // Threads started beyond those a raise needs, so that a thread started
    // elsewhere in the process in the meantime does not take the last one.
    int32_t grow_margin = 2;
};

class thread_governor {
  public:
    // An inactive governor: the counts stay as asked.
    thread_governor() = default;
    // Starts from the counts asked for, capped at the cores; the first poll
    // takes the first reading.
    thread_governor(const governor_settings & s, cpu_source source);

    // Between decodes. Takes a reading when the interval has passed since the
    // last one; true when gen() or batch() changed since the previous poll.
    bool poll();

    bool active() const { return active_; }
    // True once two readings have been compared (the counts then follow a
    // measurement, not the counts asked for).
    bool    measured() const { return measured_; }
    int32_t gen() const { return gen_; }
    int32_t batch() const { return batch_; }
    int32_t free_cores() const { return free_; }
    int32_t cores() const { return s_.cores; }
    // Cores the other programs took between the last two readings.
    double others() const { return others_; }
    // Raises refused because the threads could not be started, and the
    // counts the last refused raise asked for.
    int32_t refusals() const { return refusals_; }
    int32_t refused_gen() const { return refused_gen_; }
    int32_t refused_batch() const { return refused_batch_; }

  private:
    governor_settings s_;
    cpu_source        src_;
    bool              active_   = false;
    bool              primed_   = false;  // a first reading was taken
    bool              measured_ = false;  // a first measurement was made
    double            prev_t_   = 0.0;
    cpu_reading       prev_;
    double            others_        = 0.0;
    int32_t           free_          = 1;
    int32_t           gen_           = 1;
    int32_t           batch_         = 1;
    double            grow_after_    = 0.0;  // no raise is tried before this time
    int32_t           refusals_      = 0;
    int32_t           refused_gen_   = 0;
    int32_t           refused_batch_ = 0;

    // True when the team may grow by `more` threads now.
    bool may_grow(double t, int32_t more);
};

// The governor an engine owns, for the counts it was configured with: active
// unless ORVEX_ADAPT_THREADS is 0 (or the system gives no readings), on the
// CPUs of this process's affinity. `env` reads the switch.
thread_governor make_thread_governor(int32_t max_gen, int32_t max_batch,
                                     const std::function<const char *(const char *)> & env);

// One line for the user about what the governor does (ends with a newline),
// prefixed with `tag`; empty for an inactive governor.
std::string governor_line(const thread_governor & g, const char * tag);

// The line that reports a change of the counts (ends with a newline).
std::string governor_change_line(const thread_governor & g, const char * tag);

// The line that reports the last refused raise (ends with a newline).
std::string governor_refusal_line(const thread_governor & g, const char * tag);

// True when each change of the counts should be reported (ORVEX_ADAPT_THREADS=2).
bool governor_logs_changes(const std::function<const char *(const char *)> & env);

}  // namespace vantrel_common
