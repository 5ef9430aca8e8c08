// Diagnostic files named by a switch: only a regular file (or a new one) is
// written, nothing blocks, and a refusal is one warning line.
#include "diag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;
using vantrel_common::diag_file_mode;

namespace {

// Gives each test an empty folder of its own, removed again afterwards. The tests build paths in
// it with path(), open them through open_bounded(), which also hands back what was written to
// standard error, and check file contents with read().
class DiagFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder;
        // removing it first clears what a killed run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("vantrel-diag-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string & name) const { return (dir_ / name).string(); }

    // The whole file, byte for byte; a file that is missing or cannot be opened reads as an empty
    // string, the same as an empty one.
    static std::string read(const std::string & p) {
        std::ifstream     in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Opens `p` on another thread: a blocking open (a FIFO with no reader)
    // fails the test instead of hanging it; a reader is then opened to
    // release the open.
    static FILE * open_bounded(const std::string & p, diag_file_mode mode, std::string & log) {
        // The capture covers the whole process, so it also catches what the opening thread writes;
        // it has to begin before that thread does.
        testing::internal::CaptureStderr();
        auto opened =
            std::async(std::launch::async, [&] { return vantrel_common::open_diag_file("ORVEX_X", p, mode); });
        FILE * f = nullptr;
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << p << ": the open blocked";
            // Opening a FIFO's read end with O_NONBLOCK returns at once and lets the waiting
            // writer through. Without it get() would wait forever, and so would the future's
            // destructor. The reader stays open until get() has returned.
            const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
            f                = opened.get();
            if (reader >= 0) {
                ::close(reader);
            }
        } else {
            f = opened.get();
        }
        log = testing::internal::GetCapturedStderr();
        return f;
    }

    fs::path dir_;
};

TEST_F(DiagFile, WhatIsNoRegularFileIsRefusedWithOneLine) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directories(path("folder"));
    fs::create_symlink(path("fifo"), path("link-to-fifo"));
    struct row {
        std::string path;
        std::string reason;
    };
    const row rows[] = {
        { path("fifo"), "not a regular file (a FIFO)" },
        { path("link-to-fifo"), "not a regular file (a FIFO)" },
        { path("folder"), "not a regular file (a folder)" },
        { "/dev/full", "not a regular file (a character device)" },
        { "/dev/null", "not a regular file (a character device)" },
        { path("missing/trace.txt"), "No such file or directory" },
        { "", "empty path" },
    };
    for (const row & r : rows) {
        for (const diag_file_mode mode : { diag_file_mode::append, diag_file_mode::truncate }) {
            SCOPED_TRACE(r.path);
            std::string log;
            FILE *      f = open_bounded(r.path, mode, log);
            EXPECT_EQ(f, nullptr);
            if (f) {
                std::fclose(f);
            }
            // Comparing the whole text also proves there is just one line: the empty path must
            // give "[serve] WARNING: ORVEX_X=: empty path; going on without that output" and
            // nothing more.
            EXPECT_EQ(log, "[serve] WARNING: ORVEX_X=" + r.path + ": " + r.reason + "; going on without that output\n");
        }
    }
    // The refused open must not have created the parent folder either.
    EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(DiagFile, ARegularFileIsCreatedAppendedOrEmptied) {
    std::string log;
    FILE *      f = open_bounded(path("new.txt"), diag_file_mode::append, log);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log, "");
    std::fputs("one\n", f);
    std::fclose(f);

    f = open_bounded(path("new.txt"), diag_file_mode::append, log);
    ASSERT_NE(f, nullptr);
    // Blocking again, and not inherited by children.
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    std::fputs("two\n", f);
    std::fclose(f);
    EXPECT_EQ(read(path("new.txt")), "one\ntwo\n");

    // A link is judged by its target: this one is accepted, and truncating through it leaves
    // "three\n" in new.txt in place of "one\ntwo\n".
    fs::create_symlink(path("new.txt"), path("link"));
    f = open_bounded(path("link"), diag_file_mode::truncate, log);
    ASSERT_NE(f, nullptr);
    std::fputs("three\n", f);
    std::fclose(f);
    EXPECT_EQ(read(path("new.txt")), "three\n");
    EXPECT_EQ(log, "");
}

}  // namespace
