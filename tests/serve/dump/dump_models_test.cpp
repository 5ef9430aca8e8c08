// The patch and route dump files written by real decodes on the generated
// dense and MoE models: a four-token prompt, then single-token decodes.
#include "dump_record_reader.h"
#include "fixture_models.h"
#include "tensor_dump.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

class DumpModels : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before the backend starts, so that its messages are filtered as well; only errors
        // reach stderr.
        llama_log_set(
            [](ggml_log_level level, const char * text, void *) {
                if (level == GGML_LOG_LEVEL_ERROR) {
                    fputs(text, stderr);
                }
            },
            nullptr);
        llama_backend_init();
    }
    static void TearDownTestSuite() { llama_backend_free(); }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-dumpm-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        quellix::close_tensor_dumps();
    }
    void TearDown() override {
        quellix::close_tensor_dumps();
        // The context uses the model and so is freed first. Either may be null when load() did not
        // get that far.
        if (ctx_) {
            llama_free(ctx_);
        }
        if (model_) {
            llama_model_free(model_);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void load(const char * name, ggml_backend_sched_eval_callback cb) {
        const std::string path = fixtures::model_path(name);
        if (!fs::exists(path)) {
            GTEST_SKIP() << "no generated model " << path;
        }
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers       = 0;
        model_                = llama_model_load_from_file(path.c_str(), mp);
        ASSERT_NE(model_, nullptr);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx                = 256;
        cp.n_batch              = 64;
        // The four-token prompt fits in one ubatch and so runs as one graph with one
        // result_output. Split over several, it would raise the dump's step more than once and
        // shift the expected records.
        cp.n_ubatch             = 64;
        cp.n_threads            = 2;
        cp.n_threads_batch      = 2;
        // The callback is fixed when the context is created. It needs no user data, since the dump
        // files are opened separately for the whole process.
        cp.cb_eval              = cb;
        cp.cb_eval_user_data    = nullptr;
        ctx_                    = llama_init_from_model(model_, cp);
        ASSERT_NE(ctx_, nullptr);
    }

    // Decodes a four-token prompt and then `n` single tokens; returns the
    // last-row logits after each decode.
    std::vector<std::vector<float>> decode(int n) {
        std::vector<std::vector<float>> logits;
        const int32_t                   n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model_));
        std::vector<llama_token>        prompt  = { 100, 200, 300, 400 };
        // llama_batch_get_one asks for output at the last token only, which is why the prompt's
        // last layer is cut to one row. Positions follow on from the previous decode.
        EXPECT_EQ(llama_decode(ctx_, llama_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
        // Copied out, because the next decode overwrites the context's logits.
        logits.emplace_back(llama_get_logits_ith(ctx_, -1), llama_get_logits_ith(ctx_, -1) + n_vocab);
        for (int i = 0; i < n; ++i) {
            llama_token t = 500 + i;
            EXPECT_EQ(llama_decode(ctx_, llama_batch_get_one(&t, 1)), 0);
            logits.emplace_back(llama_get_logits_ith(ctx_, -1), llama_get_logits_ith(ctx_, -1) + n_vocab);
        }
        return logits;
    }

    std::string path(const char * name) const { return (dir_ / name).string(); }

    fs::path        dir_;
    llama_model *   model_ = nullptr;
    llama_context * ctx_   = nullptr;
};

}  // namespace

TEST_F(DumpModels, DensePatchFile) {
    ASSERT_TRUE(quellix::open_patch_dump(path("patch.bin").c_str()));
    load("dense", quellix::patch_dump_eval_callback);
    const auto logits = decode(4);
    // Closed before reading, so that no record is still waiting in a buffer.
    quellix::close_tensor_dumps();

    std::vector<dump_test::patch_record> recs;
    ASSERT_TRUE(dump_test::read_patch(path("patch.bin"), recs));
    const int32_t n_embd  = llama_model_n_embd(model_);
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model_));

    // The prompt's first layer has four rows and is not dumped; its last layer
    // and its output keep only the last row. Step 4's output and everything
    // after it are past the dump's end.
    const std::vector<std::pair<std::string, int>> expected = {
        { "ffn_out-1", 0 }, { "result_output", 1 }, { "ffn_out-0", 1 },     { "ffn_out-1", 1 }, { "result_output", 2 },
        { "ffn_out-0", 2 }, { "ffn_out-1", 2 },     { "result_output", 3 }, { "ffn_out-0", 3 }, { "ffn_out-1", 3 },
    };
    // Ten records: one at step 0, then three at each of steps 1 to 3. The prompt's output already
    // makes it step 1, so the third single token's output is step 4 and is left out, as is all of
    // the fourth token.
    ASSERT_EQ(recs.size(), expected.size());
    int outputs = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].name, expected[i].first);
        EXPECT_EQ(recs[i].step, expected[i].second);
        EXPECT_EQ(recs[i].layer, quellix::dump_layer_of(expected[i].first.c_str()));
        if (recs[i].name == "result_output") {
            EXPECT_EQ(recs[i].count, n_vocab);
            // The record with step s belongs to logits[s - 1], so three of the five rows are
            // compared. They must match exactly, as both come from the same tensor without any
            // arithmetic.
            EXPECT_EQ(recs[i].values, logits[outputs++]);  // the decode's own logits
        } else {
            EXPECT_EQ(recs[i].count, n_embd);
        }
    }
    // The total is checked against the file, so bytes outside the records would show.
    size_t bytes = 0;
    for (const auto & r : recs) {
        bytes += quellix::patch_record_header + 4 * (size_t) r.count;
    }
    EXPECT_EQ(fs::file_size(path("patch.bin")), bytes);
}

TEST_F(DumpModels, MoeRouteFile) {
    ASSERT_TRUE(quellix::open_route_dump(path("route.bin").c_str()));
    load("moe", quellix::route_dump_eval_callback);
    // Unlike the patch dump, the route dump has no step limit, so every one of these decodes
    // leaves records.
    decode(3);
    quellix::close_tensor_dumps();

    std::vector<dump_test::route_record> recs;
    ASSERT_TRUE(dump_test::read_route(path("route.bin"), recs));
    // Prompt: only the last layer, which keeps one row; then both layers for
    // every single-token decode, ids before weights.
    std::vector<std::pair<char, int>> expected = { { 'i', 1 }, { 'w', 1 } };
    for (int d = 0; d < 3; ++d) {
        expected.insert(expected.end(), { { 'i', 0 }, { 'w', 0 }, { 'i', 1 }, { 'w', 1 } });
    }
    // Two records from the prompt and four from each of three single tokens: 14.
    ASSERT_EQ(recs.size(), expected.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].kind, expected[i].first);
        EXPECT_EQ(recs[i].layer, expected[i].second);
        EXPECT_EQ(recs[i].count, 2);  // experts used
        if (recs[i].kind == 'i') {
            ASSERT_EQ(recs[i].ids.size(), 2u);
            // The ids are a top-k choice, so an expert cannot appear twice; the model has four,
            // numbered 0 to 3.
            EXPECT_NE(recs[i].ids[0], recs[i].ids[1]);
            for (int32_t id : recs[i].ids) {
                EXPECT_GE(id, 0);
                EXPECT_LT(id, 4);
            }
        } else {
            ASSERT_EQ(recs[i].weights.size(), 2u);
            // The weights are normalized over the two chosen experts; the tolerance covers float
            // rounding.
            EXPECT_NEAR(recs[i].weights[0] + recs[i].weights[1], 1.0f, 1e-4);
        }
    }
    // Each record holds two 4-byte values, hence the 8. With the 9-byte header that is 14 * 17 =
    // 238 bytes.
    EXPECT_EQ(fs::file_size(path("route.bin")), recs.size() * (quellix::route_record_header + 8));
}
