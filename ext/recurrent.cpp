// Recurrent-state snapshots over llama.cpp's partial sequence state.
#include "ext_state.h"
#include "orvex_ext.h"

#include <cstdio>

namespace {

// Hybrid models count too, since part of their layers keep recurrent state. A false result makes
// take() succeed with no entries.
bool model_has_recurrent_state(const llama_context * ctx) {
    const llama_model * model = llama_get_model(ctx);
    return model && (llama_model_is_recurrent(model) || llama_model_is_hybrid(model));
}

// The sequences a snapshot covers: the one the MTP head follows, else every
// sequence that holds state.
std::vector<llama_seq_id> snapshot_seqs(llama_context * ctx) {
    std::vector<llama_seq_id> out;
    const llama_seq_id        followed = orvex_mtp_current_seq(ctx);
    // The followed sequence is returned without checking that it holds anything, unlike the scan
    // below, which leaves out sequences whose highest position is negative.
    if (followed >= 0) {
        out.push_back(followed);
        return out;
    }
    llama_memory_t mem   = llama_get_memory(ctx);
    const uint32_t n_seq = llama_n_seq_max(ctx);
    for (uint32_t s = 0; s < n_seq; ++s) {
        if (llama_memory_seq_pos_max(mem, (llama_seq_id) s) >= 0) {
            out.push_back((llama_seq_id) s);
        }
    }
    return out;
}

// Besides the bytes, the entry keeps the position the next decode would use: a sequence whose
// highest position is 41 gets next = 42, an empty one (-1) gets 0. put_back compares against this
// value, so it must be read while the sequence still stands where its bytes are saved.
bool save_seq(llama_context * ctx, llama_seq_id seq, orvex_recurrent_snapshot_t::seq_entry & e) {
    const size_t n = llama_state_seq_get_size_ext(ctx, seq, LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    e.seq          = seq;
    e.next         = llama_memory_seq_pos_max(llama_get_memory(ctx), seq) + 1;
    e.data.resize(n);
    // A zero-size state is a success. The entry stays in the snapshot, so put_back still checks
    // its position before skipping the write.
    if (n == 0) {
        return true;
    }
    return llama_state_seq_get_data_ext(ctx, e.data.data(), n, seq, LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY) == n;
}

// All or nothing: taken is cleared first and set only once every sequence is saved, so a failure
// partway never leaves a snapshot that the restore calls would accept.
bool take(llama_context * ctx, orvex_recurrent_snapshot_t & snap) {
    snap.seqs.clear();
    snap.taken = false;
    if (!ctx) {
        return false;
    }
    if (!model_has_recurrent_state(ctx)) {
        // Marked taken with no entries, so a later put_back has nothing to loop over and returns
        // true, and mark-pos does not report a missing snapshot.
        snap.taken = true;  // nothing to mirror
        return true;
    }
    for (llama_seq_id s : snapshot_seqs(ctx)) {
        orvex_recurrent_snapshot_t::seq_entry e;
        if (!save_seq(ctx, s, e)) {
            snap.seqs.clear();
            return false;
        }
        snap.seqs.push_back(std::move(e));
    }
    snap.taken = true;
    return true;
}

// Puts saved state back for the entries that stand at pos (every entry when
// seq is negative, else only that sequence's). Returns false when an entry
// that should be restored stands elsewhere or the library refuses the bytes.
bool put_back(llama_context * ctx, const orvex_recurrent_snapshot_t & snap, llama_seq_id seq, llama_pos pos,
              const char * who) {
    bool ok = true;
    for (const auto & e : snap.seqs) {
        if (seq >= 0 && e.seq != seq) {
            continue;
        }
        // A recurrent state is valid only at the position it was saved at and cannot be cut back
        // like attention cells. With next = 42, only pos 42 restores it; 41 or 43 is reported and
        // skipped, and the loop goes on to the remaining entries.
        if (e.next != pos) {
            fprintf(stderr, "[ext] %s: seq %d state stands at %d, not %d -- left unchanged\n", who, e.seq, e.next, pos);
            ok = false;
            continue;
        }
        if (e.data.empty()) {
            continue;
        }
        // Reading a sequence's partial state first clears that sequence's
        // recurrent cells, so the saved state replaces what later decodes wrote.
        if (llama_state_seq_set_data_ext(ctx, e.data.data(), e.data.size(), e.seq,
                                         LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY) == 0) {
            fprintf(stderr, "[ext] %s: seq %d state was refused by the library\n", who, e.seq);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool orvex_recurrent_snapshot(llama_context * ctx, orvex_recurrent_snapshot_t * snap) {
    if (!snap) {
        return false;
    }
    return take(ctx, *snap);
}

void orvex_recurrent_restore(llama_context * ctx, orvex_recurrent_snapshot_t * snap, llama_pos pos) {
    if (!ctx || !snap || !snap->taken) {
        return;
    }
    // One pos is applied to all entries, so sequences saved at other positions are left as they
    // are. The result is dropped; failures show only on stderr.
    put_back(ctx, *snap, -1, pos, "recurrent restore");
}

void llama_gdn_record_arm(llama_context * ctx, int32_t) {
    if (!ctx) {
        return;
    }
    // The result of take is not checked because a failed one has taken == false. Storing it still
    // replaces the earlier armed snapshot, so mark-pos then reports nothing armed instead of
    // restoring older state.
    orvex_recurrent_snapshot_t snap;
    take(ctx, snap);
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.armed = std::move(snap); });
}

bool llama_gdn_fold(llama_context *, int32_t) {
    return false;
}

bool orvex_gdn_fold_available() {
    return false;
}

void orvex_recurrent_mark_pos(llama_context * ctx, llama_seq_id seq, llama_pos pos) {
    if (!ctx) {
        return;
    }
    // Works on a copy, so the armed snapshot stays in the record and can be put back again, and
    // the state write runs outside the with_ctx callback.
    orvex_recurrent_snapshot_t armed;
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { armed = r.armed; });
    if (!armed.taken) {
        fprintf(stderr, "[ext] recurrent mark-pos: nothing armed for seq %d\n", seq);
        return;
    }
    put_back(ctx, armed, seq, pos, "recurrent mark-pos");
}

uint64_t orvex_mtp_seq_kv_hash(llama_context * ctx, llama_seq_id seq, int32_t * lo, int32_t * hi) {
    if (lo)
        *lo = -1;
    if (hi)
        *hi = -1;
    if (!ctx) {
        return 0;
    }
    llama_memory_t  mem = llama_get_memory(ctx);
    const llama_pos p0  = llama_memory_seq_pos_min(mem, seq);
    const llama_pos p1  = llama_memory_seq_pos_max(mem, seq);
    if (lo)
        *lo = p0;
    if (hi)
        *hi = p1;
    // FNV-1a over the sequence's state bytes and its position range.
    uint64_t h   = 1469598103934665603ull;
    auto     mix = [&h](const uint8_t * p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    // The range is mixed in even for an empty sequence, and it makes the hash depend on where the
    // sequence stands as well as on its bytes.
    const int32_t range[2] = { p0, p1 };
    mix(reinterpret_cast<const uint8_t *>(range), sizeof(range));
    // This reads the sequence's full state, without the partial-only flag the snapshots use. Only
    // the bytes actually written are hashed.
    const size_t n = llama_state_seq_get_size(ctx, seq);
    if (n > 0) {
        std::vector<uint8_t> buf(n);
        const size_t         got = llama_state_seq_get_data(ctx, buf.data(), n, seq);
        mix(buf.data(), got);
    }
    return h;
}
