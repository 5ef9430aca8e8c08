// The architecture check: library lookup, registry fallback, tensor-pattern
// similarity, and metadata of unexpected types.
#include "arch_check.h"
#include "gguf_builder.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a registry with a single entry, so that a test decides what an unknown architecture falls
// back to, including an empty or itself unknown name.
orvex_registry registry_with(const std::string & arch, const std::string & fallback) {
    orvex_registry r;
    r.version     = 1;
    r.source      = "test";
    r.archs[arch] = fallback;
    return r;
}

}  // namespace

TEST(ArchCheck, SimilarityOfBlockZeroTensors) {
    struct row {
        const char *             what;
        std::vector<std::string> tensors;  // full names
        std::string              closest;
        float                    similarity;
    };
    // Turns "attn_q" into "blk.0.attn_q.weight". The list is taken by value, so the shared
    // k_llama8_tensors stays unchanged.
    auto blk0 = [](std::vector<std::string> names) {
        for (auto & n : names)
            n = "blk.0." + n + ".weight";
        return names;
    };
    std::vector<std::string> llama_and_more = blk0(k_llama8_tensors);
    llama_and_more.insert(llama_and_more.end(),
                          { "blk.1.extra_a.weight", "blk.10.extra_b.weight", "token_embd.weight" });
    // The score is the share of a known architecture's patterns found in block 0, not the share of
    // the model's own tensors. Five names give 5/7 (0.71) for qwen2 against 5/8 (0.63) for llama,
    // so qwen2 wins. With all eight, both reach 1.0 and llama keeps its place. "attn_qkv" counts
    // because it contains "attn_q".
    const std::vector<row> rows = {
        { "all eight llama patterns: the tie keeps llama", blk0(k_llama8_tensors), "llama", 1.0f },
        { "qwen2's seven without attn_norm",
          blk0({ "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down" }), "qwen2", 1.0f },
        { "five of qwen2's: qwen2 replaces llama", blk0({ "attn_q", "attn_k", "attn_v", "attn_output", "ffn_up" }),
          "qwen2", 5.0f / 7.0f },
        { "four of them", blk0({ "attn_q", "attn_k", "attn_v", "attn_output" }), "qwen2", 4.0f / 7.0f },
        { "fused and expert tensors match by substring", blk0({ "attn_qkv", "ffn_up_exps", "ffn_down_exps" }), "qwen2",
          3.0f / 7.0f },
        { "no block-0 tensors: not scored", { "blk.1.attn_q.weight", "output.weight" }, "", 0.0f },
        { "nothing in common", blk0({ "ssm_in", "ssm_out" }), "", 0.0f },
    };
    temp_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        gguf_builder b;
        // A name the library does not know, so that the check goes on to the scoring.
        b.str("general.architecture", "notyetknown");
        for (const auto & t : r.tensors) {
            b.tensor(t, { 32 });
        }
        ASSERT_TRUE(b.write(dir / "m.gguf"));
        const arch_check_result res = check_model_arch(dir / "m.gguf");
        // Even a similarity of 1.0 is a hint and does not make the model supported.
        EXPECT_FALSE(res.supported);
        EXPECT_EQ(res.closest_arch, r.closest);
        EXPECT_FLOAT_EQ(res.similarity, r.similarity);
        // The count covers the whole file, so the row without block-0 tensors still reports 2.
        EXPECT_EQ(res.tensor_count, (int32_t) r.tensors.size());
    }
}

TEST(ArchCheck, PatternsAndMetadata) {
    temp_dir     dir;
    gguf_builder b;
    b.str("general.architecture", "notyetknown").str("general.name", "Odd Model");
    // The size keys carry the architecture's own name as prefix, so they can be found only after
    // general.architecture has been read.
    b.u32("notyetknown.block_count", 12).u32("notyetknown.embedding_length", 512);
    b.u32("notyetknown.attention.head_count", 8).u32("notyetknown.expert_count", 16);
    b.u32("notyetknown.expert_used_count", 2).u32("notyetknown.context_length", 8192);
    // Five tensors, four of them in block 0: the count below is 5 while the pattern list has four
    // entries. "blk.0.weight" is the edge case where nothing is left after the block number, and
    // ".bias" stays in its pattern.
    b.tensor("blk.0.attn_q.weight", { 32 }).tensor("blk.0.attn_q.bias", { 32 }).tensor("blk.0.x", { 32 });
    b.tensor("blk.0.weight", { 32 }).tensor("blk.1.attn_q.weight", { 32 });
    ASSERT_TRUE(b.write(dir / "m.gguf"));
    const arch_check_result r = check_model_arch(dir / "m.gguf");
    EXPECT_EQ(r.architecture, "notyetknown");
    EXPECT_EQ(r.name, "Odd Model");
    EXPECT_EQ(r.layers, 12u);
    EXPECT_EQ(r.embedding, 512u);
    EXPECT_EQ(r.heads, 8u);
    EXPECT_EQ(r.experts, 16u);
    EXPECT_EQ(r.experts_used, 2u);
    EXPECT_EQ(r.context, 8192u);
    EXPECT_EQ(r.tensor_count, 5);
    // other blocks stay out; ".weight" is cut wherever the pattern ends in it
    EXPECT_EQ(r.tensor_patterns,
              (std::vector<std::string>{ "blk.%d.attn_q", "blk.%d.attn_q.bias", "blk.%d.x", "blk.%d" }));
}

TEST(ArchCheck, MetadataOfAnotherTypeReadsAsMissing) {
    temp_dir     dir;
    gguf_builder b;
    b.str("general.architecture", "notyetknown").u32("general.name", 7);
    // The stored type decides, not the value: 4096 would fit in 32 bits, yet as a 64-bit entry it
    // reads as 0, like the array and the string.
    b.arr_u32("notyetknown.block_count", { 1, 2, 3 }).u64("notyetknown.embedding_length", 4096);
    b.str("notyetknown.attention.head_count", "eight");
    ASSERT_TRUE(b.write(dir / "m.gguf"));
    const arch_check_result r = check_model_arch(dir / "m.gguf");
    // Wrongly typed entries do not spoil the rest: the architecture is still read from the same
    // file.
    EXPECT_EQ(r.architecture, "notyetknown");
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.layers, 0u);
    EXPECT_EQ(r.embedding, 0u);
    EXPECT_EQ(r.heads, 0u);

    gguf_builder c;
    // An architecture that is not a string reads as empty, the same result an unreadable file
    // gives.
    c.u32("general.architecture", 3);
    ASSERT_TRUE(c.write(dir / "n.gguf"));
    EXPECT_EQ(check_model_arch(dir / "n.gguf").architecture, "");
}

TEST(ArchCheck, LibraryAndRegistry) {
    temp_dir dir;
    int      loads         = 0;
    // Wraps a registry in a loader that counts its calls. The inner lambda keeps its own copy of
    // reg but shares loads by reference, so one counter serves the whole test.
    auto     with_registry = [&](orvex_registry reg) {
        return [&loads, reg] {
            ++loads;
            return reg;
        };
    };
    {
        gguf_builder b;
        b.str("general.architecture", "llama");
        // A tensor that matches none of the scored patterns: a known architecture is supported
        // whatever its tensors are called.
        b.block_tensors(0, { "ssm_in" });
        ASSERT_TRUE(b.write(dir / "known.gguf"));
    }
    arch_check_result r = check_model_arch(dir / "known.gguf", with_registry(orvex_registry_load()));
    EXPECT_TRUE(r.supported);
    EXPECT_EQ(loads, 0);  // the library knows it: no registry, no scoring
    EXPECT_FLOAT_EQ(r.similarity, 0.0f);

    {
        gguf_builder b;
        b.str("general.architecture", "llama-next");
        b.block_tensors(0, k_llama8_tensors);
        ASSERT_TRUE(b.write(dir / "alias.gguf"));
    }
    // The library does not know "llama-next", but it knows the fallback "llama", and that is
    // enough for support. The loader must have run exactly once.
    r = check_model_arch(dir / "alias.gguf", with_registry(registry_with("llama-next", "llama")));
    EXPECT_TRUE(r.supported);
    EXPECT_EQ(r.closest_arch, "llama");
    EXPECT_EQ(loads, 1);
    // A fallback helps only if it names an architecture the library knows. With an empty or
    // unknown one the check goes on to the scoring, where the eight llama tensors give "llama" as
    // the closest, without support.
    for (const char * bad : { "", "also-unknown" }) {
        r = check_model_arch(dir / "alias.gguf", with_registry(registry_with("llama-next", bad)));
        EXPECT_FALSE(r.supported) << bad;
        EXPECT_EQ(r.closest_arch, "llama") << bad;  // from the scoring
    }
    // the compiled-in registry adds nothing the library does not know
    EXPECT_FALSE(check_model_arch(dir / "alias.gguf").supported);
}

TEST(ArchCheck, UnreadableFileGivesTheEmptyResult) {
    temp_dir dir;
    // Neither junk content nor, below, a missing path is an error for the caller: both give a
    // result with an empty architecture.
    ASSERT_TRUE(write_junk_file(dir / "junk.gguf", 4096));
    const arch_check_result r = check_model_arch(dir / "junk.gguf");
    EXPECT_EQ(r.architecture, "");
    EXPECT_FALSE(r.supported);
    EXPECT_EQ(check_model_arch(dir / "missing.gguf").architecture, "");
}
