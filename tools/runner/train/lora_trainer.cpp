// The runner's LoRA trainer: adapter set-up, SPSA steps with Adam and the
// training loop, over the shared data, tensors, loss and file of lora_adapter.h.
#include "lora_trainer.h"

#include "ggml-backend.h"

#include <cmath>
#include <cstdio>

namespace {

// The tokens of the data file cut into sequences, with the trainer's lines.
std::vector<std::vector<llama_token>> load_training_data(const llama_model * model, const char * path,
                                                         int32_t seq_len) {
    // An unreadable file and a text too short to cut both come back as an empty list, so the
    // caller has one test for having nothing to train on.
    std::string text, why;
    if (!lora_read_training_text(path, text, &why)) {
        fprintf(stderr, "load_training_data: cannot train on %s: %s\n", path, why.c_str());
        return {};
    }
    const std::vector<llama_token> tokens = lora_tokenize_text(llama_model_get_vocab(model), text);
    fprintf(stderr, "load_training_data: %d tokens from %s\n", (int) tokens.size(), path);
    auto seqs = lora_cut_sequences(tokens, seq_len);
    fprintf(stderr, "load_training_data: %zu sequences of length %d\n", seqs.size(), seq_len);
    return seqs;
}

// Copies the host vectors over the adapter tensors whole. The vectors are the master copy, so a
// change made to them reaches the model only through this call. The tensors must already have
// their buffer.
void upload(const lora_trainer * t) {
    for (const lora_layer & l : t->layers) {
        ggml_backend_tensor_set(l.lora_a, l.a.data(), 0, l.a.size() * sizeof(float));
        ggml_backend_tensor_set(l.lora_b, l.b.data(), 0, l.b.size() * sizeof(float));
    }
}

// Moves every adapter value by s along the step's direction.
void shift(lora_trainer * t, float s) {
    // Needs z_a and z_b as long as a and b. A call with -s undoes one with s, up to float
    // rounding, as long as the direction has not been redrawn in between.
    for (lora_layer & l : t->layers) {
        for (size_t i = 0; i < l.a.size(); ++i) {
            l.a[i] += s * l.z_a[i];
        }
        for (size_t i = 0; i < l.b.size(); ++i) {
            l.b[i] += s * l.z_b[i];
        }
    }
}

// Does not detach the adapter from the context, so it is enough alone only before the adapter is
// attached; after that, lora_trainer_free is the way out.
void release(lora_trainer * t) {
    lora_tensors_release(t->tensors);
    delete t;
}

}  // namespace

// ---- pieces with no model behind them ------------------------------------------

lora_train_params lora_effective_params(const lora_train_params & p) {
    // Each test is written so that NaN fails it and takes the default too. A zeroed struct
    // therefore gives a full set of usable settings, with no weight decay.
    lora_train_params e = p;
    e.rank              = p.rank >= 1 ? p.rank : 32;
    e.lr                = p.lr > 0 ? p.lr : 1e-4f;
    e.beta1             = p.beta1 > 0 ? p.beta1 : 0.9f;
    e.beta2             = p.beta2 > 0 ? p.beta2 : 0.999f;
    e.adam_eps          = p.adam_eps > 0 ? p.adam_eps : 1e-8f;
    e.warmup_steps      = p.warmup_steps >= 1 ? p.warmup_steps : 10;
    e.perturb_eps       = p.perturb_eps > 0 ? p.perturb_eps : 0.001f;
    return e;
}

// With lr 1e-4 and 10 warm-up steps, step 1 runs at 1e-5, step 5 at 5e-5, and step 10 onward at
// the full rate.
float lora_step_lr(const lora_train_params & e, int32_t t) {
    return t < e.warmup_steps ? e.lr * (float) t / (float) e.warmup_steps : e.lr;
}

void lora_adam_update(const lora_train_params & e, int32_t t, float lr_t, float g, const float * z, float * p,
                      float * m, float * v, size_t n) {
    const float b1 = e.beta1, b2 = e.beta2, eps = e.adam_eps, wd = e.weight_decay;
    // The moments start at zero and are too small at first; c1 and c2 correct for that. t must be
    // at least 1, since t = 0 makes both zero and the update divides by them.
    const float c1 = 1.0f - std::pow(b1, (float) t);
    const float c2 = 1.0f - std::pow(b2, (float) t);
    for (size_t i = 0; i < n; ++i) {
        // z[i] * g is this value's share of the gradient estimate. Weight decay joins it here,
        // before the moments, so it is scaled by Adam like the rest of the gradient.
        const float u = p[i] * wd + z[i] * g;
        m[i]          = b1 * m[i] + (1.0f - b1) * u;
        v[i]          = b2 * v[i] + (1.0f - b2) * u * u;
        // At step 1 with zero moments, m / c1 is u and sqrt(v / c2) is |u|, so the value moves by
        // about lr_t against the sign of u, however large u is.
        p[i]          = p[i] - lr_t * m[i] / ((std::sqrt(v[i] / c2) + eps) * c1);
    }
}

// ---- the trainer -------------------------------------------------------------------

lora_trainer * lora_adapter_create(llama_model * model, llama_context * ctx, const lora_train_params * params) {
    if (!model || !ctx) {
        return nullptr;
    }
    auto * t  = new lora_trainer();
    // The settings are kept as given, not as effective values, so each later reader has to apply
    // the defaults itself.
    t->params = params ? *params : lora_train_params{};
    t->model  = model;
    t->ctx    = ctx;
    // The fixed seed makes the starting values and every later direction the same from run to run.
    t->rng.seed(42);
    const int32_t R = t->params.rank >= 1 ? t->params.rank : 32;

    const std::vector<lora_target> targets = lora_find_targets(model);
    if (targets.empty()) {
        fprintf(stderr, "adapter: no trainable layers found\n");
        release(t);
        return nullptr;
    }
    const bool allocated = lora_tensors_build(model, targets, R, t->tensors);

    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Keeps the spread of A in step with the rank: at rank 32 the standard deviation is about
    // 0.177.
    const float                     scale = 1.0f / std::sqrt((float) R);
    for (size_t i = 0; i < targets.size(); ++i) {
        lora_layer l;
        l.name  = targets[i].name;
        l.n_in  = targets[i].n_in;
        l.n_out = targets[i].n_out;
        l.rank  = R;
        l.a.resize((size_t) (l.n_in * R));
        for (float & x : l.a) {
            x = normal(t->rng) * scale;
        }
        // With B at zero the product of the pair is zero, so the model answers as it did without
        // the adapter until B moves.
        l.b.assign((size_t) (R * l.n_out), 0.0f);
        l.m_a.assign(l.a.size(), 0.0f);
        l.v_a.assign(l.a.size(), 0.0f);
        l.z_a.assign(l.a.size(), 0.0f);
        l.m_b.assign(l.b.size(), 0.0f);
        l.v_b.assign(l.b.size(), 0.0f);
        l.z_b.assign(l.b.size(), 0.0f);
        l.lora_a = t->tensors.a[i];
        l.lora_b = t->tensors.b[i];
        t->layers.push_back(std::move(l));
    }

    if (!allocated) {
        fprintf(stderr, "adapter: failed to allocate adapter buffer\n");
        release(t);
        return nullptr;
    }
    // The tensors get their starting values before the adapter is attached, so the context does
    // not run with unset ones.
    upload(t);
    float one = 1.0f;
    llama_set_adapters_lora(ctx, &t->tensors.adapter, 1, &one);

    size_t n_params = 0;
    for (const lora_layer & l : t->layers) {
        n_params += l.a.size() + l.b.size();
    }
    fprintf(stderr, "adapter: %zu LoRA layers, rank=%d, %.2f M trainable params\n", t->layers.size(), R,
            n_params * 1e-6);
    fprintf(stderr, "adapter: optimizer configured (eps=%.1e, lr=%.1e)\n",
            t->params.perturb_eps > 0 ? t->params.perturb_eps : 0.001f, t->params.lr > 0 ? t->params.lr : 1e-4f);
    return t;
}

float forward_with_lora(lora_trainer * t, const llama_token * x, int32_t n) {
    upload(t);
    int32_t     rc   = 0;
    const float loss = lora_sequence_loss(t->ctx, x, n, &rc);
    // A NaN loss is not below 0 and passes through unreported; lora_train_step tests for it. For a
    // negative loss, rc tells a sequence that did not fit (0) from a failed decode.
    if (loss < 0) {
        if (rc == 0) {
            fprintf(stderr, "forward_with_lora: %d tokens do not fit the context\n", n);
        } else {
            fprintf(stderr, "forward_with_lora: decode failed (%d)\n", rc);
        }
    }
    return loss;
}

float lora_train_step(lora_trainer * t, const llama_token * x, int32_t n) {
    // One token has no next token to predict, so a sequence needs at least two.
    if (!t || !x || n < 2) {
        return -1;
    }
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (lora_layer & l : t->layers) {
        for (float & z : l.z_a) {
            z = normal(t->rng);
        }
        for (float & z : l.z_b) {
            z = normal(t->rng);
        }
    }
    const lora_train_params e   = lora_effective_params(t->params);
    const float             eps = e.perturb_eps;
    // The three shifts add up to zero: +eps for the first loss, -2 eps to reach the other side,
    // +eps to return. The return comes before the losses are tested, so a failed step leaves the
    // values where they were, up to rounding.
    shift(t, eps);
    const float lp = forward_with_lora(t, x, n);
    shift(t, -2 * eps);
    const float lm = forward_with_lora(t, x, n);
    shift(t, eps);
    // Tested before the sign, because NaN would slip through a test for below 0.
    if (!std::isfinite(lp) || !std::isfinite(lm)) {
        return NAN;
    }
    if (lp < 0 || lm < 0) {
        fprintf(stderr, "train step: forward pass failed\n");
        return -1;
    }
    // Counted only once both passes succeeded, so failed sequences do not advance the warm-up or
    // the bias correction, and Adam sees 1 first.
    t->step += 1;
    const float lr_t = lora_step_lr(e, t->step);
    // The slope along the drawn direction: losses of 2.002 and 2.000 with eps 0.001 give g = 1.
    // This one number serves every adapter value, so a step costs two forward passes whatever the
    // adapter's size.
    const float g    = (lp - lm) / (2 * (t->params.perturb_eps > 0 ? t->params.perturb_eps : 0.001f));
    for (lora_layer & l : t->layers) {
        lora_adam_update(e, t->step, lr_t, g, l.z_a.data(), l.a.data(), l.m_a.data(), l.v_a.data(), l.a.size());
        lora_adam_update(e, t->step, lr_t, g, l.z_b.data(), l.b.data(), l.m_b.data(), l.v_b.data(), l.b.size());
    }
    const float loss = (lp + lm) / 2;
    t->last_loss     = loss;
    t->total_loss += loss;
    t->n_losses += 1;
    return loss;
}

bool lora_adapter_save(const lora_trainer * t, const char * path) {
    // Must give the same rank as lora_adapter_create, since the vectors were sized with it.
    const int32_t                 R = t->params.rank >= 1 ? t->params.rank : 32;
    std::vector<lora_pair_values> pairs;
    for (const lora_layer & l : t->layers) {
        // The pairs only borrow the layers' names and values. They come from the host vectors
        // because the tensors still hold the last perturbed values, eps off the trained ones.
        pairs.push_back({ l.name.c_str(), l.n_in, l.n_out, l.a.data(), l.b.data() });
    }
    std::string why;
    if (!lora_adapter_write(t->model, R, pairs, path, &why)) {
        fprintf(stderr, "failed to write the adapter to %s: %s\n", path, why.c_str());
        return false;
    }
    fprintf(stderr, "saved %zu adapter layers (rank=%d) to %s\n", t->layers.size(), R, path);
    return true;
}

void lora_trainer_free(lora_trainer * t) {
    if (!t) {
        return;
    }
    // The context must let go of the adapter before release frees it, so the context has to be
    // still alive here.
    if (t->ctx) {
        llama_set_adapters_lora(t->ctx, nullptr, 0, nullptr);
    }
    release(t);
}

int lora_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
               const lora_train_params * params, int32_t epochs, int32_t seq_len) {
    if (!model || !ctx || !data_path) {
        return 1;
    }
    // 0 takes the default; anything else must be a rate.
    if (const std::string refusal = params ? learning_rate_refusal(params->lr, true) : std::string();
        !refusal.empty()) {
        fprintf(stderr, "train: %s\n", refusal.c_str());
        return 1;
    }
    const int32_t L    = seq_len > 0 ? seq_len : 256;
    // Loaded before the trainer is made, so a bad data file costs no adapter and leaves the
    // context untouched.
    const auto    seqs = load_training_data(model, data_path, L);
    if (seqs.empty()) {
        fprintf(stderr, "train: no training data loaded\n");
        return 1;
    }
    lora_trainer * t = lora_adapter_create(model, ctx, params);
    if (!t) {
        fprintf(stderr, "train: failed to initialize trainer\n");
        return 1;
    }
    const lora_train_params e = lora_effective_params(t->params);
    const int32_t           E = epochs >= 2 ? epochs : 1;
    fprintf(stderr, "\n=== Training ===\n");
    fprintf(stderr, "  Data: %s (%zu sequences x %d tokens)\n", data_path, seqs.size(), seq_len);
    fprintf(stderr, "  Epochs: %d\n", E);
    fprintf(stderr, "  LR: %.1e, Rank: %d\n", e.lr, e.rank);
    fprintf(stderr, "  Output: %s\n", output_path ? output_path : "(none)");
    fprintf(stderr, "============================\n\n");

    for (int32_t ep = 0; ep < E; ++ep) {
        int32_t k   = 0;
        double  sum = 0;
        for (size_t s = 0; s < seqs.size(); ++s) {
            const float loss = lora_train_step(t, seqs[s].data(), (int32_t) seqs[s].size());
            // A failed step returns -1, which is finite, so it passes this test and is handled by
            // the next one.
            if (!std::isfinite(loss)) {
                fprintf(stderr,
                        "train: the loss is not finite (%f) at epoch %d, seq %zu: training stopped; "
                        "no adapter written\n",
                        loss, ep + 1, s);
                lora_trainer_free(t);
                return 1;
            }
            // A failed sequence is skipped and stays out of k and the average; the rest of the
            // epoch goes on.
            if (loss < 0) {
                fprintf(stderr, "Training step failed at epoch %d, seq %zu\n", ep, s);
                continue;
            }
            ++k;
            sum += loss;
            if (k == 1 || k % 10 == 0) {
                fprintf(stderr, "  epoch %d/%d, step %d/%zu, loss: %.4f, avg: %.4f\n", ep + 1, E, k, seqs.size(), loss,
                        sum / k);
            }
        }
        if (k > 0) {
            fprintf(stderr, "Epoch %d/%d complete. avg_loss=%.4f\n", ep + 1, E, sum / k);
        }
    }

    // Nothing learned is no adapter: report it rather than save the
    // untrained values as a result.
    const bool trained = t->n_losses > 0;
    // Starts true so that a run without an output path still counts as a success once it has
    // trained.
    bool       saved   = true;
    if (!trained) {
        fprintf(stderr, "train: every training step failed; no adapter written\n");
    } else if (output_path && *output_path) {
        saved = lora_adapter_save(t, output_path);
    }
    fprintf(stderr, "Training: step=%d, loss=%.4f, avg_loss=%.4f, layers=%zu, rank=%d\n", t->step, t->last_loss,
            t->n_losses ? t->total_loss / t->n_losses : 0.0f, t->layers.size(), e.rank);
    // Comes last because the save and the summary line both read the trainer.
    lora_trainer_free(t);
    return trained && saved ? 0 : 1;
}
