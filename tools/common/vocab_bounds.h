// What a vocabulary says about text before it is tokenized, for both
// programs' prompt bounds (the server's early refusal, pelloq's chat turns).
//
// Pure functions; any thread. longest_token_text walks the whole vocabulary:
// call it once, when the model is loaded, and keep the result.
#pragma once

#include <cstddef>

struct llama_vocab;

// Most bytes one token of vocab stands for: its longest piece, special
// tokens' texts included, so that a text of more than that times n bytes
// cannot fit n tokens. 0 when no such bound holds (or vocab is null):
// tokenizers that normalise the text (other than byte-pair and
// SentencePiece) and vocabularies with tokens that swallow the blanks beside
// them.
size_t longest_token_text(const llama_vocab * vocab);

// The fewest tokens a text of n_bytes can give when no token stands for more
// than longest_piece bytes (rounded up); 0 when longest_piece is 0 (no bound
// known).
size_t fewest_tokens(size_t n_bytes, size_t longest_piece);
