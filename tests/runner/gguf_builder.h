// Header-only GGUF files for the runner's tests: metadata and tensor
// descriptions through the gguf writer, no tensor data.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

class gguf_builder {
  public:
    gguf_builder();
    ~gguf_builder();
    gguf_builder(const gguf_builder &)             = delete;
    gguf_builder & operator=(const gguf_builder &) = delete;

    gguf_builder & str(const std::string & key, const std::string & value);
    gguf_builder & u32(const std::string & key, uint32_t value);
    gguf_builder & u64(const std::string & key, uint64_t value);
    gguf_builder & arr_u32(const std::string & key, const std::vector<uint32_t> & values);
    // A tensor description (F32 unless said) of the given shape.
    gguf_builder & tensor(const std::string & name, std::vector<int64_t> shape, ggml_type type = GGML_TYPE_F32);
    // Any other gguf setter, on the context being built.
    template <typename F>
    static void raw(gguf_builder & b, F && f) {
        f(b.gguf_);
    }
    // "blk.<layer>.<name>.weight" for every name.
    gguf_builder & block_tensors(int layer, const std::vector<std::string> & names);

    // Writes the header; with data_bytes set, the file is then extended
    // (sparsely) by that many bytes so that it has the size of a full model.
    bool write(const std::string & path, uint64_t data_bytes = 0) const;

  private:
    gguf_context * gguf_ = nullptr;
    ggml_context * ggml_ = nullptr;
};

// Writes bytes of non-GGUF content.
bool write_junk_file(const std::string & path, size_t size);
