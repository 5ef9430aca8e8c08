// Speculative decode modes over plain decoding: each round drafts on sequence
// 0 with one-token decodes (self-speculation with the optimizer's draft expert
// count), removes those positions again and verifies the drafts (in one
// batch, or in pieces of rows over repacked weights) with the caller's
// sampler chain, so the kept tokens are exactly what the chain picks token by
// token. The routing of the rows the round keeps is recorded with the
// optimizer.
#include "moe_internal.h"
#include "orvex_ext.h"
#include "orvex_spec.h"
#include "spec_round.h"

#include <algorithm>

namespace {

llama_token argmax_last(llama_context * ctx, const llama_vocab * vocab) {
    const float * logits  = llama_get_logits_ith(ctx, -1);
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    if (logits == nullptr || n_vocab < 1) {
        return -1;
    }
    return (llama_token) (std::max_element(logits, logits + n_vocab) - logits);
}

// One row at an explicit position of sequence 0, with logits.
int32_t decode_one(llama_context * ctx, llama_token tok, llama_pos pos) {
    llama_batch b    = llama_batch_init(1, 0, 1);
    b.token[0]       = tok;
    b.pos[0]         = pos;
    b.n_seq_id[0]    = 1;
    b.seq_id[0][0]   = 0;
    b.logits[0]      = 1;
    b.n_tokens       = 1;
    const int32_t rc = llama_decode(ctx, b);
    llama_batch_free(b);
    return rc;
}

bool can_roll_back(llama_context * ctx) {
    const llama_model * model = llama_get_model(ctx);
    return llama_get_memory(ctx) != nullptr && !llama_model_is_recurrent(model) && !llama_model_is_hybrid(model);
}

}  // namespace

int32_t orvex_spec_round(llama_context * ctx, llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                         llama_pos n_past, int32_t n_draft, std::vector<llama_token> & out, orvex_spec_stats * stats) {
    return orvex_ext::spec_round(ctx, chain, vocab, last, n_past, n_draft, out, stats, nullptr, false);
}

namespace orvex_ext {

int32_t spec_round(llama_context * ctx, llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                   llama_pos n_past, int32_t n_draft, std::vector<llama_token> & out, orvex_spec_stats * stats,
                   orvex_moe_optimizer * opt, bool draft_experts) {
    out.clear();
    if (ctx == nullptr || chain == nullptr || vocab == nullptr || n_past < 0) {
        return -1;
    }
    // The verify batch holds `last` and the drafts: it must fit the context's
    // batch and the positions left in the sequence.
    const int32_t batch_room = (int32_t) llama_n_batch(ctx) - 1;
    const int32_t seq_room   = (int32_t) llama_n_ctx_seq(ctx) - (int32_t) n_past - 1;
    n_draft                  = std::min({ n_draft, batch_room, seq_room });
    if (!can_roll_back(ctx)) {
        n_draft = 0;
    }

    std::vector<llama_token> drafts;
    llama_token              cur = last;
    if (draft_experts && n_draft > 0) {
        optimizer_begin_draft(opt);
    }
    for (int32_t j = 0; j < n_draft; ++j) {
        if (decode_one(ctx, cur, n_past + j) != 0) {
            break;
        }
        const llama_token d = argmax_last(ctx, vocab);
        if (d < 0) {
            break;
        }
        drafts.push_back(d);
        if (llama_vocab_is_eog(vocab, d)) {
            break;
        }
        cur = d;
    }
    if (draft_experts && n_draft > 0) {
        optimizer_end_draft(opt);
    }
    if (n_draft > 0 && !llama_memory_seq_rm(llama_get_memory(ctx), 0, n_past, -1)) {
        return -1;
    }

    if (drafts.empty()) {
        if (decode_one(ctx, last, n_past) != 0) {
            return -1;
        }
        optimizer_record_rows(opt, 1);
        out.push_back(llama_sampler_sample(chain, ctx, -1));
        if (stats) {
            stats->rounds++;
        }
        return 1;
    }

    // The rows (`last`, then the drafts) are verified in pieces where the
    // model's weights are repacked (a batch of four rows or more takes a
    // kernel that rounds otherwise than a one-row decode), each piece checked
    // before the next is decoded; else in one batch.
    const int32_t k       = (int32_t) drafts.size();
    const int32_t rows    = k + 1;
    const int32_t piece   = orvex_verify_piece_rows(llama_get_model(ctx));
    int32_t       matched = 0;
    bool          ended   = false;
    bool          stop    = false;
    llama_batch   b       = llama_batch_init(rows, 0, 1);
    for (int32_t done = 0; done < rows && !stop;) {
        const int32_t n = piece > 0 ? std::min(piece, rows - done) : rows - done;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = done + i;
            b.token[i]      = j == 0 ? last : drafts[j - 1];
            b.pos[i]        = n_past + j;
            b.n_seq_id[i]   = 1;
            b.seq_id[i][0]  = 0;
            b.logits[i]     = 1;
        }
        b.n_tokens = n;
        if (llama_decode(ctx, b) != 0) {
            llama_batch_free(b);
            return -1;
        }
        for (int32_t i = 0; i < n; ++i) {
            const int32_t     j = done + i;
            const llama_token t = llama_sampler_sample(chain, ctx, i);
            out.push_back(t);
            if (j == k) {
                break;  // every draft matched: the row after them
            }
            if (t != drafts[j]) {
                stop = true;
                break;
            }
            ++matched;
            if (llama_vocab_is_eog(vocab, t)) {
                ended = stop = true;
                break;
            }
        }
        done += n;
    }
    llama_batch_free(b);
    // Keep `last` and every kept token but the final one, which the next round
    // decodes; those rows are the round's decoded tokens.
    llama_memory_seq_rm(llama_get_memory(ctx), 0, n_past + (llama_pos) out.size(), -1);
    optimizer_record_rows(opt, std::min((int32_t) out.size(), k + 1));
    if (stats) {
        stats->rounds++;
        stats->drafted += k;
        stats->accepted += matched;
    }
    return (int32_t) out.size();
}

}  // namespace orvex_ext
