// The run engine's text work: template fallback, no-think, thinking split and
// JSON lines, shard names, the one-shot context, the frequency profile and the
// router patch header.
#include "run/router_patch.h"
#include "run/run_text.h"

#include <gtest/gtest.h>

#include <cmath>

// Pins the exact results of small text and number helpers by feeding them literal inputs and
// comparing whole strings, lists or fields, so even a changed space or digit count fails. The
// tests share no fixture or state and can run in any order. Helpers also meet inside a test:
// turn_json_line has to split off the thinking part before it writes its fields, and the profile
// test feeds the formatter's output back to the parser. Many rows cover input that must be
// declined or passed through unchanged.
TEST(RunText, TemplateFallbackByDescription) {
    // Letter case does not matter in these rows. The merge row names two families and expects
    // llama3, so llama has to win over mistral. An empty description still gets a usable name,
    // chatml.
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "Gemma 2B Q4_K", "gemma" },
        { "LLaMA Mistral merge", "llama3" },
        { "mistral 7B", "mistral-v7" },
        { "Mixtral 8x7B", "mistral-v7" },
        { "DeepSeek V2 Lite", "deepseek2" },
        { "qwen2 1B", "chatml" },
        { "", "chatml" },
    };
    for (const auto & [desc, name] : rows) {
        EXPECT_EQ(fallback_chat_template(desc), name) << desc;
    }
}

TEST(RunText, NoThink) {
    const std::string p = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
    // For a Qwen description the /no_think system turn goes in front of the closing assistant
    // header, so that header stays last, and an already closed, empty thinking block follows it.
    EXPECT_EQ(apply_no_think(p, "Qwen3 8B"),
              "<|im_start|>user\nhi<|im_end|>\n<|im_start|>system\n/no_think<|im_end|>\n<|im_start|>assistant\n"
              "<think>\n\n</think>\n\n");
    // Other models get only the empty block. A Qwen prompt with no assistant header has no place
    // for the system turn, so it ends up the same way.
    EXPECT_EQ(apply_no_think(p, "llama 8B"), p + "<think>\n\n</think>\n\n");
    EXPECT_EQ(apply_no_think("plain", "qwen"), "plain<think>\n\n</think>\n\n");
}

TEST(RunText, ThinkingSplit) {
    struct row {
        std::string text, content, thinking;
    };
    // The answer loses leading whitespace but keeps its trailing newline; the thinking loses
    // trailing whitespace but keeps its leading part. A missing closing tag makes the rest
    // thinking, and a missing opening tag makes everything before the closing one thinking. With
    // the tags reversed, as in a</think>b<think>c, content starts after </think> and thinking
    // after <think>, so c appears in both.
    const std::vector<row> rows = {
        { "<think>plan</think>\n\nAnswer", "Answer", "plan" },
        { "  Answer\n", "Answer\n", "" },
        { "<think>unfinished", "", "unfinished" },
        { "<think>\n  keep  \n</think>x", "x", "\n  keep" },
        { "before</think> after", "after", "before" },
        { "a</think>b<think>c", "b<think>c", "c" },
        { "", "", "" },
    };
    for (const row & r : rows) {
        const think_split s = split_thinking(r.text);
        EXPECT_EQ(s.content, r.content) << r.text;
        EXPECT_EQ(s.thinking, r.thinking) << r.text;
    }
}

TEST(RunText, JsonLines) {
    // The duration is in microseconds: 1500000 gives 1500 ms, and 3 tokens in 1.5 s give 2.00 per
    // second. The newline inside the content is escaped, so the only real one ends the record.
    EXPECT_EQ(turn_json_line("<think>a\"b</think> ok\n", {}, false, 3, 1500000.0),
              "{\"content\":\"ok\\n\",\"thinking\":\"a\\\"b\",\"eval_count\":3,\"eval_duration_ms\":1500,"
              "\"tokens_per_sec\":2.00}\n");
    const std::vector<token_record> recs = { { 5, " hi", 0.5f }, { 7, "\t", 0.25f } };
    // A duration of zero reports a rate of 0.00 instead of dividing by it. The content drops its
    // leading space, while the token's own text keeps it.
    EXPECT_EQ(turn_json_line(" hi\t", recs, true, 2, 0.0),
              "{\"content\":\"hi\\t\",\"tokens\":[{\"id\":5,\"text\":\" hi\",\"prob\":0.500000},"
              "{\"id\":7,\"text\":\"\\t\",\"prob\":0.250000}],\"eval_count\":2,\"eval_duration_ms\":0,"
              "\"tokens_per_sec\":0.00}\n");
    // Records only with log_prob.
    EXPECT_EQ(turn_json_line("x", recs, false, 0, 10.0).find("tokens\":["), std::string::npos);
    // The reduced form escapes five characters only; other control characters pass as they are.
    EXPECT_EQ(reduced_json_line("a\"\\\n\r\tb\x01", 4),
              "{\"content\":\"a\\\"\\\\\\n\\r\\tb\x01\",\"eval_count\":4,\"tokens_per_sec\":0.0}\n");
}

TEST(RunText, ShardNames) {
    // The first shard's name is enough to derive the full list, in order, with the path and the
    // five-digit padding kept.
    EXPECT_EQ(split_shard_names("/m/x-00001-of-00003.gguf"),
              (std::vector<std::string>{ "/m/x-00001-of-00003.gguf", "/m/x-00002-of-00003.gguf",
                                         "/m/x-00003-of-00003.gguf" }));
    // An empty list means there is no set to load. That covers a count of 1, no marker, an empty
    // count, six digits, a minus sign filling one of the five places, and a number too large for
    // an integer.
    for (const char * single :
         { "/m/x-00001-of-00001.gguf", "/m/x.gguf", "/m/x-00001-of-.gguf", "/m/x-00001-of-100000.gguf",
           "/m/x-00001-of--0003.gguf", "/m/x-00001-of-99999999999999999999.gguf" }) {
        EXPECT_TRUE(split_shard_names(single).empty()) << single;
    }
    // The last marker counts.
    EXPECT_EQ(split_shard_names("/a-00001-of-00002/b-00001-of-00002.gguf")[1],
              "/a-00001-of-00002/b-00002-of-00002.gguf");
}

TEST(RunText, OneShotContext) {
    // The result is both arguments plus 16: 256 + 10 + 16 = 282. A negative first argument counts
    // as 0, which leaves 26, and the last case needs a 64-bit sum.
    EXPECT_EQ(one_shot_context(256, 10), 282);
    EXPECT_EQ(one_shot_context(-1000, 10), 26);
    EXPECT_EQ(one_shot_context(INT32_MAX, 10), (int64_t) INT32_MAX + 26);
}

TEST(RunText, FrequencyProfile) {
    const float             f0[]   = { 0.25f, 0.0f, 0.75f, 0.5f };
    const float             f1[]   = { 0.0f, 0.0f };
    // Experts come out by falling frequency, and those at zero are dropped: 0.75 is at index 2,
    // 0.5 at 3 and 0.25 at 0, while index 1 is left out.
    std::vector<freq_layer> layers = { freq_layer_from(0, f0, 4) };
    EXPECT_EQ(layers[0].experts, (std::vector<int32_t>{ 2, 3, 0 }));
    EXPECT_TRUE(freq_layer_from(1, f1, 2).experts.empty());
    // A count of 2 reads only the first two values, so expert 0 alone remains. Layer 3 follows
    // layer 0 to show that the stored number is written, not the position in the list.
    layers.push_back(freq_layer_from(3, f0, 2));
    EXPECT_EQ(format_freq_profile("C:\\m\\\"x\".gguf", 9, layers),
              "{\n  \"model\": \"C:\\\\m\\\\\\\"x\\\".gguf\",\n  \"tp\": 9,\n  \"ly\": [\n"
              "    {\"l\": 0, \"te\": [2, 3, 0], \"fr\": [0.7500, 0.5000, 0.2500]},\n"
              "    {\"l\": 3, \"te\": [0], \"fr\": [0.2500]}\n  ]\n}\n");
    EXPECT_EQ(format_freq_profile("m", 0, {}), "{\n  \"model\": \"m\",\n  \"tp\": 0,\n  \"ly\": [\n\n  ]\n}\n");

    // The round trip checks layers and expert order; the size is asserted first because the next
    // lines index into the result.
    const std::vector<freq_layer> back = parse_freq_profile(format_freq_profile("m", 9, layers));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].layer, 0);
    EXPECT_EQ(back[0].experts, (std::vector<int32_t>{ 2, 3, 0 }));
    EXPECT_EQ(back[1].layer, 3);
    // Entries without a layer, with a negative one or without ']' add nothing.
    const std::vector<freq_layer> odd =
        parse_freq_profile("{\"te\": [1]} {\"l\": -2, \"te\": [4]} {\"l\": 5, \"te\": [6,7 ,8]} {\"l\": 6, \"te\": [9");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].layer, 5);
    EXPECT_EQ(odd[0].experts, (std::vector<int32_t>{ 6, 7, 8 }));
}

TEST(RunText, RouterPatchHeader) {
    const std::string h = R"({"layers.1.mlp.gate.weight":{"dtype":"F32","shape":[4, 64],"data_offsets":[1024, 2048]},)"
                          R"("layers.2.mlp.gate.weight":{"data_offsets":[-5,9]},"layers.3.mlp.gate.weight":{"x":1}})";
    patch_entry       e;
    ASSERT_TRUE(find_patch_entry(h, 1, e));
    EXPECT_EQ(e.begin, 1024);
    EXPECT_EQ(e.end, 2048);
    EXPECT_EQ(e.a, 4);
    EXPECT_EQ(e.b, 64);
    // An entry without a shape is still found, and a negative offset comes back as read, so range
    // checks are left to the caller.
    ASSERT_TRUE(find_patch_entry(h, 2, e));
    EXPECT_EQ(e.begin, -5);
    // Layer 3 has an entry but no offsets and layer 0 has no entry; both count as not found.
    EXPECT_FALSE(find_patch_entry(h, 3, e));
    EXPECT_FALSE(find_patch_entry(h, 0, e));

    // Accepted sizes run from 1 to 1048575; zero and 1 << 20 itself are refused.
    EXPECT_FALSE(patch_header_size_ok(0));
    EXPECT_TRUE(patch_header_size_ok(1));
    EXPECT_TRUE(patch_header_size_ok((1u << 20) - 1));
    EXPECT_FALSE(patch_header_size_ok(1u << 20));

    const std::vector<float> in = { 1, 2, 3, 4, 5, 6 };  // 2 x 3
    // The element at row r, column c moves from r * 3 + c to c * 2 + r: the 2 at row 0, column 1
    // goes from index 1 to index 2.
    EXPECT_EQ(transpose_f32(in, 2, 3), (std::vector<float>{ 1, 4, 2, 5, 3, 6 }));
}
