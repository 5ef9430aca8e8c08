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
//
// Requests being answered by the child hold an engine_lease on it. A start
// for another model waits (on `idle`, the lock released meanwhile) until no
// lease is held, at most as long as one post to the child may take, so that
// a model swap never cuts off an answer in progress.
//
// Turns: every request that needs a child takes a ticket on arrival, before
// it waits for `lock` (which a start holds for minutes), and stays in
// `waiting` until it has its child. The running model serves the requests
// for it that arrived before the earliest waiting request for another model,
// and all those that were waiting when it became ready; a swap goes to the
// earliest waiting request for another model once those have their answers.
// `queue_lock` guards the tickets alone and is taken last: it may be taken
// while `lock` is held, never the other way round.
//
// A child that dies or stops answering is recorded in `failed_children`
// before it is stopped: every request that was in flight on it is sent once
// more, to a child of its own model (never to whatever runs then), and when
// the first of them cannot start one, the others give up at once.
//
// The reaper, a thread of the record's own started by the first child, waits
// for the running child to end and reaps it then, so that a child that dies
// while idle is no zombie until the next request. It takes `lock` only to
// reap. `/api/ps` never waits for `lock`: it reads `listed_*`, set when a
// child becomes ready and cleared when it stops (`listed_lock`, taken last,
// like `queue_lock`).
#pragma once

#include "child_process.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Seconds one post to the engine child may take by default; also the
// longest a request waits for its turn (a model swap waits for the requests
// the running child is answering).
inline constexpr int k_post_timeout_seconds = 300;

struct daemon_state {
    daemon_state() = default;
    // Stops the reaper, then the child when one runs.
    ~daemon_state();
    daemon_state(const daemon_state &)             = delete;
    daemon_state & operator=(const daemon_state &) = delete;

    std::string                   model_name;         // the name the client asked for (escapes decoded)
    std::string                   model_path;         // resolved model file of the current child
    int32_t                       port         = 0;   // the child's port on 127.0.0.1; kept when it stops
    int32_t                       n_gpu_layers = -1;  // GPU layers for every start; -1: the plan decides
    vantrel_common::child_process process;            // the child; !started() when there is none
    bool                          running = false;    // the child is considered alive and serving model_path
    std::mutex                    lock;               // guards all of the above

    // Seconds one post to the child may take before the child counts as
    // stalled (k_post_timeout_seconds; tests shorten it). Read without the lock.
    std::atomic<int> post_timeout_seconds{ k_post_timeout_seconds };
    // Children get their model file as LLAMA_ARG_MODEL in their environment
    // rather than "-m PATH" on their command line (service mode). Set before
    // the routes run.
    bool model_path_in_environment = false;

    // Set once a plan kept experts in host memory: every later child gets
    // LLAMA_GRAPH_REUSE_DISABLE=1 in its environment. Guarded by lock.
    bool graph_reuse_disabled = false;

    // Leases (guarded by lock). `generation` counts the children started and
    // stopped, so that a lease on a child that is gone counts no more;
    // `in_flight` is the number of leases on the current child. `idle` is
    // notified when in_flight drops to 0, when a request leaves `waiting`
    // and when the child stops.
    uint64_t                generation = 0;
    int                     in_flight  = 0;
    std::condition_variable idle;

    // Turns (see above). `served_below`, guarded by lock: the first ticket
    // not yet drawn when the running child became ready.
    uint64_t                        served_below = 0;
    std::mutex                      queue_lock;
    uint64_t                        next_ticket = 0;  // guarded by queue_lock
    std::map<uint64_t, std::string> waiting;          // ticket -> model path; guarded by queue_lock

    // Read without the lock by the daemon's signal watcher: set when the
    // daemon stops (no child is started after that), and the running child's
    // process id (-1: none), so that the watcher can end it at once even while
    // a start holds the lock.
    std::atomic<bool>  stopping{ false };
    std::atomic<pid_t> child_pid{ -1 };

    // Children that died or stopped answering (guarded by lock): generation
    // -> whether sending their requests again failed to start a new child.
    // The newest k_failed_children_kept are kept.
    std::map<uint64_t, bool> failed_children;

    // What /api/ps lists: the ready child's name, model file and process id
    // (-1: none). Guarded by listed_lock.
    std::mutex  listed_lock;
    std::string listed_name;
    std::string listed_path;
    pid_t       listed_pid = -1;

    // The reaper (see above): started under lock by the first child start,
    // woken through reaper_wake (an eventfd, -1 until then) when a child
    // starts and when the record is destroyed. reaper_quit is guarded by lock.
    std::thread reaper;
    int         reaper_wake = -1;
    bool        reaper_quit = false;
};

// How many failed children daemon_state::failed_children remembers: more
// than can fail while one request waits for its second sending.
inline constexpr size_t k_failed_children_kept = 64;

// Stops the child when one runs (killed with its process group and reaped)
// and clears running, model_name and model_path; port is kept. Leases on it
// count no more, and /api/ps no longer lists it. The caller holds state.lock.
void stop_engine_child(daemon_state & state);

// The model /api/ps lists: the child that became ready and has neither
// ended nor been stopped by a signal since. False when there is none. Never
// waits for state.lock, so it answers at once during a start.
bool listed_engine_child(daemon_state & state, std::string & name, std::string & path);

// Whether the record holds a child that can serve: running, not ended, and
// not stopped by a signal (a child under SIGSTOP answers nothing). Reaps a
// child that has ended. The caller holds state.lock.
bool engine_child_usable(daemon_state & state);

// A request's hold on the child that answers it (see above). Taken under
// state.lock; released (by release() or the destructor) without it.
class engine_lease {
  public:
    engine_lease() = default;
    ~engine_lease() { release(); }
    engine_lease(const engine_lease &)             = delete;
    engine_lease & operator=(const engine_lease &) = delete;

    // Holds the current child and notes its port and model. The caller
    // holds state.lock.
    void take(daemon_state & state) {
        state_      = &state;
        generation_ = state.generation;
        port_       = state.port;
        model_name_ = state.model_name;
        model_path_ = state.model_path;
        ++state.in_flight;
    }
    // Ends the hold; takes state.lock, which the caller must not hold.
    void release() {
        if (!state_) {
            return;
        }
        std::lock_guard<std::mutex> lk(state_->lock);
        if (state_->generation == generation_ && state_->in_flight > 0 && --state_->in_flight == 0) {
            state_->idle.notify_all();
        }
        state_ = nullptr;
    }
    int port() const { return port_; }
    // The child the lease was taken on (daemon_state::generation then), and
    // the name and model file it served.
    uint64_t            generation() const { return generation_; }
    const std::string & model_name() const { return model_name_; }
    const std::string & model_path() const { return model_path_; }

  private:
    daemon_state * state_      = nullptr;
    uint64_t       generation_ = 0;
    int            port_       = 0;
    std::string    model_name_;
    std::string    model_path_;
};
