// vantrel-serve running a model with a small context over a corpus of
// documents with long names: augmentation cuts the retrieved context until the
// request fits, and never turns a request that fits into a refusal.
#include <gtest/gtest.h>

#include "corpus_fixture.h"
#include "fixture_models.h"
#include "serve_process.h"

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

using namespace corpus_test;
using nlohmann::ordered_json;

namespace {

ordered_json user_chat(const std::string & text) {
    return ordered_json{ { "messages",
                           ordered_json::array({ ordered_json{ { "role", "user" }, { "content", text } } }) },
                         { "max_tokens", 4 } };
}

}  // namespace

TEST(CorpusLocalFit, RetrievedContextIsCutToFitASmallContext) {
    temp_dir dir;
    for (int i = 0; i < 20; ++i) {
        const std::string folder(170, static_cast<char>('a' + i % 26));
        write_file(dir.path(), folder + "/billing_" + std::to_string(i) + ".py",
                   "def billing_total_" + std::to_string(i) + "(order):\n    return order.amount + " +
                       std::to_string(i) + "\n");
    }
    const int     port = free_loopback_port();
    serve_process server;
    ASSERT_TRUE(server.start({ "-m", fixtures::model_path("dense"), "-c", "512", "-np", "1", "-t", "1", "-tb", "1",
                               "--corpus-dir", dir.str(), "--port", std::to_string(port) },
                             { { "ORVEX_SERVE_WARMUP", "0" }, { "ORVEX_API_KEY", std::nullopt } }));
    ASSERT_TRUE(server.wait_for_log("[serve] HTTP server listening on")) << server.log();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);

    // Ten words: they fit alone, and the retrieved files (2 KB of names and
    // code) do not fit with them: the context is cut, and the request served.
    auto res =
        client.Post("/v1/chat/completions",
                    user_chat("how is the billing total of an order computed in this code").dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string log = server.log();
    EXPECT_TRUE(log.find("[intel] context cut to fit: ") != std::string::npos ||
                log.find("[intel] context left out: prompt ") != std::string::npos)
        << log;

    // A request that does not fit alone still gets the context refusal.
    std::string long_text;
    for (int i = 0; i < 600; ++i) {
        long_text += "billing total order ";
    }
    res = client.Post("/v1/chat/completions", user_chat(long_text).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    const ordered_json err = ordered_json::parse(res->body);
    EXPECT_EQ(err["error"]["code"], "context_length_exceeded") << res->body;
}
