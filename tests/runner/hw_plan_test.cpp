// Hardware plan, hardware detection and registry of the extension layer.
#include "gguf_builder.h"
#include "orvex_hw.h"
#include "test_util.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

// The backends are loaded first so that their devices are registered before the plan is made. The
// expected values also rest on the machine: no GPU, and memory to spare for a model this small.
TEST(HwPlan, FromTheGgufHeader) {
    ggml_backend_load_all();
    temp_dir     dir;
    gguf_builder b;
    b.str("general.architecture", "qwen3moe");
    b.u32("qwen3moe.block_count", 48).u32("qwen3moe.expert_count", 128).u32("qwen3moe.expert_used_count", 8);
    b.u32("qwen3moe.context_length", 32768);
    b.tensor("token_embd.weight", { 256, 1000 }).tensor("blk.0.ffn_up_exps.weight", { 64, 32, 128 }, GGML_TYPE_F16);
    ASSERT_TRUE(b.write(dir / "moe.gguf"));

    // -1 leaves the number of GPU layers to the plan, which settles on 0 here. An explicit number
    // is kept even without a GPU, as the call with 12 at the end shows.
    const orvex_hw_plan p = orvex_hw_plan_create((dir / "moe.gguf").c_str(), -1);
    EXPECT_STREQ(p.arch, "qwen3moe");
    EXPECT_EQ(p.n_layer, 48);
    EXPECT_EQ(p.n_expert, 128);
    EXPECT_EQ(p.n_expert_used, 8);
    // 256 x 1000 F32 elements of 4 bytes are 1024000 bytes, and 64 x 32 x 128 F16 elements of 2
    // bytes are 524288, together 1548288. The file holds only a header, so the sum can come only
    // from the declared shapes.
    EXPECT_EQ(p.model_bytes, 256u * 1000 * 4 + 64u * 32 * 128 * 2);  // declared, not read
    EXPECT_EQ(p.devices[0], nullptr);                                // no GPU on this machine
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.n_ctx, 0);  // memory to spare: the caller chooses the context
    EXPECT_EQ(p.type_k, GGML_TYPE_F16);
    EXPECT_EQ(p.type_v, GGML_TYPE_F16);
    EXPECT_EQ(p.strategy, 0);
    EXPECT_GT(p.memory_budget, 0u);
    EXPECT_TRUE(p.fits);

    EXPECT_EQ(orvex_hw_plan_create((dir / "moe.gguf").c_str(), 12).n_gpu_layers, 12);
}

// Junk and a missing file give the same neutral plan: no architecture, 0 bytes, and fits still
// true, so that the plan itself does not turn the file down.
TEST(HwPlan, UnreadableFileLeavesTheErrorToTheLoader) {
    temp_dir dir;
    ASSERT_TRUE(write_junk_file(dir / "junk", 100));
    for (const std::string & path : { dir / "junk", dir / "missing" }) {
        const orvex_hw_plan p = orvex_hw_plan_create(path.c_str(), -1);
        EXPECT_STREQ(p.arch, "");
        EXPECT_EQ(p.model_bytes, 0u);
        EXPECT_EQ(p.n_ctx, 0);
        EXPECT_TRUE(p.fits);
    }
}

TEST(HwPlan, ModelLargerThanTheMachineDoesNotFit) {
    temp_dir     dir;
    gguf_builder b;
    b.str("general.architecture", "llama");
    // 2^40 declared bytes (1 TiB), described but never written
    b.tensor("token_embd.weight", { 1 << 20, 1 << 18 }, GGML_TYPE_F32);
    ASSERT_TRUE(b.write(dir / "huge.gguf"));
    // 2 to the power 38 elements of 4 bytes make up the 1 TiB. The result relies on the test
    // machine having less memory than that.
    EXPECT_FALSE(orvex_hw_plan_create((dir / "huge.gguf").c_str(), -1).fits);
}

// MemAvailable is preferred and MemTotal is the fallback, both turned from kB into bytes: 8 kB
// gives 8192. A name that merely ends in MemAvailable does not count, so the third text falls back
// to 2 kB. Empty and null text give 0.
TEST(HwPlan, MemoryBudgetFromMeminfo) {
    EXPECT_EQ(orvex_hw_memory_budget_from("MemTotal:  16 kB\nMemFree: 4 kB\nMemAvailable:   8 kB\n"), 8u * 1024);
    EXPECT_EQ(orvex_hw_memory_budget_from("MemTotal:       16 kB\n"), 16u * 1024);
    EXPECT_EQ(orvex_hw_memory_budget_from("SwapMemAvailable: 5 kB\nMemTotal: 2 kB\n"), 2u * 1024);
    EXPECT_EQ(orvex_hw_memory_budget_from(""), 0u);
    EXPECT_EQ(orvex_hw_memory_budget_from(nullptr), 0u);
}

// Like the first plan test, this one passes only on a machine without a GPU.
TEST(Autoconfig, NoGpuHere) {
    ggml_backend_load_all();
    orvex_autoconfig cfg{};
    orvex_autoconfig_detect_hardware(&cfg);
    EXPECT_EQ(cfg.gpu_name, nullptr);
    EXPECT_EQ(cfg.n_gpu, 0);
    EXPECT_GT(cfg.host_memory, 0u);
}

TEST(Registry, CompiledInArchitectures) {
    const orvex_registry reg = orvex_registry_load();
    EXPECT_LT(reg.version, 1);
    EXPECT_TRUE(orvex_registry_has_arch(reg, "llama"));
    EXPECT_TRUE(orvex_registry_has_arch(reg, "qwen2"));
    EXPECT_FALSE(orvex_registry_has_arch(reg, "notyetknown"));
    // The fallback is empty for a known and an unknown architecture alike, so it cannot tell them
    // apart; orvex_registry_has_arch is the call for that.
    EXPECT_EQ(orvex_registry_get_fallback(reg, "llama"), "");
    EXPECT_EQ(orvex_registry_get_fallback(reg, "notyetknown"), "");
    // the library's own table: projector architectures count as known there
    EXPECT_FALSE(orvex_library_knows_arch("notyetknown"));
    EXPECT_TRUE(orvex_library_knows_arch("llama"));
    EXPECT_TRUE(orvex_library_knows_arch("clip"));
}
