// The CPU buffer type and the load-failure text.
#include "model_load.h"

#include "orvex_hw.h"
#include "utf8_text.h"

#include "gguf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Picks the buffer type of the first CPU device, and turns a failed load into one readable cause.
// The cause is found by narrowing: load_failure_cause first rules out what stat alone can tell,
// then header_cause opens the file, checks its first bytes and parses its metadata. The first
// check that fails supplies the text, and an empty string from header_cause leads to the general
// closing phrase. print_load_failure writes the result to standard error.
ggml_backend_buffer_type_t cpu_buffer_type() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_buffer_type(dev) : nullptr;
}

namespace {

// Why the header or the data of a file that opens as a regular file does not
// give a model; "" when nothing is found wrong.
std::string header_cause(const std::string & path, uint64_t file_size) {
    // With O_NONBLOCK, opening a pipe that has no writer returns at once instead of waiting for
    // one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::string("it cannot be opened: ") + strerror(errno);
    }
    char          magic[4] = {};
    const ssize_t got      = read(fd, magic, sizeof(magic));
    struct stat   st;
    // A pipe or device put there since the caller's check would block the reader.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    // A file shorter than four bytes, an empty one included, gives a short read and ends here too.
    if (got != (ssize_t) sizeof(magic) || memcmp(magic, "GGUF", 4) != 0) {
        return "it is not a GGUF file (it does not begin with the GGUF signature)";
    }
    if (!regular) {
        return "it is not a regular file";
    }
    // With no_alloc and a null ctx only the metadata is parsed; no tensor data is loaded.
    gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   g      = gguf_init_from_file(path.c_str(), params);
    if (!g) {
        return "it is not a loadable GGUF file: its header is damaged or cut short";
    }
    std::string cause;
    std::string arch;
    uint64_t    data_end = 0;
    // Takes the furthest end, so the order of the tensors does not matter. Offsets count from the
    // data section, whose start is added afterwards: ends of 400 and 516 with data starting at
    // 1000 need 1516 bytes.
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const uint64_t end = (uint64_t) gguf_get_tensor_offset(g, i) + (uint64_t) gguf_get_tensor_size(g, i);
        data_end           = end > data_end ? end : data_end;
    }
    data_end += (uint64_t) gguf_get_data_offset(g);
    if (!orvex_gguf_get_str(g, "general.architecture", &arch) || arch.empty()) {
        cause = "it names no architecture (general.architecture)";
    } else if (!orvex_library_knows_arch(arch)) {
        cause = "its architecture '" + terminal_text(arch) + "' is not supported by this build";
    } else if (gguf_get_n_tensors(g) > 0 && data_end > file_size) {
        cause = "it is cut short: its tensors need " + std::to_string(data_end) + " bytes, the file has " +
                std::to_string(file_size);
    }
    gguf_free(g);
    return cause;
}

}  // namespace

std::string load_failure_cause(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int   err = errno;
        struct stat link;
        // stat follows links and lstat does not, so ENOENT from the first and success from the
        // second mean a dangling link.
        if (err == ENOENT && lstat(path.c_str(), &link) == 0) {
            return "it is a link to a file that does not exist";
        }
        return err == ENOENT ? "the file does not exist" : std::string("it cannot be examined: ") + strerror(err);
    }
    if (S_ISDIR(st.st_mode)) {
        return "it is a folder, not a model file";
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    const std::string cause = header_cause(path, (uint64_t) st.st_size);
    if (!cause.empty()) {
        return cause;
    }
    return "its header reads well, but the library could not build a model from it (a tensor missing or of the "
           "wrong shape, or too little memory; the library's own error comes first)";
}

void print_load_failure(const std::string & path) {
    // The look at the file may bring the library's own lines: they come first.
    const std::string cause = load_failure_cause(path);
    fprintf(stderr, "Error: failed to load model: %s\n", terminal_text(path).c_str());
    fprintf(stderr, "  Cause: %s\n", cause.c_str());
}
