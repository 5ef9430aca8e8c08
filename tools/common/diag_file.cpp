#include "diag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel_common {

namespace {

const char * kind_of(mode_t m) {
    if (S_ISDIR(m)) {
        return "a folder";
    }
    if (S_ISFIFO(m)) {
        return "a FIFO";
    }
    if (S_ISCHR(m)) {
        return "a character device";
    }
    if (S_ISBLK(m)) {
        return "a block device";
    }
    if (S_ISSOCK(m)) {
        return "a socket";
    }
    return "not a file";
}

std::string not_regular(mode_t m) {
    return std::string("not a regular file (") + kind_of(m) + ")";
}

// Why `path` cannot be written as a diagnostic file: "not a regular file (a
// FIFO)", the system's text for a failed open ("No such file or directory",
// ...). Empty when it was opened: `fd` then holds a blocking descriptor of a
// regular file, opened for writing in `mode` (the caller closes it).
std::string open_diag_fd(const std::string & path, diag_file_mode mode, int & fd) {
    fd = -1;
    if (path.empty()) {
        return "empty path";
    }
    // A name that exists is looked at first, so that a FIFO or a device is
    // named as such instead of by the error its open would give.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return not_regular(st.st_mode);
    }
    // Without blocking all the same: the name may change between the two.
    // O_TRUNC does nothing to a FIFO or a device, and a folder does not open
    // for writing.
    const int flags =
        O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (mode == diag_file_mode::append ? O_APPEND : O_TRUNC);
    const int f = open(path.c_str(), flags, 0644);
    if (f < 0) {
        return std::strerror(errno);
    }
    const int got = fstat(f, &st);
    if (got != 0 || !S_ISREG(st.st_mode)) {
        const std::string why = got != 0 ? std::string(std::strerror(errno)) : not_regular(st.st_mode);
        close(f);
        return why;
    }
    const int fl = fcntl(f, F_GETFL);
    if (fl >= 0) {
        fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
    }
    fd = f;
    return std::string();
}

}  // namespace

FILE * open_diag_file(const char * switch_name, const std::string & path, diag_file_mode mode) {
    int               fd  = -1;
    const std::string why = open_diag_fd(path, mode, fd);
    FILE *            f   = why.empty() ? fdopen(fd, mode == diag_file_mode::append ? "a" : "w") : nullptr;
    if (f != nullptr) {
        return f;
    }
    const std::string reason = why.empty() ? std::strerror(errno) : why;
    if (fd >= 0) {
        close(fd);
    }
    std::fprintf(stderr, "[serve] WARNING: %s=%s: %s; going on without that output\n", switch_name, path.c_str(),
                 reason.c_str());
    return nullptr;
}

}  // namespace vantrel_common
