// The report at the end of each turn: routing profile close, frequency profile,
// the JSON line or a line end, the timing line of a one-shot run, and the
// statistics of the optimizer and the decode modes.
#include "run_state.h"
#include "run_text.h"

#include <cstdlib>

namespace {

// Collects each layer's expert frequencies from the optimizer and writes them as one text. The
// file is opened before anything is collected, so an unwritable path costs only a debug line,
// while a writable one loses its old content even when no layer has anything to report.
void save_frequency_profile(run_ctx & rc, const turn_state & ts) {
    const std::string & path = rc.opts.profile_freq;
    FILE *              f    = fopen(path.c_str(), "w");
    if (!f) {
        run_debug("[FREQ] WARNING: cannot write frequency profile to %s\n", path.c_str());
        return;
    }
    std::vector<freq_layer> layers;
    const int32_t           n_layer = orvex_moe_optimizer_get_n_layer(rc.opt);
    for (int32_t l = 0; l < n_layer; ++l) {
        int32_t count = 0;
        float * freqs = orvex_moe_optimizer_get_expert_frequencies(rc.opt, l, &count);
        // The array is this function's to free, also when it comes back with a count of 0; free
        // accepts null, so one branch covers both cases.
        if (!freqs || count == 0) {
            free(freqs);
            continue;
        }
        freq_layer fl = freq_layer_from(l, freqs, count);
        free(freqs);
        if (!fl.experts.empty()) {
            layers.push_back(std::move(fl));
        }
    }
    const std::string text = format_freq_profile(rc.path, ts.n_generated, layers);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    run_debug("[FREQ] Expert frequency profile saved to %s (%d tokens)\n", path.c_str(), ts.n_generated);
}

}  // namespace

void run_report(run_ctx & rc, turn_state & ts, bool /*first_turn*/) {
    const run_options & o = rc.opts;
    // The null set after closing makes later turns skip this block instead of closing the same
    // file twice.
    if (rc.routing_file) {
        fclose(rc.routing_file);
        rc.routing_file = nullptr;
        run_debug("[PROFILE] Expert routing data saved\n");
    }
    // Runs on every turn, and each save replaces the previous turn's file.
    if (!o.profile_freq.empty() && rc.opt_moe) {
        save_frequency_profile(rc, ts);
    }
    // A character the last piece left incomplete never completes.
    const std::string tail = ts.utf8.finish();
    if (o.json) {
        ts.text += tail;
        // The tail joins the last record as well as the text, so the pieces still add up to the
        // whole; a turn without tokens has no record to extend.
        if (!ts.records.empty()) {
            ts.records.back().text += tail;
        }
        if (!ts.json_printed) {
            std::vector<token_record> recs;
            recs.reserve(ts.records.size());
            for (const token_logprob & r : ts.records) {
                recs.push_back({ r.id, r.text, r.prob });
            }
            const double      us   = (double) (ggml_time_us() - ts.t_start_us);
            const std::string line = turn_json_line(ts.text, recs, o.log_prob, ts.n_generated, us);
            fputs(line.c_str(), stdout);
        }
    } else {
        fputs(tail.c_str(), stdout);
        fputs("\n", stdout);
    }
    if (ts.context_full) {
        // Pushes out the buffered answer first, so that the notice on standard error follows it.
        fflush(stdout);
        fprintf(stderr,
                "Generation stopped: the context of %d tokens is full (the prompt took %zu, the output %d); -c sets "
                "a larger one.\n",
                rc.n_ctx, ts.prompt_tokens.size(), ts.n_generated);
    }
    if (!o.interactive && !o.json) {
        // Read before the flush, so a slow terminal or pipe doesn't lower the reported speed.
        const int64_t t_end = ggml_time_us();
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        fflush(stdout);
        // Microseconds to seconds: 50 tokens in 2500000 us print as 2.50 s and 20.00 tok/s.
        const double secs = (double) (t_end - ts.t_start_us) * 1e-6;
        fprintf(stderr, "\n%d tokens in %.2f s (%.2f tok/s)\n", ts.n_generated, secs,
                ts.n_generated > 0 && secs > 0 ? ts.n_generated / secs : 0.0);
    }
    if (rc.opt_moe) {
        orvex_moe_optimizer_print_stats(rc.opt);
    }
    if (rc.spec.enabled) {
        orvex_speculative_print_stats(&rc.spec);
    }
    if (rc.self_spec.enabled) {
        orvex_self_spec_print_stats(&rc.self_spec);
    }
    // Emptied last, since the JSON line above is built from both.
    ts.text.clear();
    ts.records.clear();
}
