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

// Downloads the catalogue into memory (at most k_catalog_max_bytes: a longer
// answer is cut off there) and writes it to "catalog.json" (through a file
// beside it, renamed over it) only when the host answered 200 with a
// catalogue the reader takes (below),
// then makes its rows the runtime ones; true then. Entries the reader skips
// are named on standard error (the first k_catalog_skip_lines of them) unless
// quiet. Anything else (no host configured, no answer, another status, too
// long, not a catalogue, the data folder cannot be created) leaves the
// previous file and the runtime rows as they were, says why on standard
// error unless quiet, and returns false.
bool catalog_update(int flags);

// Rebuilds the runtime catalogue from "catalog.json". A missing, empty or
// larger than 10 MiB file, one that is no regular file (it is never waited
// on), or a text the reader refuses changes nothing and returns false;
// otherwise the rows are replaced by the file's and the result is true.
bool catalog_load();

// Largest file catalog_load reads.
constexpr uint64_t k_catalog_max_bytes = 10485760;

// ---- the reader ---------------------------------------------------------------
// A catalogue text is one JSON document: an array of objects, one per model,
// with the members alias (string, not empty), hf_repo (string, a repository
// name owner/name), description (string), size_b and active_b (whole numbers
// from 0 to 2^31-1) and is_moe (true or false); the last four may be absent
// (or null), and other members are ignored. The text is refused whole when it
// is not JSON, not an array, nests deeper than 32 levels, or holds no usable
// entry. An element of the array that is not such an object (a member
// missing or of another type) is skipped alone, and the report says which
// and why.

// Lines kept in a report; the count goes on past them.
constexpr size_t k_catalog_skip_lines = 10;

struct catalog_read_report {
    std::string              refused;            // why the text is refused, as a predicate ("is not JSON ...")
    std::vector<std::string> skipped;            // "entry N skipped: why", the first k_catalog_skip_lines (N from 1)
    size_t                   skipped_count = 0;  // all skipped elements
};

// Reads text into rows whose strings live in strings (both replaced); true
// when it is a catalogue. On false both are empty and report.refused says why.
bool catalog_read_text(const std::string & text, std::vector<catalog_entry> & rows,
                       std::vector<std::unique_ptr<char[]>> & strings, catalog_read_report & report);

// catalog_read_text into the runtime rows (what catalog_load does after
// reading the file): they are replaced only when the text is a catalogue,
// and the result says whether it was. report, when given, receives the
// reader's report.
bool catalog_load_text(const std::string & text, catalog_read_report * report = nullptr);

// update: refresh the catalogue and report it and the architecture registry.
void cmd_update();
// models / catalog: the catalogue pull reads, as a table with pull hints: the
// rows of catalog.json (when catalog_load takes it) in file order, then the
// compiled-in rows whose alias no such row has. Reads no network.
void cmd_catalog();

// The row pull takes for name: runtime rows first, then compiled-in ones; a
// row matches on its whole alias or on the part of its alias before its first
// ':'. Null when no row matches.
const catalog_entry * catalog_lookup(const std::string & name);
