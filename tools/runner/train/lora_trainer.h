// The runner's own LoRA trainer: a low-rank pair (A, B) on the query and value
// projection of every layer, improved without back-propagation. Each step
// draws one Gaussian direction over all adapter values, runs the model forward
// at +eps and -eps along it, takes the difference of the two losses as the
// gradient along that direction (SPSA), and applies Adam with a linear
// warm-up and weight decay. The adapter is written as a LoRA GGUF file that
// llama.cpp's adapter loader reads.
//
// Memory: the adapter values and their Adam moments live in host vectors
// (one lora_layer per adapted weight); the adapter tensors the model reads sit
// in one CPU backend buffer and are refreshed from the vectors before every
// forward pass. The adapter object is the library's own, built over those
// tensors and attached to the caller's context for the trainer's lifetime.
// The data, the adapter tensors, the loss and the file are the pieces it
// shares with the extension library's combined trainer (lora_adapter.h).
//
// Threads: everything runs on the caller's thread; the trainer is not shared.
// Ownership: the model and the context stay the caller's and must outlive the
// trainer; the trainer owns its adapter, ggml context and buffer, and detaches
// the adapter from the context when it is freed.
#pragma once

#include "lora_adapter.h"

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct ggml_tensor;

// The caller's settings; values out of range take the defaults noted.
struct lora_train_params {
    int32_t rank;          // below 1: 32
    float   lr;            // 0 or below: 1e-4 (lora_train refuses one below 0)
    float   beta1;         // 0 or below: 0.9
    float   beta2;         // 0 or below: 0.999
    float   adam_eps;      // 0 or below: 1e-8
    float   weight_decay;  // as given (0: none)
    int32_t warmup_steps;  // below 1: 10
    float   perturb_eps;   // 0 or below: 0.001
};

// One adapted weight: "blk.<i>.attn_q" or "blk.<i>.attn_v".
struct lora_layer {
    std::string        name;
    std::vector<float> a, b;        // a: n_in x rank, b: rank x n_out (ne0 fastest)
    std::vector<float> m_a, v_a;    // Adam moments of a
    std::vector<float> m_b, v_b;    // Adam moments of b
    std::vector<float> z_a, z_b;    // the step's perturbation direction
    int64_t            n_in   = 0;  // the weight's ne0
    int64_t            n_out  = 0;  // the weight's ne1
    int32_t            rank   = 0;
    ggml_tensor *      lora_a = nullptr;  // F32 [n_in, rank]
    ggml_tensor *      lora_b = nullptr;  // F32 [rank, n_out]
};

struct lora_trainer {
    lora_train_params       params{};
    llama_model *           model = nullptr;  // not owned
    llama_context *         ctx   = nullptr;  // not owned
    std::vector<lora_layer> layers;
    lora_tensors            tensors;  // owned: the adapter, its tensors and buffer
    int32_t                 step       = 0;
    float                   last_loss  = 0;
    float                   total_loss = 0;
    int32_t                 n_losses   = 0;
    std::mt19937            rng{ 42 };
};

// The whole training: data, trainer, epochs, save. 0 on success; 1 when the
// model, context or data path is missing, the learning rate is below 0 or not
// finite (learning_rate_refusal), no data was loaded (the file holds no
// training text: lora_text_problem), the trainer could not be made, every
// step failed, a loss was not finite (training stops there and writes
// nothing), or the adapter could not be written whole (a file already at
// output_path then stays as it was).
int lora_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
               const lora_train_params * params, int32_t epochs, int32_t seq_len);

// A trainer with its adapter attached to ctx (A random, B zero), or null
// (with a line on standard error) when there is nothing to adapt or no buffer.
lora_trainer * lora_adapter_create(llama_model * model, llama_context * ctx, const lora_train_params * params);

// One SPSA step on one sequence: its loss (the mean of the two perturbed
// losses); -1 when a forward pass failed, NaN when a loss was not finite
// (nothing is updated then).
float lora_train_step(lora_trainer * t, const llama_token * tokens, int32_t n);

// Mean next-token cross-entropy of the sequence with the adapter at its
// current values; 0 when nothing is scored, -1 when decoding failed.
float forward_with_lora(lora_trainer * t, const llama_token * tokens, int32_t n);

// Writes the adapter file. False (with a line on standard error) when it
// cannot be written whole or training left a value that is not finite.
bool lora_adapter_save(const lora_trainer * t, const char * path);

void lora_trainer_free(lora_trainer * t);

// ---- pieces with no model behind them ------------------------------------------

// (lora_read_training_text and lora_cut_sequences: lora_adapter.h.)

// The settings with every out-of-range value replaced by its default.
lora_train_params lora_effective_params(const lora_train_params & p);

// The learning rate at step t (counted from 1): lr * t / warmup while t is
// below warmup, lr after.
float lora_step_lr(const lora_train_params & effective, int32_t t);

// One Adam update of the values p along direction z with gradient estimate g
// at step t (from 1) with rate lr_t; m and v are the moments.
void lora_adam_update(const lora_train_params & effective, int32_t t, float lr_t, float g, const float * z, float * p,
                      float * m, float * v, size_t n);
