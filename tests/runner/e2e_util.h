// The pelloq program run in a temporary HOME, with its system model folders
// replaced by temporary ones (the sandboxed build), and the fixture tool for
// the header-only and junk files those runs read.
#pragma once

#include "model_path.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class PelloqRun : public testing::Test {
  protected:
    temp_dir    home;
    temp_dir    sys;
    std::string models = home / ".pelloq/models";

    run_result run(const std::vector<std::string> & args, const std::string & exe = PELLOQ_SANDBOX_EXE) {
        return run_input(args, std::nullopt, exe);
    }

    // The same with input on standard input.
    run_result run_input(const std::vector<std::string> & args, const std::optional<std::string> & input,
                         const std::string & exe = PELLOQ_SANDBOX_EXE) {
        return run_program_input(
            exe, args,
            { { "HOME", home.path() },
              { "PATH", "/usr/bin:/bin" },
              { "PELLOQ_TEST_FIXED_DIRS", sys / "data" + ":" + sys / "data/models" + ":" + sys / "models" } },
            home.path(), input);
    }

    // make-fixtures with the given arguments; the test fails when it does.
    void make_fixture(const std::vector<std::string> & args) {
        const run_result r = run_program(MAKE_FIXTURES_EXE, args, { { "PATH", "/usr/bin:/bin" } }, home.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A header-only model of an architecture the library does not know, with
    // the given tensors in blocks 0 and 1.
    std::string odd_model(const std::string & file, const std::vector<std::string> & blk_tensors) {
        make_dirs(models);
        const std::string        path = models + "/" + file;
        std::vector<std::string> args = { "--header-only", path,
                                          "--arch",        "notyetknown",
                                          "--str",         "general.name=Odd",
                                          "--u32",         "notyetknown.block_count=2",
                                          "--u32",         "notyetknown.embedding_length=64",
                                          "--u32",         "notyetknown.attention.head_count=4" };
        for (int layer = 0; layer < 2; ++layer) {
            for (const std::string & t : blk_tensors) {
                args.insert(args.end(), { "--tensor", "blk." + std::to_string(layer) + "." + t + ".weight:32" });
            }
        }
        make_fixture(args);
        return path;
    }
};
