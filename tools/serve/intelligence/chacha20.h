// ChaCha20 (RFC 8439) as used for the stored document text: block counter 0
// for every text, nonce word 0 = the given 32-bit value, nonce words 1 and 2
// zero. The same call enciphers and deciphers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string chacha20_xor(const unsigned char key[32], std::string_view text, int32_t nonce);

// The same over a piece of a longer text: `text` holds the bytes that start
// `offset` bytes into it, and the key stream is taken from that point on.
std::string chacha20_xor_at(const unsigned char key[32], std::string_view text, int32_t nonce, uint64_t offset);
