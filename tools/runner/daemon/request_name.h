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

#include <string>
#include <vector>

// True for a name a request may use: no '/', '\\' or "..", no leading '.',
// no control bytes; a name starting with "sha256:" must be that prefix and 64
// hex digits. The empty name is allowed (it resolves as resolve_model_path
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
