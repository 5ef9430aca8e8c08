// Keeping a verify decode's rows equal to one-row decodes on the CPU backend.
//
// Two of ggml's CPU kernels choose their road by the number of rows in the
// batch, and each road rounds in its own order:
// - flash attention of a single query row over 512 or more cache cells splits
//   the cells between the threads and merges the partial sums; two or more
//   rows are computed whole, one row at a time. The backend's reference mode
//   (ggml_backend_cpu_set_use_ref) keeps every batch on the whole-row road;
//   it also turns off op fusion and the tiled attention of 32-row batches,
//   so it is lifted for prompt pieces (which both roads evaluate alike).
// - matrix products over weights of types the llamafile kernels take (F32,
//   F16, BF16, Q8_0, Q4_0, Q5_0, IQ4_NL) use a tiled product from two rows
//   on and a dot product for one; no switch changes that.
// - weights repacked for the CPU (the CPU_REPACK buffer; on x86 Q4_0, Q4_K,
//   IQ4_NL, and Q2_K with AVX-512) use a 4-row kernel (gemm) for each group
//   of four rows once a batch holds four rows or more, and the one-row kernel
//   (gemv) for the rest. The two round differently: the Q4_K gemm adds its
//   float partial sums every two sub-blocks, the gemv once per 256-value
//   block. A batch of at most three rows takes the gemv for every row, with
//   src1 quantized row by row as a one-row decode quantizes it, so a verify
//   decoded in pieces of three rows computes its rows exactly as one-row
//   decodes do, and the weights stay repacked (a plain decode keeps the
//   faster product).
// Other types (Q2_K..Q6_K not repacked, IQ types) go through the same dot
// product at any row count (the IQ panel product of eight rows or more is off
// while attention is pinned).
//
// llama_context::get_sched is an exported internal: the public API has no way
// to reach a context's CPU backend.
#include "orvex_ext.h"

#include "ggml-backend.h"
#include "llama-context.h"

#include <cstring>
#include <set>
#include <string>

bool orvex_pin_attention_rows(llama_context * ctx, bool on) {
    if (!ctx) {
        return false;
    }
    ggml_backend_sched_t sched = ctx->get_sched();
    if (!sched) {
        return false;
    }
    bool pinned = false;
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t     b   = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
        if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
            continue;
        }
        using set_use_ref_fn = void (*)(ggml_backend_t, bool);
        auto fn              = reinterpret_cast<set_use_ref_fn>(
            ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_cpu_set_use_ref"));
        if (fn) {
            fn(b, on);
            pinned = true;
        }
    }
    return pinned;
}

namespace {

bool multirow_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_IQ4_NL:
            return true;
        default:
            return false;
    }
}

struct walk {
    bool                  tied = true;  // no separate output matrix
    std::set<std::string> multirow;
    std::set<std::string> repacked;
};

void * visit_output(void * ud, const char * name, ggml_tensor *) {
    if (std::strcmp(name, "output.weight") == 0) {
        static_cast<walk *>(ud)->tied = false;
    }
    return nullptr;
}

void * visit_weights(void * ud, const char * name, ggml_tensor * t) {
    auto * w = static_cast<walk *>(ud);
    if (!t || ggml_n_dims(t) < 2) {
        return nullptr;  // norms, biases and scales are per-element ops
    }
    const std::string n = name;
    // The embedding table is a row lookup unless it doubles as the output.
    if (n == "token_embd.weight" && !w->tied) {
        return nullptr;
    }
    // Recurrent layers' small parameter tensors are not matrix products.
    if (n.find("ssm_conv1d") != std::string::npos || n.find("ssm_a") != std::string::npos) {
        return nullptr;
    }
    const char * buft = t->buffer ? ggml_backend_buffer_name(t->buffer) : "";
    if (buft && std::strstr(buft, "REPACK")) {
        w->repacked.insert(ggml_type_name(t->type));
    } else if (multirow_type(t->type)) {
        w->multirow.insert(ggml_type_name(t->type));
    }
    return nullptr;
}

walk walk_model(const llama_model * model) {
    walk w;
    if (model) {
        orvex_model_foreach_tensor(model, visit_output, &w);
        orvex_model_foreach_tensor(model, visit_weights, &w);
    }
    return w;
}

std::string joined(const std::set<std::string> & names) {
    std::string out;
    for (const std::string & s : names) {
        out += (out.empty() ? "" : ", ") + s;
    }
    return out;
}

}  // namespace

std::string orvex_multirow_weight_types(const llama_model * model) {
    return joined(walk_model(model).multirow);
}

std::string orvex_repacked_weight_types(const llama_model * model) {
    return joined(walk_model(model).repacked);
}

int32_t orvex_verify_piece_rows(const llama_model * model) {
    return walk_model(model).repacked.empty() ? 0 : 3;
}
