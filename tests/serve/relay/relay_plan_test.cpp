// The relay's decision and the sibling's command line.
#include "relay.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

using quellix::relay_plan;
using relay_test::env_table;
using relay_test::gguf_spec;
using relay_test::scratch_dir;
using relay_test::write_gguf;
using V = std::vector<std::string>;

namespace {

// Each test has one folder with a stand-alone sibling file and another with the model. The default
// model's architecture, "zorblax", is one the engine does not support, so plan() relays unless a
// test changes the files or the environment.
class RelayPlan : public testing::Test {
  protected:
    void SetUp() override {
        relay_test::write_text(bin / "vantrel-latest", "");  // only its presence counts here
        // The vocabulary size of 100 is what a drafter's own size has to match in the drafter
        // tests.
        write_gguf(model(), { "zorblax", { { "zorblax.vocab_size", 100 } } });
    }

    std::string model() const { return models / "model.gguf"; }
    std::string sibling() const { return bin / "vantrel-latest"; }

    // Plans a run of "vantrel-serve -m <model>" followed by the extra arguments. Variables come
    // from the given table and not from the process, so a setting on the developer's machine
    // cannot change the outcome.
    relay_plan plan(const V & extra, std::map<std::string, std::string> env = {}) {
        V argv = { "vantrel-serve", "-m", model() };
        argv.insert(argv.end(), extra.begin(), extra.end());
        testing::internal::CaptureStderr();
        relay_plan p = quellix::plan_relay(model(), argv, bin.path.string(), env_table(std::move(env)));
        log          = testing::internal::GetCapturedStderr();
        return p;
    }

    // The sibling's arguments after its path, "-m" and the model.
    V tail(const relay_plan & p) const {
        // Index 0 of the result is p.args[3], so tests can compare just what follows the model.
        // The sibling's path is checked here on every use.
        EXPECT_GE(p.args.size(), 3u);
        EXPECT_EQ(p.args[0], sibling());
        return V(p.args.begin() + 3, p.args.end());
    }

    scratch_dir bin{ "relay-bin" };
    scratch_dir models{ "relay-models" };
    // What the last plan() call wrote to stderr; each call replaces it.
    std::string log;
};

}  // namespace

TEST_F(RelayPlan, DefaultRoadRewritesTheCommandLine) {
    // Of these six arguments "--backend local" and "--corpus-dir docs" go, and "--ubatch 256"
    // becomes "-ub 256". The relay's own additions follow what is left.
    const relay_plan p = plan({ "--backend", "local", "--ubatch", "256", "--corpus-dir", "docs" });
    ASSERT_EQ(p.what, relay_plan::action::relay);
    EXPECT_EQ(tail(p), (V{ "-ub", "256", "-np", "1", "-c", "32768", "-ctk", "q8_0", "-ctv", "q8_0", "-fitt", "512",
                           "-bs", "--spec-type", "ngram-mod" }));
    EXPECT_TRUE(p.env_set.empty());
    EXPECT_NE(log.find("[latest] --backend does not apply to vantrel-latest, ignored\n"), std::string::npos);
    EXPECT_NE(log.find("[latest] --corpus-dir does not apply to vantrel-latest, ignored\n"), std::string::npos);
    // Both lines are searched for as one string, so the command line has to come directly after
    // the architecture line.
    EXPECT_NE(log.find("[latest] architecture 'zorblax' -> vantrel-latest (ORVEX_LATEST=0 disables)\n[latest] " +
                       quellix::relay_log_line(p.args) + "\n"),
              std::string::npos);
}

TEST_F(RelayPlan, DroppedOptionTakesItsValueOnlyWhenThereIsOne) {
    // "--backend-url" is the last argument and has no value to take, so it goes alone; "-t 4"
    // stays and index 1 is "4".
    EXPECT_EQ(tail(plan({ "-t", "4", "--backend-url" }))[1], "4");
    EXPECT_EQ(tail(plan({ "--redis-kv", "-t", "4" }))[0], "4");  // the value goes whatever it looks like
    // Two dropped options in a row each take their own value: four arguments go and "-t" comes
    // first.
    EXPECT_EQ(tail(plan({ "--auto-threshold", "3", "--marlin-dir", "x", "-t", "4" }))[0], "-t");
}

TEST_F(RelayPlan, GivenOptionsSuppressTheAdditions) {
    // Each option here stands in the way of one addition, in its long, short or negative form:
    // "-no-bs" keeps "-bs" out, and "--model-draft" keeps the n-gram "--spec-type" out. The result
    // equals the input, so the long spellings are also passed on as given.
    const V given = { "--parallel",   "2",   "--ctx-size", "4096",          "--cache-type-k", "f16", "-ctv", "f16",
                      "--fit-target", "256", "-no-bs",     "--model-draft", "d.gguf" };
    EXPECT_EQ(tail(plan(given)), given);
    // The same with the other spellings: six options with a value and one without make 13
    // arguments, so a single addition would change the size.
    EXPECT_EQ(tail(plan({ "-np", "2", "-c", "8", "-ctk", "f16", "--cache-type-v", "f16", "-fitt", "1",
                          "--backend-sampling", "--spec-type", "ngram-simple" }))
                  .size(),
              13u);
}

TEST_F(RelayPlan, DrafterBesideTheModel) {
    // The same vocabulary size as the model from SetUp, which makes this file a match.
    write_gguf(models / "drafter.gguf", { "dflash", { { "dflash.vocab_size", 100 } } });
    const V drafted = { "-md", models / "drafter.gguf", "--spec-type", "draft-dflash", "--spec-draft-n-max", "3" };

    // Without -c the added context shrinks to make room for the drafter.
    relay_plan p      = plan({}, { { "ORVEX_LATEST_DRAFTER", "1" } });
    // 16384 in place of the usual 32768, and the drafter's options in place of the n-gram ones.
    V          expect = { "-np", "1", "-c", "16384", "-ctk", "q8_0", "-ctv", "q8_0", "-fitt", "512", "-bs" };
    expect.insert(expect.end(), drafted.begin(), drafted.end());
    EXPECT_EQ(tail(p), expect);
    // The value is "2" when the relay chose the context size, and "1" below when the command line
    // gave it.
    EXPECT_EQ(p.env_set, (std::vector<std::pair<std::string, std::string>>{ { "ORVEX_LATEST_DRAFTER_FIT", "2" } }));

    // A given context size stays.
    p = plan({ "-c", "8192" }, { { "ORVEX_LATEST_DRAFTER", "1" } });
    EXPECT_EQ(tail(p)[1], "8192");
    EXPECT_EQ(p.env_set, (std::vector<std::pair<std::string, std::string>>{ { "ORVEX_LATEST_DRAFTER_FIT", "1" } }));

    // A fit value already in the environment is left alone, so nothing is set. The draft length in
    // the environment likewise keeps "--spec-draft-n-max 3" out, which leaves "draft-dflash" as
    // the last argument.
    p = plan({}, { { "ORVEX_LATEST_DRAFTER", "1" },
                   { "ORVEX_LATEST_DRAFTER_FIT", "0" },
                   { "LLAMA_ARG_SPEC_DRAFT_N_MAX", "5" } });
    EXPECT_TRUE(p.env_set.empty());
    EXPECT_EQ(tail(p).back(), "draft-dflash");

    // Switched off (unset or 0): n-gram speculation.
    EXPECT_EQ(tail(plan({}, { { "ORVEX_LATEST_DRAFTER", "0" } })).back(), "ngram-mod");
    EXPECT_EQ(tail(plan({})).back(), "ngram-mod");
}

TEST_F(RelayPlan, DrafterSearchOrderAndMatching) {
    // The served model is itself a dflash model and sorts first: never picked.
    write_gguf(models / "0-self.gguf", { "dflash", { { "dflash.vocab_size", 100 } } });
    // Written before a.gguf, so a search in order of creation would pick the wrong file.
    write_gguf(models / "b.gguf", { "dflash", { { "dflash.vocab_size", 100 } } });
    // The markov tensor is what sets this drafter apart from b.gguf and turns the reported type
    // into "draft-dspark".
    write_gguf(models / "a.gguf", { "dflash", { { "dflash.vocab_size", 100 } }, false, { "blk.0.markov.weight" } });
    // This file and the next two have names that sort before the letters, so each would be met
    // first if its reason for being passed over were not checked: another vocabulary, another
    // architecture, not a GGUF file.
    write_gguf(models / "9-other-vocab.gguf", { "dflash", { { "dflash.vocab_size", 7 } } });
    write_gguf(models / "8-llama.gguf", { "llama", {} });
    relay_test::write_text(models / "7-broken.gguf", "not a gguf");
    relay_test::write_text(models / "c.GGUF", "");
    std::filesystem::create_directories(models.path / "d.gguf");

    // A marker value, to show that the type is written only when a drafter is found.
    std::string spec = "unchanged";
    EXPECT_EQ(quellix::find_dflash_drafter(models / "0-self.gguf", 100, spec), models / "a.gguf");
    EXPECT_EQ(spec, "draft-dspark");
    std::filesystem::remove(models / "a.gguf");
    EXPECT_EQ(quellix::find_dflash_drafter(models / "0-self.gguf", 100, spec), models / "b.gguf");
    EXPECT_EQ(spec, "draft-dflash");
    // Any vocabulary when the model states none.
    EXPECT_EQ(quellix::find_dflash_drafter(models / "0-self.gguf", -1, spec), models / "9-other-vocab.gguf");
    // Reset, since the searches above have overwritten it.
    spec = "unchanged";
    // No file has a vocabulary of 55, so the search has to get past every entry, the empty c.GGUF
    // and the folder d.gguf included, and come back with an empty path.
    EXPECT_EQ(quellix::find_dflash_drafter(models / "0-self.gguf", 55, spec), "");
    EXPECT_EQ(spec, "unchanged");
}

TEST_F(RelayPlan, HadamardRoad) {
    // The last value marks the weights as Hadamard-folded. The nextn key is what brings in the
    // "draft-mtp" options; the second model below lacks it and gets none.
    write_gguf(model(), { "qwen3", { { "qwen3.nextn_predict_layers", 1 } }, true });
    relay_plan p = plan({});
    ASSERT_EQ(p.what, relay_plan::action::relay);
    EXPECT_TRUE(p.hadamard);
    EXPECT_EQ(tail(p), (V{ "-np", "1", "-c", "16384", "-ngl", "99", "-fa", "on", "--spec-type", "draft-mtp",
                           "--spec-draft-n-min", "0", "--spec-draft-n-max", "3", "--spec-draft-p-min", "0" }));

    write_gguf(model(), { "qwen3", {}, true });
    // The given context size, GPU layers and flash attention, here in long form, keep their
    // additions out, so only "-np 1" is added after them.
    EXPECT_EQ(tail(plan({ "-c", "4096", "--gpu-layers", "10", "--flash-attn", "off" })),
              (V{ "-c", "4096", "--gpu-layers", "10", "--flash-attn", "off", "-np", "1" }));
}

// Runs every row on the same fixture: set up the files, plan with the row's environment, then
// compare the decision and the log.
TEST_F(RelayPlan, Decisions) {
    struct row {
        const char *                       what;
        std::function<void()>              prepare;
        std::map<std::string, std::string> env;
        relay_plan::action                 action;
        const char *                       message;  // part of the log, or "" for no "[latest]" line
    };
    const auto unsupported = [&] { write_gguf(model(), { "zorblax", {} }); };
    const row  rows[]      = {
              { "supported architecture",
                [&] {
              write_gguf(model(), { "llama", {} });
          },
          {},
          relay_plan::action::stay,
          "" },
        { "no architecture",
          [&] {
              write_gguf(model(), { "", {} });
          },
          {},
          relay_plan::action::stay,
          "" },
        { "ORVEX_LATEST=0", unsupported, { { "ORVEX_LATEST", "0" } }, relay_plan::action::stay, "" },
        { "ORVEX_LATEST not a number", unsupported, { { "ORVEX_LATEST", "no" } }, relay_plan::action::stay, "" },
        { "ORVEX_LATEST=1", unsupported, { { "ORVEX_LATEST", "1" } }, relay_plan::action::relay, "-> vantrel-latest" },
        { "sibling missing",
          [&] {
              unsupported();
              std::filesystem::remove(sibling());
          },
          {},
          relay_plan::action::stay,
          "[latest] architecture 'zorblax' is not supported by this engine, and vantrel-latest is not installed next "
          "to it\n" },
        { "sibling missing, Hadamard",
          [&] {
              // The first row shows that a plain "llama" model stays. With folded weights the run
              // cannot stay here, so a missing sibling means refusal and not just a message.
              write_gguf(model(), { "llama", {}, true });
              std::filesystem::remove(sibling());
          },
          {},
          relay_plan::action::refuse,
          "uses PrismML Hadamard-folded weights, which only vantrel-latest runs" },
        { "not GGUF, PrismML bytes",
          [&] { relay_test::write_text(model(), std::string(5000, 'x') + "prism.hadamard.version" + "yyy"); },
          {},
          relay_plan::action::refuse,
          "is a PrismML PTQ1_0 / PQ2_0 file, which this release cannot load" },
        { "not GGUF", [&] { relay_test::write_text(model(), "plain text"); }, {}, relay_plan::action::stay, "" },
        { "no file", [&] { std::filesystem::remove(model()); }, {}, relay_plan::action::stay, "" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // Called again by hand, as rows share one fixture and some delete the sibling or the
        // model. Without it, a row would start from what the one before left behind.
        SetUp();
        r.prepare();
        const relay_plan p = plan({}, r.env);
        EXPECT_EQ(p.what, r.action);
        if (*r.message) {
            EXPECT_NE(log.find(r.message), std::string::npos) << log;
        } else {
            // A run that stays for an ordinary reason has to be silent, so no relay line at all
            // may appear.
            EXPECT_EQ(log.find("[latest]"), std::string::npos) << log;
        }
        // The exit code is checked only for a refusal, where it has to be 1.
        if (p.what == relay_plan::action::refuse) {
            EXPECT_EQ(p.exit_code, 1);
        }
    }
}

TEST_F(RelayPlan, ApiKeyIsMaskedInTheLogOnly) {
    const relay_plan p = plan({ "--api-key", "s3cret", "--port", "8081" });
    ASSERT_EQ(p.what, relay_plan::action::relay);
    // The sibling needs the real key, so only the log may differ from the arguments.
    EXPECT_EQ(tail(p)[1], "s3cret");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    // The port after the key stays readable, so the mask covers one value and not the rest of the
    // line. The closing space matches because added options follow.
    EXPECT_NE(log.find(" --api-key *** --port 8081 "), std::string::npos) << log;
}
