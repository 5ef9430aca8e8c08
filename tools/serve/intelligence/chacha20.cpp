/*
 * Generates a key stream in 64-byte blocks and XORs it over a copy of the text, so a second pass
 * with the same key, nonce and offset gives the input back. Whole texts are the offset 0 case of
 * the ranged call, which builds the 16-word state, has one block made per step and advances the
 * counter word in between.
 */
#include "chacha20.h"

#include <cstring>

namespace {

inline uint32_t rotl32(uint32_t x, int b) {
    return (x << b) | (x >> (32 - b));
}

inline void quarter(uint32_t * s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] ^= s[a];
    s[d] = rotl32(s[d], 16);
    s[c] += s[d];
    s[b] ^= s[c];
    s[b] = rotl32(s[b], 12);
    s[a] += s[b];
    s[d] ^= s[a];
    s[d] = rotl32(s[d], 8);
    s[c] += s[d];
    s[b] ^= s[c];
    s[b] = rotl32(s[b], 7);
}

inline uint32_t le32(const unsigned char * p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The rounds work on a copy, so the caller's state stays intact and needs only its counter raised
// for the next block.
void block(const uint32_t * in, unsigned char out[64]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof(x));
    for (int i = 0; i < 10; ++i) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        // The four calls above mix the columns of the 4x4 state, these four its diagonals; ten
        // passes give the 20 rounds.
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = x[i] + in[i];
        out[4 * i]       = static_cast<unsigned char>(v);
        out[4 * i + 1]   = static_cast<unsigned char>(v >> 8);
        out[4 * i + 2]   = static_cast<unsigned char>(v >> 16);
        out[4 * i + 3]   = static_cast<unsigned char>(v >> 24);
    }
    // Cleared through a volatile pointer, since plain stores to an array about to go out of scope
    // may be optimised away.
    volatile uint32_t * vx = x;
    for (int i = 0; i < 16; ++i)
        vx[i] = 0;
}

}  // namespace

std::string chacha20_xor(const unsigned char key[32], std::string_view text, int32_t nonce) {
    return chacha20_xor_at(key, text, nonce, 0);
}

std::string chacha20_xor_at(const unsigned char key[32], std::string_view text, int32_t nonce, uint64_t offset) {
    std::string out(text);
    uint32_t    state[16] = { 0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u };
    for (int i = 0; i < 8; ++i)
        state[4 + i] = le32(key + 4 * i);
    state[12] = static_cast<uint32_t>(offset / 64);
    state[13] = static_cast<uint32_t>(nonce);
    state[14] = 0;
    state[15] = 0;
    unsigned char ks[64];
    const size_t  n    = out.size();
    size_t        skip = static_cast<size_t>(offset % 64);  // of the first block
    for (size_t pos = 0; pos < n;) {
        block(state, ks);
        // The rest of the text or of the block, whichever is shorter: 100 bytes from offset 130
        // start in block 2 with skip 2, taking 62 bytes and then 38.
        const size_t len = n - pos < 64 - skip ? n - pos : 64 - skip;
        for (size_t i = 0; i < len; ++i)
            out[pos + i] = static_cast<char>(out[pos + i] ^ ks[skip + i]);
        pos += len;
        skip = 0;
        ++state[12];
    }
    volatile unsigned char * vks = ks;
    for (int i = 0; i < 64; ++i)
        vks[i] = 0;
    volatile uint32_t * vs = state;
    // Words 4 to 11 are the ones that hold the key.
    for (int i = 4; i < 12; ++i)
        vs[i] = 0;
    return out;
}
