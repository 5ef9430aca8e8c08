#include "orvex_ext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ArchRegistry, KnowsTheLibrarysArchitectures) {
    EXPECT_TRUE(llama_model_arch_supported("llama"));
    EXPECT_TRUE(llama_model_arch_supported("qwen2"));
    EXPECT_TRUE(llama_model_arch_supported("qwen3moe"));
    EXPECT_FALSE(llama_model_arch_supported("notanarch"));
    EXPECT_FALSE(llama_model_arch_supported(""));
    // A null name must give false too, so the lookup has to deal with null before it compares.
    EXPECT_FALSE(llama_model_arch_supported(nullptr));
    EXPECT_FALSE(llama_model_arch_supported("clip"));
}

// Which stand-ins report "not available", each with the value its callers
// take their fallback on.
TEST(ExtStandIns, ReportNotAvailable) {
    // Starts with one element, so that empty() in its row proves the save cleared it; the && runs
    // the save before that check.
    std::vector<float> saved{ 1.0f };
    std::vector<float> restored{ 1.0f };
    const struct {
        const char * stand_in;
        bool         not_available;
    } rows[] = {
        { "llama_mtp_draft: -1", llama_mtp_draft(nullptr, 5) == -1 },
        { "llama_mtp_argmax_ith: -1", llama_mtp_argmax_ith(nullptr, 0) == -1 },
        { "orvex_mtp_seq_save: false, nothing saved", !orvex_mtp_seq_save(nullptr, 0, 0, saved) && saved.empty() },
        { "orvex_mtp_seq_restore: false", !orvex_mtp_seq_restore(nullptr, 0, 0, restored) },
        { "orvex_mtp_kv_prealloc: false", !orvex_mtp_kv_prealloc(nullptr) },
        { "llama_gdn_fold: false", !llama_gdn_fold(nullptr, 3) },
        { "llama_model_rs_size_bytes: 0", llama_model_rs_size_bytes(nullptr, 4) == 0u },
    };
    for (const auto & r : rows) {
        EXPECT_TRUE(r.not_available) << r.stand_in;
    }
}

TEST(ExtStandIns, RequestsAreRecorded) {
    orvex_set_kv_reserve_cap(77);
    EXPECT_EQ(orvex_kv_reserve_cap(), 77);
    // Made-up addresses serve as two distinct keys; neither points to a context, so the functions
    // may not read through them.
    auto * a = reinterpret_cast<llama_context *>(0x1000);
    auto * b = reinterpret_cast<llama_context *>(0x2000);
    llama_set_n_ubatch(a, 512);
    llama_set_n_ubatch(b, 64);
    EXPECT_EQ(orvex_requested_n_ubatch(a), 512u);
    EXPECT_EQ(orvex_requested_n_ubatch(b), 64u);
    llama_mtp_set_seq(a, 3);
    EXPECT_EQ(orvex_mtp_current_seq(a), 3);
    // b was given no sequence, so it still reads -1 after a was set.
    EXPECT_EQ(orvex_mtp_current_seq(b), -1);
}

TEST(EnvAudit, NamesOnlyNeverValues) {
    setenv("ORVEX_AUDIT_TEST", "s3cret-value", 1);
    testing::internal::CaptureStderr();
    orvex_env_audit();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("ORVEX_AUDIT_TEST");
    EXPECT_NE(err.find("ORVEX_AUDIT_TEST"), std::string::npos);
    EXPECT_EQ(err.find("s3cret-value"), std::string::npos);
}
