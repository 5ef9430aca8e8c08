// Hardware plan and hardware detection: sizes a GGUF model from its header
// (architecture, layers, experts, declared tensor bytes) against the host
// memory in /proc/meminfo and the GPU devices ggml has registered.
#include "orvex_hw.h"

#include "llama.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Weak, so that a definition elsewhere in the library takes precedence.
__attribute__((weak)) bool g_orvex_debug = false;

namespace {

constexpr int32_t kDefaultPlanCtx = 4096;
// Host memory that must stay free beside the weights before the plan leaves
// the context size to the caller.
constexpr uint64_t kTightMargin = 2ull << 30;

std::string read_meminfo() {
    std::ifstream      in("/proc/meminfo");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Value of one "Name:   123 kB" line, in bytes; 0 when absent.
uint64_t meminfo_field(const std::string & text, const char * name) {
    const std::string key = std::string(name) + ":";
    size_t            pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == '\n') {
            unsigned long long kb = 0;
            if (sscanf(text.c_str() + pos + key.size(), " %llu", &kb) == 1) {
                return (uint64_t) kb * 1024;
            }
            return 0;
        }
        pos += key.size();
    }
    return 0;
}

bool is_gpu(ggml_backend_dev_t dev) {
    const auto t = ggml_backend_dev_type(dev);
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

void copy_text(char * dst, size_t cap, const std::string & src) {
    const size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

bool orvex_gguf_get_u32(const gguf_context * ctx, const char * key, uint32_t * out) {
    const int64_t id = ctx ? gguf_find_key(ctx, key) : -1;
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) {
        return false;
    }
    *out = gguf_get_val_u32(ctx, id);
    return true;
}

bool orvex_gguf_get_str(const gguf_context * ctx, const char * key, std::string * out) {
    const int64_t id = ctx ? gguf_find_key(ctx, key) : -1;
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) {
        return false;
    }
    *out = gguf_get_val_str(ctx, id);
    return true;
}

uint64_t orvex_hw_memory_budget_from(const char * meminfo_text) {
    if (!meminfo_text) {
        return 0;
    }
    const std::string text  = meminfo_text;
    const uint64_t    avail = meminfo_field(text, "MemAvailable");
    return avail ? avail : meminfo_field(text, "MemTotal");
}

orvex_hw_plan orvex_hw_plan_create(const char * path, int32_t n_gpu_layers) {
    orvex_hw_plan plan;
    memset(&plan, 0, sizeof(plan));
    plan.main_gpu   = -1;
    plan.split_mode = LLAMA_SPLIT_MODE_LAYER;
    plan.type_k     = GGML_TYPE_F16;
    plan.type_v     = GGML_TYPE_F16;
    plan.fits       = true;
    // The library has no dense layer pipeline of its own.
    plan.no_dense_pipeline = true;

    uint32_t         ctx_train = 0;
    gguf_init_params params    = { /*no_alloc =*/true, /*ctx =*/nullptr };
    if (gguf_context * g = path ? gguf_init_from_file(path, params) : nullptr) {
        std::string arch;
        if (orvex_gguf_get_str(g, "general.architecture", &arch)) {
            copy_text(plan.arch, sizeof(plan.arch), arch);
            uint32_t v = 0;
            if (orvex_gguf_get_u32(g, (arch + ".block_count").c_str(), &v)) {
                plan.n_layer = (int32_t) v;
            }
            if (orvex_gguf_get_u32(g, (arch + ".expert_count").c_str(), &v)) {
                plan.n_expert = (int32_t) v;
            }
            if (orvex_gguf_get_u32(g, (arch + ".expert_used_count").c_str(), &v)) {
                plan.n_expert_used = (int32_t) v;
            }
            orvex_gguf_get_u32(g, (arch + ".context_length").c_str(), &ctx_train);
        }
        const int64_t n_tensors = gguf_get_n_tensors(g);
        for (int64_t i = 0; i < n_tensors; ++i) {
            plan.model_bytes += gguf_get_tensor_size(g, i);
        }
        gguf_free(g);
    }

    const std::string meminfo = read_meminfo();
    plan.memory_budget        = orvex_hw_memory_budget_from(meminfo.c_str());
    const uint64_t host_total = meminfo_field(meminfo, "MemTotal");

    // GPU devices, in registration order, with their free memory.
    uint64_t gpu_free = 0;
    int      n_dev    = 0;
    for (size_t i = 0; i < ggml_backend_dev_count() && n_dev < ORVEX_HW_MAX_DEVICES; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!is_gpu(dev)) {
            continue;
        }
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        gpu_free += free;
        plan.devices[n_dev++] = dev;
    }

    if (n_gpu_layers >= 0) {
        plan.n_gpu_layers = n_gpu_layers;
    } else if (n_dev == 0 || plan.model_bytes == 0) {
        plan.n_gpu_layers = 0;
    } else {
        // Whole model (layers and output) when it fits the GPUs' free memory
        // with a tenth kept for buffers, else the share of layers that does.
        const double usable = 0.9 * (double) gpu_free;
        if (usable >= (double) plan.model_bytes) {
            plan.n_gpu_layers = plan.n_layer + 1;
        } else {
            plan.n_gpu_layers = (int32_t) ((double) plan.n_layer * usable / (double) plan.model_bytes);
        }
    }

    // A context is proposed only when memory is tight: with room to spare the
    // caller's own choice (its option, or what its prompt needs) stands.
    const bool tight = plan.memory_budget > 0 && plan.model_bytes + kTightMargin > plan.memory_budget;
    if (ctx_train > 0 && tight) {
        plan.n_ctx = ctx_train < (uint32_t) kDefaultPlanCtx ? (int32_t) ctx_train : kDefaultPlanCtx;
    }
    // Weights are mapped from the file, so a model fits while it is no larger
    // than host memory and GPU memory together; unknown sizes never refuse.
    if (host_total > 0 && plan.model_bytes > 0) {
        plan.fits = plan.model_bytes <= host_total + gpu_free;
    }
    return plan;
}

void orvex_hw_plan_print(const orvex_hw_plan * plan) {
    if (!plan) {
        return;
    }
    int n_dev = 0;
    while (n_dev < ORVEX_HW_MAX_DEVICES && plan->devices[n_dev]) {
        ++n_dev;
    }
    fprintf(stderr, "[PLAN] model: %s, %d layers", plan->arch[0] ? plan->arch : "?", plan->n_layer);
    if (plan->n_expert > 0) {
        fprintf(stderr, ", %d experts (%d active)", plan->n_expert, plan->n_expert_used);
    }
    fprintf(stderr, ", %.2f GB\n", (double) plan->model_bytes * 1e-9);
    fprintf(stderr, "[PLAN] memory: %.1f GB available, %d GPU device%s\n", (double) plan->memory_budget * 1e-9, n_dev,
            n_dev == 1 ? "" : "s");
    fprintf(stderr, "[PLAN] gpu layers: %d, context: %d, fits: %s\n", plan->n_gpu_layers, plan->n_ctx,
            plan->fits ? "yes" : "no");
}

void orvex_autoconfig_detect_hardware(orvex_autoconfig * cfg) {
    if (!cfg) {
        return;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!is_gpu(dev)) {
            continue;
        }
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        if (!cfg->gpu_name) {
            cfg->gpu_name = ggml_backend_dev_description(dev);
        }
        cfg->n_gpu++;
        cfg->gpu_memory += total;
    }
    cfg->host_memory = meminfo_field(read_meminfo(), "MemTotal");
    cfg->n_threads   = (int32_t) std::thread::hardware_concurrency();
}
