// Runs one test of this binary again in a child process with extra
// environment variables. The layer reads its switches and prints its
// once-per-process warnings once, so such behaviour is observed in a fresh
// process. A child-only test calls skip_unless_child() first.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct child_result {
    int         exit_code = -1;
    std::string out;             // the child's stdout (gtest's report)
    std::string err;             // the child's stderr (the layer's diagnostics)
    bool        passed() const;  // exit 0 and the one selected test ran and passed
};

child_result run_child_test(const std::string &                                      test_name,
                            const std::vector<std::pair<std::string, std::string>> & env);

bool in_child();

#define SKIP_UNLESS_CHILD() \
    if (!in_child())        \
    GTEST_SKIP() << "runs only as a child of another test"

// Counts non-overlapping occurrences of `needle` in `hay`.
size_t count_of(const std::string & hay, const std::string & needle);
