// The sibling engine `vantrel`: how pelloq starts it.
//
// Two roads. `cmd_serve` (commands.h) runs it in the foreground for
// `pelloq serve <model>` and steps down a GPU-layer ladder while it fails.
// `ensure_backend` keeps the daemon's one hidden engine child: it reuses the
// child that serves the asked model, or stops it and starts the engine on a
// free loop-back port, down its own ladder, until GET /health answers 200.
//
// Children are started with fork/exec from an argument vector (no shell), in a
// process group of their own, from the process-wide spawner thread so that
// they end with this process (vantrel_common::child_spawner); their environment is
// built for them and pelloq's own is never changed.
//
// Threads and locks: ensure_backend takes daemon_state::lock itself and holds
// it for the whole start (which can last minutes), releasing it only while a
// swap waits for the running child's leases; the caller must not hold it.
// The first start also starts the state's reaper thread, which reaps a child
// as soon as it ends (daemon_state.h). cmd_serve runs on the calling thread
// and blocks while the engine runs.
#pragma once

#include "daemon_state.h"

#include <string>
#include <vector>

// Folder of the running executable ("." when it cannot be found).
std::string get_exe_dir();

// The engine program: get_exe_dir() + "/vantrel", unless a test named another.
std::string engine_path();
// Names another engine program for the rest of the process ("" restores the
// default). For tests.
void set_engine_path(const std::string & path);

// Replaces the element after the first `option` that has one; otherwise
// appends option and value.
void set_arg_value(std::vector<std::string> & args, const std::string & option, const std::string & value);

// GPU-layer ladders for a plan's layer count n and the model's N layers
// (below 1: 40). Foreground: min(n,N), N/2, N/4, 1, 0, or the single entry
// min(n,N) when n < 1. Daemon: min(n,N), N/2, N/4, 1, 0, 0, or 0, 0 when n < 1;
// its last entry is the CPU-only attempt.
std::vector<int> serve_gpu_ladder(int n_gpu_layers, int n_layer);
std::vector<int> daemon_gpu_ladder(int n_gpu_layers, int n_layer);

// The engines' port range.
constexpr int k_engine_port_first = 39100;
constexpr int k_engine_port_last  = 39199;

// The port of a new child: 39100 + rand() % 100 (the generator is never
// seeded, so daemons draw the same sequence), moved on to the next port of the
// range that nothing listens at on 127.0.0.1.
int pick_engine_port();

// True when an engine could listen at 127.0.0.1:port: no socket listens
// there (connections of an earlier server left in TIME_WAIT do not count).
bool port_free(int port);

// Whether the daemon's engine child for the model at path can read images
// or audio. It cannot: the child is started with the model file alone and
// no projector, so requests that carry media are refused before it starts.
inline bool engine_reads_media(const std::string &) {
    return false;
}

// Makes sure a ready child serves the model the request names (resolved with
// resolve_request_model_path). True when it does afterwards; `lease`, when
// given, then holds that child. Another model's child is stopped only once
// no request holds a lease on it (or after state.post_timeout_seconds); a
// child of the same model that has ended or is stopped by a signal is
// replaced at once. Takes state.lock for the whole call, released only while
// it waits for leases.
bool ensure_backend(daemon_state & state, const std::string & name, engine_lease * lease = nullptr);

// The same for a model file already resolved by the caller (the service
// mode's road): `name` is what the child is recorded under.
bool ensure_backend_path(daemon_state & state, const std::string & name, const std::string & path,
                         engine_lease * lease = nullptr);

// Sends a request again after the child it was in flight on (generation
// failed_generation) failed: as ensure_backend_path, the request waiting its
// turn as a new one would, for the model it was sent to before (never for
// whatever runs now). False at once when another request dropped by the same
// child has already failed to start a new one, so that they all get one
// answer rather than one whole ladder of starts each.
bool ensure_backend_again(daemon_state & state, const std::string & name, const std::string & path,
                          uint64_t failed_generation, engine_lease & lease);

// After a post to the child held by a lease (its generation and port) that
// brought no answer, the lease still held (so that no swap stops a dying
// child as a sound one meanwhile): gives up a child that cannot serve, so that no later
// request meets it, and says whether the request is to be sent again (with
// ensure_backend_again). A post that timed out (state.post_timeout_seconds
// without an answer) means the child stalled: it is stopped (SIGTERM,
// SIGKILL after a short grace) and reaped, and the request is not sent
// again: it answers 502 and the next one starts a new child. Otherwise the
// child gets a second to end if it is dying; one that has ended, is stopped
// by a signal, or does not answer GET /health within a few seconds is given
// up the same way, noted as failed, and true returned. True as well when
// the child was given up as failed already (by another request, or by a
// start that found it dead): every request in flight on it is sent again. False when the child
// answers its health route, was stopped on purpose (its model deleted, the
// daemon stopping), or the daemon is stopping. Takes state.lock itself,
// never while it waits.
bool retire_failed_child(daemon_state & state, uint64_t generation, int port, bool timed_out);
