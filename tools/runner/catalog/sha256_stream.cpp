// SHA-256 over OpenSSL's EVP interface.
#include "sha256_stream.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Computes a SHA-256 through one OpenSSL context, kept as a void pointer that this cast turns back
// into its type. update feeds it and hex finishes a copy, so a digest can be read midway.
// reset_from_file feeds a file's first bytes the same way, and update can then carry on after
// them. Once a step fails, ok_ stays false until the next reset and hex returns "".
EVP_MD_CTX * ctx_of(void * p) {
    return static_cast<EVP_MD_CTX *>(p);
}

}  // namespace

sha256_stream::sha256_stream() : ctx_(EVP_MD_CTX_new()) {
    reset();
}

sha256_stream::~sha256_stream() {
    EVP_MD_CTX_free(ctx_of(ctx_));
}

void sha256_stream::reset() {
    bytes_ = 0;
    ok_    = ctx_ != nullptr && EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) == 1;
}

void sha256_stream::update(const void * data, size_t n) {
    if (ok_ && n > 0) {
        ok_ = EVP_DigestUpdate(ctx_of(ctx_), data, n) == 1;
    }
    // Counted even after a digest failure, so the loop in reset_from_file still ends.
    bytes_ += n;
}

std::string sha256_stream::hex() const {
    if (!ok_) {
        return std::string();
    }
    // Finishing a context ends its use for further updates, hence the copy.
    EVP_MD_CTX *  copy = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  len = 0;
    const bool    got = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_of(ctx_)) == 1 &&
                     EVP_DigestFinal_ex(copy, md, &len) == 1 && len == 32;
    EVP_MD_CTX_free(copy);
    if (!got) {
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: byte 0xa7 gives "a7".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

bool sha256_stream::reset_from_file(const std::string & path, uint64_t n) {
    reset();
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test
    // then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat       st;
    bool              ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t) st.st_size >= n;
    std::vector<char> buf(ok ? (size_t) 1 << 20 : 0);
    while (ok && bytes_ < n) {
        const size_t  want = (size_t) std::min<uint64_t>(buf.size(), n - bytes_);
        const ssize_t got  = read(fd, buf.data(), want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file before n bytes, as when the file shrank after fstat, is a failure too.
        if (got <= 0) {
            ok = false;
            break;
        }
        update(buf.data(), (size_t) got);
    }
    close(fd);
    return ok && bytes_ == n;
}
