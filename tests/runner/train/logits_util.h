// The logits a context gives for a whole sequence, for the training tests that
// compare a model with and without an adapter.
#pragma once

#include "llama.h"

#include <gtest/gtest.h>

#include <vector>

// Decodes seq from position 0 on sequence 0 (the context's memory cleared
// first) and returns the logits of every position, row after row. A failed
// decode is a test failure and gives an empty result.
inline std::vector<float> sequence_logits(llama_context * ctx, const std::vector<llama_token> & seq) {
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_batch b = llama_batch_init((int32_t) seq.size(), 0, 1);
    for (size_t j = 0; j < seq.size(); ++j) {
        b.token[j]     = seq[j];
        b.pos[j]       = (llama_pos) j;
        b.n_seq_id[j]  = 1;
        b.seq_id[j][0] = 0;
        b.logits[j]    = 1;
    }
    b.n_tokens       = (int32_t) seq.size();
    const int32_t rc = llama_decode(ctx, b);
    llama_batch_free(b);
    EXPECT_EQ(rc, 0);
    std::vector<float> out;
    if (rc != 0) {
        return out;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
    for (size_t j = 0; j < seq.size(); ++j) {
        const float * row = llama_get_logits_ith(ctx, (int32_t) j);
        out.insert(out.end(), row, row + n_vocab);
    }
    return out;
}
