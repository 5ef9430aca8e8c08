// pelloq's service mode run as the program: the configuration line it reads,
// its error lines, what it starts and writes.
#include "train_rig.h"

TEST(PelloqService, ErrorLines) {
    struct tc {
        std::string input;
        int         status;
        std::string err;
    };
    const tc cases[] = {
        { "", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n" },
        { "\n", 1, "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n" },
        { "{\"command\":\"train\"}\n", 1, "{\"event\":\"error\",\"message\":\"missing model or data in config\"}\n" },
        // The command as decoded (x\y), escaped again in the error line.
        { "{\"command\":\"x\\\\y\"}\n", 1, "{\"event\":\"error\",\"message\":\"unknown service command: x\\\\y\"}\n" },
        { "{\"model\":\"/no/such.gguf\",\"data\":\"d.txt\"}", 3,
          "{\"event\":\"error\",\"message\":\"failed to load model: /no/such.gguf (the file does not exist)\"}\n" },
    };
    for (const tc & c : cases) {
        const service_run r = run_service(c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
    }
}

// A serve line whose model only begins several models names none of them:
// an error line listing them, before any port or engine is tried.
TEST(PelloqService, ServeLineRefusesAPrefixOfSeveralModels) {
    temp_dir home;
    for (const char * f : { "deep.gguf", "dense.gguf" }) {
        write_text(home / (std::string(".pelloq/models/") + f), "GGUF");
    }
    const service_run r = run_service("{\"command\":\"serve\",\"model\":\"de\",\"port\":1}\n",
                                      { { "HOME", home.path() }, { "USERPROFILE", "" } });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "{\"event\":\"error\",\"message\":\"'de' matches more than one model (deep, dense): name the "
                     "one to use in full\"}\n");
}

TEST(PelloqService, HelpEndsBeforeServiceMode) {
    const service_run r = run_service("{\"command\":\"nothing\"}\n", {}, { "-h" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(PelloqService, ArgumentsAreHiddenWhileItWaits) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    vantrel_common::child_options opts;
    opts.stdin_fd  = in[0];
    opts.stderr_fd = open("/dev/null", O_WRONLY);
    vantrel_common::child_process child;
    ASSERT_TRUE(child.start({ PELLOQ_EXE, "--service", "--data", "secret-path.txt" }, opts));
    close(in[0]);
    close(opts.stderr_fd);
    const std::string proc = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    std::string       seen;
    for (int i = 0; i < 500; ++i) {
        seen = read_text(proc);
        seen.erase(seen.find_last_not_of('\0') + 1);
        if (seen == "pelloq") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, "pelloq");
    close(in[1]);
    const auto done = child.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status(), 1);
}

// The line as Python's json.dumps writes it (blanks after colons and
// commas), with a nested member that holds other keys and an output name
// holding an escaped quote: it trains, and writes the file it names.
TEST(PelloqService, TrainLineWritesTheAdapter) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    const service_run r =
        run_service("{\"meta\": {\"command\": \"serve\", \"port\": 1}, \"command\": \"train\", \"model\": \"" +
                    fixtures::model_path("dense") + "\", \"data\": \"" + (d / "data.txt") + "\", \"output\": \"" +
                    (d / "svc\\\"1.gguf") + "\", \"seq_len\": 32, \"rank\": 4, \"lr\": 1e-3, \"max_steps\": 2}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "{\"event\":\"done\",\"steps\":2,")) << r.err;
    ASSERT_TRUE(exists(d / "svc\"1.gguf"));
    EXPECT_FALSE(exists(d / "svc\\"));
    EXPECT_GT(adapter_logit_change(d / "svc\"1.gguf"), 0.0);
}

// The model's own bounds hold for a service line as for the command line: a
// sequence longer than the model's context or a rank beyond its weights is
// refused after the load, before anything is allocated for training.
TEST(PelloqService, TrainLineIsHeldToTheModelsBounds) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    for (const std::string & members :
         { std::string("\"seq_len\":2147483647,\"rank\":4"), std::string("\"seq_len\":32,\"rank\":1000000") }) {
        const service_run r =
            run_service("{\"command\":\"train\",\"model\":\"" + fixtures::model_path("dense") + "\",\"data\":\"" +
                        (d / "data.txt") + "\",\"output\":\"" + (d / "o.gguf") + "\"," + members + "}\n");
        EXPECT_EQ(r.status, 1) << members << "\n" << r.err;
        EXPECT_TRUE(
            has(r.err, members.find("2147483647") != std::string::npos ? "--seq-len 2147483647" : "--rank 1000000"))
            << r.err;
        EXPECT_FALSE(exists(d / "o.gguf"));
    }
}

// The data and the output are checked as the command line's train checks
// them: refused with an error line before training, not found when the
// adapter is saved at the end of the run.
TEST(PelloqService, TrainLineRefusesUnusableInputsBeforeTraining) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + k_text + k_text);
    make_dirs(d / "folder");
    // A copy of the model, so that a run that got as far as saving would
    // not replace the shared fixture.
    const std::string dense = d / "dense.gguf";
    std::filesystem::copy_file(fixtures::model_path("dense"), dense);
    struct tc {
        std::string data, output, message;
    };
    const tc cases[] = {
        { d / "folder", d / "o.gguf", "cannot open " + (d / "folder") + ": not a regular file" },
        { d / "data.txt", dense, "cannot write " + dense + ": it is the model being trained" },
        { d / "data.txt", d / "data.txt", "cannot write " + (d / "data.txt") + ": it is the training data" },
        { d / "data.txt", d / "folder", "cannot write " + (d / "folder") + ": it is a folder" },
    };
    for (const tc & c : cases) {
        const service_run r =
            run_service("{\"command\":\"train\",\"model\":\"" + dense + "\",\"data\":\"" + c.data + "\",\"output\":\"" +
                        c.output + "\",\"seq_len\":32,\"rank\":4,\"max_steps\":2}\n");
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "{\"event\":\"error\",\"message\":\"" + c.message + "\"}\n"))
            << c.message << "\n--- in ---\n"
            << r.err;
        EXPECT_FALSE(has(r.err, "\"event\":\"progress\"")) << r.err;
        EXPECT_FALSE(exists(d / "o.gguf"));
    }
    EXPECT_EQ(read_text(d / "data.txt"), std::string(k_text) + k_text + k_text);
    EXPECT_EQ(read_text(dense), read_text(fixtures::model_path("dense")));
}

TEST(PelloqService, ServeStartsTheEngineWithoutTheRemovedVariables) {
    // A copy of pelloq with a stand-in engine beside it that records its
    // environment and arguments, then fails.
    temp_dir          d;
    const std::string exe = d / "pelloq";
    {
        std::ifstream src(PELLOQ_EXE, std::ios::binary);
        std::ofstream dst(exe, std::ios::binary);
        dst << src.rdbuf();
    }
    chmod(exe.c_str(), 0755);
    write_text(d / "vantrel",
               "#!/bin/sh\nenv > \"$FAKE_OUT/env.txt\"\nprintf '%s\\n' \"$@\" > \"$FAKE_OUT/args.txt\"\nexit 9\n");
    chmod((d / "vantrel").c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> env = { { "FAKE_OUT", d.path() } };
    for (const char * name : { "ORVEX_MODEL_PATH", "ORVEX_DATA_PATH", "ORVEX_API_KEY", "OPENROUTER_API_KEY",
                               "OPENAI_API_KEY", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "CUDA_VISIBLE_DEVICES" }) {
        env.push_back({ name, "secret-value" });
    }
    const std::string port = std::to_string(free_loopback_port());
    const service_run r    = run_service(
           "{\"command\":\"serve\",\"model\":\"" + fixtures::model_path("dense") + "\",\"port\":" + port + "}\n", env, {},
           exe);
    EXPECT_NE(r.status, 0);
    const std::string seen = read_text(d / "env.txt");
    ASSERT_TRUE(has(seen, "FAKE_OUT=")) << r.err;
    EXPECT_FALSE(has(seen, "secret-value")) << seen;
    // The model file comes through the environment, not the command line.
    EXPECT_TRUE(has(seen, "LLAMA_ARG_MODEL=" + fixtures::model_path("dense") + "\n")) << seen;
    const std::string args = read_text(d / "args.txt");
    EXPECT_TRUE(has(args, "--port\n" + port + "\n"));
    EXPECT_FALSE(has(args, fixtures::model_path("dense"))) << args;
    EXPECT_FALSE(has(args, "-m\n")) << args;
}

// ---- what training refuses and what a failure leaves ------------------------------------
