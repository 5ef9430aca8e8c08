// State of the speculative windows that outlives one window call: the one-way
// switch-off, the running totals behind the statistics lines and the periodic
// sums that restart when their line is printed, plus what a verification
// reports back to the window loop.
//
// One record lives in the engine and is touched by the main thread only (the
// engine step and the windows it runs), so nothing here is locked.
#pragma once

#include "spec_ngram.h"

#include <cstdint>
#include <vector>

namespace quellix {

// How one verified window ended.
enum class verify_outcome {
    accepted,         // n drafts kept, bonus token known, cache holds anchor + n drafts
    snapshot_failed,  // nothing decoded; windows are now off for good
    verify_failed,    // rolled back to the window's first position
    bonus_unusable,   // rolled back; the call ends
    relay_failed,     // rolled back; the window is not committed
};

struct verify_report {
    verify_outcome outcome      = verify_outcome::verify_failed;
    int32_t        n_accepted   = 0;
    int32_t        bonus        = -1;
    int64_t        t_snap_end   = 0;  // us timestamps of the phase ends
    int64_t        t_verify_end = 0;
    int64_t        t_accept_end = 0;
    int64_t        t_fold_end   = 0;
};

struct spec_window_state {
    bool windows_disabled = false;  // set once the recurrent snapshot failed

    // Running totals, never reset.
    int64_t windows = 0, drafted = 0, accepted = 0, full_windows = 0;
    int64_t folds = 0, refused_folds = 0, relays = 0;
    int64_t argmax_compared = 0, argmax_mismatch = 0;
    int64_t acc_dbg_windows = 0;  // windows described by the acceptance detail lines
    int64_t verifies        = 0;
    int64_t calls           = 0;

    // Debug sums (ORVEX_MTP_DBG).
    double  dbg_draft_ms = 0, dbg_snap_ms = 0, dbg_verify_ms = 0, dbg_window_wall_ms = 0;
    int64_t dbg_window_wall_n = 0, dbg_timed_windows = 0, dbg_partial = 0;
    double  dbg_vdec_ms = 0, dbg_vpre_ms = 0;
    int64_t dbg_vdec_n   = 0;
    double  dbg_relay_ms = 0, dbg_fold_ms = 0;
    int64_t pos_verified[32] = {}, pos_accepted[32] = {};
    int64_t chain_windows[8] = {}, chain_d1[8] = {};

    // Per-call sums of ORVEX_MTP_WIN_STATS (every 16 calls).
    int64_t call_n       = 0;
    double  call_windows = 0, call_tokens = 0, call_ms = 0, call_gaps_ms = 0;
    int64_t last_call_end_us = 0;
    double  pre_loop_ms_sum  = 0;
    int64_t pre_loop_calls   = 0;

    // Per-window sums of ORVEX_MTP_WIN_STATS (every N windows).
    int64_t win_n       = 0;
    double  win_drafted = 0, win_accepted = 0;
    int64_t win_hist[9] = {};
    double  ph_pre = 0, ph_draft = 0, ph_verify = 0, ph_accept = 0, ph_fold = 0, ph_post = 0;
    double  top_to_top_ms = 0;
    int64_t top_to_top_n = 0, slow_n = 0;
    double  slow_ms = 0;

    // Head confidence of the current window (ORVEX_MTP_CONF_TAU).
    std::vector<float> conf_list;
    float              conf_product = 1.0f;
    int64_t            margin_cuts = 0, margin_chain_sum = 0;

    // N-gram route counters.
    bool    ngram_settings_printed = false;
    bool    ngram_desync_warned    = false;
    int64_t ng_windows = 0, ng_route_windows = 0, ng_route_accepted = 0, ng_route_drafts = 0, ng_short = 0;
    int64_t ng_head_windows = 0, ng_head_accepted = 0;
};

}  // namespace quellix
