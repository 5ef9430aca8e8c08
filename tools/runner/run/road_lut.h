// The LUT-direct road: each token comes from the library's LUT-direct decode
// of the previous one, and after every token a fixed sequence of repair checks
// may correct it (EOS-VERIFY, SPACING-FIX, the repeated-word check,
// CONF-CHECK, REP-CHECK, the periodic expert reload).
//
// The road talks to the library and the turn only through lut_decoder, so the
// checks run the same over the real library (lut_library_decoder, in the run
// engine) and over a scripted decoder in tests. The checks that are pure
// arithmetic on their inputs are free functions below.
//
// Threads: the turn's thread. The road owns nothing; the reload clock is the
// caller's (process-wide: it keeps its values across turns).
#pragma once

#include "llama.h"

#include <cstdint>
#include <string>
#include <vector>

// What the road needs from the library and the turn.
class lut_decoder {
  public:
    virtual ~lut_decoder() = default;
    // Optimizer into draft mode (and the one-token graph reserved) / back out.
    virtual void begin() = 0;
    virtual void end()   = 0;
    // The chain's pick from the context as it stands.
    virtual llama_token sample() = 0;
    // LUT-direct decode of prev at the end of the sequence; -1 on failure.
    virtual llama_token decode(llama_token prev) = 0;
    virtual float       margin()                 = 0;  // of the last decode
    virtual float       profile_quality()        = 0;  // 0 or less: unknown
    virtual int32_t     reload()                 = 0;  // experts loaded; 0 or less: none
    virtual void        drop_last()              = 0;  // remove the sequence's last position
    // Regular re-decode of prev in place of its last decode; writes the new
    // pick to next. False when the decode failed (next is left as it was).
    virtual bool        resync(llama_token prev, llama_token & next, const char * tag) = 0;
    virtual bool        is_eog(llama_token tok)                                        = 0;
    virtual std::string piece(llama_token tok) = 0;  // "" for a piece of length 0 or less
    // Tokens of text (no specials added, specials parsed), at most max_tokens;
    // empty when they do not fit.
    virtual std::vector<llama_token> tokenize(const std::string & text, int32_t max_tokens) = 0;
    virtual void                     emit(llama_token tok)                                  = 0;
};

// The profile's repair settings and the process-wide CPU offload flag.
struct lut_settings {
    bool    eos_verify       = false;
    int32_t eos_max_retries  = 0;
    int32_t check_min_tokens = 0;
    float   conf_threshold   = 0.0f;
    int32_t conf_run         = 0;
    int32_t reload_interval  = 0;  // the profile's periodic reload interval (0: none)
    bool    cpu_offload      = false;
};

// Periodic reload interval, process-wide: both 0 until the profile first
// gives one.
struct lut_reload_clock {
    int32_t base     = 0;
    int32_t interval = 0;
};

struct lut_turn {
    int32_t                  n_predict = 0;
    std::vector<llama_token> warmup_tokens;     // emitted first (until an end of generation)
    llama_token              warmup_next = -1;  // used when warmup_tokens is not empty
    // The token whose decode produced the first pick (the last warm-up or
    // prompt token): what EOS-VERIFY re-decodes before anything was emitted.
    llama_token last_decoded = -1;
};

// What draft_resync works on: where the optimizer, context, prev, next and
// sampler chain live; it writes its new token through next.
struct orvex_moe_optimizer;
struct resync_context {
    orvex_moe_optimizer ** opt;
    llama_context **       ctx;
    llama_token *          prev;
    llama_token *          next;
    llama_sampler **       chain;
};

// Leaves draft mode, re-decodes prev with a regular decode in place of its
// last decode, picks next with the chain, and re-enters draft mode. False when
// the decode failed (next is left as it was).
bool draft_resync(resync_context & r, const char * tag);

// Runs the road; returns the tokens emitted.
int32_t run_lut_direct_road(lut_decoder & dec, const lut_settings & s, lut_reload_clock & clock, const lut_turn & t);

// ---- the checks' arithmetic ----------------------------------------------------------
// SPACING-FIX: the pieces of the last 6 history tokens and of next, tokenised
// again, give back exactly those 7 tokens. history must hold at least 6.
bool lut_spacing_consistent(lut_decoder & dec, const std::vector<llama_token> & history, llama_token next);
// The repeated-word check's piece test: at least 2 bytes, each a blank or an
// ASCII letter.
bool lut_is_word_piece(const std::string & piece);
// CONF-CHECK threshold for a style profile of quality q.
float lut_conf_threshold(float base, float quality);
// CONF-CHECK counter after a token of margin m.
int32_t lut_conf_counter(int32_t c, float margin, float threshold);
// Periodic reload: starts the clock from the profile, says whether token n is
// due, and moves the interval after a reload that loaded r experts.
void lut_reload_clock_start(lut_reload_clock & clock, int32_t profile_interval);
bool lut_reload_due(const lut_reload_clock & clock, int32_t n);
void lut_reload_clock_after(lut_reload_clock & clock, int32_t r);
// REP-CHECK (and the cached-spec road's resync): the last 4 tokens of h equal
// a 4-token window starting at max(0, size - 104) .. size - 8, and h holds at
// least min_size tokens.
bool repeats_recent_window(const std::vector<llama_token> & h, size_t min_size);
