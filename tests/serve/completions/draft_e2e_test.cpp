// The real vantrel-serve with a draft model whose context is smaller than a
// prompt: ORVEX_DRAFT_CTX=16 (a batch of 16 rows for the drafter) and prompts
// of 300 words on "/v1/completions", whole and streamed, answered like the
// same requests without a drafter, and the process still serves.
#include "fixture_models.h"
#include "serve_process.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

namespace {

// The index step of 7 shares no factor with 12, so a run of twelve words uses each word once, and
// i / 12 shifts the next run by one. The text starts "river harbor quiet thunder", and word 12 is
// index 85 % 12 = 1, "stone", so the text does not simply repeat after twelve words.
std::string words(size_t n) {
    static const char * const k_words[] = { "river",  "stone",  "quiet",  "lantern", "orchard", "copper",
                                            "meadow", "harbor", "violet", "thunder", "maple",   "signal" };
    std::string               text;
    for (size_t i = 0; i < n; ++i) {
        text += (i ? " " : "") + std::string(k_words[(i * 7 + i / 12) % 12]);
    }
    return text;
}

struct served {
    serve_process p;
    int           port = 0;

    // The port is chosen before the launch because the same number goes into the arguments and
    // into the READY line awaited below. No request may be sent before that line appears.
    void start(const std::map<std::string, std::optional<std::string>> & env) {
        port = free_loopback_port();
        ASSERT_TRUE(p.start({ "-m", fixtures::model_path("dense"), "-np", "1", "-c", "2048", "-t", "2", "--port",
                              std::to_string(port) },
                            env));
        ASSERT_TRUE(p.wait_for_log(" READY  http://127.0.0.1:" + std::to_string(port) + "/v1", 120s)) << p.log();
    }

    // The text of one greedy completion, whole or streamed (empty after a
    // failure, which the test reports).
    std::string complete(const std::string & prompt, bool stream) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(120, 0);
        ordered_json body = { { "prompt", prompt }, { "max_tokens", 24 }, { "temperature", 0 }, { "stream", stream } };
        auto         r    = cli.Post("/v1/completions", body.dump(), "application/json");
        EXPECT_TRUE(r) << p.log();
        // EXPECT_TRUE records a failure but does not leave the function, so a missing response has
        // to be caught before r is dereferenced.
        if (!r) {
            return {};
        }
        EXPECT_EQ(r->status, 200) << r->body;
        if (!stream) {
            return ordered_json::parse(r->body)["choices"][0]["text"];
        }
        std::string text;
        // An event ends at a blank line and its first 6 characters, "data: ", are skipped. For
        // "data: [DONE]\n\n" at pos 0, end is 12, the substring is the 6 characters "[DONE]" and
        // pos moves to 14. A last piece without a blank line is dropped.
        for (size_t pos = 0; pos < r->body.size();) {
            const size_t end = r->body.find("\n\n", pos);
            if (end == std::string::npos) {
                break;
            }
            const std::string ev = r->body.substr(pos + 6, end - pos - 6);
            pos                  = end + 2;
            if (ev != "[DONE]") {
                text += ordered_json::parse(ev)["choices"][0]["text"].get<std::string>();
            }
        }
        return text;
    }

    void stop() {
        p.signal(SIGTERM);
        const auto exit = p.wait_for(20s);
        ASSERT_TRUE(exit) << p.log();
        EXPECT_TRUE(exit->exited) << p.log();
        EXPECT_EQ(exit->code, 0) << p.log();
    }
};

}  // namespace

TEST(DraftE2E, SmallDrafterContextServesLongPrompts) {
    const std::map<std::string, std::optional<std::string>> quiet        = { { "ORVEX_SERVE_WARMUP", "0" },
                                                                             { "ORVEX_DECODE_WATCHDOG_S", "0" } };
    // Copying the plain settings keeps the two runs equal except for the three drafter variables
    // set next.
    auto                                                    with_drafter = quiet;
    with_drafter["ORVEX_MTP"]                                            = "1";
    with_drafter["ORVEX_DRAFT_MODEL"]                                    = fixtures::model_path("draft");
    with_drafter["ORVEX_DRAFT_CTX"]                                      = "16";

    const std::vector<std::string> prompts = { words(300), words(5), words(120) };
    std::vector<std::string>       want;
    {
        served plain;
        plain.start(quiet);
        for (const std::string & prompt : prompts) {
            want.push_back(plain.complete(prompt, false));
        }
        plain.stop();
    }
    served s;
    s.start(with_drafter);
    // Without this check the texts would also match if the drafter had never loaded.
    EXPECT_NE(s.p.log().find("[draft] external drafter ready: "), std::string::npos) << s.p.log();
    // All six requests go to one process, so a later answer also shows that the server outlived
    // the earlier prompts.
    for (size_t i = 0; i < prompts.size(); ++i) {
        for (const bool stream : { false, true }) {
            EXPECT_EQ(s.complete(prompts[i], stream), want[i]) << "prompt " << i << (stream ? ", streamed" : "");
        }
    }
    EXPECT_EQ(s.p.log().find("GGML_ASSERT"), std::string::npos) << s.p.log();
    s.stop();
}
