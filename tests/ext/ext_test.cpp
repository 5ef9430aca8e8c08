#include "expert_hooks.h"
#include "orvex_ext.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> setters_called() {
    std::vector<std::string> out;
    for (const auto & r : orvex_registration_log()) {
        out.push_back(r.setter);
    }
    return out;
}

env_rules::lookup_fn table(std::map<std::string, std::string> m) {
    return [m = std::move(m)](const char * name) -> const char * {
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

TEST(ArchRegistry, KnowsTheLibrarysArchitectures) {
    EXPECT_TRUE(llama_model_arch_supported("llama"));
    EXPECT_TRUE(llama_model_arch_supported("qwen2"));
    EXPECT_TRUE(llama_model_arch_supported("qwen3moe"));
    EXPECT_FALSE(llama_model_arch_supported("notanarch"));
    EXPECT_FALSE(llama_model_arch_supported(""));
    EXPECT_FALSE(llama_model_arch_supported(nullptr));
    EXPECT_FALSE(llama_model_arch_supported("clip"));
}

TEST(ExpertHooks, RegistrationRoads) {
    const std::vector<std::string> dre_full = {
        "ggml_backend_sched_set_direct_weight_fn", "ggml_backend_set_expert_cache_copy_fn",
        "ggml_backend_set_expert_cache_flush_fn",  "ggml_backend_set_expert_cache_redirect_fn",
        "ggml_backend_set_expert_cache_stream_fn", "ggml_backend_set_expert_cache_pfx_fn"};
    std::vector<std::string> dre_hist = dre_full;
    dre_hist.insert(dre_hist.begin() + 5, "ggml_backend_set_expert_cache_ids_fn");
    const std::vector<std::string> dflt = {
        "ggml_backend_set_expert_cache_copy_fn",       "ggml_backend_set_expert_cache_flush_fn",
        "ggml_backend_set_expert_cache_extra_fn",      "ggml_backend_set_expert_cache_ntokens_fn",
        "ggml_backend_set_expert_cache_pass_begin_fn", "ggml_backend_set_expert_cache_ids_fn",
        "ggml_backend_set_expert_cache_pfx_fn",        "ggml_backend_set_expert_cache_redirect_fn",
        "ggml_backend_set_expert_cache_group_fn"};
    struct row {
        const char *                       override_tensor;
        std::map<std::string, std::string> env;
        bool                               registered;
        std::vector<std::string>           expect;
    };
    const std::vector<row> rows = {
        {"", {{"ORVEX_DRE", "1"}}, false, {}},
        {"exps", {{"ORVEX_DRE", "1"}}, false, {}},
        {"exps=CPU", {}, true, dflt},
        {"exps=CPU", {{"ORVEX_DRE", "0"}}, true, dflt},
        {"exps=CPU", {{"ORVEX_DRE", "abc"}}, true, dflt},
        {"exps=CPU", {{"ORVEX_DRE", "1"}, {"ORVEX_DRE_PF", "0"}}, true, {"ggml_backend_sched_set_direct_weight_fn"}},
        {"exps=CPU", {{"ORVEX_DRE", "1"}}, true, dre_full},
        {"exps=CPU", {{"ORVEX_DRE", "2"}, {"ORVEX_DRE_IDS_HIST", ""}}, true, dre_hist},
    };
    for (const auto & r : rows) {
        orvex_registration_log_clear();
        EXPECT_EQ(quellix::register_expert_hooks(r.override_tensor, table(r.env)), r.registered) << r.override_tensor;
        EXPECT_EQ(setters_called(), r.expect) << r.override_tensor;
    }
}

TEST(ExpertHooks, FixedResults) {
    EXPECT_EQ(quellix::dre_count_stub(402653184ull), 0u);
    EXPECT_FALSE(quellix::warmup_pending_stub());
    int x = 0;
    EXPECT_EQ(quellix::tensor_visit_stub(&x, "t", nullptr), &x);
    EXPECT_EQ(quellix::expert_cache_redirect_hook(), nullptr);
    EXPECT_EQ(quellix::expert_cache_copy_hook(), 0);
}

TEST(ExtStandIns, ReportNotAvailable) {
    EXPECT_EQ(llama_mtp_draft(nullptr, 5), -1);
    EXPECT_EQ(llama_mtp_argmax_ith(nullptr, 0), -1);
    std::vector<float> v{1.0f};
    EXPECT_FALSE(orvex_mtp_seq_save(nullptr, 0, 0, v));
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(orvex_mtp_seq_restore(nullptr, 0, 0, v));
    EXPECT_FALSE(orvex_mtp_kv_prealloc(nullptr));
    EXPECT_FALSE(llama_gdn_fold(nullptr, 3));
    EXPECT_EQ(llama_model_rs_size_bytes(nullptr, 4), 0u);
    orvex_set_kv_reserve_cap(77);
    EXPECT_EQ(orvex_kv_reserve_cap(), 77);
}

TEST(ExtStandIns, UbatchRequestIsRecordedPerContext) {
    auto * a = reinterpret_cast<llama_context *>(0x1000);
    auto * b = reinterpret_cast<llama_context *>(0x2000);
    llama_set_n_ubatch(a, 512);
    llama_set_n_ubatch(b, 64);
    EXPECT_EQ(orvex_requested_n_ubatch(a), 512u);
    EXPECT_EQ(orvex_requested_n_ubatch(b), 64u);
    llama_mtp_set_seq(a, 3);
    EXPECT_EQ(orvex_mtp_current_seq(a), 3);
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
