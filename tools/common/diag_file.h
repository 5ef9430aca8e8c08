// A diagnostic output file named by an environment switch (a token trace, a
// logit or tensor dump). What the switch names may be anything: a FIFO with no
// reader (a plain open would wait for one forever), a folder, a device such as
// /dev/full, a path in a folder that does not exist. Such a file costs its own
// output and nothing else: it is opened without blocking, only a regular file
// (or a new one, created) is written, and a refusal is one warning line on
// standard error naming the switch, the path and the reason.
//
// Threads: the open is a few system calls and never waits; call it from any
// thread. The FILE it gives belongs to the caller (fclose).
#pragma once

#include <cstdio>
#include <string>

namespace vantrel_common {

enum class diag_file_mode {
    append,    // records are added after what the file holds
    truncate,  // the file is emptied first
};

// The file the switch `switch_name` names, opened for writing in `mode` if it
// is a regular file (or a new one); null after one line on standard error:
//   "[serve] WARNING: <switch>=<path>: <reason>; going on without that output"
// where the reason is "not a regular file (a FIFO)" or the system's text for
// a failed open ("No such file or directory", ...).
FILE * open_diag_file(const char * switch_name, const std::string & path, diag_file_mode mode);

}  // namespace vantrel_common
