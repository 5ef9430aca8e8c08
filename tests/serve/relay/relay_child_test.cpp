// The child process unit on its own, with the fake sibling as the program.
#include "child_process.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

using V = std::vector<std::string>;

namespace {

// Options that make the fake sibling write what it received: its arguments to the record path, and
// its environment to the same path with ".env" added. Further variables in "more" steer it, such
// as its exit code or how long it sleeps.
vantrel_common::child_options recording(const std::string &                              record,
                                        std::vector<std::pair<std::string, std::string>> more = {}) {
    vantrel_common::child_options o;
    o.env_set = std::move(more);
    o.env_set.emplace_back("FAKE_LATEST_RECORD", record);
    return o;
}

}  // namespace

TEST(ChildProcess, ArgumentsEnvironmentAndExitCode) {
    relay_test::scratch_dir dir("child");
    ::setenv("VANTREL_CHILD_TEST_GONE", "1", 1);  // single-threaded here
    vantrel_common::child_options opts =
        recording(dir / "rec", { { "FAKE_LATEST_EXIT", "42" }, { "HOME", "/elsewhere" } });
    opts.env_unset = { "VANTREL_CHILD_TEST_GONE" };

    // An empty argument, blanks, a backslash and quotes would be lost or altered if the arguments
    // were joined into one string or went through a shell. The NUL-separated record keeps them
    // apart for the comparison below.
    const V                       argv = { FAKE_LATEST_PATH, "a b", "", "tab\there", "back\\", "\"q\"" };
    vantrel_common::child_process c;
    ASSERT_TRUE(c.start(argv, opts)) << c.error();
    EXPECT_EQ(getpgid(c.pid()), c.pid());  // a process group of its own
    const auto ex = c.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ex);
    EXPECT_TRUE(ex->exited);
    EXPECT_EQ(ex->code, 42);
    EXPECT_EQ(c.wait().code, 42);  // asked again: the same answer

    EXPECT_EQ(relay_test::read_nul_list(dir / "rec"), argv);
    const V env = relay_test::read_nul_list(dir / "rec.env");
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/elsewhere"), env.end());
    // Exactly one HOME entry: the set value has to replace the inherited one, as with two entries
    // it would be open which one a program reads.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string & e) { return e.rfind("HOME=", 0) == 0; }), 1);
    EXPECT_EQ(std::find(env.begin(), env.end(), "VANTREL_CHILD_TEST_GONE=1"), env.end());
    EXPECT_STREQ(::getenv("VANTREL_CHILD_TEST_GONE"), "1");  // this process's environment is untouched
    ::unsetenv("VANTREL_CHILD_TEST_GONE");
}

TEST(ChildProcess, TimeOutKillAndDestruction) {
    relay_test::scratch_dir       dir("child");
    vantrel_common::child_process c;
    ASSERT_TRUE(c.start({ FAKE_LATEST_PATH }, recording(dir / "rec", { { "FAKE_LATEST_SLEEP_MS", "60000" } })));
    // 20 ms against a sleep of 60 s: the wait runs out and returns empty, and running out of time
    // does not end the child.
    EXPECT_FALSE(c.wait_for(std::chrono::milliseconds(20)));
    EXPECT_TRUE(c.running());
    const auto ex = c.kill_and_wait();
    EXPECT_FALSE(ex.exited);
    EXPECT_EQ(ex.signal, SIGKILL);
    // The shell's convention for death by a signal: SIGKILL is 9, so the status is 137.
    EXPECT_EQ(ex.status(), 128 + SIGKILL);
    EXPECT_FALSE(c.running());

    // Declared outside the block so that the process can still be looked up once its owner is
    // destroyed.
    pid_t pid = -1;
    {
        vantrel_common::child_process d;
        ASSERT_TRUE(d.start({ FAKE_LATEST_PATH }, recording(dir / "rec2", { { "FAKE_LATEST_SLEEP_MS", "60000" } })));
        pid = d.pid();
    }
    // Killed and reaped by the destructor: no such process any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
    // child would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, StartFailures) {
    vantrel_common::child_process c;
    // A program that cannot be executed makes start() itself fail, with the system's error text,
    // instead of showing up later as an exit code. The same object can then be used for another
    // attempt.
    EXPECT_FALSE(c.start({ "/nonexistent/program", "x" }));
    EXPECT_EQ(c.error(), "No such file or directory");
    EXPECT_FALSE(c.started());
    EXPECT_FALSE(c.start({}));
    EXPECT_FALSE(c.start({ "/" }));  // a folder
    EXPECT_EQ(c.error(), "Permission denied");
}
