// vantrel-corpus-gen: writes a seeded benchmark corpus into a folder.
//   vantrel-corpus-gen <folder> [--seed N] [--files N] [--bytes N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corpus_gen.h"

int main(int argc, char ** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantrel-corpus-gen <folder> [--seed N] [--files N] [--bytes N]\n");
        return 1;
    }
    corpus_gen::options opt;
    // Arguments are read as name and value pairs after the folder, so a final name without a value
    // is not looked at.
    for (int i = 2; i + 1 < argc; i += 2) {
        // Text that is not a number becomes 0. For --bytes, that still gives every file the
        // generator's minimum target.
        const long long v = std::atoll(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed"))
            opt.seed = static_cast<uint32_t>(v);
        else if (!std::strcmp(argv[i], "--files"))
            opt.n_files = static_cast<int>(v);
        else if (!std::strcmp(argv[i], "--bytes"))
            opt.total_bytes = static_cast<size_t>(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }
    std::string   error;
    // Options not given keep their defaults of 5000 files and 20 MiB.
    const int64_t bytes = corpus_gen::write_corpus(argv[1], opt, error);
    // Only a negative count signals failure; zero bytes is a valid result for zero files.
    if (bytes < 0) {
        std::fprintf(stderr, "vantrel-corpus-gen: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d files, %lld bytes in %s\n", opt.n_files, static_cast<long long>(bytes), argv[1]);
    return 0;
}
