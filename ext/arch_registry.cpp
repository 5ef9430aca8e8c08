// Architecture registry: the compiled-in list of the architectures this
// library builds. None needs a fallback, so every entry maps to "".
#include "orvex_hw.h"

// llama.cpp keeps its architecture table internal; the table and its lookup
// llm_arch_from_string (with LLM_ARCH_UNKNOWN, its "not recognised" value) are
// exported by the shared library, and the public API has no other way to list
// the architectures or to ask whether a GGUF architecture name is known.
#include "llama-arch.h"

orvex_registry orvex_registry_load() {
    orvex_registry reg;
    reg.version = 0;
    reg.source  = "compiled-in";
    for (const llm_arch a : llm_arch_all()) {
        if (a == LLM_ARCH_UNKNOWN) {
            continue;
        }
        reg.archs.emplace(llm_arch_name(a), std::string());
    }
    return reg;
}

bool orvex_registry_has_arch(const orvex_registry & reg, const std::string & arch) {
    return reg.archs.count(arch) > 0;
}

std::string orvex_registry_get_fallback(const orvex_registry & reg, const std::string & arch) {
    const auto it = reg.archs.find(arch);
    return it == reg.archs.end() ? std::string() : it->second;
}

bool orvex_library_knows_arch(const std::string & arch) {
    return llm_arch_from_string(arch) != LLM_ARCH_UNKNOWN;
}
