// One llama.cpp back-end for the whole test binary. The library's log is
// quiet unless ENGINE_TEST_LOG names the lowest level to show (1 debug .. 4 error).
#include "llama.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class Env : public ::testing::Environment {
  public:
    void SetUp() override {
        llama_backend_init();
        llama_log_set(
            [](ggml_log_level level, const char * text, void *) {
                const char * v = std::getenv("ENGINE_TEST_LOG");
                if (v && level >= std::atoi(v)) {
                    std::fputs(text, stderr);
                }
            },
            nullptr);
    }
};

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace
