/*
 * Checks which expert-cache setters are registered for a given override string and environment,
 * and what the stub hooks answer. Each table row clears the registration log, calls
 * register_expert_hooks with a lookup over the row's own map instead of the process environment,
 * and compares the logged setter names, in order, with the expected list. The log is shared
 * between calls, so the clear must come before each registration. The second test calls the hooks
 * directly and needs no registration.
 */
#include "expert_hooks.h"
#include "orvex_ext.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quellix;

namespace {

std::vector<std::string> setters_called() {
    std::vector<std::string> out;
    for (const auto & r : orvex_registration_log()) {
        out.push_back(r.setter);
    }
    return out;
}

// The closure owns its map, so the c_str() pointers it hands out stay good as long as that closure
// lives. A missing name gives null, as getenv does.
env_rules::lookup_fn table(std::map<std::string, std::string> m) {
    return [m = std::move(m)](const char * name) -> const char * {
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

TEST(ExpertHooks, RegistrationRoads) {
    const std::vector<std::string> dre_full = {
        "ggml_backend_sched_set_direct_weight_fn", "ggml_backend_set_expert_cache_copy_fn",
        "ggml_backend_set_expert_cache_flush_fn",  "ggml_backend_set_expert_cache_redirect_fn",
        "ggml_backend_set_expert_cache_stream_fn", "ggml_backend_set_expert_cache_pfx_fn"
    };
    std::vector<std::string> dre_hist = dre_full;
    // Index 5 puts the ids setter between the stream and the pfx setter. The comparison is
    // ordered, so the place matters.
    dre_hist.insert(dre_hist.begin() + 5, "ggml_backend_set_expert_cache_ids_fn");
    const std::vector<std::string> dflt = {
        "ggml_backend_set_expert_cache_copy_fn",       "ggml_backend_set_expert_cache_flush_fn",
        "ggml_backend_set_expert_cache_extra_fn",      "ggml_backend_set_expert_cache_ntokens_fn",
        "ggml_backend_set_expert_cache_pass_begin_fn", "ggml_backend_set_expert_cache_ids_fn",
        "ggml_backend_set_expert_cache_pfx_fn",        "ggml_backend_set_expert_cache_redirect_fn",
        "ggml_backend_set_expert_cache_group_fn"
    };
    struct row {
        const char *                       override_tensor;
        std::map<std::string, std::string> env;
        bool                               registered;
        std::vector<std::string>           expect;
    };
    // "exps" has no "=" part and registers nothing, even with ORVEX_DRE at 1. With "exps=CPU", an
    // unset ORVEX_DRE, "0" and "abc" all lead to the default list, and ORVEX_DRE_PF at 0 cuts the
    // DRE list down to the direct weight setter.
    const std::vector<row> rows = {
        { "", { { "ORVEX_DRE", "1" } }, false, {} },
        { "exps", { { "ORVEX_DRE", "1" } }, false, {} },
        { "exps=CPU", {}, true, dflt },
        { "exps=CPU", { { "ORVEX_DRE", "0" } }, true, dflt },
        { "exps=CPU", { { "ORVEX_DRE", "abc" } }, true, dflt },
        { "exps=CPU",
          { { "ORVEX_DRE", "1" }, { "ORVEX_DRE_PF", "0" } },
          true,
          { "ggml_backend_sched_set_direct_weight_fn" } },
        { "exps=CPU", { { "ORVEX_DRE", "1" } }, true, dre_full },
        { "exps=CPU", { { "ORVEX_DRE", "2" }, { "ORVEX_DRE_IDS_HIST", "" } }, true, dre_hist },
    };
    for (const auto & r : rows) {
        orvex_registration_log_clear();
        EXPECT_EQ(register_expert_hooks(r.override_tensor, table(r.env)), r.registered) << r.override_tensor;
        EXPECT_EQ(setters_called(), r.expect) << r.override_tensor;
    }
}

// The hook points the program calls itself stand for an expert cache that is
// not there: each answers "nothing here" so that its caller goes on as without one.
TEST(ExpertHooks, HookPointsReportNothing) {
    int x = 0;
    // The hooks are called while this table is initialised; the loop only reads the stored results
    // and names the hook that failed.
    const struct {
        const char * hook;
        bool         nothing;
    } rows[] = {
        { "dre_count_stub: 0 bytes borrowed", dre_count_stub(402653184ull) == 0u },
        { "warmup_pending_stub: false", !warmup_pending_stub() },
        { "tensor_visit_stub: returns its first argument", tensor_visit_stub(&x, "t", nullptr) == &x },
        { "expert_cache_redirect_hook: null", expert_cache_redirect_hook() == nullptr },
        { "expert_cache_copy_hook: 0", expert_cache_copy_hook() == 0 },
    };
    for (const auto & r : rows) {
        EXPECT_TRUE(r.nothing) << r.hook;
    }
}
