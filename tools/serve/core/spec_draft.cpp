// The external drafter: a second, smaller model in its own one-sequence
// context that mirrors the followed target sequence by position, catches up to
// a window's anchor, drafts greedily one token per decode and is brought back
// to each window's outcome by the commit.
#include "gpu_engine.h"

#include "sampling.h"

#include "common.h"

#include <algorithm>
#include <cstdio>

namespace quellix {

namespace {

constexpr int32_t k_draft_rows = 64;

// Rows one drafter decode may carry: its batch, and no more than its context
// takes in one decode (the library clamps a small context's batch to its size).
int32_t draft_rows(llama_context * dctx) {
    return std::max<int32_t>(1, std::min<int32_t>(k_draft_rows, static_cast<int32_t>(llama_n_batch(dctx))));
}

// The drafter's token for one row: the device-sampled one, else the first
// maximum of the row's logits; -1 without either.
int32_t drafter_token(llama_context * dctx, int32_t row, int32_t n_vocab) {
    const int32_t t = llama_get_sampled_token_ith(dctx, row);
    if (t != LLAMA_TOKEN_NULL) {
        return t;
    }
    const float * logits = llama_get_logits_ith(dctx, row);
    return logits ? argmax_lowest(logits, n_vocab) : -1;
}

}  // namespace

bool gpu_engine::draft_model_load() {
    draft_model_state & dm = draft_model;
    if (spec.draft_model.empty() || !ctx) {
        return false;
    }
    const char *       path = spec.draft_model.c_str();
    llama_model_params mp   = llama_model_default_params();
    mp.n_gpu_layers         = spec.draft_ngl;
    dm.model                = llama_model_load_from_file(path, mp);
    if (!dm.model) {
        std::fprintf(stderr, "[draft] FAILED to load '%s' \u2014 falling back to the MTP head\n", path);
        return false;
    }
    const int32_t n_target = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
    const int32_t n_draft  = llama_vocab_n_tokens(llama_model_get_vocab(dm.model));
    if (n_target != n_draft) {
        std::fprintf(stderr, "[draft] VOCAB MISMATCH target=%d draft=%d \u2014 refusing to draft with it\n", n_target,
                     n_draft);
        llama_model_free(dm.model);
        dm.model = nullptr;
        return false;
    }
    // The drafter holds as much as a slot of the target unless ORVEX_DRAFT_CTX
    // says otherwise: a prompt the slot takes never outgrows it.
    const int32_t        n_ctx = spec.draft_ctx < 0 ? static_cast<int32_t>(llama_n_ctx_seq(ctx)) : spec.draft_ctx;
    llama_context_params cp    = llama_context_default_params();
    cp.n_ctx                   = static_cast<uint32_t>(std::max(n_ctx, 0));
    cp.n_batch                 = k_draft_rows;
    cp.n_ubatch                = k_draft_rows;
    cp.n_seq_max               = 1;
    // The drafter runs on the threads the target context uses.
    cp.n_threads       = llama_n_threads(ctx);
    cp.n_threads_batch = llama_n_threads_batch(ctx);
    dm.ctx             = n_ctx > 0 ? llama_init_from_model(dm.model, cp) : nullptr;
    if (!dm.ctx) {
        std::fprintf(stderr, "[draft] context init FAILED (n_ctx=%d) \u2014 falling back to the MTP head\n", n_ctx);
        llama_model_free(dm.model);
        dm.model = nullptr;
        return false;
    }
    llama_sampler * chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (chain) {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        if (llama_set_sampler(dm.ctx, 0, chain)) {
            dm.sampler = chain;
        } else {
            std::fprintf(stderr, "[draft] llama_set_sampler failed; draft steps will use the host scan\n");
            llama_sampler_free(chain);
        }
    }
    dm.batch         = llama_batch_init(k_draft_rows, 0, 1);
    dm.batch_created = true;
    dm.history.clear();
    dm.pos     = 0;
    dm.seq     = -1;
    dm.n_vocab = n_draft;
    std::fprintf(stderr, "[draft] external drafter ready: %s (ngl=%d n_ctx=%d vocab=%d)\n", path, spec.draft_ngl, n_ctx,
                 n_draft);
    return true;
}

void gpu_engine::draft_history_feed(const BatchRequest & rq) {
    draft_model_state & dm = draft_model;
    for (int32_t i = 0; i < rq.n_tokens; ++i) {
        if (dm.seq == -1) {
            dm.seq = rq.seq_id[i];
        } else if (rq.seq_id[i] != dm.seq) {
            continue;
        }
        const int32_t p = rq.pos[i];
        if (draft_paused && i < static_cast<int32_t>(rq.n_generated.size()) && rq.n_generated[i] == 0) {
            // A new request: the drafter starts over from the mirrored history.
            draft_paused = false;
            dm.pos       = 0;
            llama_memory_clear(llama_get_memory(dm.ctx), true);
        }
        if (p == 0) {
            dm.history.clear();
            dm.pos = 0;
            llama_memory_clear(llama_get_memory(dm.ctx), true);
        }
        if (p > static_cast<int32_t>(dm.history.size())) {
            continue;
        }
        if (p == static_cast<int32_t>(dm.history.size())) {
            dm.history.push_back(rq.token[i]);
        } else if (dm.history[static_cast<size_t>(p)] != rq.token[i]) {
            dm.history[static_cast<size_t>(p)] = rq.token[i];
            // What the drafter decoded from here on no longer mirrors the target.
            dm.pos = std::min(dm.pos, p);
        }
    }
}

void gpu_engine::draft_model_draft(std::vector<int32_t> & out, int32_t anchor, int32_t p, int32_t n) {
    out.clear();
    draft_model_state & dm = draft_model;
    if (!dm.ctx || n < 1 || draft_disabled || draft_paused || p < 0 || static_cast<int32_t>(dm.history.size()) < p) {
        return;
    }
    dm.history.resize(static_cast<size_t>(p));
    dm.history.push_back(anchor);
    llama_memory_t dmem = llama_get_memory(dm.ctx);

    // The drafter must decode the anchor itself: one that already stands
    // beyond p (a window that was never committed) steps back to p first, or
    // starts over when its memory cannot be cut there.
    if (dm.pos > p) {
        if (llama_memory_seq_rm(dmem, 0, p, -1)) {
            dm.pos = p;
        } else {
            llama_memory_clear(dmem, true);
            dm.pos = 0;
        }
    }
    // The anchor's row must fit the drafter's context; a longer sequence goes
    // on without drafts, as when a decode fails.
    const int32_t n_ctx = static_cast<int32_t>(llama_n_ctx(dm.ctx));
    if (p >= n_ctx) {
        std::fprintf(stderr,
                     "[draft] position %d is beyond the drafter's context of %d \u2014 no drafts for the rest of this "
                     "request\n",
                     p, n_ctx);
        draft_paused = true;
        return;
    }
    const int32_t piece = draft_rows(dm.ctx);
    int32_t       rows  = 0;
    {
        // Anything the drafter holds from dm.pos on is stale.
        llama_memory_seq_rm(dmem, 0, dm.pos, -1);
        while (dm.pos <= p) {
            common_batch_clear(dm.batch);
            for (int32_t i = 0; i < piece && dm.pos + i <= p; ++i) {
                common_batch_add(dm.batch, dm.history[static_cast<size_t>(dm.pos + i)], dm.pos + i, { 0 },
                                 dm.pos + i == p);
            }
            rows = dm.batch.n_tokens;
            if (llama_decode(dm.ctx, dm.batch) != 0) {
                std::fprintf(stderr,
                             "[draft] catch-up decode failed at pos %d \u2014 no drafts for the rest of this request\n",
                             dm.pos);
                draft_paused = true;
                return;
            }
            dm.pos += rows;
        }
        dm.pos = p + 1;
    }
    if (!orvex_recurrent_snapshot(dm.ctx, &dm.snapshot)) {
        draft_disabled = true;
        return;
    }
    int32_t c = drafter_token(dm.ctx, rows - 1, dm.n_vocab);
    if (env_rules::is_set("ORVEX_DRAFT_DBG", env) && dm.dbg_calls < 12) {
        dm.dbg_calls++;
        std::fprintf(stderr, "[draft-dbg] pos0=%d dpos_=%d hist=%zu caught_up=%d | tail:", p, dm.pos, dm.history.size(),
                     dm.pos == p + 1 ? 1 : 0);
        const size_t h = dm.history.size();
        for (size_t i = h > 4 ? h - 4 : 0; i < h; ++i) {
            std::fprintf(stderr, " [%zu]=%d", i, dm.history[i]);
        }
        std::fprintf(stderr, " | last=%d d0=%d\n", anchor, c);
    }
    const llama_vocab * vocab = llama_model_get_vocab(dm.model);
    // Each draft but the last is decoded at p + 1 + j: as many as the context
    // has rows left.
    n = std::min(n, n_ctx - p);
    for (int32_t j = 0; j < n && c >= 0; ++j) {
        if (llama_vocab_is_eog(vocab, c)) {
            break;
        }
        out.push_back(c);
        if (static_cast<int32_t>(out.size()) >= n) {
            break;
        }
        common_batch_clear(dm.batch);
        common_batch_add(dm.batch, c, p + 1 + j, { 0 }, true);
        if (llama_decode(dm.ctx, dm.batch) != 0) {
            break;
        }
        c = drafter_token(dm.ctx, 0, dm.n_vocab);
    }
}

void gpu_engine::draft_model_commit(const std::vector<int32_t> & tokens, int32_t p) {
    draft_model_state & dm = draft_model;
    if (!dm.ctx || draft_disabled || draft_paused || tokens.empty()) {
        return;
    }
    orvex_recurrent_restore(dm.ctx, &dm.snapshot, p + 1);
    llama_memory_seq_rm(llama_get_memory(dm.ctx), 0, p + 1, -1);
    dm.pos              = p + 1;
    const int32_t count = static_cast<int32_t>(tokens.size());
    // The replay is one decode: what it leaves out (beyond a batch, or beyond
    // the context) the next catch-up decodes, or finds too long.
    const int32_t room = static_cast<int32_t>(llama_n_ctx(dm.ctx)) - (p + 1);
    if (count > 1 && room > 0) {
        const int32_t rows = std::min({ count - 1, draft_rows(dm.ctx), room });
        common_batch_clear(dm.batch);
        for (int32_t i = 0; i < rows; ++i) {
            common_batch_add(dm.batch, tokens[static_cast<size_t>(i)], p + 1 + i, { 0 }, i == count - 2);
        }
        if (llama_decode(dm.ctx, dm.batch) != 0) {
            std::fprintf(stderr, "[draft] commit replay failed \u2014 no drafts for the rest of this request\n");
            draft_paused = true;
            return;
        }
        dm.pos += rows;
    }
    dm.history.resize(std::min(dm.history.size(), static_cast<size_t>(p) + 1));
    dm.history.insert(dm.history.end(), tokens.begin(), tokens.end());
}

}  // namespace quellix
