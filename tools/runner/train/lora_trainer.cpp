// The runner's LoRA trainer: data cutting, adapter set-up, SPSA steps with
// Adam, the forward loss, and the adapter file.
#include "lora_trainer.h"

#include "orvex_train.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr int32_t kMinTailTokens = 16;   // a shorter remainder is dropped

std::vector<llama_token> tokenize_text(const llama_vocab * vocab, const std::string & text) {
    std::vector<llama_token> toks(text.size() + 256);
    int32_t n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(), true,
                               false);
    if (n < 0) {
        toks.resize((size_t) -n);
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(), true,
                           false);
    }
    toks.resize(n > 0 ? (size_t) n : 0);
    return toks;
}

// The tokens of the data file cut into sequences, with the trainer's lines.
std::vector<std::vector<llama_token>> load_training_data(const llama_model * model, const char * path,
                                                         int32_t seq_len) {
    std::string text;
    if (!lora_read_training_text(path, text)) {
        fprintf(stderr, "load_training_data: failed to open %s\n", path);
        return {};
    }
    if (text.empty()) {
        fprintf(stderr, "load_training_data: empty file %s\n", path);
        return {};
    }
    const std::vector<llama_token> tokens = tokenize_text(llama_model_get_vocab(model), text);
    fprintf(stderr, "load_training_data: %d tokens from %s\n", (int) tokens.size(), path);
    auto seqs = lora_cut_sequences(tokens, seq_len);
    fprintf(stderr, "load_training_data: %zu sequences of length %d\n", seqs.size(), seq_len);
    return seqs;
}

ggml_backend_buffer_type_t cpu_buffer_type() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            return ggml_backend_dev_buffer_type(dev);
        }
    }
    return nullptr;
}

void upload(const lora_trainer * t) {
    for (const lora_layer & l : t->layers) {
        ggml_backend_tensor_set(l.lora_a, l.a.data(), 0, l.a.size() * sizeof(float));
        ggml_backend_tensor_set(l.lora_b, l.b.data(), 0, l.b.size() * sizeof(float));
    }
}

// Moves every adapter value by s along the step's direction.
void shift(lora_trainer * t, float s) {
    for (lora_layer & l : t->layers) {
        for (size_t i = 0; i < l.a.size(); ++i) {
            l.a[i] += s * l.z_a[i];
        }
        for (size_t i = 0; i < l.b.size(); ++i) {
            l.b[i] += s * l.z_b[i];
        }
    }
}

void release(lora_trainer * t) {
    if (t->buffer) {
        ggml_backend_buffer_free(t->buffer);
    }
    if (t->ggml_ctx) {
        ggml_free(t->ggml_ctx);
    }
    if (t->adapter) {
        llama_adapter_lora_free(t->adapter);
    }
    delete t;
}

}  // namespace

// ---- pieces with no model behind them ------------------------------------------

bool lora_read_training_text(const char * path, std::string & text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    text.clear();
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            text += line;
            text += '\n';
        }
    }
    return true;
}

std::vector<std::vector<llama_token>> lora_cut_sequences(const std::vector<llama_token> & tokens, int32_t seq_len) {
    std::vector<std::vector<llama_token>> out;
    if (seq_len < 1) {
        return out;
    }
    const size_t L = (size_t) seq_len;
    size_t       i = 0;
    for (; i + L <= tokens.size(); i += L) {
        out.emplace_back(tokens.begin() + i, tokens.begin() + i + L);
    }
    if (tokens.size() - i > (size_t) kMinTailTokens) {
        out.emplace_back(tokens.begin() + i, tokens.end());
    }
    return out;
}

lora_train_params lora_effective_params(const lora_train_params & p) {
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

float lora_step_lr(const lora_train_params & e, int32_t t) {
    return t < e.warmup_steps ? e.lr * (float) t / (float) e.warmup_steps : e.lr;
}

void lora_adam_update(const lora_train_params & e, int32_t t, float lr_t, float g, const float * z, float * p,
                      float * m, float * v, size_t n) {
    const float b1 = e.beta1, b2 = e.beta2, eps = e.adam_eps, wd = e.weight_decay;
    const float c1 = 1.0f - std::pow(b1, (float) t);
    const float c2 = 1.0f - std::pow(b2, (float) t);
    for (size_t i = 0; i < n; ++i) {
        const float u = p[i] * wd + z[i] * g;
        m[i]          = b1 * m[i] + (1.0f - b1) * u;
        v[i]          = b2 * v[i] + (1.0f - b2) * u * u;
        p[i]          = p[i] - lr_t * m[i] / ((std::sqrt(v[i] / c2) + eps) * c1);
    }
}

// ---- the trainer -------------------------------------------------------------------

lora_trainer * lora_adapter_create(llama_model * model, llama_context * ctx, const lora_train_params * params) {
    if (!model || !ctx) {
        return nullptr;
    }
    auto * t  = new lora_trainer();
    t->params = params ? *params : lora_train_params{};
    t->model  = model;
    t->ctx    = ctx;
    t->rng.seed(42);
    const int32_t R = t->params.rank >= 1 ? t->params.rank : 32;

    struct target {
        std::string   name;   // "blk.<i>.attn_q"
        ggml_tensor * w;
    };
    std::vector<target> targets;
    for (int32_t il = 0; il < llama_model_n_layer(model); ++il) {
        for (const char * kind : {"attn_q", "attn_v"}) {
            const std::string name = "blk." + std::to_string(il) + "." + kind;
            if (ggml_tensor * w = orvex_model_get_weight(model, (name + ".weight").c_str())) {
                targets.push_back({name, w});
            }
        }
    }
    if (targets.empty()) {
        fprintf(stderr, "adapter: no trainable layers found\n");
        release(t);
        return nullptr;
    }

    t->adapter = orvex_lora_adapter_new(model, (float) R);
    ggml_init_params ip = {
        /*mem_size*/ 2 * targets.size() * ggml_tensor_overhead() + 1024,
        /*mem_buffer*/ nullptr,
        /*no_alloc*/ true,
    };
    t->ggml_ctx                     = ggml_init(ip);
    ggml_backend_buffer_type_t buft = cpu_buffer_type();

    std::normal_distribution<float> normal(0.0f, 1.0f);
    const float scale = 1.0f / std::sqrt((float) R);
    for (const target & tg : targets) {
        lora_layer l;
        l.name  = tg.name;
        l.n_in  = tg.w->ne[0];
        l.n_out = tg.w->ne[1];
        l.rank  = R;
        l.a.resize((size_t) (l.n_in * R));
        for (float & x : l.a) {
            x = normal(t->rng) * scale;
        }
        l.b.assign((size_t) (R * l.n_out), 0.0f);
        l.m_a.assign(l.a.size(), 0.0f);
        l.v_a.assign(l.a.size(), 0.0f);
        l.z_a.assign(l.a.size(), 0.0f);
        l.m_b.assign(l.b.size(), 0.0f);
        l.v_b.assign(l.b.size(), 0.0f);
        l.z_b.assign(l.b.size(), 0.0f);
        l.lora_a = ggml_new_tensor_2d(t->ggml_ctx, GGML_TYPE_F32, l.n_in, R);
        l.lora_b = ggml_new_tensor_2d(t->ggml_ctx, GGML_TYPE_F32, R, l.n_out);
        ggml_format_name(l.lora_a, "%s.lora_a", l.name.c_str());
        ggml_format_name(l.lora_b, "%s.lora_b", l.name.c_str());
        orvex_lora_adapter_add(t->adapter, (l.name + ".weight").c_str(), l.lora_a, l.lora_b);
        t->layers.push_back(std::move(l));
    }

    t->buffer = buft ? ggml_backend_alloc_ctx_tensors_from_buft(t->ggml_ctx, buft) : nullptr;
    if (!t->buffer) {
        fprintf(stderr, "adapter: failed to allocate adapter buffer\n");
        release(t);
        return nullptr;
    }
    upload(t);
    float one = 1.0f;
    llama_set_adapters_lora(ctx, &t->adapter, 1, &one);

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
    llama_memory_clear(llama_get_memory(t->ctx), true);
    if (n < 1 || (uint32_t) n > llama_n_batch(t->ctx) || (uint32_t) n > llama_n_ctx(t->ctx)) {
        // A batch the context cannot take would end in the library's assert.
        fprintf(stderr, "forward_with_lora: %d tokens do not fit the context\n", n);
        return -1;
    }
    llama_batch batch = llama_batch_init(n, 0, 1);
    for (int32_t j = 0; j < n; ++j) {
        batch.token[j]     = x[j];
        batch.pos[j]       = j;
        batch.n_seq_id[j]  = 1;
        batch.seq_id[j][0] = 0;
        batch.logits[j]    = 1;
    }
    batch.n_tokens  = n;
    const int32_t r = llama_decode(t->ctx, batch);
    llama_batch_free(batch);
    if (r != 0) {
        fprintf(stderr, "forward_with_lora: decode failed (%d)\n", r);
        return -1;
    }
    if (n <= 1) {
        return 0;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(t->model));
    double        sum     = 0;
    int32_t       count   = 0;
    for (int32_t j = 0; j + 1 < n; ++j) {
        const float * row = llama_get_logits_ith(t->ctx, j);
        if (!row || x[j + 1] < 0 || x[j + 1] >= n_vocab) {
            continue;
        }
        float mx = row[0];
        for (int32_t k = 1; k < n_vocab; ++k) {
            mx = row[k] > mx ? row[k] : mx;
        }
        double se = 0;
        for (int32_t k = 0; k < n_vocab; ++k) {
            se += std::exp((double) row[k] - mx);
        }
        sum += std::log(se) + mx - row[x[j + 1]];
        ++count;
    }
    return count ? (float) (sum / count) : 0.0f;
}

float lora_train_step(lora_trainer * t, const llama_token * x, int32_t n) {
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
    const lora_train_params e = lora_effective_params(t->params);
    const float eps = e.perturb_eps;
    shift(t, eps);
    const float lp = forward_with_lora(t, x, n);
    shift(t, -2 * eps);
    const float lm = forward_with_lora(t, x, n);
    shift(t, eps);
    if (lp < 0 || lm < 0) {
        fprintf(stderr, "train step: forward pass failed\n");
        return -1;
    }
    t->step += 1;
    const float lr_t = lora_step_lr(e, t->step);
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

// The tensors are named the way llama.cpp's adapter loader pairs them with the
// model's weights: the weight's own name followed by ".lora_a" or ".lora_b".
bool lora_adapter_save(const lora_trainer * t, const char * path) {
    gguf_context * g = gguf_init_empty();
    const int32_t  R = t->params.rank >= 1 ? t->params.rank : 32;
    gguf_set_val_str(g, "general.type", "adapter");
    // llama.cpp loads an adapter only over a model of the architecture the
    // file names, so the file names the model's own ("llama" when the model
    // does not say).
    char arch[64] = "llama";
    if (llama_model_meta_val_str(t->model, "general.architecture", arch, sizeof(arch)) <= 0) {
        snprintf(arch, sizeof(arch), "llama");
    }
    gguf_set_val_str(g, "general.architecture", arch);
    gguf_set_val_str(g, "adapter.type", "lora");
    gguf_set_val_f32(g, "adapter.lora.alpha", (float) R);

    size_t data_bytes = 0;
    for (const lora_layer & l : t->layers) {
        data_bytes += (l.a.size() + l.b.size()) * sizeof(float);
    }
    // Room for every tensor's record and data, and for the alignment ggml
    // pads each tensor's data to.
    const size_t n_tensors = 2 * t->layers.size();
    std::vector<uint8_t> block(1024 + data_bytes + n_tensors * (ggml_tensor_overhead() + GGML_MEM_ALIGN), 0);
    ggml_init_params ip = {block.size(), block.data(), /*no_alloc*/ false};
    ggml_context * gctx = ggml_init(ip);
    char name[128];
    for (const lora_layer & l : t->layers) {
        ggml_tensor * a = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, l.n_in, l.rank);
        snprintf(name, sizeof(name), "%s.weight.lora_a", l.name.c_str());
        ggml_set_name(a, name);
        memcpy(a->data, l.a.data(), l.a.size() * sizeof(float));
        gguf_add_tensor(g, a);
        ggml_tensor * b = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, l.rank, l.n_out);
        snprintf(name, sizeof(name), "%s.weight.lora_b", l.name.c_str());
        ggml_set_name(b, name);
        memcpy(b->data, l.b.data(), l.b.size() * sizeof(float));
        gguf_add_tensor(g, b);
    }
    const bool ok = gguf_write_to_file(g, path, false);
    gguf_free(g);
    ggml_free(gctx);
    if (!ok) {
        fprintf(stderr, "failed to write the adapter to %s\n", path);
        return false;
    }
    fprintf(stderr, "saved %zu adapter layers (rank=%d) to %s\n", t->layers.size(), R, path);
    return true;
}

void lora_trainer_free(lora_trainer * t) {
    if (!t) {
        return;
    }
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
    const int32_t L    = seq_len > 0 ? seq_len : 256;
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
    const int32_t E           = epochs >= 2 ? epochs : 1;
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
    bool       saved   = true;
    if (!trained) {
        fprintf(stderr, "train: every training step failed; no adapter written\n");
    } else if (output_path && *output_path) {
        saved = lora_adapter_save(t, output_path);
    }
    fprintf(stderr, "Training: step=%d, loss=%.4f, avg_loss=%.4f, layers=%zu, rank=%d\n", t->step, t->last_loss,
            t->n_losses ? t->total_loss / t->n_losses : 0.0f, t->layers.size(), e.rank);
    lora_trainer_free(t);
    return trained && saved ? 0 : 1;
}
