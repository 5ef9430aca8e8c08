// Model downloads from a hub repository into the common library's hub cache,
// every answer bounded (hub_http.h):
//   1. the repository's refs (at most 1 MiB) give the commit of its main
//      branch (else of its first branch);
//   2. the commit's file tree (at most 64 MiB) lists the files, each with the
//      size the hub declares for it;
//   3. the file of the asked quantization is chosen (and its split parts),
//      as the library chooses it;
//   4. each file is fetched into the cache's blobs folder, held to its
//      declared size and checked against what the list declares of it
//      (hf_fetch.h: partial files, resumption, sha256, slow transfers);
//   5. the snapshot entry that names the finished file is made (the library's
//      finalize step), and the branch's ref is written, so that the library's
//      cache lookups find the model without the hub.
// A hub that cannot be reached, or gives no usable file list, leaves the
// cache to answer: a model already there (the library's own lookup) is used as
// it is.
//
// The hub is the one the library is pointed at (MODEL_ENDPOINT, else
// HF_ENDPOINT, else huggingface.co); the cache is the library's (LLAMA_CACHE,
// HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME/hub, XDG_CACHE_HOME/huggingface/
// hub, else ~/.cache/huggingface/hub).
//
// Threads: call from the main thread; the parts of a split model are fetched
// one after another. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The suffix of partial download files.
extern const char * const hf_download_partial_suffix;

// Downloads the model file of repo_ref ("owner/repo:QUANT", a repository name
// the caller has checked) with the bearer
// token (empty: none) and returns the path of the finished file in the hub
// cache, or "" when anything failed (no such repository, no file of that
// quantization, a file without a declared size, declared empty, of another
// size or sha256 than declared or not GGUF, a transfer cut off). A file already in the cache with its declared size is
// not fetched again. quiet: print nothing; otherwise the reason of a failure
// goes to standard error, and a progress line to standard output when it is
// a terminal.
std::string download_hf_model(const std::string & repo_ref, const std::string & token, bool quiet);

// ---- pieces, exposed for tests ---------------------------------------------------

// One file of a repository's tree.
struct hub_file {
    std::string             path;    // relative to the repository's root
    std::string             oid;     // content id (the LFS one when there is one); may be empty
    std::optional<uint64_t> size;    // the size the hub declares (the LFS one when there is one)
    std::string             sha256;  // the LFS object id (the content's sha256), lower case; "" when none
};

// The files of a tree answer (a JSON array): entries of type "file" with a
// path inside the repository; an entry whose content id is malformed is left
// out. nullopt when the text is not such an array.
std::optional<std::vector<hub_file>> parse_hub_tree(const std::string & text);

// The commit of the branch a refs answer names: "main" when it is there,
// else the first branch with a usable name; branch receives its name. ""
// when there is none.
std::string parse_hub_refs(const std::string & text, std::string & branch);

// The files to fetch for a quantization tag (empty: Q4_K_M, else Q8_0, else
// the first model file): the chosen model file, followed by the other parts
// of its split set. Empty when no model file matches.
std::vector<hub_file> choose_model_files(const std::vector<hub_file> & files, const std::string & tag);
