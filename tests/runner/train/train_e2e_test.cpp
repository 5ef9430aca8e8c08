// pelloq's training commands run as the program: what they print, the files
// they write, their exit codes.
#include "train_rig.h"

// Trains with --forward-only and leaves --rank and --lr out, so the expected text also pins the
// defaults: rank 32 and a learning rate of 2.0e-05. The step count follows from the data: 3
// sequences of 64 tokens, one step each, over 2 epochs make the "step=6" of the last training
// line.
TEST_F(PelloqTrain, ForwardOnlyTrainingWritesTheAdapter) {
    write_text(home / "data.txt", std::string(k_text) + "\n" + k_text + k_text + k_text + k_text);
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--forward-only",
                                   "--seq-len", "64", "--epochs", "2", "--output", "a.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    // Each string is searched for by itself, so a failure names the one that is missing; their
    // order is not checked. Strings that lead up to a loss stop before the number, because its
    // value is not fixed here.
    for (const std::string & line : {
             "Training LoRA adapter for: " + fixtures::model_path("dense") + "\n",
             std::string("  (Quantized models train via LoRA — achieves 92-99% of full fine-tuning quality)\n"),
             std::string("Training: direct mode\n"),
             std::string("load_training_data: 3 sequences of length 64\n"),
             std::string("adapter: 4 LoRA layers, rank=32, 0.01 M trainable params\n"),
             std::string("\n=== Training ===\n  Data: data.txt (3 sequences x 64 tokens)\n  Epochs: 2\n"
                         "  LR: 2.0e-05, Rank: 32\n  Output: a.gguf\n============================\n\n"),
             std::string("  epoch 1/2, step 1/3, loss: "),
             std::string("Epoch 2/2 complete. avg_loss="),
             std::string("saved 4 adapter layers (rank=32) to a.gguf\n"),
             std::string("Training: step=6, loss="),
             std::string("\nTraining complete! LoRA saved to: a.gguf\n"),
         }) {
        EXPECT_TRUE(has(r.err, line)) << line << "\n--- in ---\n" << r.err;
    }
    // Progress and the closing message are both expected on stderr; stdout must stay empty even
    // when the run succeeds.
    EXPECT_EQ(r.out, "");
    // An ASSERT, because the next check has to load this file; without it a missing file would
    // show up as a less clear failure there.
    ASSERT_TRUE(exists(home / "a.gguf"));
    // llama.cpp takes the file as an adapter of that model, and it changes the logits.
    EXPECT_GT(adapter_logit_change(home / "a.gguf"), 0.0);
}

// Gives neither a road nor an output name: the run takes the combined road and must fall back to
// lora_output.gguf in the working folder, which is home here.
TEST_F(PelloqTrain, CombinedRoad) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "32",
                                   "--rank", "4", "--lr", "1e-3" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "adapter written to lora_output.gguf\n")) << r.err;
    EXPECT_TRUE(has(r.err, "\nTraining complete! LoRA saved to: lora_output.gguf\n")) << r.err;
    ASSERT_TRUE(exists(home / "lora_output.gguf"));
    EXPECT_GT(adapter_logit_change(home / "lora_output.gguf"), 0.0);
}

// Reads the JSON progress as a small state machine: "started" and "ended" hold the number of the
// last chunk begun and finished, and step_chunk records the chunk of each step. Together they show
// that steps fall inside the chunk that is open and that numbering does not restart at a chunk
// boundary.
TEST_F(PelloqTrain, ChunkedRoadCarriesOneAdapterThroughTheChunks) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += k_text;
    }
    write_text(home / "data.txt", text);
    const run_result r = run_env({ "train", fixtures::model_path("dense"), "--data", "data.txt", "--chunks", "3",
                                   "--seq-len", "32", "--rank", "4", "--json-progress", "--output", "c.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "\nTraining complete! LoRA saved to: c.gguf\n")) << r.err;
    // One line per step, each naming its chunk; the chunks in order, each
    // with at least one step; the steps counted across the chunks.
    const std::vector<json_line> lines = json_lines(r.err);
    std::vector<int>             step_chunk;
    int                          started = 0, ended = 0;
    for (const json_line & l : lines) {
        // Each event carries the training level, 2 for an adapter trained in chunks; the
        // from-scratch test below expects 3.
        EXPECT_EQ(l.num("level"), 2) << l.text;
        if (l.event == "chunk") {
            // The increment inside the check both counts the event and gives the number it must
            // carry: the first "chunk" line must say 1, the second 2, so a skipped, repeated or
            // reordered chunk fails here.
            EXPECT_EQ(l.num("chunk"), ++started) << l.text;
            EXPECT_EQ(l.num("chunks"), 3) << l.text;
        } else if (l.event == "progress") {
            // A step must name the chunk opened last. A progress line before any "chunk" line
            // would be compared with 0.
            EXPECT_EQ(l.num("chunk"), started) << l.text;
            // The step is compared before it is recorded, hence the + 1. If chunk 1 took 5 steps,
            // the first step of chunk 2 must be 6, not 1.
            EXPECT_EQ(l.num("step"), (double) step_chunk.size() + 1) << l.text;
            EXPECT_GT(l.num("loss"), 0) << l.text;
            step_chunk.push_back((int) l.num("chunk"));
        } else if (l.event == "chunk_done") {
            EXPECT_EQ(l.num("chunk"), ++ended) << l.text;
        } else {
            // Any event other than the three above must be "done", so an error event fails the
            // test here. Its step total has to match the progress lines seen so far.
            EXPECT_EQ(l.event, "done") << l.text;
            EXPECT_EQ(l.num("steps"), (double) step_chunk.size()) << l.text;
        }
    }
    // These totals are needed because the loop checks nothing when there are no JSON lines; an
    // empty list would otherwise pass it.
    EXPECT_EQ(started, 3);
    EXPECT_EQ(ended, 3);
    ASSERT_FALSE(step_chunk.empty());
    // The numbering checks alone would accept a chunk that opens and closes without training, so
    // each chunk must also appear among the recorded steps.
    for (int c = 1; c <= 3; ++c) {
        EXPECT_NE(std::find(step_chunk.begin(), step_chunk.end(), c), step_chunk.end()) << "no step in chunk " << c;
    }

    // llama.cpp loads the adapter, and it changes what the model predicts.
    EXPECT_GT(adapter_logit_change(home / "c.gguf"), 1e-4);
}

// Uses the F32 copy of the dense model because training from scratch covers all weights and
// refuses F16 ones, which the fixture itself has in its token embeddings. The run is checked first
// through its losses, then by using the written file as a model.
TEST_F(PelloqTrain, FromScratchTrainsRandomWeightsChunkAfterChunk) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
        text += k_text;
    }
    write_text(home / "data.txt", text);
    run_result r = run_env({ "train", f32_model("dense"), "--data", "data.txt", "--from-scratch", "--chunks", "2",
                             "--seq-len", "16", "--json-progress", "--output", "s.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<double> losses, chunk_means;
    int                 chunks = 0;
    for (const json_line & l : json_lines(r.err)) {
        EXPECT_EQ(l.num("level"), 3) << l.text;
        // The comparison yields a bool, which adds 1 for a "chunk" event and 0 for the others.
        chunks += l.event == "chunk";
        if (l.event == "progress") {
            losses.push_back(l.num("loss"));
        } else if (l.event == "chunk_done") {
            chunk_means.push_back(l.num("loss"));
        }
    }
    EXPECT_EQ(chunks, 2);
    // Must stop the test when it fails: front() and back() below are undefined on an empty vector.
    // Eight steps is also the least accepted as a run long enough to show the loss falling.
    ASSERT_GE(losses.size(), 8u) << r.err;
    // Guards the indexing of chunk_means[0] and chunk_means[1] further down.
    ASSERT_EQ(chunk_means.size(), 2u) << r.err;
    // Random weights start near the loss of a uniform guess over the
    // vocabulary (ln 151936 is 11.93); training brings it down, and the
    // second chunk starts where the first left off.
    EXPECT_NEAR(losses.front(), 11.93, 0.5) << r.err;
    // Asks for a drop of at least 0.5 rather than any drop, so that small differences between
    // batches cannot pass for training. From a start of 11.93 the last loss would have to be below
    // 11.43.
    EXPECT_LT(losses.back(), losses.front() - 0.5) << r.err;
    // Had the second chunk begun again from random weights, its mean would lie near that of the
    // first; a lower mean shows that the weights were carried over.
    EXPECT_LT(chunk_means[1], chunk_means[0]) << r.err;

    // The output is a whole model that runs.
    r = run_env({ "show", "s.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Architecture:  qwen2\n")) << r.out;
    // Generating a few tokens needs the tensors and the tokenizer to load, which "show" alone does
    // not prove. Only the exit status is checked, since the text of so briefly trained a model is
    // not predictable.
    r = run_env({ "run", "s.gguf", "the quick", "-n", "4", "--temp", "0" });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Checks that each refusal comes as a plain exit 1 with its reason, and not as a crash inside
// ggml: an abort would end the child by a signal and give another status.
TEST_F(PelloqTrain, WholeModelRoadsRefuseWhatTheyCannotTrain) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    // Silences llama.cpp in the test's own process, where the quantizing below runs. The pelloq
    // runs are separate processes, so the stderr they are checked by is not affected.
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = LLAMA_FTYPE_MOSTLY_F16;
    // Writes an F16 copy of the model into home; llama_model_quantize returns 0 on success. An
    // ASSERT, as the last case would otherwise fail for lack of its model and not for the weight
    // type.
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), (home / "f16.gguf").c_str(), &qp), 0u);
    const std::string moe = fixtures::model_path("moe");
    // err is a part of the expected message. It stops before details such as the rest of a tensor
    // name, so the cases do not depend on which tensor is found first.
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    const tc cases[] = {
        // ggml has no backward pass for the expert routing: refused, never an abort.
        { { "train-full", moe, "--data", "data.txt", "--seq-len", "32", "--output", "o.gguf" },
          "train-full: the model has expert layers (blk.0.ffn_" },
        // The recurrent layers' ops have none either: found in the model's graph before training.
        { { "train-full", f32_model("hybrid"), "--data", "data.txt", "--seq-len", "16", "--output", "o.gguf" },
          "train-full: the model's graph has " },
        // Every weight is trained: F16 token embeddings are named, never left as they are.
        { { "train-full", fixtures::model_path("dense"), "--data", "data.txt", "--seq-len", "16", "--output",
            "o.gguf" },
          "train-full: full training needs F32 weights, and token_embd.weight (f16) is not F32" },
        { { "train", moe, "--data", "data.txt", "--from-scratch", "--seq-len", "32", "--output", "o.gguf" },
          "chunked: training from scratch trains the whole model: the model has expert layers" },
        { { "train", "f16.gguf", "--data", "data.txt", "--from-scratch", "--seq-len", "16", "--output", "o.gguf" },
          "chunked: training from scratch trains the whole model: full training needs F32 weights, and " },
    };
    for (const tc & c : cases) {
        const run_result r = run_env(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(has(r.err, "Training complete!")) << r.err;
        // All cases share the output name, so the check has to follow each run: a file left by one
        // case is then reported against that case.
        EXPECT_FALSE(exists(home / "o.gguf"));
    }
}

// Opening a FIFO for reading normally blocks until some process opens it for writing. A command
// that opened the data before looking at its type would therefore hang here instead of failing a
// check.
TEST_F(PelloqTrain, DataMustBeARegularFile) {
    // A FIFO nobody writes to, and a folder: refused at once, before any
    // model is loaded.
    ASSERT_EQ(mkfifo((home / "fifo").c_str(), 0644), 0);
    make_dirs(home / "folder");
    const std::string dense = fixtures::model_path("dense");
    for (const std::string data : { "fifo", "folder" }) {
        // Four command lines for each of the two names, eight runs: the validator, two roads of
        // train, and train-full must give the same words for the same bad input.
        for (const std::vector<std::string> & args :
             std::vector<std::vector<std::string>>{ { "train", "validate", "--data", data },
                                                    { "train", dense, "--data", data, "--forward-only" },
                                                    { "train", dense, "--data", data, "--chunked" },
                                                    { "train-full", dense, "--data", data } }) {
            const run_result r = run_env(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << " " << data << "\n" << r.err;
            EXPECT_TRUE(has(r.err, "Error: cannot open " + data + "\n  not a regular file\n")) << r.err;
        }
    }
    // In service mode the trainer reads the file itself.
    const service_run s = run_service("{\"command\":\"train\",\"model\":\"" + dense + "\",\"data\":\"" +
                                      (home / "fifo") + "\",\"seq_len\":32,\"rank\":4,\"max_steps\":2}\n");
    EXPECT_EQ(s.status, 1);
    // Service mode reports errors as JSON on one line, so only the reason is compared, not the
    // two-line form of the command line.
    EXPECT_TRUE(has(s.err, "not a regular file")) << s.err;
}

// Runs the commands with missing or wrong arguments and compares the exit code and a part of
// stderr. Usage and argument errors end with 1, while a model that is found but cannot be loaded
// ends with 3. The successful validation is in the table too, as its report also goes to stderr.
TEST_F(PelloqTrain, CommandErrorsAndValidation) {
    // Three lines, the empty one counted, and 16 bytes in all: 16 / 1024 is about 0.016, which the
    // report rounds to "0.0 KB". The grow cases also name this file as their model, because it
    // exists and so gets them past the model lookup to the later checks.
    write_text(home / "data.txt", "one line\n\nthree\n");
    // Exists but lacks the GGUF signature, so it separates "failed to load" (exit 3) from "Model
    // not found" (exit 1).
    write_text(home / "junk.gguf", "not a model");
    struct tc {
        std::vector<std::string> args;
        int                      status;
        std::string              err;
    };
    const tc cases[] = {
        { { "train" },
          1,
          "Usage: pelloq train <model> --data <file> [options]\n       pelloq train validate --data <file>\n" },
        { { "train", "m" }, 1, "  -ngl <n>            GPU layers (default: auto)\n" },
        { { "train", "validate" }, 1, "Usage: pelloq train <model>" },
        { { "train", "validate", "--data", "data.txt" },
          0,
          "Validating training data: data.txt\n  Lines:  3\n  Size:   0.0 KB\n"
          "  Status: OK (plain text, ready for training)\n" },
        { { "train", "validate", "--data", "nope.txt" }, 1, "Error: cannot open nope.txt\n" },
        { { "train", "nosuchmodel", "--data", "data.txt" }, 1, "Model not found: nosuchmodel\n" },
        { { "train", "junk.gguf", "--data", "data.txt" },
          3,
          "Error: failed to load model: junk.gguf\n"
          "  Cause: it is not a GGUF file (it does not begin with the GGUF signature)\n" },
        { { "train-full" }, 1, "  --seq-len <n>       Sequence length (default: 512)\n" },
        { { "train-full", "nosuchmodel", "--data", "data.txt" }, 1, "Model not found: nosuchmodel\n" },
        { { "grow" },
          1,
          "Usage: pelloq grow <model> --add-expert --source-expert <id> [--output <path>] [--domain <name>]\n" },
        { { "grow", "data.txt", "--source-expert", "2" }, 1, "Error: --add-expert is required\n" },
        { { "grow", "data.txt", "--add-expert", "--source-expert", "-1" },
          1,
          "Error: --source-expert <id> is required\n" },
        { { "grow", "nosuchmodel", "--add-expert", "--source-expert", "1" }, 1, "Model not found: nosuchmodel\n" },
        { { "grow", "data.txt", "--add-expert", "--source-expert", "1" }, 1, "cannot read data.txt as a GGUF model" },
    };
    for (const tc & c : cases) {
        const run_result r = run_env(c.args);
        // The first argument is the same in many rows, so the failure text adds the number of
        // arguments to help find the row.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size() << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
    }
}

// Covers both outcomes of train-full: an F32 model gives a complete model file, and an F16 one is
// refused before its default output appears.
TEST_F(PelloqTrain, FullTrainingWritesAModelAndRefusesF16) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    run_result r = run_env({ "train-full", f32_model("dense"), "--data", "data.txt", "--seq-len", "16", "--lr", "1e-3",
                             "--output", "trained.gguf" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "train-full: saved the trained model to trained.gguf\n")) << r.err;
    // The run must print no notice that something was left untrained, since full training is meant
    // to reach every weight of this model.
    EXPECT_FALSE(has(r.err, "is not trained")) << r.err;
    r = run_env({ "show", home / "trained.gguf" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Architecture:  qwen2\n")) << r.out;
    // The context length is metadata, not a weight; finding 4096 again shows that the header was
    // carried into the written model.
    EXPECT_TRUE(has(r.out, "Context:       4096 tokens\n")) << r.out;

    // The default output name, and an F16 model refused before any training.
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = LLAMA_FTYPE_MOSTLY_F16;
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), (home / "f16.gguf").c_str(), &qp), 0u);
    // No --output here, so the file that must not appear is the default one, model_trained.gguf.
    r = run_env({ "train-full", "f16.gguf", "--data", "data.txt", "--seq-len", "16" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "full training needs F32 weights")) << r.err;
    EXPECT_FALSE(exists(home / "model_trained.gguf"));
}

TEST_F(PelloqTrain, FailingSavesLeaveTheFileThatWasThere) {
    // Each road's output cannot be written whole under a file-size limit:
    // exit 1 with the reason, the file already at --output byte for byte as
    // it was, no temporary left beside it.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    const std::string f32   = f32_model("dense");
    struct tc {
        std::vector<std::string> args;
        // The limit must lie below the size of the file being saved for the write to fail: 8
        // blocks are 4096 bytes against an adapter of about 9 KB, and 20000 blocks are about 10 MB
        // against a model of 85 MB.
        int                      blocks;  // of 512 bytes: the adapters are about 9 KB, the models 85 MB
        std::string              err;
    };
    // Each row takes another road to its save, and the prefix of the message tells which one
    // failed. The combined road from scratch saves its warm-up first, so there the failure names
    // o.gguf.phase1 and not o.gguf.
    const tc cases[] = {
        { { "train", dense, "--forward-only", "--rank", "4" }, 8, "failed to write the adapter to o.gguf: " },
        { { "train", dense, "--rank", "4" }, 8, "combined: cannot write the adapter to o.gguf: " },
        { { "train", dense, "--chunks", "2", "--rank", "4" }, 8, "chunked: cannot write the adapter to o.gguf: " },
        { { "train", dense, "--from-scratch", "--combined", "--warmup-steps", "1", "--rank", "4" },
          8,
          "combined: cannot write the adapter to o.gguf.phase1: " },
        { { "train-full", f32 }, 20000, "train-full: cannot write o.gguf: " },
        { { "train", f32, "--from-scratch", "--chunks", "2" }, 20000, "chunked: cannot write o.gguf: " },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--lr", "1e-3" });
        // The common ending is the text that a failed commit of output_file gives for EFBIG, so
        // every road must pass that reason on and not replace it with one of its own.
        expect_failed_run(args, c.blocks, c.err + "writing failed: File too large\n");
    }
}

TEST_F(PelloqTrain, LearningRatesOutsideTheRangeAreRefusedBeforeLoading) {
    write_text(home / "data.txt", std::string(k_text) + k_text);
    for (const std::string command : { "train", "train-full" }) {
        // 1e-60 is above 0 as a double but below the smallest float, about 1.4e-45, so it becomes
        // 0 when narrowed. It must be refused like a plain 0, not accepted and then train nothing.
        for (const std::string lr : { "0", "-1", "nan", "inf", "-inf", "1e-60" }) {
            const run_result r = run_env(
                { command, fixtures::model_path("dense"), "--data", "data.txt", "--lr", lr, "--output", "o.gguf" });
            EXPECT_EQ(r.status, 1) << command << " " << lr << "\n" << r.err;
            // What is no number at all the option reader refuses; a number
            // out of range the trainer's own check.
            const bool number = lr != "nan" && lr != "inf" && lr != "-inf";
            // For a number out of range the expected text stops at "(it is", because the way the
            // value is printed there is not fixed. For the other three the option is quoted
            // exactly as typed.
            EXPECT_TRUE(has(r.err, number ? "Error: --lr must be a finite number above 0 (it is "
                                          : "Invalid --lr: " + lr + " (expected a finite number)"))
                << r.err;
            // llama.cpp logs lines with this name while it loads a model, so their absence shows
            // that the refusal came first.
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << lr << ": the model was loaded";
            EXPECT_FALSE(exists(home / "o.gguf"));
        }
    }
}

// 1e30 passes the range check, being finite and below the float maximum of about 3.4e38, so the
// failure has to be caught from the loss during training. Each road has its own check, hence one
// row per road.
TEST_F(PelloqTrain, ALossThatTurnsNaNStopsTrainingAndWritesNothing) {
    // A learning rate of 1e30 is a number above 0; after a step or two the
    // weights are so large that the loss is infinite or NaN.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    const std::string f32   = f32_model("dense");
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    const tc cases[] = {
        { { "train", dense, "--forward-only", "--rank", "4" }, "train: the loss is not finite (" },
        { { "train", dense, "--rank", "4" }, "combined: the loss is not finite (" },
        { { "train", dense, "--chunks", "2", "--rank", "4" }, "chunked: the loss is not finite (" },
        { { "train-full", f32 }, "train-full: the loss is not finite (" },
        { { "train", f32, "--from-scratch", "--chunks", "2" }, "chunked: the loss is not finite: training stopped" },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--lr", "1e30" });
        // The block count is 0 because the failure wanted here is the loss, not a write that hits
        // a size limit.
        expect_failed_run(args, 0, c.err);
    }
}

TEST_F(PelloqTrain, OutputsAreCheckedBeforeTraining) {
    // Refused before the model is loaded, never waited on (a FIFO with no
    // reader would block the save for ever).
    write_text(home / "data.txt", std::string(k_text) + k_text);
    ASSERT_EQ(mkfifo((home / "fifo").c_str(), 0644), 0);
    make_dirs(home / "folder");
    const std::string dense = fixtures::model_path("dense");
    struct tc {
        std::string output, why;
    };
    // The reasons are the ones output_path_problem gives, plus two that need the other arguments:
    // the output may be neither the training data nor the model. In the third row "missing" is the
    // name of the folder, not a remark.
    const tc cases[] = {
        { "fifo", "it is not a regular file" },
        { "folder", "it is a folder" },
        { "missing/o.gguf", "its folder missing: No such file or directory" },
        { "data.txt", "it is the training data" },
        { dense, "it is the model being trained" },
    };
    for (const std::string command : { "train", "train-full" }) {
        for (const tc & c : cases) {
            const run_result r = run_env({ command, dense, "--data", "data.txt", "--output", c.output });
            EXPECT_EQ(r.status, 1) << command << " " << c.output << "\n" << r.err;
            EXPECT_TRUE(has(r.err, "Error: cannot write " + c.output + "\n  " + c.why + "\n")) << r.err;
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << c.output << ": the model was loaded";
        }
    }
    // The warm-up's file beside the output, on the road that writes one.
    ASSERT_EQ(mkfifo((home / "a.gguf.phase1").c_str(), 0644), 0);
    // a.gguf itself is a usable name; only the derived a.gguf.phase1 is blocked. The refusal
    // therefore shows that both names are checked before training, not just the one the user
    // typed.
    const run_result r =
        run_env({ "train", dense, "--data", "data.txt", "--from-scratch", "--combined", "--output", "a.gguf" });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Error: cannot write a.gguf.phase1\n  it is not a regular file\n")) << r.err;
    // data.txt was named as the output twice above, once per command, and must still hold its
    // text.
    EXPECT_EQ(read_text(home / "data.txt"), std::string(k_text) + k_text);
}

TEST_F(PelloqTrain, SeqLenAndRankAreBoundByTheModelBeforeAllocating) {
    // The sizes that took gigabytes are refused after the model's header is
    // known and before its training context is made.
    write_text(home / "data.txt", std::string(k_text) + k_text);
    const std::string dense = fixtures::model_path("dense");
    struct tc {
        std::vector<std::string> args;
        std::string              err;
    };
    // 2147483647 is the largest 32-bit signed int, so it still parses as a length and has to be
    // caught by comparing it with the model. Rank 33 is the first value above the limit of 32,
    // which catches a bound that is off by one; 32 itself is the default rank and trains in the
    // first test.
    const tc cases[] = {
        { { "train", dense, "--seq-len", "2147483647" },
          "Error: --seq-len 2147483647 is longer than the model's context (4096 tokens)\n" },
        { { "train-full", f32_model("dense"), "--seq-len", "2147483647" },
          "Error: --seq-len 2147483647 is longer than the model's context (4096 tokens)\n" },
        { { "train", dense, "--rank", "1000000" },
          "Error: --rank 1000000 is larger than the model's adapted weights allow (at most 32)\n" },
        { { "train", dense, "--chunks", "2", "--rank", "33" },
          "Error: --rank 33 is larger than the model's adapted weights allow (at most 32)\n" },
    };
    for (const tc & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "--data", "data.txt", "--output", "o.gguf" });
        const run_result r = run_env(args);
        EXPECT_EQ(r.status, 1) << c.args[2] << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.err << "\n--- in ---\n" << r.err;
        // Loading the model is allowed here, unlike in the tests above, because the limits come
        // from it. What must be absent is the log of a context being created, where the memory for
        // such a length would be taken.
        EXPECT_FALSE(has(r.err, "llama_context")) << "a context was made";
        EXPECT_FALSE(exists(home / "o.gguf"));
    }
}

TEST_F(PelloqTrain, TrainRefusesWhatValidateRefusesInTheSameWords) {
    std::string random_bytes;
    uint32_t    x = 12345;
    for (int i = 0; i < 4096; ++i) {
        // A linear congruential generator with a fixed seed, so the bytes are the same on every
        // run; unsigned arithmetic wraps without undefined behaviour. The top byte is used because
        // the low bits of such a generator repeat after short periods. The first step gives
        // 3554416254, whose top byte is 211 (0xd3).
        x = x * 1103515245u + 12345u;
        random_bytes += (char) (x >> 24);
    }
    struct tc {
        std::string name, bytes, why;
    };
    // For the random bytes only "it is not " is expected, which fits both a NUL byte and invalid
    // UTF-8, whichever is met first. In latin1.txt the byte 0xef at index 2 opens a three-byte
    // sequence in UTF-8, but "v" cannot continue it, so the error is placed at byte 2.
    const tc cases[] = {
        { "empty.txt", "", "it is empty" },
        { "blank.txt", "\n\n\n", "it holds no text: every line is empty" },
        { "nul.bin", std::string(4096, '\0'), "it is not text: it holds a NUL byte (at byte 0)" },
        { "random.bin", random_bytes, "it is not " },
        { "latin1.txt", "na\xefve text\n", "it is not UTF-8 text: invalid UTF-8 at byte 2" },
    };
    for (const tc & c : cases) {
        write_text(home / c.name, c.bytes);
        // Built once per case and used for validate, train and train-full alike, so a change of
        // wording in just one of them fails the test.
        const std::string refusal = "Error: cannot train on " + c.name + "\n  " + c.why;
        run_result        r       = run_env({ "train", "validate", "--data", c.name });
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(has(r.err, refusal)) << refusal << "\n--- in ---\n" << r.err;
        EXPECT_FALSE(has(r.err, "Status: OK")) << r.err;
        // validate needs no model, but these two are given one that exists, so the data is the
        // only thing left to refuse; the log check below shows that it is refused before the model
        // is read.
        for (const std::string command : { "train", "train-full" }) {
            r = run_env({ command, fixtures::model_path("dense"), "--data", c.name, "--output", "o.gguf" });
            EXPECT_EQ(r.status, 1) << command << " " << c.name;
            EXPECT_TRUE(has(r.err, refusal)) << refusal << "\n--- in ---\n" << r.err;
            EXPECT_FALSE(has(r.err, "llama_model_load")) << command << " " << c.name << ": the model was loaded";
        }
    }
}
