// Run turns: the chat loop on standard input (or the one-shot prompt), prompt
// preparation, prompt processing, the optimizer's warm-up step, and the hand-
// over of each turn to one decode road and then to the turn report.
#include "run_state.h"
#include "run_text.h"
#include "vocab_bounds.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

std::string model_desc(const llama_model * model) {
    char      buf[256];
    const int n = llama_model_desc(model, buf, sizeof(buf));
    return n > 0 ? std::string(buf) : std::string();
}

enum class line_read {
    line,      // a line (without its line end)
    too_long,  // a line longer than the limit, read to its end and dropped
    end,       // end of input, nothing read
};

// One line of standard input without its line end ("\r\n" or "\n"). At most
// limit bytes are kept: the rest of a longer line is read and dropped, and
// n_bytes says how long it was.
line_read read_line(std::string & out, size_t limit, size_t & n_bytes) {
    out.clear();
    n_bytes       = 0;
    bool got      = false;
    bool line_end = false;
    bool too_long = false;
    flockfile(stdin);
    for (int c; (c = getc_unlocked(stdin)) != EOF;) {
        got = true;
        if (c == '\n') {
            line_end = true;
            break;
        }
        ++n_bytes;
        if (out.size() < limit) {
            out.push_back((char) c);
        } else {
            too_long = true;
        }
    }
    funlockfile(stdin);
    if (!got) {
        return line_read::end;
    }
    if (too_long) {
        out.clear();
        return line_read::too_long;
    }
    if (line_end && !out.empty() && out.back() == '\r') {
        out.pop_back();
    }
    return line_read::line;
}

// The most bytes of one line of the chat worth reading: text longer than
// this cannot fit the context whatever it tokenizes to (64 bytes a token
// when the vocabulary gives no bound).
size_t line_limit(const run_ctx & rc) {
    return (size_t) rc.n_ctx * (rc.longest_piece > 0 ? rc.longest_piece : 64);
}

std::vector<llama_token> tokenize(const llama_vocab * vocab, const std::string & text) {
    const int32_t n = -llama_tokenize(vocab, text.c_str(), (int32_t) text.size(), nullptr, 0, true, true);
    if (n <= 0) {
        return {};
    }
    std::vector<llama_token> tokens((size_t) n);
    const int32_t got = llama_tokenize(vocab, text.c_str(), (int32_t) text.size(), tokens.data(), n, true, true);
    tokens.resize(got > 0 ? (size_t) got : 0);
    return tokens;
}

// Prompt processing: 0 on success.
int process_prompt(run_ctx & rc, const std::vector<llama_token> & tokens) {
    const bool cpu_moe_prompt = rc.opt && rc.profile.prompt_cache_off;
    if (cpu_moe_prompt) {
        orvex_moe_optimizer_disable_cache(rc.opt);
    } else if (rc.opt && rc.profile.callback_mode == 2) {
        orvex_moe_optimizer_set_callback_active(rc.opt, true);
    }
    if (tokens.empty()) {
        return -1;
    }
    if (rc.opt_moe && !cpu_moe_prompt) {
        return orvex_moe_optimizer_process_prompt_batched(rc.opt, rc.ctx, tokens.data(), (int32_t) tokens.size());
    }
    return decode_in_batches(rc.ctx, tokens.data(), (int32_t) tokens.size());
}

// The warm-up step of the MoE optimizer: decodes the first token and samples
// the one after it, both kept in the run's warm-up record (rc.warmup).
void warm_up(run_ctx & rc) {
    llama_token t1 = llama_sampler_sample(rc.chain, rc.ctx, -1);
    rc.warmup.tokens.clear();
    const bool t1_eog = llama_vocab_is_eog(rc.vocab, t1);
    if (!t1_eog) {
        rc.warmup.tokens.push_back(t1);
        llama_decode(rc.ctx, llama_batch_get_one(&t1, 1));
    }
    orvex_moe_optimizer_apply_warmup(rc.opt, rc.ctx, &rc.profile, rc.model_dir.c_str());
    if (rc.profile.reload_interval >= 1) {
        if (const char * style = orvex_moe_optimizer_get_profile_name(rc.opt)) {
            const std::string s = style;
            if (s == "factual" || s == "code" || s == "translate") {
                rc.profile.reload_interval = 0;
            } else if (s == "chat" || s == "instruct") {
                rc.profile.reload_interval = 30;
            } else if (s == "creative" || s == "knowledge") {
                rc.profile.reload_interval = 15;
            } else {
                rc.profile.reload_interval = 20;
            }
        }
    }
    const llama_token next = t1_eog ? t1 : llama_sampler_sample(rc.chain, rc.ctx, -1);
    rc.warmup.next         = next;
    rc.warmup.next_is_eog  = llama_vocab_is_eog(rc.vocab, next);
    rc.warmup.ran          = true;
}

enum class turn_end {
    reported,       // the turn ran and was reported
    prompt_failed,  // the prompt could not be processed
    road_refused,   // the chosen road cannot run with these options
};

// A prompt text that cannot fit the run's context by its bytes alone: the
// refusal, before it is tokenized. False when it may fit.
bool refuse_by_bytes(const run_ctx & rc, size_t n_bytes) {
    const size_t fewest = fewest_tokens(n_bytes, rc.longest_piece);
    if (fewest < (size_t) rc.n_ctx) {
        return false;
    }
    fprintf(stderr, "Error: %s\n", prompt_exceeds_context(fewest, rc.n_ctx, true).c_str());
    return true;
}

// One turn from its input to its report.
turn_end run_turn(run_ctx & rc, turn_state & ts, bool first_turn) {
    rc.warmup.ran = false;
    if (refuse_by_bytes(rc, ts.input.size())) {
        return turn_end::prompt_failed;
    }
    const std::string prompt = format_turn_prompt(rc, ts.input);
    if (refuse_by_bytes(rc, prompt.size())) {
        return turn_end::prompt_failed;
    }
    ts.prompt_tokens = tokenize(rc.vocab, prompt);
    // The prompt leaves room for at least one token of output.
    if (ts.prompt_tokens.size() >= (size_t) rc.n_ctx) {
        fprintf(stderr, "Error: %s\n", prompt_exceeds_context(ts.prompt_tokens.size(), rc.n_ctx, false).c_str());
        return turn_end::prompt_failed;
    }
    ts.n_predict = std::min<int32_t>(rc.opts.n_predict, rc.n_ctx - (int32_t) ts.prompt_tokens.size());
    if (process_prompt(rc, ts.prompt_tokens) != 0) {
        fprintf(stderr, "Error: prompt processing failed\n");
        return turn_end::prompt_failed;
    }
    if (rc.opt && rc.profile.warmup_mode != 0) {
        warm_up(rc);
    }
    if (!rc.opts.interactive) {
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOFBF, 8192);
    }
    ts.t_start_us = ggml_time_us();
    ts.text.clear();
    ts.records.clear();

    drive_road(choose_road(rc), rc, ts);
    if (!ts.road_refused.empty()) {
        // Nothing was generated, and no later turn would fare better: the
        // reason, no report.
        fflush(stdout);
        fprintf(stderr, "Error: %s\n", ts.road_refused.c_str());
        return turn_end::road_refused;
    }
    // Stopped by the room the context left, not by -n or an end of generation.
    ts.context_full = ts.n_predict < rc.opts.n_predict && ts.n_generated >= ts.n_predict;
    run_report(rc, ts, first_turn);
    return turn_end::reported;
}

}  // namespace

int decode_in_batches(llama_context * ctx, const llama_token * tokens, int32_t n_tokens) {
    const int32_t n_batch = std::max<int32_t>(1, (int32_t) llama_n_batch(ctx));
    for (int32_t i = 0; i < n_tokens; i += n_batch) {
        const int32_t n  = std::min(n_batch, n_tokens - i);
        const int     rc = llama_decode(ctx, llama_batch_get_one(const_cast<llama_token *>(tokens) + i, n));
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

std::string format_turn_prompt(const run_ctx & rc, const std::string & input) {
    const std::string desc = model_desc(rc.model);
    std::string       tmpl_name;
    const char *      tmpl = llama_model_chat_template(rc.model, nullptr);
    if (!tmpl) {
        tmpl_name = fallback_chat_template(desc);
        tmpl      = tmpl_name.c_str();
    }
    llama_chat_message msg    = { "user", input.c_str() };
    std::string        prompt = input;
    const int32_t      len    = llama_chat_apply_template(tmpl, &msg, 1, true, nullptr, 0);
    if (len >= 1) {
        std::vector<char> buf((size_t) len);
        const int32_t     got = llama_chat_apply_template(tmpl, &msg, 1, true, buf.data(), len);
        if (got >= 1 && got <= len) {
            prompt.assign(buf.data(), (size_t) got);
        }
    }
    return rc.opts.no_think ? apply_no_think(prompt, desc) : prompt;
}

int run_turns(run_ctx & rc) {
    const run_options & o      = rc.opts;
    bool                first  = true;
    int                 status = 0;
    for (;;) {
        turn_state ts;
        if (o.interactive) {
            printf(">>> ");
            fflush(stdout);
            size_t          n_bytes = 0;
            const line_read got     = read_line(ts.input, line_limit(rc), n_bytes);
            if (got == line_read::end) {
                break;
            }
            if (got == line_read::too_long) {
                if (!refuse_by_bytes(rc, n_bytes)) {
                    fprintf(stderr,
                            "Error: prompt of %zu bytes is too long for the context size of %d (raise -c, or shorten "
                            "the prompt)\n",
                            n_bytes, rc.n_ctx);
                }
                continue;
            }
            if (ts.input.empty()) {
                continue;
            }
            if (ts.input == "/bye" || ts.input == "/exit") {
                break;
            }
        } else {
            ts.input = o.prompt;
        }
        if (!first) {
            llama_memory_clear(llama_get_memory(rc.ctx), true);
        }
        const turn_end end = run_turn(rc, ts, first);
        first              = false;
        if (end == turn_end::road_refused) {
            status = 1;
            break;
        }
        if (!o.interactive) {
            // A one-shot run whose prompt could not be processed failed.
            status = end == turn_end::reported ? 0 : 1;
            break;
        }
    }
    return status;
}
