// Training on the generated dense model, in this process (one thread): the
// LoRA trainer's adapter, steps and file, llama.cpp reading that file back,
// the whole-model trainer and its refusals.
#include "fixture_models.h"
#include "logits_util.h"
#include "orvex_train.h"
#include "test_util.h"
#include "train/lora_trainer.h"
#include "train/train_cmds.h"

#include "gguf.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The dense model, loaded once for the whole file.
class TrainModel : public testing::Test {
  protected:
    static llama_model * model;

    static void SetUpTestSuite() {
        // The library's errors only.
        llama_log_set(
            [](ggml_log_level level, const char * text, void *) {
                if (level == GGML_LOG_LEVEL_ERROR) {
                    fputs(text, stderr);
                }
            },
            nullptr);
        ggml_backend_load_all();
        llama_model_params mp = llama_model_default_params();
        model                 = llama_model_load_from_file(fixtures::model_path("dense").c_str(), mp);
    }

    static void TearDownTestSuite() {
        llama_model_free(model);
        model = nullptr;
    }

    void SetUp() override { ASSERT_NE(model, nullptr); }

    // A training context of one thread for sequences of seq_len.
    static llama_context * context(llama_model * m, int32_t seq_len, bool full = false) {
        return make_training_context(m, seq_len, nullptr, full, 1);
    }

    std::vector<llama_token> tokens(const std::string & text) const {
        const llama_vocab *      vocab = llama_model_get_vocab(model);
        std::vector<llama_token> t(text.size() + 16);
        const int n = llama_tokenize(vocab, text.data(), (int) text.size(), t.data(), (int) t.size(), true, false);
        t.resize(n > 0 ? n : 0);
        return t;
    }

    // The logits of every position of the sequence.
    static std::vector<float> logits(llama_context * ctx, const std::vector<llama_token> & seq) {
        return sequence_logits(ctx, seq);
    }

    // An F32 copy of the dense model at path (its token embeddings are F16).
    static void f32_copy(const std::string & path) {
        llama_model_quantize_params qp = llama_model_quantize_default_params();
        qp.ftype                       = LLAMA_FTYPE_ALL_F32;
        ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), path.c_str(), &qp), 0u);
    }

    // The values of a weight of m, as F32.
    static std::vector<float> weight_values(const llama_model * m, const char * name) {
        const ggml_tensor * t = orvex_model_get_weight(m, name);
        if (t == nullptr || t->type != GGML_TYPE_F32) {
            return {};
        }
        std::vector<float> v((size_t) ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

    static double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
        double d = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            d = std::max(d, (double) std::fabs(a[i] - b[i]));
        }
        return d;
    }
};

llama_model * TrainModel::model = nullptr;

const char * const k_text = "the quick brown fox jumps over the lazy dog and then runs away into the forest\n"
                            "where many tall trees grow and the river flows past old stones toward the sea\n";

}  // namespace

TEST_F(TrainModel, AdapterStartsNeutralAndStepsMoveB) {
    llama_context * ctx = context(model, 16);
    ASSERT_NE(ctx, nullptr);
    const auto seq = tokens(k_text);
    ASSERT_GE(seq.size(), 16u);
    const std::vector<llama_token> x(seq.begin(), seq.begin() + 16);
    const std::vector<float>       plain = logits(ctx, x);

    const lora_train_params p = { 4, 0.05f, 0.9f, 0.999f, 1e-8f, 0.0f, 1, 0.01f };
    lora_trainer *          t = lora_adapter_create(model, ctx, &p);
    ASSERT_NE(t, nullptr);
    // Every layer has both projections: q then v, layer by layer.
    ASSERT_EQ(t->layers.size(), 2u * llama_model_n_layer(model));
    for (size_t i = 0; i < t->layers.size(); ++i) {
        const lora_layer & l = t->layers[i];
        EXPECT_EQ(l.name, "blk." + std::to_string(i / 2) + (i % 2 ? ".attn_v" : ".attn_q"));
        const ggml_tensor * w = orvex_model_get_weight(model, (l.name + ".weight").c_str());
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(l.n_in, w->ne[0]);
        EXPECT_EQ(l.n_out, w->ne[1]);
        EXPECT_EQ(l.a.size(), (size_t) (l.n_in * 4));
        EXPECT_EQ(l.b.size(), (size_t) (4 * l.n_out));
        for (float b : l.b) {
            ASSERT_EQ(b, 0.0f);
        }
    }
    // B at zero changes nothing, although the adapter is in the graph.
    EXPECT_EQ(max_diff(logits(ctx, x), plain), 0.0);

    const float loss = lora_train_step(t, x.data(), (int32_t) x.size());
    EXPECT_GT(loss, 0.0f);
    EXPECT_EQ(t->step, 1);
    float b_max = 0;
    for (const lora_layer & l : t->layers) {
        for (float b : l.b) {
            b_max = std::max(b_max, std::fabs(b));
        }
    }
    EXPECT_GT(b_max, 0.0f);
    EXPECT_GT(max_diff(logits(ctx, x), plain), 0.0);

    // Too short a sequence, or one the context cannot take, is no step.
    EXPECT_EQ(lora_train_step(t, x.data(), 1), -1.0f);
    EXPECT_EQ(lora_train_step(t, seq.data(), 17), -1.0f);
    EXPECT_EQ(t->step, 1);

    lora_trainer_free(t);
    // Detached: the model answers as before.
    EXPECT_EQ(max_diff(logits(ctx, x), plain), 0.0);
    llama_free(ctx);
}

TEST_F(TrainModel, SavedAdapterHasTheLayoutAndLlamaLoadsIt) {
    temp_dir d;
    write_text(d / "data.txt", std::string(k_text) + "\n\n" + k_text);
    llama_context * ctx = context(model, 16);
    ASSERT_NE(ctx, nullptr);
    const lora_train_params p   = { 4, 0.05f, 0.9f, 0.999f, 1e-8f, 0.0f, 1, 0.01f };
    const std::string       out = d / "a.gguf";
    ASSERT_EQ(lora_train(model, ctx, (d / "data.txt").c_str(), out.c_str(), &p, 1, 16), 0);

    gguf_init_params gp   = { false, nullptr };
    ggml_context *   data = nullptr;
    gp.ctx                = &data;
    gguf_context * g      = gguf_init_from_file(out.c_str(), gp);
    ASSERT_NE(g, nullptr);
    const char * keys[] = { "general.type", "general.architecture", "adapter.type", "adapter.lora.alpha" };
    ASSERT_EQ(gguf_get_n_kv(g), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(gguf_get_key(g, i), keys[i]);
    }
    EXPECT_STREQ(gguf_get_val_str(g, 0), "adapter");
    EXPECT_STREQ(gguf_get_val_str(g, 1), "qwen2");  // the model's: llama.cpp refuses any other
    EXPECT_STREQ(gguf_get_val_str(g, 2), "lora");
    EXPECT_EQ(gguf_get_val_f32(g, 3), 4.0f);
    const int n_layer = llama_model_n_layer(model);
    ASSERT_EQ(gguf_get_n_tensors(g), 4 * n_layer);
    double b_sum = 0;
    for (int i = 0; i < gguf_get_n_tensors(g); ++i) {
        const std::string name  = gguf_get_tensor_name(g, i);
        const int         pair  = i / 2;
        const std::string layer = "blk." + std::to_string(pair / 2) + (pair % 2 ? ".attn_v" : ".attn_q");
        EXPECT_EQ(name, layer + (i % 2 ? ".weight.lora_b" : ".weight.lora_a"));
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        const ggml_tensor * w = orvex_model_get_weight(model, (layer + ".weight").c_str());
        ASSERT_TRUE(t && w);
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        EXPECT_EQ(t->ne[0], i % 2 ? 4 : w->ne[0]);
        EXPECT_EQ(t->ne[1], i % 2 ? w->ne[1] : 4);
        if (i % 2) {
            for (int64_t k = 0; k < ggml_nelements(t); ++k) {
                b_sum += std::fabs(((const float *) t->data)[k]);
            }
        }
    }
    EXPECT_GT(b_sum, 0.0);  // B learned something
    gguf_free(g);
    ggml_free(data);

    // llama.cpp reads the file as an adapter, and it changes the logits.
    const auto                     x = tokens(k_text);
    const std::vector<llama_token> seq(x.begin(), x.begin() + 16);
    const std::vector<float>       plain = logits(ctx, seq);
    llama_adapter_lora *           a     = llama_adapter_lora_init(model, out.c_str());
    ASSERT_NE(a, nullptr);
    float one = 1.0f;
    ASSERT_EQ(llama_set_adapters_lora(ctx, &a, 1, &one), 0);
    EXPECT_GT(max_diff(logits(ctx, seq), plain), 0.0);
    llama_set_adapters_lora(ctx, nullptr, 0, nullptr);
    llama_adapter_lora_free(a);
    llama_free(ctx);
}

TEST_F(TrainModel, TrainingFailuresReportFailure) {
    temp_dir d;
    write_text(d / "data.txt", k_text);
    write_text(d / "blank.txt", "\n\n");
    write_text(d / "short.txt", "two words\n");
    llama_context * ctx = context(model, 16);
    ASSERT_NE(ctx, nullptr);
    const lora_train_params p = { 4, 0.01f, 0, 0, 0, 0, 0, 0 };
    struct tc {
        std::string data, out;
        int32_t     seq_len;
    };
    const tc cases[] = {
        { d / "missing.txt", d / "a.gguf", 16 },
        { d / "blank.txt", d / "a.gguf", 16 },
        { d / "short.txt", d / "a.gguf", 16 },                // 16 tokens or fewer: no sequence
        { d / "data.txt", d / "no/such/folder/a.gguf", 16 },  // the adapter cannot be written
        { d / "data.txt", d / "a.gguf", 24 },                 // longer than the context's batch: every step fails
    };
    for (const tc & c : cases) {
        EXPECT_EQ(lora_train(model, ctx, c.data.c_str(), c.out.c_str(), &p, 1, c.seq_len), 1) << c.data << " " << c.out;
    }
    EXPECT_EQ(lora_train(nullptr, ctx, (d / "data.txt").c_str(), nullptr, &p, 1, 16), 1);
    // Learning rates no trainer can use: refused before any step.
    for (const float lr : { NAN, INFINITY, -1.0f }) {
        lora_train_params bad = p;
        bad.lr                = lr;
        EXPECT_EQ(lora_train(model, ctx, (d / "data.txt").c_str(), nullptr, &bad, 1, 16), 1) << lr;
    }
    // No output: trained, nothing saved, success.
    EXPECT_EQ(lora_train(model, ctx, (d / "data.txt").c_str(), nullptr, &p, 1, 16), 0);
    llama_free(ctx);
}

TEST_F(TrainModel, FullTrainingTrainsEveryWeightAndWritesAModelThatLoads) {
    temp_dir    d;
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += k_text;
    }
    write_text(d / "data.txt", text);
    // The dense model's token embeddings are F16: refused by name, never
    // left untrained without a word.
    EXPECT_STREQ(orvex_train_full_blocker(model), "token_embd.weight (f16)");
    const std::string f32 = d / "f32.gguf";
    f32_copy(f32);
    std::vector<llama_model_tensor_buft_override> ov;
    llama_model *                                 m = load_training_model(f32, -1, nullptr, nullptr, ov, true);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(orvex_train_full_blocker(m), "");
    const std::vector<float> embd_before = weight_values(m, "token_embd.weight");
    const std::vector<float> q_before    = weight_values(m, "blk.0.attn_q.weight");
    ASSERT_FALSE(embd_before.empty());
    llama_context * ctx = context(m, 16, true);
    ASSERT_NE(ctx, nullptr);
    orvex_train_full_config cfg = {};
    cfg.lr                      = 1e-3f;
    cfg.beta1                   = 0.9f;
    cfg.beta2                   = 0.999f;
    cfg.adam_eps                = 1e-8f;
    cfg.save_model              = true;
    cfg.log_every               = 0;
    const std::string out       = d / "trained.gguf";
    testing::internal::CaptureStderr();
    const int         status = orvex_train_full_run(m, ctx, (d / "data.txt").c_str(), out.c_str(), cfg, 2);
    const std::string err    = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("is not trained"), std::string::npos) << err;
    EXPECT_EQ(llama_model_n_ctx_train(m), 4096);  // put back after training
    llama_free(ctx);
    llama_model_free(m);

    llama_model * trained = llama_model_load_from_file(out.c_str(), llama_model_default_params());
    ASSERT_NE(trained, nullptr);
    EXPECT_EQ(llama_model_n_ctx_train(trained), 4096);
    EXPECT_EQ(llama_model_n_layer(trained), llama_model_n_layer(model));
    // Its weights moved, the token embeddings among them.
    EXPECT_GT(max_diff(weight_values(trained, "blk.0.attn_q.weight"), q_before), 0.0);
    EXPECT_GT(max_diff(weight_values(trained, "token_embd.weight"), embd_before), 0.0);
    llama_model_free(trained);
}

TEST_F(TrainModel, FullTrainingRefusesWhatItCannotTrain) {
    temp_dir d;
    write_text(d / "short.txt", "a few words only\n");
    write_text(d / "data.txt", std::string(k_text) + k_text);
    write_text(d / "binary.txt", std::string(k_text) + std::string("\0\1", 2));
    // An F16 copy of the model.
    const std::string           f16 = d / "f16.gguf";
    llama_model_quantize_params qp  = llama_model_quantize_default_params();
    qp.ftype                        = LLAMA_FTYPE_MOSTLY_F16;
    ASSERT_EQ(llama_model_quantize(fixtures::model_path("dense").c_str(), f16.c_str(), &qp), 0u);
    std::vector<llama_model_tensor_buft_override> ov;
    llama_model *                                 m16 = load_training_model(f16, -1, nullptr, nullptr, ov, true);
    ASSERT_NE(m16, nullptr);
    EXPECT_NE(std::string(orvex_train_full_blocker(m16)).find("(f16)"), std::string::npos);
    llama_context *         c16 = context(m16, 16, true);
    orvex_train_full_config cfg = {};
    cfg.lr                      = 1e-3f;
    cfg.save_model              = true;
    EXPECT_EQ(orvex_train_full_run(m16, c16, (d / "data.txt").c_str(), (d / "o.gguf").c_str(), cfg, 1), 1);
    llama_free(c16);
    llama_model_free(m16);

    // The F32 copy: the data, the output and the learning rate refused.
    const std::string f32 = d / "f32.gguf";
    f32_copy(f32);
    llama_model * m = load_training_model(f32, -1, nullptr, nullptr, ov, true);
    ASSERT_NE(m, nullptr);
    struct tc {
        std::string data, out;
        float       lr;
    };
    const tc cases[] = {
        { d / "short.txt", d / "o.gguf", 1e-3f },    // too short for one sequence
        { d / "missing.txt", d / "o.gguf", 1e-3f },  //
        { d / "binary.txt", d / "o.gguf", 1e-3f },   // not text
        { d / "data.txt", "", 1e-3f },               // no output
        { d / "data.txt", d / "o.gguf", 0.0f },      // learning rates: ggml would abort on these
        { d / "data.txt", d / "o.gguf", -1.0f },
        { d / "data.txt", d / "o.gguf", NAN },
        { d / "data.txt", d / "o.gguf", INFINITY },
    };
    for (const tc & c : cases) {
        // A fresh context each time: a refused run may have set one up.
        llama_context * ctx = context(m, 16, true);
        ASSERT_NE(ctx, nullptr);
        cfg.lr = c.lr;
        EXPECT_EQ(orvex_train_full_run(m, ctx, c.data.c_str(), c.out.c_str(), cfg, 1), 1) << c.data << " " << c.lr;
        llama_free(ctx);
    }
    llama_model_free(m);
    EXPECT_NE(access((d / "o.gguf").c_str(), F_OK), 0);
}
