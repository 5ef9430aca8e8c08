// Architecture lookups, tensor walks, environment audit and the expert-cache
// setter registrations.
#include "orvex_ext.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

// The architecture table and the tensor map are llama.cpp internals that its
// shared library exports; the public API has no way to ask for either.
#include "llama-arch.h"
const std::vector<std::pair<std::string, ggml_tensor *>> & llama_internal_get_tensor_map(const llama_model * model);

extern char ** environ;

// Null and empty names are answered first, because the lookup builds a string from its argument. A
// name the table lacks comes back as LLM_ARCH_UNKNOWN.
bool llama_model_arch_supported(const char * arch) {
    if (!arch || !*arch) {
        return false;
    }
    const llm_arch a = llm_arch_from_string(arch);
    // "clip" names projector files, which the library does not build as models.
    return a != LLM_ARCH_UNKNOWN && a != LLM_ARCH_CLIP;
}

// Calls the visitor once per entry, in the map's own order, and returns the number of visits. The
// visitor's return value is ignored, so it cannot stop the walk early.
int orvex_model_foreach_tensor(const llama_model * model, orvex_tensor_visitor visitor, void * user_data) {
    if (!model || !visitor) {
        return 0;
    }
    int n = 0;
    for (const auto & [name, tensor] : llama_internal_get_tensor_map(model)) {
        visitor(user_data, name.c_str(), tensor);
        ++n;
    }
    return n;
}

void orvex_env_audit() {
    std::string names;
    int         n = 0;
    // The test of e covers a null environ, which a cleared environment can leave behind.
    for (char ** e = environ; e && *e; ++e) {
        if (strncmp(*e, "ORVEX_", 6) != 0) {
            continue;
        }
        const char * eq = strchr(*e, '=');
        names += n ? ", " : "";
        // Takes the name without its value: "ORVEX_A=1" has its '=' at offset 7, so "ORVEX_A" is
        // appended. Values are not printed.
        names.append(*e, eq ? (size_t) (eq - *e) : strlen(*e));
        ++n;
    }
    if (n > 0) {
        fprintf(stderr, "[env] %d switch%s set: %s\n", n, n == 1 ? "" : "es", names.c_str());
    }
}

namespace {
// Guards g_reg_log; each access below holds it.
std::mutex                      g_reg_mutex;
std::vector<orvex_registration> g_reg_log;

void record(const char * setter, orvex_generic_fn fn) {
    std::lock_guard<std::mutex> lk(g_reg_mutex);
    g_reg_log.push_back({ setter, fn });
}
}  // namespace

// Returns a copy made under the lock, so a caller can walk it while setters keep appending.
std::vector<orvex_registration> orvex_registration_log() {
    std::lock_guard<std::mutex> lk(g_reg_mutex);
    return g_reg_log;
}

void orvex_registration_log_clear() {
    std::lock_guard<std::mutex> lk(g_reg_mutex);
    g_reg_log.clear();
}

// Each use defines one setter that logs its own name, by way of #name, with the pointer it got.
// The function is not called, and repeated registrations stay in the log as separate entries.
#define ORVEX_SETTER(name)           \
    void name(orvex_generic_fn fn) { \
        record(#name, fn);           \
    }

ORVEX_SETTER(ggml_backend_sched_set_direct_weight_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_copy_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_flush_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_redirect_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_stream_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_ids_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_pfx_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_extra_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_ntokens_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_pass_begin_fn)
ORVEX_SETTER(ggml_backend_set_expert_cache_group_fn)
