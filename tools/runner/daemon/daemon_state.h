// The daemon's record of its one engine child, shared by every route of the
// daemon and by the engine start.
//
// Threads and locks: the daemon's routes run on the HTTP server's worker
// threads. `lock` guards every field below and every start or stop of the
// child; the engine start (ensure_backend) holds it for the whole start,
// readiness wait included, so at most one start or stop runs at a time.
// Nobody holds it while talking to the child over HTTP, and no holder takes
// another lock. The record is created by cmd_serve_daemon (or a caller that
// runs the routes, such as a test) and outlives every request.
#pragma once

#include "child_process.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct daemon_state {
    std::string           model_name;        // the name as the client wrote it (still JSON-escaped)
    std::string           model_path;        // resolved model file of the current child
    int32_t               port = 0;          // the child's port on 127.0.0.1; kept when it stops
    int32_t               n_gpu_layers = -1; // GPU layers for every start; -1: the plan decides
    vantrel_common::child_process process;          // the child; !started() when there is none
    bool                  running = false;   // the child is considered alive and serving model_path
    std::mutex            lock;              // guards all of the above

    // Set once a plan kept experts in host memory: every later child gets
    // LLAMA_GRAPH_REUSE_DISABLE=1 in its environment. Guarded by lock.
    bool graph_reuse_disabled = false;

    // Read without the lock by the daemon's signal watcher: set when the
    // daemon stops (no child is started after that), and the running child's
    // process id (-1: none), so that the watcher can end it at once even while
    // a start holds the lock.
    std::atomic<bool>  stopping{false};
    std::atomic<pid_t> child_pid{-1};
};

// Stops the child when one runs (killed with its process group and reaped)
// and clears running, model_name and model_path; port is kept. The caller
// holds state.lock.
void stop_engine_child(daemon_state & state);
