/*
 * Turns environment variables into two tables of switches, with the parsing kept apart from the
 * moment of reading. The parsers see the environment only through a lookup function, so a map can
 * replace the process's variables. `engine_env_config` stores the whole first table once, and its
 * `replayssm` value is passed into the parse of the second. The second table is not stored whole:
 * each getter parses it on its own first call and keeps one field, and `spec_first_use_values`
 * gathers those kept fields.
 */
#include "spec_settings.h"

#include <cstdlib>
#include <cstring>

namespace quellix {

namespace {

using env_rules::lookup_fn;

// The first name whenever it is set at all, else the second.
const char * pick(const char * first, const char * second, const lookup_fn & env) {
    // Gives back a name, not a value, so the parser looks it up again. When neither is set, the
    // second name goes on together with the default.
    return env(first) ? first : second;
}

int32_t int_pair(const char * first, const char * second, int32_t dflt, const lookup_fn & env) {
    return env_rules::int_or(pick(first, second, env), dflt, env);
}

float real_pair(const char * first, const char * second, float dflt, const lookup_fn & env) {
    return static_cast<float>(env_rules::double_or(pick(first, second, env), dflt, env));
}

// Static initialiser: the table is read before main and kept.
[[maybe_unused]] const bool g_read_before_main = (engine_env_config(), true);

}  // namespace

// The lambda holds its own copy of the map, so the caller's may be destroyed. The returned
// pointers lead into that copy and must not outlive the lookup.
env_rules::lookup_fn map_lookup(const std::map<std::string, std::string> & values) {
    return [values](const char * name) -> const char * {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}

spec_settings parse_spec_settings(const lookup_fn & env) {
    spec_settings s;
    s.mtp          = env_rules::is_non_zero("ORVEX_MTP", env);
    s.replayssm    = env_rules::is_non_zero("ORVEX_REPLAYSSM", env);
    s.ngram_pad    = int_pair("ORVEX_MTP_NGRAM_PAD", "ORVEX_NGRAM_PAD", 0, env);
    s.ngram_minlen = int_pair("ORVEX_MTP_NGRAM_MINLEN", "ORVEX_NGRAM_MIN_CHAIN", 0, env);
    // Not clamped: zero or a negative value lifts the cap, and the lookups then ask for `draft_n`
    // tokens.
    s.ngram_maxlen = int_pair("ORVEX_MTP_NGRAM_MAXLEN", "ORVEX_NGRAM_MAX_CHAIN", 24, env);
    s.ngram_adapt  = int_pair("ORVEX_MTP_NGRAM_ADAPT", "ORVEX_NGRAM_ADAPT", 0, env);

    s.ngram_minobs = int_pair("ORVEX_MTP_NGRAM_MINOBS", "ORVEX_NGRAM_MIN_OBS", 5, env);
    if (s.ngram_minobs < 2) {
        s.ngram_minobs = 1;
    }
    s.ngram_decay = real_pair("ORVEX_MTP_NGRAM_DECAY", "ORVEX_NGRAM_DECAY", 1.0f, env);
    // Written as a negated range so that NaN, which fails both comparisons, also becomes 1. A
    // factor of 0 would wipe the statistics at each decay.
    if (!(s.ngram_decay > 0.0f && s.ngram_decay <= 1.0f)) {
        s.ngram_decay = 1.0f;
    }
    s.ngram_stride = int_pair("ORVEX_MTP_NGRAM_STRIDE", "ORVEX_NGRAM_STRIDE", 0, env);
    // Zero has a meaning of its own: `ngram_route` queues proposals only at exactly 0 and
    // `ngram_append` only from 1 up, so a negative stride would queue none.
    if (s.ngram_stride < 0) {
        s.ngram_stride = 0;
    }
    s.ngram_only      = int_pair("ORVEX_MTP_NGRAM_ONLY", "ORVEX_NGRAM_ONLY", 0, env);
    s.ngram_draft     = int_pair("ORVEX_MTP_NGRAM", "ORVEX_NGRAM_DRAFT", 0, env);
    s.ngram_min_match = int_pair("ORVEX_MTP_NGRAM_MIN", "ORVEX_NGRAM_MIN_MATCH", 3, env);
    // The floor of 1 matters to routing, which marks a rejected proposal with a match of 0 and
    // expects that to fall below this minimum.
    if (s.ngram_min_match < 2) {
        s.ngram_min_match = 1;
    }
    s.ngram_win = env_rules::int_or("ORVEX_MTP_NGRAM_WIN", 2048, env);
    // The floor also protects the trim in `ngram_append`, where a negative window cast to size_t
    // would become huge.
    if (s.ngram_win <= 64) {
        s.ngram_win = 64;
    }
    s.conf_tau   = static_cast<float>(env_rules::double_or("ORVEX_MTP_CONF_TAU", 0.0, env));
    s.margin_tau = static_cast<float>(env_rules::double_or("ORVEX_MTP_MARGIN_TAU", 0.0, env));
    s.margin_dbg = env_rules::is_non_zero("ORVEX_MTP_MARGIN_DBG", env);
    s.draft_n    = env_rules::int_or("ORVEX_MTP_DRAFT_N", 1, env);
    // The upper limit equals `k_max_len`, the longest length the routing record keeps yields for.
    // The lower one keeps the lookup length positive when `ngram_maxlen` sets no cap.
    if (s.draft_n > 32) {
        s.draft_n = 32;
    } else if (s.draft_n < 2) {
        s.draft_n = 1;
    }
    s.logit_dump  = env_rules::string_or("ORVEX_LOGIT_DUMP", "", env);
    s.draft_model = env_rules::string_or("ORVEX_DRAFT_MODEL", "", env);
    s.draft_ngl   = env_rules::int_or("ORVEX_DRAFT_NGL", 99, env);
    s.draft_ctx   = env_rules::int_or("ORVEX_DRAFT_CTX", -1, env);
    // The hybrid-prefix checkpoint map is created alongside these values once
    // checkpoints exist in this build.
    return s;
}

spec_settings parse_spec_settings(const std::map<std::string, std::string> & values) {
    return parse_spec_settings(map_lookup(values));
}

spec_first_use parse_spec_first_use(const lookup_fn & env, bool replayssm) {
    spec_first_use f;
    f.mtp_loop_limit = env_rules::int_or("ORVEX_MTP_LOOP", 3, env);
    // Text that is not a number reads as 0 and ends up as 1, not as the default 3; 100 becomes 64.
    if (f.mtp_loop_limit > 64) {
        f.mtp_loop_limit = 64;
    } else if (f.mtp_loop_limit < 2) {
        f.mtp_loop_limit = 1;
    }
    f.loop_fullonly = env_rules::is_non_zero("ORVEX_MTP_LOOP_FULLONLY", env);
    f.mtp_conf_min  = env_rules::int_or("ORVEX_MTP_CONF_MIN", 1, env);
    if (f.mtp_conf_min < 0) {
        f.mtp_conf_min = 0;
    }
    f.mtp_win_stats      = env_rules::int_or("ORVEX_MTP_WIN_STATS", 0, env);
    f.win_log            = env_rules::is_non_zero("ORVEX_MTP_WIN_LOG", env);
    f.conf_log           = env_rules::is_non_zero("ORVEX_MTP_CONF_LOG", env);
    f.no_snap            = replayssm && env_rules::is_non_zero("ORVEX_MTP_NO_SNAP", env);
    f.replayssm_fullonly = env_rules::is_non_zero("ORVEX_REPLAYSSM_FULLONLY", env);
    f.argmax_check       = env_rules::is_non_zero("ORVEX_MTP_ARGMAX_CHECK", env);
    f.triggerless        = env_rules::is_unset_or_non_zero("ORVEX_MTP_TRIGGERLESS", env);
    const char * kv      = env("ORVEX_MTP_KV_HASH");
    // The null test must come first, as strcmp may not be given null. Values such as 2 or 01 leave
    // this off, unlike the non-zero flags above.
    f.kv_hash            = kv && std::strcmp(kv, "1") == 0;
    return f;
}

spec_first_use parse_spec_first_use(const std::map<std::string, std::string> & values, bool replayssm) {
    return parse_spec_first_use(map_lookup(values), replayssm);
}

const spec_settings & engine_env_config() {
    // A function-local static is built on the first call, so a static initialiser elsewhere that
    // gets here earlier still receives a complete table.
    static const spec_settings s = parse_spec_settings(env_rules::process_lookup);
    return s;
}

namespace {
// Parses the whole second table on each call; the getters limit that to once each.
spec_first_use first_use_now() {
    return parse_spec_first_use(env_rules::process_lookup, engine_env_config().replayssm);
}
}  // namespace

// Each expansion has its own static, so each getter freezes its value at its own first call. Two
// getters first called at different times can reflect different states of the environment.
#define QUELLIX_FIRST_USE(type, getter, field)       \
    type getter() {                                  \
        static const type v = first_use_now().field; \
        return v;                                    \
    }

// The last argument names the field, which may differ from the getter. A new value needs the
// field, its parse line, an entry here, the declaration and a line in `spec_first_use_values`.
QUELLIX_FIRST_USE(int32_t, mtp_loop_limit, mtp_loop_limit)
QUELLIX_FIRST_USE(bool, mtp_loop_fullonly, loop_fullonly)
QUELLIX_FIRST_USE(int32_t, mtp_conf_min, mtp_conf_min)
QUELLIX_FIRST_USE(int32_t, mtp_win_stats, mtp_win_stats)
QUELLIX_FIRST_USE(bool, mtp_win_log, win_log)
QUELLIX_FIRST_USE(bool, mtp_conf_log, conf_log)
QUELLIX_FIRST_USE(bool, mtp_no_snap, no_snap)
QUELLIX_FIRST_USE(bool, replayssm_fullonly, replayssm_fullonly)
QUELLIX_FIRST_USE(bool, mtp_argmax_check, argmax_check)
QUELLIX_FIRST_USE(bool, mtp_triggerless, triggerless)
QUELLIX_FIRST_USE(bool, mtp_kv_hash, kv_hash)

#undef QUELLIX_FIRST_USE

spec_first_use spec_first_use_values() {
    // Goes through the getters rather than a fresh parse, so the result agrees with what earlier
    // callers saw. It also freezes the values not read until now.
    spec_first_use f;
    f.mtp_loop_limit     = mtp_loop_limit();
    f.loop_fullonly      = mtp_loop_fullonly();
    f.mtp_conf_min       = mtp_conf_min();
    f.mtp_win_stats      = mtp_win_stats();
    f.win_log            = mtp_win_log();
    f.conf_log           = mtp_conf_log();
    f.no_snap            = mtp_no_snap();
    f.replayssm_fullonly = replayssm_fullonly();
    f.argmax_check       = mtp_argmax_check();
    f.triggerless        = mtp_triggerless();
    f.kv_hash            = mtp_kv_hash();
    return f;
}

}  // namespace quellix
