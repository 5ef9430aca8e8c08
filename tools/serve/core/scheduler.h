// The slot scheduler. It owns the slots and runs on a thread of its own; each
// pass applies cancellations, takes the result of the batch in flight and
// turns it into token events, gives waiting requests to idle slots, and
// composes the next batch for the engine. At most one batch is in flight.
//
// The pass is public so that tests can step the scheduler without its thread,
// playing the engine's part on the batch and result rings; the clock and the
// vocabulary are injectable for the same reason.
#pragma once

#include "env_rules.h"
#include "records.h"
#include "slot.h"
#include "token_vocab.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct llama_vocab;

namespace quellix {

// The scheduler's environment switches, each read once per process.
struct scheduler_settings {
    int32_t prefill_per_batch      = 1;      // ORVEX_PREFILL_PER_BATCH, 1..8
    bool    prefill_alone          = false;  // ORVEX_PREFILL_ALONE, else ORVEX_DRE: alternation
    double  decode_share           = 0.5;    // ORVEX_DECODE_SHARE, 0..0.95
    int32_t prefill_piece_decoding = 1024;   // ORVEX_PREFILL_PIECE_DECODING, <= 0: no cap
    int32_t prefill_short          = 1024;   // ORVEX_PREFILL_SHORT, <= 0: off
    bool    even_chunks            = true;   // ORVEX_SERVE_EVEN_CHUNKS
    bool    hybrid_align           = true;   // ORVEX_HYBRID_PREFIX_ALIGN (off only for "0")
};

// Reads the switches through `env` (the process environment by default).
scheduler_settings read_scheduler_settings(const env_rules::lookup_fn & env = env_rules::process_lookup);

// The process-wide settings, read on first use.
const scheduler_settings & scheduler_settings_once();

// Sizes the scheduler works with. Loading sets them from the sizes it settled
// (n_ubatch, prefill_ubatch, n_batch, ctx_per_slot) after init and before
// start; the server state sets batch_capacity from its engine. The defaults
// are those of the app's sizes.
struct scheduler_limits {
    int32_t n_ubatch       = 512;
    int32_t prefill_ubatch = 0;
    int32_t n_batch        = 512;   // row budget of a batch; below 1 means 512
    int32_t ctx_per_slot   = 0;     // below 1: no known limit
    int32_t batch_capacity = 2048;  // most rows the engine can take in one batch
};

// The token trace file (ORVEX_TOKEN_TRACE), opened once, by the first call
// (scheduler::start), in append mode and without blocking; null when unset,
// empty, or not a regular file that opens (one warning line says why).
FILE * token_trace_file();

// Writes one trace record ("%s %d %d %d" then " %d" per token) and flushes.
void token_trace_write(FILE * f, const char * tag, int32_t request_id, int32_t number, const int32_t * tokens,
                       int32_t count);

// Decides whether token t (already counted into the slot) finishes the
// request: end of generation, max_tokens, the context limit, a stop string.
// `piece` is t's text (appended to the slot's text while it has stop strings).
bool slot_accept_token(slot & s, int32_t t, const std::string & piece, bool is_eog, int32_t ctx_per_slot);

class scheduler {
  public:
    scheduler();
    ~scheduler();
    scheduler(const scheduler &)             = delete;
    scheduler & operator=(const scheduler &) = delete;

    // Makes slots 0..n_slots-1, keeps the vocabulary and the rings, finds the
    // single-token think tags, and takes the process-wide sizes and switches.
    void init(int n_slots, const llama_vocab * vocab, incoming_ring * incoming, batch_ring * batches,
              result_ring * results, event_ring * events);
    void init(int n_slots, token_vocab vocab, incoming_ring * incoming, batch_ring * batches, result_ring * results,
              event_ring * events);

    void start();  // starts the scheduler thread (once)
    void stop();   // clears the running flag and joins the thread

    // Any thread: asks for the request to be cancelled; applied by the next pass.
    void cancel(int32_t request_id);

    // Any thread: slots that are not idle (advisory, may be one pass old).
    int count_active_slots() const;

    // One pass of the thread loop. With allow_wait false it never sleeps
    // (tests step it); the thread passes true.
    void run_pass(bool allow_wait = true);

    // The parts of a pass, scheduler thread only.
    void thread_main();
    void process_cancellations();
    void process_results();
    void assign_requests();
    void take_incoming();  // moves what waits in the incoming ring to the end of `pending`
    void build_batch(bool allow_wait = true);

    int32_t reasoning_budget_token(slot & s, int32_t token, bool is_last);
    bool    check_token_range(int32_t n_vocab, slot & s, int32_t token);

    // Queues an event for the main thread. A full event ring never loses it:
    // it waits in event_overflow, which each pass flushes first.
    void emit_event(token_event && ev);
    // Moves what fits of event_overflow into the ring; true when it is empty.
    bool flush_event_overflow();

    // --- state (public as in a plain record: start-up sets the flags) ---
    std::vector<slot>           slots;
    token_vocab                 vocab;
    int32_t                     think_open_token  = -1;
    int32_t                     think_close_token = -1;
    incoming_ring *             incoming          = nullptr;
    batch_ring *                batches           = nullptr;
    result_ring *               results           = nullptr;
    event_ring *                events            = nullptr;
    std::thread                 thread;
    std::atomic<bool>           running{ false };
    uint64_t                    n_requests = 0;
    uint64_t                    n_tokens   = 0;
    bool                        in_flight  = false;
    std::vector<int32_t>        pending_clears;
    std::vector<queued_request> pending;
    std::mutex                  mutex;  // guards cancel_ids only
    std::vector<int32_t>        cancel_ids;
    bool                        prefix_affinity = false;
    bool                        hybrid_prefix   = false;
    uint64_t                    assign_counter  = 0;

    // Settings, sizes and injectable sources (set before start; tests may
    // change them between passes).
    scheduler_settings        settings;
    scheduler_limits          limits;
    std::function<int64_t()>  clock_us;              // monotonic microseconds
    std::function<uint32_t()> random32;              // random source for requests without a seed
    FILE *                    trace_file = nullptr;  // token trace; null = none

    // Events that did not fit into the event ring, oldest first.
    std::deque<token_event> event_overflow;

    // Batch builder state kept between calls.
    int32_t batch_mode        = 0;   // 0 mixed, 1 decode-only, 2 prefill-only
    int64_t last_call_us      = -1;  // -1 until the first call
    double  decode_ms         = 0.0;
    double  last_prefill_ms   = 0.0;
    int32_t batch_trace_count = 0;

    // Request served by each slot when the batch in flight was built (-1: the
    // slot had no rows), so that a failed batch ends only the requests it
    // really carried.
    std::vector<int32_t> inflight_request;
    // A batch the ring refused (it never should with one batch in flight); it
    // is pushed again before anything new is composed.
    BatchRequest unsent_batch;
    bool         has_unsent_batch = false;
    // Generation of the work signal read at the top of the current pass.
    uint64_t pass_generation = 0;
    // The trace file comes from ORVEX_TOKEN_TRACE unless a test set trace_file.
    bool trace_from_env = true;

  private:
    void    finish_with_error(slot & s);
    void    print_stats(const slot & s);
    bool    emit_token(slot & s, int32_t t, int32_t n_cached);
    void    take_decode_entry(slot & s, int32_t token, const std::vector<int32_t> & accepted);
    void    take_prefill_entry(slot & s, int32_t token);
    void    take_failed_result(const BatchResult & r);
    int32_t decode_max_accept(const slot & s) const;
    void    add_decode_row(BatchRequest & b, const slot & s);
    void    add_prompt_piece(BatchRequest & b, slot & s, int32_t limit);
    void    build_multimodal(BatchRequest & b, slot & s);
    int32_t choose_slot(const queued_request & r) const;
    void    set_checkpoint_pos(slot & s) const;
    void    trace(const char * tag, int32_t request_id, int32_t number, const int32_t * tokens, int32_t count);

  public:
    // Row budget of one batch: the settled n_batch (512 when below 1), never more
    // than the engine's batch capacity.
    int32_t batch_budget() const;
};

}  // namespace quellix
