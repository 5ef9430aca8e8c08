// A seeded generator of corpus folders for benchmarks: prose, logs, notes
// and source files in several languages, with the names, calls, imports and
// identifiers the intelligence layer extracts. The same seed and options
// always give the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corpus_gen {

struct options {
    uint32_t seed        = 42;
    int      n_files     = 5000;
    size_t   total_bytes = 20u << 20;  // aimed at, within a few percent
    double   code_share  = 0.5;        // share of files that are source code
};

struct file {
    std::string rel_path;  // relative to the corpus folder, '/'-separated
    std::string text;
};

// All files, in memory.
std::vector<file> generate(const options & opt);

// Writes the files under `dir` (created as needed). Returns the number of
// bytes written, or -1 with a message in `error`.
int64_t write_corpus(const std::string & dir, const options & opt, std::string & error);

// Queries of 1 to 6 words drawn from the corpus vocabulary.
std::vector<std::string> queries(const options & opt, int n);

}  // namespace corpus_gen
