// The scheduler's view of a real vocabulary (llama.cpp's vocabulary files).
#include "scheduler.h"
#include "token_vocab.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quellix;

namespace {

// Loads real vocabularies without the model weights and checks that token_vocab and the scheduler
// agree with what llama.cpp reports. vocab_model owns the loaded model and frees it at the end of
// each round; the vocabulary pointer belongs to that model, so everything built on it stays within
// the round. A missing file leaves model null, which the test turns into a skip.
struct vocab_model {
    llama_model * model = nullptr;
    explicit vocab_model(const std::string & name) {
        const std::string path = std::string(LLAMA_MODELS_DIR) + "/ggml-vocab-" + name + ".gguf";
        if (!std::filesystem::exists(path)) {
            return;
        }
        llama_model_params p = llama_model_default_params();
        p.vocab_only         = true;
        model                = llama_model_load_from_file(path.c_str(), p);
    }
    ~vocab_model() {
        if (model) {
            llama_model_free(model);
        }
    }
};

TEST(TokenVocab, ReadsTheModelVocabulary) {
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    for (const char * name : { "qwen2", "llama-bpe" }) {
        vocab_model m(name);
        if (!m.model) {
            // Leaves the whole test, so the names after the missing one are not checked either.
            GTEST_SKIP() << "no vocabulary file " << name;
        }
        const llama_vocab * v  = llama_model_get_vocab(m.model);
        token_vocab         tv = make_token_vocab(v);
        EXPECT_EQ(tv.n_tokens, llama_vocab_n_tokens(v)) << name;
        const llama_token eos = llama_vocab_eos(v);
        EXPECT_TRUE(tv.is_eog(eos)) << name;
        EXPECT_EQ(tv.piece(eos), "") << name;  // special tokens give no text
        const auto hello = tv.tokenize("Hello");
        ASSERT_FALSE(hello.empty());
        std::string text;
        for (int32_t t : hello) {
            EXPECT_FALSE(tv.is_eog(t));
            text += tv.piece(t);
        }
        EXPECT_EQ(text, "Hello") << name;

        scheduler sched;
        sched.init(2, v, nullptr, nullptr, nullptr, nullptr);
        const auto open   = tv.tokenize("<think>");
        const auto close  = tv.tokenize("</think>");
        // Both texts must be one token each, or neither counts: an opening of one token and a
        // closing of three expect -1 for both.
        const bool single = open.size() == 1 && close.size() == 1;
        EXPECT_EQ(sched.think_open_token, single ? open[0] : -1) << name;
        EXPECT_EQ(sched.think_close_token, single ? close[0] : -1) << name;
    }
}

}  // namespace
