// The turn's hand-over to the roads that draft with a model (draft-model,
// layer-skip), and the roads whose library modes are not wired to the run yet
// (two-tier, LUT-direct, cached-spec, self-spec): a turn chosen for one of
// those is served by the plain road, with a debug line.
#include "roads.h"
#include "run_state.h"

namespace {

void served_by_plain(road_kind k, run_ctx & rc, turn_state & ts) {
    run_debug("[pelloq] %s road not available: plain road\n", road_name(k));
    road_plain(rc, ts);
}

// The turn's handles for a road. A warm-up token already decoded is emitted
// here first (the road samples afresh after it), and counts against n_predict.
road_turn turn_for_road(run_ctx & rc, turn_state & ts, int32_t & n_warm) {
    n_warm = 0;
    if (rc.warmup_ran) {
        for (llama_token t : warmup_tokens) {
            if (n_warm >= rc.opts.n_predict) {
                break;
            }
            emit_token(rc, ts, t, 0.0f);
            ++n_warm;
        }
    }
    road_turn t;
    t.model     = rc.model;
    t.ctx       = rc.ctx;
    t.vocab     = rc.vocab;
    t.chain     = rc.chain;
    t.n_predict = rc.opts.n_predict - n_warm;
    t.emit      = [&rc, &ts](llama_token tok) { emit_token(rc, ts, tok, 0.0f); };
    t.flush     = [] { fflush(stdout); };
    return t;
}

}  // namespace

void road_draft_model(run_ctx & rc, turn_state & ts) {
    int32_t             n_warm = 0;
    const road_turn     t      = turn_for_road(rc, ts, n_warm);
    draft_road_params   p;
    p.draft            = rc.opts.draft;
    p.draft_n          = rc.opts.draft_n;
    p.model_gpu_layers = rc.model_gpu_layers;
    p.flash_attn       = rc.opts.flash_attn;
    p.history          = ts.prompt_tokens;
    if (rc.warmup_ran) {
        p.history.insert(p.history.end(), warmup_tokens.begin(), warmup_tokens.end());
    }
    const road_result r = t.n_predict > 0 ? run_draft_model_road(t, p) : road_result{};
    ts.n_generated      = n_warm + r.n;
}

void road_layer_skip(run_ctx & rc, turn_state & ts) {
    int32_t           n_warm = 0;
    const road_turn   t      = turn_for_road(rc, ts, n_warm);
    layer_skip_params p;
    p.skip = rc.skip;
    p.m    = rc.skip_m;
    p.json = rc.opts.json;
    const road_result r = t.n_predict > 0 ? run_layer_skip_road(t, p) : road_result{};
    ts.n_generated      = n_warm + r.n;
    ts.json_printed     = r.json_printed;
}

void road_two_tier(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::two_tier, rc, ts); }
void road_lut_direct(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::lut_direct, rc, ts); }
void road_cached_spec(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::cached_spec, rc, ts); }
void road_self_spec(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::self_spec, rc, ts); }
