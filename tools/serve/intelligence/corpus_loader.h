// Corpus loading: the folder given with --corpus-dir becomes one document per
// matching file in the corpus index, with the file's entities in the entity
// store and its imports in the dependency graph. Runs once, on the start-up
// thread, before the HTTP server starts; afterwards the stores are only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class bm25_index;
class ner_patterns;
struct entity_store;
struct dependency_graph;

// The layer's handles for one run, owned by the serving engine's start-up for
// the life of the process. Null handles (or an index without documents) mean
// that no corpus is loaded.
struct intelligence_ctx {
    bm25_index *       bm25          = nullptr;
    entity_store *     entities      = nullptr;
    dependency_graph * deps          = nullptr;
    ner_patterns *     patterns      = nullptr;
    int32_t            n_ctx         = 2048;  // per-slot context size given with -c, for the augmentation budgets
    bool               ner_enabled   = true;  // lets augmentation use entities and dependencies
    bool               reserved_flag = true;  // read by nothing
    std::string        corpus_dir;            // the folder that was loaded
};

// The 24 file-name suffixes that make a file a document, in their order.
extern const std::vector<std::string> corpus_extensions;

// True when `path` ends with one of corpus_extensions, byte for byte.
bool corpus_has_extension(const std::string & path);

// The path of `file` relative to `base`, both made canonical first (links
// resolved; for a path that does not exist its longest existing leading part).
// Throws std::filesystem::filesystem_error when a path cannot be resolved.
std::filesystem::path relative_corpus_path(const std::filesystem::path & file, const std::filesystem::path & base);

// Each CR LF pair of a document becomes one LF (in place), as texts written
// on Windows read there. Nothing else changes: a file on Linux has no end
// mark, so a 0x1A byte is text like any other and the whole file is indexed.
void apply_text_mode(std::string & text);

// Outcome of reading one corpus file.
enum class corpus_read {
    ok,
    unreadable,  // cannot be opened, or is no longer a regular file when opened
    too_large,   // 2^31 bytes or more: more than one document can hold
};

// Reads the regular file at `path` whole, with apply_text_mode. The size is
// checked on the open file before anything is read; `size` receives it.
// `error` receives the system's reason for an unreadable file.
corpus_read read_corpus_file(const std::filesystem::path & path, std::string & text, uint64_t & size,
                             std::string & error);

// Loads the folder `dir` into ctx (see the top of this file). An empty `dir`
// returns false and changes nothing. Otherwise creates the process-wide
// stores on first use where ctx's handles are null (a handle already set is
// used as it is), walks the folder and prints the summary line. An entry the
// walk cannot use is skipped with one "[intel] corpus: skipped NAME: ..."
// line saying why, and the walk goes on with the rest: a document whose link
// target lies outside the folder, cannot be followed (a loop, a dangling
// link) or resolved, a document of 2^31 bytes or more or one that cannot be
// read, a folder that cannot be opened (its path past the system's limit,
// for one). Folders the server may not read are passed over silently, folder
// links are not followed, and names are printed with control bytes escaped.
// A corpus folder that cannot be listed at all, or an exception (memory, an
// entity pattern failing on a text), ends the walk with "[intel] corpus scan
// error: ..."; nothing is thrown. Returns true when at least one document
// was loaded.
bool load_corpus(intelligence_ctx & ctx, const std::string & dir);
