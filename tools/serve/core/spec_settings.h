// Speculative-decoding switches and the engine-step switches that go with them.
//
// The first table is read once by a static initialiser before main, so that a
// variable the process sets for itself later does not reach it; the second is
// read at first use. Both go through pure parsing functions that take any
// lookup (tests pass a table of values). Numbers parse like atoi/atof, so text
// that is not a number reads as 0. For a pair of names, the first is used
// whenever it is set at all (even empty), the second only when the first is
// unset.
#pragma once

#include "env_rules.h"

#include <cstdint>
#include <map>
#include <string>

namespace quellix {

struct spec_settings {
    bool        mtp             = false;  // ORVEX_MTP
    bool        replayssm       = false;  // ORVEX_REPLAYSSM
    int32_t     ngram_pad       = 0;      // ORVEX_MTP_NGRAM_PAD | ORVEX_NGRAM_PAD
    int32_t     ngram_minlen    = 0;      // ORVEX_MTP_NGRAM_MINLEN | ORVEX_NGRAM_MIN_CHAIN
    int32_t     ngram_maxlen    = 24;     // ORVEX_MTP_NGRAM_MAXLEN | ORVEX_NGRAM_MAX_CHAIN
    int32_t     ngram_adapt     = 0;      // ORVEX_MTP_NGRAM_ADAPT | ORVEX_NGRAM_ADAPT
    int32_t     ngram_minobs    = 5;      // ORVEX_MTP_NGRAM_MINOBS | ORVEX_NGRAM_MIN_OBS; below 2 -> 1
    float       ngram_decay     = 1.0f;   // ORVEX_MTP_NGRAM_DECAY | ORVEX_NGRAM_DECAY; outside (0, 1] -> 1
    int32_t     ngram_stride    = 0;      // ORVEX_MTP_NGRAM_STRIDE | ORVEX_NGRAM_STRIDE; negative -> 0
    int32_t     ngram_only      = 0;      // ORVEX_MTP_NGRAM_ONLY | ORVEX_NGRAM_ONLY
    int32_t     ngram_draft     = 0;      // ORVEX_MTP_NGRAM | ORVEX_NGRAM_DRAFT
    int32_t     ngram_min_match = 3;      // ORVEX_MTP_NGRAM_MIN | ORVEX_NGRAM_MIN_MATCH; below 2 -> 1
    int32_t     ngram_win       = 2048;   // ORVEX_MTP_NGRAM_WIN; 64 or less -> 64
    float       conf_tau        = 0.0f;   // ORVEX_MTP_CONF_TAU
    float       margin_tau      = 0.0f;   // ORVEX_MTP_MARGIN_TAU
    bool        margin_dbg      = false;  // ORVEX_MTP_MARGIN_DBG (flag)
    int32_t     draft_n         = 1;      // ORVEX_MTP_DRAFT_N; above 32 -> 32, below 2 -> 1
    std::string logit_dump;               // ORVEX_LOGIT_DUMP; empty: none
    std::string draft_model;              // ORVEX_DRAFT_MODEL; empty: none
    int32_t     draft_ngl = 99;           // ORVEX_DRAFT_NGL
    int32_t     draft_ctx = -1;           // ORVEX_DRAFT_CTX; unset or below 0: the slot's context
};

// Values read at first use (each getter below keeps its own once-read value).
struct spec_first_use {
    int32_t mtp_loop_limit     = 3;      // ORVEX_MTP_LOOP; above 64 -> 64, below 2 -> 1
    bool    loop_fullonly      = false;  // ORVEX_MTP_LOOP_FULLONLY (flag)
    int32_t mtp_conf_min       = 1;      // ORVEX_MTP_CONF_MIN; negative -> 0
    int32_t mtp_win_stats      = 0;      // ORVEX_MTP_WIN_STATS
    bool    win_log            = false;  // ORVEX_MTP_WIN_LOG (flag)
    bool    conf_log           = false;  // ORVEX_MTP_CONF_LOG (flag)
    bool    no_snap            = false;  // ORVEX_MTP_NO_SNAP (flag, only with ORVEX_REPLAYSSM on)
    bool    replayssm_fullonly = false;  // ORVEX_REPLAYSSM_FULLONLY (flag)
    bool    argmax_check       = false;  // ORVEX_MTP_ARGMAX_CHECK (flag)
    bool    triggerless        = true;   // ORVEX_MTP_TRIGGERLESS: unset = on, else non-zero
    bool    kv_hash            = false;  // ORVEX_MTP_KV_HASH: exactly "1"
};

spec_settings parse_spec_settings(const env_rules::lookup_fn & env);
spec_settings parse_spec_settings(const std::map<std::string, std::string> & values);
// `replayssm` is the ORVEX_REPLAYSSM decision of the static table (ORVEX_MTP_NO_SNAP
// is only looked at when it is on).
spec_first_use parse_spec_first_use(const env_rules::lookup_fn & env, bool replayssm);
spec_first_use parse_spec_first_use(const std::map<std::string, std::string> & values, bool replayssm);

// A lookup over a table of values (absent names are unset).
env_rules::lookup_fn map_lookup(const std::map<std::string, std::string> & values);

// The process's values, read from the environment before main.
const spec_settings & engine_env_config();

// First-use getters.
int32_t mtp_loop_limit();
bool    mtp_loop_fullonly();
int32_t mtp_conf_min();
int32_t mtp_win_stats();
bool    mtp_win_log();
bool    mtp_conf_log();
bool    mtp_no_snap();
bool    replayssm_fullonly();
bool    mtp_argmax_check();
bool    mtp_triggerless();
bool    mtp_kv_hash();
// All first-use values at once (each read on its first call, as above).
spec_first_use spec_first_use_values();

}  // namespace quellix
