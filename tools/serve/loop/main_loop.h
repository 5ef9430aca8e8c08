// The main thread's part of a run: the stop signals, the GPU loop that steps
// the serving core and delivers token events, and the idle loop of a pure
// proxy. Both loops run until SIGINT or SIGTERM clears the run's stop flag.
#pragma once

#include "env_rules.h"

#include <cstddef>

struct serve_run_state;

namespace quellix {
struct server_state;
struct pending_registry;
}  // namespace quellix

// The handler for SIGINT and SIGTERM: it only clears the stop flag of the run
// install_stop_signals was given.
void on_stop_signal(int sig);

// Installs on_stop_signal for SIGINT, then SIGTERM, over `run`, which must
// live until the process ends.
void install_stop_signals(serve_run_state & run);

// ORVEX_SERVE_PRE_BATCH_FLUSH: on unless it is 0.
bool env_pre_batch_flush_enabled(const env_rules::lookup_fn & env = env_rules::process_lookup);

// Delivers every waiting token event to its pending response; stamps
// run.last_progress_us when at least one was delivered. Returns the count.
std::size_t drain_events(quellix::server_state & state, quellix::pending_registry & registry, serve_run_state & run);

// The GPU loop: step the engine, drain the events, and wait on the work signal
// after a step that had nothing to do (50 us, rounded up to 1 ms; 20 ms once
// the loop has been idle for about 100 ms: every push wakes it anyway).
void run_gpu_loop(quellix::server_state & state, quellix::pending_registry & registry, serve_run_state & run);

// A pure proxy's main thread: sleeps in 100 ms steps.
void run_idle_loop(const serve_run_state & run);

// Shutdown, after the GPU loop has ended: ends every registered request with
// a final error event, so that its handler stops waiting for tokens that will
// not come. Main thread only (the loop no longer delivers). Returns the count.
std::size_t end_pending_requests(quellix::pending_registry & registry);
