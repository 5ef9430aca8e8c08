// The engine's side of hybrid-prefix checkpoints (see checkpoints.h): restore
// before a batch, snapshot after its decode, and the batch line.
#include "checkpoints.h"
#include "gpu_engine.h"

#include "orvex_ext.h"

#include <algorithm>
#include <cstdio>

namespace quellix {

namespace {

// Holds at most one partial-state checkpoint per sequence id in a process-wide map and moves it
// between that map and the llama context. A snapshot stores the state together with the highest
// position the sequence holds; a later restore accepts it only when the batch continues at the
// very next position. Writing and reading must use the same flag below, because it decides what
// the blob contains. The map and the totals are unlocked statics shared by all engines in the
// process.
constexpr llama_state_seq_flags k_partial = LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY;  // 1

}  // namespace

std::unordered_map<int32_t, hybrid_prefix_checkpoint> & hybrid_prefix_checkpoints() {
    static std::unordered_map<int32_t, hybrid_prefix_checkpoint> map;
    return map;
}

hybrid_prefix_totals & hybrid_prefix_counters() {
    static hybrid_prefix_totals totals;
    return totals;
}

// A successful restore leaves the entry in the map, so the same prefix can be restored again until
// the next snapshot of that sequence replaces it.
bool gpu_engine::checkpoint_restore(const BatchRequest & rq, int32_t seq) {
    auto &     map = hybrid_prefix_checkpoints();
    const auto it  = map.find(seq);
    if (it == map.end() || it->second.blob.empty()) {
        std::fprintf(stderr,
                     "[hybrid-prefix] restore requested for seq %d but no checkpoint is held -- scheduler/engine "
                     "checkpoint bookkeeping disagree\n",
                     seq);
        return false;
    }
    const hybrid_prefix_checkpoint & cp = it->second;
    int32_t                          s  = -1;
    const size_t                     n =
        std::min<size_t>(static_cast<size_t>(std::max(rq.n_tokens, 0)), std::min(rq.seq_id.size(), rq.pos.size()));
    for (size_t i = 0; i < n; ++i) {
        // Takes the lowest position among the sequence's rows, whatever their order; s stays -1
        // when the batch has none, which the next check refuses.
        if (rq.seq_id[i] == seq && (s < 0 || rq.pos[i] < s)) {
            s = rq.pos[i];
        }
    }
    // The state stands for one exact position, so a gap or overlap would corrupt the continuation:
    // with cp.pos 99 only a suffix starting at 100 passes.
    if (s < 1 || s != cp.pos + 1) {
        std::fprintf(stderr,
                     "[hybrid-prefix] STALE checkpoint for seq %d: snapshot encodes pos %d but the suffix starts at "
                     "%d\n",
                     seq, cp.pos, s);
        return false;
    }
    if (!ctx || llama_state_seq_set_data_ext(ctx, cp.blob.data(), cp.blob.size(), seq, k_partial) == 0) {
        std::fprintf(stderr, "[hybrid-prefix] recurrent checkpoint restore FAILED for seq %d\n", seq);
        return false;
    }
    hybrid_prefix_totals & t = hybrid_prefix_counters();
    // The MTP row is optional: if it is absent or refused, the restore still succeeds and only its
    // counter stays behind.
    if (cp.has_mtp && orvex_mtp_seq_restore(ctx, seq, s, cp.mtp)) {
        t.mtp_restores++;
    }
    t.restores++;
    return true;
}

bool gpu_engine::checkpoint_snapshot(int32_t seq) {
    const int64_t              t0  = ggml_time_us();
    const size_t               n   = ctx ? llama_state_seq_get_size_ext(ctx, seq, k_partial) : 0;
    auto &                     map = hybrid_prefix_checkpoints();
    hybrid_prefix_checkpoint & cp  = map[seq];
    cp.blob.resize(n);
    const size_t w = n ? llama_state_seq_get_data_ext(ctx, cp.blob.data(), n, seq, k_partial) : 0;
    if (w != n) {
        std::fprintf(stderr, "[hybrid-prefix] checkpoint write size mismatch for seq %d (%zu vs %zu)\n", seq, w, n);
        // The resize and write above reused the old entry's buffer, so the earlier checkpoint is
        // gone too; erasing keeps a later restore from loading a partial blob.
        map.erase(seq);
        return false;
    }
    cp.pos     = llama_memory_seq_pos_max(llama_get_memory(ctx), seq);
    cp.has_mtp = orvex_mtp_seq_save(ctx, seq, cp.pos, cp.mtp);
    if (!cp.has_mtp) {
        cp.mtp.clear();
    }
    hybrid_prefix_totals & t = hybrid_prefix_counters();
    t.snapshots++;
    if (!t.first_logged) {
        t.first_logged = true;
        std::fprintf(stderr, "[hybrid-prefix] first recurrent checkpoint: seq %d, %.1f MB, %.2f ms, mtp_row=%d\n", seq,
                     static_cast<double>(n) / 1048576.0, (ggml_time_us() - t0) / 1000.0, cp.has_mtp ? 1 : 0);
    }
    return true;
}

void gpu_engine::checkpoint_batch_line(const BatchRequest & rq) {
    hybrid_prefix_totals & t = hybrid_prefix_counters();
    // Only the first 64 calls print, but the counter keeps advancing.
    if (t.batches++ < 64) {
        std::fprintf(stderr,
                     "[hybrid-prefix] batch: restores=%zu snapshots=%zu (totals: %lld restores, %lld snapshots, %lld "
                     "mtp rows)\n",
                     rq.restore_slots.size(), rq.snapshot_slots.size(), static_cast<long long>(t.restores),
                     static_cast<long long>(t.snapshots), static_cast<long long>(t.mtp_restores));
    }
}

}  // namespace quellix
