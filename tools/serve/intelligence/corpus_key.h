// The per-process random key of the corpus index. Bytes 0..15 key the term
// ids, all 32 bytes key the document cipher. It sits alone on its own page,
// which is locked in memory and left out of core dumps; the destructor wipes
// it. It is never written to a file, a log or a response.
#pragma once

#include <cstddef>

struct alignas(4096) corpus_key {
    static constexpr size_t size = 32;
    unsigned char           bytes[size];

    corpus_key();   // random bytes from the kernel
    ~corpus_key();  // wipe, then unlock the page
    corpus_key(const corpus_key &)             = delete;
    corpus_key & operator=(const corpus_key &) = delete;

    const unsigned char * data() const { return bytes; }
};
