// The draft-model road: a second model, loaded for the turn, drafts tokens
// through the common library's draft-simple speculator; the target verifies
// each step's drafts in one batch and keeps what its own sampler chain agrees
// with.
//
// The draft context mirrors the target's sequence: it is primed with the
// target's history and then fed every batch the target decodes (process),
// after dropping whatever it held from that batch's first position on.
#include "roads.h"
#include "run_debug.h"

#include "model_path.h"
#include "utf8_text.h"
#include "orvex_ext.h"
#include "orvex_hw.h"

#include "common.h"
#include "log.h"
#include "speculative.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// Owns the three handles and frees them in reverse order of creation, since the speculator uses
// the context and the context uses the model. Every early return of run_draft_model_road relies on
// this destructor. Pass it by reference: an implicit copy would free the same handles twice.
struct draft_handles {
    llama_model *        model = nullptr;
    llama_context *      ctx   = nullptr;
    common_speculative * spec  = nullptr;

    ~draft_handles() {
        common_speculative_free(spec);
        if (ctx) {
            llama_free(ctx);
        }
        if (model) {
            llama_model_free(model);
        }
    }
};

// Brings the draft context's sequence to hold exactly what the target holds
// before position p, then decodes the batch into it.
bool mirror_batch(draft_handles & d, const llama_batch & b, llama_pos p) {
    // The end position -1 means "to the end", so everything from p on goes before the batch writes
    // the same positions again.
    llama_memory_seq_rm(llama_get_memory(d.ctx), 0, p, -1);
    return common_speculative_process(d.spec, b);
}

// Decodes the history into the draft context in chunks of at most n_batch tokens, each token at
// its own index as position. With 1200 tokens and n_batch 512 the chunks are 0-511, 512-1023 and
// 1024-1199. The first chunk that fails ends the loop and gives false; an empty history decodes
// nothing and gives true. The batch is freed either way.
bool prime(draft_handles & d, const std::vector<llama_token> & history) {
    const int32_t n_batch = (int32_t) llama_n_batch(d.ctx);
    llama_batch   b       = llama_batch_init(n_batch, 0, 1);
    bool          ok      = true;
    for (size_t i = 0; ok && i < history.size(); i += (size_t) n_batch) {
        common_batch_clear(b);
        const size_t end = std::min(history.size(), i + (size_t) n_batch);
        for (size_t j = i; j < end; ++j) {
            common_batch_add(b, history[j], (llama_pos) j, { 0 }, false);
        }
        ok = common_speculative_process(d.spec, b);
    }
    llama_batch_free(b);
    return ok;
}

}  // namespace

// The two type lists only choose which debug line is written; the row count returned is the one
// orvex_verify_piece_rows gave, in both cases.
int32_t road_verify_pieces(const road_turn & t, const char * tag) {
    const int32_t     piece    = orvex_verify_piece_rows(t.model);
    const std::string multirow = orvex_multirow_weight_types(t.model);
    const std::string repacked = orvex_repacked_weight_types(t.model);
    if (!multirow.empty()) {
        run_debug("[%s] verify rows may round otherwise than the plain road's one-row decodes (multi-row kernels for "
                  "%s): the text can leave the plain road's where two tokens nearly tie\n",
                  tag, multirow.c_str());
    } else {
        // With no repacked types the three inserted texts are all empty. The string built for the
        // last one is a temporary that lives until the whole call expression ends, so its c_str()
        // is still valid while the line is formatted.
        run_debug("[%s] verify rows computed as the plain road's one-row decodes compute them%s%s%s (attention over "
                  "512 cached tokens or more may round otherwise)\n",
                  tag, repacked.empty() ? "" : " (repacked ", repacked.c_str(),
                  repacked.empty() ? "" : (", " + std::to_string(piece) + " rows per decode)").c_str());
    }
    return piece;
}

int32_t draft_cap(int32_t requested, int32_t n_batch) {
    // One row is left for the token that precedes the drafts. A request of 16 with n_batch 8 gives
    // 7, a request of 4 with n_batch 512 stays 4, and a negative request gives 0, which turns
    // drafting off.
    return std::max(0, std::min(requested, n_batch - 1));
}

// Each return before the loop sets r.refused: an ambiguous or unknown name, a model that does not
// load, or a speculator that cannot be set up. Once the loop runs, a failure only ends the turn,
// and r keeps the counts reached so far.
road_result run_draft_model_road(const road_turn & t, const draft_road_params & p) {
    road_result r;

    std::string path;
    try {
        const model_lookup found = look_up_model(p.draft);
        if (!found.several.empty()) {
            std::vector<std::string> names;
            for (const std::string & n : found.several) {
                names.push_back(terminal_text(n));  // file names reach the terminal escaped
            }
            r.refused = "draft model '" + p.draft + "' matches more than one model (" + model_name_list(names) +
                        "): name the one to use in full";
            return r;
        }
        path = found.path;
    } catch (const std::exception &) {
        // A file-system error during the lookup is answered like a missing model: the empty path
        // leads to the refusal below.
        path.clear();
    }
    if (path.empty()) {
        run_debug("[draft] Draft model not found: %s\n", p.draft.c_str());
        r.refused = "draft model '" + p.draft + "' not found";
        return r;
    }

    draft_handles      d;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers       = p.model_gpu_layers;
    d.model               = llama_model_load_from_file(path.c_str(), mp);
    if (d.model == nullptr) {
        run_debug("[draft] Failed to load draft model\n");
        r.refused = "draft model '" + p.draft + "' could not be loaded" + (path != p.draft ? " (" + path + ")" : "");
        return r;
    }

    llama_context_params cp = llama_context_default_params();
    // Context and batch sizes follow the target's because the target's own batches are replayed
    // here at the same positions.
    cp.n_ctx                = llama_n_ctx(t.ctx);
    cp.n_batch              = llama_n_batch(t.ctx);
    cp.n_threads            = llama_n_threads(t.ctx);
    cp.n_threads_batch      = llama_n_threads_batch(t.ctx);
    if (p.flash_attn) {
        cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    }
    d.ctx = llama_init_from_model(d.model, cp);

    const int32_t cap = draft_cap(p.draft_n, (int32_t) llama_n_batch(t.ctx));

    // The common library reports through its own log: keep it to errors (its
    // informational lines would go to standard output).
    common_log_set_verbosity_thold(LOG_LEVEL_ERROR);
    common_params_speculative sp;
    sp.types         = { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE };
    // The speculator is given at least 1 even when cap is 0; can_draft is false then, so it is
    // never asked to draft.
    sp.draft.n_max   = std::max(1, cap);
    sp.draft.ctx_tgt = t.ctx;
    sp.draft.ctx_dft = d.ctx;
    // Holds the reason for a null d.ctx. It is replaced once a context exists, so the single check
    // of d.spec below words both failures correctly.
    std::string why  = "no context could be created for it";
    if (d.ctx != nullptr) {
        // Its reasons for refusing a draft come back as our own line below.
        common_log_set_verbosity_thold(LOG_LEVEL_OUTPUT);
        why = "its vocabulary differs from the model's";
        try {
            d.spec = common_speculative_init(sp, 1);
        } catch (const std::exception &) {
            d.spec = nullptr;  // the library's compatibility check
        }
        common_log_set_verbosity_thold(LOG_LEVEL_ERROR);
    }
    if (d.spec == nullptr) {
        run_debug("[draft] Failed to init speculative context (incompatible vocab?)\n");
        r.refused = "draft model '" + p.draft + "' cannot draft for this model: " + why;
        return r;
    }

    run_debug("[draft] Speculative decoding: draft=%s, n=%d\n", p.draft.c_str(), cap);
    common_speculative_begin(d.spec, 0, p.history);
    std::vector<llama_token> tokens    = p.history;
    // Testing cap first saves decoding the history when no draft could be used. A failed prime
    // does not end the road: the loop goes on without drafts, one decoded token per step.
    const bool               can_draft = cap >= 1 && prime(d, p.history);

    llama_memory_t           mem   = llama_get_memory(t.ctx);
    const int32_t            n_ctx = (int32_t) llama_n_ctx_seq(t.ctx);
    const int32_t            piece = road_verify_pieces(t, "draft");
    llama_token              id    = road_open_turn(t, r, t.emit);
    std::vector<llama_token> drafts;

    // The token is tested before it is emitted, so an end-of-generation token stops the loop
    // without reaching the output.
    while (r.n < t.n_predict && !llama_vocab_is_eog(t.vocab, id)) {
        t.emit(id);
        tokens.push_back(id);
        r.n++;
        // The position id is about to take, one past the target's last. Without a memory object it
        // comes from tokens, where id is already the last entry, hence the minus 1.
        const llama_pos pos = mem ? llama_memory_seq_pos_max(mem, 0) + 1 : (llama_pos) tokens.size() - 1;

        drafts.clear();
        // Drafts beyond the turn's limit or the context's end would be thrown away.
        const int32_t room = std::min({ cap, n_ctx - (int32_t) pos - 1, t.n_predict - r.n });
        // With cap 8, n_ctx 4096, pos 4090 and 20 tokens still allowed, room is 5, since id itself
        // takes position 4090. Below 1, drafts stays empty and the step verifies id alone.
        if (can_draft && room >= 1) {
            // The last mirrored batch included drafts the target may have rejected. If it covered
            // positions 10-14 and only two of its four drafts held, pos is now 13 and positions 13
            // and 14 must go before drafting.
            llama_memory_seq_rm(llama_get_memory(d.ctx), 0, pos, -1);
            common_speculative_draft_params & dp = common_speculative_get_draft_params(d.spec, 0);
            dp.drafting                          = true;
            dp.n_max                             = room;
            dp.n_past                            = pos;
            dp.id_last                           = id;
            dp.prompt                            = &tokens;
            dp.result                            = &drafts;
            common_speculative_draft(d.spec);
            // Keeps the step within room even if the speculator returns more than n_max.
            if ((int32_t) drafts.size() > room) {
                drafts.resize(room);
            }
        }

        bool          ended   = false;
        const int32_t matched = road_decode_verify(
            t, r, id, drafts.data(), (int32_t) drafts.size(), pos, piece, id, ended,
            [&](llama_token tok) {
                t.emit(tok);
                tokens.push_back(tok);
            },
            [&](const llama_batch & b) {
                // Without drafting nothing reads the draft context again, so it need not follow
                // the target.
                if (can_draft) {
                    mirror_batch(d, b, b.pos[0]);
                }
            });
        if (matched < 0) {
            break;
        }
        // The speculator hears of an outcome only after a step that had drafts to judge.
        if (!drafts.empty()) {
            common_speculative_accept(d.spec, 0, (uint16_t) matched);
        }
        if (ended) {
            break;
        }
    }

    run_debug("\n[draft] %d drafted, %d accepted (%.1f%% acceptance)\n", r.drafted, r.accepted,
              r.drafted > 0 ? 100.0 * r.accepted / r.drafted : 0.0);
    return r;
}
