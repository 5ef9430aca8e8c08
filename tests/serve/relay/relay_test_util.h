// Helpers of the relay tests: scratch folders, small GGUF files, an
// environment table and the fake sibling's records.
#pragma once

#include "env_rules.h"

#include "ggml.h"
#include "gguf.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relay_test {

namespace fs = std::filesystem;

// Builds the inputs of the relay tests and reads back what the child processes leave on disk. A
// scratch folder owns the files for as long as its object lives; model files are described by a
// spec and written through ggml's GGUF writer, and records are read whole and then split. Waiting
// for a file is how a test learns that another process has got far enough.
struct scratch_dir {
    fs::path path;
    explicit scratch_dir(const std::string & tag) {
        static int n = 0;
        // The pid separates test processes running at once and the counter separates folders
        // within one, as in vantrel-relay-run-4242-0 and then -1. A leftover folder under a reused
        // pid is cleared first.
        path         = fs::temp_directory_path() /
               ("vantrel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~scratch_dir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string & name) const { return (path / name).string(); }
};

struct gguf_spec {
    std::string                     arch;  // empty: no "general.architecture"
    std::map<std::string, uint32_t> u32;
    bool                            hadamard = false;
    std::vector<std::string>        tensors;

    gguf_spec(std::string a, std::map<std::string, uint32_t> kv = {}, bool h = false, std::vector<std::string> t = {})
        : arch(std::move(a)), u32(std::move(kv)), hadamard(h), tensors(std::move(t)) {}
};

inline void write_gguf(const std::string & file, const gguf_spec & s) {
    gguf_context * g = gguf_init_empty();
    if (!s.arch.empty()) {
        gguf_set_val_str(g, "general.architecture", s.arch.c_str());
    }
    for (const auto & [k, v] : s.u32) {
        gguf_set_val_u32(g, k.c_str(), v);
    }
    if (s.hadamard) {
        gguf_set_val_u32(g, "prism.hadamard.version", 1);
    }
    // One 1 MiB pool holds tensor headers and data; no_alloc is false, so t->data can be written
    // at once.
    ggml_init_params p   = { 1 << 20, nullptr, false };
    ggml_context *   ctx = ggml_init(p);
    for (const auto & name : s.tensors) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_name(t, name.c_str());
        for (int i = 0; i < 4; ++i) {
            ((float *) t->data)[i] = 0.0f;
        }
        gguf_add_tensor(g, t);
    }
    // The writer still reads tensor data from ctx, so ctx is freed only afterwards.
    gguf_write_to_file(g, file.c_str(), false);
    ggml_free(ctx);
    gguf_free(g);
}

inline void write_text(const std::string & file, const std::string & text) {
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const std::string & file) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream     in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A NUL-separated record of the fake sibling.
inline std::vector<std::string> read_nul_list(const std::string & file) {
    std::vector<std::string> out;
    const std::string        text = read_text(file);
    size_t                   at   = 0;
    while (at < text.size()) {
        const size_t end = text.find('\0', at);
        // Text after the last NUL is dropped, while two NULs in a row give an empty entry: a, NUL,
        // NUL, b, NUL yields "a", "" and "b".
        if (end == std::string::npos) {
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

inline env_rules::lookup_fn env_table(std::map<std::string, std::string> m) {
    // The closure owns the table, and the pointers it returns point into it. An absent name gives
    // null, a name set to nothing an empty string.
    return [m = std::move(m)](const char * name) -> const char * {
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    };
}

// Waits (at most `limit`) for a file to appear.
inline bool wait_for_file(const std::string & file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace relay_test
