// The layer-skip road: the target drafts with its first layers only, on a copy
// of its sequence (sequence 1), then verifies the drafts with every layer in
// one batch on sequence 0.
//
// The current token is decoded once per step: at the head of the drafting
// rows on the copy, and at the head of the verification batch on sequence 0,
// both at the position right after what sequence 0 holds.
#include "roads.h"
#include "run_debug.h"
#include "run_text.h"
#include "utf8_text.h"

#include "orvex_hw.h"

#include <algorithm>
#include <cstdio>

namespace {

int32_t decode_rows(llama_context * ctx, const llama_token * toks, int32_t n, llama_pos p, llama_seq_id seq) {
    llama_batch b = llama_batch_init(n, 0, 1);
    for (int32_t i = 0; i < n; ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = p + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = seq;
        b.logits[i]    = 1;
    }
    b.n_tokens       = n;
    const int32_t rc = llama_decode(ctx, b);
    llama_batch_free(b);
    return rc;
}

// The road's own emission: with --json into its own text, else the turn's.
struct skip_output {
    const road_turn & t;
    bool              json;
    std::string       text;

    void emit(llama_token tok) {
        if (!json) {
            t.emit(tok);
            return;
        }
        char          buf[128];
        const int32_t n = llama_token_to_piece(t.vocab, tok, buf, sizeof(buf), 0, true);
        if (n > 0) {
            text.append(buf, (size_t) n);
        }
    }
};

}  // namespace

road_result run_layer_skip_road(const road_turn & t, const layer_skip_params & p) {
    road_result   r;
    const int32_t n_layer = llama_model_n_layer(t.model);
    const int32_t d       = n_layer - p.skip;
    if (d < 2) {
        run_debug("[self-spec] Error: --self-spec-skip %d leaves only %d layers (need >=2)\n", p.skip, d);
        r.refused = "a layer skip of " + std::to_string(p.skip) + " leaves fewer than 2 of the model's " +
                    std::to_string(n_layer) + " layers to draft with (--ds may be at most " +
                    std::to_string(std::max(n_layer - 2, 0)) + ")";
        return r;
    }
    run_debug("[self-spec] Layer-skip mode: %d/%d layers for draft, M=%d\n", d, n_layer, p.m);

    llama_sampler * greedy = llama_sampler_init_greedy();
    llama_memory_t  mem    = llama_get_memory(t.ctx);
    // Drafting needs a second sequence to copy into.
    const bool               can_draft = mem != nullptr && llama_n_seq_max(t.ctx) >= 2;
    const int32_t            cap       = draft_cap(p.m, (int32_t) llama_n_batch(t.ctx));
    const int32_t            n_ctx     = (int32_t) llama_n_ctx_seq(t.ctx);
    const int32_t            piece     = road_verify_pieces(t, "self-spec");
    skip_output              out{ t, p.json, {} };
    llama_token              tok = road_open_turn(t, r, [&out](llama_token x) { out.emit(x); });
    std::vector<llama_token> rows;

    while (!llama_vocab_is_eog(t.vocab, tok) && r.n < t.n_predict) {
        out.emit(tok);
        r.n++;
        const llama_pos pos = road_next_pos(t.ctx);

        rows.assign(1, tok);
        const int32_t room = std::min({ cap, n_ctx - (int32_t) pos - 1, t.n_predict - r.n });
        if (can_draft && room >= 1) {
            orvex_pipeline_set_layer_range(0, d);
            llama_memory_seq_cp(mem, 0, 1, 0, -1);
            llama_token in = tok;
            for (int32_t j = 0; j < room; ++j) {
                if (decode_rows(t.ctx, &in, 1, pos + j, 1) != 0) {
                    break;
                }
                in = llama_sampler_sample(greedy, t.ctx, -1);
                rows.push_back(in);
                if (llama_vocab_is_eog(t.vocab, in)) {
                    break;
                }
            }
            llama_memory_seq_rm(mem, 1, -1, -1);
            orvex_pipeline_clear_layer_range();
        }

        const int32_t k     = (int32_t) rows.size() - 1;
        bool          ended = false;
        if (road_decode_verify(
                t, r, tok, rows.data() + 1, k, pos, piece, tok, ended, [&out](llama_token x) { out.emit(x); },
                [](const llama_batch &) {}) < 0 ||
            ended) {
            break;
        }
    }

    run_debug("\n[self-spec] %d drafted, %d accepted (%.1f%% acceptance)\n", r.drafted, r.accepted,
              r.drafted > 0 ? 100.0 * r.accepted / r.drafted : 0.0);
    llama_sampler_free(greedy);
    if (p.json) {
        // Valid UTF-8: a character cut by a token's end never stands as a
        // lone byte.
        fputs(reduced_json_line(utf8_repaired(out.text), r.n).c_str(), stdout);
        r.json_printed = true;
    }
    return r;
}
