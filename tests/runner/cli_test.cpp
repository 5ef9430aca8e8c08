// The option loop: value rules, positional model and prompt, and the fields
// the run engine receives.
#include "cli.h"
#include "commands.h"
#include "orvex_hw.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// parse_options reports through two channels, a returned status and options filled by reference;
// this pairs them so that a test can check the status before it relies on any field.
struct parsed {
    parse_status status;
    cli_options  o;
};

// Runs the option loop on words that leave out the program name. Some options write to
// process-wide variables rather than to cli_options, so those three are put back to their initial
// state first; otherwise a --debug or --top-p from one row would still be set in the next. The
// vector is taken by value, so inserting "pelloq" leaves the caller's row as it was.
parsed parse(std::vector<std::string> words) {
    sampling_settings = sampling_settings_t{};
    offload_flags     = offload_flags_t{};
    g_orvex_debug     = false;
    words.insert(words.begin(), "pelloq");
    // The pointers refer to the strings held in words, so they are collected only after the
    // insert, which may move the strings. No null pointer closes the array: the count passed along
    // is its only bound.
    std::vector<const char *> argv;
    for (const auto & w : words) {
        argv.push_back(w.c_str());
    }
    parsed p;
    p.status = parse_options((int) argv.size(), argv.data(), p.o);
    return p;
}

// Builds an argument array that borrows its text: the strings must outlive the result and stay
// unchanged while it is in use. Unlike parse(), it adds no program name and resets no process-wide
// settings.
std::vector<const char *> argv_of(const std::vector<std::string> & words) {
    std::vector<const char *> v;
    for (const auto & w : words) {
        v.push_back(w.c_str());
    }
    return v;
}

}  // namespace

// Each row pairs a command line with its own check, because the rows look at different fields. A
// row gives only the words after the program name; parse() supplies that.
TEST(OptionLoop, PositionalWordsAndValues) {
    struct row {
        std::vector<std::string>                 args;
        std::function<void(const cli_options &)> check;
    };
    // Some rows pin values that do not come out as typed: --ctx-extended 2000000 is lowered to
    // 1048576 (2 to the power 20), while -1 is kept. Others pin input that is accepted without
    // effect, such as --or 5 and --or 5:, which name a layer but no experts and so add no
    // override.
    const std::vector<row> rows = {
        // the prompt runs up to the next word that starts with '-'
        { { "run", "m", "hello", "world", "--temp", "0.2", "more" },
          [](const cli_options & o) {
              // "run" is taken as the command and "m" as the model; "hello" opens the prompt and
              // "world" joins it with one space. "--temp" closes the prompt, so "more" is not
              // added to it although it is no option either.
              EXPECT_EQ(o.model, "m");
              EXPECT_EQ(o.prompt, "hello world");
              EXPECT_FLOAT_EQ(o.temperature, 0.2f);
          } },
        // an empty word becomes the prompt and the next word is joined to it
        { { "run", "m", "", "x" }, [](const cli_options & o) { EXPECT_EQ(o.prompt, " x"); } },
        // words that are no options are positional
        { { "run", "m", "--lora", "a.gguf" }, [](const cli_options & o) { EXPECT_EQ(o.prompt, "--lora a.gguf"); } },
        // the ends of the ranges are taken
        { { "run", "-n", "-5", "-c", "0", "--port", "0", "--temp", "0", "--top-p", "1", "--chunks", "0" },
          [](const cli_options & o) {
              // The word after a value option is taken as its value even when it starts with '-',
              // so -5 is not mistaken for an option here.
              EXPECT_EQ(o.n_predict, -5);
              EXPECT_EQ(o.n_ctx, 0);
              EXPECT_EQ(o.port, 0);
              EXPECT_FLOAT_EQ(o.temperature, 0.0f);
              // --top-p is stored in the process-wide sampling_settings, not in cli_options. An
              // exact comparison is enough, since 1 has an exact float representation.
              EXPECT_EQ(sampling_settings.top_p, 1.0f);
              EXPECT_EQ(o.chunks, 0);
              // chunked records that the option was given and chunks holds its number, so a count
              // of 0 still turns chunked on.
              EXPECT_TRUE(o.chunked);
          } },
        { { "run", "-n", "2147483647", "-c", "+2147483647", "--port", "65535", "--seed", "4294967295", "--rank", "1",
            "--lr", "-1e-3", "--temp", "2.5e0", "-ngl", "-1", "--draft-skip", "0:0" },
          [](const cli_options & o) {
              // INT32_MAX is the last value accepted for -n and -c; the next test refuses
              // 2147483648. The value for -c also shows that a leading plus sign is allowed.
              EXPECT_EQ(o.n_predict, INT32_MAX);
              EXPECT_EQ(o.n_ctx, INT32_MAX);
              EXPECT_EQ(o.port, 65535);
              // The largest accepted seed is 2 to the power 32 minus 1, which a signed 32-bit
              // field could not hold.
              EXPECT_EQ(o.seed, 4294967295);
              EXPECT_EQ(o.rank, 1);
              EXPECT_FLOAT_EQ(o.lr, -1e-3f);  // the trainers refuse it, with their own message
              EXPECT_FLOAT_EQ(o.temperature, 2.5f);
              // -1 is an accepted value and also the default, so the number alone cannot tell
              // whether -ngl was given. Only n_gpu_layers_given can: it is true here and false in
              // the row with a bare "run".
              EXPECT_EQ(o.n_gpu_layers, -1);
              EXPECT_TRUE(o.n_gpu_layers_given);
          } },
        { { "run", "-ngl", "5", "--xb", "3" },
          [](const cli_options & o) {
              EXPECT_EQ(o.n_gpu_layers, 5);
              EXPECT_TRUE(o.n_gpu_layers_given);
              EXPECT_EQ(o.offload_budget, 3);
              EXPECT_TRUE(o.offload_budget_given);
          } },
        { { "run" },
          [](const cli_options & o) {
              // With no options at all, these are the defaults. A changed default has to be
              // changed here too.
              EXPECT_FALSE(o.n_gpu_layers_given);
              EXPECT_EQ(o.n_gpu_layers, -1);
              EXPECT_EQ(o.port, 11434);
              EXPECT_EQ(o.quant, "q4_k_m");
          } },
        { { "run", "--or", "5", "--or", "5:" }, [](const cli_options & o) { EXPECT_TRUE(o.layer_overrides.empty()); } },
        { { "run", "--or", "7:1,,3,", "--or", "2:4" },
          [](const cli_options & o) {
              // The size is asserted, not just expected, because the lines below index the vector
              // and would read past its end if an override were missing. The two --or options add
              // up, in the order given, instead of the last one winning.
              ASSERT_EQ(o.layer_overrides.size(), 2u);
              EXPECT_EQ(o.layer_overrides[0].layer, 7);
              // "7:1,,3," splits into 1, an empty element and 3. The empty element counts as 0,
              // while the comma at the very end adds nothing, which gives { 1, 0, 3 }.
              EXPECT_EQ(o.layer_overrides[0].experts, (std::vector<int32_t>{ 1, 0, 3 }));
              EXPECT_EQ(o.layer_overrides[1].layer, 2);
              EXPECT_EQ(o.layer_overrides[1].experts, (std::vector<int32_t>{ 4 }));
          } },
        { { "run", "--draft-skip", "3" },
          [](const cli_options & o) {
              // Without a colon the number goes to the drafts and the experts stay at 0; the row
              // after this one gives both halves as 3:2.
              EXPECT_EQ(o.draft_skip_drafts, 3);
              EXPECT_EQ(o.draft_skip_experts, 0);
          } },
        { { "run", "--draft-skip", "3:2" },
          [](const cli_options & o) {
              EXPECT_EQ(o.draft_skip_drafts, 3);
              EXPECT_EQ(o.draft_skip_experts, 2);
          } },
        { { "run", "--seed", "7" }, [](const cli_options & o) { EXPECT_EQ(o.seed, 7); } },
        { { "run", "--ctx-extended", "2000000" }, [](const cli_options & o) { EXPECT_EQ(o.ctx_extended, 1048576); } },
        { { "run", "--ctx-extended", "-1" }, [](const cli_options & o) { EXPECT_EQ(o.ctx_extended, -1); } },
        { { "train", "--chunks", "4" },
          [](const cli_options & o) {
              EXPECT_TRUE(o.chunked);
              EXPECT_EQ(o.chunks, 4);
          } },
        // --draft-gpu-layers takes its value and changes nothing
        { { "run", "--draft-gpu-layers", "9", "m" },
          [](const cli_options & o) {
              // Had 9 not been consumed as the option's value, it would have been the first word
              // after the command and so become the model in place of "m".
              EXPECT_EQ(o.model, "m");
              EXPECT_EQ(o.draft_n, 4);
          } },
        // the last occurrence wins
        { { "run", "--no-flash-attn", "--port", "1", "--port", "2" },
          [](const cli_options & o) {
              EXPECT_FALSE(o.flash_attn);
              EXPECT_EQ(o.port, 2);
          } },
        { { "run", "m", "a", "b", "--json", "c", "d" },
          [](const cli_options & o) {
              // An option in between ends the prompt for good: "c" and "d" follow --json, which
              // takes no value, and still do not resume it.
              EXPECT_EQ(o.prompt, "a b");
              EXPECT_TRUE(o.json);
          } },
    };
    for (const row & r : rows) {
        std::string label;
        for (const auto & a : r.args) {
            label += "[" + a + "]";
        }
        // The brackets around each word keep empty words and inner spaces visible when a failure
        // prints the row.
        SCOPED_TRACE(label);
        const parsed p = parse(r.args);
        // A row that does not parse ends the whole test here, since its check would then read
        // options that were only partly filled.
        ASSERT_EQ(p.status, parse_status::ok);
        r.check(p.o);
    }
}

// Every number is read whole and checked against its range; a value option
// without its value is refused too. Each refusal is one line naming the
// option and the value, and nothing after it is parsed.
TEST(OptionLoop, NumbersAreReadWholeAndInRange) {
    // err is the complete text expected on standard error, newline included, so an extra message
    // fails the row just as a wrong one does.
    struct row {
        std::vector<std::string> args;
        std::string              err;
    };
    // Shared endings of the messages: "whole" is the full signed 32-bit range and "count" the same
    // range from 0 up.
    const std::string      whole = "a whole number from -2147483648 to 2147483647)\n";
    const std::string      count = "a whole number from 0 to 2147483647)\n";
    // The two long -n values fail at different widths: 99999999999 fits 64 bits but not 32, and
    // the 23-digit one fits neither, yet both get the same message with the text as typed. " 12"
    // is refused for its leading space. For --lr, 1e39 is finite as a double but beyond the
    // largest float, about 3.4e38, so it is refused like inf.
    const std::vector<row> rows  = {
         { { "run", "m", "hi", "-n", "abc" }, "Invalid -n: abc (expected " + whole },
         { { "run", "m", "hi", "-n" }, "Missing value for -n\n" },
         { { "run", "m", "-n", "99999999999" }, "Invalid -n: 99999999999 (expected " + whole },
         { { "run", "m", "-n", "99999999999999999999999" }, "Invalid -n: 99999999999999999999999 (expected " + whole },
         { { "run", "m", "-n", "12x" }, "Invalid -n: 12x (expected " + whole },
         { { "run", "m", "-n", " 12" }, "Invalid -n:  12 (expected " + whole },
         { { "run", "m", "-n", "" }, "Invalid -n:  (expected " + whole },
         { { "run", "m", "-n", "1.5" }, "Invalid -n: 1.5 (expected " + whole },
         { { "run", "m", "-c", "-1" }, "Invalid -c: -1 (expected " + count },
         { { "run", "m", "-c", "2147483648" }, "Invalid -c: 2147483648 (expected " + count },
         { { "serve", "--port", "abc" }, "Invalid --port: abc (expected a whole number from 0 to 65535)\n" },
         { { "serve", "--port", "99999" }, "Invalid --port: 99999 (expected a whole number from 0 to 65535)\n" },
         { { "serve", "--port", "-1" }, "Invalid --port: -1 (expected a whole number from 0 to 65535)\n" },
         { { "train", "m", "--rank", "0" }, "Invalid --rank: 0 (expected a whole number from 1 to 2147483647)\n" },
         { { "train", "m", "--epochs", "-5" }, "Invalid --epochs: -5 (expected a whole number from 1 to 2147483647)\n" },
         { { "train", "m", "--seq-len", "0" }, "Invalid --seq-len: 0 (expected a whole number from 1 to 2147483647)\n" },
         { { "train", "m", "--chunks", "-1" }, "Invalid --chunks: -1 (expected " + count },
         { { "train", "m", "--lr", "abc" }, "Invalid --lr: abc (expected a finite number)\n" },
         { { "train", "m", "--lr", "nan" }, "Invalid --lr: nan (expected a finite number)\n" },
         { { "train", "m", "--lr", "inf" }, "Invalid --lr: inf (expected a finite number)\n" },
         { { "train", "m", "--lr", "1e39" }, "Invalid --lr: 1e39 (expected a finite number)\n" },
         { { "train", "m", "--lr" }, "Missing value for --lr\n" },
         { { "run", "m", "--temp", "nan" }, "Invalid --temp: nan (expected a finite number of at least 0)\n" },
         { { "run", "m", "--temp", "-1" }, "Invalid --temp: -1 (expected a finite number of at least 0)\n" },
         { { "run", "m", "--temp", "0.5x" }, "Invalid --temp: 0.5x (expected a finite number of at least 0)\n" },
         { { "run", "m", "--top-p", "1.5" }, "Invalid --top-p: 1.5 (expected a finite number from 0 to 1)\n" },
         { { "run", "m", "--top-k", "-1" }, "Invalid --top-k: -1 (expected " + count },
         { { "run", "m", "--seed", "4294967296" },
           "Invalid --seed: 4294967296 (expected a whole number of at most 4294967295)\n" },
         { { "run", "m", "-ngl", "-2" }, "Invalid -ngl: -2 (expected a whole number from -1 to 2147483647)\n" },
         { { "serve", "--ctx-extended", "-2" },
           "Invalid --ctx-extended: -2 (expected a whole number from -1 to 2147483647)\n" },
         { { "run", "m", "--or", "x:1" },
           "Invalid --or: x:1 (expected L or L:e1,e2,..., whole numbers from 0 to 2147483647)\n" },
         { { "run", "m", "--or", "3:1,x" },
           "Invalid --or: 3:1,x (expected L or L:e1,e2,..., whole numbers from 0 to 2147483647)\n" },
         { { "run", "m", "--draft-skip", "3:-1" },
           "Invalid --draft-skip: 3:-1 (expected D or D:E, whole numbers from 0 to 2147483647)\n" },
         { { "run", "m", "--draft-gpu-layers" }, "Missing value for --draft-gpu-layers\n" },
         { { "run", "--temp" }, "Missing value for --temp\n" },
         { { "run", "m", "--data" }, "Missing value for --data\n" },
         // the first refusal ends the loop: a help word after it is not reached
         { { "run", "m", "-n", "x", "-h" }, "Invalid -n: x (expected " + whole },
    };
    for (const row & r : rows) {
        std::string label;
        for (const auto & a : r.args) {
            label += "[" + a + "]";
        }
        SCOPED_TRACE(label);
        // The capture has to start before parse() and is ended by GetCapturedStderr(), so each row
        // sees only its own output. GoogleTest does not allow a second capture while one is still
        // open.
        testing::internal::CaptureStderr();
        const parsed p = parse(r.args);
        // Both checks are expectations, not assertions, so one failing row does not hide the
        // results of the rows after it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(p.status, parse_status::error);
    }
}

// These options end up in sampling_settings, offload_flags and g_orvex_debug, so the checks read
// those variables and not the returned options.
TEST(OptionLoop, ProcessWideSettings) {
    parsed p = parse({ "run", "--top-k", "7", "--top-p", "0.5", "--min-p", "0.1", "--presence-penalty", "0",
                       "--frequency-penalty", "0.25", "--debug", "--cpu-offload", "--mode", "standard" });
    ASSERT_EQ(p.status, parse_status::ok);
    EXPECT_EQ(sampling_settings.top_k, 7);
    EXPECT_FLOAT_EQ(sampling_settings.top_p, 0.5f);
    EXPECT_FLOAT_EQ(sampling_settings.min_p, 0.1f);
    EXPECT_FLOAT_EQ(sampling_settings.presence_penalty, 0.0f);
    EXPECT_FLOAT_EQ(sampling_settings.frequency_penalty, 0.25f);
    EXPECT_TRUE(g_orvex_debug);
    EXPECT_EQ(offload_flags.cpu_offload, 1);  // standard keeps it
    EXPECT_EQ(offload_flags.cpu_moe_mode, 0);

    // parse() clears the flags first, so nothing is left over from the command line above: the
    // four values come from --mode cpu_moe and --force-offload together.
    p = parse({ "run", "--mode", "cpu_moe", "--force-offload" });
    EXPECT_EQ(offload_flags.cpu_moe_mode, 1);
    EXPECT_EQ(offload_flags.cpu_offload, 1);
    EXPECT_EQ(offload_flags.flat, 1);
    EXPECT_EQ(offload_flags.force_offload, 1);
}

// A negative seed is replaced by the current time in seconds. The clock is read before parsing,
// which makes it a lower bound; equality would fail whenever a second passes in between. A stored
// -5 would fail the comparison.
TEST(OptionLoop, NegativeSeedTakesTheTime) {
    const int64_t before = (int64_t) time(nullptr);
    const parsed  p      = parse({ "run", "--seed", "-5" });
    EXPECT_GE(p.o.seed, before);
}

// Whichever comes first decides the result. In the second case --help stops the loop before the
// bad --mode value is looked at; further down, the bad --offload-mode value stops it before -h is
// reached.
TEST(OptionLoop, HelpAndBadValuesEndTheLoop) {
    EXPECT_EQ(parse({ "version", "-h" }).status, parse_status::help);
    EXPECT_EQ(parse({ "run", "m", "--help", "--mode", "x" }).status, parse_status::help);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({ "info", "--mode", "x" }).status, parse_status::error);
    // For --mode only the presence of the refused value is checked, so its wording may change
    // freely; the --offload-mode message below is compared in full.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("x"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({ "run", "--offload-mode", "eager", "-h" }).status, parse_status::error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown --offload-mode: eager\n");
    EXPECT_TRUE(parse({ "run", "--offload-mode", "speculative" }).o.offload_speculative);
}

// make_run_options carries the parsed fields over to the structure the engine takes. interactive
// is derived, not copied: it is true when no prompt was given and false as soon as one word such
// as "hi" follows the model.
TEST(RunOptions, FilledFromTheOptions) {
    const parsed p = parse({ "run", "m", "--seed", "9", "--ds", "3", "--draft", "d", "--json" });
    run_options  r = make_run_options(p.o);
    EXPECT_EQ(r.model, "m");
    EXPECT_TRUE(r.interactive);
    EXPECT_EQ(r.ds, 3);
    EXPECT_EQ(r.draft, "d");
    EXPECT_TRUE(r.json);
    EXPECT_EQ(r.seed, 9u);
    EXPECT_FALSE(make_run_options(parse({ "run", "m", "hi" }).o).interactive);
}

// In this form the model stands where the option loop expects the command, so the loop takes the
// word after it as the model. bare_model_prompt therefore needs the arguments as well as the
// parsed options. With two plain words after "-n 5" the option drops out and "hi there" is left;
// with one, the words are kept as typed, "-n 5 hi".
TEST(BareModelForm, PromptFromTheWordsAfterTheModel) {
    struct row {
        std::vector<std::string> words;  // after "pelloq"
        std::string              prompt;
    };
    const std::vector<row> rows = {
        { { "m" }, "" },
        { { "m", "hello" }, "hello" },
        { { "m", "hello", "world" }, "hello world" },
        { { "m", "--json" }, "--json" },
        { { "m", "-n", "5", "hi", "there" }, "hi there" },
        { { "m", "-n", "5", "hi" }, "-n 5 hi" },
    };
    for (const row & r : rows) {
        // The rows all start with "m", so the second word, where there is one, tells more about
        // the failing row.
        SCOPED_TRACE(r.words.size() > 1 ? r.words[1] : r.words[0]);
        std::vector<std::string> words = r.words;
        // parse() cannot be used here, because its argument array is gone when it returns and
        // bare_model_prompt reads the same array again. The program name goes in before argv_of
        // takes its pointers, since the insert may move the strings.
        words.insert(words.begin(), "pelloq");
        const auto  argv = argv_of(words);
        cli_options o;
        ASSERT_EQ(parse_options((int) argv.size(), argv.data(), o), parse_status::ok);
        EXPECT_EQ(bare_model_prompt((int) argv.size(), argv.data(), o), r.prompt);
    }
}
