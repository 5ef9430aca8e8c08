// The speculative and LUT-direct decode roads are not in this build yet: a turn
// chosen for one of them is served by the plain road (with a debug line).
#include "run_state.h"

namespace {

void served_by_plain(road_kind k, run_ctx & rc, turn_state & ts) {
    run_debug("[pelloq] %s road not available: plain road\n", road_name(k));
    road_plain(rc, ts);
}

}  // namespace

void road_draft_model(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::draft_model, rc, ts); }
void road_layer_skip(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::layer_skip, rc, ts); }
void road_two_tier(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::two_tier, rc, ts); }
void road_lut_direct(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::lut_direct, rc, ts); }
void road_cached_spec(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::cached_spec, rc, ts); }
void road_self_spec(run_ctx & rc, turn_state & ts) { served_by_plain(road_kind::self_spec, rc, ts); }
