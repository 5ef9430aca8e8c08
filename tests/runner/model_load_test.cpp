// Why a model did not load: what the look at the file finds, for each kind of
// file a model name may lead to.
#include "gguf_builder.h"
#include "model_load.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// Each row puts one kind of file at a path of its own and asks for the cause. The rows run from no
// file at all to one whose header reads well, so each gets a step further than a plain "cannot
// load".
TEST(LoadFailure, SaysWhatIsWrongWithTheFile) {
    temp_dir dir;
    // make receives a path where nothing exists yet, and "missing" leaves it that way. cause is
    // only the beginning of the expected text.
    struct row {
        const char *                                  name;
        std::function<void(const std::string & path)> make;
        std::string                                   cause;
    };
    const std::vector<row> rows = {
        { "missing", [](const std::string &) {}, "the file does not exist" },
        { "dangling", [](const std::string & p) { fs::create_symlink(p + ".gone", p); },
          "it is a link to a file that does not exist" },
        { "folder", [](const std::string & p) { fs::create_directory(p); }, "it is a folder, not a model file" },
        // never opened for reading: a pipe would block
        { "fifo", [](const std::string & p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file" },
        { "empty", [](const std::string & p) { write_text(p, ""); },
          "it is not a GGUF file (it does not begin with the GGUF signature)" },
        { "junk", [](const std::string & p) { ASSERT_TRUE(write_junk_file(p, 4096)); },
          "it is not a GGUF file (it does not begin with the GGUF signature)" },
        { "magic only", [](const std::string & p) { write_text(p, "GGUF" + std::string(60, '\x7f')); },
          "it is not a loadable GGUF file: its header is damaged or cut short" },
        { "no architecture", [](const std::string & p) { ASSERT_TRUE(gguf_builder().u32("x.y", 1).write(p)); },
          "it names no architecture (general.architecture)" },
        // the file's text reaches the terminal escaped
        { "unknown architecture",
          [](const std::string & p) {
              // The name holds an escape byte and a newline; the message has to show them as the
              // visible characters \x1b and \n.
              ASSERT_TRUE(gguf_builder().str("general.architecture", "odd\x1b[2J\n").write(p));
          },
          "its architecture 'odd\\x1b[2J\\n' is not supported by this build" },
        { "cut short",
          [](const std::string & p) {
              // The tensor declares 1024 F32 elements, 4096 bytes, but write() adds no data here,
              // so the file ends after its header.
              ASSERT_TRUE(gguf_builder().str("general.architecture", "llama").tensor("t.weight", { 1024 }).write(p));
          },
          "it is cut short: its tensors need " },
        { "whole",
          [](const std::string & p) {
              // The same header, now extended by exactly the 4096 bytes the tensor needs, so the
              // size check passes and only the general cause remains.
              ASSERT_TRUE(
                  gguf_builder().str("general.architecture", "llama").tensor("t.weight", { 1024 }).write(p, 4096));
          },
          "its header reads well, but the library could not build a model from it" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir / (std::string(r.name) + ".gguf");
        r.make(path);
        const std::string cause = load_failure_cause(path);
        // Only the beginning is compared, because the "cut short" message goes on with sizes that
        // depend on the header. The full text is printed when a row fails.
        EXPECT_EQ(cause.substr(0, r.cause.size()), r.cause) << cause;
    }
}
