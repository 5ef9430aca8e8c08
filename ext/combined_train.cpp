// The combined trainer: a LoRA adapter on the query and value projections,
// trained without back-propagation. Each step averages the two-sided loss
// difference over several random Gaussian directions (SPSA probes), clips the
// estimate, and applies AdamW; the first `switch_steps` steps run at the
// careful learning rate, the rest at the fast one. The adapter file is the
// LoRA GGUF that llama.cpp's adapter loader reads. combined_steps holds the
// adapter and the update; orvex_combined_train runs it over the epochs.
#include "orvex_train.h"
#include "train_steps.h"

#include "json_escape.h"
#include "lora_adapter.h"

#include "ggml-backend.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// ---- messages -------------------------------------------------------------------------

void train_report_error(bool json, const char * tag, const std::string & text) {
    // The tag appears only in the plain form. Text goes through json_escape because messages can
    // carry file paths, and a quote or backslash in one would break the JSON line.
    if (json) {
        fprintf(stderr, "{\"event\":\"error\",\"message\":\"%s\"}\n", json_escape(text).c_str());
    } else {
        fprintf(stderr, "%s: %s\n", tag, text.c_str());
    }
}

bool train_load_tokens(bool json, const char * tag, const llama_model * model, const char * data_path,
                       std::vector<llama_token> & tokens) {
    std::string bytes, why;
    // A null return means the bytes were read. Otherwise the returned text begins the message and
    // why ends it. The error is reported here, so a caller that gets false only has to stop.
    if (const char * failed = lora_read_training_bytes(data_path, bytes, why)) {
        train_report_error(json, tag, std::string(failed) + " " + data_path + ": " + why);
        return false;
    }
    const std::string text = lora_training_text(bytes);
    tokens                 = lora_tokenize_text(llama_model_get_vocab(model), text);
    return true;
}

// ---- the adapter and its update -----------------------------------------------------

struct combined_steps::state {
    // One adapted weight's values: a and b, then the moments and the direction
    // over both, a first.
    struct pair_values {
        // a holds n_in * rank values and b holds rank * n_out. m, v and z each have the combined
        // length, so index q means a[q] while q is below a.size() and b[q - a.size()] after that.
        std::vector<float> a, b, m, v, z;
    };

    llama_model *               model = nullptr;
    llama_context *             ctx   = nullptr;
    orvex_combined_train_config cfg{};
    std::vector<lora_target>    targets;
    lora_tensors                tensors;
    // Kept in the same order as targets and as tensors.a and tensors.b, because one index is used
    // for all of them.
    std::vector<pair_values>    pairs;  // one for each target
    int32_t                     rank     = 32;
    // Counts applied updates only; a step that fails leaves it alone.
    int32_t                     step     = 0;
    bool                        attached = false;
    // Lives as long as the trainer, so successive probes and steps continue one random stream
    // instead of repeating their directions. The fixed seed makes the directions repeatable.
    std::mt19937                rng{ 42 };

    // Mean next-token cross-entropy with the adapter at a + shift * z.
    float perturbed_loss(const std::vector<llama_token> & x, float shift) {
        std::vector<float> tmp;
        // The shifted values are built in tmp and written to the backend tensors, while a and b
        // keep the unshifted ones. No rounding error from adding and subtracting the shift can
        // therefore build up in the weights.
        for (size_t pi = 0; pi < pairs.size(); ++pi) {
            const pair_values & p = pairs[pi];
            tmp.resize(p.a.size());
            for (size_t i = 0; i < p.a.size(); ++i) {
                tmp[i] = p.a[i] + shift * p.z[i];
            }
            ggml_backend_tensor_set(tensors.a[pi], tmp.data(), 0, tmp.size() * sizeof(float));
            tmp.resize(p.b.size());
            for (size_t i = 0; i < p.b.size(); ++i) {
                tmp[i] = p.b[i] + shift * p.z[p.a.size() + i];
            }
            ggml_backend_tensor_set(tensors.b[pi], tmp.data(), 0, tmp.size() * sizeof(float));
        }
        // This test comes after the writes on purpose: an empty sequence with shift 0 is how
        // step() loads the current values into the tensors without decoding anything.
        if (x.size() < 2) {
            return -1;  // nothing to score
        }
        return lora_sequence_loss(ctx, x.data(), (int32_t) x.size(), nullptr);
    }
};

// The model and context are borrowed and must outlive this object, since the destructor still uses
// the context. Nothing is attached until start() is called.
combined_steps::combined_steps(llama_model * model, llama_context * ctx, const orvex_combined_train_config & cfg)
    : s_(new state) {
    s_->model = model;
    s_->ctx   = ctx;
    s_->cfg   = cfg;
    s_->rank  = cfg.rank >= 1 ? cfg.rank : 32;
}

combined_steps::~combined_steps() {
    // The context refers to the adapter, so it has to be detached before its tensors are released;
    // otherwise a later decode would use freed memory.
    if (s_->attached) {
        llama_set_adapters_lora(s_->ctx, nullptr, 0, nullptr);
    }
    lora_tensors_release(s_->tensors);
}

// Call once, before step() or save(). A second call would append to pairs while replacing targets,
// and their indexes would no longer match. An empty string means success.
std::string combined_steps::start() {
    state & s = *s_;
    s.targets = lora_find_targets(s.model);
    std::mt19937                    rng(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const lora_target & tg : s.targets) {
        state::pair_values p;
        p.a.resize((size_t) (tg.n_in * s.rank));
        for (float & x : p.a) {
            // Dividing by the square root of the rank keeps the size of the product a times b from
            // growing with the rank. At rank 32 the standard deviation is about 0.177.
            x = normal(rng) / std::sqrt((float) s.rank);
        }
        // With b at zero the product is zero, so training begins from the unmodified model. The
        // random a lets a change in b affect the loss at once.
        p.b.assign((size_t) (s.rank * tg.n_out), 0.0f);
        const size_t n = p.a.size() + p.b.size();
        p.m.assign(n, 0.0f);
        p.v.assign(n, 0.0f);
        p.z.assign(n, 0.0f);
        s.pairs.push_back(std::move(p));
    }
    if (s.pairs.empty()) {
        return "the model has no query or value projection to adapt";
    }
    // Only the targets and the rank are passed here. The values in pairs first reach the tensors
    // when step() calls perturbed_loss().
    if (!lora_tensors_build(s.model, s.targets, s.rank, s.tensors)) {
        return "cannot allocate the adapter";
    }
    // Scale 1 applies the adapter at full strength. It stays attached between steps, so rewriting
    // the tensor contents is enough to change what the next decode computes.
    float one = 1.0f;
    llama_set_adapters_lora(s.ctx, &s.tensors.adapter, 1, &one);
    s.attached = true;
    return std::string();
}

// Returns the mean loss seen by the probes, -1 if a loss could not be computed, or NAN if one was
// not finite. In both failure cases the step count, weights and moments are unchanged.
double combined_steps::step(const std::vector<llama_token> & seq) {
    state &                             s       = *s_;
    const orvex_combined_train_config & cfg     = s.cfg;
    const float                         lr_slow = cfg.lr > 0 ? cfg.lr : 1e-5f;
    // Without a fast rate, five times the careful one is used: 1e-5 gives 5e-5.
    const float                         lr_fast = cfg.lr_fast > 0 ? cfg.lr_fast : 5 * lr_slow;
    const float                         b1      = cfg.beta1 > 0 ? cfg.beta1 : 0.9f;
    const float                         b2      = cfg.beta2 > 0 ? cfg.beta2 : 0.999f;
    const float                         aeps    = cfg.adam_eps > 0 ? cfg.adam_eps : 1e-8f;
    const float                         eps     = cfg.perturb_eps > 0 ? cfg.perturb_eps : 1e-3f;
    const int32_t                       probes  = std::max(1, cfg.n_probes);

    std::normal_distribution<float> normal(0.0f, 1.0f);
    // One gradient estimate per probe, summed along each probe's direction.
    std::vector<std::vector<float>> grad(s.pairs.size());
    double                          loss_sum = 0;
    for (int32_t pr = 0; pr < probes; ++pr) {
        // All weights are shifted together, so a probe costs two loss evaluations however many
        // weights there are. Three probes cost six.
        for (state::pair_values & p : s.pairs) {
            for (float & z : p.z) {
                z = normal(s.rng);
            }
        }
        const float lp = s.perturbed_loss(seq, eps);
        const float lm = s.perturbed_loss(seq, -eps);
        if (!std::isfinite(lp) || !std::isfinite(lm)) {
            // Puts the unshifted values back in the tensors, which still hold the last probe's
            // shift.
            s.perturbed_loss({}, 0.0f);
            return NAN;
        }
        if (lp < 0 || lm < 0) {
            return -1;
        }
        loss_sum += 0.5 * (lp + lm);
        // Slope of the loss along z, already divided by the probe count so that summing gives the
        // average. With eps 1e-3 and 3 probes, a difference of 0.06 gives 0.06 / 0.002 / 3 = 10.
        float g = (lp - lm) / (2 * eps) / probes;
        if (cfg.clip > 0) {
            // The limit applies to each probe's share, after the division by probes. With clip 0.2
            // and eps 1e-3 it is 200, reached with 3 probes at a loss difference of 1.2.
            g = std::max(-cfg.clip / eps, std::min(cfg.clip / eps, g));
        }
        for (size_t pi = 0; pi < s.pairs.size(); ++pi) {
            auto & acc = grad[pi];
            // Zero-fills on the first probe only; later probes find the size right and add to the
            // sum.
            acc.resize(s.pairs[pi].z.size(), 0.0f);
            for (size_t q = 0; q < acc.size(); ++q) {
                acc[q] += g * s.pairs[pi].z[q];
            }
        }
    }
    // Incremented only once every probe has succeeded, and before the corrections below, which
    // would be zero divisors at step 0.
    const int32_t step = ++s.step;
    const float   lr   = step <= cfg.switch_steps ? lr_slow : lr_fast;
    // Offsets the moments' start at zero. At step 1 with b1 = 0.9, m is 0.1 * u and c1 is 0.1, so
    // m / c1 gives back u.
    const float   c1   = 1.0f - std::pow(b1, (float) step);
    const float   c2   = 1.0f - std::pow(b2, (float) step);
    for (size_t pi = 0; pi < s.pairs.size(); ++pi) {
        state::pair_values & p = s.pairs[pi];
        for (size_t q = 0; q < p.z.size(); ++q) {
            float &     w = q < p.a.size() ? p.a[q] : p.b[q - p.a.size()];
            // The decay term joins the gradient estimate here, so it passes through both moments
            // as well.
            const float u = grad[pi][q] + cfg.weight_decay * w;
            p.m[q]        = b1 * p.m[q] + (1 - b1) * u;
            p.v[q]        = b2 * p.v[q] + (1 - b2) * u * u;
            w -= lr * (p.m[q] / c1) / (std::sqrt(p.v[q] / c2) + aeps);
        }
    }
    // Leave the adapter at its new values for whoever decodes next.
    s.perturbed_loss({}, 0.0f);
    // Measured around the weights as they were before this update.
    return loss_sum / probes;
}

int32_t combined_steps::steps() const {
    return s_->step;
}

int32_t combined_steps::rank() const {
    return s_->rank;
}

size_t combined_steps::n_weights() const {
    return s_->pairs.size();
}

std::string combined_steps::save(const char * path) const {
    const state &                 s = *s_;
    std::vector<lora_pair_values> pairs;
    for (size_t pi = 0; pi < s.pairs.size(); ++pi) {
        const lora_target &        tg = s.targets[pi];
        const state::pair_values & p  = s.pairs[pi];
        // These entries point into targets and pairs, which stay unchanged during the write. The
        // saved values are the unshifted ones, not the tensor contents.
        pairs.push_back({ tg.name.c_str(), tg.n_in, tg.n_out, p.a.data(), p.b.data() });
    }
    std::string why;
    if (!lora_adapter_write(s.model, s.rank, pairs, path, &why)) {
        return std::string("cannot write the adapter to ") + path + ": " + why;
    }
    return std::string();
}

std::string loss_not_finite(double loss, int32_t step) {
    char buf[128];
    // The callers pass steps() + 1, because the failing step was never counted.
    snprintf(buf, sizeof(buf), "the loss is not finite (%f) at step %d: training stopped; nothing written", loss, step);
    return buf;
}

// ---- the trainer over epochs -----------------------------------------------------------

int orvex_combined_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_combined_train_config cfg, int32_t epochs, int32_t seq_len) {
    const bool json = cfg.json_progress != 0;
    if (!model || !ctx || !data_path || !output_path) {
        train_report_error(json, "combined", "no model, context, data or output");
        return 1;
    }
    std::string refusal = learning_rate_refusal(cfg.lr, true);
    if (refusal.empty()) {
        refusal = learning_rate_refusal(cfg.lr_fast, true);
    }
    if (!refusal.empty()) {
        train_report_error(json, "combined", refusal);
        return 1;
    }
    std::vector<llama_token> toks;
    if (!train_load_tokens(json, "combined", model, data_path, toks)) {
        return 1;
    }
    const size_t L    = seq_len > 0 ? (size_t) seq_len : 256;
    const auto   seqs = lora_cut_sequences(toks, (int32_t) L);
    if (seqs.empty()) {
        train_report_error(json, "combined", "no training data (a sequence needs more than 16 tokens)");
        return 1;
    }

    combined_steps    trainer(model, ctx, cfg);
    const std::string why = trainer.start();
    if (!why.empty()) {
        train_report_error(json, "combined", why);
        return 1;
    }
    const int32_t max_steps = cfg.max_steps > 0 ? cfg.max_steps : INT32_MAX;
    // At least one epoch runs, even for zero or a negative count.
    const int32_t n_epochs  = std::max(1, epochs);
    const int32_t every     = cfg.log_every > 0 ? cfg.log_every : 10;
    if (!json) {
        fprintf(stderr, "combined: %zu sequences of up to %zu tokens, %zu adapted weights, rank %d, %d epoch%s\n",
                seqs.size(), L, trainer.n_weights(), trainer.rank(), n_epochs, n_epochs == 1 ? "" : "s");
    }

    int32_t failed = 0;
    double  ema    = -1;
    for (int32_t e = 0; e < n_epochs && trainer.steps() < max_steps; ++e) {
        for (size_t k = 0; k < seqs.size() && trainer.steps() < max_steps; ++k) {
            const double loss = trainer.step(seqs[k]);
            // Must come before the sign test: NAN < 0 is false, so a NAN would otherwise be
            // averaged in as a loss.
            if (!std::isfinite(loss)) {
                train_report_error(json, "combined", loss_not_finite(loss, trainer.steps() + 1));
                return 1;
            }
            if (loss < 0) {
                ++failed;
                continue;
            }
            const int32_t step = trainer.steps();
            // A negative ema means no loss yet, so the first one is taken whole. With ema_decay
            // 0.9, losses 2.0 then 3.0 give 2.0 then 2.1.
            ema                = ema < 0 ? loss : cfg.ema_decay * ema + (1 - cfg.ema_decay) * loss;
            if (step == 1 || step % every == 0) {
                if (json) {
                    fprintf(stderr,
                            "{\"event\":\"progress\",\"epoch\":%d,\"step\":%d,\"loss\":%.4f,\"avg_loss\":%.4f}\n",
                            e + 1, step, loss, ema);
                } else {
                    fprintf(stderr, "combined: epoch %d/%d, step %d, loss %.4f, smoothed %.4f\n", e + 1, n_epochs, step,
                            loss, ema);
                }
            }
        }
    }
    // Without this, an adapter still at its starting values would be written as if it had been
    // trained.
    if (trainer.steps() == 0) {
        train_report_error(json, "combined", "every training step failed; no adapter written");
        return 1;
    }
    const std::string not_saved = trainer.save(output_path);
    if (!not_saved.empty()) {
        train_report_error(json, "combined", not_saved);
        return 1;
    }
    if (json) {
        fprintf(stderr, "{\"event\":\"done\",\"steps\":%d,\"failed_steps\":%d,\"loss\":%.4f}\n", trainer.steps(),
                failed, ema);
    } else {
        fprintf(stderr, "combined: %d steps (%d failed), smoothed loss %.4f, adapter written to %s\n", trainer.steps(),
                failed, ema, output_path);
    }
    return 0;
}
