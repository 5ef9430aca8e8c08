/*
 * Adapts a llama.cpp vocabulary to plain callables that capture only the raw pointer, so copies of
 * the result read the same vocabulary.
 */
#include "token_vocab.h"

#include "common.h"
#include "llama.h"

namespace quellix {

token_vocab make_token_vocab(const llama_vocab * vocab) {
    token_vocab tv;
    if (vocab == nullptr) {
        // Calling an empty std::function throws, so a null vocabulary still gets working stubs;
        // n_tokens keeps its default of 0.
        tv.is_eog   = [](int32_t) { return false; };
        tv.piece    = [](int32_t) { return std::string(); };
        tv.tokenize = [](const std::string &) { return std::vector<int32_t>(); };
        return tv;
    }
    tv.n_tokens = llama_vocab_n_tokens(vocab);
    tv.is_eog   = [vocab](int32_t t) { return llama_vocab_is_eog(vocab, t); };
    tv.piece    = [vocab](int32_t t) { return common_token_to_piece(vocab, t, false); };
    // The flags are add_special, then parse_special: no BOS is put in front.
    tv.tokenize = [vocab](const std::string & text) { return common_tokenize(vocab, text, false, true); };
    return tv;
}

}  // namespace quellix
