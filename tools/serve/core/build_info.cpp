/*
 * Hands out the constants of build_constants.h through plain accessors and joins them into the
 * text that names the build at start-up. The banner takes its id from build_info_string, which
 * itself goes through the number and commit accessors, while build_lines_text works only on the
 * commit and target its caller passes in. Nothing here prints; the text goes back to the caller.
 */
#include "build_info.h"

#include "build_constants.h"

namespace quellix {

int32_t build_number() {
    return VANTREL_BUILD_NUMBER;
}
const char * build_commit() {
    return VANTREL_BUILD_COMMIT;
}
const char * build_target() {
    return VANTREL_BUILD_TARGET;
}
const char * product_version() {
    return VANTREL_PRODUCT_VERSION;
}
const char * product_name() {
    return VANTREL_PRODUCT_NAME;
}

const std::string & build_info_string() {
    // Built on the first call and, as a function-local static, initialised exactly once even when
    // several threads arrive together, so the returned reference can be kept. Number 412 and
    // commit "abc" give "b412-abc".
    static const std::string s = [] {
        std::string id("b");
        id += std::to_string(build_number());
        id += '-';
        id += build_commit();
        return id;
    }();
    return s;
}

std::string build_banner_text() {
    std::string out = "==================================================================\n"
                      " Quellix  \xc2\xb7  high-throughput serving engine  (tools/serve)\n"
                      "   Fused-infer / ALL_GPU MoE decode \xe2\x80\x94 THIS is the fast serving path.\n"
                      "   (decode speed is the '[quellix] N tokens ... tok/s' log line)\n"
                      "   Also serves the corpus /api/corpus/query retrieval endpoint.\n"
                      "   'vantrel' is the retrieval/dev twin (LUT_DIRECT MoE).\n"
                      "==================================================================\n";
    out += std::string(product_name()) + " (" + product_version() + "), build " + build_info_string() + "\n";
    return out;
}

std::string build_lines_text(const std::string & commit, const std::string & target) {
    std::string out = "[serve] build " + commit + " (" + target + ")\n";
    // A search limited to start position 0 is a prefix test. It comes first, so an id starting
    // with "src:" gets only this warning even if "-dirty:" follows later in it.
    if (commit.rfind("src:", 0) == 0) {
        out += "[serve] WARNING: no git identity -- this binary is named by a SOURCE CONTENT HASH.\n"
               "[serve]          Numbers from it cannot be reproduced from a commit. Archive the\n"
               "[serve]          source alongside them, or deploy from git rather than a tarball.\n";
    } else if (commit.find("-dirty:") != std::string::npos) {
        out += "[serve] WARNING: built from a DIRTY worktree -- the commit alone does NOT describe\n"
               "[serve]          this binary; the -dirty: suffix is a hash of the actual source.\n";
    }
    return out;
}

}  // namespace quellix
