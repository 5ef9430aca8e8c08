/*
 * Fills the key from the first of three random sources that delivers all its bytes, trying the
 * system call, then the device file, then the standard library. The page is locked and excluded
 * from dumps before any key byte is written, and released only after the wipe.
 */
#include "corpus_key.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

bool fill_getrandom(unsigned char * p, size_t n) {
    size_t got = 0;
    while (got < n) {
        // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
        const ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool fill_urandom(unsigned char * p, size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file counts as failure too: the short count makes the final comparison false.
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return got == n;
}

bool fill_random_device(unsigned char * p, size_t n) {
    // Both constructing and calling the device can throw; the caller expects a plain false.
    try {
        std::random_device rd;
        // Each draw supplies four bytes, lowest first; the inner bound cuts the last draw when n
        // is not a multiple of 4.
        for (size_t i = 0; i < n; i += 4) {
            const unsigned int w = rd();
            for (size_t j = 0; j < 4 && i + j < n; ++j)
                p[i + j] = static_cast<unsigned char>(w >> (8 * j));
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

corpus_key::corpus_key() {
    // The page is this object's alone (aligned to and padded to a page).
    (void) ::mlock(this, sizeof(*this));
    (void) ::madvise(this, sizeof(*this), MADV_DONTDUMP);
    // Every source starts again at byte 0, so a later one overwrites what a failed one left.
    if (!fill_getrandom(bytes, size) && !fill_urandom(bytes, size) && !fill_random_device(bytes, size)) {
        std::fprintf(stderr, "[intel] no random source for the corpus key; documents are kept with a weak key\n");
    }
}

corpus_key::~corpus_key() {
    // Must come first: after the next two calls the page may be dumped or swapped out. Unlike
    // memset, this call is not optimised away.
    explicit_bzero(bytes, size);
    (void) ::madvise(this, sizeof(*this), MADV_DODUMP);
    (void) ::munlock(this, sizeof(*this));
}
