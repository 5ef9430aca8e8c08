// The run's debug lines: written to standard error only while g_orvex_debug
// (the process-wide debug switch) is set. Any thread may call it; each call is
// one vfprintf.
#pragma once

// A debug line (printf format).
void run_debug(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
