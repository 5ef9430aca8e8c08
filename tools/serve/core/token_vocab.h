// What the scheduler needs to know about tokens: the vocabulary size, the
// end-of-generation test, the text of a token and the tokenizer (for the think
// tags). Built from the model's vocabulary, or scripted by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct llama_vocab;

namespace quellix {

struct token_vocab {
    int32_t                      n_tokens = 0;
    std::function<bool(int32_t)> is_eog;
    // Text of a token; special tokens (end of generation and the like) give "".
    std::function<std::string(int32_t)> piece;
    // Tokenizes text without adding special tokens, parsing special ones.
    std::function<std::vector<int32_t>(const std::string &)> tokenize;
};

// The model's vocabulary through llama.cpp. The pointer must outlive the result.
token_vocab make_token_vocab(const llama_vocab * vocab);

}  // namespace quellix
