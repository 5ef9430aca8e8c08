// The architecture check that `run` makes before loading a model: can the
// library build the file's architecture, and if not, which well-known tensor
// layout does the model resemble.
#pragma once

#include "orvex_hw.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct arch_check_result {
    std::string              architecture;  // "general.architecture"
    std::string              name;          // "general.name"
    uint32_t                 layers       = 0;
    uint32_t                 embedding    = 0;
    uint32_t                 heads        = 0;
    uint32_t                 experts      = 0;
    uint32_t                 experts_used = 0;
    uint32_t                 context      = 0;
    int32_t                  tensor_count = 0;
    std::vector<std::string> tensor_patterns;  // block-0 tensors as "blk.%d.<rest>"
    bool                     supported = false;
    std::string              closest_arch;
    float                    similarity = 0.0f;
};

// Reads the GGUF header at path. A file that is no readable GGUF gives the
// empty result (no architecture, not supported). Prints nothing.
arch_check_result check_model_arch(const std::string & path);
// The same with the registry taken from load_registry, which is called only
// when the library does not know the architecture itself.
arch_check_result check_model_arch(const std::string & path, const std::function<orvex_registry()> & load_registry);

// The report `run` prints on standard error for an unsupported architecture;
// typed_name is the model name as the user typed it.
void print_unsupported_arch_report(const arch_check_result & r, const std::string & typed_name);
