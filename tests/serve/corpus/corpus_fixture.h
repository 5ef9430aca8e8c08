// Corpus folders made at test time (git keeps links, sparse files and CR LF
// badly): a temporary folder that removes itself, and helpers to fill it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "corpus_loader.h"
#include "dependency_graph.h"
#include "bm25_index.h"
#include "ner.h"

namespace corpus_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder; removed with its
// contents when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &)                   = delete;
    temp_dir &       operator=(const temp_dir &) = delete;
    const fs::path & path() const { return path_; }
    std::string      str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Writes `bytes` to `dir`/`rel`, creating the folders on the way.
void write_file(const fs::path & dir, const std::string & rel, const std::string & bytes);

// A sparse file of `size` bytes (nothing written, no disk space taken but
// for `tail`, which makes its last bytes).
void make_sparse(const fs::path & dir, const std::string & rel, uint64_t size, const std::string & tail = {});

// A symbolic link `dir`/`rel` pointing at `target` (as given).
void make_link(const fs::path & dir, const std::string & rel, const fs::path & target);

// Folders of 200-byte names nested under `dir` until their path is longer
// than `past` bytes, and in the deepest one the file `leaf` holding `bytes`
// (made through handles: the path itself may be past the system's limit).
// Returns the file's path. temp_dir removes such trees too.
fs::path make_deep_file(const fs::path & dir, size_t past, const std::string & leaf, const std::string & bytes);

// Stores of its own for one test, wired into `ctx` before load_corpus so that
// the process-wide stores of the loader stay untouched.
struct own_stores {
    bm25_index       index;
    entity_store     entities;
    ner_patterns     patterns;
    dependency_graph deps;
    intelligence_ctx ctx;
    own_stores() {
        ctx.bm25     = &index;
        ctx.entities = &entities;
        ctx.patterns = &patterns;
        ctx.deps     = &deps;
    }
};

// The entity patterns, compiled once for the whole test program.
const ner_patterns & patterns();

// The ids of the loaded documents keyed by label.
std::string text_of_label(const bm25_index & index, const std::string & label);
int32_t     id_of_label(const bm25_index & index, const std::string & label);

}  // namespace corpus_test
