// Service mode: another program drives pelloq through one JSON line on
// standard input instead of a command line, so that paths and secrets never
// show in the process list. The mode hides its own arguments, removes the
// variables that carry keys and tokens from its environment (and so from every
// child's), reads the line, and trains an adapter or starts a server. Failures
// are single JSON lines on standard error.
//
// The line is not parsed as JSON: each reader finds its key by plain text
// search, keeps escapes as written, and takes the first occurrence.
//
// Threads: main's thread only, until a server starts.
#pragma once

#include <string>
#include <vector>

// The value after "key":" up to the next double quote; "" when absent or
// unclosed.
std::string service_config_get_string(const std::string & line, const std::string & key);
// atoi of the text after "key": ; dflt when the key is absent.
int service_config_get_int(const std::string & line, const std::string & key, int dflt);
// atof of the text after "lr": ; 0 when absent.
float service_config_get_lr(const std::string & line);

// {"event":"error","message":"<message, escaped>"}
std::string service_error_line(const std::string & message);

// The variables removed before the line is read, in order.
const std::vector<std::string> & service_removed_variables();

// Overwrites every argument: the program name becomes "pelloq" (no longer than
// it was), the rest zero bytes, so /proc/<pid>/cmdline shows only "pelloq".
void service_hide_arguments(int argc, char ** argv);
