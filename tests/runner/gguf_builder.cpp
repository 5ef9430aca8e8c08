/*
 * Builds small GGUF files by collecting metadata and tensor descriptions in memory and writing
 * them out as a header. The constructor creates two contexts that live as long as the builder: a
 * tensor is created in the ggml one and then registered in the gguf one. Setters return the
 * builder so that calls can be chained, and write() saves whatever has been added so far.
 */
#include "gguf_builder.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

gguf_builder::gguf_builder() {
    gguf_              = gguf_init_empty();
    // With no_alloc the 4 MiB pool holds tensor descriptions only, so a declared shape of any size
    // costs no data memory.
    ggml_init_params p = { /*mem_size =*/4u << 20, /*mem_buffer =*/nullptr, /*no_alloc =*/true };
    ggml_              = ggml_init(p);
}

gguf_builder::~gguf_builder() {
    gguf_free(gguf_);
    ggml_free(ggml_);
}

gguf_builder & gguf_builder::str(const std::string & key, const std::string & value) {
    gguf_set_val_str(gguf_, key.c_str(), value.c_str());
    return *this;
}

gguf_builder & gguf_builder::u32(const std::string & key, uint32_t value) {
    gguf_set_val_u32(gguf_, key.c_str(), value);
    return *this;
}

gguf_builder & gguf_builder::u64(const std::string & key, uint64_t value) {
    gguf_set_val_u64(gguf_, key.c_str(), value);
    return *this;
}

gguf_builder & gguf_builder::arr_u32(const std::string & key, const std::vector<uint32_t> & values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
    return *this;
}

gguf_builder & gguf_builder::tensor(const std::string & name, std::vector<int64_t> shape, ggml_type type) {
    // ggml_new_tensor is told to read four sizes, so missing ones are filled with 1: { 32 }
    // becomes { 32, 1, 1, 1 }.
    shape.resize(GGML_MAX_DIMS, 1);
    ggml_tensor * t = ggml_new_tensor(ggml_, type, 4, shape.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf_, t);
    return *this;
}

gguf_builder & gguf_builder::block_tensors(int layer, const std::vector<std::string> & names) {
    for (const std::string & n : names) {
        tensor("blk." + std::to_string(layer) + "." + n + ".weight", { 32 });
    }
    return *this;
}

bool gguf_builder::write(const std::string & path, uint64_t data_bytes) const {
    if (!gguf_write_to_file(gguf_, path.c_str(), /*only_meta =*/true)) {
        return false;
    }
    if (data_bytes == 0) {
        return true;
    }
    // truncate() sets the total length, not an increment, so the header's size is added to keep
    // the header intact.
    const off_t meta = (off_t) gguf_get_meta_size(gguf_);
    return truncate(path.c_str(), meta + (off_t) data_bytes) == 0;
}

bool write_junk_file(const std::string & path, size_t size) {
    // The content cycles through a to z and so never begins with the GGUF signature.
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) {
        out.put((char) ('a' + i % 26));
    }
    return (bool) out;
}
