// Speculative-decoding switches: two-name precedence, clamps, read rules.
#include "spec_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using env_map = std::map<std::string, std::string>;
using quellix::parse_spec_first_use;
using quellix::parse_spec_settings;

// An empty map stands for an environment with no switch set, so these are the values a caller gets
// without configuring anything. Changing a default in the parser must be matched here.
TEST(SpecSettings, Defaults) {
    const auto s = parse_spec_settings(env_map{});
    EXPECT_FALSE(s.mtp);
    EXPECT_FALSE(s.replayssm);
    EXPECT_EQ(s.ngram_pad, 0);
    EXPECT_EQ(s.ngram_minlen, 0);
    EXPECT_EQ(s.ngram_maxlen, 24);
    EXPECT_EQ(s.ngram_adapt, 0);
    EXPECT_EQ(s.ngram_minobs, 5);
    // 1.0 is also what a rejected decay falls back to, so a bad value behaves like an unset one.
    EXPECT_FLOAT_EQ(s.ngram_decay, 1.0f);
    EXPECT_EQ(s.ngram_stride, 0);
    EXPECT_EQ(s.ngram_only, 0);
    EXPECT_EQ(s.ngram_draft, 0);
    EXPECT_EQ(s.ngram_min_match, 3);
    EXPECT_EQ(s.ngram_win, 2048);
    EXPECT_FLOAT_EQ(s.conf_tau, 0.0f);
    EXPECT_FLOAT_EQ(s.margin_tau, 0.0f);
    EXPECT_FALSE(s.margin_dbg);
    EXPECT_EQ(s.draft_n, 1);
    EXPECT_EQ(s.logit_dump, "");
    EXPECT_EQ(s.draft_model, "");
    EXPECT_EQ(s.draft_ngl, 99);
    EXPECT_EQ(s.draft_ctx, -1);  // the slot's context

    // The second argument is the replayssm setting, passed in by the caller instead of being read
    // from the map; it only matters for no_snap.
    const auto f = parse_spec_first_use(env_map{}, false);
    EXPECT_EQ(f.mtp_loop_limit, 3);
    EXPECT_EQ(f.mtp_conf_min, 1);
    EXPECT_EQ(f.mtp_win_stats, 0);
    EXPECT_TRUE(f.triggerless);
    EXPECT_FALSE(f.kv_hash);
    EXPECT_FALSE(f.no_snap);
}

// One integer switch per row: the values given and the value read.
TEST(SpecSettings, IntegerTable) {
    // A row sets its own map and checks one field, so the other fields of the result go unchecked.
    struct row {
        env_map      env;
        const char * field;
        int          want;
    };
    // Maps a row's short label to the parsed field, so fields of different types fit one table;
    // the bool mtp converts to 0 or 1.
    auto get = [](const quellix::spec_settings & s, const std::string & f) -> int {
        if (f == "min_match")
            return s.ngram_min_match;
        if (f == "draft_n")
            return s.draft_n;
        if (f == "minobs")
            return s.ngram_minobs;
        if (f == "stride")
            return s.ngram_stride;
        if (f == "win")
            return s.ngram_win;
        if (f == "maxlen")
            return s.ngram_maxlen;
        if (f == "draft")
            return s.ngram_draft;
        if (f == "mtp")
            return s.mtp;
        if (f == "ctx")
            return s.draft_ctx;
        // No row expects -999, so a label misspelled in the table fails its comparison instead of
        // passing unnoticed.
        return -999;
    };
    // A value that is set but not numeric reads as 0, not as the default: "abc" gives maxlen 0,
    // neither the default 24 nor the 9 under the second name. Leading blanks and trailing text are
    // ignored, so " 12xyz" gives 12. Clamping follows the read: draft_n stays within 1 to 32 (-5
    // becomes 1, 100 becomes 32), minobs is at least 1, stride at least 0, and win at least 64,
    // with 65 kept as it is.
    const row rows[] = {
        // The first name wins whenever it is set, even empty; empty reads 0, clamped to 1.
        { { { "ORVEX_MTP_NGRAM_MIN", "" }, { "ORVEX_NGRAM_MIN_MATCH", "3" } }, "min_match", 1 },
        { { { "ORVEX_NGRAM_MIN_MATCH", "2" } }, "min_match", 2 },
        { { { "ORVEX_MTP_NGRAM_MIN", "2" }, { "ORVEX_NGRAM_MIN_MATCH", "3" } }, "min_match", 2 },
        { { { "ORVEX_MTP_NGRAM_MAXLEN", "abc" }, { "ORVEX_NGRAM_MAX_CHAIN", "9" } }, "maxlen", 0 },
        { { { "ORVEX_NGRAM_MAX_CHAIN", "9" } }, "maxlen", 9 },
        { { { "ORVEX_NGRAM_DRAFT", "1" } }, "draft", 1 },
        { { { "ORVEX_MTP_NGRAM", "0" }, { "ORVEX_NGRAM_DRAFT", "1" } }, "draft", 0 },
        { { { "ORVEX_MTP_DRAFT_N", "0" } }, "draft_n", 1 },
        { { { "ORVEX_MTP_DRAFT_N", "-5" } }, "draft_n", 1 },
        { { { "ORVEX_MTP_DRAFT_N", "100" } }, "draft_n", 32 },
        { { { "ORVEX_MTP_DRAFT_N", "7" } }, "draft_n", 7 },
        { { { "ORVEX_MTP_DRAFT_N", " 12xyz" } }, "draft_n", 12 },
        { { { "ORVEX_MTP_NGRAM_MINOBS", "0" } }, "minobs", 1 },
        { { { "ORVEX_NGRAM_MIN_OBS", "2" } }, "minobs", 2 },
        { { { "ORVEX_MTP_NGRAM_STRIDE", "-3" } }, "stride", 0 },
        { { { "ORVEX_MTP_NGRAM_WIN", "10" } }, "win", 64 },
        { { { "ORVEX_MTP_NGRAM_WIN", "64" } }, "win", 64 },
        { { { "ORVEX_MTP_NGRAM_WIN", "65" } }, "win", 65 },
        { { { "ORVEX_MTP", "yes" } }, "mtp", 0 },
        { { { "ORVEX_MTP", "2" } }, "mtp", 1 },
        { { { "ORVEX_DRAFT_CTX", "" } }, "ctx", 0 },
    };
    // The loop must bind by reference: the row number is the distance from the start of the array,
    // which a copy would not give.
    for (const row & r : rows) {
        EXPECT_EQ(get(parse_spec_settings(r.env), r.field), r.want) << r.field << " row " << (&r - rows);
    }
}

TEST(SpecSettings, DecayClamp) {
    // Values outside the range above 0 up to 1 are replaced by 1.0, not moved to the nearest
    // bound: "-0.2" gives 1.0, not 0. "x" reads as 0 and so takes the same path.
    for (const char * v : { "1.5", "0", "-0.2", "x" }) {
        EXPECT_FLOAT_EQ(parse_spec_settings(env_map{ { "ORVEX_MTP_NGRAM_DECAY", v } }).ngram_decay, 1.0f) << v;
    }
    // 0.9 has no exact binary form, hence the comparison that tolerates a few units of rounding.
    EXPECT_FLOAT_EQ(parse_spec_settings(env_map{ { "ORVEX_MTP_NGRAM_DECAY", "0.9" } }).ngram_decay, 0.9f);
    // The second name works for the decay too when the first is absent.
    EXPECT_FLOAT_EQ(parse_spec_settings(env_map{ { "ORVEX_NGRAM_DECAY", "0.5" } }).ngram_decay, 0.5f);
}

TEST(SpecSettings, PathsAndFlags) {
    const auto s = parse_spec_settings(env_map{
        { "ORVEX_LOGIT_DUMP", "/tmp/x.bin" }, { "ORVEX_MTP_MARGIN_DBG", "" }, { "ORVEX_MTP_CONF_TAU", "0.25" } });
    EXPECT_EQ(s.logit_dump, "/tmp/x.bin");
    EXPECT_FALSE(s.margin_dbg);
    EXPECT_FLOAT_EQ(s.conf_tau, 0.25f);
    // Any nonzero number turns this flag on, unlike kv_hash in the first-use table, which takes
    // only 1.
    EXPECT_TRUE(parse_spec_settings(env_map{ { "ORVEX_MTP_MARGIN_DBG", "3" } }).margin_dbg);
}

TEST(SpecSettings, FirstUseTable) {
    // The initialisers below are positional, so the field order matters: env and replayssm are
    // inputs, the rest are expected results.
    struct row {
        env_map env;
        bool    replayssm;
        int     loop, conf_min;
        bool    triggerless, kv_hash, no_snap;
    };
    // The loop limit is held within 1 to 64 (1000 becomes 64, 0 becomes 1) and conf_min is at
    // least 0, so -4 becomes 0. The flags differ in how they read numbers: triggerless is on for
    // 5, while kv_hash is on for 1 but off for 2. The last two rows share one map and differ in
    // replayssm alone: NO_SNAP=1 takes effect only when that is true.
    const row rows[] = {
        { {}, false, 3, 1, true, false, false },
        { { { "ORVEX_MTP_LOOP", "1000" } }, false, 64, 1, true, false, false },
        { { { "ORVEX_MTP_LOOP", "1" } }, false, 1, 1, true, false, false },
        { { { "ORVEX_MTP_LOOP", "0" } }, false, 1, 1, true, false, false },
        { { { "ORVEX_MTP_CONF_MIN", "-4" } }, false, 3, 0, true, false, false },
        { { { "ORVEX_MTP_TRIGGERLESS", "0" } }, false, 3, 1, false, false, false },
        { { { "ORVEX_MTP_TRIGGERLESS", "" } }, false, 3, 1, false, false, false },
        { { { "ORVEX_MTP_TRIGGERLESS", "5" } }, false, 3, 1, true, false, false },
        { { { "ORVEX_MTP_KV_HASH", "true" } }, false, 3, 1, true, false, false },
        { { { "ORVEX_MTP_KV_HASH", "2" } }, false, 3, 1, true, false, false },
        { { { "ORVEX_MTP_KV_HASH", "1" } }, false, 3, 1, true, true, false },
        { { { "ORVEX_MTP_NO_SNAP", "1" } }, false, 3, 1, true, false, false },
        { { { "ORVEX_MTP_NO_SNAP", "1" } }, true, 3, 1, true, false, true },
    };
    for (const row & r : rows) {
        // All five results are checked for each row, so a switch that disturbs another field is
        // caught as well.
        const auto f = parse_spec_first_use(r.env, r.replayssm);
        const auto i = &r - rows;
        EXPECT_EQ(f.mtp_loop_limit, r.loop) << i;
        EXPECT_EQ(f.mtp_conf_min, r.conf_min) << i;
        EXPECT_EQ(f.triggerless, r.triggerless) << i;
        EXPECT_EQ(f.kv_hash, r.kv_hash) << i;
        EXPECT_EQ(f.no_snap, r.no_snap) << i;
    }
}

}  // namespace
