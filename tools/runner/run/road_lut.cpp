// The LUT-direct road's loop and its repair checks.
#include "road_lut.h"

#include "orvex_hw.h"

#include <algorithm>
#include <cstdio>

// Joins the text of the last six tokens and next, tokenizes it again and expects the same seven
// ids back. The history must hold at least six tokens, which run_checks tests first; a shorter one
// would put the start iterator before the beginning.
bool lut_spacing_consistent(lut_decoder & dec, const std::vector<llama_token> & history, llama_token next) {
    std::vector<llama_token> want(history.end() - 6, history.end());
    want.push_back(next);
    std::string text;
    for (const llama_token t : want) {
        text += dec.piece(t);
    }
    return dec.tokenize(text, 14) == want;
}

// Accepts two or more bytes of ASCII letters, spaces and tabs. Digits, punctuation and multi-byte
// UTF-8 fail, so a repeated "--" or "00" does not count as a repeated word.
bool lut_is_word_piece(const std::string & piece) {
    if (piece.size() < 2) {
        return false;
    }
    for (const unsigned char c : piece) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

// Raises the threshold as quality falls below 0.3: base 2 becomes 6 at quality 0.1. The floor of
// 0.05 limits the rise to six times base. A quality of zero or less leaves base unchanged.
float lut_conf_threshold(float base, float quality) {
    if (quality > 0.0f && quality < 0.3f) {
        return base * 0.3f / std::max(quality, 0.05f);
    }
    return base;
}

// A low margin adds one and any other takes one away, never going below 0: 3 becomes 2, and 0
// stays 0.
int32_t lut_conf_counter(int32_t c, float margin, float threshold) {
    return margin < threshold ? c + 1 : std::max(c, 1) - 1;
}

// Takes effect only while base is 0, so later calls keep the interval that lut_reload_clock_after
// has adapted. A profile_interval below 1 leaves the clock stopped.
void lut_reload_clock_start(lut_reload_clock & clock, int32_t profile_interval) {
    if (clock.base == 0 && profile_interval >= 1) {
        clock.base     = profile_interval;
        clock.interval = profile_interval;
    }
}

bool lut_reload_due(const lut_reload_clock & clock, int32_t n) {
    // The interval test comes first because a stopped clock would make this a modulo by zero.
    return clock.interval >= 1 && n % clock.interval == 0;
}

// Backs off while reloads return 0: from a base of 32 the interval goes 64, 128 and then stays at
// 128. Any other result returns it to 32.
void lut_reload_clock_after(lut_reload_clock & clock, int32_t r) {
    if (r != 0) {
        clock.interval = clock.base;
    } else {
        clock.interval = std::min(2 * clock.interval, 4 * clock.base);
    }
}

// Looks for the last four tokens among earlier windows that do not overlap them. With 200 tokens
// the tail starts at 196 and the windows start at 96 to 192. The test for fewer than 8 keeps n - 8
// from wrapping around.
bool repeats_recent_window(const std::vector<llama_token> & h, size_t min_size) {
    const size_t n = h.size();
    if (n < min_size || n < 8) {
        return false;
    }
    const size_t        first = n > 104 ? n - 104 : 0;
    const llama_token * tail  = h.data() + n - 4;
    for (size_t s = first; s <= n - 8; ++s) {
        if (std::equal(tail, tail + 4, h.data() + s)) {
            return true;
        }
    }
    return false;
}

namespace {

// Re-decodes prev through the lookup table in place of its last decode; a
// result other than -1 and next replaces next. True when it did.
bool redecode(lut_decoder & dec, llama_token prev, llama_token & next) {
    dec.drop_last();
    const llama_token t = dec.decode(prev);
    if (t != -1 && t != next) {
        next = t;
        return true;
    }
    return false;
}

// One token's checks, in order; the first that acts ends them. False when a
// resync failed and the road must end.
bool run_checks(lut_decoder & dec, const lut_settings & s, lut_reload_clock & clock, std::vector<llama_token> & history,
                int32_t & c, llama_token prev, llama_token & next, int32_t k, int32_t n) {
    const bool checked = k >= s.check_min_tokens;

    // a. SPACING-FIX
    if (checked && history.size() >= 6 && !lut_spacing_consistent(dec, history, next)) {
        // Only a reload result of at least 1 leads to a new decode; either way the remaining
        // checks are skipped for this token.
        const int32_t     loaded = dec.reload();
        const std::string pp     = dec.piece(prev);
        const std::string pn     = dec.piece(next);
        fprintf(stderr, "[SPACING-FIX] t=%d prev='%.*s' cur='%.*s' loaded=%d\n", n, (int) pp.size(), pp.data(),
                (int) pn.size(), pn.data(), loaded);
        if (loaded >= 1) {
            const llama_token old = next;
            if (redecode(dec, prev, next)) {
                fprintf(stderr, "[SPACING-FIX] corrected tok %d → %d\n", old, next);
            }
        }
        return true;
    }

    // b. repeated word
    if (checked && next == prev && lut_is_word_piece(dec.piece(next))) {
        if (dec.reload() >= 1) {
            redecode(dec, prev, next);
        }
        return true;
    }

    // c. CONF-CHECK
    if (s.conf_threshold > 0.0f && checked) {
        const float threshold = lut_conf_threshold(s.conf_threshold, dec.profile_quality());
        const float m         = dec.margin();
        // The count carries over from token to token in the caller's variable and is reset only
        // after a successful resync here. Below conf_run the later checks still run.
        c                     = lut_conf_counter(c, m, threshold);
        if (c >= s.conf_run) {
            if (g_orvex_debug) {
                fprintf(stderr, "[CONF-CHECK] Low confidence (%d tokens, margin=%.2f)\n", c, m);
            }
            const llama_token old = next;
            if (!dec.resync(prev, next, "CONF-CHECK")) {
                return false;
            }
            if (next != old && g_orvex_debug) {
                fprintf(stderr, "[CONF-CHECK] Corrected: LUT=%d → cpu-moe=%d\n", old, next);
            }
            c = 0;
            return true;
        }
    }

    // d. REP-CHECK
    if (history.size() >= 16 && repeats_recent_window(history, 16)) {
        if (s.cpu_offload) {
            if (!dec.resync(prev, next, "REP-CHECK")) {
                return false;
            }
        } else {
            dec.reload();
        }
        // Emptying the history stops the same repetition from acting again on the next token: this
        // check then waits for 16 new tokens and the spacing check for six.
        history.clear();
        return true;
    }

    // e. periodic reload
    lut_reload_clock_start(clock, s.reload_interval);
    if (lut_reload_due(clock, n)) {
        const int32_t r = dec.reload();
        lut_reload_clock_after(clock, r);
        if (r != 0) {
            redecode(dec, prev, next);
        }
    }
    return true;
}

}  // namespace

// Each pass emits cur, decodes it into next and lets the checks replace next before it becomes
// cur, so corrections touch only tokens not yet emitted. Every exit from the loop is a break or
// its condition, so dec.end() always follows dec.begin() on return. The result counts emitted
// tokens, warm-up included.
int32_t run_lut_direct_road(lut_decoder & dec, const lut_settings & s, lut_reload_clock & clock, const lut_turn & t) {
    dec.begin();
    int32_t     n    = 0;
    llama_token prev = t.last_decoded;
    for (const llama_token w : t.warmup_tokens) {
        if (dec.is_eog(w) || n >= t.n_predict) {
            break;
        }
        dec.emit(w);
        n++;
    }
    llama_token              cur     = t.warmup_tokens.empty() ? dec.sample() : t.warmup_next;
    int32_t                  retries = 0;
    int32_t                  c       = 0;
    std::vector<llama_token> history;

    while (n < t.n_predict) {
        // 1. EOS-VERIFY
        if (dec.is_eog(cur)) {
            // A negative prev means there is no token to resync from. The retry count covers the
            // whole turn and is not reset by a success.
            if (!s.eos_verify || retries >= s.eos_max_retries || prev < 0) {
                break;
            }
            if (!dec.resync(prev, cur, "EOS-VERIFY") || dec.is_eog(cur)) {
                break;
            }
            retries++;
            if (g_orvex_debug) {
                fprintf(stderr, "[EOS-VERIFY] False EOS corrected (retry %d/%d)\n", retries, s.eos_max_retries);
            }
            continue;
        }

        // 2. emit
        dec.emit(cur);
        history.push_back(cur);
        prev            = cur;
        // k is the index of the token just emitted, while n, raised below, counts it as well; the
        // checks receive both.
        const int32_t k = n;

        // 3. decode
        llama_token next = dec.decode(prev);
        n++;
        // The token was already emitted and counted, so n includes it although nothing follows.
        if (next == -1) {
            break;
        }

        // 4. checks
        if (!run_checks(dec, s, clock, history, c, prev, next, k, n)) {
            break;
        }
        cur = next;
    }
    dec.end();
    return n;
}
