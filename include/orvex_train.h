// Training in the inference library: the trainers the runner's training
// commands hand a loaded model to, the evaluation callbacks they put into the
// training context, and LoRA adapters built from tensors the caller owns.
//
// Threads: every function runs on the caller's thread (ggml's compute threads
// inside a decode or an optimizer step are the library's own). The
// whole-model trainer reaches its progress record through one global pointer
// while it runs (ggml-opt's callbacks carry no user data), so one whole-model
// training runs at a time per process.
//
// Ownership: models and contexts stay the caller's. An adapter made by
// orvex_lora_adapter_new is registered with its model and is freed with
// llama_adapter_lora_free (or with the model); the tensors added to it stay
// the caller's and must outlive every decode that uses the adapter.
//
// The trainers: the whole-model trainer over ggml-opt (llama_opt_init/
// llama_opt_epoch), the combined LoRA trainer (zeroth-order, several probes
// per step, two learning rates), and the chunked trainer over those two (the
// data in chunks trained one after another, one adapter or one model carried
// through them). Plus the adapter building.
#pragma once

#include "ggml-backend.h"
#include "llama.h"

#include <cstdint>

// ---- configuration records (passed by value) ---------------------------------

// The combined trainer's settings. It trains a LoRA adapter (rank `rank`) on
// the query and value projections: each step averages `n_probes` two-sided
// loss differences at +-perturb_eps along random Gaussian directions (half a
// difference is clipped to `clip`), then applies AdamW; the first
// `switch_steps` steps use `lr`, later ones `lr_fast`. Fields marked "not
// used" keep the record's layout.
struct orvex_combined_train_config {
    int32_t rank;
    float   lr;       // learning rate of the first steps (0: 1e-5)
    float   lr_fast;  // learning rate after switch_steps (0: 5 x lr)
    float   beta1;
    float   beta2;
    float   adam_eps;
    float   weight_decay;
    int32_t switch_steps;
    float   perturb_eps;
    float   switch_ratio;      // not used
    int32_t patience;          // not used
    int32_t max_steps;         // step limit over all epochs (0: none)
    int32_t eval_every;        // not used
    int32_t n_probes;          // directions per step (below 1: 1)
    float   ema_decay;         // smoothing of the reported loss
    float   clip;              // 0: no clipping
    int32_t log_every;         // progress every N steps (below 1: 10)
    int32_t checkpoint_every;  // not used
    int32_t save_every;        // not used
    int32_t json_progress;     // 1: progress, errors and the end as JSON lines
};
static_assert(sizeof(orvex_combined_train_config) == 80, "twenty four-byte fields");

// The chunked trainer's settings. Fields marked "not used" keep the record's
// layout.
struct orvex_chunked_config {
    int32_t level;         // 2: one LoRA adapter, 3: from random weights (whole model)
    int32_t n_gpu_layers;  // not used (the caller placed the model)
    int32_t n_chunks;      // K; 0: the trainer chooses from the data size
    int32_t rank;          // adapter rank (level 2; below 1: 32)
    bool    use_lora;      // not used (the level decides)
    float   lr;            // 0: the trainer chooses (1e-3)
    float   beta1;
    float   beta2;
    float   adam_eps;
    float   weight_decay;
    int32_t flags[5];       // not used
    float   min_lr_ratio;   // not used
    int32_t seq_len;        // tokens a sequence (level 2; below 1: 256); level 3 takes the context's batch
    int32_t batch;          // not used: one sequence a step
    int32_t log_every;      // plain progress every N steps (below 1: 10); JSON progress is every step
    int32_t eval_every;     // not used
    int32_t save_every;     // not used
    bool    json_progress;  // progress, errors and the end as JSON lines
    uint8_t reserved[27];
};
static_assert(sizeof(orvex_chunked_config) == 112, "layout of the chunked trainer's record");

// The whole-model trainer's settings. Fields marked "not used" keep the
// record's layout for callers of other builds.
struct orvex_train_full_config {
    uint64_t reserved0;  // not used
    float    lr;         // AdamW learning rate
    float    beta1;
    float    beta2;
    float    adam_eps;
    float    weight_decay;
    int32_t  warmup_steps;  // not used
    int32_t  grad_accum;    // not used: one optimizer step per batch
    bool     save_model;    // write the trained model to the output path
    int32_t  val_percent;   // share of sequences kept for evaluation, 0-50
    int32_t  batch_seqs;    // not used: one sequence per batch
    int32_t  seq_len;       // as the caller asked; the context decides
    int32_t  log_every;     // progress line every N optimizer steps, 0: none
    int32_t  save_every;    // not used
    int32_t  max_steps;     // not used
    uint64_t reserved1;     // not used
};
static_assert(sizeof(orvex_train_full_config) == 72, "layout of the whole-model trainer's record");

// ---- evaluation callbacks ------------------------------------------------------
// Each returns a scheduler evaluation callback for the training context. None
// of the trainers here observes graph tensors, so they ask for none.
ggml_backend_sched_eval_callback orvex_chunked_get_callback();
ggml_backend_sched_eval_callback orvex_combined_get_callback();
ggml_backend_sched_eval_callback orvex_train_engine_get_callback();

// ---- trainers --------------------------------------------------------------------
// Each returns 0 on success and another value on failure (after a line on
// standard error saying why). Each refuses, before training, a learning rate
// that is negative or not finite (0 takes the trainer's own where the record
// says so) and data that is no training text (lora_text_problem); each stops
// at a loss that is not finite and writes nothing then. Output files are
// written beside output_path and renamed over it only when whole
// (write_gguf_checked): a failed run leaves what was there.
// The chunked trainer: the text of data_path cut into sequences, split into
// K chunks trained one after another, each starting from the state the one
// before left. Level 2 carries one LoRA adapter (the combined trainer's
// update) and writes it to output_path. Level 3 re-initialises every weight at
// random and trains the whole model (the whole-model trainer's pass per chunk,
// one optimizer state throughout) and writes the model; it needs what
// orvex_train_full_run needs (writable F32 weights, no expert layers, a fresh
// context with an F32 KV cache whose micro-batch is its batch) and refuses as
// it does. Fails (1) without data, when every step fails, when the output
// cannot be written whole.
int orvex_chunked_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                        orvex_chunked_config cfg);
// The combined trainer over the text of data_path cut into sequences of
// seq_len (256 when below 1; a last piece of more than 16 tokens is kept),
// for `epochs` passes (at least one) or max_steps steps; writes the adapter to
// output_path. Fails (1) without data, without a layer to adapt, when every
// step fails or when the file cannot be written. The adapter is attached to
// ctx while training and detached after.
int orvex_combined_train(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_combined_train_config cfg, int32_t epochs, int32_t seq_len);

// Trains every weight of the model (the token embeddings too) on the text
// of data_path with AdamW through ggml-opt, for `epochs` passes (at least one),
// then writes the model to output_path. The context must be new (no earlier
// optimizer set-up), with an F32 KV cache and a micro-batch that divides its
// batch; each training sequence is one batch long (the model's training
// context length is set to it while training and put back before saving).
// The loaded weights must be writable (not memory-mapped). Refused
// with a message before any training: a learning rate that is not a finite
// number above 0, a model with weights that are not F32 (F16, quantized; the
// token embeddings too) or with expert layers (ggml has no backward pass for
// the expert routing); a data path that is not a regular file or holds no
// text (lora_text_problem), a text too short for one sequence; and after
// training: a loss or a weight that is not finite, an output that cannot be
// written whole. The file is written beside output_path and renamed over it
// only when whole (write_gguf_checked): a failed run leaves what was there.
int orvex_train_full_run(llama_model * model, llama_context * ctx, const char * data_path, const char * output_path,
                         orvex_train_full_config cfg, int32_t epochs);

// What full training refuses: "" when every weight can be trained, else the
// name of an expert weight ("blk.0.ffn_up_exps.weight (expert layer)") or,
// in a model without experts, the name and type of the first weight that is
// not F32 ("token_embd.weight (f16)"): every weight is trained, the token
// embeddings included, and the optimizer trains F32 values only.
const char * orvex_train_full_blocker(const llama_model * model);

// ---- LoRA adapters from the caller's tensors -----------------------------------
// A new, empty adapter for model whose scale numerator is alpha (alpha over
// the rank is the factor applied to B x A; alpha 0 means a factor of 1).
// Registered with the model so that contexts size their graphs for it.
llama_adapter_lora * orvex_lora_adapter_new(llama_model * model, float alpha);

// Adds the pair (a, b) for the model weight named weight_name ("blk.0.attn_q.
// weight"): a is F32 [n_in, rank], b is F32 [rank, n_out], where the weight is
// [n_in, n_out]. False, with nothing added, for an unknown weight, wrong
// shapes or types, or a weight that already has a pair.
bool orvex_lora_adapter_add(llama_adapter_lora * adapter, const char * weight_name, ggml_tensor * a, ggml_tensor * b);

// The model weight tensor of that name, or null.
ggml_tensor * orvex_model_get_weight(const llama_model * model, const char * name);
