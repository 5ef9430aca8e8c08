// pelloq's command line: the one option set every command shares, the
// process-wide sampling and offload settings it fills, and the usage and
// version texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Forced experts for one layer (--or L:e1,e2,...).
struct layer_expert_override {
    int32_t              layer = 0;
    std::vector<int32_t> experts;
};

// Everything the option loop parsed. Fields are named after their options.
struct cli_options {
    std::string model;   // first positional word
    std::string prompt;  // second positional word and the words joined to it

    int32_t                            n_predict            = 256;   // -n
    int32_t                            n_ctx                = 0;     // -c
    float                              temperature          = 0.7f;  // --temp
    int64_t                            seed                 = 42;
    int32_t                            n_gpu_layers         = -1;  // --gpu-layers, -ngl
    bool                               n_gpu_layers_given   = false;
    int32_t                            offload_budget       = 0;  // --offload-budget, --xb
    bool                               offload_budget_given = false;
    bool                               flash_attn           = true;
    bool                               no_think             = false;
    float                              opt_a                = 0.0f;
    float                              opt_b                = 0.0f;
    std::string                        opt_groups;
    int32_t                            layer_group  = 0;
    int32_t                            top_k_active = 0;
    bool                               no_barrier   = false;
    std::vector<layer_expert_override> layer_overrides;              // every --or, in order
    bool                               offload_speculative = false;  // --offload-mode
    int32_t                            draft_skip_drafts   = 0;      // --draft-skip D[:E]
    int32_t                            draft_skip_experts  = 0;
    int32_t                            draft_cache         = 0;
    int32_t                            t1c                 = 0;
    std::string                        opt_clusters;
    std::string                        profile_layers;
    std::string                        profile_freq;
    std::string                        load_frequency;
    std::string                        draft;
    int32_t                            draft_n     = 4;
    int32_t                            ds          = 0;
    int32_t                            dm          = 4;
    bool                               log_prob    = false;
    bool                               log_entropy = false;
    std::string                        weight_patch;
    std::string                        quant = "q4_k_m";
    std::string                        arch_override;
    std::string                        data;
    std::string                        output;
    int32_t                            rank          = 32;
    float                              lr            = 2e-5f;
    int32_t                            epochs        = 1;
    int32_t                            seq_len       = 256;
    bool                               forward_only  = false;
    bool                               combined      = false;
    bool                               chunked       = false;
    int32_t                            chunks        = 0;
    bool                               json          = false;
    bool                               json_progress = false;
    bool                               quiet         = false;
    int32_t                            port          = 11434;
    int32_t                            ctx_extended  = 0;
    bool                               from_scratch  = false;
    int32_t                            warmup_steps  = 5000;
};

// Sampler settings the run engine reads; only the option loop changes them.
struct sampling_settings_t {
    int32_t top_k             = 20;
    float   top_p             = 0.95f;
    float   presence_penalty  = 1.5f;
    float   min_p             = 0.0f;
    float   frequency_penalty = 0.0f;
};
extern sampling_settings_t sampling_settings;

// Placement switches: set by the option loop, read (and partly set) by the run
// engine and the foreground serve command. Nothing clears them.
struct offload_flags_t {
    uint8_t flat          = 0;
    uint8_t force_offload = 0;
    uint8_t cpu_offload   = 0;
    uint8_t cpu_moe_mode  = 0;
};
extern offload_flags_t offload_flags;

enum class parse_status {
    ok,
    help,   // -h or --help: print the usage, exit 0
    error,  // a value refused or missing, already reported: exit 1
};

// The option loop over argv[2..argc-1]. Stops at the first help word or bad
// value; fills o, sampling_settings, offload_flags and g_orvex_debug.
//
// Every number is read whole and checked against its option's range before
// anything uses it (a value such as abc, 12x, nan or 99999999999 is refused
// with a line naming the option); a value option with no word after it is
// refused too. Bounds that depend on the model (the context, the training
// sizes) are the commands' own.
parse_status parse_options(int argc, const char * const * argv, cli_options & o);

// Appends the override that an --or value L[:e1,e2,...] describes, if any;
// false (after a line naming `word`) when L or an expert id is no whole
// number of at least 0. An empty id is 0.
bool parse_layer_override(const char * value, std::vector<layer_expert_override> & out, const char * word = "--or");

void print_usage();

// "windows-x64", "linux-x64", ...: the platform this build runs on.
const char * platform_name();
