// pelloq show and run on the generated test models.
#include "e2e_util.h"
#include "fixture_models.h"

// Runs `show` and `run` on generated model files and judges them by exit status and by text in the
// two output streams. The moe model must print its expert counts and the dense one no expert line
// at all, while `run` has to end with status 0 and without the unsupported-architecture report.
TEST_F(PelloqRun, ShowOfTheGeneratedModels) {
    const std::string moe = fixtures::model_path("moe");
    run_result        r   = run({ "show", moe });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Architecture:  qwen3moe\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Layers:        2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Experts:       4 routed (2 active)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Location:      " + moe + "\n"), std::string::npos) << r.out;

    r = run({ "show", fixtures::model_path("dense") });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Architecture:  qwen2\n"), std::string::npos) << r.out;
    // The bare label is searched, so an expert line with any count would fail here.
    EXPECT_EQ(r.out.find("Experts:"), std::string::npos) << r.out;
}

TEST_F(PelloqRun, RunChecksNothingOnAKnownArchitecture) {
    for (const char * name : { "dense", "moe", "hybrid" }) {
        const run_result r = run({ "run", fixtures::model_path(name), "hi", "-n", "4" });
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("is not yet supported"), std::string::npos) << name << ": " << r.err;
    }
}
