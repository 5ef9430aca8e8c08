// The combined trainer: a LoRA adapter on the query and value projections,
// trained without back-propagation. Each step averages the two-sided loss
// difference over several random Gaussian directions (SPSA probes), clips the
// estimate, and applies AdamW; the first `switch_steps` steps run at the
// careful learning rate, the rest at the fast one. The adapter file is the
// LoRA GGUF that llama.cpp's adapter loader reads.
#include "orvex_train.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct pair_values {
    std::string        weight;   // "blk.0.attn_q.weight"
    int64_t            n_in = 0, n_out = 0;
    std::vector<float> a, b, m, v, z;   // a and b, then moments and direction over both, a first
    ggml_tensor *      ta = nullptr;
    ggml_tensor *      tb = nullptr;
};

struct combined_state {
    llama_model *              model   = nullptr;
    llama_context *            ctx     = nullptr;
    llama_adapter_lora *       adapter = nullptr;
    ggml_context *             gctx    = nullptr;
    ggml_backend_buffer_t      buffer  = nullptr;
    std::vector<pair_values>   pairs;
    int32_t                    rank = 32;

    ~combined_state() {
        if (ctx) {
            llama_set_adapters_lora(ctx, nullptr, 0, nullptr);
        }
        if (buffer) {
            ggml_backend_buffer_free(buffer);
        }
        if (gctx) {
            ggml_free(gctx);
        }
        if (adapter) {
            llama_adapter_lora_free(adapter);
        }
    }
};

void report(bool json, const char * text) {
    if (json) {
        std::string esc;
        for (const char * p = text; *p; ++p) {
            if (*p == '"' || *p == '\\') {
                esc += '\\';
            }
            if ((unsigned char) *p >= 0x20) {
                esc += *p;
            }
        }
        fprintf(stderr, "{\"event\":\"error\",\"message\":\"%s\"}\n", esc.c_str());
    } else {
        fprintf(stderr, "combined: %s\n", text);
    }
}

bool build_adapter(combined_state & s) {
    std::mt19937                    rng(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int32_t il = 0; il < llama_model_n_layer(s.model); ++il) {
        for (const char * kind : {"attn_q", "attn_v"}) {
            const std::string name = "blk." + std::to_string(il) + "." + kind + ".weight";
            const ggml_tensor * w  = orvex_model_get_weight(s.model, name.c_str());
            if (!w) {
                continue;
            }
            pair_values p;
            p.weight = name;
            p.n_in   = w->ne[0];
            p.n_out  = w->ne[1];
            p.a.resize((size_t) (p.n_in * s.rank));
            for (float & x : p.a) {
                x = normal(rng) / std::sqrt((float) s.rank);
            }
            p.b.assign((size_t) (s.rank * p.n_out), 0.0f);
            const size_t n = p.a.size() + p.b.size();
            p.m.assign(n, 0.0f);
            p.v.assign(n, 0.0f);
            p.z.assign(n, 0.0f);
            s.pairs.push_back(std::move(p));
        }
    }
    if (s.pairs.empty()) {
        return false;
    }
    s.adapter           = orvex_lora_adapter_new(s.model, (float) s.rank);
    ggml_init_params ip = {2 * s.pairs.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    s.gctx              = ggml_init(ip);
    for (pair_values & p : s.pairs) {
        p.ta = ggml_new_tensor_2d(s.gctx, GGML_TYPE_F32, p.n_in, s.rank);
        p.tb = ggml_new_tensor_2d(s.gctx, GGML_TYPE_F32, s.rank, p.n_out);
        orvex_lora_adapter_add(s.adapter, p.weight.c_str(), p.ta, p.tb);
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    s.buffer = cpu ? ggml_backend_alloc_ctx_tensors_from_buft(s.gctx, ggml_backend_dev_buffer_type(cpu)) : nullptr;
    if (!s.buffer) {
        return false;
    }
    float one = 1.0f;
    llama_set_adapters_lora(s.ctx, &s.adapter, 1, &one);
    return true;
}

// Mean next-token cross-entropy with the adapter at a + sign * eps * z.
float perturbed_loss(combined_state & s, const std::vector<llama_token> & x, float shift) {
    std::vector<float> tmp;
    for (pair_values & p : s.pairs) {
        tmp.resize(p.a.size());
        for (size_t i = 0; i < p.a.size(); ++i) {
            tmp[i] = p.a[i] + shift * p.z[i];
        }
        ggml_backend_tensor_set(p.ta, tmp.data(), 0, tmp.size() * sizeof(float));
        tmp.resize(p.b.size());
        for (size_t i = 0; i < p.b.size(); ++i) {
            tmp[i] = p.b[i] + shift * p.z[p.a.size() + i];
        }
        ggml_backend_tensor_set(p.tb, tmp.data(), 0, tmp.size() * sizeof(float));
    }
    const int32_t n = (int32_t) x.size();
    llama_memory_clear(llama_get_memory(s.ctx), true);
    if (n < 2 || (uint32_t) n > llama_n_batch(s.ctx) || (uint32_t) n > llama_n_ctx(s.ctx)) {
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
    const int32_t r = llama_decode(s.ctx, batch);
    llama_batch_free(batch);
    if (r != 0) {
        return -1;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(s.model));
    double        sum     = 0;
    int32_t       count   = 0;
    for (int32_t j = 0; j + 1 < n; ++j) {
        const float * row = llama_get_logits_ith(s.ctx, j);
        if (!row || x[j + 1] < 0 || x[j + 1] >= n_vocab) {
            continue;
        }
        const float mx = *std::max_element(row, row + n_vocab);
        double      se = 0;
        for (int32_t k = 0; k < n_vocab; ++k) {
            se += std::exp((double) row[k] - mx);
        }
        sum += std::log(se) + mx - row[x[j + 1]];
        ++count;
    }
    return count ? (float) (sum / count) : 0.0f;
}

bool save_adapter(const combined_state & s, const char * path) {
    char arch[64] = "llama";
    if (llama_model_meta_val_str(s.model, "general.architecture", arch, sizeof(arch)) <= 0) {
        snprintf(arch, sizeof(arch), "llama");
    }
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.type", "adapter");
    gguf_set_val_str(g, "general.architecture", arch);
    gguf_set_val_str(g, "adapter.type", "lora");
    gguf_set_val_f32(g, "adapter.lora.alpha", (float) s.rank);
    size_t bytes = 1024;
    for (const pair_values & p : s.pairs) {
        bytes += (p.a.size() + p.b.size()) * sizeof(float) + 2 * (ggml_tensor_overhead() + GGML_MEM_ALIGN);
    }
    std::vector<uint8_t> block(bytes, 0);
    ggml_init_params     ip   = {block.size(), block.data(), false};
    ggml_context *       gctx = ggml_init(ip);
    for (const pair_values & p : s.pairs) {
        ggml_tensor * a = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, p.n_in, s.rank);
        ggml_format_name(a, "%s.lora_a", p.weight.c_str());
        memcpy(a->data, p.a.data(), p.a.size() * sizeof(float));
        gguf_add_tensor(g, a);
        ggml_tensor * b = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, s.rank, p.n_out);
        ggml_format_name(b, "%s.lora_b", p.weight.c_str());
        memcpy(b->data, p.b.data(), p.b.size() * sizeof(float));
        gguf_add_tensor(g, b);
    }
    const bool ok = gguf_write_to_file(g, path, false);
    gguf_free(g);
    ggml_free(gctx);
    return ok;
}

}  // namespace

int orvex_combined_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_combined_train_config cfg, int32_t epochs, int32_t seq_len) {
    const bool json = cfg.json_progress != 0;
    if (!model || !ctx || !data_path || !output_path) {
        report(json, "no model, context, data or output");
        return 1;
    }
    // The text: every non-empty line with its line end.
    std::ifstream in(data_path);
    if (!in) {
        report(json, (std::string("cannot open ") + data_path).c_str());
        return 1;
    }
    std::string text, line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            text += line + "\n";
        }
    }
    const llama_vocab *      vocab = llama_model_get_vocab(model);
    std::vector<llama_token> toks(text.size() + 256);
    int32_t nt = llama_tokenize(vocab, text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(), true,
                                false);
    toks.resize(nt > 0 ? (size_t) nt : 0);
    const size_t L = seq_len > 0 ? (size_t) seq_len : 256;
    std::vector<std::vector<llama_token>> seqs;
    size_t i = 0;
    for (; i + L <= toks.size(); i += L) {
        seqs.emplace_back(toks.begin() + i, toks.begin() + i + L);
    }
    if (toks.size() - i > 16) {
        seqs.emplace_back(toks.begin() + i, toks.end());
    }
    if (seqs.empty()) {
        report(json, "no training data (a sequence needs more than 16 tokens)");
        return 1;
    }

    combined_state s;
    s.model = model;
    s.ctx   = ctx;
    s.rank  = cfg.rank >= 1 ? cfg.rank : 32;
    if (!build_adapter(s)) {
        report(json, s.pairs.empty() ? "the model has no query or value projection to adapt"
                                     : "cannot allocate the adapter");
        return 1;
    }
    const float   lr_slow   = cfg.lr > 0 ? cfg.lr : 1e-5f;
    const float   lr_fast   = cfg.lr_fast > 0 ? cfg.lr_fast : 5 * lr_slow;
    const float   b1        = cfg.beta1 > 0 ? cfg.beta1 : 0.9f;
    const float   b2        = cfg.beta2 > 0 ? cfg.beta2 : 0.999f;
    const float   aeps      = cfg.adam_eps > 0 ? cfg.adam_eps : 1e-8f;
    const float   eps       = cfg.perturb_eps > 0 ? cfg.perturb_eps : 1e-3f;
    const int32_t probes    = std::max(1, cfg.n_probes);
    const int32_t max_steps = cfg.max_steps > 0 ? cfg.max_steps : INT32_MAX;
    const int32_t n_epochs  = std::max(1, epochs);
    const int32_t every     = cfg.log_every > 0 ? cfg.log_every : 10;
    if (!json) {
        fprintf(stderr, "combined: %zu sequences of up to %zu tokens, %zu adapted weights, rank %d, %d epoch%s\n",
                seqs.size(), L, s.pairs.size(), s.rank, n_epochs, n_epochs == 1 ? "" : "s");
    }

    std::mt19937 rng(42);
    int32_t      step = 0, failed = 0;
    double       ema  = -1;
    for (int32_t e = 0; e < n_epochs && step < max_steps; ++e) {
        for (size_t k = 0; k < seqs.size() && step < max_steps; ++k) {
            std::normal_distribution<float> normal(0.0f, 1.0f);
            // One gradient estimate per probe, summed along each probe's direction.
            std::vector<std::vector<float>> grad(s.pairs.size());
            double loss_sum = 0;
            bool   ok       = true;
            for (int32_t pr = 0; pr < probes && ok; ++pr) {
                for (pair_values & p : s.pairs) {
                    for (float & z : p.z) {
                        z = normal(rng);
                    }
                }
                const float lp = perturbed_loss(s, seqs[k], eps);
                const float lm = perturbed_loss(s, seqs[k], -eps);
                if (lp < 0 || lm < 0) {
                    ok = false;
                    break;
                }
                loss_sum += 0.5 * (lp + lm);
                float g = (lp - lm) / (2 * eps) / probes;
                if (cfg.clip > 0) {
                    g = std::max(-cfg.clip / eps, std::min(cfg.clip / eps, g));
                }
                for (size_t pi = 0; pi < s.pairs.size(); ++pi) {
                    auto & acc = grad[pi];
                    acc.resize(s.pairs[pi].z.size(), 0.0f);
                    for (size_t q = 0; q < acc.size(); ++q) {
                        acc[q] += g * s.pairs[pi].z[q];
                    }
                }
            }
            if (!ok) {
                ++failed;
                continue;
            }
            ++step;
            const float lr = step <= cfg.switch_steps ? lr_slow : lr_fast;
            const float c1 = 1.0f - std::pow(b1, (float) step);
            const float c2 = 1.0f - std::pow(b2, (float) step);
            for (size_t pi = 0; pi < s.pairs.size(); ++pi) {
                pair_values & p = s.pairs[pi];
                for (size_t q = 0; q < p.z.size(); ++q) {
                    float & w = q < p.a.size() ? p.a[q] : p.b[q - p.a.size()];
                    const float u = grad[pi][q] + cfg.weight_decay * w;
                    p.m[q]        = b1 * p.m[q] + (1 - b1) * u;
                    p.v[q]        = b2 * p.v[q] + (1 - b2) * u * u;
                    w -= lr * (p.m[q] / c1) / (std::sqrt(p.v[q] / c2) + aeps);
                }
            }
            const double loss = loss_sum / probes;
            ema               = ema < 0 ? loss : cfg.ema_decay * ema + (1 - cfg.ema_decay) * loss;
            if (step == 1 || step % every == 0) {
                if (json) {
                    fprintf(stderr, "{\"event\":\"progress\",\"epoch\":%d,\"step\":%d,\"loss\":%.4f,\"avg_loss\":%.4f}\n",
                            e + 1, step, loss, ema);
                } else {
                    fprintf(stderr, "combined: epoch %d/%d, step %d, loss %.4f, smoothed %.4f\n", e + 1, n_epochs,
                            step, loss, ema);
                }
            }
        }
    }
    if (step == 0) {
        report(json, "every training step failed; no adapter written");
        return 1;
    }
    if (!save_adapter(s, output_path)) {
        report(json, (std::string("cannot write the adapter to ") + output_path).c_str());
        return 1;
    }
    if (json) {
        fprintf(stderr, "{\"event\":\"done\",\"steps\":%d,\"failed_steps\":%d,\"loss\":%.4f}\n", step, failed, ema);
    } else {
        fprintf(stderr, "combined: %d steps (%d failed), smoothed loss %.4f, adapter written to %s\n", step, failed,
                ema, output_path);
    }
    return 0;
}
