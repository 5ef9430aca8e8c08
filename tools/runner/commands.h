// The commands main dispatches to, and the run engine's arguments.
#pragma once

#include "cli.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

// The run engine's arguments, filled from cli_options by main.
struct run_options {
    std::string                        model;                 //  1 name or path, as typed
    std::string                        prompt;                //  2 "" for the interactive run
    int32_t                            n_predict;             //  3
    bool                               flash_attn;            //  4
    int32_t                            offload_budget;        //  5
    int32_t                            n_gpu_layers;          //  6
    int32_t                            n_ctx;                 //  7 0: automatic
    uint32_t                           seed;                  //  8
    float                              temperature;           //  9
    float                              opt_a;                 // 10
    float                              opt_b;                 // 11
    bool                               n_gpu_layers_given;    // 12
    bool                               interactive;           // 13
    bool                               no_think;              // 14
    std::string                        opt_groups;            // 15
    bool                               log_prob;              // 16
    std::string                        weight_patch;          // 17
    bool                               log_entropy;           // 18
    int32_t                            layer_group;           // 19
    bool                               offload_budget_given;  // 20
    bool                               offload_speculative;   // 21
    std::vector<layer_expert_override> layer_overrides;       // 22
    int32_t                            draft_skip_drafts;     // 23
    int32_t                            draft_skip_experts;    // 24
    bool                               no_barrier;            // 25
    bool                               json;                  // 26
    int32_t                            top_k_active;          // 27
    int32_t                            draft_cache;           // 28
    int32_t                            t1c;                   // 29
    std::string                        opt_clusters;          // 30
    std::string                        profile_layers;        // 31
    std::string                        profile_freq;          // 32
    std::string                        load_frequency;        // 33
    std::string                        draft;                 // 34
    int32_t                            draft_n;               // 35
    int32_t                            ds;                    // 36
    int32_t                            dm;                    // 37
};

// run_options from the parsed options, for the run road (interactive when
// the prompt is empty).
run_options make_run_options(const cli_options & o);

// The prompt of the bare-model form "pelloq <model> [words...]": empty with no
// words; the first positional word and the parsed prompt when the option loop
// found a prompt; else every word after the model, options included.
std::string bare_model_prompt(int argc, const char * const * argv, const cli_options & parsed);

// main's whole life: option loop, dispatch, exit code.
int pelloq_main(int argc, char ** argv);

// No-op library log callbacks: --quiet and service mode.
void quiet_log_callback(enum ggml_log_level level, const char * text, void * user_data);
void service_log_callback(enum ggml_log_level level, const char * text, void * user_data);

// ---- commands of the run engine, the catalogue, download and daemon ----------
int cmd_run(run_options opts);
int cmd_bench(const std::string & model, int n_tokens, int n_gpu_layers, bool n_gpu_layers_given);
int cmd_pull(const std::string & model, const std::string & quant);
// model_path_in_environment: the engine gets its model file as
// LLAMA_ARG_MODEL in its environment, which only its own user can read,
// instead of "-m PATH" on its command line, which every user can (service
// mode).
int cmd_serve(const std::string & model, int port, int n_gpu_layers, int offload_budget, bool n_gpu_layers_given,
              bool quiet, int ctx_extended, bool model_path_in_environment = false);
// How the daemon runs beyond its port and GPU layers.
struct daemon_options {
    bool model_path_in_environment = false;  // as for cmd_serve, for every engine child
    // Gets the message of a failed listen ("cannot listen on http://...
    // (reason)") in place of the daemon's "Error: ..." line; null: that line.
    void (*listen_failed)(const std::string & message) = nullptr;
};
// The daemon: 1 when it cannot listen on its port, else 0 once it stopped.
int  cmd_serve_daemon(int port, int n_gpu_layers, const daemon_options & how = {});
void cmd_update();
void cmd_catalog();

// Roads that run inside main: they see the whole command line.
int run_service_mode(int argc, char ** argv);
int run_train(int argc, char ** argv, const cli_options & o);
int run_train_full(int argc, char ** argv, const cli_options & o);
int run_grow(int argc, char ** argv, const cli_options & o);
