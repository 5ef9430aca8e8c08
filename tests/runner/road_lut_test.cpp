// The LUT-direct road's repair checks over a scripted decoder: each check's
// arithmetic as a table, and the loop's order, limits and corrections.
#include "run/road_lut.h"
#include "run/road_lut.h"

#include "orvex_hw.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr llama_token EOG = 999;

// A decoder whose answers come from scripts. Unscripted decodes return the
// token after prev (prev + 1); pieces are " w<id>" unless set; tokenize splits
// text by the longest known piece, so a token whose piece is the join of two
// others makes SPACING-FIX see a mismatch.
struct scripted_decoder : lut_decoder {
    std::deque<llama_token>            decodes;  // next decode results
    std::deque<float>                  margins;  // margin after each decode (default 1)
    std::deque<int32_t>                reloads;  // reload results (default 0)
    std::deque<llama_token>            resyncs;  // resync results (default prev + 100)
    std::map<llama_token, std::string> pieces;
    llama_token                        first      = 1;  // sample()
    float                              cur_margin = 1.0f;
    std::vector<std::string>           log;  // calls, in order
    std::vector<llama_token>           emitted;

    void        begin() override { log.push_back("begin"); }
    void        end() override { log.push_back("end"); }
    llama_token sample() override { return first; }

    llama_token decode(llama_token prev) override {
        log.push_back("decode " + std::to_string(prev));
        cur_margin = margins.empty() ? 1.0f : margins.front();
        if (!margins.empty()) {
            margins.pop_front();
        }
        if (decodes.empty()) {
            return prev + 1;
        }
        const llama_token t = decodes.front();
        decodes.pop_front();
        return t;
    }
    float   margin() override { return cur_margin; }
    float   profile_quality() override { return 0.0f; }
    int32_t reload() override {
        log.push_back("reload");
        if (reloads.empty()) {
            return 0;
        }
        const int32_t r = reloads.front();
        reloads.pop_front();
        return r;
    }
    void drop_last() override { log.push_back("drop"); }
    bool resync(llama_token prev, llama_token & next, const char * tag) override {
        log.push_back(std::string("resync ") + tag);
        if (resyncs.empty()) {
            next = prev + 100;
        } else {
            next = resyncs.front();
            resyncs.pop_front();
        }
        return true;
    }
    bool        is_eog(llama_token t) override { return t == EOG; }
    std::string piece(llama_token t) override {
        auto it = pieces.find(t);
        return it != pieces.end() ? it->second : " w" + std::to_string(t);
    }
    std::vector<llama_token> tokenize(const std::string & text, int32_t max_tokens) override {
        std::vector<llama_token> out;
        size_t                   i = 0;
        while (i < text.size()) {
            llama_token best = -1;
            size_t      len  = 0;
            for (llama_token t = 0; t < 1200; ++t) {
                const std::string p = piece(t);
                if (p.size() > len && text.compare(i, p.size(), p) == 0) {
                    best = t;
                    len  = p.size();
                }
            }
            if (best < 0) {
                return {};
            }
            out.push_back(best);
            i += len;
        }
        if ((int32_t) out.size() > max_tokens) {
            return {};
        }
        return out;
    }
    void emit(llama_token t) override {
        emitted.push_back(t);
        log.push_back("emit " + std::to_string(t));
    }

    int count(const std::string & call) const {
        int n = 0;
        for (const auto & l : log) {
            n += l == call;
        }
        return n;
    }
};

struct debug_off {
    bool saved = g_orvex_debug;
    explicit debug_off(bool on = false) { g_orvex_debug = on; }
    ~debug_off() { g_orvex_debug = saved; }
};

lut_turn turn(int32_t n_predict) {
    lut_turn t;
    t.n_predict    = n_predict;
    t.last_decoded = 0;
    return t;
}

}  // namespace

// ---- the checks' arithmetic --------------------------------------------------------

TEST(LutChecks, WordPieceTable) {
    const struct {
        const char * piece;
        bool         word;
    } rows[] = {
        { " the", true }, { "the", true }, { "ab", true },     { "  ", true },  { "\tX", true },        { ", ", false },
        { "a", false },   { "", false },   { " it's", false }, { "x1", false }, { "\xc3\xa9t", false },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(lut_is_word_piece(r.piece), r.word) << "'" << r.piece << "'";
    }
}

TEST(LutChecks, ConfidenceCounterAndThreshold) {
    // low, low, high, low, low with conf_run 3: 1, 2, 1, 2, 3.
    const float th        = 0.3f;
    const float margins[] = { 0.1f, 0.1f, 0.9f, 0.1f, 0.1f };
    const int   want[]    = { 1, 2, 1, 2, 3 };
    int32_t     c         = 0;
    for (int i = 0; i < 5; ++i) {
        c = lut_conf_counter(c, margins[i], th);
        EXPECT_EQ(c, want[i]) << i;
    }
    EXPECT_EQ(lut_conf_counter(0, 0.9f, th), 0);  // never below 0
    EXPECT_EQ(lut_conf_counter(2, 0.3f, th), 1);  // equal to the threshold is not low

    const struct {
        float q, want;
    } rows[] = { { 0.0f, 0.3f }, { -1.0f, 0.3f }, { 0.3f, 0.3f }, { 0.9f, 0.3f }, { 0.15f, 0.6f }, { 0.01f, 1.8f } };
    for (const auto & r : rows) {
        EXPECT_NEAR(lut_conf_threshold(0.3f, r.q), r.want, 1e-5) << "q=" << r.q;
    }
}

TEST(LutChecks, ReloadClockBacksOffAndResets) {
    lut_reload_clock clock;
    lut_reload_clock_start(clock, 0);
    EXPECT_EQ(clock.base, 0);
    EXPECT_FALSE(lut_reload_due(clock, 20));

    lut_reload_clock_start(clock, 20);
    EXPECT_EQ(clock.base, 20);
    EXPECT_TRUE(lut_reload_due(clock, 20));
    EXPECT_FALSE(lut_reload_due(clock, 30));
    lut_reload_clock_after(clock, 0);  // failed at 20: next at 40
    EXPECT_EQ(clock.interval, 40);
    EXPECT_FALSE(lut_reload_due(clock, 60));
    lut_reload_clock_after(clock, 0);  // failed at 40: next at 80
    EXPECT_EQ(clock.interval, 80);
    lut_reload_clock_after(clock, 0);  // never beyond 4 x base
    EXPECT_EQ(clock.interval, 80);
    lut_reload_clock_after(clock, 3);  // a reload that loaded: back to base
    EXPECT_EQ(clock.interval, 20);

    lut_reload_clock_start(clock, 50);  // once set, the base stays
    EXPECT_EQ(clock.base, 20);
}

TEST(LutChecks, RepeatWindowBounds) {
    // 16 tokens: the last four are compared with windows starting at 0..8.
    auto history = [](size_t n, size_t copy_at) {
        std::vector<llama_token> h(n);
        for (size_t i = 0; i < n; ++i) {
            h[i] = (llama_token) (100 + i);
        }
        for (size_t j = 0; j < 4; ++j) {
            h[copy_at + j] = h[n - 4 + j];
        }
        return h;
    };
    EXPECT_TRUE(repeats_recent_window(history(16, 0), 16));
    EXPECT_TRUE(repeats_recent_window(history(16, 8), 16));
    EXPECT_FALSE(repeats_recent_window(history(16, 9), 16));
    EXPECT_FALSE(repeats_recent_window(history(15, 0), 16));  // too short
    // Longer histories look back 104 tokens at most.
    EXPECT_TRUE(repeats_recent_window(history(120, 16), 16));
    EXPECT_FALSE(repeats_recent_window(history(120, 15), 16));
    // The cached-spec road's bound is 20.
    EXPECT_FALSE(repeats_recent_window(history(19, 0), 20));
    EXPECT_TRUE(repeats_recent_window(history(20, 0), 20));
}

// ---- the loop ------------------------------------------------------------------------

TEST(LutRoad, PlainRunEmitsNPredictAndLeavesDraftMode) {
    debug_off        d;
    scripted_decoder dec;
    lut_settings     s;
    lut_reload_clock clock;
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, turn(5)), 5);
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2, 3, 4, 5 }));
    EXPECT_EQ(dec.log.front(), "begin");
    EXPECT_EQ(dec.log.back(), "end");
}

TEST(LutRoad, WarmupTokensFirstThenWarmupNext) {
    debug_off        d;
    scripted_decoder dec;
    lut_settings     s;
    lut_reload_clock clock;
    lut_turn         t = turn(4);
    t.warmup_tokens    = { 40 };
    t.warmup_next      = 41;
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, t), 4);
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 40, 41, 42, 43 }));
}

TEST(LutRoad, DecodeFailureEndsAfterCountingTheEmittedToken) {
    debug_off        d;
    scripted_decoder dec;
    dec.decodes = { 2, -1 };
    lut_settings     s;
    lut_reload_clock clock;
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, turn(10)), 2);
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2 }));
}

TEST(LutRoad, EosVerifyRetriesThenEnds) {
    // Three false ends with two retries allowed: the third ends the turn.
    debug_off        d;
    scripted_decoder dec;
    dec.decodes = { EOG, EOG, EOG };
    dec.resyncs = { 10, 20 };
    lut_settings s;
    s.eos_verify      = true;
    s.eos_max_retries = 2;
    lut_reload_clock clock;
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, turn(50)), 3);
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 10, 20 }));
    EXPECT_EQ(dec.count("resync EOS-VERIFY"), 2);

    // Without the allowance the first end stands; a resync that still gives
    // the end of generation ends it too.
    scripted_decoder off;
    off.decodes  = { EOG };
    s.eos_verify = false;
    EXPECT_EQ(run_lut_direct_road(off, s, clock, turn(50)), 1);
    EXPECT_EQ(off.count("resync EOS-VERIFY"), 0);

    scripted_decoder still;
    still.decodes = { EOG };
    still.resyncs = { EOG };
    s.eos_verify  = true;
    EXPECT_EQ(run_lut_direct_road(still, s, clock, turn(50)), 1);
    EXPECT_EQ(still.count("resync EOS-VERIFY"), 1);
}

TEST(LutRoad, SpacingFixLineWithoutDebugAndCorrection) {
    debug_off        d;  // the SPACING-FIX lines are written all the same
    scripted_decoder dec;
    // Token 7's piece joins those of 6 and 7' so that "... w6" + "x" reads
    // back differently: tokens 1..6 have their own pieces, token 7 is "x",
    // and "w6x" is one known token (500).
    dec.pieces[7]   = "x";
    dec.pieces[500] = " w6x";
    dec.reloads     = { 2 };                    // the reload at the mismatch loads experts
    dec.decodes     = { 2, 3, 4, 5, 6, 7, 8 };  // the 6th decode (of 6) gives 7, the re-decode gives 8
    lut_settings s;
    s.check_min_tokens = 0;
    lut_reload_clock clock;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, turn(7)), 7);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[SPACING-FIX] t=6 prev=' w6' cur='x' loaded=2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[SPACING-FIX] corrected tok 7 → 8\n"), std::string::npos) << err;
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2, 3, 4, 5, 6, 8 }));
    EXPECT_EQ(dec.count("drop"), 1);
}

TEST(LutRoad, SpacingFixMismatchWithoutReloadKeepsToken) {
    debug_off        d;
    scripted_decoder dec;
    dec.pieces[7]   = "x";
    dec.pieces[500] = " w6x";
    lut_settings     s;
    lut_reload_clock clock;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lut_direct_road(dec, s, clock, turn(7)), 7);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("loaded=0"), std::string::npos);
    EXPECT_EQ(err.find("corrected"), std::string::npos);
    EXPECT_EQ(dec.emitted.back(), 7);
    EXPECT_EQ(dec.count("drop"), 0);
}

TEST(LutRoad, RepeatedWordTable) {
    // prev and next the same token: a word piece reloads (and re-decodes when
    // something was loaded); a piece with punctuation goes on to the other
    // checks.
    const struct {
        const char * piece;
        bool         reloads;
    } rows[] = { { " the", true }, { ", ", false }, { "a", false } };
    for (const auto & r : rows) {
        debug_off        d;
        scripted_decoder dec;
        dec.pieces[3] = r.piece;
        dec.decodes   = { 2, 3, 3, 9 };  // 3 follows 3, then the re-decode gives 9
        dec.reloads   = { 1 };
        lut_settings     s;
        lut_reload_clock clock;
        run_lut_direct_road(dec, s, clock, turn(4));
        EXPECT_EQ(dec.count("reload"), r.reloads ? 1 : 0) << r.piece;
        if (r.reloads) {
            EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2, 3, 9 })) << r.piece;
        } else {
            EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2, 3, 3 })) << r.piece;
        }
    }
}

TEST(LutRoad, CheckMinTokensHoldsBackTheFirstChecks) {
    // With check_min_tokens 5, a repeated word among the first five emitted
    // tokens is left alone; the same repeat later is checked.
    debug_off        d;
    scripted_decoder dec;
    dec.pieces[3] = " the";
    dec.pieces[8] = " cat";
    dec.decodes   = { 2, 3, 3, 4, 5, 6, 7, 8, 8 };
    dec.reloads   = { 0, 0 };
    lut_settings s;
    s.check_min_tokens = 5;
    lut_reload_clock clock;
    run_lut_direct_road(dec, s, clock, turn(9));
    EXPECT_EQ(dec.count("reload"), 1);  // only the repeat of " cat" (k = 8)

    // CONF-CHECK is held back the same way: five low margins do not count.
    scripted_decoder low;
    low.margins      = std::deque<float>(12, 0.0f);
    s.conf_threshold = 0.3f;
    s.conf_run       = 3;
    run_lut_direct_road(low, s, clock, turn(10));
    // Counting starts at k = 5: the third low margin (k = 8) resyncs.
    ASSERT_EQ(low.count("resync CONF-CHECK"), 1);
    EXPECT_EQ(low.emitted.size(), 10u);
    EXPECT_EQ(low.emitted[8], 108);  // the resync's pick after token 8
}

TEST(LutRoad, ConfCheckResyncsOnTheFifthToken) {
    debug_off        d(true);
    scripted_decoder dec;
    dec.margins = { 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f };
    lut_settings s;
    s.conf_threshold = 0.3f;
    s.conf_run       = 3;
    lut_reload_clock clock;
    testing::internal::CaptureStderr();
    run_lut_direct_road(dec, s, clock, turn(6));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dec.count("resync CONF-CHECK"), 1);
    EXPECT_NE(err.find("[CONF-CHECK] Low confidence (3 tokens, margin=0.10)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[CONF-CHECK] Corrected: LUT=6 → cpu-moe=105\n"), std::string::npos) << err;
    EXPECT_EQ(dec.emitted, (std::vector<llama_token>{ 1, 2, 3, 4, 5, 105 }));
}

TEST(LutRoad, RepCheckReloadsOrResyncsAndForgets) {
    // 1 2 3 4 then the same four again and again: the 16th token closes a
    // repeat of a window at 0..8.
    for (const bool cpu_offload : { false, true }) {
        debug_off        d;
        scripted_decoder dec;
        for (int i = 0; i < 40; ++i) {
            dec.decodes.push_back((llama_token) (1 + (i + 1) % 4));
        }
        lut_settings s;
        s.cpu_offload      = cpu_offload;
        s.check_min_tokens = 1000;  // nothing but REP-CHECK and the reload clock
        lut_reload_clock clock;
        run_lut_direct_road(dec, s, clock, turn(20));
        if (cpu_offload) {
            // After the resync the history starts again: the next repeat needs
            // 16 more tokens, beyond this turn.
            EXPECT_EQ(dec.count("resync REP-CHECK"), 1);
            EXPECT_EQ(dec.count("reload"), 0);
        } else {
            EXPECT_EQ(dec.count("reload"), 1);
            EXPECT_EQ(dec.count("resync REP-CHECK"), 0);
        }
    }
}

TEST(LutRoad, PeriodicReloadKeepsItsClockAcrossTurns) {
    debug_off        d;
    scripted_decoder dec;
    dec.reloads = { 0, 0 };
    lut_settings s;
    s.reload_interval  = 5;
    s.check_min_tokens = 1000;
    lut_reload_clock clock;
    run_lut_direct_road(dec, s, clock, turn(12));
    // Failed at n = 5: next at 10 (failed again): interval 20.
    EXPECT_EQ(dec.count("reload"), 2);
    EXPECT_EQ(clock.base, 5);
    EXPECT_EQ(clock.interval, 20);

    scripted_decoder next;
    next.reloads = { 4 };
    run_lut_direct_road(next, s, clock, turn(20));
    // Due at n = 20 only; it loaded, so the interval is back to 5 and the
    // token was decoded again.
    EXPECT_EQ(next.count("reload"), 1);
    EXPECT_EQ(next.count("drop"), 1);
    EXPECT_EQ(clock.interval, 5);
}
