// The LoRA pieces both trainers share: data, adapter tensors, loss, file; and
// the adapter primitives over llama.cpp's internals.
#include "lora_adapter.h"

#include "orvex_train.h"
#include "output_file.h"
#include "utf8_sequence.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

// llama.cpp builds LoRA adapters only from files, and keeps both the adapter
// record and the model's list of adapters (which sizes every context's graph)
// in internal headers; the exported tensor map is the only way to a weight by
// name.
#include "llama-adapter.h"
#include "llama-model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counted in tokens. lora_cut_sequences compares with a strict greater-than, so a remainder needs
// at least 17 tokens to become a sequence.
constexpr int32_t kMinTailTokens = 16;  // a shorter remainder is dropped

}  // namespace

// ---- adapter primitives ------------------------------------------------------------

ggml_tensor * orvex_model_get_weight(const llama_model * model, const char * name) {
    if (!model || !name) {
        return nullptr;
    }
    // A linear scan for the exact full name, suffix included: "blk.0.attn_q.weight" matches,
    // "blk.0.attn_q" does not. The tensor belongs to the model, so callers must not free it.
    for (const auto & [n, t] : llama_internal_get_tensor_map(model)) {
        if (n == name) {
            return t;
        }
    }
    return nullptr;
}

llama_adapter_lora * orvex_lora_adapter_new(llama_model * model, float alpha) {
    if (!model) {
        return nullptr;
    }
    // llama.cpp scales an adapter's product by alpha divided by the rank, so alpha equal to the
    // rank, as lora_tensors_build passes, gives a factor of 1.
    auto * adapter                   = new llama_adapter_lora(model);
    adapter->alpha                   = alpha;
    adapter->gguf_kv["adapter.type"] = "lora";
    model->loras.insert(adapter);
    return adapter;
}

// Pairs a and b with one weight of the adapter's model. Only the pointers are stored, so both
// tensors must outlive their use through the adapter; their data may still be unallocated, as it
// is when lora_tensors_build calls this.
bool orvex_lora_adapter_add(llama_adapter_lora * adapter, const char * weight_name, ggml_tensor * a, ggml_tensor * b) {
    if (!adapter || !adapter->model || !weight_name || !a || !b) {
        return false;
    }
    const ggml_tensor * w = orvex_model_get_weight(adapter->model, weight_name);
    if (!w || a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_F32) {
        return false;
    }
    // ggml puts the row length in ne[0], so a is inputs by rank and b is rank by outputs. For a
    // weight with 4096 inputs and 512 outputs at rank 8, a must be 4096 x 8 and b 8 x 512.
    if (a->ne[0] != w->ne[0] || b->ne[1] != w->ne[1] || a->ne[1] != b->ne[0] || a->ne[2] != 1 || b->ne[2] != 1) {
        return false;
    }
    // emplace does not overwrite: a second pair for the same weight returns false and the first
    // one stays.
    return adapter->ab_map.emplace(weight_name, llama_adapter_lora_weight(a, b)).second;
}

// ---- training data ---------------------------------------------------------------

bool lora_read_data_file(const char * path, std::string & bytes, std::string * why) {
    // Cleared before any check, so a refusal never leaves the caller with bytes of an earlier
    // file. An empty file is still a success here; lora_text_problem is what turns it down.
    bytes.clear();
    auto refuse = [&](const char * reason) {
        if (why) {
            *why = reason;
        }
        return false;
    };
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        return refuse(path ? strerror(errno) : "no path");
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    // Opened without blocking, and checked again on the descriptor: the path
    // may have been swapped for a FIFO since the stat.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return refuse(strerror(errno));
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse("not a regular file");
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof(buf));
        if (got > 0) {
            bytes.append(buf, (size_t) got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first because close may overwrite errno. An interrupted read (EINTR) skips
            // this branch and simply goes round the loop again.
            const int err = errno;
            close(fd);
            bytes.clear();
            return refuse(strerror(err));
        }
    }
    close(fd);
    return true;
}

// Returns an empty string when the bytes can be trained on, else a phrase that completes a message
// about the file. The first problem found is the one reported, with its byte offset counted from
// 0.
std::string lora_text_problem(const std::string & bytes) {
    if (bytes.empty()) {
        return "it is empty";
    }
    bool any_text = false;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = (unsigned char) bytes[i];
        if (c == 0) {
            return "it is not text: it holds a NUL byte (at byte " + std::to_string(i) + ")";
        }
        // Tab, line feed, vertical tab, form feed and carriage return are
        // white space; every other control character marks a binary file.
        if ((c < 0x20 && (c < '\t' || c > '\r')) || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "0x%02x", c);
            return std::string("it is not text: it holds the control byte ") + hex + " (at byte " + std::to_string(i) +
                   ")";
        }
        // Advancing by the whole sequence keeps continuation bytes from being tested as characters
        // of their own. A length of 0 means invalid, and must return here or the loop would never
        // advance.
        const size_t n = utf8_sequence_length(bytes.data() + i, bytes.size() - i);
        if (n == 0) {
            return "it is not UTF-8 text: invalid UTF-8 at byte " + std::to_string(i);
        }
        // Only line ends fail to count as text, so a file of nothing but "\r\n" pairs is refused
        // while one holding a single space passes.
        any_text = any_text || (c != '\n' && c != '\r');
        i += n;
    }
    if (!any_text) {
        return "it holds no text: every line is empty";
    }
    return std::string();
}

// Drops empty lines and ends each kept line with exactly one line feed, even a last line that had
// none: "a\n\nb" becomes "a\nb\n".
std::string lora_training_text(const std::string & bytes) {
    std::string text;
    size_t      start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        if (end > start) {
            text.append(bytes, start, end - start);
            text += '\n';
        }
        start = end + 1;
    }
    return text;
}

// Success is the null return. Otherwise the result is the opening of an error message and why
// holds the reason, so a caller can put the path between them.
const char * lora_read_training_bytes(const char * path, std::string & bytes, std::string & why) {
    if (!lora_read_data_file(path, bytes, &why)) {
        return "cannot open";
    }
    why = lora_text_problem(bytes);
    return why.empty() ? nullptr : "cannot train on";
}

bool lora_read_training_text(const char * path, std::string & text, std::string * why) {
    std::string bytes, problem;
    text.clear();
    if (lora_read_training_bytes(path, bytes, problem)) {
        if (why) {
            *why = problem;
        }
        return false;
    }
    text = lora_training_text(bytes);
    return true;
}

std::string learning_rate_refusal(float lr, bool zero_means_default) {
    // isfinite comes first to reject NaN and the infinities. Zero passes only when the caller
    // reads it as "use the default"; a negative rate is refused either way.
    if (std::isfinite(lr) && (lr > 0 || (zero_means_default && lr == 0))) {
        return std::string();
    }
    char buf[96];
    snprintf(buf, sizeof(buf), "the learning rate must be a finite number above 0 (it is %g)", (double) lr);
    return buf;
}

std::vector<llama_token> lora_tokenize_text(const llama_vocab * vocab, const std::string & text) {
    // A first guess at the room needed: one token per byte plus some for special tokens. If it is
    // too small, llama_tokenize returns the needed count negated and the second call uses exactly
    // that.
    std::vector<llama_token> toks(text.size() + 256);
    int32_t                  n =
        llama_tokenize(vocab, text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(), true, false);
    if (n < 0) {
        toks.resize((size_t) -n);
        n = llama_tokenize(vocab, text.data(), (int32_t) text.size(), toks.data(), (int32_t) toks.size(), true, false);
    }
    toks.resize(n > 0 ? (size_t) n : 0);
    return toks;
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
    // With seq_len 64, 145 tokens give two full sequences and a tail of 17, which is kept; 144
    // leave 16, which are dropped. At a seq_len of 17 or less no tail can be long enough.
    if (tokens.size() - i > (size_t) kMinTailTokens) {
        out.emplace_back(tokens.begin() + i, tokens.end());
    }
    return out;
}

// ---- the adapted weights and their tensors -------------------------------------------

std::vector<lora_target> lora_find_targets(const llama_model * model) {
    std::vector<lora_target> out;
    for (int32_t il = 0; il < llama_model_n_layer(model); ++il) {
        for (const char * kind : { "attn_q", "attn_v" }) {
            const std::string name = "blk." + std::to_string(il) + "." + kind;
            if (const ggml_tensor * w = orvex_model_get_weight(model, (name + ".weight").c_str())) {
                out.push_back({ name, w->ne[0], w->ne[1] });
            }
        }
    }
    return out;
}

// On false, out may already hold the adapter and the ggml context, so the caller still has to pass
// it to lora_tensors_release. No values are written to the tensors here: fill them before the
// first decode that uses the adapter.
bool lora_tensors_build(llama_model * model, const std::vector<lora_target> & targets, int32_t rank,
                        lora_tensors & out) {
    out.adapter         = orvex_lora_adapter_new(model, (float) rank);
    // This context holds only the tensor records, two per target plus some slack. With no_alloc
    // set, the data comes from the backend buffer allocated after the loop, once every tensor is
    // known.
    ggml_init_params ip = {
        /*mem_size*/ 2 * targets.size() * ggml_tensor_overhead() + 1024,
        /*mem_buffer*/ nullptr,
        /*no_alloc*/ true,
    };
    out.ggml_ctx = ggml_init(ip);
    for (const lora_target & tg : targets) {
        ggml_tensor * a = ggml_new_tensor_2d(out.ggml_ctx, GGML_TYPE_F32, tg.n_in, rank);
        ggml_tensor * b = ggml_new_tensor_2d(out.ggml_ctx, GGML_TYPE_F32, rank, tg.n_out);
        ggml_format_name(a, "%s.lora_a", tg.name.c_str());
        ggml_format_name(b, "%s.lora_b", tg.name.c_str());
        orvex_lora_adapter_add(out.adapter, (tg.name + ".weight").c_str(), a, b);
        out.a.push_back(a);
        out.b.push_back(b);
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    out.buffer =
        cpu ? ggml_backend_alloc_ctx_tensors_from_buft(out.ggml_ctx, ggml_backend_dev_buffer_type(cpu)) : nullptr;
    return out.buffer != nullptr;
}

void lora_tensors_release(lora_tensors & t) {
    if (t.buffer) {
        ggml_backend_buffer_free(t.buffer);
    }
    if (t.ggml_ctx) {
        ggml_free(t.ggml_ctx);
    }
    if (t.adapter) {
        llama_adapter_lora_free(t.adapter);
    }
    // Resetting the handles makes a second release do nothing. Each handle is tested on its own
    // above, so a half-built set can be released too.
    t = lora_tensors{};
}

// ---- loss and file -----------------------------------------------------------------

int32_t lora_decode_sequence(llama_context * ctx, const llama_token * tokens, int32_t n) {
    llama_batch batch = llama_batch_init(n, 0, 1);
    for (int32_t j = 0; j < n; ++j) {
        batch.token[j]     = tokens[j];
        batch.pos[j]       = j;
        batch.n_seq_id[j]  = 1;
        batch.seq_id[j][0] = 0;
        batch.logits[j]    = 1;
    }
    batch.n_tokens  = n;
    const int32_t r = llama_decode(ctx, batch);
    llama_batch_free(batch);
    return r;
}

// Mean next-token cross-entropy in nats, or -1 on failure. decode_rc tells the failures apart: it
// stays 0 when the length is refused and holds llama_decode's code when the decode failed.
float lora_sequence_loss(llama_context * ctx, const llama_token * x, int32_t n, int32_t * decode_rc) {
    if (decode_rc) {
        *decode_rc = 0;
    }
    llama_memory_clear(llama_get_memory(ctx), true);
    if (n < 1 || (uint32_t) n > llama_n_batch(ctx) || (uint32_t) n > llama_n_ctx(ctx)) {
        // A batch the context cannot take would end in the library's assert.
        return -1;
    }
    const int32_t r = lora_decode_sequence(ctx, x, n);
    if (r != 0) {
        if (decode_rc) {
            *decode_rc = r;
        }
        return -1;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
    double        sum     = 0;
    int32_t       count   = 0;
    // Row j predicts token j + 1, so the last row has no target and n tokens give at most n - 1
    // terms. A single token gives none, and the result is then 0.
    for (int32_t j = 0; j + 1 < n; ++j) {
        const float * row = llama_get_logits_ith(ctx, j);
        if (!row || x[j + 1] < 0 || x[j + 1] >= n_vocab) {
            continue;
        }
        // The largest logit is subtracted before exponentiating so that exp cannot overflow. For
        // two logits of 1000, se is 2 and the loss is log(2) + 1000 - 1000, about 0.693; exp(1000)
        // itself would be infinite.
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

// The tensors are named the way llama.cpp's adapter loader pairs them with the
// model's weights: the weight's own name followed by ".lora_a" or ".lora_b".
bool lora_adapter_write(const llama_model * model, int32_t rank, const std::vector<lora_pair_values> & pairs,
                        const char * path, std::string * why) {
    // A value that is not finite would make an adapter that breaks every
    // answer of the model it is loaded over: nothing is written then.
    const auto finite = [](float x) { return std::isfinite(x); };
    // Every pair is checked before the output is opened, so a refusal leaves a file already at
    // path untouched. Each a must hold n_in * rank floats and each b n_out * rank.
    for (const lora_pair_values & p : pairs) {
        if (!std::all_of(p.a, p.a + p.n_in * rank, finite) || !std::all_of(p.b, p.b + p.n_out * rank, finite)) {
            if (why) {
                *why = std::string("training left values of ") + p.name + " that are not finite";
            }
            return false;
        }
    }
    char arch[64] = "llama";
    if (llama_model_meta_val_str(model, "general.architecture", arch, sizeof(arch)) <= 0) {
        // The failed lookup may have overwritten the buffer, so the default is put back.
        snprintf(arch, sizeof(arch), "llama");
    }
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.type", "adapter");
    gguf_set_val_str(g, "general.architecture", arch);
    gguf_set_val_str(g, "adapter.type", "lora");
    // The same alpha as in lora_tensors_build, so the loaded adapter has the strength it was
    // trained with.
    gguf_set_val_f32(g, "adapter.lora.alpha", (float) rank);

    // Room for every tensor's record and data, and for the alignment ggml
    // pads each tensor's data to.
    size_t bytes = 1024;
    for (const lora_pair_values & p : pairs) {
        const int64_t n = (p.n_in + p.n_out) * rank;
        bytes += (size_t) n * sizeof(float) + 2 * (ggml_tensor_overhead() + GGML_MEM_ALIGN);
    }
    // gguf_add_tensor keeps a pointer to the data rather than a copy, so this block has to stay
    // alive until write_gguf_checked has returned.
    std::vector<uint8_t> block(bytes, 0);
    ggml_init_params     ip   = { block.size(), block.data(), /*no_alloc*/ false };
    ggml_context *       gctx = ggml_init(ip);
    for (const lora_pair_values & p : pairs) {
        ggml_tensor * a = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, p.n_in, rank);
        // The name in the pair comes without ".weight", as lora_find_targets produces it; the
        // suffix is added here.
        ggml_format_name(a, "%s.weight.lora_a", p.name);
        memcpy(a->data, p.a, ggml_nbytes(a));
        gguf_add_tensor(g, a);
        ggml_tensor * b = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, rank, p.n_out);
        ggml_format_name(b, "%s.weight.lora_b", p.name);
        memcpy(b->data, p.b, ggml_nbytes(b));
        gguf_add_tensor(g, b);
    }
    const std::string failed = write_gguf_checked(g, path);
    gguf_free(g);
    ggml_free(gctx);
    // On success this sets why to an empty string, clearing any older message.
    if (why) {
        *why = failed;
    }
    return failed.empty();
}

std::string write_gguf_checked(const gguf_context * g, const char * path) {
    // The bytes the writer makes: the metadata (padded to the alignment), then
    // each tensor's data padded to it.
    const size_t align  = gguf_get_alignment(g);
    uint64_t     expect = gguf_get_meta_size(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        // With an alignment of 32, for example, a tensor of 100 bytes takes 128 in the file. The
        // last tensor is padded as well, so the sum is the exact file size.
        expect += GGML_PAD(gguf_get_tensor_size(g, i), align);
    }
    output_file out(path ? path : "");
    std::string why;
    FILE *      f = path && out.open(why) ? out.stream(why) : nullptr;
    if (!f) {
        return path ? why : "no path";
    }
    // The writer stops at the first short write and says so; a failure in its
    // last buffered bytes shows only in the flush, one that the disk reports
    // late only in fsync: commit() checks both, and the size.
    errno = 0;
    // errno was zeroed just before so that a stale value from an earlier call cannot be reported
    // as the cause; if it is still 0, the message gives no reason.
    if (!gguf_write_to_file_ptr(g, f, false)) {
        return std::string("writing failed") + (errno ? std::string(": ") + strerror(errno) : std::string());
    }
    if (!out.commit(why, expect)) {
        return why;
    }
    return std::string();
}
