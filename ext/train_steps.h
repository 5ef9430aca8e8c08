// The library's two trainers taken a step at a time, for trainers built over
// them: the combined LoRA trainer (one zeroth-order step per sequence) and the
// whole-model trainer (one ggml-opt pass over a run of tokens). The chunked
// trainer drives them chunk after chunk; orvex_combined_train and
// orvex_train_full_run drive them epoch after epoch.
//
// Threads: the caller's, as in orvex_train.h. full_steps reaches its progress
// hook through one global pointer while a pass runs (ggml-opt's callbacks
// carry no user data): one pass at a time per process.
//
// Ownership: the model and context stay the caller's and must outlive the
// object. combined_steps owns its adapter and detaches it from the context
// when destroyed; full_steps puts the model's training context length back
// when destroyed.
#pragma once

#include "orvex_train.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One line on standard error for a failure: a JSON error event when json is
// set, else "<tag>: <text>".
void train_report_error(bool json, const char * tag, const std::string & text);

// The tokens of the training text of data_path (every non-empty line with its
// line end); false after a train_report_error line when it cannot be read.
bool train_load_tokens(bool json, const char * tag, const llama_model * model, const char * data_path,
                       std::vector<llama_token> & tokens);

// The error text for a loss that is not finite at a step (from 1).
std::string loss_not_finite(double loss, int32_t step);

// ---- the combined trainer's adapter and update ---------------------------------------

class combined_steps {
  public:
    // cfg as orvex_combined_train takes it (rank, rates, moments, probes, clip).
    combined_steps(llama_model * model, llama_context * ctx, const orvex_combined_train_config & cfg);
    ~combined_steps();
    combined_steps(const combined_steps &)             = delete;
    combined_steps & operator=(const combined_steps &) = delete;

    // Builds the adapter (A random, B zero) and attaches it to the context:
    // "" on success, else why not.
    std::string start();
    // One update on the sequence: the mean loss of its probes; -1 when a
    // forward pass failed, NaN when a loss is not finite (nothing is updated
    // then: the caller stops).
    double  step(const std::vector<llama_token> & seq);
    int32_t steps() const;
    int32_t rank() const;
    size_t  n_weights() const;  // adapted weights
    // Writes the adapter file: "" when the whole file is written, else why
    // not (values that are not finite are not written at all). A failed
    // write leaves a file already at path as it was.
    std::string save(const char * path) const;

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// ---- the whole-model trainer ----------------------------------------------------------

// Why full training cannot train this model, "" when it can: a weight that is
// not F32 (the token embeddings included: they are trained too), or expert
// layers (ggml has no backward pass for the expert routing). The text reads
// after "train-full: ".
std::string full_training_refusal(const llama_model * model);

// Why ggml cannot train this model, "" when it can: the forward graph of a
// few tokens (of the given id), walked as the backward pass walks it, has an
// op on the way from a trained weight to the loss that ggml cannot
// differentiate (ggml would abort). Makes and frees a small context of its
// own. The text reads after "train-full: ".
std::string full_training_graph_refusal(llama_model * model, llama_token token);

class full_steps {
  public:
    // Called after every optimizer step of a pass with the step's number
    // within the pass (from 1), the pass's step count and the step's loss.
    using step_hook = std::function<void(int64_t step, int64_t n_steps, double loss)>;

    full_steps(llama_model * model, llama_context * ctx, const orvex_train_full_config & cfg);
    ~full_steps();
    full_steps(const full_steps &)             = delete;
    full_steps & operator=(const full_steps &) = delete;

    // "" when the context can hold a training sequence, else why not.
    std::string check_context() const;
    // Tokens one optimizer step trains (the context's batch).
    uint32_t seq_tokens() const;
    // Sets up the optimizer (once, on a context that never had one) over
    // every F32 weight, the token embeddings included; false when the model
    // does not decode.
    bool start(llama_token first);
    // After start(): the weights the optimizer does not train (the rotary
    // frequency factors, which hold no learned values, aside), for the
    // caller to name. Empty for every architecture the library sets up whole.
    std::vector<std::string> untrained() const;
    // The first trained weight holding a value that is not finite, "" when
    // there is none.
    std::string non_finite_weight() const;
    // One pass over tokens[0, n): consecutive sequences of seq_tokens() with
    // their labels one token further on; the last val_percent of them (0-50,
    // when there are two or more) are evaluated, not trained. The mean
    // training loss (NaN when nothing was trained); *eval_loss gets the
    // evaluation's mean (NaN when none). Needs n >= seq_tokens() + 1.
    double pass(const llama_token * tokens, size_t n, int32_t val_percent, const step_hook & hook, double * eval_loss);
    // Writes the model (training context length put back first) through
    // write_gguf_checked: "" when the whole file is written, else why not
    // (a trained weight that is not finite is not written at all). A failed
    // write leaves a file already at path as it was.
    std::string save(const char * path);

  private:
    llama_model *           model_;
    llama_context *         ctx_;
    orvex_train_full_config cfg_;
    uint32_t                ctx_train_before_;
    bool                    started_ = false;
};

// Re-initialises every weight of the model at random (seeded): norms at one,
// biases at zero, matrices from N(0, 0.02); F32, F16 and BF16 weights. ""
// on success, else the first weight it cannot rewrite.
std::string reinit_weights(llama_model * model, uint32_t seed);
