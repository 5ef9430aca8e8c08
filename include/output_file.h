// A file a command writes, written so that a failed or cut-short write never
// leaves a half-written file where the user asked for one. The bytes go to a
// temporary file beside the destination (the same folder, so that the rename
// putting it in place is one step on one file system); every write, the final
// flush and the close are checked, and only a complete file is renamed over
// the destination. On any failure, or when the object goes away without a
// commit, the temporary is removed and a file already at the destination stays
// byte for byte as it was.
//
// Header only, so that the runner's commands and the inference library's
// trainers (which write adapters and models) share it: the library may not
// depend on the runner.
//
// Writers that take a stdio stream (the GGUF writer) get one from stream();
// writers that open a path themselves may write to temp_path(). The object
// keeps its own descriptor on the temporary from before they start, so the
// flush to the disk in commit() reports a failed write-back of their bytes as
// well as of its own.
//
// Threads: an object is used by one thread. Objects share nothing: the
// temporary's name carries the process id and a counter, so two processes or
// two objects writing to one destination never share a temporary (the last
// complete rename wins).
// Ownership: the object owns its temporary file, its descriptor and the
// stream it hands out; the destination is the caller's.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace output_file_detail {

// The folder path is in ("." for a bare name) and its last component.
inline void split_path(const std::string & path, std::string & dir, std::string & base) {
    const size_t slash = path.find_last_of('/');
    dir                = slash == std::string::npos ? std::string(1, '.') : path.substr(0, slash == 0 ? 1 : slash);
    base               = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace output_file_detail

// Why path cannot take a command's output, or "" when it can: it must name a
// regular file this process may write or nothing yet, in a folder that exists
// and that this process may write to. Nothing is opened or created (a FIFO at
// path is never waited on). A link is replaced by the new file, not written
// through: other names of the file it leads to keep their bytes.
inline std::string output_path_problem(const std::string & path) {
    if (path.empty()) {
        return "no file named";
    }
    std::string dir, base;
    output_file_detail::split_path(path, dir, base);
    if (base.empty() || base == "." || base == "..") {
        return "it names a folder";
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return "it is a folder";
        }
        if (!S_ISREG(st.st_mode)) {
            return "it is not a regular file";
        }
        // The rename would replace a file its owner made read-only: refused
        // as writing it in place would be.
        if (access(path.c_str(), W_OK) != 0) {
            return std::string("it is not writable: ") + strerror(errno);
        }
    } else if (errno != ENOENT) {
        return strerror(errno);
    }
    if (stat(dir.c_str(), &st) != 0) {
        return "its folder " + dir + ": " + strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "its folder " + dir + " is not a folder";
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return "its folder " + dir + " is not writable: " + strerror(errno);
    }
    return std::string();
}

class output_file {
  public:
    explicit output_file(std::string dest) : dest_(std::move(dest)) {}

    ~output_file() { discard(); }

    output_file(const output_file &)             = delete;
    output_file & operator=(const output_file &) = delete;

    // Creates the temporary beside the destination, with the permissions a
    // new file gets. False with why (the system's reason) when it cannot.
    bool open(std::string & why) {
        static std::atomic<unsigned> counter{ 0 };
        discard();
        std::string dir, base;
        output_file_detail::split_path(dest_, dir, base);
        for (int attempt = 0; attempt < 100; ++attempt) {
            // A hidden name that says whose output it is, short enough for
            // any file system however long the destination's own name is.
            const std::string name = dir + "/." + base.substr(0, 96) + ".pelloq-" + std::to_string(getpid()) + "-" +
                                     std::to_string(counter++) + ".tmp";
            // 0666 before the umask: the file ends up as a new file would.
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_   = fd;
                temp_ = name;
                return true;
            }
            if (errno != EEXIST) {
                why = "cannot create a file in " + dir + ": " + strerror(errno);
                return false;
            }
        }
        why = "no free temporary name in " + dir;
        return false;
    }

    // The temporary's path ("" when none is open).
    const std::string & temp_path() const { return temp_; }

    const std::string & dest() const { return dest_; }

    // A stdio stream on the temporary, made once; null (with why) when it
    // cannot be had. The object closes it in commit() or discard().
    FILE * stream(std::string & why) {
        if (!stream_ && fd_ >= 0) {
            const int fd = dup(fd_);
            stream_      = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (!stream_) {
                why = strerror(errno);
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
        return stream_;
    }

    // Appends n bytes; false with why on a failed or short write.
    bool write(const void * data, size_t n, std::string & why) {
        if (fd_ < 0) {
            why = "the file is not open";
            return false;
        }
        const char * p = static_cast<const char *>(data);
        while (n > 0) {
            const ssize_t put = ::write(fd_, p, n);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                why = put < 0 ? strerror(errno) : "nothing written";
                return false;
            }
            p += put;
            n -= (size_t) put;
        }
        return true;
    }

    // Puts the file in place: flushes and closes the stream, checks that the
    // temporary is still the file this object made and holds exactly
    // expect_bytes (when above 0; else at least one byte), flushes it to the
    // disk, closes it and renames it over the destination. False with why
    // (the temporary removed, the destination untouched) when a step fails.
    bool commit(std::string & why, uint64_t expect_bytes = 0) {
        if (fd_ < 0) {
            why = "the file is not open";
            return false;
        }
        auto fail = [&](const std::string & text) {
            why = text;
            discard();
            return false;
        };
        if (stream_) {
            FILE * s           = stream_;
            stream_            = nullptr;
            errno              = 0;
            const bool flushed = fflush(s) == 0 && !ferror(s);
            const int  err     = errno;
            if (fclose(s) != 0 || !flushed) {
                return fail(std::string("writing failed: ") + strerror(flushed ? errno : err));
            }
        }
        struct stat mine, named;
        if (fstat(fd_, &mine) != 0) {
            return fail(strerror(errno));
        }
        // A writer that reopened the path by name wrote into the same file; a
        // temporary that is no longer this file is not put in place.
        if (lstat(temp_.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            return fail("the temporary file " + temp_ + " was replaced or removed while it was written");
        }
        const uint64_t size = (uint64_t) mine.st_size;
        if (expect_bytes > 0 ? size != expect_bytes : size == 0) {
            return fail("the file holds " + std::to_string(size) + " bytes of " +
                        (expect_bytes > 0 ? std::to_string(expect_bytes) : std::string("some")) + " written");
        }
        if (fsync(fd_) != 0) {
            return fail(std::string("flushing it to the disk failed: ") + strerror(errno));
        }
        const int fd = fd_;
        fd_          = -1;
        if (close(fd) != 0) {
            return fail(std::string("closing it failed: ") + strerror(errno));
        }
        if (rename(temp_.c_str(), dest_.c_str()) != 0) {
            return fail(std::string("cannot put it in place: ") + strerror(errno));
        }
        temp_.clear();
        // The folder's entry for the renamed file, flushed where the file
        // system can do it for a folder (the file is in place either way).
        std::string dir, base;
        output_file_detail::split_path(dest_, dir, base);
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return true;
    }

    // Removes the temporary (if any) and closes what is open. The
    // destination is not touched.
    void discard() {
        if (stream_) {
            fclose(stream_);
            stream_ = nullptr;
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) {
            unlink(temp_.c_str());
            temp_.clear();
        }
    }

  private:
    std::string dest_;
    std::string temp_;
    int         fd_     = -1;
    FILE *      stream_ = nullptr;
};
