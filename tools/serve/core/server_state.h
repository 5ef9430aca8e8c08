// The serving core's one server object: the four rings, the scheduler and the
// GPU engine. Main creates it, initialises it with the inference context,
// starts it (which starts the scheduler thread), steps the engine from its
// loop on the main thread, takes token events, and stops it at shutdown. HTTP
// handlers only submit requests (and cancel them through the scheduler).
#pragma once

#include "gpu_engine.h"
#include "records.h"
#include "scheduler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct llama_context;

namespace quellix {

struct alignas(64) server_state {
    std::atomic<bool>  running{ false };
    incoming_ring      incoming;
    batch_ring         batches;
    result_ring        results;
    event_ring         events;
    quellix::scheduler scheduler;
    gpu_engine         engine;

    server_state() = default;
    ~server_state();
    server_state(const server_state &)             = delete;
    server_state & operator=(const server_state &) = delete;

    // Main thread, once, before start: slots 0..n_slots-1 over the context's
    // vocabulary, and the engine over the context.
    void init(llama_context * ctx, int32_t n_slots);
    // The sizes start-up settled (its serve_ values), after init and before
    // start. The batch capacity always stays what the engine can decode.
    void set_limits(const scheduler_limits & limits);
    // Starts the scheduler thread; the engine runs on the caller's thread
    // through poll_gpu. A second call does nothing.
    void start();
    // Stops the scheduler thread and releases the engine's library objects
    // (before the context is freed). A second call does nothing.
    void stop();

    // HTTP handler threads: queues a request; false when 255 already wait.
    bool submit(queued_request request);
    // Main thread: takes the next token event; false when none waits.
    bool pop_event(token_event & event);
    // Main thread: takes at most one batch and answers it; true when one was taken.
    bool poll_gpu();
    // Installs (or, with an empty function, removes) the callback the engine
    // runs on the main thread after taking a batch and before evaluating it.
    void set_pre_batch_callback(std::function<void()> callback);
};

// The owning pointer's operations: creation (64-byte aligned, value-initialised)
// and replacement (the object held before is destroyed).
std::unique_ptr<server_state> make_server_state();
void server_state_reset(std::unique_ptr<server_state> & owner, std::unique_ptr<server_state> && next);

}  // namespace quellix
