// Shared pieces of the engine tests: the generated models, contexts, a plain
// llama.cpp greedy decode loop to compare with, a way to build batches, and
// the rig that drives an engine through its rings.
#pragma once

#include "fixture_models.h"
#include "gpu_engine.h"
#include "records.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

struct model_deleter {
    void operator()(llama_model * m) const { llama_model_free(m); }
};
struct context_deleter {
    void operator()(llama_context * c) const { llama_free(c); }
};
using model_ptr   = std::unique_ptr<llama_model, model_deleter>;
using context_ptr = std::unique_ptr<llama_context, context_deleter>;

// One thread per context: ctest runs many model tests at once, and ggml's
// spinning thread pool slows down by orders of magnitude when its threads
// outnumber the free cores.
inline constexpr int k_threads = 1;

// Loaded once per process and kept (tests share the read-only model).
inline llama_model * shared_model(const std::string & name) {
    static std::map<std::string, model_ptr> models;
    auto                                    it = models.find(name);
    if (it == models.end()) {
        llama_model_params mp = llama_model_default_params();
        it = models.emplace(name, model_ptr(llama_model_load_from_file(fixtures::model_path(name).c_str(), mp))).first;
    }
    return it->second.get();
}

// The file's model loaded with its NextN (multi-token-prediction) block, once
// per process and kept.
inline llama_model * shared_model_with_head(const std::string & name) {
    static std::map<std::string, model_ptr> models;
    auto                                    it = models.find(name);
    if (it == models.end()) {
        llama_model_params mp = llama_model_default_params();
        mp.load_mtp           = true;
        it = models.emplace(name, model_ptr(llama_model_load_from_file(fixtures::model_path(name).c_str(), mp))).first;
    }
    return it->second.get();
}

struct ctx_shape {
    uint32_t n_seq     = 1;
    uint32_t n_ctx     = 1024;  // whole context (all sequences)
    uint32_t n_batch   = 512;
    uint32_t n_ubatch  = 512;
    int32_t  n_threads = k_threads;
};

inline context_ptr new_context(llama_model * m, const ctx_shape & s) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = s.n_ctx;
    cp.n_batch              = s.n_batch;
    cp.n_ubatch             = s.n_ubatch;
    cp.n_seq_max            = s.n_seq;
    cp.n_threads            = s.n_threads;
    cp.n_threads_batch      = s.n_threads;
    return context_ptr(llama_init_from_model(m, cp));
}

inline int32_t n_vocab_of(const llama_model * m) {
    return llama_vocab_n_tokens(llama_model_get_vocab(m));
}

inline std::vector<int32_t> tokenize(const llama_model * m, const std::string & text) {
    const llama_vocab *  v = llama_model_get_vocab(m);
    const int32_t        n = -llama_tokenize(v, text.data(), (int32_t) text.size(), nullptr, 0, true, true);
    std::vector<int32_t> out(n > 0 ? n : 0);
    if (n > 0) {
        llama_tokenize(v, text.data(), (int32_t) text.size(), out.data(), n, true, true);
    }
    return out;
}

// Plain llama.cpp: a fresh one-sequence context, the prompt in one batch, then
// greedy (lowest index on ties) until end of generation or n_max tokens.
inline std::vector<int32_t> reference_greedy(llama_model * m, const std::vector<int32_t> & prompt, int32_t n_max) {
    context_ptr          c  = new_context(m, { 1, 1024, 512, 512 });
    const llama_vocab *  v  = llama_model_get_vocab(m);
    const int32_t        nv = n_vocab_of(m);
    llama_batch          b  = llama_batch_init(512, 0, 1);
    std::vector<int32_t> out;
    auto                 add = [&](int32_t tok, int32_t pos, bool logits) {
        b.token[b.n_tokens]     = tok;
        b.pos[b.n_tokens]       = pos;
        b.n_seq_id[b.n_tokens]  = 1;
        b.seq_id[b.n_tokens][0] = 0;
        b.logits[b.n_tokens]    = logits;
        b.n_tokens++;
    };
    for (size_t i = 0; i < prompt.size(); ++i) {
        add(prompt[i], (int32_t) i, i + 1 == prompt.size());
    }
    int32_t pos = (int32_t) prompt.size();
    while ((int32_t) out.size() < n_max) {
        if (llama_decode(c.get(), b) != 0) {
            ADD_FAILURE() << "reference decode failed";
            break;
        }
        const float * l    = llama_get_logits_ith(c.get(), b.n_tokens - 1);
        int32_t       best = 0;
        for (int32_t t = 1; t < nv; ++t) {
            if (l[t] > l[best]) {
                best = t;
            }
        }
        out.push_back(best);
        if (llama_vocab_is_eog(v, best)) {
            break;
        }
        b.n_tokens = 0;
        add(best, pos++, true);
    }
    llama_batch_free(b);
    return out;
}

// A greedy row (temperature 0, top-k 1, top-p 1, no seeds).
inline void add_greedy_row(quellix::BatchRequest & b, int32_t tok, int32_t pos, int32_t seq, bool logits) {
    quellix::batch_request_add(b, tok, pos, seq, seq, logits, 1, 0, 0.0f, 1.0f, 0.0f, 0, 0, 2147483647);
}

// An engine over its own context and rings, driven one batch at a time the
// way the scheduler drives it, without the scheduler. `env` is all the engine
// sees of the environment (its settings are read from it, not from the
// process); `before_init` may change the engine's fields before init.
struct engine_rig {
    using setup_fn = std::function<void(quellix::gpu_engine &)>;

    context_ptr                           ctx;
    std::unique_ptr<quellix::batch_ring>  batches = std::make_unique<quellix::batch_ring>();
    std::unique_ptr<quellix::result_ring> results = std::make_unique<quellix::result_ring>();
    quellix::gpu_engine                   eng;

    engine_rig(llama_model * model, const ctx_shape & s, const setup_fn & before_init = {},
               const std::map<std::string, std::string> & env = {}) {
        ctx = new_context(model, s);
        EXPECT_NE(ctx, nullptr);
        eng.env     = quellix::map_lookup(env);
        eng.spec    = quellix::parse_spec_settings(eng.env);
        eng.spec_fu = quellix::parse_spec_first_use(eng.env, eng.spec.replayssm);
        if (before_init) {
            before_init(eng);
        }
        eng.init(ctx.get(), batches.get(), results.get());
    }
    engine_rig(const std::string & model, const ctx_shape & s, const setup_fn & before_init = {},
               const std::map<std::string, std::string> & env = {})
        : engine_rig(shared_model(model), s, before_init, env) {}

    // Pushes the batch, steps once, and takes the one result it must give.
    quellix::BatchResult step(quellix::BatchRequest b) {
        EXPECT_TRUE(quellix::batch_ring_push(*batches, std::move(b)));
        EXPECT_TRUE(eng.poll_once());
        quellix::BatchResult r;
        EXPECT_TRUE(results->pop(r));
        quellix::BatchResult extra;
        EXPECT_FALSE(results->pop(extra)) << "one result per batch";
        return r;
    }

    // The step's diagnostics with its result.
    quellix::BatchResult step_logged(quellix::BatchRequest b, std::string & log) {
        ::testing::internal::CaptureStderr();
        quellix::BatchResult r = step(std::move(b));
        log                    = ::testing::internal::GetCapturedStderr();
        return r;
    }

    llama_pos pos_max(int32_t seq) { return llama_memory_seq_pos_max(llama_get_memory(ctx.get()), seq); }
};

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> data;
    if (FILE * f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t  n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
            data.insert(data.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return data;
}

}  // namespace engine_test
