// SHA-256 of a byte stream fed in pieces (OpenSSL's digest, which the HTTP
// client already links), for checking downloads against the digest a hub
// declares while they arrive.
//
// Threads: one object per stream; no shared state. Nothing throws: a digest
// that cannot be had (the library could not make its context) is "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class sha256_stream {
  public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream &)             = delete;
    sha256_stream & operator=(const sha256_stream &) = delete;

    // Starts over with no bytes.
    void reset();
    void update(const void * data, size_t n);
    // Bytes fed since the last reset.
    uint64_t bytes() const { return bytes_; }
    // The digest of the bytes so far as 64 lower-case hex digits ("" when it
    // cannot be had); the stream itself goes on unchanged.
    std::string hex() const;

    // Starts over and feeds the first n bytes of the file at path; false
    // (and bytes() below n) when the file is not a regular file of at least
    // n bytes or cannot be read.
    bool reset_from_file(const std::string & path, uint64_t n);

  private:
    void *   ctx_   = nullptr;  // EVP_MD_CTX
    uint64_t bytes_ = 0;
    bool     ok_    = false;
};
