// train, train validate and train-full: the roads, the records they fill,
// and the training load and context.
#include "train_cmds.h"

#include "lora_adapter.h"
#include "commands.h"
#include "model_files.h"
#include "model_load.h"
#include "model_path.h"
#include "orvex_hw.h"
#include "output_file.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr float kDefaultLr = 2e-5f;  // --lr's default: "not given" for several roads

// Prints a null-terminated list of lines and returns 1, so that a caller can hand the result
// straight back as its exit status.
int usage(const char * const * lines) {
    for (; *lines; ++lines) {
        fputs(*lines, stderr);
    }
    return 1;
}

// The closing nullptr is what stops usage(); without it the loop would run past the array. The
// lines go out through fputs, not as a format, so a percent sign needs no doubling here.
const char * const k_train_usage[] = {
    "Usage: pelloq train <model> --data <file> [options]\n",
    "       pelloq train validate --data <file>\n",
    "Options:\n",
    "  --data <file>       Training data (text file, required)\n",
    "  --output <file>     Output path (default: lora_output.gguf)\n",
    "  --rank <n>          LoRA rank (default: 32)\n",
    "  --lr <f>            Learning rate (default: auto by model size)\n",
    "  --epochs <n>        Number of epochs (default: 1)\n",
    "  --seq-len <n>       Sequence length (default: 256)\n",
    "  --chunked           Chunked progressive training (auto-selects level)\n",
    "  --chunks <n>        Number of chunks K (default: auto)\n",
    "  --combined          Combined optimizer\n",
    "  --forward-only      Forward-only optimizer\n",
    "  --from-scratch      Train from random weights\n",
    "  --warmup-steps <n>  Model warmup steps (default: auto)\n",
    "  --json-progress     Output JSON progress lines\n",
    "  -ngl <n>            GPU layers (default: auto)\n",
    nullptr,
};

const char * const k_train_full_usage[] = {
    "Usage: pelloq train-full <model> --data <file> [options]\n",
    "Options:\n",
    "  --data <file>       Training data (text file, required)\n",
    "  --output <file>     Output model path (default: model_trained.gguf)\n",
    "  --lr <f>            Learning rate (default: 1e-4)\n",
    "  --epochs <n>        Number of epochs (default: 1)\n",
    "  --seq-len <n>       Sequence length (default: 512)\n",
    "  -ngl <n>            GPU layers (default: auto)\n",
    nullptr,
};

// Makes each write to stderr go out at once, so that a program following the JSON progress lines
// gets them as they are printed. run_train calls it just before a trainer starts, and only with
// --json-progress.
void unbuffer_stderr() {
    setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

// ---- records -------------------------------------------------------------------------

train_road choose_train_road(const cli_options & o) {
    // The order of the tests decides between flags given together. --chunked wins over all others,
    // and --from-scratch alone also lands here. --from-scratch with --combined falls through to
    // two_phase, --combined with --forward-only ends at combined, and so does a command with none
    // of these flags.
    if (o.chunked || (o.from_scratch && !o.combined)) {
        return train_road::chunked;
    }
    if (o.from_scratch) {
        return train_road::two_phase;
    }
    if (o.forward_only && !o.combined) {
        return train_road::forward_only;
    }
    return train_road::combined;
}

// The comparison is exact: it holds for kDefaultLr itself, whether typed or left alone, and for no
// other value. Each road then puts its own default in place, so a change of the constant has to
// reach whatever fills o.lr as well.
bool lr_not_given(const cli_options & o) {
    return o.lr == kDefaultLr;
}

namespace {

// The one place where the fixed settings of the combined optimizer stand; the three functions
// below differ only in the arguments they pass. Nothing zeroes c first, unlike in chunked_config,
// so a field without a line here holds only what the struct's own declaration gives it.
orvex_combined_train_config combined_fixed(int32_t rank, float lr, float lr_fast, int32_t max_steps, int32_t eval_every,
                                           int32_t json_progress) {
    orvex_combined_train_config c;
    c.rank             = rank;
    c.lr               = lr;
    c.lr_fast          = lr_fast;
    c.beta1            = 0.9f;
    c.beta2            = 0.999f;
    c.adam_eps         = 1e-8f;
    c.weight_decay     = 0.01f;
    c.switch_steps     = 300;
    c.perturb_eps      = 0.001f;
    c.switch_ratio     = 0.15f;
    c.patience         = 5;
    c.max_steps        = max_steps;
    c.eval_every       = eval_every;
    c.n_probes         = 3;
    c.ema_decay        = 0.95f;
    c.clip             = 0.2f;
    c.log_every        = 10;
    c.checkpoint_every = 100;
    c.save_every       = 500;
    c.json_progress    = json_progress;
    return c;
}

}  // namespace

// The fast rate is five times the base rate, in the defaults as well as for a given rate: --lr
// 1e-4 gives 1e-4 and 5e-4, no --lr gives 1e-5 and 5e-5. The step cap grows with the epochs, so 2
// epochs allow 100000 steps.
orvex_combined_train_config combined_config_default(const cli_options & o) {
    const bool given = !lr_not_given(o);
    return combined_fixed(o.rank, given ? o.lr : 1e-5f, given ? 5 * o.lr : 5e-5f, o.epochs * 50000, 500,
                          o.json_progress ? 1 : 0);
}

// Settings for phase 1 of the two_phase road. The evaluation interval is one more than the step
// cap (200 warmup steps give 201), so it is longer than the whole phase. A given --lr has no
// effect here; it is applied in second_phase_params.
orvex_combined_train_config combined_config_warmup(const cli_options & o) {
    return combined_fixed(o.rank, 1e-5f, 5e-5f, o.warmup_steps, o.warmup_steps + 1, o.json_progress ? 1 : 0);
}

// Here an lr of 0 or below means "use the defaults", the convention of the service line, where the
// command line uses kDefaultLr as its mark. Progress is always JSON, as the reader is another
// program.
orvex_combined_train_config combined_config_service(int32_t rank, float lr, int32_t max_steps) {
    return combined_fixed(rank, lr > 0 ? lr : 1e-5f, lr > 0 ? 5 * lr : 5e-5f, max_steps, 500, 1);
}

orvex_chunked_config chunked_config(const cli_options & o) {
    orvex_chunked_config c;
    // Fields not assigned below are left at zero.
    memset(&c, 0, sizeof(c));
    // Level 3 goes with random starting weights, level 2 with training over the existing ones.
    c.level         = o.from_scratch ? 3 : 2;
    c.n_gpu_layers  = -1;
    c.n_chunks      = o.chunks;
    c.rank          = o.rank;
    c.use_lora      = true;
    // 0 tells the trainer that no rate was given, so that it can pick its own; passing kDefaultLr
    // on would look like a choice of the user.
    c.lr            = lr_not_given(o) ? 0.0f : o.lr;
    c.beta1         = 0.9f;
    c.beta2         = 0.999f;
    c.adam_eps      = 1e-8f;
    c.weight_decay  = 0.01f;
    c.flags[0]      = 0;
    c.flags[1]      = 1;
    c.min_lr_ratio  = 0.01f;
    c.seq_len       = o.seq_len;
    c.batch         = 1;
    c.log_every     = 10;
    c.eval_every    = 100;
    c.save_every    = 500;
    c.json_progress = o.json_progress;
    return c;
}

// Takes o.lr as it stands, without asking lr_not_given. The number of epochs is not part of this
// record: run_train_full passes it to the trainer as a separate argument.
orvex_train_full_config train_full_config(const cli_options & o) {
    orvex_train_full_config c;
    memset(&c, 0, sizeof(c));
    c.lr           = o.lr;
    c.beta1        = 0.9f;
    c.beta2        = 0.999f;
    c.adam_eps     = 1e-8f;
    c.weight_decay = 0.01f;
    c.warmup_steps = 100;
    c.grad_accum   = 1;
    c.save_model   = true;
    c.val_percent  = 0;
    c.batch_seqs   = 1;
    c.seq_len      = o.seq_len;
    c.log_every    = 10;
    c.save_every   = 500;
    c.max_steps    = 0;
    return c;
}

// The values are matched to the fields of lora_train_params by position, here and in
// second_phase_params, so reordering that struct means reordering both lists. The rate is used as
// it is: with no --lr this road trains at 2e-5.
lora_train_params forward_only_params(const cli_options & o) {
    return lora_train_params{ o.rank, o.lr, 0.9f, 0.999f, 1e-8f, 0.0f, 10, 0.001f };
}

// Phase 2 has its own default rate, 0.001, which is 50 times kDefaultLr; a given --lr replaces it.
// The sixth and seventh values also differ from the forward-only road's.
lora_train_params second_phase_params(const cli_options & o) {
    return lora_train_params{ o.rank, lr_not_given(o) ? 0.001f : o.lr, 0.9f, 0.999f, 1e-8f, 0.01f, 100, 0.001f };
}

// ---- load and context --------------------------------------------------------------

llama_model * load_training_model(const std::string & path, int32_t n_gpu_layers, const char * streaming_line,
                                  const char * direct_line, std::vector<llama_model_tensor_buft_override> & overrides,
                                  bool writable_weights) {
    // Backends have to be registered before the plan and the load, since a device of a backend not
    // yet loaded cannot be found.
    ggml_backend_load_all();
    orvex_hw_plan      plan = orvex_hw_plan_create(path.c_str(), n_gpu_layers);
    llama_model_params mp   = llama_model_default_params();
    // An empty device list leaves the library's own choice in place. Otherwise mp points into
    // plan, which must therefore stay alive until the load at the end of this function.
    if (plan.devices[0]) {
        mp.devices = plan.devices;
    }
    mp.n_gpu_layers = plan.n_gpu_layers;
    // Training that changes the weights themselves needs them in memory it can write to; adapter
    // training only reads them and keeps the default load mode.
    if (writable_weights) {
        mp.load_mode = LLAMA_LOAD_MODE_NONE;
    }
    mp.split_mode = (llama_split_mode) plan.split_mode;
    if (plan.main_gpu >= 0) {
        mp.main_gpu = plan.main_gpu;
    }
    // The vector belongs to the caller because the load parameters hold a pointer into it.
    // Clearing it first drops entries of an earlier load.
    overrides.clear();
    // For this plan the tensors whose names match "blk." or "output" go into CPU buffers. The pair
    // of nulls ends the list for the library, and data() is taken only after the last push_back,
    // because growing the vector may move its storage. Without a CPU buffer type the load goes on
    // with no overrides and no message.
    if (plan.offload_type == 1) {
        ggml_backend_buffer_type_t buft = cpu_buffer_type();
        if (buft) {
            overrides.push_back({ "blk.", buft });
            overrides.push_back({ "output", buft });
            overrides.push_back({ nullptr, nullptr });
            mp.tensor_buft_overrides = overrides.data();
            if (streaming_line) {
                fputs(streaming_line, stderr);
            }
        }
    } else if (direct_line) {
        fputs(direct_line, stderr);
    }
    // Null when the load fails; the callers in this document then print the failure and return 3.
    // A model that is returned is theirs to free.
    return llama_model_load_from_file(path.c_str(), mp);
}

llama_context * make_training_context(llama_model * model, int32_t seq_len, ggml_backend_sched_eval_callback cb,
                                      bool full_training, int32_t n_threads) {
    // A length below 1 would ask the library for an empty batch; the
    // trainers fall back to 256 tokens then, so the context holds 256.
    const int64_t        len   = seq_len > 0 ? seq_len : 256;
    // The cap keeps batch + 16 from wrapping round in 32 bits. A length of 256 gives a batch of
    // 256 and a context of 272 tokens.
    const uint32_t       batch = (uint32_t) std::min<int64_t>(len, UINT32_MAX - 16);
    llama_context_params cp    = llama_context_default_params();
    cp.n_ctx                   = batch + 16;
    cp.n_batch                 = batch;
    // Whole-model training runs the full sequence as one physical batch and keeps the cache in
    // 32-bit floats. training_memory_floor counts with the same sizes, so a change here has to be
    // made there too.
    if (full_training) {
        cp.n_ubatch = batch;
        cp.type_k   = GGML_TYPE_F32;
        cp.type_v   = GGML_TYPE_F32;
    }
    // 0 or less keeps the library's own thread counts.
    if (n_threads > 0) {
        cp.n_threads       = n_threads;
        cp.n_threads_batch = n_threads;
    }
    // Flash attention would fuse the attention steps into one operation; with it disabled they
    // stay separate nodes of the graph, which an evaluation callback can see one by one.
    cp.flash_attn_type   = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.cb_eval           = cb;
    cp.cb_eval_user_data = nullptr;
    return llama_init_from_model(model, cp);
}

// ---- train ------------------------------------------------------------------------------

namespace {

// Reads the data file, which must be a regular file that opens and holds
// training text (lora_text_problem); what is wrong with it, if anything.
train_input_problem read_training_data(const std::string & data_path, std::string & bytes) {
    std::string why;
    // A null result means the bytes are good. Otherwise it is the opening words of the message,
    // which the path completes, while why holds the reason.
    if (const char * failed = lora_read_training_bytes(data_path.c_str(), bytes, why)) {
        return { std::string(failed) + " " + data_path, why };
    }
    // An empty `what` is the sign for "no problem" that the callers test.
    return {};
}

// The problem in train's words: an error line and the reason below it.
void print_input_problem(const train_input_problem & p) {
    fprintf(stderr, "Error: %s\n  %s\n", p.what.c_str(), p.why.c_str());
}

}  // namespace

int train_validate(const std::string & data_path) {
    fprintf(stderr, "Validating training data: %s\n", data_path.c_str());
    // What train refuses, in its words.
    std::string               bytes;
    const train_input_problem p = read_training_data(data_path, bytes);
    if (!p.what.empty()) {
        print_input_problem(p);
        return 1;
    }
    // Lines as a line reader sees them: a last line without its line end
    // counts, the line ends themselves do not.
    int      lines          = 0;
    uint64_t bytes_in_lines = 0;
    size_t   start          = 0;
    // The bytes "ab", line end, line end, "cd" count as 3 lines and 4 bytes: the empty middle line
    // counts, the line ends do not. With a final line end, start reaches the size and the loop
    // stops without adding an empty line. The size printed is therefore below the file's own size
    // whenever it has line ends.
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        ++lines;
        bytes_in_lines += end - start;
        start = end + 1;
    }
    fprintf(stderr, "  Lines:  %d\n", lines);
    fprintf(stderr, "  Size:   %.1f KB\n", bytes_in_lines / 1024.0);
    fprintf(stderr, "  Status: OK (plain text, ready for training)\n");
    return 0;
}

// Returns null when the path is a regular file that can be opened for reading, else the reason.
// That text may come from strerror, whose buffer a later call can overwrite, so use or copy it at
// once.
const char * regular_file_problem(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    // The open proves read permission, which stat does not. O_NONBLOCK keeps it from hanging if
    // the path has become a FIFO since the stat, because opening one for reading waits for a
    // writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return strerror(errno);
    }
    close(fd);
    return nullptr;
}

// Checks the data first, then the outputs in order, and returns the first problem found. An output
// that can be written is still refused when it is the same file as the data or the model, since
// saving would overwrite what is being read.
train_input_problem train_inputs_problem(const std::string & data, const std::vector<std::string> & outputs,
                                         const std::string & model) {
    {
        // The inner block releases the file's bytes before the outputs are looked at; only the
        // verdict is needed, as the trainers are given the path and not these bytes.
        std::string               bytes;
        const train_input_problem p = read_training_data(data, bytes);
        if (!p.what.empty()) {
            return p;
        }
    }
    for (const std::string & out : outputs) {
        std::string why = output_path_problem(out);
        if (why.empty()) {
            if (same_model_file(out, data)) {
                why = "it is the training data";
            } else if (same_model_file(out, model)) {
                why = "it is the model being trained";
            }
        }
        if (!why.empty()) {
            return { "cannot write " + out, why };
        }
    }
    return {};
}

namespace {

// Reads the whole file as text for the parser. If it cannot be opened the text is empty. A result
// of 0 counts as "unknown" in training_bounds_problem and turns the memory check off.
uint64_t memory_available() {
    std::ifstream      in("/proc/meminfo");
    std::ostringstream text;
    text << in.rdbuf();
    return orvex_hw_memory_budget_from(text.str().c_str());
}

// Binary units with one decimal: 1610612736 bytes become "1.5 GiB".
std::string gib(uint64_t bytes) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f GiB", bytes / (double) (1ull << 30));
    return buf;
}

}  // namespace

// A lower bound in bytes, not an estimate of the full need. With 32 layers, width 4096, 32 heads,
// 8 of them key/value heads, 32000 tokens and length 256, an adapter run counts 35651584 for the
// cache, 32768000 for the logits and 8912896 for the scores. Rank 32 with an adapter width of
// 1000000 adds 640000000; rank 0 drops that term.
uint64_t training_memory_floor(const training_shape & m, int64_t seq_len, int64_t rank, bool whole_model) {
    // The same fallback to 256 and the same 16 extra tokens as in make_training_context. The casts
    // to 64 bits come before the products, which would overflow 32 bits for large models.
    const uint64_t L      = (uint64_t) (seq_len > 0 ? seq_len : 256);
    const uint64_t n_ctx  = L + 16;
    // Adapter contexts keep the library's default physical batch, so at most 512 positions are
    // scored at a time, and their cache elements take 2 bytes instead of 4.
    const uint64_t ubatch = whole_model ? L : std::min<uint64_t>(L, 512);
    const uint64_t kv_elt = whole_model ? 4 : 2;
    // Width of the keys of one layer: 4096 * 8 / 32 = 1024. Multiplying before dividing avoids
    // losing a remainder, and a model that reports no heads gives 0 instead of a division by zero.
    const uint64_t n_kv   = m.n_head > 0 ? (uint64_t) m.n_embd * (uint64_t) m.n_head_kv / (uint64_t) m.n_head : 0;
    // The cache, the logits of every position (a loss needs them all; the
    // backward pass holds their gradient too) and one layer's attention
    // scores: what a training context of that length holds at the least.
    uint64_t bytes = (uint64_t) m.n_layer * 2 * n_kv * n_ctx * kv_elt;
    bytes += (uint64_t) m.n_vocab * L * 4 * (whole_model ? 2 : 1);
    bytes += (uint64_t) m.n_head * ubatch * n_ctx * 4;
    // The adapter: its values, their two moments and a direction, in host
    // vectors, and the tensors the model reads.
    bytes += (uint64_t) rank * (uint64_t) m.adapter_width * 4 * 5;
    return bytes;
}

// Returns the first limit that is broken, as text that names the option, or an empty string. The
// model's own limits come before memory, so a length it can never take is not reported as a lack
// of memory.
std::string training_bounds_problem(const training_shape & m, const cli_options & o, bool uses_rank, bool whole_model,
                                    uint64_t memory) {
    // A length of 0 or less, or a model that states no context length, skips this test.
    if (o.seq_len > 0 && m.n_ctx_train > 0 && o.seq_len > m.n_ctx_train) {
        return "--seq-len " + std::to_string(o.seq_len) + " is longer than the model's context (" +
               std::to_string(m.n_ctx_train) + " tokens)";
    }
    // A model with no adapter targets has max_rank 0, so there any rank from 1 up is refused.
    if (uses_rank && o.rank > m.max_rank) {
        return "--rank " + std::to_string(o.rank) + " is larger than the model's adapted weights allow (at most " +
               std::to_string(m.max_rank) + ")";
    }
    // The rank is raised to at least 1 because a negative one would turn into a huge unsigned
    // number in the floor.
    const uint64_t need = training_memory_floor(m, o.seq_len, uses_rank ? std::max(o.rank, 1) : 0, whole_model);
    // Needing exactly what is available passes. As the need is a lower bound, passing does not
    // promise that the run will fit.
    if (memory > 0 && need > memory) {
        const std::string what =
            uses_rank ? "--seq-len " + std::to_string(o.seq_len) + " with --rank " + std::to_string(o.rank)
                      : "--seq-len " + std::to_string(o.seq_len);
        return what + " needs at least " + gib(need) + " of memory for training, more than the " + gib(memory) +
               " available";
    }
    return std::string();
}

training_shape training_shape_of(const llama_model * model) {
    training_shape m;
    m.n_ctx_train = llama_model_n_ctx_train(model);
    m.n_layer     = llama_model_n_layer(model);
    m.n_embd      = llama_model_n_embd(model);
    m.n_head      = llama_model_n_head(model);
    m.n_head_kv   = llama_model_n_head_kv(model);
    m.n_vocab     = llama_vocab_n_tokens(llama_model_get_vocab(model));
    m.max_rank    = 0;
    // max_rank becomes the smallest side found among all targets. The flag lets the first target
    // set it, since a minimum taken against the starting 0 would stay 0. Targets of 4096 by 4096
    // and 4096 by 1024 give a max_rank of 1024 and add 8192 and 5120 to the adapter width.
    bool first    = true;
    for (const lora_target & t : lora_find_targets(model)) {
        const int64_t smaller = std::min(t.n_in, t.n_out);
        m.max_rank            = first ? smaller : std::min(m.max_rank, smaller);
        first                 = false;
        m.adapter_width += (uint64_t) (t.n_in + t.n_out);
    }
    return m;
}

// Memory is read at the moment of the call. bounds_usable calls it with the model already loaded,
// so the figure is the one that matters for the context still to be made.
std::string model_training_bounds_problem(const llama_model * model, const cli_options & o, bool uses_rank,
                                          bool whole_model) {
    return training_bounds_problem(training_shape_of(model), o, uses_rank, whole_model, memory_available());
}

namespace {

// The model-dependent bounds of --seq-len and --rank, checked after the load
// and before the training context is made: a line naming the option, false.
bool bounds_usable(const llama_model * model, const cli_options & o, bool uses_rank, bool whole_model) {
    const std::string why = model_training_bounds_problem(model, o, uses_rank, whole_model);
    if (!why.empty()) {
        fprintf(stderr, "Error: %s\n", why.c_str());
    }
    return why.empty();
}

// The data and outputs, checked before anything is loaded, so that a FIFO,
// a folder or a binary file given as data ends the command at once and
// training never ends at an output it cannot write.
bool inputs_usable(const std::string & data, const std::vector<std::string> & outputs, const std::string & model) {
    const train_input_problem p = train_inputs_problem(data, outputs, model);
    if (!p.what.empty()) {
        print_input_problem(p);
    }
    return p.what.empty();
}

// Refuses NaN, infinities, 0 and negative rates. The finite test is needed besides the comparison,
// because positive infinity is above 0.
bool lr_usable(const cli_options & o) {
    if (std::isfinite(o.lr) && o.lr > 0) {
        return true;
    }
    fprintf(stderr, "Error: --lr must be a finite number above 0 (it is %g)\n", (double) o.lr);
    return false;
}

}  // namespace

// Returns 1 for wrong usage or refused input, 3 when the model or context cannot be made, and
// otherwise the trainer's own result. The checks run from cheap to costly, so a bad option or file
// ends the command before a model is loaded.
int run_train(int, char **, const cli_options & o) {
    if (o.model.empty() || o.data.empty()) {
        return usage(k_train_usage);
    }
    // "validate" arrives in the place of the model name. It is handled before the rate check,
    // which has no bearing on looking at a data file.
    if (o.model == "validate") {
        return train_validate(o.data);
    }
    if (!lr_usable(o)) {
        return 1;
    }
    const model_lookup found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    const std::string & path = found.path;
    if (path.empty()) {
        fprintf(stderr, "Model not found: %s\n", o.model.c_str());
        return 1;
    }
    const train_road  road   = choose_train_road(o);
    const std::string output = o.output.empty() ? "lora_output.gguf" : o.output;
    // Only the two_phase road writes this second file, for example "a.gguf.phase1" beside
    // "a.gguf", so only there is it checked along with the output.
    const std::string phase1 = output + ".phase1";
    if (!inputs_usable(o.data,
                       road == train_road::two_phase ? std::vector<std::string>{ output, phase1 }
                                                     : std::vector<std::string>{ output },
                       path)) {
        return 1;
    }
    fprintf(stderr, "Training LoRA adapter for: %s\n", path.c_str());
    fprintf(stderr, "  (Quantized models train via LoRA — achieves 92-99%% of full fine-tuning quality)\n");

    // Training from scratch on the chunked road trains the model's own
    // weights: they are loaded writable, and the context is made as full
    // training needs it.
    const bool                                    whole_model = road == train_road::chunked && o.from_scratch;
    std::vector<llama_model_tensor_buft_override> overrides;
    llama_model *                                 model =
        load_training_model(path, o.n_gpu_layers_given ? o.n_gpu_layers : -1, "Training: streaming mode\n",
                            "Training: direct mode\n", overrides, whole_model);
    if (!model) {
        print_load_failure(path);
        return 3;
    }
    // The rank limits apply to adapters, so they are left out when the model's own weights are
    // trained.
    if (!bounds_usable(model, o, !whole_model, whole_model)) {
        llama_model_free(model);
        return 1;
    }
    ggml_backend_sched_eval_callback cb = nullptr;
    // The callback is fixed when the context is made, so it has to be chosen first. The choice
    // follows the flags as well as the road: --from-scratch takes the chunked callback on both of
    // its roads, --combined its own, and the combined road reached without a flag the train
    // engine's. --forward-only alone gets none.
    if (road == train_road::chunked || o.from_scratch) {
        cb = orvex_chunked_get_callback();
    } else if (o.combined) {
        cb = orvex_combined_get_callback();
    } else if (!o.forward_only) {
        cb = orvex_train_engine_get_callback();
    }
    llama_context * ctx = make_training_context(model, o.seq_len, cb, whole_model);
    if (!ctx) {
        fprintf(stderr, "Error: failed to create context\n");
        llama_model_free(model);
        return 3;
    }
    const char * data = o.data.c_str();

    int result = 0;
    switch (road) {
        case train_road::chunked:
            if (o.json_progress) {
                unbuffer_stderr();
            }
            result = orvex_chunked_train(model, ctx, data, output.c_str(), chunked_config(o));
            break;
        case train_road::combined:
            if (o.json_progress) {
                unbuffer_stderr();
            }
            result =
                orvex_combined_train(model, ctx, data, output.c_str(), combined_config_default(o), o.epochs, o.seq_len);
            break;
        case train_road::forward_only: {
            const lora_train_params p = forward_only_params(o);
            result                    = lora_train(model, ctx, data, output.c_str(), &p, o.epochs, o.seq_len);
            break;
        }
        case train_road::two_phase: {
            fprintf(stderr, "\n=== Full Training ===\n");
            // The factor equals 11.5 seconds a step expressed in minutes: 200 steps are shown as
            // about 38 minutes.
            fprintf(stderr, "  Phase 1: Warmup (%d steps, ~%.0f min)\n", o.warmup_steps,
                    o.warmup_steps * 0.19166666666666665);
            fprintf(stderr, "  Phase 2: Fast optimizer (remaining steps)\n");
            fprintf(stderr, "============================================\n\n");
            fprintf(stderr, "── Phase 1: Warmup ──\n");
            if (o.json_progress) {
                unbuffer_stderr();
            }
            result = orvex_combined_train(model, ctx, data, phase1.c_str(), combined_config_warmup(o), 1, o.seq_len);
            // Leaves the switch, so phase 2 is skipped and the shared clean-up below still runs
            // before the result is returned.
            if (result != 0) {
                fprintf(stderr, "Warmup phase failed\n");
                break;
            }
            fprintf(stderr, "\n── Phase 1 complete. Transitioning to fast optimizer ──\n\n");
            fprintf(stderr, "── Phase 2: Fast training ──\n");
            // Phase 2 works on the same model and context as phase 1, but writes to the final
            // output path.
            const lora_train_params p = second_phase_params(o);
            result                    = lora_train(model, ctx, data, output.c_str(), &p, o.epochs, o.seq_len);
            break;
        }
    }
    // The context refers to the model, so it has to be freed first.
    llama_free(ctx);
    llama_model_free(model);
    // Checked only after both are freed, so a failed run leaks nothing and prints no success
    // message.
    if (result != 0) {
        return result;
    }
    fprintf(stderr, "\nTraining complete! LoRA saved to: %s\n", output.c_str());
    // The output of this road is a complete model and not an adapter, so it is run directly
    // instead of being loaded over the original.
    if (whole_model) {
        fprintf(stderr, "To use: it is a whole model trained from random weights: pelloq run %s\n", output.c_str());
    } else {
        fprintf(stderr, "To use: load it as a LoRA adapter over %s (llama.cpp's --lora %s)\n", path.c_str(),
                output.c_str());
    }
    return 0;
}

// ---- train-full ---------------------------------------------------------------------------

int run_train_full(int, char **, const cli_options & o) {
    if (o.model.empty() || o.data.empty()) {
        return usage(k_train_full_usage);
    }
    if (!lr_usable(o)) {
        return 1;
    }
    const model_lookup found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    const std::string & path = found.path;
    if (path.empty()) {
        fprintf(stderr, "Model not found: %s\n", o.model.c_str());
        return 1;
    }
    const std::string output = o.output.empty() ? "model_trained.gguf" : o.output;
    if (!inputs_usable(o.data, { output }, path)) {
        return 1;
    }
    // The weights are loaded writable on every run. No line is printed for the direct mode, as
    // that argument is null.
    std::vector<llama_model_tensor_buft_override> overrides;
    llama_model *                                 model =
        load_training_model(path, o.n_gpu_layers_given ? o.n_gpu_layers : -1,
                            "Pipeline training: streaming layers through GPU\n", nullptr, overrides, true);
    if (!model) {
        print_load_failure(path);
        return 3;
    }
    // No rank is involved, and the memory floor counts the 32-bit cache and the gradient of the
    // logits.
    if (!bounds_usable(model, o, false, true)) {
        llama_model_free(model);
        return 1;
    }
    // This trainer is given a context without an evaluation callback, set up for full training.
    llama_context * ctx = make_training_context(model, o.seq_len, nullptr, true);
    if (!ctx) {
        fprintf(stderr, "Error: failed to create context\n");
        llama_model_free(model);
        return 3;
    }
    // The result is kept while the context and then the model are freed, and is returned
    // unchanged; no closing message is printed here.
    const int result = orvex_train_full_run(model, ctx, o.data.c_str(), output.c_str(), train_full_config(o), o.epochs);
    llama_free(ctx);
    llama_model_free(model);
    return result;
}
