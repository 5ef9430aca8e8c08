// A serving slot: one sequence of the inference context and the request it
// serves, with the prompt progress, sampling values, limits, reasoning budget
// and the prompt prefix it keeps cached for the next request.
#pragma once

#include "records.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace quellix {

enum slot_state_value : int32_t {
    SLOT_IDLE    = 0,
    SLOT_PREFILL = 1,
    SLOT_DECODE  = 2,
};

// The slot state is written by the scheduler thread and read by HTTP threads
// (count_active_slots), so it is an atomic; it still copies like an int so
// slots can live in a vector.
class slot_state_cell {
  public:
    slot_state_cell(int32_t v = SLOT_IDLE) : v_(v) {}
    slot_state_cell(const slot_state_cell & o) : v_(o.load()) {}
    slot_state_cell & operator=(const slot_state_cell & o) {
        store(o.load());
        return *this;
    }
    slot_state_cell & operator=(int32_t v) {
        store(v);
        return *this;
    }
            operator int32_t() const { return load(); }
    int32_t load() const { return v_.load(std::memory_order_acquire); }
    void    store(int32_t v) { v_.store(v, std::memory_order_release); }

  private:
    std::atomic<int32_t> v_;
};

struct slot {
    int32_t                             id         = -1;  // index = sequence id
    int32_t                             request_id = -1;  // -1 when idle
    slot_state_cell                     state;            // SLOT_IDLE, SLOT_PREFILL, SLOT_DECODE
    std::vector<int32_t>                prompt;
    std::shared_ptr<quellix::mm_prompt> mm_prompt;
    int32_t                             n_prompt_done = 0;  // prompt tokens placed into batches, reused prefix included
    int32_t                  n_prompt_held = 0;    // prompt tokens the sequence is known to hold (answered batches)
    int32_t                  prefill_piece = 512;  // nominal prefill piece (the settled n_ubatch)
    int32_t                  last_token    = -1;
    int32_t                  n_past        = 0;
    int32_t                  n_generated   = 0;
    int32_t                  max_tokens    = 200;
    std::string              text;  // gathered only while there are stop strings
    std::vector<std::string> stop;
    bool                     truncated        = false;
    int32_t                  reasoning_budget = -1;
    bool                     in_think         = false;
    int32_t                  think_tokens     = 0;
    bool                     budget_closed    = false;
    std::vector<int32_t>     close_tokens;
    std::deque<int32_t>      forced;
    float                    temperature = 0.7f;
    int32_t                  top_k       = 40;
    float                    top_p       = 0.95f;
    float                    min_p       = 0.0f;
    int32_t                  seed        = -1;
    uint64_t                 rng_seed    = 0;
    bool                     stream      = false;
    std::vector<int32_t>     cached_tokens;  // prompt of the last request, whose positions the sequence holds
    int32_t                  n_cached              = 0;
    bool                     no_prefix_cache       = false;
    bool                     hybrid_prefix         = false;
    int32_t                  checkpoint_pos        = 0;
    int32_t                  snapshot_pos          = 0;
    int32_t                  cached_checkpoint_pos = 0;
    bool                     snapshot_held         = false;
    bool                     restore_pending       = false;
    uint64_t                 assign_order          = 0;
    int64_t                  t_start_us            = 0;
    int64_t                  t_first_us            = 0;

    bool samples() const { return temperature > 0.0f && top_k != 1; }
    bool prompt_pending() const { return n_prompt_done < static_cast<int32_t>(prompt.size()); }
};

// What slot_start_request reads besides the request: the process-wide piece
// sizes, the time and two random draws for a request without a seed.
struct slot_start_env {
    int32_t  n_ubatch       = 512;
    int32_t  prefill_ubatch = 0;
    int64_t  now_us         = 0;
    uint32_t random_a       = 0;
    uint32_t random_b       = 0;
};

// Length of the common prefix of two token vectors.
int32_t common_prefix(const std::vector<int32_t> & a, const std::vector<int32_t> & b);

// Loads a request into the slot and returns the number of prompt tokens reused
// from the slot's cache.
int32_t slot_start_request(slot & s, int32_t request_id, std::vector<int32_t> prompt, int32_t max_tokens, int32_t top_k,
                           int32_t seed, const std::vector<std::string> & stop, bool stream, float temperature,
                           float top_p, const slot_start_env & env);

// Releases the slot. The sequence keeps what was really evaluated of the
// prompt as the cache for the next request.
void slot_reset(slot & s);

// Releases the slot after an error: nothing of the sequence is trusted, so the
// cache and its checkpoint are forgotten as well.
void slot_reset_after_error(slot & s);

// Cuts the slot's next prompt piece: the nominal piece (of even size when
// `even` is set and more than one piece remains), at most `limit` tokens and at
// least one. Advances n_prompt_done to the piece's end and returns its start.
int32_t slot_prefill_chunk(slot & s, int32_t limit, bool even);

// Even prefill pieces: the size of the next piece when r tokens remain and the
// nominal piece is p (r > p: split into ceil(r/p) pieces of equal size).
int32_t even_piece_size(int32_t remaining, int32_t piece);

}  // namespace quellix
