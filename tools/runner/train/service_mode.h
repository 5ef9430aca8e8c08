// Service mode: another program drives pelloq through one JSON line on
// standard input instead of a command line, so that paths and secrets never
// show in the process list. The mode hides its own arguments, removes the
// variables that carry keys and tokens from its environment (and so from every
// child's), reads the line, and trains an adapter or starts a server. Failures
// are single JSON lines on standard error.
//
// The line is parsed as one JSON object (request_json.h: the whole text
// checked, escapes decoded); its top-level members are read as values, each
// of the type it must have, and the whole line is checked before anything
// runs. Members it does not know are passed over. Engine children of the
// serve road get their model file through their environment, never on their
// command line.
//
// Threads: main's thread only, until a server starts.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// The longest configuration line read (its line end not counted).
inline constexpr size_t k_service_line_max = 1u << 20;

// What the line asks for. A member that is absent or null keeps its default;
// "command" and "output" keep theirs when empty too.
struct service_config {
    std::string command = "train";  // "train" or "serve"
    std::string model;              // train: required; serve: "" runs the daemon
    std::string data;               // train: required
    std::string output    = "lora_output.gguf";
    int         seq_len   = 256;    // 1 and up
    int         rank      = 32;     // 1 and up
    double      lr        = 0;      // 0: the trainer's defaults; else finite, above 0
    int         max_steps = 5000;   // 0: no limit
    int         epochs    = 1;      // 1 and up
    int         port      = 11434;  // 0 to 65535 (0: any free port)
};

// Reads the configuration line into `out`. "" when it holds; otherwise the
// message for the error line: "config is not valid JSON: <reason>", "config
// must be a JSON object", "<member> must be a string", "<member> must be a
// whole number from A to B", "lr must be a finite number above 0, or 0 for
// the trainer's default (it is X)", "unknown service command: <command>".
std::string read_service_config(const std::string & line, service_config & out);

// Reads one line of `in` (up to its line end, which is dropped) into `line`,
// at most k_service_line_max bytes. False with `why` set when there is none
// ("no config on stdin": nothing, or an empty line) or it is longer.
bool read_service_line(std::istream & in, std::string & line, std::string & why);

// {"event":"error","message":"<message, escaped>"}
std::string service_error_line(const std::string & message);

// The variables removed before the line is read, in order.
const std::vector<std::string> & service_removed_variables();

// Overwrites every argument: the program name becomes "pelloq" (no longer than
// it was), the rest zero bytes, so /proc/<pid>/cmdline shows only "pelloq".
void service_hide_arguments(int argc, char ** argv);
