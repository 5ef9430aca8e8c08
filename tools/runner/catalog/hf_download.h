// Model downloads from a hub repository into the common library's hub cache,
// every answer bounded (hub_http.h):
//   1. the repository's refs (at most 1 MiB) give the commit of its main
//      branch (else of its first branch);
//   2. the commit's file tree (at most 64 MiB) lists the files, each with the
//      size the hub declares for it;
//   3. the file of the asked quantization is chosen (and its split parts),
//      as the library chooses it;
//   4. each file is fetched into the cache's blobs folder, held to its
//      declared size: a file without a declared size (or declared empty) is
//      refused before it is asked for, a longer answer (announced or sent) is
//      cut off and thrown away, a whole answer of another length is thrown
//      away, and only a file of exactly that size is kept; where the list
//      gives the file's sha256 (its LFS object id), the bytes are hashed as
//      they arrive and a file of another hash is thrown away, and a file that
//      does not begin with the GGUF magic is too;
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
// Partial files: a transfer writes "<blob>.downloadInProgress" and renames it
// to the blob only once the declared size has arrived and checked out; a
// transfer that breaks off is tried three times in all (2 s, then 4 s apart),
// each resuming from the partial file when the hub answers byte ranges. A
// resumed answer (206) is taken only when its Content-Range starts where the
// partial file ends and runs to the declared size; any other one throws the
// partial file away and the file is asked for whole at once. A resumed file
// is hashed over what is on disk first. A partial file longer than the
// declared size is thrown away. A file already in the cache (its blob of the
// declared size) is taken as it is: it was checked when it was placed.
//
// Slow transfers: an attempt that brings less than 1 KiB/s over a window of
// 60 s (PELLOQ_PULL_SLOW_SECONDS sets another length) ends with a message
// and is not retried; what arrived stays in the partial file, from which the
// next pull resumes.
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

// Whether a Content-Range value ("bytes START-END/SIZE", SIZE possibly "*")
// names exactly the bytes from start to the end of a file of size bytes.
bool content_range_resumes(const std::string & value, uint64_t start, uint64_t size);

// The commit of the branch a refs answer names: "main" when it is there,
// else the first branch with a usable name; branch receives its name. ""
// when there is none.
std::string parse_hub_refs(const std::string & text, std::string & branch);

// The files to fetch for a quantization tag (empty: Q4_K_M, else Q8_0, else
// the first model file): the chosen model file, followed by the other parts
// of its split set. Empty when no model file matches.
std::vector<hub_file> choose_model_files(const std::vector<hub_file> & files, const std::string & tag);
