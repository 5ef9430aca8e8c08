// Start-up decisions after the option loop: which backend serves the run, the
// routing of HuggingFace AWQ folders to an external engine, advisory lines and
// the final refusals. Each step is a function of the options and an
// environment lookup; lines to print are appended to `log` so that tests can
// read them, and a refusal is returned for main to print before it exits 1.
#pragma once

#include "options.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Backend choice from backend_name: "local"/"ggml" local, "sglang", "vllm",
// "auto"; "flashinfer"/"fi" and "ostrel"/"qz" are refused; any other word is
// local.
std::optional<startup_refusal> choose_backend(serve_options & o);

// Whether start-up may hand the run to the sibling engine: a model is given
// and backend_name is exactly "local" or "auto".
bool relay_hand_off_applies(const serve_options & o);

// Routes a HuggingFace AWQ folder given with -m to an external engine (sets
// backend and backend_url) or refuses it. Runs only for the auto backend or a
// defaulted one; anything that is not an AWQ folder is left alone.
std::optional<startup_refusal> awq_arch_routing(serve_options & o, std::string & log,
                                                const env_rules::lookup_fn & env = env_rules::process_lookup);

// The warning for ORVEX_DECODE_MODE / ORVEX_SPEED_MODE, or "" when neither is
// set.
std::string decode_mode_warning(const env_rules::lookup_fn & env = env_rules::process_lookup);

// What the advisory probe reads of a GGUF file's metadata.
struct advisory_gguf_info {
    bool                    opened = false;
    std::string             arch;          // "general.architecture", "" when absent
    uint32_t                n_expert = 0;  // "<arch>.expert_count" when it is a u32
    std::optional<uint32_t> file_type;     // "general.file_type" when it is a u32
};

// Reads the probe values (metadata only, no tensor data).
advisory_gguf_info read_gguf_advisory(const std::string & path);

// An auto backend without a usable URL falls back to local (returns true when
// it did). Then, for a defaulted or fallen-back local backend with a model and
// no -ot, the advisory line; returns the model's expert count (0 when the
// probe did not run or the model has no experts).
bool auto_fallback(serve_options & o);
// `read` is called only when the probe runs.
int32_t advisory_probe(const serve_options & o, bool fell_back,
                       const std::function<advisory_gguf_info(const std::string &)> & read, std::string & log);

// The start-up line of the auto backend, saying what its routing does: a chat
// request goes to the external engine when, as it arrives, at least
// `threshold` of the `n_parallel` local slots are busy; text completions are
// always served locally; a threshold above the slot count forwards nothing.
std::string auto_mode_line(int32_t threshold, int32_t n_parallel);

// Final checks: usage for a missing model, a proxy kind without URL, and the
// slot count, context size and port ranges.
std::optional<startup_refusal> final_checks(const serve_options & o);
