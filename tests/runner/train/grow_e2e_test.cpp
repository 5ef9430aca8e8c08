// pelloq grow run as the program: which script it runs, with what, and what it
// keeps of the script's output.
#include "train_rig.h"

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
