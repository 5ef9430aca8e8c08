// pelloq run on its speculative decode roads, as a user runs it: the debug
// lines each road prints, greedy text equal to the plain road's, and the
// draft-model road's failures (missing draft, another vocabulary, a huge
// draft count). Every run is the real program on one CPU.
#include "e2e_util.h"
#include "fixture_models.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

std::string model(const char * name) {
    return fixtures::model_path(name);
}

bool has(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

// The arguments a followed by b.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using RoadRuns = PelloqRun;

}  // namespace

TEST_F(RoadRuns, DraftModelLinesAndFailures) {
    const std::vector<std::string> base = { "run", model("dense"), "hello", "-n", "10", "--temp", "0" };
    auto             with  = [&](const std::vector<std::string> & extra) { return run(plus(base, extra)); };
    const run_result plain = run(base);
    ASSERT_EQ(plain.status, 0) << plain.err;

    // The acceptance line under --debug; the text is the plain road's.
    run_result r = with({ "--debug", "--draft", model("draft") });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_TRUE(has(r.err, "[draft] Speculative decoding: draft=" + model("draft") + ", n=4\n")) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex(R"(\n\[draft\] \d+ drafted, \d+ accepted \(\d+\.\d% acceptance\)\n)")))
        << r.err;

    // A draft count far beyond the batch runs as the largest that fits.
    r = with({ "--draft", model("draft"), "--draft-n", "5000" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);

    // Unusable drafts: the reason on standard error, with or without
    // --debug, no text and no report, and the run fails.
    const struct {
        std::string draft, line, error;
    } rows[] = {
        { "no-such-draft", "[draft] Draft model not found: no-such-draft\n",
          "Error: draft model 'no-such-draft' not found\n" },
        { model("draft-othervocab"), "[draft] Failed to init speculative context (incompatible vocab?)\n",
          "Error: draft model '" + model("draft-othervocab") + "' cannot draft for this model: " },
    };
    for (const auto & row : rows) {
        r = with({ "--debug", "--draft", row.draft });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "") << row.draft;
        EXPECT_TRUE(has(r.err, row.line)) << r.err;
        EXPECT_TRUE(has(r.err, row.error)) << r.err;
        EXPECT_FALSE(has(r.err, " tokens in ")) << r.err;
        // Only our own lines explain the refusal.
        EXPECT_FALSE(has(r.err, "vocabs are not compatible")) << r.err;

        r = with({ "--draft", row.draft });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "") << row.draft;
        EXPECT_EQ(r.err.rfind(row.error, 0), 0u) << r.err;

        r = with({ "--draft", row.draft, "--json" });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "") << row.draft;
    }
}

TEST_F(RoadRuns, MoeModesGiveThePlainText) {
    const std::vector<std::string> base  = { "run", model("moe"), "hello", "-n", "8", "--temp", "0", "--debug" };
    const run_result               plain = run(base);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.out, "\n");
    const struct {
        std::vector<std::string> args;
        std::string              init_line, stats_tag;
    } rows[] = {
        { { "--xb", "1", "--force-offload", "--draft-cache", "2", "--t1c", "2" },
          "[TWOTIER] M=2, N=2 tier1 cycles (4 draft/round), GPU LUT + cpu-moe verify\n",
          "\n[TWOTIER] " },
        { { "--xb", "1", "--force-offload", "--draft-cache", "3" },
          "[CACHED-SPEC] M=3 draft tokens, GPU LUT (zero callback)\n",
          "\n[CACHED-SPEC] " },
        { { "--xb", "1", "--force-offload", "--draft-cache", "1" },
          "[CACHED-SPEC] M=1 draft tokens, GPU LUT (zero callback)\n",
          "" },
        { { "--draft-skip", "3", "--log-prob" },
          "[SELF-SPEC] Mode C (backbone): 3 drafts, 0 experts",
          "\n[SELF-SPEC] " },
    };
    for (const auto & row : rows) {
        std::vector<std::string> a = base;
        a.insert(a.end(), row.args.begin(), row.args.end());
        const run_result r = run(a);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out) << row.init_line;
        EXPECT_TRUE(has(r.err, row.init_line)) << r.err;
        if (!row.stats_tag.empty()) {
            EXPECT_TRUE(has(r.err, row.stats_tag)) << r.err;
        }
        EXPECT_TRUE(has(r.err, "\n8 tokens in ")) << r.err;
        // The road records the routing of what it decodes, as the plain road.
        if (!has(r.err, "[CACHED-SPEC] M=1")) {
            EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[MOE\] (8|9|10|11|12) tokens routed over 2 expert)")))
                << r.err;
        }
    }
}

TEST_F(RoadRuns, LayerSkipDraftsWithTheFirstLayers) {
    const std::vector<std::string> base  = { "run", model("deep"), "hello", "-n", "24", "--temp", "0" };
    const run_result               plain = run(base);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const run_result r = run(plus(base, { "--debug", "--ds", "8" }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_TRUE(has(r.err, "[self-spec] Layer-skip mode: 8/16 layers for draft, M=4\n")) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\n\[self-spec\] (\d+) drafted, (\d+) accepted)"))) << r.err;
    const int drafted = std::stoi(m[1]), accepted = std::stoi(m[2]);
    EXPECT_GT(accepted, 0) << r.err;
    EXPECT_LT(accepted, drafted) << r.err;
}

TEST_F(RoadRuns, ExpertsPerTokenOfTheRunAndOfTheDrafts) {
    const std::vector<std::string> base = { "run", model("moe"), "hello", "-n", "8", "--temp", "0", "--debug" };
    auto             with  = [&](const std::vector<std::string> & extra) { return run(plus(base, extra)); };
    const run_result plain = run(base);
    ASSERT_EQ(plain.status, 0) << plain.err;

    // --top-k-active 1: every token routes to one expert per layer.
    run_result r = with({ "--top-k-active", "1", "--log-prob" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[pelloq] --top-k-experts 1\n")) << r.err;
    EXPECT_TRUE(has(r.err, "(1 of 4 experts per token)")) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[LAYER\] token=\d+ layer=0 [^\n]* experts=\d+\n)"))) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(experts=\d+,)"))) << r.err;

    // Self-spec with fewer experts while drafting: the plain road's text.
    for (const char * e : { "4:1", "4:0" }) {
        r = with({ "--draft-skip", e, "--log-prob" });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out) << e;
        EXPECT_TRUE(has(r.err, "drafted with the draft expert count)")) << r.err;
    }
}

TEST_F(RoadRuns, FrequencyProfileOfACachedSpecRunMatchesThePlainRoads) {
    const std::vector<std::string> base    = { "run", model("moe"), "hello", "-n", "12", "--temp", "0" };
    auto                           profile = [&](std::vector<std::string> extra, const std::string & file) {
        const run_result r = run(plus(plus(base, { "--profile-freq", home / file }), extra));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string text = read_text(home / file);
        // The layers and the token count, without the frequencies.
        return std::regex_replace(text, std::regex(R"("te": \[[^\]]*\], "fr": \[[^\]]*\])"), "");
    };
    const std::string plain = profile({}, "plain.json");
    EXPECT_TRUE(has(plain, "\"tp\": 12,")) << plain;
    EXPECT_TRUE(has(plain, "{\"l\": 0, }")) << plain;
    EXPECT_TRUE(has(plain, "{\"l\": 1, }")) << plain;
    EXPECT_EQ(profile({ "--draft-cache", "2", "--xb", "2", "--force-offload" }, "cached.json"), plain);
}

TEST_F(RoadRuns, LayerSkipLeavingTooFewLayersFailsTheRun) {
    const std::string why = "Error: a layer skip of 1 leaves fewer than 2 of the model's 2 layers to draft with "
                            "(--ds may be at most 0)\n";
    run_result        r   = run({ "run", model("dense"), "hello", "-n", "8", "--temp", "0", "--debug", "--ds", "1" });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "[self-spec] Error: --self-spec-skip 1 leaves only 1 layers (need >=2)\n")) << r.err;
    EXPECT_TRUE(has(r.err, why)) << r.err;

    r = run({ "run", model("dense"), "hello", "-n", "8", "--ds", "1" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why);

    // An interactive run ends at the first turn instead of answering every
    // line with nothing.
    r = run_input({ "run", model("dense"), "--ds", "5" }, std::string("hello\nagain\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ">>> ");
    EXPECT_TRUE(has(r.err, "Error: a layer skip of 5 leaves fewer than 2")) << r.err;
}
