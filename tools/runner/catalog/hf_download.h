// Downloads through the common library: one file from a URL (the catalogue),
// and a model from a hub repository into the library's hub cache (the
// repository's file list, the file of the asked quantization and its split
// parts, then the cache's snapshot entry that names the finished file).
//
// Nothing here throws: every failure of the library (HTTP, JSON, file
// system, a malformed reference) becomes a failed result. The hub is the one
// the library is pointed at (MODEL_ENDPOINT, else HF_ENDPOINT, else
// huggingface.co); the cache is the library's (LLAMA_CACHE first).
//
// Threads: call from the main thread. The library downloads the parts of a
// split model on threads of its own and joins them before returning. While a
// quiet download runs, the common library's log threshold is lowered so that
// its warnings and errors stay unprinted; it is restored afterwards. Each
// download returns only once the library's log thread has printed what the
// download logged, so those lines come before the caller's next ones.
//
// Partial files: the library writes into "<target>.downloadInProgress" and
// renames it to the target only once the whole body has arrived, so an
// interrupted download never leaves a file under the target's name; a later
// download of the same file resumes from the partial one when the server
// accepts byte ranges.
#pragma once

#include <string>

// The suffix of the library's partial download files.
extern const char * const hf_download_partial_suffix;

// Downloads url to path (an existing file at path is not reused). Returns the
// HTTP status the server gave (200 on success), or -1 when the transfer
// failed or the library raised an error. A progress bar is shown when
// standard output is a terminal and quiet is false.
int download_file(const std::string & url, const std::string & path, bool quiet);

// Downloads the model file of repo_ref ("owner/repo:QUANT") with the bearer
// token (empty: none) and returns the path of the finished file in the hub
// cache, or "" when anything failed (no such repository, no file of that
// quantization, a transfer cut off). A file already in the cache is not
// fetched again. quiet: keep the library's own log lines unprinted.
std::string download_hf_model(const std::string & repo_ref, const std::string & token, bool quiet);
