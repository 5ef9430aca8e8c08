// Speculative windows end to end through "/v1/completions" on the served
// dense and hybrid fixtures: the same request answered with windows off and
// on gives the same text token for token, the windows accepted drafts, ran
// trigger-less calls and printed their periodic statistics line, and the
// request repeated on the cached prefix keeps the n-gram history in step.
#include "completions.h"
#include "serve_test_rig.h"

#include "server_state.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using ordered_json = nlohmann::ordered_json;

namespace {

struct answer {
    std::string text;
    int         completion_tokens = 0;
};

answer complete(serve_test::serve_rig & rig, const std::string & body) {
    const ordered_json a = rig.post_ok("/v1/completions", body);
    if (a.is_null()) {
        return {};
    }
    return { a["choices"][0]["text"].get<std::string>(), a["usage"]["completion_tokens"].get<int>() };
}

void check_model(const std::string & model) {
    serve_test::serve_rig  rig;
    serve_test::rig_config cfg;
    cfg.model      = model;
    cfg.n_parallel = 1;
    cfg.extra_args = { "-c", "1024", "-t", "1", "-tb", "1" };
    cfg.routes     = [](route_table & r, const serve_app & app) { register_text_route(r, app); };
    cfg.http.host  = "127.0.0.1";
    rig.start(cfg);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    const std::string body =
        R"({"prompt":"The quick brown fox jumps over the lazy dog","max_tokens":300,"temperature":0})";
    quellix::gpu_engine & eng = rig.app.state->engine;
    // No request is in flight between these answers, so the main loop reads
    // the settings only after they were changed.
    eng.spec.mtp         = false;
    const answer plain   = complete(rig, body);
    eng.spec.mtp         = true;
    eng.spec.ngram_draft = 1;
    // One window per call, so the running total passes every multiple of 16
    // at the end of a call and the periodic line shows; short windows, so
    // that the answer's cycles (drafted around in one window) make 16 of them.
    eng.spec_fu.mtp_loop_limit = 1;
    eng.spec.ngram_maxlen      = 4;
    ::testing::internal::CaptureStderr();
    const answer      spec = complete(rig, body);
    const std::string log  = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(spec.text, plain.text) << model;
    EXPECT_EQ(spec.completion_tokens, plain.completion_tokens) << model;
    EXPECT_GT(eng.spec_state.accepted, 0) << model;
    EXPECT_GT(eng.triggerless_answers, 0u) << model;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[mtp\] 16 windows, accepted \d+/\d+ drafted)"))) << model << "\n"
                                                                                                       << log;
    // The same request again reuses the slot's cached prefix: the n-gram
    // history drops the first answer, so no window looks its drafts up in a
    // sequence that never was, and the text stays the same.
    ::testing::internal::CaptureStderr();
    const answer      again     = complete(rig, body);
    const std::string again_log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.text, plain.text) << model;
    if (model == "dense") {  // the hybrid model's short prompt has no checkpoint to resume from
        EXPECT_NE(again_log.find("prefix cached"), std::string::npos) << model << "\n" << again_log;
    }
    EXPECT_EQ((log + again_log).find("RING DESYNC"), std::string::npos) << model << "\n" << again_log;
    EXPECT_FALSE(eng.spec_state.ngram_desync_warned) << model;
    rig.stop();
}

TEST(SpecRoute, DenseGreedyTextEqualsPlainDecoding) {
    check_model("dense");
}

TEST(SpecRoute, HybridGreedyTextEqualsPlainDecoding) {
    check_model("hybrid");
}

}  // namespace
