// What `run` and the training commands share when they load a model: the CPU
// buffer type their placement overrides pin tensors to, and the text that
// says why a load failed.
//
// Threads: main's thread, while the model loads (the device list is read after
// ggml_backend_load_all). Ownership: the buffer type belongs to the backend
// registry and lives for the process; callers keep it in their overrides.
#pragma once

#include "ggml-backend.h"

#include <string>

// The buffer type of the first CPU device; null when there is none.
ggml_backend_buffer_type_t cpu_buffer_type();

// Why the model file at path did not load, as a phrase that completes "failed
// to load model: <path> (...)": the file is missing, is no regular file,
// cannot be opened, is not a GGUF file, has a header that cannot be read,
// names an architecture this build does not know, is cut short, or reads
// well and still did not load. Looks at the file again (never blocking on a
// pipe or device); call it only after a load failed. Text from the file is
// shown with its control characters escaped.
std::string load_failure_cause(const std::string & path);

// "Error: failed to load model: <path>" and a line with load_failure_cause,
// on standard error.
void print_load_failure(const std::string & path);
