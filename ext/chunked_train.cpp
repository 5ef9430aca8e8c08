// The chunked trainer: the training text cut into sequences, the sequences
// split into K chunks that follow each other, and the chunks trained one after
// another, each starting from the state the one before left.
//   level 2: one LoRA adapter (the combined trainer's) carried through every
//            chunk; the adapter file is the output.
//   level 3: training from scratch: every weight re-initialised at random,
//            then the whole model trained (the whole-model trainer, one
//            ggml-opt pass per chunk with one optimizer state throughout);
//            the model file is the output. F32 weights only, as full training.
// K is the caller's (cfg.n_chunks), or chosen from the data: about
// k_seqs_per_chunk sequences a chunk, at most k_max_auto_chunks chunks. A chunk
// holds at least one sequence.
//
// Progress goes to standard error: with json_progress one JSON line per
// training step ({"event":"progress",...}), one when a chunk starts and ends,
// and one at the end ("done") or on failure ("error"); otherwise plain lines
// every log_every steps and per chunk.
#include "orvex_train.h"
#include "train_steps.h"

#include "json_escape.h"
#include "lora_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t k_seqs_per_chunk  = 32;
constexpr int32_t k_max_auto_chunks = 16;
constexpr float   k_default_lr      = 1e-3f;  // both levels, when the caller leaves it to the trainer

// [begin, end) of each chunk over n items, as even as whole items allow.
std::vector<std::pair<size_t, size_t>> split_chunks(size_t n, int32_t k) {
    std::vector<std::pair<size_t, size_t>> out;
    for (int32_t c = 0; c < k; ++c) {
        out.emplace_back(n * (size_t) c / (size_t) k, n * (size_t) (c + 1) / (size_t) k);
    }
    return out;
}

int32_t chunk_count(int32_t asked, size_t n_seqs) {
    if (asked > 0) {
        return (int32_t) std::min<size_t>((size_t) asked, n_seqs);
    }
    const size_t k = (n_seqs + k_seqs_per_chunk - 1) / k_seqs_per_chunk;
    return (int32_t) std::max<size_t>(1, std::min<size_t>(k, k_max_auto_chunks));
}

struct chunk_log {
    bool    json;
    int32_t level;
    int32_t n_chunks;
    int32_t every;

    void begin(int32_t c, size_t n_seqs) const {
        if (json) {
            fprintf(stderr, "{\"event\":\"chunk\",\"level\":%d,\"chunk\":%d,\"chunks\":%d,\"sequences\":%zu}\n", level,
                    c + 1, n_chunks, n_seqs);
        } else {
            fprintf(stderr, "chunked: chunk %d/%d, %zu sequence%s\n", c + 1, n_chunks, n_seqs, n_seqs == 1 ? "" : "s");
        }
    }

    void step(int32_t c, int64_t step, int64_t chunk_step, double loss) const {
        if (json) {
            fprintf(stderr,
                    "{\"event\":\"progress\",\"level\":%d,\"chunk\":%d,\"chunks\":%d,\"step\":%lld,\"chunk_step\":%lld,"
                    "\"loss\":%.4f}\n",
                    level, c + 1, n_chunks, (long long) step, (long long) chunk_step, loss);
        } else if (step == 1 || step % every == 0) {
            fprintf(stderr, "chunked: chunk %d/%d, step %lld, loss %.4f\n", c + 1, n_chunks, (long long) step, loss);
        }
    }

    void end(int32_t c, double mean_loss) const {
        if (json) {
            fprintf(stderr, "{\"event\":\"chunk_done\",\"level\":%d,\"chunk\":%d,\"chunks\":%d,\"loss\":%.4f}\n", level,
                    c + 1, n_chunks, mean_loss);
        } else {
            fprintf(stderr, "chunked: chunk %d/%d done, mean loss %.4f\n", c + 1, n_chunks, mean_loss);
        }
    }

    void done(int64_t steps, double loss, const char * output, const char * what) const {
        if (json) {
            fprintf(stderr,
                    "{\"event\":\"done\",\"level\":%d,\"chunks\":%d,\"steps\":%lld,\"loss\":%.4f,\"output\":\"%s\"}\n",
                    level, n_chunks, (long long) steps, loss, json_escape(output).c_str());
        } else {
            fprintf(stderr, "chunked: %lld steps over %d chunk%s, last chunk's mean loss %.4f, %s written to %s\n",
                    (long long) steps, n_chunks, n_chunks == 1 ? "" : "s", loss, what, output);
        }
    }
};

// Level 2: one adapter through every chunk.
int train_adapter(llama_model * model, llama_context * ctx, const std::vector<llama_token> & tokens,
                  const char * output_path, const orvex_chunked_config & cfg, int32_t seq_len) {
    const bool json = cfg.json_progress;
    const auto seqs = lora_cut_sequences(tokens, seq_len);
    if (seqs.empty()) {
        train_report_error(json, "chunked", "no training data (a sequence needs more than 16 tokens)");
        return 1;
    }
    const float lr = cfg.lr > 0 ? cfg.lr : k_default_lr;
    // The combined trainer's update at one learning rate throughout.
    orvex_combined_train_config cc = {};
    cc.rank                        = cfg.rank >= 1 ? cfg.rank : 32;
    cc.lr                          = lr;
    cc.lr_fast                     = lr;
    cc.beta1                       = cfg.beta1;
    cc.beta2                       = cfg.beta2;
    cc.adam_eps                    = cfg.adam_eps;
    cc.weight_decay                = cfg.weight_decay;
    cc.perturb_eps                 = 1e-3f;
    cc.n_probes                    = 3;
    cc.clip                        = 0.2f;
    combined_steps    trainer(model, ctx, cc);
    const std::string why = trainer.start();
    if (!why.empty()) {
        train_report_error(json, "chunked", why);
        return 1;
    }
    const int32_t   k = chunk_count(cfg.n_chunks, seqs.size());
    const chunk_log log{ json, 2, k, cfg.log_every > 0 ? cfg.log_every : 10 };
    if (!json) {
        fprintf(stderr,
                "chunked: level 2 (one LoRA adapter through every chunk), %zu sequences of up to %d tokens in %d "
                "chunk%s, %zu adapted weights, rank %d, lr %.1e\n",
                seqs.size(), seq_len, k, k == 1 ? "" : "s", trainer.n_weights(), trainer.rank(), lr);
    }
    double     last_mean = NAN;
    int32_t    failed    = 0;
    const auto chunks    = split_chunks(seqs.size(), k);
    for (int32_t c = 0; c < k; ++c) {
        log.begin(c, chunks[c].second - chunks[c].first);
        double  sum = 0;
        int64_t n   = 0;
        for (size_t i = chunks[c].first; i < chunks[c].second; ++i) {
            const double loss = trainer.step(seqs[i]);
            if (!std::isfinite(loss)) {
                train_report_error(json, "chunked", loss_not_finite(loss, trainer.steps() + 1));
                return 1;
            }
            if (loss < 0) {
                ++failed;
                continue;
            }
            sum += loss;
            ++n;
            log.step(c, trainer.steps(), n, loss);
        }
        last_mean = n > 0 ? sum / (double) n : NAN;
        log.end(c, last_mean);
    }
    if (trainer.steps() == 0) {
        train_report_error(json, "chunked", "every training step failed; no adapter written");
        return 1;
    }
    if (failed > 0 && !json) {
        fprintf(stderr, "chunked: %d step%s failed and were skipped\n", failed, failed == 1 ? "" : "s");
    }
    const std::string not_saved = trainer.save(output_path);
    if (!not_saved.empty()) {
        train_report_error(json, "chunked", not_saved);
        return 1;
    }
    log.done(trainer.steps(), last_mean, output_path, "adapter");
    return 0;
}

// Level 3: random weights, then the whole model, chunk after chunk.
int train_from_scratch(llama_model * model, llama_context * ctx, const std::vector<llama_token> & tokens,
                       const char * output_path, const orvex_chunked_config & cfg) {
    const bool        json    = cfg.json_progress;
    const std::string refusal = full_training_refusal(model);
    if (!refusal.empty()) {
        train_report_error(json, "chunked", "training from scratch trains the whole model: " + refusal);
        return 1;
    }
    orvex_train_full_config fc = {};
    fc.lr                      = cfg.lr > 0 ? cfg.lr : k_default_lr;
    fc.beta1                   = cfg.beta1;
    fc.beta2                   = cfg.beta2;
    fc.adam_eps                = cfg.adam_eps;
    fc.weight_decay            = cfg.weight_decay;
    fc.save_model              = true;
    full_steps  trainer(model, ctx, fc);
    std::string why = trainer.check_context();
    if (!why.empty()) {
        train_report_error(json, "chunked", why);
        return 1;
    }
    const uint32_t L = trainer.seq_tokens();
    if (tokens.size() < (size_t) L + 1) {
        train_report_error(json, "chunked",
                           "the data has " + std::to_string(tokens.size()) + " tokens; one training sequence needs " +
                               std::to_string(L + 1));
        return 1;
    }
    // Sequences follow each other without overlap; each chunk trains its own
    // run of them (and the one token after it, the last label).
    const size_t  n_seqs = (tokens.size() - 1) / L;
    const int32_t k      = chunk_count(cfg.n_chunks, n_seqs);
    why                  = full_training_graph_refusal(model, tokens[0]);
    if (!why.empty()) {
        train_report_error(json, "chunked", "training from scratch trains the whole model: " + why);
        return 1;
    }
    why = reinit_weights(model, 1234);
    if (!why.empty()) {
        train_report_error(json, "chunked", "training from scratch cannot re-initialise " + why);
        return 1;
    }
    if (!trainer.start(tokens[0])) {
        train_report_error(json, "chunked", "the model does not decode");
        return 1;
    }
    for (const std::string & name : trainer.untrained()) {
        const std::string text = name + " is not trained (the library leaves it out of training)";
        if (json) {
            fprintf(stderr, "{\"event\":\"warning\",\"message\":\"%s\"}\n", json_escape(text).c_str());
        } else {
            fprintf(stderr, "chunked: %s\n", text.c_str());
        }
    }
    const chunk_log log{ json, 3, k, cfg.log_every > 0 ? cfg.log_every : 10 };
    if (!json) {
        fprintf(stderr,
                "chunked: level 3 (from scratch: random weights, the whole model trained), %zu sequences of %u "
                "tokens in %d chunk%s, lr %.1e\n",
                n_seqs, L, k, k == 1 ? "" : "s", fc.lr);
    }
    int64_t    steps     = 0;
    double     last_mean = NAN;
    const auto chunks    = split_chunks(n_seqs, k);
    for (int32_t c = 0; c < k; ++c) {
        const size_t n = chunks[c].second - chunks[c].first;
        log.begin(c, n);
        const full_steps::step_hook hook = [&](int64_t chunk_step, int64_t, double loss) {
            ++steps;
            log.step(c, steps, chunk_step, loss);
        };
        last_mean = trainer.pass(tokens.data() + chunks[c].first * L, n * L + 1, 0, hook, nullptr);
        log.end(c, last_mean);
        if (!std::isfinite(last_mean)) {
            train_report_error(json, "chunked", "the loss is not finite: training stopped; the model is not saved");
            return 1;
        }
    }
    why = trainer.save(output_path);
    if (!why.empty()) {
        train_report_error(json, "chunked", why);
        return 1;
    }
    log.done(steps, last_mean, output_path, "model");
    return 0;
}

}  // namespace

int orvex_chunked_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                        orvex_chunked_config cfg) {
    const bool json = cfg.json_progress;
    if (!model || !ctx || !data_path || !output_path || !*output_path) {
        train_report_error(json, "chunked", "no model, context, data or output");
        return 1;
    }
    const std::string refusal = learning_rate_refusal(cfg.lr, true);
    if (!refusal.empty()) {
        train_report_error(json, "chunked", refusal);
        return 1;
    }
    if (cfg.level != 2 && cfg.level != 3) {
        train_report_error(
            json, "chunked",
            "level " + std::to_string(cfg.level) + " is not one this trainer has (2: LoRA adapter, 3: from scratch)");
        return 1;
    }
    std::vector<llama_token> tokens;
    if (!train_load_tokens(json, "chunked", model, data_path, tokens)) {
        return 1;
    }
    if (cfg.level == 3) {
        return train_from_scratch(model, ctx, tokens, output_path, cfg);
    }
    const int32_t seq_len = cfg.seq_len > 0 ? cfg.seq_len : 256;
    return train_adapter(model, ctx, tokens, output_path, cfg, seq_len);
}
