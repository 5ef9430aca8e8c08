// The model catalogue: short Ollama-style names (qwen3:8b) mapped to the
// HuggingFace repositories that hold their GGUF files, with size and
// mixture-of-experts shape. Two sources: the 84 rows compiled into pelloq
// (builtin_catalog) and the runtime rows read from "catalog.json" in the data
// folder, which catalog_update downloads from the catalogue host.
//
// Threads: none. The runtime catalogue is process-wide and used only on the
// main thread by update, models and pull; the daemon never touches it.
//
// Ownership: a catalog_entry owns none of its strings. Compiled-in rows point
// at constant text; runtime rows point into catalog_strings, where each
// string keeps one fixed address until the next catalog_load clears the
// runtime catalogue (the pointers in catalog_entries stay valid however many
// entries follow).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct catalog_entry {
    const char * alias;        // the name users type (family[:size or variant])
    const char * hf_repo;      // owner/repo on the hub
    const char * description;  // one line of UTF-8 text
    int32_t      size_b;       // total parameters, billions (whole number)
    bool         is_moe;       // mixture of experts
    int32_t      active_b;     // parameters active per token (== size_b when dense)
};

// 84 rows in table order, then one all-zero row (null alias).
extern const catalog_entry builtin_catalog[];
constexpr int              k_builtin_catalog_rows = 84;

// ---- runtime catalogue (main thread only) ---------------------------------
extern std::vector<catalog_entry>           catalog_entries;  // file order
extern std::vector<std::unique_ptr<char[]>> catalog_strings;  // owns runtime rows' text
extern bool                                 catalog_loaded;   // set by pull before its first load

// $HOME (else $USERPROFILE, else ".") + "/.pelloq"; creates nothing.
std::string data_dir();
// data_dir() + "/catalog.json".
std::string catalog_path();

// The catalogue's URL: the origin from PELLOQ_CATALOG_HOST when it is set and
// not empty, else the build's catalogue host, plus "/api/catalog.json". A host
// alone ("example.org" or "example.org:8443") is reached over HTTPS; a value
// with a scheme ("http://127.0.0.1:5000") is taken as the whole origin.
std::string catalog_url();

// Whether catalog_url names a host: a build without one names a host of the
// reserved ".invalid" domain, which never exists.
bool catalog_host_configured();

// Flags of catalog_update: bit 0 = quiet (no messages).
constexpr int k_catalog_quiet = 1;

// Downloads the catalogue to a file beside "catalog.json" (at most
// k_catalog_max_bytes: a longer answer is cut off there) and puts it in place
// only when the host answered 200 with a text that holds at least one entry,
// then reloads it; true then. Anything else (no host configured, no answer,
// another status, too long, no entry, the data folder cannot be created)
// leaves the previous file and the runtime rows as they were, says why on
// standard error unless quiet, and returns false.
bool catalog_update(int flags);

// Rebuilds the runtime catalogue from "catalog.json". A missing, empty or
// larger than 10 MiB file changes nothing and returns false; otherwise the
// rows are replaced by the file's and the result says whether there is one.
bool catalog_load();

// Parses a catalogue text into the runtime rows (what catalog_load does after
// reading the file). Returns whether at least one row was read.
bool catalog_load_text(const std::string & text);

// Largest file catalog_load reads.
constexpr uint64_t k_catalog_max_bytes = 10485760;

// update: refresh the catalogue and report it and the architecture registry.
void cmd_update();
// models / catalog: the compiled-in rows as a table with pull hints.
void cmd_catalog();

// The row pull takes for name: runtime rows first, then compiled-in ones; a
// row matches on its whole alias or on the part of its alias before its first
// ':'. Null when no row matches.
const catalog_entry * catalog_lookup(const std::string & name);
