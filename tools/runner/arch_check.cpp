// Architecture check and its similarity report.
#include "arch_check.h"

#include "gguf.h"
#include "model_path.h"
#include "utf8_text.h"

#include <cstdio>
#include <utility>

namespace {

// Reads a model file's metadata and decides whether the library can build its architecture,
// directly or through a fallback named by the registry. If neither holds, the names of the tensors
// in block 0, turned into patterns, are scored against the reference layouts held here. The result
// struct carries everything on to the report printer, which suggests an override when the score is
// high enough. The file handle is closed before the decision, so later steps work on copies.
struct pattern_set {
    const char *             name;
    std::vector<std::string> patterns;
};

const std::vector<pattern_set> & reference_sets() {
    static const std::vector<pattern_set> sets = {
        { "llama",
          { "blk.%d.attn_q", "blk.%d.attn_k", "blk.%d.attn_v", "blk.%d.attn_output", "blk.%d.ffn_gate", "blk.%d.ffn_up",
            "blk.%d.ffn_down", "blk.%d.attn_norm" } },
        { "qwen2",
          { "blk.%d.attn_q", "blk.%d.attn_k", "blk.%d.attn_v", "blk.%d.attn_output", "blk.%d.ffn_gate", "blk.%d.ffn_up",
            "blk.%d.ffn_down" } },
    };
    return sets;
}

// A missing key reads as 0, so callers cannot tell it from a stored 0.
uint32_t u32_or_zero(const gguf_context * g, const std::string & key) {
    uint32_t v = 0;
    return orvex_gguf_get_u32(g, key.c_str(), &v) ? v : 0;
}

// The score is the share of a set's patterns found in the model. The comparison is strict, so on a
// tie the earlier set stays: with all eight patterns present both sets reach 1.0 and "llama" is
// kept. Without attn_norm, "llama" gets 7/8 = 0.875 and "qwen2" wins with 7/7. With no hits at
// all, closest_arch stays empty.
void score(arch_check_result & r) {
    for (const pattern_set & set : reference_sets()) {
        int hits = 0;
        for (const std::string & p : set.patterns) {
            const std::string suffix = p.substr(7);  // after "blk.%d."
            for (const std::string & t : r.tensor_patterns) {
                // A substring match, so longer names count as well: "ffn_up" is also found in
                // "blk.%d.ffn_up_exps".
                if (t.find(suffix) != std::string::npos) {
                    ++hits;
                    break;
                }
            }
        }
        const float s = (float) hits / (float) set.patterns.size();
        if (s > r.similarity) {
            r.similarity   = s;
            r.closest_arch = set.name;
        }
    }
}

}  // namespace

arch_check_result check_model_arch(const std::string & path) {
    // Passes the loader itself and does not call it, so the registry is read only if the check
    // gets that far.
    return check_model_arch(path, orvex_registry_load);
}

arch_check_result check_model_arch(const std::string & path, const std::function<orvex_registry()> & load_registry) {
    arch_check_result r;
    if (!opens_as_regular_file(path)) {
        return r;  // a pipe or device would block the reader
    }
    // With no_alloc set and no ggml context requested, the metadata and tensor descriptions are
    // read but the weights are not loaded.
    gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   g      = gguf_init_from_file(path.c_str(), params);
    if (!g) {
        return r;
    }
    orvex_gguf_get_str(g, "general.architecture", &r.architecture);
    orvex_gguf_get_str(g, "general.name", &r.name);
    const std::string & a = r.architecture;
    r.layers              = u32_or_zero(g, a + ".block_count");
    r.embedding           = u32_or_zero(g, a + ".embedding_length");
    r.heads               = u32_or_zero(g, a + ".attention.head_count");
    r.experts             = u32_or_zero(g, a + ".expert_count");
    r.experts_used        = u32_or_zero(g, a + ".expert_used_count");
    r.context             = u32_or_zero(g, a + ".context_length");

    r.tensor_count = (int32_t) gguf_get_n_tensors(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const std::string t = gguf_get_tensor_name(g, i);
        // Block 0 stands for the others. The dot after the 0 belongs to the prefix, and its six
        // characters are what substr(6) removes below.
        if (t.compare(0, 6, "blk.0.") != 0) {
            continue;
        }
        std::string p = "blk.%d." + t.substr(6);
        // "blk.0.attn_q.weight" becomes "blk.%d.attn_q", while a ".bias" name keeps its ending.
        if (p.size() >= 8 && p.compare(p.size() - 7, 7, ".weight") == 0) {
            p.resize(p.size() - 7);
        }
        r.tensor_patterns.push_back(std::move(p));
    }
    // Names and strings were copied into r, so nothing below needs g, and the returns that follow
    // have nothing to release.
    gguf_free(g);

    if (orvex_library_knows_arch(a)) {
        r.supported = true;
        return r;
    }
    const orvex_registry reg = load_registry();
    if (orvex_registry_has_arch(reg, a)) {
        const std::string fallback = orvex_registry_get_fallback(reg, a);
        // A registry entry counts only if its fallback is an architecture the library knows;
        // otherwise the model goes on to scoring and stays unsupported. On success closest_arch
        // holds the fallback, while similarity stays 0.
        if (!fallback.empty() && orvex_library_knows_arch(fallback)) {
            r.supported    = true;
            r.closest_arch = fallback;
            return r;
        }
    }
    if (!r.tensor_patterns.empty()) {
        score(r);
    }
    return r;
}

void print_unsupported_arch_report(const arch_check_result & r, const std::string & typed_name) {
    // The architecture and name are the file's: shown escaped.
    fprintf(stderr, "\n");
    fprintf(stderr, "  Architecture '%s' is not yet supported by Orvex Engine.\n",
            terminal_text(r.architecture).c_str());
    fprintf(stderr, "\n");
    fprintf(stderr, "  Model:     %s\n", terminal_text(r.name.empty() ? typed_name : r.name).c_str());
    fprintf(stderr, "  Layers:    %u\n", r.layers);
    fprintf(stderr, "  Embedding: %u\n", r.embedding);
    fprintf(stderr, "  Heads:     %u\n", r.heads);
    if (r.experts != 0) {
        fprintf(stderr, "  Experts:   %u (%u active)\n", r.experts, r.experts_used);
    }
    fprintf(stderr, "  Tensors:   %d\n", r.tensor_count);
    fprintf(stderr, "\n");
    // For "llama", 6 of 8 patterns (75%) is enough and 5 of 8 (62.5%) is not; for "qwen2", 5 of 7
    // (71%) is enough. A result that was never scored has similarity 0 and gets no suggestion.
    if (r.similarity >= 0.7f) {
        fprintf(stderr, "  Tensor patterns match '%s' (%.0f%% similarity).\n", r.closest_arch.c_str(),
                r.similarity * 100.0f);
        fprintf(stderr, "  Try: pelloq run %s --arch-override %s\n\n", typed_name.c_str(), r.closest_arch.c_str());
    }
}
