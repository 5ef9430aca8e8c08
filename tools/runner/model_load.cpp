// The CPU buffer type and the load-failure text.
#include "model_load.h"

#include <cstdio>

ggml_backend_buffer_type_t cpu_buffer_type() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_buffer_type(dev) : nullptr;
}

void print_load_failure(const std::string & path) {
    fprintf(stderr, "Error: failed to load model: %s\n", path.c_str());
    fprintf(stderr, "  Possible causes: insufficient GPU memory, unsupported format, or corrupted file\n");
}
