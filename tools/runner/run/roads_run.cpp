// The speculative and LUT-direct roads as the turn loop drives them: each
// builds its road's inputs from the run and the turn, runs it, and leaves the
// turn's count (and, for the layer-skip road, whether it printed its own JSON
// line). Also the LUT-direct road's library side: lut_library_decoder and
// draft_resync.
#include "road_lut.h"
#include "roads.h"
#include "run_state.h"

#include "orvex_moe.h"
#include "orvex_spec.h"

namespace {

// A warm-up step leaves its decoded tokens and the pick after them: they lead
// every road's output, as on the plain road.
road_turn make_turn(run_ctx & rc, turn_state & ts, bool flush_each) {
    road_turn t;
    t.model     = rc.model;
    t.ctx       = rc.ctx;
    t.vocab     = rc.vocab;
    t.chain     = rc.chain;
    t.n_predict = ts.n_predict;
    // The callback holds references to rc and ts, so the road_turn must not outlive either of
    // them; flush_each is a parameter of this function and is therefore captured by value.
    t.emit      = [&rc, &ts, flush_each](llama_token tok) { emit_token(rc, ts, tok, 0.0f, flush_each); };
    // Without a warm-up, lead and first keep the road_turn defaults. With one, n_predict is still
    // handed over whole: the lead tokens are not deducted here.
    if (rc.warmup.ran) {
        t.lead  = rc.warmup.tokens;
        t.first = rc.warmup.next;
    }
    return t;
}

// Removes the last position of sequence 0.
void drop_last_position(llama_context * ctx) {
    llama_memory_t mem = llama_get_memory(ctx);
    if (mem == nullptr) {
        return;
    }
    // The highest position is -1 when the sequence is empty, hence the check before the removal.
    // An end of -1 means up to the end, so with positions 0 to 41 held, only 41 goes.
    const llama_pos p = llama_memory_seq_pos_max(mem, 0);
    if (p >= 0) {
        llama_memory_seq_rm(mem, 0, p, -1);
    }
}

// Binds the lut_decoder interface to the library calls of one turn. It stores references to the
// run and the turn, so it may live no longer than they do; road_lut_direct keeps it on its stack
// for the length of the road.
class lut_library_decoder : public lut_decoder {
  public:
    lut_library_decoder(run_ctx & rc, turn_state & ts) : rc_(rc), ts_(ts) {}

    // The kind of draft mode is looked up once and kept in mixed_, so that end() leaves the same
    // mode that was entered here. The one-token graph is reserved after the switch, the order
    // draft_resync keeps too.
    void begin() override {
        mixed_ = orvex_moe_optimizer_has_mixed_experts(rc_.opt);
        if (mixed_) {
            orvex_moe_optimizer_enter_mixed_draft_mode(rc_.opt);
        } else {
            orvex_moe_optimizer_enter_draft_mode(rc_.opt);
        }
        llama_graph_reserve(rc_.ctx, 1, 1, 1);
    }
    // Needs begin() first: mixed_ starts as false, which would select the plain exit.
    void end() override {
        if (mixed_) {
            orvex_moe_optimizer_exit_mixed_draft_mode(rc_.opt);
        } else {
            orvex_moe_optimizer_exit_draft_mode(rc_.opt);
        }
    }
    // Index -1 takes the logits of the last output. The library call also accepts the chosen token
    // into the chain, so each call advances the state of samplers that keep history.
    llama_token sample() override { return llama_sampler_sample(rc_.chain, rc_.ctx, -1); }
    // The chain is passed only for a temperature above 0; at 0 or below the decoder gets a null
    // chain.
    llama_token decode(llama_token prev) override {
        return orvex_lut_direct_decode(rc_.opt, rc_.ctx, rc_.vocab, prev,
                                       rc_.opts.temperature > 0.0f ? rc_.chain : nullptr);
    }
    float   margin() override { return orvex_lut_direct_get_margin(); }
    float   profile_quality() override { return orvex_moe_optimizer_get_profile_quality(); }
    int32_t reload() override { return orvex_moe_optimizer_reload_from_argsort(rc_.opt); }
    void    drop_last() override { drop_last_position(rc_.ctx); }
    // resync_context carries pointers, so prev is copied into a local that lives until
    // draft_resync returns. next is written only if the decode there succeeds.
    bool    resync(llama_token prev, llama_token & next, const char * tag) override {
        llama_token    p = prev;
        resync_context r{ &rc_.opt, &rc_.ctx, &p, &next, &rc_.chain };
        return draft_resync(r, tag);
    }
    bool        is_eog(llama_token tok) override { return llama_vocab_is_eog(rc_.vocab, tok); }
    // The library writes no terminating zero, so the string is built from the returned length. A
    // negative result (a piece longer than the 128-byte buffer) and 0 both give an empty string.
    // Special tokens are rendered as text.
    std::string piece(llama_token tok) override {
        char          buf[128];
        const int32_t n = llama_token_to_piece(rc_.vocab, tok, buf, sizeof(buf), 0, true);
        return n > 0 ? std::string(buf, (size_t) n) : std::string();
    }
    // If the text needs more than max_tokens, the library returns a negative count and the result
    // is empty, not a shortened list. No BOS or EOS is added, but special tokens written in the
    // text are parsed as such.
    std::vector<llama_token> tokenize(const std::string & text, int32_t max_tokens) override {
        std::vector<llama_token> out((size_t) max_tokens);
        const int32_t            n =
            llama_tokenize(rc_.vocab, text.c_str(), (int32_t) text.size(), out.data(), max_tokens, false, true);
        out.resize(n > 0 ? (size_t) n : 0);
        return out;
    }
    void emit(llama_token tok) override { emit_token(rc_, ts_, tok, 0.0f); }

  private:
    run_ctx &    rc_;
    turn_state & ts_;
    bool         mixed_ = false;
};

}  // namespace

// Decodes the previous token again outside draft mode and samples a fresh successor into *r.next.
// If the decode fails, *r.next stays as it was and the result is false, but draft mode is entered
// again either way, so the caller can rely on the mode after both outcomes.
bool draft_resync(resync_context & r, const char * tag) {
    run_debug("[%s] resync\n", tag);
    orvex_moe_optimizer * opt = *r.opt;
    llama_context *       ctx = *r.ctx;
    orvex_moe_optimizer_exit_draft_mode(opt);
    // llama_batch_get_one lets the library place the token after the last held position. With 0 to
    // 41 held, dropping 41 puts prev back at 41; without the drop it would be added a second time
    // at 42.
    drop_last_position(ctx);
    bool ok = false;
    if (offload_flags.cpu_offload) {
        // The cache is off just for this decode and its sampling, and is enabled again below even
        // when the decode failed.
        orvex_moe_optimizer_disable_cache(opt);
        ok = llama_decode(ctx, llama_batch_get_one(r.prev, 1)) == 0;
        if (ok) {
            orvex_moe_optimizer_warmup_1token_smart(opt, ctx);
            *r.next = llama_sampler_sample(*r.chain, ctx, -1);
        }
        orvex_moe_optimizer_enable_cache(opt);
    } else {
        // The callback is active only around this decode; the matching call below switches it off
        // on failure as well.
        orvex_moe_optimizer_set_callback_active(opt, true);
        ok = llama_decode(ctx, llama_batch_get_one(r.prev, 1)) == 0;
        if (ok) {
            *r.next = llama_sampler_sample(*r.chain, ctx, -1);
            orvex_moe_optimizer_reload_from_argsort(opt);
        }
        orvex_moe_optimizer_set_callback_active(opt, false);
    }
    orvex_moe_optimizer_reinstall_callback(opt);
    orvex_moe_optimizer_enter_draft_mode(opt);
    llama_graph_reserve(ctx, 1, 1, 1);
    return ok;
}

void road_draft_model(run_ctx & rc, turn_state & ts) {
    draft_road_params p;
    p.draft            = rc.opts.draft;
    p.draft_n          = rc.opts.draft_n;
    p.model_gpu_layers = rc.model_gpu_layers;
    p.flash_attn       = rc.opts.flash_attn;
    p.history          = ts.prompt_tokens;
    // The draft road's history must match what the context has decoded: the prompt, then the
    // warm-up tokens. The pick after them, warmup.next, is not yet decoded and travels as the
    // turn's first token instead.
    if (rc.warmup.ran) {
        p.history.insert(p.history.end(), rc.warmup.tokens.begin(), rc.warmup.tokens.end());
    }
    road_result res = run_draft_model_road(make_turn(rc, ts, false), p);
    ts.n_generated  = res.n;
    ts.road_refused = std::move(res.refused);
}

void road_layer_skip(run_ctx & rc, turn_state & ts) {
    layer_skip_params p;
    p.skip          = rc.skip;
    p.m             = rc.skip_m;
    p.json          = rc.opts.json;
    road_result res = run_layer_skip_road(make_turn(rc, ts, false), p);
    ts.n_generated  = res.n;
    ts.json_printed = res.json_printed;
    ts.road_refused = std::move(res.refused);
}

// This road, self-spec and cached-spec ask for a flush with each token, unlike the two roads
// above. The state is passed by address from rc, so it carries over between turns, and only the
// count is taken from the result.
void road_two_tier(run_ctx & rc, turn_state & ts) {
    ts.n_generated = run_twotier_road(make_turn(rc, ts, true), &rc.twotier, rc.opt).n;
}

void road_self_spec(run_ctx & rc, turn_state & ts) {
    ts.n_generated = run_self_spec_road(make_turn(rc, ts, true), &rc.self_spec, rc.opt).n;
}

void road_cached_spec(run_ctx & rc, turn_state & ts) {
    ts.n_generated =
        run_cached_spec_road(make_turn(rc, ts, true), &rc.cached_spec, rc.opt, offload_flags.cpu_offload).n;
}

void road_lut_direct(run_ctx & rc, turn_state & ts) {
    // The periodic reload's interval lives for the process.
    static lut_reload_clock clock;
    lut_settings            s;
    s.eos_verify       = rc.profile.eos_verify;
    s.eos_max_retries  = rc.profile.eos_max_retries;
    s.check_min_tokens = rc.profile.check_min_tokens;
    s.conf_threshold   = rc.profile.conf_threshold;
    s.conf_run         = rc.profile.conf_run;
    s.reload_interval  = rc.profile.reload_interval;
    s.cpu_offload      = offload_flags.cpu_offload;
    lut_turn t;
    t.n_predict = ts.n_predict;
    if (rc.warmup.ran) {
        t.warmup_tokens = rc.warmup.tokens;
        t.warmup_next   = rc.warmup.next;
    }
    // Finds the last token the context has decoded. A prompt ending in 17 with warm-up tokens {52}
    // gives 52; without a warm-up it gives 17. If both lists are empty, the default of lut_turn
    // stays.
    if (!t.warmup_tokens.empty()) {
        t.last_decoded = t.warmup_tokens.back();
    } else if (!ts.prompt_tokens.empty()) {
        t.last_decoded = ts.prompt_tokens.back();
    }
    lut_library_decoder dec(rc, ts);
    ts.n_generated = run_lut_direct_road(dec, s, clock, t);
}
