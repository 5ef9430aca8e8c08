// The choice of a turn's decode road, and the plain road: sample, emit,
// decode one token at a time (through the dense layer pipeline when there is
// one), with the routing record and router diagnostics after every token.
#include "run_state.h"

#include <algorithm>

// The tests run in order of precedence, so the first match wins: a draft model with skip 2 still
// gives draft_model. The three library modes need both their active flag and their state's enabled
// flag; with one of them unset, the choice falls through to the next test and at last to plain.
road_kind choose_road(const run_ctx & rc) {
    if (!rc.opts.draft.empty()) {
        return road_kind::draft_model;
    }
    if (rc.skip >= 1) {
        return road_kind::layer_skip;
    }
    if (rc.twotier_active && rc.twotier.enabled) {
        return road_kind::two_tier;
    }
    if (rc.cached_spec_active && rc.cached_spec.enabled) {
        // A cached-spec run with cached_spec_m of 1 takes the LUT-direct road; any other value,
        // such as 4, takes the cached-spec road.
        return rc.cached_spec_m == 1 ? road_kind::lut_direct : road_kind::cached_spec;
    }
    if (rc.self_spec_active && rc.self_spec.enabled) {
        return road_kind::self_spec;
    }
    return road_kind::plain;
}

// There is no default case: a road_kind added without a case here would run nothing and leave ts
// as it was.
void drive_road(road_kind k, run_ctx & rc, turn_state & ts) {
    switch (k) {
        case road_kind::plain:
            road_plain(rc, ts);
            break;
        case road_kind::draft_model:
            road_draft_model(rc, ts);
            break;
        case road_kind::layer_skip:
            road_layer_skip(rc, ts);
            break;
        case road_kind::two_tier:
            road_two_tier(rc, ts);
            break;
        case road_kind::lut_direct:
            road_lut_direct(rc, ts);
            break;
        case road_kind::cached_spec:
            road_cached_spec(rc, ts);
            break;
        case road_kind::self_spec:
            road_self_spec(rc, ts);
            break;
    }
}

namespace {

// One token through the dense layer pipeline's passes; false when a pass
// failed.
bool dense_passes(run_ctx & rc, llama_token token) {
    // Pass 0 decodes the token itself; each later pass takes the hidden vector that the pass
    // before it left, so the passes must run in order.
    const int32_t      passes = orvex_dense_pipeline_n_passes(rc.pipeline);
    const int32_t      n_embd = llama_model_n_embd(rc.model);
    std::vector<float> hidden((size_t) n_embd, 0.0f);
    // Embedding output lets the loop read a pass's hidden vector. A failed pass breaks out instead
    // of returning, so the setting is always turned off again below.
    llama_set_embeddings(rc.ctx, true);
    int32_t done = 0;
    for (int32_t i = 0; i < passes; ++i) {
        orvex_dense_pipeline_prepare_pass(rc.pipeline, rc.model, i);
        llama_context_reset_sched(rc.ctx);
        int rc_decode = 0;
        if (i == 0) {
            rc_decode = llama_decode(rc.ctx, llama_batch_get_one(&token, 1));
        } else {
            // A nonzero n_embd makes the batch hold an embedding row instead of a token id.
            llama_batch b  = llama_batch_init(1, n_embd, 1);
            b.n_tokens     = 1;
            b.pos[0]       = 0;
            b.n_seq_id[0]  = 1;
            b.seq_id[0][0] = 0;
            // With 3 passes, the flag is 0 for pass 1 and 1 for pass 2, the last.
            b.logits[0]    = i == passes - 1;
            std::copy(hidden.begin(), hidden.end(), b.embd);
            rc_decode = llama_decode(rc.ctx, b);
            llama_batch_free(b);
        }
        if (rc_decode == 0 && i < passes - 1) {
            if (const float * out = llama_get_embeddings(rc.ctx)) {
                std::copy(out, out + n_embd, hidden.begin());
            }
        }
        // Runs before the result is checked, so that a prepared pass is also finished when its
        // decode failed.
        orvex_dense_pipeline_finish_pass(rc.pipeline, rc.model, i);
        if (rc_decode != 0) {
            break;
        }
        ++done;
    }
    llama_set_embeddings(rc.ctx, false);
    return done == passes;
}

}  // namespace

void road_plain(run_ctx & rc, turn_state & ts) {
    const run_options & o       = rc.opts;
    const int32_t       limit   = ts.n_predict;
    int32_t             n       = 0;
    llama_token         pending = -1;
    // After a warm-up step its first token is already decoded and the next one
    // sampled: both belong to this turn's output.
    if (rc.warmup.ran) {
        // With a limit of 2 and 3 warm-up tokens, two are emitted and the turn returns below
        // without sampling.
        for (llama_token t : rc.warmup.tokens) {
            if (n >= limit) {
                break;
            }
            emit_token(rc, ts, t, 0.0f);
            ++n;
        }
        if (rc.warmup.next_is_eog || n >= limit) {
            ts.n_generated = n;
            return;
        }
        // Already sampled by the warm-up, so the loop's first round takes it instead of sampling
        // again.
        pending = rc.warmup.next;
    }
    while (n < limit) {
        const llama_token token = pending >= 0 ? pending : llama_sampler_sample(rc.chain, rc.ctx, -1);
        // Back to -1 at once, so that every later round samples from the context.
        pending                 = -1;
        // An end of generation is neither emitted, decoded nor counted.
        if (llama_vocab_is_eog(rc.vocab, token)) {
            break;
        }
        float prob = 0.0f;
        if (o.log_prob || o.json) {
            prob = token_probability(rc, token);
            if (o.log_prob) {
                run_debug("[CONFIDENCE] token=%d prob=%.6f\n", token, prob);
            }
        }
        emit_token(rc, ts, token, prob);

        if (rc.spec.enabled) {
            if (orvex_speculative_decode_token(&rc.spec, rc.opt, rc.ctx, token) != 0) {
                break;
            }
        } else {
            // Prepare and record bracket the decode; a failed decode leaves the loop before
            // record.
            if (rc.opt_moe) {
                orvex_moe_optimizer_prepare(rc.opt);
            }
            if (rc.pipeline) {
                if (!dense_passes(rc, token)) {
                    break;
                }
            } else {
                // llama_batch_get_one takes a pointer to a non-const token, hence the copy.
                llama_token t = token;
                if (llama_decode(rc.ctx, llama_batch_get_one(&t, 1)) != 0) {
                    break;
                }
            }
            if (rc.opt_moe) {
                orvex_moe_optimizer_record(rc.opt);
            }
        }
        // Reached only after a successful decode, on the speculative path too.
        routing_profile_record(rc);
        router_diagnostics(rc, token);
        ++n;
    }
    ts.n_generated = n;
}
