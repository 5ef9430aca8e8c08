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

#include "model_path.h"

#include <cstddef>
#include <string>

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

// What a request's name resolves to (look_up_model): nothing when the name
// is refused; a model file; or, for a name that only begins several models
// of a folder, their names (answered 400 by every route that looks names up).
model_lookup look_up_request_model(const std::string & name);

// The model file of a request's name, or "" when the name is refused, names
// several models, or nothing is found.
std::string resolve_request_model_path(const std::string & name);
