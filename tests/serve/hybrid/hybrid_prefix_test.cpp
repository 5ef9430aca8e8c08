// Prefix reuse on a hybrid model (recurrent and attention layers) through
// "/v1/chat/completions": a second request sharing a long prefix with the
// first starts from the recurrent checkpoint, and its greedy answer is the
// one a run from scratch gives.
#include "chat_request.h"
#include "checkpoints.h"
#include "serve_test_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using nlohmann::ordered_json;

serve_test::serve_rig g_rig;

std::string document(int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        text += "item" + std::to_string(i % 97) + (i % 13 == 12 ? ".\n" : " ");
    }
    return text;
}

std::string chat_body(const std::string & user) {
    ordered_json body = { { "messages", ordered_json::array({ { { "role", "user" }, { "content", user } } }) },
                          { "max_tokens", 12 },
                          { "temperature", 0 } };
    return body.dump();
}

class HybridPrefix : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Read at start-up, before any thread of the server exists.
        setenv("ORVEX_HYBRID_PREFIX", "1", 1);
        serve_test::rig_config cfg;
        cfg.model      = "hybrid";
        cfg.n_parallel = 1;
        cfg.extra_args = { "-c", "4096", "-t", "1" };
        cfg.routes     = [](route_table & r, const serve_app & app) { register_chat_route(r, app, {}); };
        g_rig.start(cfg);
    }
    static void TearDownTestSuite() {
        g_rig.stop();
        unsetenv("ORVEX_HYBRID_PREFIX");
    }
};

TEST_F(HybridPrefix, SharedPrefixRestoresTheCheckpointAndAnswersAsFromScratch) {
    ASSERT_TRUE(g_rig.app.state->scheduler.hybrid_prefix);
    const std::string  doc   = document(700);  // well over 1,000 tokens
    const ordered_json first = g_rig.post_ok("/v1/chat/completions", chat_body(doc + "\nSummarise the list."));
    ASSERT_TRUE(first.is_object());
    ASSERT_GT(first["usage"]["prompt_tokens"].get<int>(), 1000);
    EXPECT_GE(quellix::hybrid_prefix_counters().snapshots, 1);

    const std::string  second_body = chat_body(doc + "\nWhich item comes last?");
    const int64_t      restores    = quellix::hybrid_prefix_counters().restores;
    const ordered_json reused      = g_rig.post_ok("/v1/chat/completions", second_body);
    ASSERT_TRUE(reused.is_object());
    EXPECT_EQ(quellix::hybrid_prefix_counters().restores, restores + 1);
    const int cached = reused["usage"]["prompt_tokens_details"]["cached_tokens"].get<int>();
    EXPECT_GE(cached, 500);

    // An unrelated request takes the slot's cache; the second prompt then
    // runs from scratch.
    ASSERT_TRUE(g_rig.post_ok("/v1/chat/completions", chat_body("Something else entirely.")).is_object());
    const ordered_json scratch = g_rig.post_ok("/v1/chat/completions", second_body);
    ASSERT_TRUE(scratch.is_object());
    EXPECT_EQ(scratch["usage"]["prompt_tokens_details"]["cached_tokens"], 0);
    EXPECT_EQ(reused["choices"][0]["message"]["content"], scratch["choices"][0]["message"]["content"]);
    EXPECT_EQ(reused["usage"]["completion_tokens"], scratch["usage"]["completion_tokens"]);
}

}  // namespace
