// What `run` and the training commands share when they load a model: the CPU
// buffer type their placement overrides pin tensors to, and the text that
// says a load failed.
//
// Threads: main's thread, while the model loads (the device list is read after
// ggml_backend_load_all). Ownership: the buffer type belongs to the backend
// registry and lives for the process; callers keep it in their overrides.
#pragma once

#include "ggml-backend.h"

#include <string>

// The buffer type of the first CPU device; null when there is none.
ggml_backend_buffer_type_t cpu_buffer_type();

// "Error: failed to load model: <path>" and the line of possible causes, on
// standard error.
void print_load_failure(const std::string & path);
