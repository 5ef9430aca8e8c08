// The training commands: train (and train validate) and train-full (grow:
// grow_cmd.h). They load the model as the hardware plan places it, make a
// training context and hand both to a trainer: the library's chunked,
// combined or whole-model trainer, or the runner's own LoRA trainer.
//
// Threads: all of it runs on main's thread. The command functions print to
// standard error and return the process exit code; the pieces below them are
// pure and exist so that the option-to-record rules can be checked alone.
// Ownership: a loaded model and context are freed by the road that made them
// before it returns.
#pragma once

#include "cli.h"
#include "lora_trainer.h"
#include "orvex_train.h"

#include "llama.h"

#include <string>
#include <vector>

// Which trainer `train` hands the work to; the first that applies wins.
enum class train_road {
    chunked,       // --chunked or --chunks, or --from-scratch without --combined
    two_phase,     // --from-scratch --combined: combined warm-up, then the LoRA trainer
    forward_only,  // --forward-only without --combined
    combined,      // everything else
};
train_road choose_train_road(const cli_options & o);

// True when --lr was left at its default, which several roads replace with
// their own.
bool lr_not_given(const cli_options & o);

// The trainers' records as the options fill them.
orvex_combined_train_config combined_config_default(const cli_options & o);
orvex_combined_train_config combined_config_warmup(const cli_options & o);
orvex_combined_train_config combined_config_service(int32_t rank, float lr, int32_t max_steps);
orvex_chunked_config        chunked_config(const cli_options & o);
orvex_train_full_config     train_full_config(const cli_options & o);
lora_train_params           forward_only_params(const cli_options & o);
lora_train_params           second_phase_params(const cli_options & o);

// A model loaded as training loads it: the plan's devices and GPU layers, and
// the weights held in host memory when the plan streams layers. The mode line
// printed is streaming_line or direct_line (either may be null: no line).
// overrides must outlive the load (the library reads it while loading).
// writable_weights reads the file into memory instead of mapping it, since
// full training writes the weights.
llama_model * load_training_model(const std::string & path, int32_t n_gpu_layers, const char * streaming_line,
                                  const char * direct_line, std::vector<llama_model_tensor_buft_override> & overrides,
                                  bool writable_weights = false);

// The training context: size seq_len + 16, batch seq_len (256 when seq_len is
// below 1), flash attention off, the road's evaluation callback.
// full_training also sets what the whole-model trainer needs: the
// micro-batch is the whole batch (the optimizer steps per batch), and the KV
// cache is F32 (ggml has no F16 backward pass for it). Null when the library
// refuses. n_threads above 0 replaces the library's default thread count
// (tests pin one thread).
llama_context * make_training_context(llama_model * model, int32_t seq_len, ggml_backend_sched_eval_callback cb,
                                      bool full_training, int32_t n_threads = 0);

// Why path is no regular file that opens for reading (strerror's text or
// "not a regular file"), or null when it is one. Opened without blocking: a
// FIFO by that name is never waited on.
const char * regular_file_problem(const std::string & path);

// What makes a training run's inputs unusable, checked before anything is
// loaded (a FIFO at either end is never waited on): the data file must be a
// regular file that holds training text (lora_read_data_file,
// lora_text_problem), and each output a file the run can replace
// (output_path_problem) that is neither the data nor the model file. `what`
// reads "cannot open <data>", "cannot train on <data>" or "cannot write
// <output>", `why` gives the reason; both are empty when the inputs are usable.
struct train_input_problem {
    std::string what;
    std::string why;
};
train_input_problem train_inputs_problem(const std::string & data, const std::vector<std::string> & outputs,
                                         const std::string & model);

// `train validate --data f`: line count and size of a training file, or
// (exit 1) why train would refuse it: what lora_text_problem finds, in the
// words train uses.
int train_validate(const std::string & data_path);

// What the model-dependent bounds of --seq-len and --rank read from a model.
struct training_shape {
    int64_t  n_ctx_train   = 0;  // the model's trained context
    int64_t  n_layer       = 0;
    int64_t  n_embd        = 0;
    int64_t  n_head        = 0;
    int64_t  n_head_kv     = 0;
    int64_t  n_vocab       = 0;
    int64_t  max_rank      = 0;  // the smaller side of the smallest adapted weight
    uint64_t adapter_width = 0;  // sum of n_in + n_out over the adapted weights
};
training_shape training_shape_of(const llama_model * model);

// The least memory a training context of seq_len (256 when below 1) with an
// adapter of `rank` (0: none) holds: the KV cache (F32 for the whole model,
// else F16), the logits of every position (twice for the whole model: their
// gradient too), one layer's attention scores and the adapter's values with
// their moments and direction. A floor, not an estimate: more is used.
uint64_t training_memory_floor(const training_shape & m, int64_t seq_len, int64_t rank, bool whole_model);

// Why --seq-len or --rank cannot train this model, "" when they can:
// --seq-len beyond the model's trained context, --rank beyond the smaller
// side of an adapted weight (when uses_rank), or a memory floor above
// `memory` bytes (0: unknown, not checked). The text names the option.
std::string training_bounds_problem(const training_shape & m, const cli_options & o, bool uses_rank, bool whole_model,
                                    uint64_t memory);

// The same for a loaded model against the memory this machine has available
// now: what every trainer checks after the load, before its context is made.
std::string model_training_bounds_problem(const llama_model * model, const cli_options & o, bool uses_rank,
                                          bool whole_model);
