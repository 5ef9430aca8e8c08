// What both LoRA trainers (the runner's and the combined one of the extension
// library) share: the training text cut into token sequences, the low-rank
// pairs on the query and value projection of every layer with the adapter the
// model reads them through, the model's mean next-token loss on one sequence,
// the adapter file that llama.cpp's adapter loader reads, and the refusal of
// a learning rate no trainer can use. How the values are improved
// (directions, moments, learning rates) stays each trainer's own.
// The library also holds the adapter primitives of orvex_train.h
// (orvex_lora_adapter_new, orvex_lora_adapter_add, orvex_model_get_weight).
//
// Nothing here writes to standard error: each trainer words its own messages
// (the combined one may speak JSON there).
//
// Threads: every function runs on the caller's thread; nothing is shared
// between calls (ggml's compute threads inside a decode are the library's own).
//
// Ownership: models and contexts stay the caller's and must outlive the
// tensors built over them. lora_tensors_build fills a lora_tensors record the
// caller owns; lora_tensors_release frees what it holds (the adapter, the
// descriptors and the buffer) and must come after the adapter is detached from
// every context. The host values given to lora_adapter_write stay the caller's.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;
struct gguf_context;

// ---- training data ---------------------------------------------------------------

// The bytes of a training data file. Only a regular file is read: the path is
// checked with stat first and opened without blocking, so a FIFO, a device or
// a folder is refused at once instead of being waited on. False, with *why
// set when given ("not a regular file" or the system's reason), otherwise.
bool lora_read_data_file(const char * path, std::string & bytes, std::string * why = nullptr);

// Why the bytes of a data file are no training text, "" when they are: the
// file is empty or holds nothing but line ends, or it holds a NUL byte, a
// control character other than white space (tab, line ends, form feed), or
// bytes that are not UTF-8. The reason names the first such byte's offset;
// it reads after "cannot train on <file>: ".
std::string lora_text_problem(const std::string & bytes);

// lora_read_data_file, then lora_text_problem on what it read: null when the
// file holds training text (its bytes in `bytes`); otherwise the step that
// failed, in the words that go before the file's name in a message: "cannot
// open" (the file cannot be read) or "cannot train on" (its bytes are no
// training text), with the reason in `why`.
const char * lora_read_training_bytes(const char * path, std::string & bytes, std::string & why);

// The training text of a file's bytes: each non-empty line followed by a
// line end.
std::string lora_training_text(const std::string & bytes);

// The training text of a file: each non-empty line followed by a line end.
// False when the file cannot be read (as lora_read_data_file) or is no
// training text (lora_text_problem), with *why set when given.
bool lora_read_training_text(const char * path, std::string & text, std::string * why = nullptr);

// The tokens of the text, with the model's start token where it has one
// (the whole-model trainer cuts its text with it too).
std::vector<llama_token> lora_tokenize_text(const llama_vocab * vocab, const std::string & text);

// Consecutive sequences of seq_len tokens; a remainder of more than 16 tokens
// makes one shorter last sequence, a smaller one is dropped.
std::vector<std::vector<llama_token>> lora_cut_sequences(const std::vector<llama_token> & tokens, int32_t seq_len);

// ---- learning rate -------------------------------------------------------------------

// Why lr cannot be a learning rate, "" when it can: it must be finite and
// above 0 (or exactly 0 when zero_means_default: the trainer's own rate). The
// text reads after "<tag>: ". Every trainer refuses such a rate before it
// starts.
std::string learning_rate_refusal(float lr, bool zero_means_default);

// ---- the adapted weights and their tensors -------------------------------------------

// One adapted weight: "blk.<i>.attn_q" or "blk.<i>.attn_v" (the model's weight
// is that name followed by ".weight"), of n_in x n_out values (ne0, ne1).
struct lora_target {
    std::string name;
    int64_t     n_in  = 0;
    int64_t     n_out = 0;
};

// The weights an adapter adapts: the query then the value projection of every
// layer, layer by layer, where the model has them. Empty when it has none.
std::vector<lora_target> lora_find_targets(const llama_model * model);

// An adapter over the model with one pair of F32 tensors for each target, in
// one CPU backend buffer: a[i] is [n_in, rank], b[i] is [rank, n_out] for
// targets[i]. The values in the buffer are unset until the caller writes them
// (ggml_backend_tensor_set).
struct lora_tensors {
    llama_adapter_lora *       adapter  = nullptr;
    ggml_context *             ggml_ctx = nullptr;  // the tensors' descriptors
    ggml_backend_buffer *      buffer   = nullptr;  // their data
    std::vector<ggml_tensor *> a, b;
};

// Builds the adapter (alpha = rank, so B x A is applied as it stands) and its
// tensors, named "<target>.lora_a" / "<target>.lora_b". False when no CPU
// buffer could be had; what was made is in `out` either way, for
// lora_tensors_release. The adapter is not attached to any context.
bool lora_tensors_build(llama_model * model, const std::vector<lora_target> & targets, int32_t rank,
                        lora_tensors & out);

// Frees what the record holds and empties it. Safe on an empty record.
void lora_tensors_release(lora_tensors & t);

// ---- loss and file -----------------------------------------------------------------

// Decodes the n tokens as one sequence at positions 0..n-1, every position
// an output: llama_decode's result (the context's memory is not cleared).
int32_t lora_decode_sequence(llama_context * ctx, const llama_token * tokens, int32_t n);

// Mean next-token cross-entropy of the n tokens through ctx with whatever
// adapter it has attached; the context's memory is cleared first. 0 when
// nothing is scored (one token); -1 when the tokens do not fit the context's
// batch or size (n below 1 too; *decode_rc then 0) or the decode failed
// (*decode_rc then llama_decode's code). decode_rc may be null.
float lora_sequence_loss(llama_context * ctx, const llama_token * tokens, int32_t n, int32_t * decode_rc);

// One pair's values as the caller holds them (ne0 fastest), for the weight
// named `name` ("blk.<i>.attn_q", without ".weight").
struct lora_pair_values {
    const char *  name;
    int64_t       n_in;
    int64_t       n_out;
    const float * a;  // n_in x rank
    const float * b;  // rank x n_out
};

// Writes the adapter file: "<name>.weight.lora_a" / ".lora_b" tensors, the
// adapter keys, alpha = rank, and the model's own architecture ("llama" when
// the model does not say; llama.cpp loads an adapter only over a model of the
// architecture it names). False, with *why set when given, when a value is
// not finite ("training left values of <name> that are not finite": nothing
// is written) or the file cannot be written whole (write_gguf_checked); a
// file already at path is then left as it was.
bool lora_adapter_write(const llama_model * model, int32_t rank, const std::vector<lora_pair_values> & pairs,
                        const char * path, std::string * why = nullptr);

// Writes a GGUF context, tensor data included, to path through an
// output_file (output_file.h): a temporary beside it, renamed over it only
// when whole. Checks what the library's own file writer leaves unchecked:
// the final flush, the flush to the disk, the close, and the file's size
// against the bytes the context makes. "" on success, else why; on failure
// nothing is left but what was at path before. Used for adapters and whole
// models alike.
std::string write_gguf_checked(const gguf_context * g, const char * path);
