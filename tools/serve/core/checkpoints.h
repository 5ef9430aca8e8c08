// Hybrid-prefix checkpoints: the recurrent part of one sequence's state, saved
// when a prefill piece ends at the slot's checkpoint position and put back
// before the batch that carries the rest of a later prompt sharing that
// prefix. The attention part of a hybrid model's memory can be cut back to any
// position; the recurrent part cannot, so reuse goes through these.
//
// Threads: main thread only (the GPU engine's step), unlocked. The scheduler
// never touches the map; it only names sequences in a batch's restore_slots
// and snapshot_slots.
//
// Lifetime: one process-wide map, empty at start, one entry per sequence id;
// a later snapshot of a sequence overwrites its entry (reusing its buffers),
// entries are never removed during the run except a snapshot whose write size
// did not match.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quellix {

struct hybrid_prefix_checkpoint {
    std::vector<uint8_t> blob;     // llama_state_seq_get_data_ext with the partial-state flag
    int32_t              pos = 0;  // highest position of the sequence when taken
    std::vector<float>   mtp;      // the MTP head's state for that position; empty when not saved
    bool                 has_mtp = false;
};

// Running totals, only ever growing; `first_logged` is the once-only flag of
// the first-checkpoint line.
struct hybrid_prefix_totals {
    int64_t restores     = 0;
    int64_t snapshots    = 0;
    int64_t mtp_restores = 0;
    int64_t batches      = 0;  // batches with checkpoint work
    bool    first_logged = false;
};

std::unordered_map<int32_t, hybrid_prefix_checkpoint> & hybrid_prefix_checkpoints();
hybrid_prefix_totals &                                  hybrid_prefix_counters();

}  // namespace quellix
