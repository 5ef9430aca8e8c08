// One file of a hub repository brought into the common library's hub cache,
// held to what the repository's file list declares of it:
//   - it is asked for only with a declared size; a longer answer (announced
//     or sent) is cut off and thrown away, and so is a whole answer of
//     another length;
//   - the transfer writes "<blob>.downloadInProgress" and renames it to the
//     blob only once the declared size has arrived and the file checks out:
//     where the list gives its sha256 (the LFS object id), the bytes are
//     hashed as they arrive (a resumed file over what is on disk first) and a
//     file of another hash is thrown away, as is a file that does not begin
//     with the GGUF magic; no later pull resumes from such a file;
//   - a transfer that breaks off is tried three times in all (2 s, then 4 s
//     apart), each resuming from the partial file when the hub answers byte
//     ranges. A resumed answer (206) is taken only when its Content-Range
//     starts where the partial file ends and runs to the declared size; any
//     other one throws the partial file away and the file is asked for whole
//     at once. A partial file longer than the declared size is thrown away.
//     A resumed answer that ends before the declared size (a body that ends
//     with its connection reads as whole) was cut off: what arrived is kept
//     and the transfer retried;
//   - an attempt that brings less than 1 KiB/s over a window of 60 s
//     (PELLOQ_PULL_SLOW_SECONDS sets another length), or nothing at all for
//     a whole window (a hub gone silent: the read waits no longer), ends with
//     a message and is not retried; what arrived stays in the partial file,
//     from which the next pull resumes;
//   - a file already in the cache (its blob of the declared size) is taken as
//     it is: it was checked when it was placed. Nothing the cache holds is
//     removed because the list disagrees with it: a snapshot entry that names
//     a file of another size, or a blob of another size that matches its
//     sha256 (or has none to check), refuses the list's entry with a message;
//     a blob that does not match the sha256 naming it is replaced only by a
//     download that does, renamed over it once it checks out;
//   - names from the hub reach the terminal with their control characters
//     escaped;
//   - one pull at a time per file: a fetch holds an exclusive flock on
//     "<blob>.lock" (closed on exec, the file removed at the end) from before
//     it changes any of the file's entries to its snapshot entry; a second fetch
//     of the same file (another process or thread) says "Another pull is
//     downloading <name>; ..." and fails at once, touching nothing.
//
// Threads: any; fetches of one file are ordered by the lock above. Nothing
// throws.
#pragma once

#include "hf_download.h"
#include "hub_http.h"

#include <cstdint>
#include <string>

// The failure reasons of one download: to standard error unless quiet.
struct download_reporter {
    bool quiet;
    void operator()(const char * fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// Where one file of a repository goes in the hub cache.
struct hub_file_place {
    std::string repo;        // owner/name
    std::string blob;        // the blob (for a file without a content id, the snapshot entry itself)
    std::string final_path;  // the snapshot entry that names it
};

// Brings file (its size declared) from url, with headers, to place.blob and
// makes its snapshot entry; returns that entry's path, or "" when anything
// failed (the reason said unless quiet).
std::string fetch_hub_file(const std::string & url, const http_header_list & headers, const hub_file & file,
                           const hub_file_place & place, bool quiet);

// Whether a Content-Range value ("bytes START-END/SIZE", SIZE possibly "*")
// names exactly the bytes from start to the end of a file of size bytes.
bool content_range_resumes(const std::string & value, uint64_t start, uint64_t size);
