// Model names that arrive in daemon requests, and how they become files.
//
// A request comes from whatever can reach the loopback port, so its names get
// a narrower road than names typed on pelloq's command line: a name is a bare
// model name ("qwen3", "llama3:8b"), never a path. Accepted names resolve only
// inside the folders resolve_model_path searches (the models folder, the
// extra and system model folders, the Ollama store), never in the daemon's
// working folder or anywhere a path could point.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Why a request's name is refused outright (answered 400 with this text):
// "name is not valid UTF-8" (overlong forms, surrogates and code points
// beyond U+10FFFF included), or "name too long" for a name no model file or
// Ollama store entry could carry (longer than k_request_name_max bytes).
// Nullptr for every other name, which the rules below then judge.
const char * request_name_refusal(const std::string & name);

// The longest name a request may give: a store name "model:tag" whose two
// parts are each as long as a file name may be.
inline constexpr size_t k_request_name_max = 2 * 255 + 1;

// True when text is valid UTF-8.
bool utf8_valid(const std::string & text);

// True for a name a request may use: no '/', '\\' or "..", no leading '.',
// no control bytes, not refused by request_name_refusal; a name starting
// with "sha256:" must be that prefix and 64 hex digits. The empty name is allowed (it resolves as resolve_model_path
// says for it).
bool request_model_name_ok(const std::string & name);

// The model file of a request's name, or "" when the name is refused or
// nothing is found.
std::string resolve_request_model_path(const std::string & name);

// For requests that change files (delete, copy's source): "" with the
// models folder's matching files in `several` (file names, sorted) when the
// models folder has no model of exactly that name and the name begins more
// than one of its model files, as `pelloq rm` refuses such a name. Otherwise
// as resolve_request_model_path, with `several` empty.
std::string resolve_request_model_path_once(const std::string & name, std::vector<std::string> & several);
