// The run's log: debug lines, written to standard error only while
// g_orvex_debug (the process-wide debug switch) is set, and the callback that
// lets through only the library's errors.
//
// Threads: any thread may call run_debug; each call is one vfprintf. The log
// callback keeps the level of the last line it saw (for continuation lines) in
// an unlocked process-wide variable: the library logs from the run's thread.
#pragma once

#include "ggml.h"

// A debug line (printf format).
void run_debug(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// The library's log during a run: errors only (a continuation line follows
// the line it continues), control characters other than line ends escaped.
void error_log_callback(enum ggml_log_level level, const char * text, void * user_data);
