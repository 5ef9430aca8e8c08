// Service mode: another program drives pelloq through one JSON line on
// standard input instead of a command line, so that paths and secrets never
// show in the process list. The mode hides its own arguments, removes the
// variables that carry keys and tokens from its environment (and so from every
// child's), reads the line, and trains an adapter or starts a server. Failures
// are single JSON lines on standard error.
//
// The line is not parsed as JSON: each value is read by json_scan.h's tight
// readers (json_tight_string, json_tight_int, json_tight_double), which find
// `"key":` by plain text search, keep escapes as written, and take the first
// occurrence.
//
// Threads: main's thread only, until a server starts.
#pragma once

#include <string>
#include <vector>

// {"event":"error","message":"<message, escaped>"}
std::string service_error_line(const std::string & message);

// The variables removed before the line is read, in order.
const std::vector<std::string> & service_removed_variables();

// Overwrites every argument: the program name becomes "pelloq" (no longer than
// it was), the rest zero bytes, so /proc/<pid>/cmdline shows only "pelloq".
void service_hide_arguments(int argc, char ** argv);
