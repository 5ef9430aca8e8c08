// pelloq grow run as the program: which script it runs, with what, and what it
// keeps of the script's output.
#include "train_rig.h"

#include <csignal>

// A stand-in interpreter for grow: writes each argument it gets on a line
// of its own, between brackets, to args.txt, and the output name the script
// is to show to shown.txt; then, as GROW_MODE says, writes nothing, junk or
// the file GROW_MODEL to its --output, and ends with GROW_CODE (0). With
// GROW_MODE hang it writes part of a model to its --output and a partial file
// of its own beside it (as the real script does), says so in $HOME/started,
// and waits (stubborn: ignoring SIGINT, SIGTERM and SIGHUP).
static void write_grow_interpreter(const std::string & bin) {
    make_dirs(bin);
    write_text(bin + "/python3", "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n"
                                 "printf '%s' \"$PELLOQ_GROW_SHOWN_OUTPUT\" > shown.txt\n"
                                 "out=''; prev=''\n"
                                 "for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
                                 "case \"$GROW_MODE\" in\n"
                                 "  junk) printf 'not a model' > \"$out\" ;;\n"
                                 "  model) cat \"$GROW_MODEL\" > \"$out\" ;;\n"
                                 "  hang|stubborn)\n"
                                 "    [ \"$GROW_MODE\" = stubborn ] && trap '' INT TERM HUP\n"
                                 "    printf 'GGUF half' > \"$out\"\n"
                                 "    printf 'GGUF part' > \"$(dirname \"$out\")/.grow-x1y2.gguf.part\"\n"
                                 "    : > \"$HOME/started\"\n"
                                 "    i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
                                 "esac\n"
                                 "exit ${GROW_CODE:-0}\n");
    chmod((bin + "/python3").c_str(), 0755);
}

TEST_F(PelloqTrain, GrowAddsAnExpertThatRuns) {
    // The program the build made, with the growth script beside it.
    const std::string moe  = fixtures::model_path("moe");
    const auto        grow = [&](const std::vector<std::string> & args) {
        return run_program(PELLOQ_EXE, args, { { "HOME", home.path() }, { "PATH", "/usr/bin:/bin" } }, home.path());
    };
    run_result r = grow(
        { "grow", moe, "--add-expert", "--source-expert", "1", "--output", home / "grown.gguf", "--domain", "law" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "4 -> 5 experts")) << r.err;
    EXPECT_TRUE(has(r.err, "Written: " + home / "grown.gguf\n")) << r.err;  // the output given, not the temporary
    r = run_env({ "show", "grown.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Experts:       5 routed (2 active)")) << r.out;
    r = run_env({ "run", "grown.gguf", "hello", "-n", "6", "--temp", "0" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty()) << r.err;

    // Nothing left beside the output but the output.
    for (const auto & e : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
    }

    // The script's refusals come back as the command's exit status, with no
    // file. The program takes its own script (beside it), whatever the
    // working folder's scripts/ holds.
    // The program finds its folder through /proc/self/exe, which names it
    // with every link resolved (CI enters the tree through a link).
    const std::string own =
        (std::filesystem::canonical(std::filesystem::path(PELLOQ_EXE).parent_path()) / "scripts/pelloq_grow.py")
            .string();
    make_dirs(home / "scripts");
    write_text(home / "scripts/pelloq_grow.py", "print('a foreign script ran')\n");
    struct tc {
        std::string model, source, err;
    };
    const tc cases[] = {
        { fixtures::model_path("dense"), "0", "is a dense model" },
        { moe, "4", "--source-expert 4 is out of range: the model has 4 experts (0-3)" },
    };
    for (const tc & c : cases) {
        r = grow({ "grow", c.model, "--add-expert", "--source-expert", c.source, "--output", home / "x.gguf" });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, "Growing model: python3 " + own + " ")) << r.err;
        EXPECT_FALSE(has(r.out + r.err, "a foreign script ran")) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(exists(home / "x.gguf"));
    }
}

TEST_F(PelloqTrain, GrowRunsTheScriptWithEveryArgumentIntact) {
    write_grow_interpreter(home / "bin");
    // A script in the working folder's scripts/ is not the program's own.
    make_dirs(home / "scripts");
    write_text(home / "scripts/pelloq_grow.py", "# foreign\n");
    const std::string model = home / "my \"odd\" model.v1";
    write_text(model, "x");
    const run_result r = run_env({ "grow", model, "--add-expert", "--source-expert", "3", "--domain", "law & 'order'" },
                                 { { "PATH", home / "bin" + ":/usr/bin:/bin" }, { "GROW_CODE", "7" } });
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string out  = home / "my \"odd\" model_grown.v1";
    const std::string args = read_text(home / "args.txt");
    // The script: this program's own (the sandboxed build has none beside
    // it: the source tree's), never the working folder's.
    const std::string script = args.substr(1, args.find("]\n") - 1);
    EXPECT_NE(script, "scripts/pelloq_grow.py");
    EXPECT_EQ(script.rfind('/', 0), 0u) << script;
    EXPECT_EQ(read_text(script), read_text(std::filesystem::path(PELLOQ_EXE).parent_path() / "scripts/pelloq_grow.py"));
    EXPECT_TRUE(has(r.err, "[pelloq] Growing model: python3 " + script + " " + model)) << r.err;
    // The output is a temporary name beside the one asked for; the script
    // is told which one to name.
    const std::string tmp_start = "]\n[--output]\n[" + home.path() + "/.pelloq-grow-";
    EXPECT_EQ(args.rfind("[" + script + "]\n[" + model + "]\n[--add-expert]\n[--source-expert]\n[3]\n[--output]\n[", 0),
              0u)
        << args;
    EXPECT_NE(args.find(tmp_start), std::string::npos) << args;
    EXPECT_NE(args.find(".tmp]\n[--domain]\n[law & 'order']\n"), std::string::npos) << args;
    EXPECT_EQ(read_text(home / "shown.txt"), out);
    // A failed run leaves no temporary and no output.
    EXPECT_FALSE(exists(out));
    for (const auto & e : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
    }
}

// After a script that says it succeeded, the output must be a GGUF model:
// otherwise grow says why and exits 1, and the file at --output is left as
// it was (a model is written beside it and renamed over it only once it
// checks out).
TEST_F(PelloqTrain, GrowChecksWhatTheScriptWrote) {
    write_grow_interpreter(home / "bin");
    const std::string model = fixtures::model_path("moe");
    const std::string out   = home / "grown.gguf";
    write_text(out, "the good model of yesterday");
    struct tc {
        const char * mode;
        int          status;
        std::string  err;
    } cases[] = {
        { "nothing", 1, "ended without writing a grown model (it is empty); " + out + " is left as it was\n" },
        { "junk", 1, "ended without writing a grown model (it does not begin with the GGUF magic)" },
        { "model", 0, "" },
    };
    for (const tc & c : cases) {
        const run_result r =
            run_env({ "grow", model, "--add-expert", "--source-expert", "1", "--output", out },
                    { { "PATH", home / "bin" + ":/usr/bin:/bin" }, { "GROW_MODE", c.mode }, { "GROW_MODEL", model } });
        EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.mode << "\n" << r.err;
        EXPECT_EQ(read_text(out), c.status == 0 ? read_text(model) : "the good model of yesterday") << c.mode;
        for (const auto & e : std::filesystem::directory_iterator(home.path())) {
            EXPECT_EQ(e.path().filename().string().rfind(".pelloq-grow-", 0), std::string::npos) << e.path();
        }
    }
    // An output that is no regular file is refused before the script runs.
    make_dirs(home / "folder.gguf");
    const run_result r = run_env({ "grow", model, "--add-expert", "--source-expert", "1", "--output", "folder.gguf" },
                                 { { "PATH", home / "bin" + ":/usr/bin:/bin" } });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Error: cannot write folder.gguf: it exists and is not a regular file\n")) << r.err;
}

// grow stopped by SIGINT or SIGTERM at several moments: at once, while the
// script writes (its partial file beside its output), and while a script that
// ignores the signal writes (killed after its grace). grow ends by that
// signal, nothing it or the script made is left beside the output, and the
// old output is byte for byte as it was.
TEST_F(PelloqTrain, GrowStoppedLeavesNothingBehind) {
    write_grow_interpreter(home / "bin");
    const std::string model = home / "m.gguf";
    write_text(model, "GGUF model");
    const std::string out = home / "grown.gguf";
    const std::string old = "the good model of yesterday";
    write_text(out, old);
    struct tc {
        int          sig;
        const char * mode;
        bool         wait_for_script;
    };
    const tc cases[] = {
        { SIGINT, "hang", false }, { SIGTERM, "hang", false },    { SIGINT, "hang", true },
        { SIGTERM, "hang", true }, { SIGTERM, "stubborn", true },
    };
    for (const tc & c : cases) {
        const std::string what =
            std::string(strsignal(c.sig)) + " " + c.mode + (c.wait_for_script ? " running" : " at once");
        std::remove((home / "started").c_str());
        vantrel_common::child_options opts;
        opts.env_set   = { { "HOME", home.path() },
                           { "PATH", home / "bin" + ":/usr/bin:/bin" },
                           { "PELLOQ_TEST_FIXED_DIRS", sys / "data" },
                           { "GROW_MODE", c.mode } };
        opts.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        opts.stderr_fd = opts.stdout_fd;
        vantrel_common::child_process grow;
        ASSERT_TRUE(grow.start(
            { PELLOQ_SANDBOX_EXE, "grow", model, "--add-expert", "--source-expert", "0", "--output", out }, opts))
            << grow.error();
        close(opts.stdout_fd);
        if (c.wait_for_script) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!exists(home / "started") && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(exists(home / "started")) << what;
            ASSERT_FALSE(names_starting(".pelloq-grow-").empty()) << what;  // the script's files are there
        }
        kill(grow.pid(), c.sig);  // grow alone, as `kill` from a shell sends it
        const auto ended = grow.wait_for(std::chrono::seconds(20));
        if (!ended) {
            grow.kill_and_wait();
            ADD_FAILURE() << what << ": grow did not end";
            continue;
        }
        EXPECT_FALSE(ended->exited) << what;
        EXPECT_EQ(ended->signal, c.sig) << what;
        EXPECT_EQ(read_text(out), old) << what;
        EXPECT_EQ(names_starting(".pelloq-grow-"), std::vector<std::string>{}) << what;
        EXPECT_EQ(names_starting(".grow-"), std::vector<std::string>{}) << what;
    }
}
