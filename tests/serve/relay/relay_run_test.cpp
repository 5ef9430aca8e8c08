// The relay end to end: a program that calls it (the relay driver) next to
// the fake sibling, in a scratch folder.
#include "child_process.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

using relay_test::gguf_spec;
using relay_test::scratch_dir;
using V      = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Runs a real driver program as a child process and judges it from outside, by its exit code, its
// captured output and the files the fake sibling leaves behind. Each test gets a fresh folder
// holding the driver, the sibling and a small model; it calls start, then finish, and may repeat
// the pair after rewriting the model. An exit code of 3 means the driver kept the run to itself,
// while other codes come from the sibling or from a refusal.
class RelayRun : public testing::Test {
  protected:
    void SetUp() override {
        // The sibling goes into the driver's own folder, because the tests expect the relay to run
        // it from there.
        fs::copy_file(RELAY_DRIVER_PATH, dir / "vantrel-serve");
        fs::copy_file(FAKE_LATEST_PATH, dir / "vantrel-latest");
        relay_test::write_gguf(dir / "model.gguf", { "zorblax", { { "zorblax.vocab_size", 100 } } });
    }

    // Starts the driver with the given arguments after the program name;
    // its standard output and error go to files.
    void start(const V & extra, std::vector<std::pair<std::string, std::string>> env = {}) {
        V argv = { dir / "vantrel-serve" };
        argv.insert(argv.end(), extra.begin(), extra.end());
        vantrel_common::child_options opts;
        opts.env_set = std::move(env);
        opts.env_set.emplace_back("FAKE_LATEST_RECORD", record());
        // Settings inherited from the shell running the tests are cleared, so each run sees only
        // what its test passes. A test may still set one of these names through env, which relies
        // on env_set winning over env_unset.
        opts.env_unset = { "ORVEX_LATEST", "ORVEX_LATEST_DRAFTER", "ORVEX_LATEST_DRAFTER_FIT" };
        // O_TRUNC empties the files for a second start in the same test, so its checks never match
        // text from the first run.
        const int out  = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err  = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        opts.stdout_fd = out;
        opts.stderr_fd = err;
        ASSERT_TRUE(driver.start(argv, opts)) << driver.error();
        ::close(out);
        ::close(err);
    }

    vantrel_common::child_exit finish() {
        // On a timeout the failure is recorded and the driver killed, so a hung run does not
        // outlive its test.
        auto ex = driver.wait_for(std::chrono::seconds(60));
        if (!ex) {
            ADD_FAILURE() << "the relay driver did not end";
            return driver.kill_and_wait();
        }
        return *ex;
    }

    std::string record() const { return dir / "record"; }
    std::string err_text() const { return relay_test::read_text(dir / "err.txt"); }

    // Declared before driver, so it is destroyed after it: the folder goes only once the child
    // object is gone.
    scratch_dir                   dir{ "relay-run" };
    vantrel_common::child_process driver;
};

}  // namespace

TEST_F(RelayRun, ArgumentsArriveIntactAndTheExitCodeComesBack) {
    // Values that joining into one command line would split, drop or alter: a space, an empty
    // string, a trailing backslash and mixed quotes.
    const V odd  = { "--alias", "two words", "--chat-template", "", "--path", "ends\\", "--x", "quote\"d 'both'" };
    V       args = { "-m", dir / "model.gguf", "--backend", "auto" };
    args.insert(args.end(), odd.begin(), odd.end());
    start(args, { { "FAKE_LATEST_EXIT", "7" } });
    const auto ex = finish();
    EXPECT_TRUE(ex.exited);
    EXPECT_EQ(ex.code, 7);

    // The option --backend and its value auto are both missing here, while the odd arguments keep
    // their order and the relay's own defaults follow them.
    V expected = { dir / "vantrel-latest", "-m", dir / "model.gguf" };
    expected.insert(expected.end(), odd.begin(), odd.end());
    for (const char * a : { "-np", "1", "-c", "32768", "-ctk", "q8_0", "-ctv", "q8_0", "-fitt", "512", "-bs",
                            "--spec-type", "ngram-mod" }) {
        expected.push_back(a);
    }
    EXPECT_EQ(relay_test::read_nul_list(record()), expected);
    EXPECT_NE(err_text().find("[latest] --backend does not apply to vantrel-latest, ignored"), std::string::npos);
    EXPECT_EQ(relay_test::read_text(dir / "out.txt"), "");  // the driver never got past the relay
}

TEST_F(RelayRun, SwitchedOffOrSupportedStaysInThisProcess) {
    start({ "-m", dir / "model.gguf" }, { { "ORVEX_LATEST", "0" } });
    EXPECT_EQ(finish().code, 3);
    EXPECT_EQ(relay_test::read_text(dir / "out.txt"), "STAYED\n");
    // No record file shows that the sibling was never started, which the exit code alone would not
    // prove.
    EXPECT_FALSE(fs::exists(record()));

    // Here ORVEX_LATEST is unset, so the architecture alone must keep the run in the driver.
    relay_test::write_gguf(dir / "model.gguf", { "llama", {} });
    start({ "-m", dir / "model.gguf" });
    EXPECT_EQ(finish().code, 3);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RelayRun, DrafterSettingReachesTheSiblingsEnvironment) {
    // The drafter is not named on the command line; the relay has to find it beside the model.
    relay_test::write_gguf(dir / "drafter.gguf", { "dflash", { { "dflash.vocab_size", 100 } } });
    start({ "-m", dir / "model.gguf" }, { { "ORVEX_LATEST_DRAFTER", "1" } });
    EXPECT_EQ(finish().code, 0);
    const V env = relay_test::read_nul_list(record() + ".env");
    // start removed this variable from the driver's environment, so the value can only have been
    // added on the way to the sibling.
    EXPECT_NE(std::find(env.begin(), env.end(), "ORVEX_LATEST_DRAFTER_FIT=2"), env.end());
    const V args = relay_test::read_nul_list(record());
    EXPECT_NE(std::find(args.begin(), args.end(), dir / "drafter.gguf"), args.end());
}

// The sibling ends with this process, however this process ends.
TEST_F(RelayRun, KillingTheParentEndsTheSibling) {
    // Orphans come back to this test process, so the sibling can be reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The 60 s sleep outlasts the 30 s wait below, so the sibling does not simply finish by itself
    // in that time.
    start({ "-m", dir / "model.gguf" }, { { "FAKE_LATEST_SLEEP_MS", "60000" } });
    ASSERT_TRUE(relay_test::wait_for_file(record() + ".pid", std::chrono::seconds(30)));
    const pid_t sibling = std::stoi(relay_test::read_text(record() + ".pid"));

    // SIGKILL cannot be caught, so the driver gets no chance to pass anything on to the sibling.
    driver.signal(SIGKILL);
    EXPECT_EQ(finish().signal, SIGKILL);

    int        status   = 0;
    pid_t      r        = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // waitpid gives 0 while the sibling runs, its pid once reaped and -1 on an error; the last two
    // both end the loop, and the check on r below tells them apart.
    while ((r = waitpid(sibling, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r == 0) {
        ::kill(sibling, SIGKILL);
        waitpid(sibling, &status, 0);
        FAIL() << "the sibling outlived its parent";
    }
    ASSERT_EQ(r, sibling);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// An interrupt or termination reaches the sibling, whose own exit code is
// passed on.
TEST_F(RelayRun, TerminationIsPassedToTheSibling) {
    start({ "-m", dir / "model.gguf" }, { { "FAKE_LATEST_SLEEP_MS", "60000" } });
    // The pid file shows that the sibling is running, so the signal does not arrive before there
    // is anything to pass it to.
    ASSERT_TRUE(relay_test::wait_for_file(record() + ".pid", std::chrono::seconds(30)));
    ::kill(driver.pid(), SIGTERM);
    const auto ex = finish();
    EXPECT_TRUE(ex.exited);
    // SIGTERM is 15, so the driver must exit normally with 115 instead of dying from the signal
    // itself.
    EXPECT_EQ(ex.code, 100 + SIGTERM);
}

TEST_F(RelayRun, SiblingThatCannotStart) {
    // With no execute bit left, exec fails with a permission error, even for root.
    fs::permissions(dir / "vantrel-latest", fs::perms::owner_read | fs::perms::owner_write);
    start({ "-m", dir / "model.gguf" });
    EXPECT_EQ(finish().code, 3);  // another architecture: the run stays here
    EXPECT_NE(err_text().find("[latest] could not start " + dir / "vantrel-latest" + ": Permission denied"),
              std::string::npos)
        << err_text();

    // The same architecture stayed local in an earlier test; the Hadamard flag alone turns the
    // failed start into an error.
    relay_test::write_gguf(dir / "model.gguf", { "llama", {}, true });
    start({ "-m", dir / "model.gguf" });
    EXPECT_EQ(finish().code, 1);  // Hadamard weights: nothing else can run them
}
