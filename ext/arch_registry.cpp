// Architecture registry: the compiled-in list of the architectures this
// library builds. None needs a fallback, so every entry maps to "".
#include "orvex_hw.h"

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
