// Augmentation of chat request bodies against a loaded corpus, and the post
// log line for proxied answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corpus_fixture.h"
#include "intelligence_augment.h"

using namespace corpus_test;
using nlohmann::ordered_json;

namespace {

// A small corpus: two related code files, a note and three experiences.
class AugmentTest : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir_.path(), "src/billing.py", "import ledger\ndef total_due(order):\n    return order.amount\n");
        write_file(dir_.path(), "src/ledger.py", "class InvoiceLedger:\n    pass\n# billing totals live here\n");
        write_file(dir_.path(), "notes/readme.md", "Billing notes: totals are rounded.\n");
        write_file(dir_.path(), "experiences/one.md", "billing went fine once");
        testing::internal::CaptureStderr();
        load_corpus(s_.ctx, dir_.str());
        testing::internal::GetCapturedStderr();
    }

    // Runs the augmentation, returning what it wrote to standard error.
    std::string augment(ordered_json & body) {
        testing::internal::CaptureStderr();
        quellix::intelligence_augment(s_.ctx, body);
        return testing::internal::GetCapturedStderr();
    }

    temp_dir   dir_;
    own_stores s_;
};

ordered_json chat(std::initializer_list<ordered_json> messages) {
    ordered_json body = ordered_json::object();
    body["model"]     = "m";
    body["messages"]  = ordered_json::array();
    for (const auto & m : messages)
        body["messages"].push_back(m);
    return body;
}

ordered_json msg(const std::string & role, const ordered_json & content) {
    ordered_json m = ordered_json::object();
    m["role"]      = role;
    m["content"]   = content;
    return m;
}

}  // namespace

TEST_F(AugmentTest, InsertsOneSystemMessageInFront) {
    ordered_json      body = chat({ msg("system", "be brief"), msg("user", "how is the billing total due computed") });
    const std::string log  = augment(body);
    ASSERT_EQ(body["messages"].size(), 3u);
    const ordered_json & first = body["messages"][0];
    EXPECT_EQ(first.dump().substr(0, 28), "{\"role\":\"system\",\"content\":\"");
    const std::string content = first["content"];
    EXPECT_EQ(content.rfind("[NER Analysis]\n", 0), 0u) << content;
    EXPECT_NE(content.find("  src/billing.py imports from src/ledger.py\n"), std::string::npos) << content;
    EXPECT_NE(content.find("// File: src/billing.py\nimport ledger\n"), std::string::npos) << content;
    EXPECT_NE(
        content.find("\n--- Prior Experiences ---\n// Experience: experiences/one.md\nbilling went fine once\n\n"),
        std::string::npos)
        << content;
    EXPECT_EQ(body["messages"][1], msg("system", "be brief"));  // the existing system message follows
    EXPECT_EQ(log.rfind("[intel] augment: ", 0), 0u) << log;
    EXPECT_NE(log.find(" exp (1) in "), std::string::npos) << log;
    EXPECT_EQ(body.begin().key(), "model");  // nothing else moved
}

TEST_F(AugmentTest, LeavesTheRequestAloneWithoutAQuery) {
    const ordered_json cases[] = {
        ordered_json::object(),
        ordered_json{ { "messages", "billing" } },
        chat({ msg("user", "billing totals"), msg("assistant", "ok"), msg("user", "") }),  // latest user text empty
        chat({ msg("assistant", "billing totals") }),
        chat({ msg("user", "zzzz qqqq") }),  // nothing retrieved
        ordered_json::array({ 1, 2 }),
    };
    for (const auto & c : cases) {
        ordered_json body = c;
        EXPECT_EQ(augment(body), "") << c.dump();
        EXPECT_EQ(body, c);
    }
}

TEST_F(AugmentTest, QueryComesFromTheLatestUserStringContent) {
    ordered_json parts = ordered_json::array({ ordered_json{ { "type", "text" }, { "text", "zzzz" } } });
    ordered_json body  = chat({ msg("user", "billing totals"), msg("user", parts), msg("user", nullptr) });
    augment(body);
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][0]["role"], "system");

    ordered_json       only_parts = chat({ msg("user", parts) });
    const ordered_json before     = only_parts;
    EXPECT_EQ(augment(only_parts), "");
    EXPECT_EQ(only_parts, before);
}

TEST_F(AugmentTest, MalformedMessagesThrowAndChangeNothing) {
    const ordered_json cases[] = {
        chat({ msg("user", "billing"), ordered_json("not an object") }),
        chat({ msg("user", "billing"), ordered_json{ { "role", 5 }, { "content", "x" } } }),
    };
    for (const auto & c : cases) {
        ordered_json body = c;
        EXPECT_THROW(augment(body), nlohmann::json::type_error) << c.dump();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(body, c);
    }
}

// With a small context the estimate decides: "tools" counts as present even
// when null, and adds 1500 to the estimate.
TEST_F(AugmentTest, ToolsMemberAndTruncation) {
    s_.ctx.n_ctx       = 2000;
    ordered_json plain = chat({ msg("user", "billing totals") });
    EXPECT_EQ(augment(plain).find("truncating"), std::string::npos);

    ordered_json with_tools = chat({ msg("user", "billing totals") });
    with_tools["tools"]     = nullptr;
    const std::string log   = augment(with_tools);
    EXPECT_NE(log.find("[intel] est "), std::string::npos) << log;
    EXPECT_NE(log.find(" tokens > ctx 2000 \u2014 truncating\n[intel] augment: "), std::string::npos) << log;
    const std::string content = with_tools["messages"][0]["content"];
    EXPECT_EQ(content.find("Prior Experiences"), std::string::npos);  // experiences dropped
    EXPECT_NE(content.find("// File: "), std::string::npos);
}

// Requests augmented on many threads at once read the same corpus and get
// what one thread alone gets.
TEST_F(AugmentTest, ConcurrentCallsAgree) {
    const ordered_json request  = chat({ msg("user", "how is the billing total due computed") });
    ordered_json       baseline = request;
    augment(baseline);
    std::atomic<int> differing{ 0 };
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                ordered_json body = request;
                quellix::intelligence_augment(s_.ctx, body);
                if (body != baseline)
                    ++differing;
            }
        });
    }
    for (auto & th : threads)
        th.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(differing.load(), 0);
}

TEST(AugmentOnlyExperiences, TruncationLeavesAnEmptySystemMessage) {
    temp_dir d;
    write_file(d.path(), "experiences/a.md", "deploy rollback worked");
    own_stores s;
    testing::internal::CaptureStderr();
    load_corpus(s.ctx, d.str());
    testing::internal::GetCapturedStderr();
    s.ctx.n_ctx       = 100;
    ordered_json body = chat({ msg("user", "deploy rollback") });
    testing::internal::CaptureStderr();
    quellix::intelligence_augment(s.ctx, body);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], msg("system", ""));
    EXPECT_NE(log.find("truncating\n[intel] augment: 0 code + 0 ner + 22 exp (1) in "), std::string::npos) << log;
}

TEST(AugmentGate, NoIndexOrNoDocuments) {
    intelligence_ctx   none;
    ordered_json       body   = chat({ msg("user", "anything") });
    const ordered_json before = body;
    quellix::intelligence_augment(none, body);
    EXPECT_EQ(body, before);
    own_stores empty;
    quellix::intelligence_augment(empty.ctx, body);
    EXPECT_EQ(body, before);
    EXPECT_FALSE(corpus_loaded(nullptr));
    EXPECT_FALSE(corpus_loaded(&empty.ctx));
}

TEST(IntelligencePost, Lines) {
    const struct {
        const char * response;
        const char * line;
    } rows[] = {
        { R"({"choices":[{"finish_reason":"stop"}],"usage":{"completion_tokens":12}})", "finish=stop tokens=12" },
        { R"({"choices":[]})", nullptr },
        { R"({"choices":{}})", nullptr },
        { R"({"choices":null})", nullptr },
        { R"({"id":"x"})", nullptr },
        { R"([1,2])", nullptr },
        { R"({"choices":[{"message":{}}]})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":7.9}})", "finish=unknown tokens=7" },
        { R"({"choices":[{}],"usage":{"completion_tokens":true}})", "finish=unknown tokens=1" },
        // What an external engine may send that must not end the process:
        { R"({"choices":[{"finish_reason":42}]})", "finish=42 tokens=0" },
        { R"({"choices":[{"finish_reason":null}]})", "finish=null tokens=0" },
        { R"({"choices":"all"})", "finish=unknown tokens=0" },
        { R"({"choices":{"a":1}})", "finish=unknown tokens=0" },
        { R"({"choices":[3]})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":"9"}})", "finish=unknown tokens=0" },
        { R"({"choices":[{}],"usage":{"completion_tokens":1e30}})", "finish=unknown tokens=2147483647" },
        { R"({"choices":[{}],"usage":{"completion_tokens":-1e30}})", "finish=unknown tokens=-2147483648" },
        { R"({"choices":[{}],"usage":{"completion_tokens":18446744073709551615}})",
          "finish=unknown tokens=2147483647" },
        { R"({"choices":[{}],"usage":5})", "finish=unknown tokens=0" },
    };
    intelligence_ctx ctx;
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        intelligence_post(ctx, ordered_json::object(), ordered_json::parse(r.response));
        const std::string got = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.line ? std::string("[intel] post: ") + r.line + "\n" : std::string()) << r.response;
    }
}
