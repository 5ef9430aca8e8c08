// The GPU engine: the one place where batches meet the inference library. It is
// stepped on the main thread: each step takes at most one BatchRequest from the
// batch ring, evaluates it with llama_decode, chooses one token per slot that
// asked for logits and pushes exactly one BatchResult onto the result ring.
#pragma once

#include "env_rules.h"
#include "orvex_ext.h"
#include "records.h"
#include "spec_settings.h"
#include "spec_windows.h"
#include "thread_governor.h"

#include "ggml.h"
#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct mtmd_context;

namespace quellix {

// Milliseconds from a to b, both in microseconds (the engine's timing lines).
inline double ms_between(int64_t a_us, int64_t b_us) {
    return (b_us - a_us) / 1000.0;
}

// The row that would continue the last speculative window: when the next batch
// is exactly this single greedy row, the trigger-less shortcut runs the window
// instead of a plain decode.
struct mtp_continuation_state {
    bool    armed = false;
    int32_t slot  = -1;
    int32_t seq   = -1;
    int32_t token = -1;
    int32_t pos   = -1;
};

// The external drafter (loaded by the draft-model road; absent by default).
struct draft_model_state {
    llama_model *              model = nullptr;
    llama_context *            ctx   = nullptr;
    llama_batch                batch{};
    bool                       batch_created = false;
    orvex_recurrent_snapshot_t snapshot;
    int32_t                    pos = 0;
    int32_t                    seq = -1;  // the sequence the drafter follows
    std::vector<int32_t>       history;
    llama_sampler *            sampler   = nullptr;  // greedy chain set on ctx, owned
    int32_t                    n_vocab   = 0;
    int32_t                    dbg_calls = 0;  // draft calls described by ORVEX_DRAFT_DBG
};

// Engine-step switches read once (at init) and kept. ORVEX_DRE,
// ORVEX_DRE_RETURN_TIMERS and ORVEX_SEED_TRACE are looked up at each use.
struct engine_switches {
    bool     db_timers          = false;   // ORVEX_DB_TIMERS (present)
    bool     dre                = false;   // ORVEX_DRE (non-zero)
    uint64_t dre_prefill_bytes  = 419430;  // ORVEX_DRE_PREFILL_MB_PER_TOK x 1 MiB
    double   dre_prefill_bytes2 = 0.0;     // ORVEX_DRE_PREFILL_MB_PER_TOK2 x 1 MiB
    bool     kv_reserve_cap     = true;    // ORVEX_KV_RESERVE_CAP (unset or non-zero)
    bool     triggerless        = true;    // ORVEX_MTP_TRIGGERLESS (unset or non-zero)
    bool     log_margin         = false;   // ORVEX_LOG_MARGIN (flag)
    bool     kv_hash            = false;   // ORVEX_MTP_KV_HASH (exactly "1")
};
engine_switches read_engine_switches(const env_rules::lookup_fn & env);

// Why a batch cannot be handed to llama_decode, or empty when it can: per-row
// vectors shorter than n_tokens, more rows than the context's batch size (the
// library asserts on that), sequence ids or slots outside the context's
// sequences, or positions that are not consecutive within a sequence.
std::string check_batch(const BatchRequest & rq, uint32_t n_batch, uint32_t n_seq_max);

// The answer to a failed batch: `failed` set and, for each row in row order
// whose slot is not yet listed, one entry with that slot and token -1 (a
// multimodal batch without rows names its slot).
BatchResult make_error_result(const BatchRequest & rq);

class gpu_engine {
  public:
    // Run on the main thread after a batch was taken and before it is evaluated.
    std::function<void()> pre_batch;

    orvex_recurrent_snapshot_t        rollback_snapshot;
    draft_model_state                 draft_model;
    std::vector<std::vector<int32_t>> ngram_histories;  // accepted tokens per slot
    bool                              draft_disabled = false;
    // A drafter decode failed during the current request: no drafts until the
    // followed sequence starts a new prompt (a row with nothing generated yet).
    bool draft_paused = false;

    llama_context * ctx      = nullptr;  // not owned
    mtmd_context *  mtmd_ctx = nullptr;  // projector set by start-up (not owned); null without one
    batch_ring *    batches  = nullptr;  // consumer side
    result_ring *   results  = nullptr;  // producer side

    std::vector<llama_sampler *> backend_samplers;       // per sequence, owned
    std::vector<int8_t>          backend_sampler_state;  // -1 never set, 0 none, 1 greedy attached

    llama_batch batch{};
    int32_t     batch_capacity = 2048;

    // Settings: taken from the process at construction; a test may replace them
    // before init. `env` serves the switches read at init and at each use.
    spec_settings        spec = engine_env_config();
    env_rules::lookup_fn env  = env_rules::process_lookup;
    engine_switches      sw;
    // Micro-batch sizes start-up settled (its n_ubatch and prefill_ubatch);
    // the backend-argmax policy reads them.
    int32_t n_ubatch_setting       = 512;
    int32_t prefill_ubatch_setting = 0;

    // Speculative-decoding state shared with the window code.
    mtp_continuation_state         mtp_continuation;
    bool                           triggerless_call    = false;
    uint64_t                       decode_calls        = 0;
    uint64_t                       triggerless_answers = 0;            // batches answered by a trigger-less window
    spec_first_use                 spec_fu = spec_first_use_values();  // first-use switches (tests may replace)
    spec_window_state              spec_state;
    std::vector<ngram_adapt_state> ngram_adapt;  // routing statistics per slot
    std::vector<int32_t>           ngram_base;   // position of each history's first token

    // Thread counts that follow the cores other programs leave free, polled
    // before each batch (inactive with ORVEX_ADAPT_THREADS=0).
    vantrel_common::thread_governor threads_gov;
    bool                            threads_gov_log      = false;  // a line per change (ORVEX_ADAPT_THREADS=2)
    int32_t                         threads_gov_refusals = 0;      // refused raises already reported

    // Called after each answered batch with the batch and its result (tools
    // that measure the engine use it; empty in the server).
    std::function<void(const BatchRequest &, const BatchResult &)> batch_observer;

    gpu_engine() = default;
    ~gpu_engine();
    gpu_engine(const gpu_engine &)             = delete;
    gpu_engine & operator=(const gpu_engine &) = delete;

    void init(llama_context * ctx, batch_ring * batches, result_ring * results);
    // One main-thread step; true when a batch was taken from the ring.
    bool poll_once();
    // Evaluates one batch into `result`; false: the batch failed.
    bool process(const BatchRequest & rq, BatchResult & result);
    void stop();

    // Token sampling in the library: attaches or detaches the greedy chain of
    // each sequence with a logits row, by the backend-argmax policy.
    void install_backend_samplers(const BatchRequest & rq);
    bool backend_argmax_enabled();

    // ---- roads of their own (multimodal prefill, checkpoints, speculation) ----
    // Speculative windows after a one-row greedy decode; may fill `accepted`.
    void mtp_window_extend(const BatchRequest & rq, BatchResult & result);
    // A batch that carries a multimodal prompt.
    bool prefill_multimodal(const BatchRequest & rq, BatchResult & result);
    // Loads the external drafter named by ORVEX_DRAFT_MODEL; false: none.
    bool draft_model_load();
    // Mirrors the drafter's followed sequence from the batch rows.
    void draft_history_feed(const BatchRequest & rq);
    // Appends tokens to a slot's n-gram history (adaptive observations first).
    void ngram_append(int32_t slot, const int32_t * tokens, int32_t count);
    // Puts the slot's newest token at its sequence position: the history then
    // ends there (tokens held after it are dropped; the same token already at
    // the position stays without being appended again), so that it always
    // equals the sequence the slot holds, also after a reused prefix.
    void ngram_put(int32_t slot, int32_t pos, int32_t token);
    // N-gram lookup over the slot's history (which should end with `anchor`).
    int32_t             ngram_lookup(int32_t slot, int32_t anchor, int32_t count, std::vector<int32_t> & out);
    void                ngram_adapt_observe(int32_t slot, int32_t token);
    int32_t             ngram_adapt_best_width(int32_t slot, int32_t max_len);
    ngram_adapt_state & ngram_adapt_of(int32_t slot);
    // The n-gram route of a window: drafts, or empty; `match` gets the match length.
    void ngram_route(int32_t slot, int32_t anchor, int32_t first_pos, std::vector<int32_t> & drafts, int32_t & match);
    // Verifies one window of drafts after `anchor` at `first_pos` and brings the
    // cache to anchor + accepted drafts (or back to first_pos on failure).
    verify_report mtp_verify_window(const BatchRequest & rq, int32_t anchor, int32_t first_pos,
                                    const std::vector<int32_t> & drafts, int32_t seq, int32_t slot,
                                    int32_t accepted_before);
    // The token of one verify row (sampled with the row's seed, or greedy); -1: none.
    // row: the row's index in the window (anchor 0); out_row: its output row in
    // the last decode.
    int32_t mtp_verify_argmax(bool sampled, const BatchRequest & rq, uint64_t seed_base, int32_t n_gen,
                              int32_t first_pos, int32_t row, int32_t out_row, int32_t accepted_before);
    // The external drafter's drafts after `anchor` at `first_pos`; empty: none.
    void draft_model_draft(std::vector<int32_t> & out, int32_t anchor, int32_t first_pos, int32_t n);
    // Brings the drafter to the window's outcome (accepted drafts then the bonus).
    void draft_model_commit(const std::vector<int32_t> & tokens, int32_t first_pos);
    // The head's drafts for a window (up to `limit`).
    void mtp_head_draft(int32_t anchor, int32_t limit, std::vector<int32_t> & out);
    bool mtp_head_failed  = false;  // the head stopped working mid-run: no more head drafts
    bool mtp_head_present = false;  // the model carries a multi-token-prediction head
    // The context's CPU attention is kept on its whole-row road (one slot).
    bool attention_rows_pinned = false;
    // Most rows of one verify decode (0: the whole window in one decode): with
    // weights repacked for the CPU a window is verified in pieces small enough
    // for every row to take the one-row product.
    int32_t verify_piece_rows = 0;
    // Without a head, adaptive routing weighs n-gram proposals against plain
    // one-row decoding: one token per decode of this many microseconds.
    void ngram_plain_baseline(int32_t slot, double decode_us);
    // Route and adaptive statistics of one verified window (times in us).
    void ngram_window_report(int32_t slot, int32_t k, int32_t n, bool from_head, int32_t match, double draft_us,
                             double snap_us, double verify_us);
    // Statistics lines of one committed window.
    void window_lines(int32_t w, int32_t first, int32_t k, int32_t n, int64_t t_win, int64_t t_draft,
                      const verify_report & v, int64_t t_end, int64_t prev_win_start, bool dbg);
    // Hybrid-prefix checkpoints of a sequence (see checkpoints.h); a restore
    // that cannot be done, or a snapshot that cannot be written, fails the batch.
    bool checkpoint_restore(const BatchRequest & rq, int32_t seq);
    bool checkpoint_snapshot(int32_t seq);
    void checkpoint_batch_line(const BatchRequest & rq);

  private:
    struct step_times {
        int64_t start = 0, pre = 0, post = 0;
    };

    bool process_plain(const BatchRequest & rq, BatchResult & result, step_times & tm);
    void feed_histories(const BatchRequest & rq);
    bool truncate_sequences(const BatchRequest & rq);
    void fill_batch(const BatchRequest & rq);
    void grow_ubatch(const BatchRequest & rq);
    void kv_hash_lines(const BatchRequest & rq);
    void pick_tokens(const BatchRequest & rq, BatchResult & result);
    void print_margin(const float * logits, int32_t tok) const;
    void dump_logits(const BatchRequest & rq, const BatchResult & result);
    void print_decode_timers(int32_t n_tokens, const step_times & tm);
    bool try_triggerless(const BatchRequest & rq, BatchResult & result);
    void clear_touched(const BatchRequest & rq);
    void release_samplers();
    void follow_free_cores();

    bool                     batch_created_     = false;
    bool                     inited_            = false;
    uint32_t                 n_seq_max_         = 0;
    int32_t                  n_vocab_           = 0;
    uint32_t                 n_ubatch_grown_    = 0;   // largest micro-batch asked for
    int8_t                   argmax_policy_     = -1;  // -1 not yet decided
    int64_t                  prev_batch_end_us_ = 0;
    bool                     truncation_warned_ = false;
    bool                     dump_tried_        = false;
    FILE *                   dump_file_         = nullptr;
    std::vector<ggml_fp16_t> dump_row_;
    std::vector<int32_t>     seq_first_pos_;   // scratch: first row position per sequence
    std::vector<int32_t>     seq_rows_;        // scratch: rows per sequence
    std::vector<int32_t>     seq_logit_rows_;  // scratch: logits rows per sequence
    std::vector<uint8_t>     slot_taken_;      // scratch: slot already has its token
    std::vector<int32_t>     taken_slots_;     // scratch
};

}  // namespace quellix
