// Output files of the training commands: the temporary beside the destination,
// what a failed write leaves (nothing but the file that was there), the
// checked GGUF writer under a file-size limit, and the output path check.
#include "lora_adapter.h"
#include "output_file.h"
#include "test_util.h"

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// The names in a folder, "." and ".." aside.
std::vector<std::string> entries(const std::string & dir) {
    std::vector<std::string> out;
    if (DIR * d = opendir(dir.c_str())) {
        while (const dirent * e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                out.push_back(n);
            }
        }
        closedir(d);
    }
    return out;
}

// Runs body in a child whose files may not grow past limit bytes (SIGXFSZ
// ignored, so a write past it fails with EFBIG instead of ending the child);
// the child's exit status, 0 when body returned true. No root needed.
int with_file_size_limit(rlim_t limit, const std::function<bool()> & body) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            _exit(3);
        }
        _exit(body() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A GGUF context with one F32 tensor of n values (i / 7), and the block its
// data lives in.
struct small_gguf {
    std::vector<uint8_t> block;
    ggml_context *       ctx = nullptr;
    gguf_context *       g   = nullptr;

    explicit small_gguf(int64_t n) : block((size_t) n * 4 + 4096) {
        ggml_init_params ip = { block.size(), block.data(), false };
        ctx                 = ggml_init(ip);
        ggml_tensor * t     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_name(t, "values");
        for (int64_t i = 0; i < n; ++i) {
            ((float *) t->data)[i] = (float) i / 7;
        }
        g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_add_tensor(g, t);
    }

    ~small_gguf() {
        gguf_free(g);
        ggml_free(ctx);
    }
};

}  // namespace

TEST(OutputFile, ACommitReplacesTheDestinationWithANewFilesMode) {
    temp_dir d;
    write_text(d / "out.bin", "old contents");
    const mode_t mask = umask(022);
    {
        output_file f(d / "out.bin");
        std::string why;
        ASSERT_TRUE(f.open(why)) << why;
        EXPECT_NE(f.temp_path(), d / "out.bin");
        EXPECT_EQ(f.temp_path().rfind(d.path() + "/.out.bin.pelloq-", 0), 0u) << f.temp_path();
        EXPECT_EQ(read_text(d / "out.bin"), "old contents");  // untouched until the commit
        ASSERT_TRUE(f.write("new", 3, why)) << why;
        FILE * s = f.stream(why);
        ASSERT_NE(s, nullptr) << why;
        fputs(" contents", s);  // buffered: the commit flushes it
        ASSERT_TRUE(f.commit(why, 12)) << why;
    }
    umask(mask);
    EXPECT_EQ(read_text(d / "out.bin"), "new contents");
    struct stat st;
    ASSERT_EQ(stat((d / "out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{ "out.bin" });
}

TEST(OutputFile, WhatFailsLeavesTheOldFileAndNoTemporary) {
    temp_dir          d;
    const std::string old = "the good file\n";
    struct tc {
        const char *                                      what;
        std::function<bool(output_file &, std::string &)> write_and_commit;
    };
    const tc cases[] = {
        { "no commit", [](output_file & f, std::string & why) { return f.write("abc", 3, why) && false; } },
        { "a size other than meant",
          [](output_file & f, std::string & why) { return f.write("abc", 3, why) && f.commit(why, 4); } },
        { "nothing written", [](output_file & f, std::string & why) { return f.commit(why); } },
        { "the temporary replaced",
          [](output_file & f, std::string & why) {
              unlink(f.temp_path().c_str());
              write_text(f.temp_path(), "someone else's");
              return f.commit(why);
          } },
    };
    for (const tc & c : cases) {
        write_text(d / "out.bin", old);
        {
            output_file f(d / "out.bin");
            std::string why;
            ASSERT_TRUE(f.open(why)) << why;
            EXPECT_FALSE(c.write_and_commit(f, why)) << c.what;
        }
        EXPECT_EQ(read_text(d / "out.bin"), old) << c.what;
        EXPECT_EQ(entries(d.path()), std::vector<std::string>{ "out.bin" }) << c.what;
    }
}

TEST(OutputFile, AFileSizeLimitFailsTheWriteOrTheFlush) {
    // Under `ulimit -f`: a write past the limit fails at once; bytes that
    // stdio still holds fail only when flushed, which commit() checks.
    temp_dir          d;
    const std::string old = "the good file\n";
    write_text(d / "out.bin", old);
    const std::string dest   = d / "out.bin";
    const int         direct = with_file_size_limit(1024, [&] {
        output_file       f(dest);
        std::string       why;
        const std::string big(8192, 'x');
        return f.open(why) && !f.write(big.data(), big.size(), why) && why == "File too large";
    });
    EXPECT_EQ(direct, 0);
    const int buffered = with_file_size_limit(1024, [&] {
        output_file       f(dest);
        std::string       why;
        const std::string some(2000, 'x');
        FILE *            s = f.open(why) ? f.stream(why) : nullptr;
        return s && fwrite(some.data(), 1, some.size(), s) == some.size() && !f.commit(why) &&
               why == "writing failed: File too large";
    });
    EXPECT_EQ(buffered, 0);
    EXPECT_EQ(read_text(dest), old);
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{ "out.bin" });
}

TEST(OutputFile, TheCheckedGgufWriterFailsWholeUnderAFileSizeLimit) {
    temp_dir          d;
    const std::string dest = d / "m.gguf";
    small_gguf        model(16384);  // 64 KiB of data
    // Written whole without a limit, and read back.
    ASSERT_EQ(write_gguf_checked(model.g, dest.c_str()), "");
    gguf_init_params params = { true, nullptr };
    gguf_context *   back   = gguf_init_from_file(dest.c_str(), params);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(back), 1);
    gguf_free(back);
    const std::string good = read_text(dest);

    // Past the limit: a message, exit 1 in the child, the file as it was.
    for (const rlim_t limit : { (rlim_t) 512, (rlim_t) 40000 }) {
        const int status = with_file_size_limit(limit, [&] {
            small_gguf        bigger(20000);
            const std::string why = write_gguf_checked(bigger.g, dest.c_str());
            return why.find("File too large") != std::string::npos;
        });
        EXPECT_EQ(status, 0) << limit;
        EXPECT_EQ(read_text(dest), good) << limit;
        EXPECT_EQ(entries(d.path()), std::vector<std::string>{ "m.gguf" }) << limit;
    }
    EXPECT_NE(write_gguf_checked(model.g, (d / "no/such/folder/m.gguf").c_str()), "");
}

TEST(OutputFile, OutputPathsAreCheckedWithoutOpeningThem) {
    temp_dir d;
    write_text(d / "file", "x");
    make_dirs(d / "folder");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    struct tc {
        std::string path, why;
    };
    const tc cases[] = {
        { d / "new.gguf", "" },
        { d / "file", "" },
        { "relative-new.gguf", "" },
        { d / "fifo", "it is not a regular file" },
        { d / "folder", "it is a folder" },
        { d / "folder/", "it names a folder" },
        { d / "folder/..", "it names a folder" },
        { d / "missing/x.gguf", "its folder " + d / "missing" + ": No such file or directory" },
        { d / "file/x.gguf", "Not a directory" },
        { "", "no file named" },
    };
    const auto start = std::chrono::steady_clock::now();
    for (const tc & c : cases) {
        EXPECT_EQ(output_path_problem(c.path), c.why) << c.path;
    }
    // The FIFO was never opened: nothing waited for a writer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (geteuid() != 0) {  // root writes anywhere
        make_dirs(d / "locked");
        chmod((d / "locked").c_str(), 0555);
        EXPECT_EQ(output_path_problem(d / "locked/x.gguf"),
                  "its folder " + d / "locked" + " is not writable: Permission denied");
        chmod((d / "locked").c_str(), 0755);
        write_text(d / "read-only", "x");
        chmod((d / "read-only").c_str(), 0444);
        EXPECT_EQ(output_path_problem(d / "read-only"), "it is not writable: Permission denied");
    }
}

TEST(OutputFile, TwoWritersOfOneDestinationNeverShareATemporary) {
    temp_dir    d;
    output_file a(d / "out"), b(d / "out");
    std::string why;
    ASSERT_TRUE(a.open(why) && b.open(why)) << why;
    EXPECT_NE(a.temp_path(), b.temp_path());
    ASSERT_TRUE(a.write("first", 5, why) && b.write("second", 6, why)) << why;
    ASSERT_TRUE(a.commit(why) && b.commit(why)) << why;
    EXPECT_EQ(read_text(d / "out"), "second");
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{ "out" });
}
