// Hardware plan, hardware detection and the architecture registry of the
// inference library: how a GGUF model fits this machine and which
// architectures the library can load.
//
// Callers run ggml_backend_load_all() before asking for a plan or for the
// hardware, so that every device the build has is registered.
#pragma once

#include "ggml-backend.h"
#include "gguf.h"

#include <cstdint>
#include <map>
#include <string>

// The library's debug switch: the runner sets it for --debug; the library and
// the run engine print their debug lines only while it is set.
extern bool g_orvex_debug;

#define ORVEX_HW_MAX_DEVICES 16

// How a model fits the machine. Every field has a value after
// orvex_hw_plan_create; the record is plain data and may be copied.
struct orvex_hw_plan {
    ggml_backend_dev_t devices[ORVEX_HW_MAX_DEVICES + 1];  // GPU devices to load onto, null-terminated
    int32_t            main_gpu;                           // below 0: not set
    int32_t            n_gpu_layers;
    int32_t            split_mode;                          // enum llama_split_mode
    float              tensor_split[ORVEX_HW_MAX_DEVICES];  // used when split_mode is 1 and [0] > 0
    int32_t            offload_budget;                      // default expert-cache budget, 0: none
    int32_t            type_k;                              // ggml types of the KV cache, 1 (F16): default
    int32_t            type_v;
    int32_t            n_ctx;         // proposed context, below 1: none
    int32_t            offload_type;  // 1: stream layer weights from host memory
    bool               fits;          // false: the model does not fit the machine
    int32_t            strategy;      // 0: none; 6: partial GPU fit with self-speculation
    int32_t            portfolio_inputs[3];
    int32_t            self_spec_skip;
    int32_t            self_spec_m;
    int32_t            draft_ngl;
    uint64_t           model_bytes;  // declared tensor bytes of the file
    int32_t            n_layer;
    int32_t            n_expert;
    int32_t            n_expert_used;
    bool               no_dense_pipeline;
    char               arch[64];       // "general.architecture", "" when unknown
    uint64_t           memory_budget;  // bytes of host memory available, 0: unknown
};

// Plans the model at path. n_gpu_layers -1 lets the plan choose; any other
// value is taken as given. A file that cannot be read as GGUF gives a plan with
// an empty arch, zero sizes and fits true, so that the caller's own load
// reports the real error.
orvex_hw_plan orvex_hw_plan_create(const char * path, int32_t n_gpu_layers);
// Writes the plan to standard error as "[PLAN]" lines.
void orvex_hw_plan_print(const orvex_hw_plan * plan);
// The bytes of memory a /proc/meminfo text offers a model (MemAvailable, else
// MemTotal); 0 when the text names neither.
uint64_t orvex_hw_memory_budget_from(const char * meminfo_text);

// What the machine has. The caller zeroes the record before the call.
struct orvex_autoconfig {
    const char * gpu_name;     // description of the first GPU, null when there is none
    int32_t      n_gpu;        // GPU devices found
    uint64_t     gpu_memory;   // total memory of those devices, bytes
    uint64_t     host_memory;  // total host memory, bytes (0: unknown)
    int32_t      n_threads;    // hardware threads
};
void orvex_autoconfig_detect_hardware(orvex_autoconfig * cfg);

// Architectures the library knows about, with the architecture to load a
// model as when the library cannot build it under its own name.
struct orvex_registry {
    int32_t                            version = 0;  // below 1: compiled-in defaults
    std::string                        source;
    std::map<std::string, std::string> archs;  // name -> fallback ("" when none)
};
orvex_registry orvex_registry_load();
// True when the library's own architecture table names arch (projector
// architectures such as "clip" included; llama_model_arch_supported leaves
// those out).
bool        orvex_library_knows_arch(const std::string & arch);
bool        orvex_registry_has_arch(const orvex_registry & reg, const std::string & arch);
std::string orvex_registry_get_fallback(const orvex_registry & reg, const std::string & arch);

// Metadata reads that check the stored type: a key that is missing or holds
// another type (an array, a u64 where a u32 is read) reads as missing, and is
// never handed to a gguf getter that would abort on it.
bool orvex_gguf_get_u32(const gguf_context * ctx, const char * key, uint32_t * out);
bool orvex_gguf_get_str(const gguf_context * ctx, const char * key, std::string * out);
