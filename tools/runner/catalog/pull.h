// pull: brings a GGUF model into the models folder. A name is tried as a
// model already present, a catalogue alias, a hub repository (owner/repo
// with an optional :QUANT), a model of three GGUF publishers, and last as an
// `ollama pull`. A downloaded file stays in the hub cache; the models folder
// gets a symbolic link to it with a name derived from the repository.
//
// Threads: main thread only (the catalogue it reads is not locked).
//
// Outside input: quantizations and repository names are checked before they
// reach the downloader's file pattern or become link names; `ollama` is
// started from an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The publishers whose "<name>-GGUF" repositories are tried, in order.
extern const char * const hf_fallback_owners[3];

// Returns the exit status: 0 when the model is available afterwards, 1 when not.
int cmd_pull(const std::string & name, const std::string & quant);

// ---- pieces of the pull road ------------------------------------------------

// owner/repo[:tag]: not empty, no leading '.' or '/', exactly one '/'.
bool is_repo_reference(const std::string & name);

// A quantization name: one or more of [A-Za-z0-9_].
bool quant_name_ok(const std::string & quant);

// A hub repository id "owner/name": at most 256 bytes of [A-Za-z0-9_./-],
// exactly one '/', and every '.', '-' or '/' between two other bytes (so no
// "..", no leading or trailing separator). Such a name is safe in a path.
bool repo_name_ok(const std::string & repo);

// The publisher repositories tried for base, in order: owner/base-GGUF for
// each owner, then owner/Cap-GGUF for each owner when Cap (base with its first
// byte and every byte after a '-' upper-cased) differs from base.
std::vector<std::string> publisher_candidates(const std::string & base);

// The quantization for a model of size_b billion parameters on a GPU with
// free_bytes of free memory: Q8_0, Q4_K_M, Q3_K_S, Q2_K, IQ2_XS by falling
// thresholds of free MiB / 1280 against the size, Q4_K_M when none is met.
const char * quant_for_vram(uint64_t free_bytes, int32_t size_b);

// The largest free memory of a GPU device with memory of its own, 0 without one.
uint64_t largest_gpu_free_bytes();

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN: the value of the first one set
// (possibly empty); nothing when neither is set.
std::optional<std::string> hf_token_from_env();

// Prints "Downloaded: R" and links L -> R in the models folder ("Linked: L"),
// keeping an existing entry at L; true when the name L is there afterwards.
// A link at L whose target is gone is replaced. When the name cannot be made
// (the folder cannot be created, its lock cannot be had, the link fails), the
// cache path is reported ("Available via HF cache: R"), the reason goes to
// standard error, and the result is false: the pull did not make its name.
bool link_downloaded_model(const std::string & downloaded, const std::string & link);

// The first executable regular file named name in the folders of $PATH, or "".
std::string find_on_path(const std::string & name);
