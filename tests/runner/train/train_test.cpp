// Training without a model: the data cut, the trainer's defaults and update
// rule, the trainers' records as the options fill them, grow's argument
// handling, and service mode's readers, error lines and argument hiding.
#include "cli.h"
#include "train/lora_trainer.h"
#include "train/grow_cmd.h"
#include "train/service_mode.h"
#include "test_util.h"
#include "train/train_cmds.h"

#include "lora_adapter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts the program's name in front, since the real parser expects it as the first word, then hands
// over C pointers into `words`. Those pointers stay good only while `words` lives unchanged, so
// argv is filled after the insert. A failed parse is recorded with EXPECT rather than ASSERT,
// because ASSERT cannot be used in a function that returns a value; the caller then goes on with
// whatever `o` holds.
cli_options parse(std::vector<std::string> words) {
    words.insert(words.begin(), "pelloq");
    std::vector<const char *> argv;
    for (const auto & w : words) {
        argv.push_back(w.c_str());
    }
    cli_options o;
    EXPECT_EQ(parse_options((int) argv.size(), argv.data(), o), parse_status::ok);
    return o;
}

// Each token's value is its own position, so a test can tell from a token alone where in the input
// a sequence ended.
std::vector<llama_token> iota_tokens(size_t n) {
    std::vector<llama_token> t(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = (llama_token) i;
    }
    return t;
}

}  // namespace

// ---- data cut -------------------------------------------------------------------

TEST(LoraData, CutKeepsTailsLongerThanSixteen) {
    struct tc {
        size_t              n_tokens;
        int32_t             seq_len;
        std::vector<size_t> sizes;
    };
    // Full pieces come first, then the tail if it has more than 16 tokens: 1000 by 256 is three
    // full pieces (768 tokens) and a tail of 232. The limit holds for a short input too, so 16
    // tokens give nothing and 17 give one piece. A length of 0 must give no sequences.
    const tc cases[] = {
        { 1000, 256, { 256, 256, 256, 232 } },
        { 780, 256, { 256, 256, 256 } },  // a remainder of 12 is dropped
        { 16, 256, {} },
        { 17, 256, { 17 } },
        { 528, 256, { 256, 256 } },  // a remainder of exactly 16 is dropped
        { 529, 256, { 256, 256, 17 } },
        { 64, 64, { 64 } },
        { 10, 0, {} },
    };
    for (const tc & c : cases) {
        const auto          seqs = lora_cut_sequences(iota_tokens(c.n_tokens), c.seq_len);
        std::vector<size_t> sizes;
        for (const auto & s : seqs) {
            sizes.push_back(s.size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.n_tokens << " tokens by " << c.seq_len;
        // Several rows yield no sequence, and calling back() on an empty vector is undefined.
        if (!seqs.empty()) {
            // Because tokens equal positions, this shows that the pieces follow each other without
            // gap or overlap up to the last one. For 1000 tokens it expects 256 * 3 + 232 - 1 =
            // 999; for 780 it expects 767, so the 12 dropped tokens come off the end.
            EXPECT_EQ(seqs.back().back(), (llama_token) (c.seq_len * (seqs.size() - 1) + seqs.back().size() - 1));
        }
    }
}

TEST(LoraData, TrainingTextSkipsEmptyLines) {
    temp_dir d;
    // The last line has no newline here, yet the text read back ends in one: every kept line is
    // given its own line end.
    write_text(d / "t.txt", "one\n\n\ntwo\nthree");
    std::string text;
    ASSERT_TRUE(lora_read_training_text((d / "t.txt").c_str(), text));
    EXPECT_EQ(text, "one\ntwo\nthree\n");
    EXPECT_FALSE(lora_read_training_text((d / "missing.txt").c_str(), text));
}

TEST(LoraData, OnlyRegularFilesAreRead) {
    // A FIFO with no writer and a folder are refused at once, not waited on.
    temp_dir d;
    // ASSERT, since without the FIFO its row below would test a missing file instead.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    write_text(d / "t.txt", "abc\n");
    struct tc {
        std::string path;
        bool        ok;
        std::string why;
    };
    const tc cases[] = {
        { d / "t.txt", true, "" },
        { d / "fifo", false, "not a regular file" },
        { d.path(), false, "not a regular file" },
        { d / "missing", false, "No such file or directory" },
    };
    for (const tc & c : cases) {
        // `bytes` starts with stale content, so a refused read must clear it, not just leave it
        // alone. `why` starts empty and has to stay so on success.
        std::string bytes = "old", why;
        EXPECT_EQ(lora_read_data_file(c.path.c_str(), bytes, &why), c.ok) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        EXPECT_EQ(bytes, c.ok ? "abc\n" : "") << c.path;
    }
}

// ---- update rule ----------------------------------------------------------------------

TEST(LoraUpdate, DefaultsReplaceOutOfRangeValues) {
    // The values are positional: rank, lr, beta1, beta2, adam_eps, weight_decay, warmup_steps,
    // perturb_eps. Reordering the struct's fields would silently change what is tested here and in
    // the tests below. Zero and negative values alike are replaced by the defaults.
    const lora_train_params e = lora_effective_params({ 0, 0, -1, 0, 0, 0.5f, 0, -2 });
    EXPECT_EQ(e.rank, 32);
    EXPECT_FLOAT_EQ(e.lr, 1e-4f);
    EXPECT_FLOAT_EQ(e.beta1, 0.9f);
    EXPECT_FLOAT_EQ(e.beta2, 0.999f);
    EXPECT_FLOAT_EQ(e.adam_eps, 1e-8f);
    EXPECT_FLOAT_EQ(e.weight_decay, 0.5f);  // used as given
    EXPECT_EQ(e.warmup_steps, 10);
    EXPECT_FLOAT_EQ(e.perturb_eps, 0.001f);
}

TEST(LoraUpdate, LearningRateWarmsUpLinearly) {
    // With a rate of 0.01 and 4 warm-up steps, step t gets 0.01 * t / 4 until t reaches 4, and the
    // full rate from there on. Steps count from 1, so the first one already has a rate above zero.
    const lora_train_params e = lora_effective_params({ 8, 0.01f, 0, 0, 0, 0, 4, 0 });
    EXPECT_FLOAT_EQ(lora_step_lr(e, 1), 0.0025f);
    EXPECT_FLOAT_EQ(lora_step_lr(e, 3), 0.0075f);
    EXPECT_FLOAT_EQ(lora_step_lr(e, 4), 0.01f);
    EXPECT_FLOAT_EQ(lora_step_lr(e, 100), 0.01f);
}

TEST(LoraUpdate, AdamStepsMatchTheRule) {
    // Each row: weight decay, gradient estimate, direction, start value; the
    // expected value after one and two steps follows from the rule by hand.
    struct tc {
        float wd, g, z, p0;
    };
    const tc cases[] = {
        { 0.0f, 2.0f, 0.5f, 1.0f },  // gradient alone
        { 0.0f, 0.0f, 0.5f, 1.0f },  // equal losses: nothing moves without decay
        { 0.1f, 0.0f, 0.5f, 1.0f },  // equal losses: decay alone moves the value
        { 0.01f, -3.0f, -1.0f, 0.2f },
    };
    for (const tc & c : cases) {
        const lora_train_params e = lora_effective_params({ 4, 0.01f, 0.9f, 0.999f, 1e-8f, c.wd, 10, 0.001f });
        float                   p = c.p0, m = 0, v = 0;
        // The reference runs in double beside the trainer's float values, with its own moments, so
        // the two only share the inputs and the step's rate.
        double                  rp = c.p0, rm = 0, rv = 0;
        for (int t = 1; t <= 2; ++t) {
            const float lr_t = lora_step_lr(e, t);
            // The value and both moments are updated in place and carried into the second step;
            // the last argument is the number of values.
            lora_adam_update(e, t, lr_t, c.g, &c.z, &p, &m, &v, 1);
            // Weight decay is added to the gradient before the moments are updated, not taken off
            // the value separately, and it uses the value from before this step. The gradient
            // itself is the estimate times the direction, so the first row gives u = 0.5 * 2 = 1.
            const double u = rp * c.wd + (double) c.z * c.g;
            rm             = 0.9 * rm + 0.1 * u;
            rv             = 0.999 * rv + 0.001 * u * u;
            // Both moments are corrected for starting at zero. First row, step 1: rm = 0.1 and rv
            // = 0.001, which correct to 1 and 1, so the value moves by the rate alone. That rate
            // is 0.01 / 10 = 0.001, and 1.0 becomes 0.999.
            rp -= lr_t * rm / ((std::sqrt(rv / (1 - std::pow(0.999, t))) + 1e-8) * (1 - std::pow(0.9, t)));
            EXPECT_NEAR(p, rp, 1e-6) << "wd " << c.wd << " g " << c.g << " step " << t;
        }
        // With neither gradient nor decay, u and both moments stay 0. The small constant in the
        // divisor keeps this from being 0 / 0, so the value must be exactly unchanged, not merely
        // near.
        if (c.g == 0 && c.wd == 0) {
            EXPECT_EQ(p, c.p0);
        } else {
            EXPECT_NE(p, c.p0);
        }
    }
}

// ---- training commands' records ---------------------------------------------------------

TEST(TrainRoads, OptionsChooseTheRoad) {
    struct tc {
        std::vector<std::string> words;
        train_road               road;
    };
    // The rows fix which option wins when several are given: --chunked beats --forward-only, and
    // so does --combined. --chunks chooses the chunked road by itself. --from-scratch is chunked
    // unless --combined joins it, which makes two phases.
    const tc cases[] = {
        { { "train", "m" }, train_road::combined },
        { { "train", "m", "--from-scratch" }, train_road::chunked },
        { { "train", "m", "--from-scratch", "--combined" }, train_road::two_phase },
        { { "train", "m", "--forward-only" }, train_road::forward_only },
        { { "train", "m", "--forward-only", "--combined" }, train_road::combined },
        { { "train", "m", "--chunked", "--forward-only" }, train_road::chunked },
        { { "train", "m", "--chunks", "4" }, train_road::chunked },
    };
    for (const tc & c : cases) {
        EXPECT_EQ(choose_train_road(parse(c.words)), c.road) << c.words.size();
    }
}

// The option's default is 2e-5, and the records judge by the value alone, so typing --lr 2e-5
// cannot be told from leaving it out. Changing that default means changing the comparison with it.
TEST(TrainRoads, DefaultLearningRateCountsAsNotGiven) {
    const cli_options dflt             = parse({ "train", "m" });
    const cli_options explicit_default = parse({ "train", "m", "--lr", "2e-5" });
    const cli_options given            = parse({ "train", "m", "--lr", "1e-3", "--epochs", "3", "--rank", "8" });
    for (const cli_options * o : { &dflt, &explicit_default }) {
        // An unset rate is replaced by 1e-5 here, and the fast rate is five times whichever rate
        // applies: 5e-5 here, 5e-3 for the given 1e-3 below.
        const auto c = combined_config_default(*o);
        EXPECT_FLOAT_EQ(c.lr, 1e-5f);
        EXPECT_FLOAT_EQ(c.lr_fast, 5e-5f);
        // The chunked record carries 0 for an unset rate, where the combined record and the second
        // phase put in a rate of their own.
        EXPECT_FLOAT_EQ(chunked_config(*o).lr, 0.0f);
        EXPECT_FLOAT_EQ(second_phase_params(*o).lr, 0.001f);
        EXPECT_FLOAT_EQ(forward_only_params(*o).lr, 2e-5f);  // passed unchanged
        EXPECT_FLOAT_EQ(train_full_config(*o).lr, 2e-5f);
    }
    const auto c = combined_config_default(given);
    EXPECT_EQ(c.rank, 8);
    EXPECT_FLOAT_EQ(c.lr, 1e-3f);
    EXPECT_FLOAT_EQ(c.lr_fast, 5e-3f);
    EXPECT_EQ(c.max_steps, 150000);
    EXPECT_FLOAT_EQ(chunked_config(given).lr, 1e-3f);
    EXPECT_FLOAT_EQ(second_phase_params(given).lr, 1e-3f);
}

TEST(TrainRoads, RecordsHoldTheFixedValues) {
    // One set of options feeds all the records below, so the checks also show which options reach
    // which record.
    const cli_options o = parse({ "train", "m", "--from-scratch", "--warmup-steps", "40", "--seq-len", "128",
                                  "--json-progress", "--chunks", "3" });
    // The combined record, field by field as four-byte words.
    const auto w = combined_config_warmup(o);
    // The warm-up phase takes its length from --warmup-steps.
    EXPECT_EQ(w.max_steps, 40);
    // One more than the phase's 40 steps, so an evaluation due every 41 steps does not come up
    // within the phase.
    EXPECT_EQ(w.eval_every, 41);
    EXPECT_EQ(w.json_progress, 1);
    // The two arrays run in parallel, and a failure prints only the index, so 0 is switch_steps
    // and 5 is save_every. A field added here needs its value at the same place in the second
    // array and a higher loop bound.
    const int32_t ints[]   = { w.switch_steps, w.patience, w.n_probes, w.log_every, w.checkpoint_every, w.save_every };
    const int32_t ints_x[] = { 300, 5, 3, 10, 100, 500 };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ints[i], ints_x[i]) << i;
    }
    EXPECT_FLOAT_EQ(w.perturb_eps, 0.001f);
    EXPECT_FLOAT_EQ(w.switch_ratio, 0.15f);
    EXPECT_FLOAT_EQ(w.ema_decay, 0.95f);
    EXPECT_FLOAT_EQ(w.clip, 0.2f);
    EXPECT_FLOAT_EQ(w.weight_decay, 0.01f);

    const auto s = combined_config_service(16, 1e-4f, 77);
    EXPECT_FLOAT_EQ(s.lr, 1e-4f);
    EXPECT_FLOAT_EQ(s.lr_fast, 5e-4f);
    EXPECT_EQ(s.max_steps, 77);
    EXPECT_EQ(s.json_progress, 1);
    // A rate of 0 or below means not given: the usual 1e-5 steps in, and the fast rate is taken
    // from that replacement, not from the negative number.
    EXPECT_FLOAT_EQ(combined_config_service(16, 0, 77).lr, 1e-5f);
    EXPECT_FLOAT_EQ(combined_config_service(16, -1, 77).lr_fast, 5e-5f);

    // The chunked record: its bytes at their offsets.
    const orvex_chunked_config c = chunked_config(o);
    // The record is checked as raw bytes so that a moved, resized or inserted field fails here
    // even when the code using its names still compiles.
    uint8_t                    bytes[sizeof(c)];
    memcpy(bytes, &c, sizeof(c));
    // Copies four bytes out in the machine's own byte order; memcpy avoids reading the byte array
    // through an int32_t pointer, which alignment and aliasing rules forbid.
    auto i32 = [&](size_t off) {
        int32_t v;
        memcpy(&v, bytes + off, 4);
        return v;
    };
    EXPECT_EQ(i32(0), 3);  // level: from scratch
    EXPECT_EQ(i32(4), -1);
    EXPECT_EQ(i32(8), 3);    // chunks
    EXPECT_EQ(i32(12), 32);  // rank
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(i32(64), 128);  // sequence length
    EXPECT_EQ(i32(68), 1);
    EXPECT_EQ(i32(80), 500);
    EXPECT_EQ(bytes[84], 1);  // JSON progress
    // Everything behind the last set byte must be zero, padding included. Setting the members one
    // by one does not promise that, so the whole record has to be cleared first.
    for (size_t i = 85; i < sizeof(c); ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }

    const orvex_train_full_config f = train_full_config(o);
    EXPECT_EQ(f.reserved0, 0u);
    // The options ask for 40 warm-up steps, but this record keeps its fixed 100; only the sequence
    // length below follows the command line.
    EXPECT_EQ(f.warmup_steps, 100);
    EXPECT_TRUE(f.save_model);
    EXPECT_EQ(f.seq_len, 128);
    EXPECT_EQ(f.log_every, 10);
    EXPECT_EQ(f.save_every, 500);
}

// ---- grow ------------------------------------------------------------------------------------

TEST(Grow, DefaultOutputGoesBeforeTheExtension) {
    // Only a dot in the last path component starts an extension, and both kinds of slash end a
    // folder name. So "/x.y/model" keeps its folder whole and gets the suffix at its end, and
    // "m.v2.gguf" loses just its last extension.
    const std::pair<const char *, const char *> cases[] = {
        { "/x/m.gguf", "/x/m_grown.gguf" },
        { "/x.y/model", "/x.y/model_grown.gguf" },
        { "C:\\a.b\\model", "C:\\a.b\\model_grown.gguf" },
        { "m.v2.gguf", "m.v2_grown.gguf" },
        { "plain", "plain_grown.gguf" },
    };
    for (const auto & [in, out] : cases) {
        EXPECT_EQ(grow_default_output(in), out) << in;
    }
}

TEST(Grow, SecondScanReadsOnlyItsWords) {
    // The array has exactly nine words and no null pointer after them. With --output last, a
    // reader that took the next word without checking the count would run past the end.
    const char *    argv[] = { "pelloq",       "grow",    "m", "--source-expert", "3", "--domain", "law and \"order\"",
                               "--add-expert", "--output" };
    const grow_args g      = parse_grow_args(9, argv);
    EXPECT_TRUE(g.add_expert);
    EXPECT_EQ(g.source_expert, 3);
    EXPECT_EQ(g.domain, "law and \"order\"");
    EXPECT_EQ(g.output, "");  // --output as the last word has no value
    const char * none[] = { "pelloq", "grow", "m", "--add-expert", "--source-expert" };
    EXPECT_EQ(parse_grow_args(5, none).source_expert, -1);
    // The whole word must be a number in range. "2x" is not read as 2, an empty word is not 0, and
    // the last one does not fit in 32 bits. Each gives -1, the same as a missing value.
    for (const char * word : { "abc", "2x", "", "99999999999" }) {
        const char * odd[] = { "pelloq", "grow", "m", "--source-expert", word };
        EXPECT_EQ(parse_grow_args(5, odd).source_expert, -1) << word;
    }

    // Each value is an element of its own, without quoting, so the space in the model's path and
    // the quotes in the domain pass through unchanged. An output left empty is still passed, as an
    // empty element after --output.
    const auto                     args = grow_script_args("scripts/pelloq_grow.py", "/m m.gguf", g);
    const std::vector<std::string> want = {
        "scripts/pelloq_grow.py", "/m m.gguf", "--add-expert", "--source-expert", "3", "--output", "", "--domain",
        "law and \"order\""
    };
    EXPECT_EQ(args, want);
}

// The program's own script first (beside it, else its source tree's); the
// working folder's four places only when neither is there.
TEST(Grow, TheProgramsOwnScriptComesFirst) {
    temp_dir d;
    make_dirs(d / "bin/scripts");
    make_dirs(d / "src/scripts");
    make_dirs(d / "work/a/b/c/scripts");
    make_dirs(d / "work/a/scripts");
    // `beside` is what the search finds from the program's folder, its first argument; `source` is
    // a full script path, passed as the second.
    const std::string beside = d / "bin/scripts/pelloq_grow.py", source = d / "src/scripts/pelloq_grow.py";
    for (const std::string & f :
         { beside, source, d / "work/a/b/c/scripts/pelloq_grow.py", d / "work/a/scripts/pelloq_grow.py" }) {
        write_text(f, "# script\n");
    }
    // The working folder belongs to the whole process and the search's last places are relative to
    // it, so it is saved here and put back before the test ends. Otherwise later tests would start
    // inside a temporary folder. The checks in between are EXPECTs, so a failed one does not skip
    // the restore.
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(d / "work/a/b/c");
    EXPECT_EQ(find_grow_script(d / "bin", source), beside);
    EXPECT_EQ(find_grow_script(d / "none", source), source);
    // From work/a/b/c, two levels up is work/a. That script wins over the one in the working
    // folder's own scripts folder, and the answer stays relative rather than being made absolute.
    EXPECT_EQ(find_grow_script(d / "none", d / "src/scripts/missing.py"), "../../scripts/pelloq_grow.py");
    EXPECT_EQ(find_grow_script(d / "none", ""), "../../scripts/pelloq_grow.py");
    std::filesystem::remove(d / "work/a/scripts/pelloq_grow.py");
    // With the script two levels up gone, the search falls through to the working folder's own.
    EXPECT_EQ(find_grow_script(d / "none", ""), "scripts/pelloq_grow.py");
    // A folder or a pipe by that name is none.
    std::filesystem::remove(beside);
    // The file is replaced by a folder of the same name, so a search that only asked whether the
    // path exists would wrongly stop here.
    make_dirs(beside);
    EXPECT_EQ(find_grow_script(d / "bin", source), source);
    std::filesystem::current_path(here);

    // What the script wrote: a model only when it reads as GGUF.
    write_text(d / "empty.gguf", "");
    write_text(d / "junk.gguf", "not a model");
    // The right magic and a version number, then nothing: this passes the first check and fails
    // only when the rest of the header is read. The length is given because the zero bytes would
    // otherwise end the string early.
    write_text(d / "cut.gguf", std::string("GGUF\x03\x00\x00\x00", 8));
    EXPECT_STREQ(grown_model_problem(d / "empty.gguf"), "it is empty");
    EXPECT_STREQ(grown_model_problem(d / "junk.gguf"), "it does not begin with the GGUF magic");
    EXPECT_STREQ(grown_model_problem(d / "cut.gguf"), "its GGUF header does not read");
    EXPECT_STREQ(grown_model_problem(d / "missing.gguf"), "it is no regular file");
}

// ---- validate --------------------------------------------------------------------------

TEST(TrainValidate, CountsLinesAndBytesOrSaysWhatTrainRefuses) {
    temp_dir d;
    struct tc {
        std::string name, bytes;
        int         status;
        // "{}" stands for the file's path, which is known only once the temporary folder exists.
        // The text need only be the start of what follows the heading.
        std::string err;  // the lines after "Validating training data: <path>\n"
    };
    // The first row is 7 bytes, which rounds to 0.0 KB, and counts as 3 lines: the empty line
    // counts here although training skips it, and so does the last line without a newline.
    const tc cases[] = {
        { "t.txt", "abc\n\nde", 0, "  Lines:  3\n  Size:   0.0 KB\n  Status: OK (plain text, ready for training)\n" },
        { "utf8.txt", "caf\xc3\xa9 \xe2\x98\x95\r\n\tx\n", 0, "  Lines:  2\n" },
        { "empty.txt", "", 1, "Error: cannot train on {}\n  it is empty\n" },
        { "blank.txt", "\n\r\n\n", 1, "Error: cannot train on {}\n  it holds no text: every line is empty\n" },
        { "nul.bin", std::string(64, '\0'), 1,
          "Error: cannot train on {}\n  it is not text: it holds a NUL byte (at byte 0)\n" },
        { "latin1.txt", "caf\xe9\n", 1,
          "Error: cannot train on {}\n  it is not UTF-8 text: invalid UTF-8 at byte 3\n" },
        { "missing.txt", "", 1, "Error: cannot open {}\n  No such file or directory\n" },
    };
    for (const tc & c : cases) {
        const std::string path = d / c.name;
        // This one file is never written, so that opening it fails.
        if (c.name != "missing.txt") {
            write_text(path, c.bytes);
        }
        std::string  want = c.err;
        const size_t at   = want.find("{}");
        if (at != std::string::npos) {
            want.replace(at, 2, path);
        }
        // Only one capture of stderr may be open at a time, so it is closed right after the call,
        // before any check or the next row.
        testing::internal::CaptureStderr();
        const int         status = train_validate(path);
        const std::string err    = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.name;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The UTF-8 row relies on it, as it spells out no more than the line count.
        EXPECT_EQ(err.rfind("Validating training data: " + path + "\n" + want, 0), 0u) << c.name << "\n" << err;
    }
}

TEST(LoraData, TextProblemsNameTheFirstBadByte) {
    struct tc {
        std::string bytes, why;
    };
    // An empty reason means the text is accepted. Positions count bytes from 0 and point at the
    // start of the bad sequence, not at the byte where decoding gave up: "cut " is four bytes, so
    // the unfinished character after it is reported at byte 4. Rows holding a NUL give their
    // length, since a plain literal would end there.
    const tc cases[] = {
        { "plain text\nand more", "" },
        { "tab\tform\fvt\vcr\r\n", "" },
        { "\xef\xbb\xbfwith a byte order mark\n", "" },
        { "\xf0\x9f\x98\x80 four bytes\n", "" },
        { "", "it is empty" },
        { "\n\n", "it holds no text: every line is empty" },
        { std::string("ab\0cd", 5), "it is not text: it holds a NUL byte (at byte 2)" },
        { "bell\x07", "it is not text: it holds the control byte 0x07 (at byte 4)" },
        { "esc\x1b[0m", "it is not text: it holds the control byte 0x1b (at byte 3)" },
        { "del\x7f", "it is not text: it holds the control byte 0x7f (at byte 3)" },
        { "x\xc0\xaf", "it is not UTF-8 text: invalid UTF-8 at byte 1" },         // overlong '/'
        { "xy\xed\xa0\x80", "it is not UTF-8 text: invalid UTF-8 at byte 2" },    // a surrogate
        { "cut \xe2\x98", "it is not UTF-8 text: invalid UTF-8 at byte 4" },      // cut short at the end
        { "\xf4\x90\x80\x80", "it is not UTF-8 text: invalid UTF-8 at byte 0" },  // above U+10FFFF
        { "\x80", "it is not UTF-8 text: invalid UTF-8 at byte 0" },
    };
    for (const tc & c : cases) {
        EXPECT_EQ(lora_text_problem(c.bytes), c.why) << c.bytes;
    }
    // The reader refuses the same, with the same words.
    temp_dir d;
    // The NUL is the second of two bytes, so the reader must report byte 1 in the very words of
    // the check above.
    write_text(d / "nul.txt", std::string("a\0", 2));
    std::string text, why;
    EXPECT_FALSE(lora_read_training_text((d / "nul.txt").c_str(), text, &why));
    EXPECT_EQ(why, "it is not text: it holds a NUL byte (at byte 1)");
}

// ---- bounds of --seq-len and --rank ------------------------------------------------------

TEST(TrainBounds, SeqLenAndRankAreBoundByTheModelAndMemory) {
    // The dense test model's shape: 2 layers, 64 wide, 4 heads (2 for keys and
    // values), the qwen2 vocabulary, and q (64 x 64) and v (64 x 32) adapted.
    training_shape m;
    m.n_ctx_train          = 4096;
    m.n_layer              = 2;
    m.n_embd               = 64;
    m.n_head               = 4;
    m.n_head_kv            = 2;
    m.n_vocab              = 151936;
    // The shorter side of v's 64 x 32 matrix; a higher rank could add nothing to it.
    m.max_rank             = 32;
    // Inputs plus outputs of each adapted matrix, over both layers: q gives 64 + 64 = 128 and v
    // gives 64 + 32 = 96, so 448 in all. Times the rank this is the adapter's number of values,
    // 448 * 32 = 14336 at rank 32.
    m.adapter_width        = 2 * (128 + 96);
    constexpr uint64_t GiB = 1ull << 30;
    struct tc {
        std::vector<std::string> args;
        // `uses_rank` false means --rank is not checked at all. `whole_model` raises the memory
        // estimate, and its message leaves the rank out.
        bool                     uses_rank, whole_model;
        uint64_t                 memory;
        std::string              why;
    };
    // Limits set by the model come before the memory check: the huge length is refused for the
    // context, not for its size. Where the refusal names rank 32 without --rank being given, that
    // is the option's default.
    const tc cases[] = {
        { { "--seq-len", "256", "--rank", "32" }, true, false, 1 * GiB, "" },
        { { "--seq-len", "4096" }, true, false, 0, "" },  // memory unknown: not checked
        { { "--seq-len", "2147483647" },
          true,
          false,
          64 * GiB,
          "--seq-len 2147483647 is longer than the model's context (4096 tokens)" },
        { { "--seq-len", "4097" },
          false,
          true,
          64 * GiB,
          "--seq-len 4097 is longer than the model's context (4096 tokens)" },
        { { "--rank", "1000000" },
          true,
          false,
          64 * GiB,
          "--rank 1000000 is larger than the model's adapted weights allow (at most 32)" },
        { { "--rank", "33" },
          true,
          false,
          64 * GiB,
          "--rank 33 is larger than the model's adapted weights allow (at most 32)" },
        { { "--rank", "1000000" }, false, true, 64 * GiB, "" },  // the whole model has no adapter
        // The logits of 4096 positions alone are 2.3 GiB (twice that for the whole
        // model, their gradient too).
        { { "--seq-len", "4096" },
          true,
          false,
          1 * GiB,
          "--seq-len 4096 with --rank 32 needs at least 2.4 GiB of memory for training, more than the 1.0 GiB "
          "available" },
        { { "--seq-len", "4096" },
          false,
          true,
          4 * GiB,
          "--seq-len 4096 needs at least 4.9 GiB of memory for training, more than the 4.0 GiB available" },
    };
    for (const tc & c : cases) {
        std::vector<std::string> words = { "train", "m" };
        words.insert(words.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(training_bounds_problem(m, parse(words), c.uses_rank, c.whole_model, c.memory), c.why)
            << c.args[0] << " " << c.args[1];
    }
    // A wide model's adapter: its moments alone pass the memory.
    training_shape wide = m;
    wide.max_rank       = 8192;
    // 80 layers of two matrices, 1474560 in all. At rank 8192 that is about 12 billion values, or
    // 45 GiB as floats for each of the two moments, far over the 16 GiB allowed. At rank 64 each
    // moment takes 360 MiB and fits.
    wide.adapter_width  = 80ull * 2 * (8192 + 1024);
    // The length of 16 keeps the logits under 10 MiB, so only the adapter can cause the refusal.
    // Just the presence of a reason is checked, not its wording.
    EXPECT_NE(training_bounds_problem(wide, parse({ "train", "m", "--rank", "8192", "--seq-len", "16" }), true, false,
                                      16 * GiB),
              "");
    EXPECT_EQ(training_bounds_problem(wide, parse({ "train", "m", "--rank", "64", "--seq-len", "16" }), true, false,
                                      16 * GiB),
              "");
}

// ---- service mode ----------------------------------------------------------------------------

// The line is one JSON object: members are found by structure (not by
// text search), escapes decoded, each of its type; a line that cannot be
// taken whole says why before anything runs.
TEST(ServiceConfig, LineIsReadAsJson) {
    struct read_case {
        std::string line;
        std::string command, model, output;
        int         port, seq_len;
        double      lr;
    };
    const std::string d       = "lora_output.gguf";
    // Members not given keep their defaults: the train command, port 11434, length 256 and rate 0.
    // A null counts as not given, while a port of 0 is a real value and is kept. In the nested row
    // the inner port must not leak out, so the default port is expected.
    const read_case   reads[] = {
          // The compact lines read as they always did.
        { R"({"command":"serve","model":"m.gguf","port":8080})", "serve", "m.gguf", d, 8080, 256, 0 },
        { R"({"model":"m","data":"t.txt","output":"a.gguf","seq_len":32,"lr":1e-4})", "train", "m", "a.gguf", 11434, 32,
            1e-4 },
        { R"({"command":"","output":"","lr":0})", "train", "", d, 11434, 256, 0 },
        { R"({"command":"serve","port":0})", "serve", "", d, 0, 256, 0 },
        // Spaced as Python's json.dumps writes it.
        { R"({"command": "serve", "model": "m.gguf", "port": 19231})", "serve", "m.gguf", d, 19231, 256, 0 },
        // Only top-level members count; unknown ones are passed over.
        { R"({"meta":{"command":"serve","port":19231},"command":"train","x":[1]})", "train", "", d, 11434, 256, 0 },
        { R"({"note":"\"command\":\"serve\"","model":"y"})", "train", "y", d, 11434, 256, 0 },
        // Escapes decoded: a quote and backslashes are the characters they stand for.
        { R"({"output":"my\"adapter.gguf","model":"C:\\m\\x.gguf"})", "train", R"(C:\m\x.gguf)", "my\"adapter.gguf",
            11434, 256, 0 },
        { R"({"model":null,"port":null})", "train", "", d, 11434, 256, 0 },
    };
    for (const read_case & c : reads) {
        // A new config for each line, so that nothing from the row before can pass for a default.
        service_config got;
        EXPECT_EQ(read_service_config(c.line, got), "") << c.line;
        EXPECT_EQ(got.command, c.command) << c.line;
        EXPECT_EQ(got.model, c.model) << c.line;
        EXPECT_EQ(got.output, c.output) << c.line;
        EXPECT_EQ(got.port, c.port) << c.line;
        EXPECT_EQ(got.seq_len, c.seq_len) << c.line;
        EXPECT_DOUBLE_EQ(got.lr, c.lr) << c.line;
    }

    // Refused, with the reason (a trailing blank: the parser's words follow).
    const std::pair<std::string, std::string> refusals[] = {
        { R"({"command":["serve"]})", "command must be a string" },
        { R"({"command":{"name":"serve"}})", "command must be a string" },
        { R"({"model":5})", "model must be a string" },
        { R"({"output":true})", "output must be a string" },
        { R"({"command":"serve","port":"19204"})", "port must be a whole number from 0 to 65535" },
        { R"({"command":"serve","port":70000})", "port must be a whole number from 0 to 65535" },
        { R"({"command":"serve","port":-1})", "port must be a whole number from 0 to 65535" },
        { R"({"port":80.5})", "port must be a whole number from 0 to 65535" },
        { R"({"seq_len":0})", "seq_len must be a whole number from 1 to 2147483647" },
        { R"({"seq_len":99999999999})", "seq_len must be a whole number from 1 to 2147483647" },
        { R"({"rank":"16"})", "rank must be a whole number from 1 to 2147483647" },
        { R"({"epochs":0})", "epochs must be a whole number from 1 to 2147483647" },
        { R"({"max_steps":-5})", "max_steps must be a whole number from 0 to 2147483647" },
        { R"({"lr":"1e-4"})", "lr must be a number" },
        { R"({"lr":-1})", "lr must be a finite number above 0, or 0 for the trainer's default (it is -1)" },
        { R"({"lr":1e-60})", "lr must be a finite number above 0, or 0 for the trainer's default (it is 1e-60)" },
        { R"({"lr":1e300})", "lr must be a finite number above 0, or 0 for the trainer's default (it is 1e+300)" },
        { R"({"command":"nothing"})", "unknown service command: nothing" },
        { R"({"command":"x\\y"})", "unknown service command: x\\y" },
        { R"({"command":"train")", "config is not valid JSON: " },
        { R"({"command":"train"} trailing)", "config is not valid JSON: " },
        { "[1,2]", "config must be a JSON object" },
        { "\"train\"", "config must be a JSON object" },
        { "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", "config nested deeper than 128 levels" },
    };
    for (const auto & [line, why] : refusals) {
        service_config    got;
        const std::string said = read_service_config(line, got);
        // For such a reason only the beginning is compared, and the size check makes sure that
        // some detail from the parser really follows it.
        if (why.back() == ' ') {
            EXPECT_EQ(said.rfind(why, 0), 0u) << line << "\n" << said;
            EXPECT_GT(said.size(), why.size()) << line;
        } else {
            EXPECT_EQ(said, why) << line;
        }
    }
}

TEST(ServiceConfig, OneBoundedLineIsRead) {
    struct tc {
        std::string input;
        bool        ok;
        // Holds the line when `ok` is true, otherwise the reason.
        std::string line_or_why;
    };
    // Only the newline is taken off, so a carriage return before it stays in the line. An empty
    // first line is refused rather than skipped in search of a later one. The limit counts the
    // line without its newline: exactly k_service_line_max characters pass, and one more fails.
    const tc cases[] = {
        { "{\"a\":1}\nmore\n", true, "{\"a\":1}" },
        { "{\"a\":1}", true, "{\"a\":1}" },  // no line end before the input ends
        { "{\"a\":1}\r\n", true, "{\"a\":1}\r" },
        { "", false, "no config on stdin" },
        { "\n{\"a\":1}\n", false, "no config on stdin" },
        { std::string(k_service_line_max, ' ') + "\n", true, std::string(k_service_line_max, ' ') },
        { std::string(k_service_line_max + 1, ' '), false, "config line longer than 1 MiB" },
    };
    for (const tc & c : cases) {
        std::istringstream in(c.input);
        std::string        line, why;
        EXPECT_EQ(read_service_line(in, line, why), c.ok) << c.input.size();
        EXPECT_EQ(c.ok ? line : why, c.line_or_why) << c.input.size();
    }
}

TEST(ServiceConfig, ErrorLinesEscapeWhatTheyQuote) {
    EXPECT_EQ(service_error_line("no config on stdin"), "{\"event\":\"error\",\"message\":\"no config on stdin\"}\n");
    // The message holds a backslash, a quote and a newline. Each must come out escaped, so that
    // the event stays valid JSON on a single line; the only raw newline is the one ending it.
    EXPECT_EQ(service_error_line("unknown service command: a\\\"b\n"),
              "{\"event\":\"error\",\"message\":\"unknown service command: a\\\\\\\"b\\n\"}\n");
}

TEST(ServiceConfig, RemovesEightVariablesInOrder) {
    const std::vector<std::string> want = { "ORVEX_MODEL_PATH",       "ORVEX_DATA_PATH",     "ORVEX_API_KEY",
                                            "OPENROUTER_API_KEY",     "OPENAI_API_KEY",      "HF_TOKEN",
                                            "HUGGING_FACE_HUB_TOKEN", "CUDA_VISIBLE_DEVICES" };
    // Compares order and count as well as names, so adding or moving a variable means changing
    // this list too.
    EXPECT_EQ(service_removed_variables(), want);
}

TEST(ServiceConfig, HidingArgumentsLeavesOnlyTheProgramName) {
    struct tc {
        std::vector<std::string> args;
        std::string              first;
    };
    // The new name has to fit in the bytes argv[0] already has, terminator included. "./p" has
    // room for three characters, so the name is cut to "pel".
    const tc cases[] = {
        { { "/usr/local/bin/pelloq", "--service", "--data", "secret" }, "pelloq" },
        { { "./p", "--service" }, "pel" },
    };
    for (const tc & c : cases) {
        // The function overwrites its arguments in place, so each needs a writable buffer with its
        // own terminator; string literals would not do.
        std::vector<std::vector<char>> store;
        std::vector<char *>            argv;
        for (const auto & a : c.args) {
            store.emplace_back(a.begin(), a.end());
            store.back().push_back('\0');
        }
        // Pointers are gathered in a second pass, once the buffers have stopped growing, since
        // push_back may move the bytes.
        for (auto & s : store) {
            argv.push_back(s.data());
        }
        service_hide_arguments((int) argv.size(), argv.data());
        EXPECT_EQ(std::string(argv[0]), c.first);
        for (size_t i = 0; i < store.size(); ++i) {
            // In the first argument the check starts behind the new name; in the others it starts
            // at byte 0. "/usr/local/bin/pelloq" takes 22 bytes with its terminator, so 6 hold the
            // name and the other 16 must be zero. Testing every byte matters, because a zero at
            // the front alone would leave the rest of the old text in memory.
            const size_t start = i == 0 ? c.first.size() : 0;
            for (size_t k = start; k < store[i].size(); ++k) {
                EXPECT_EQ(store[i][k], '\0') << i << ":" << k;
            }
        }
    }
}
