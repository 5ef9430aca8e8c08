// Build information: the identity string, the banner and the build lines.
#include "build_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quellix;
using testing::HasSubstr;

namespace {

TEST(BuildInfo, IdentityAndBanner) {
    EXPECT_EQ(build_number(), 1);
    // An empty commit would leave the identity string below as a bare "b1-", which the equality
    // check alone would accept.
    EXPECT_STRNE(build_commit(), "");
    EXPECT_EQ(build_info_string(), "b1-" + std::string(build_commit()));
    // Comparing addresses, not text, requires both calls to return a reference to the same string
    // object.
    EXPECT_EQ(&build_info_string(), &build_info_string());
    const std::string banner = build_banner_text();
    // With a start position of 0, rfind can match only at index 0, so this pins how the banner
    // begins and leaves its later text free.
    EXPECT_EQ(
        banner.rfind(
            "==================================================================\n Quellix  \xc2\xb7  high-throughput",
            0),
        0u);
    EXPECT_THAT(banner, HasSubstr("\nVantrel v2 (2.0.13), build b1-" + std::string(build_commit()) + "\n"));
}

TEST(BuildInfo, BuildLinesWarnAboutTheIdentity) {
    struct row {
        const char * commit;
        bool         no_identity;
        bool         dirty;
    };
    const row rows[] = {
        { "70f2401", false, false },
        { "70f2401-dirty:abc123", false, true },
        { "src:0123abcd", true, false },
        { "src:0123abcd-dirty:ff", true, false },  // only the no-identity warning
    };
    for (const row & r : rows) {
        // The commit is passed in, so the rows don't depend on the commit of this build.
        const std::string text = build_lines_text(r.commit, "Linux x86_64");
        EXPECT_EQ(text.rfind("[serve] build " + std::string(r.commit) + " (Linux x86_64)\n", 0), 0u);
        // Comparing with the flag checks absence too: "70f2401" must give neither warning.
        EXPECT_EQ(text.find("no git identity") != std::string::npos, r.no_identity) << r.commit;
        EXPECT_EQ(text.find("DIRTY worktree") != std::string::npos, r.dirty) << r.commit;
    }
}

}  // namespace
