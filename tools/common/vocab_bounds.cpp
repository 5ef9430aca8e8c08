/*
 * Derives a lower bound on a text's token count from the longest piece in the vocabulary, found by
 * converting every token to text.
 */
#include "vocab_bounds.h"

#include "llama.h"

#include <algorithm>
#include <vector>

size_t longest_token_text(const llama_vocab * vocab) {
    if (!vocab) {
        return 0;
    }
    const enum llama_vocab_type type = llama_vocab_type(vocab);
    if (type != LLAMA_VOCAB_TYPE_BPE && type != LLAMA_VOCAB_TYPE_SPM) {
        return 0;
    }
    const int32_t     n       = llama_vocab_n_tokens(vocab);
    size_t            longest = 0;
    std::vector<char> buf(256);
    for (llama_token t = 0; t < n; ++t) {
        if (llama_vocab_get_attr(vocab, t) & (LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP)) {
            return 0;
        }
        int32_t len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
        if (len < 0) {
            // A negative result is the size needed: -300 grows the buffer to 300 bytes, which
            // later tokens reuse.
            buf.resize(static_cast<size_t>(-len));
            len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
        }
        longest = std::max(longest, static_cast<size_t>(std::max(len, 0)));
    }
    return longest;
}

size_t fewest_tokens(size_t n_bytes, size_t longest_piece) {
    // 10 bytes with pieces of at most 4 give 2 + 1 = 3. Adding the remainder separately cannot
    // overflow.
    return longest_piece == 0 ? 0 : n_bytes / longest_piece + (n_bytes % longest_piece != 0 ? 1 : 0);
}
