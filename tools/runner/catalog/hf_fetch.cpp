// One file of a hub repository into the hub cache: the transfer, its
// retries and resumption, and the checks of the finished file.
#include "hf_fetch.h"

#include "sha256_stream.h"

#include "env_rules.h"
#include "model_files.h"
#include "utf8_text.h"

#include "hf-cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

void download_reporter::operator()(const char * fmt, ...) const {
    if (quiet) {
        return;
    }
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

namespace {

constexpr int k_file_attempts = 3;
constexpr int k_retry_delay_s = 2;  // doubled after each attempt

// The slowest transfer kept going: a window of k_slow_window_s seconds (or
// PELLOQ_PULL_SLOW_SECONDS) that brings fewer than k_min_rate bytes a second
// ends the attempt, so that a hub that trickles is given up within minutes.
constexpr uint64_t k_min_rate_bytes = 1024;
constexpr int      k_slow_window_s  = 60;

int slow_window_seconds() {
    const int s = env_rules::int_or("PELLOQ_PULL_SLOW_SECONDS", k_slow_window_s);
    return s >= 1 ? s : k_slow_window_s;
}

// Counts the bytes of one transfer in windows of a fixed length; too_slow
// once a whole window brought fewer than the floor's bytes.
class rate_floor {
  public:
    explicit rate_floor(int window_s)
        : window_(std::chrono::seconds(window_s)), need_((uint64_t) window_s * k_min_rate_bytes),
          start_(std::chrono::steady_clock::now()) {}
    // Notes n more bytes; false when the window that just ended was too slow.
    bool add(size_t n) {
        got_ += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < window_) {
            return true;
        }
        if (got_ < need_) {
            return false;
        }
        start_ = now;
        got_   = 0;
        return true;
    }

  private:
    std::chrono::steady_clock::duration   window_;
    uint64_t                              need_;
    std::chrono::steady_clock::time_point start_;
    uint64_t                              got_ = 0;
};

uint64_t regular_file_size(const fs::path & p) {
    std::error_code ec;
    const uint64_t  n = fs::is_regular_file(p, ec) ? fs::file_size(p, ec) : 0;
    return ec ? 0 : n;
}

// A progress line on standard output while it is a terminal.
class progress_line {
  public:
    progress_line(bool quiet, const std::string & name, uint64_t total)
        : on_(!quiet && isatty(1)), name_(name), total_(total) {}
    void update(uint64_t have) {
        if (!on_ || total_ == 0) {
            return;
        }
        const int pct = (int) (have * 100 / total_);
        if (pct != last_) {
            last_ = pct;
            printf("\rDownloading %s %3d%%", name_.c_str(), pct);
            fflush(stdout);
        }
    }
    ~progress_line() {
        if (on_ && last_ >= 0) {
            printf("\n");
            fflush(stdout);
        }
    }

  private:
    bool        on_;
    std::string name_;
    uint64_t    total_;
    int         last_ = -1;
};

// The hold of one pull on one file of the cache: an exclusive flock on
// "<blob>.lock" for the whole fetch, so that a second pull of the same file
// (another process, or another thread) never writes the same partial file.
// The lock file goes when the hold ends (removed while still held); a taker
// checks after locking that the path still names the file it locked, so a
// file removed meanwhile by the holder before it is never taken for the lock.
class fetch_lock {
  public:
    enum class result { held, busy, failed };

    explicit fetch_lock(std::string path) : path_(std::move(path)) {}
    ~fetch_lock() {
        if (fd_ >= 0) {
            unlink(path_.c_str());
            close(fd_);
        }
    }
    fetch_lock(const fetch_lock &)             = delete;
    fetch_lock & operator=(const fetch_lock &) = delete;

    // Takes the lock without waiting: busy when another holds it; failed,
    // with why(), when the lock file cannot be had.
    result take() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
            if (fd < 0) {
                why_ = strerror(errno);
                return result::failed;
            }
            struct stat mine, named;
            if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
                close(fd);
                why_ = "it is no regular file";
                return result::failed;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                close(fd);
                if (err == EINTR) {
                    continue;
                }
                why_ = strerror(err);
                return err == EWOULDBLOCK ? result::busy : result::failed;
            }
            if (lstat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
                fd_ = fd;
                return result::held;
            }
            close(fd);  // the holder before removed it: the path's new file decides
        }
        why_ = "it keeps being replaced";
        return result::failed;
    }
    const std::string & path() const { return path_; }
    const std::string & why() const { return why_; }

  private:
    std::string path_;
    std::string why_;
    int         fd_ = -1;
};

enum class fetch_outcome {
    whole,    // the partial file holds the declared size
    failed,   // given up, with a message
    retry,    // cut off: another attempt may resume
    restart,  // the partial file was thrown away (the hub resumed elsewhere): start over at once
};

// One attempt at bringing `partial` up to `size` bytes from url. hash, when
// given, follows the partial file's bytes: a file resumed from is hashed over
// what is on disk first, then every byte as it is written.
fetch_outcome fetch_attempt(const std::string & url, const http_header_list & headers, const fs::path & partial,
                            uint64_t size, const std::string & name, progress_line & progress,
                            const download_reporter & say, sha256_stream * hash) {
    std::error_code ec;
    uint64_t        have = regular_file_size(partial);
    if (hash && hash->bytes() != have && !hash->reset_from_file(partial, have)) {
        fs::remove(partial, ec);  // unreadable: nothing to resume from
        hash->reset();
        have = 0;
    }
    if (have == size && have > 0) {
        return fetch_outcome::whole;  // a whole file whose rename was cut short
    }
    FILE * f = fopen(partial.c_str(), have > 0 ? "ab" : "wb");
    if (f == nullptr) {
        say("Cannot write %s\n", terminal_text(partial.string()).c_str());
        return fetch_outcome::failed;
    }
    bool          write_failed = false;
    bool          elsewhere    = false;  // a 206 that does not continue the partial file
    fetch_request req;
    req.url     = url;
    req.headers = headers;
    // A hub that sends nothing for a whole window is below the floor too:
    // the read that waits for it ends at the window's end.
    const int window   = slow_window_seconds();
    req.read_timeout_s = window;
    if (have > 0) {
        req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    }
    req.body_limit = [&](const fetch_head & head) -> int64_t {
        if (head.status == 206 && have > 0) {
            if (content_range_resumes(head.content_range, have, size)) {
                return (int64_t) (size - have);
            }
            elsewhere = true;
            return -1;
        }
        if (head.status == 200) {
            // The whole file again: start the partial file over.
            if (have > 0 && (fflush(f) != 0 || ftruncate(fileno(f), 0) != 0 || fseek(f, 0, SEEK_SET) != 0)) {
                write_failed = true;
                return -1;
            }
            have = 0;
            if (hash) {
                hash->reset();
            }
            return (int64_t) size;
        }
        return -1;
    };
    uint64_t   got = 0;
    rate_floor floor(window);
    bool       too_slow  = false;
    auto       last_byte = std::chrono::steady_clock::now();
    req.sink             = [&](const char * data, size_t n) {
        if (fwrite(data, 1, n, f) != n) {
            write_failed = true;
            return false;
        }
        if (hash) {
            hash->update(data, n);
        }
        got += n;
        last_byte = std::chrono::steady_clock::now();
        progress.update(have + got);
        if (!floor.add(n)) {
            too_slow = true;
            return false;
        }
        return true;
    };
    const fetch_result r = http_fetch(req);
    // An exchange that broke off after a whole window without a byte ended
    // on the read time-out: the hub went silent.
    if (r.end == fetch_end::unreachable &&
        std::chrono::steady_clock::now() - last_byte >= std::chrono::seconds(window)) {
        too_slow = true;
    }
    if (fclose(f) != 0) {
        write_failed = true;
    }
    if (write_failed) {
        say("Cannot write %s\n", terminal_text(partial.string()).c_str());
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    if (elsewhere) {
        // Bytes from another offset (or of unknown place) would not continue
        // the file: what was kept goes, and the file is asked for whole.
        say("The hub did not resume %s at byte %llu: starting over\n", name.c_str(), (unsigned long long) have);
        fs::remove(partial, ec);
        if (hash) {
            hash->reset();
        }
        if (ec) {
            say("Cannot write %s\n", terminal_text(partial.string()).c_str());
            return fetch_outcome::failed;
        }
        return fetch_outcome::restart;
    }
    if (r.end == fetch_end::too_large) {
        say("Download of %s stopped: the hub sent more than the %llu bytes its file list declares\n", name.c_str(),
            (unsigned long long) size);
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    if (too_slow) {
        // Not retried: a hub this slow would take the whole attempt again.
        say("Download of %s stopped: less than 1 KiB/s over %d s (%llu of %llu bytes have arrived; they are kept, "
            "and the next pull resumes from them)\n",
            name.c_str(), window, (unsigned long long) regular_file_size(partial), (unsigned long long) size);
        return fetch_outcome::failed;
    }
    if (r.end == fetch_end::declined) {
        say("Download of %s failed (HTTP %d)\n", name.c_str(), r.status);
        if (r.status == 416) {
            fs::remove(partial, ec);  // a range the hub does not have: start over next time
        }
        return fetch_outcome::failed;
    }
    const uint64_t now = regular_file_size(partial);
    if (r.end == fetch_end::done && now != size && r.status != 206) {
        // A whole answer of another length than the list declares is another
        // file (or none): not kept, not retried. A resumed answer (taken only
        // when its Content-Range runs to the declared size, and held to it)
        // that ends early was cut off (a body that ends with the connection
        // reads as whole): what arrived is kept and the attempt retried.
        say("Download of %s failed: the hub sent %llu of the %llu bytes its file list declares\n", name.c_str(),
            (unsigned long long) now, (unsigned long long) size);
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    return now == size ? fetch_outcome::whole : fetch_outcome::retry;
}

// The finished partial file against what the list declares of it: its
// sha256 (hash, when the list gives one) and the GGUF magic. On a mismatch
// says why and removes the file, so that no later pull resumes from it.
bool partial_file_checks_out(const fs::path & partial, const hub_file & file, const std::string & name,
                             sha256_stream * hash, const download_reporter & say) {
    std::error_code ec;
    const uint64_t  size = file.size.value_or(0);
    if (hash) {
        if (hash->bytes() != size && !hash->reset_from_file(partial, size)) {
            say("Cannot read %s\n", terminal_text(partial.string()).c_str());
            fs::remove(partial, ec);
            return false;
        }
        const std::string got = hash->hex();
        if (got != file.sha256) {
            say("Download of %s failed: its sha256 is %s, the hub's file list declares %s; the file is not kept\n",
                name.c_str(), got.empty() ? "unknown" : got.c_str(), file.sha256.c_str());
            fs::remove(partial, ec);
            return false;
        }
    }
    if (!is_gguf_file(partial.string())) {
        say("Download of %s failed: it is not a GGUF file; the file is not kept\n", name.c_str());
        fs::remove(partial, ec);
        return false;
    }
    return true;
}

// A blob of the file's content id that is already in the cache with another
// size than the list declares: whether a download of the file may replace it
// (once the download has checked out). Not when its bytes match the content
// id's sha256 (the list is wrong, not the file), nor when the list gives no
// sha256 to tell which of the two is right: the entry is refused with a
// message and the blob kept. A blob whose bytes do not match the sha256 that
// names it holds no verified file and may be replaced.
bool blob_may_be_replaced(const fs::path & blob, const hub_file & file, const std::string & name,
                          const download_reporter & say) {
    std::error_code ec;
    const uint64_t  size = file.size.value_or(0);
    if (!fs::is_regular_file(blob, ec) || regular_file_size(blob) == size) {
        return true;
    }
    const uint64_t have = regular_file_size(blob);
    if (file.sha256.empty()) {
        say("Not downloading %s: the cache holds a file of its content id with %llu bytes, the hub's file list "
            "declares %llu; the cached file is kept\n",
            name.c_str(), (unsigned long long) have, (unsigned long long) size);
        return false;
    }
    sha256_stream hash;
    if (hash.reset_from_file(blob.string(), have) && hash.hex() == file.sha256) {
        say("Not downloading %s: the cache holds a file of its sha256 with %llu bytes, the hub's file list declares "
            "%llu; the cached file is kept\n",
            name.c_str(), (unsigned long long) have, (unsigned long long) size);
        return false;
    }
    return true;
}

}  // namespace

std::string fetch_hub_file(const std::string & url, const http_header_list & headers, const hub_file & file,
                           const hub_file_place & place, bool quiet) {
    const download_reporter say{ quiet };
    const uint64_t          size    = file.size.value_or(0);
    const fs::path          final_p = place.final_path;
    const fs::path          blob    = place.blob;
    std::error_code         ec;

    if (fs::is_regular_file(final_p, ec) && regular_file_size(final_p) == size) {
        return final_p.string();
    }
    // From here to the snapshot entry, this pull alone acts on the file's
    // entries in the cache: another one of the same file is refused at once
    // and touches nothing.
    const std::string name = terminal_text(fs::path(file.path).filename().string());
    fs::create_directories(blob.parent_path(), ec);
    fetch_lock lock(blob.string() + ".lock");
    switch (lock.take()) {
        case fetch_lock::result::held:
            break;
        case fetch_lock::result::busy:
            say("Another pull is downloading %s; try again once it has finished\n", name.c_str());
            return std::string();
        case fetch_lock::result::failed:
            say("Cannot lock %s: %s\n", terminal_text(lock.path()).c_str(), lock.why().c_str());
            return std::string();
    }
    // What the cache already holds under this file's names was checked when
    // it was placed, and names in the models folder may lead to it: a file
    // list that disagrees with it never removes it. A snapshot entry that
    // names a file of another size is kept and this entry refused; one that
    // names no file (a link whose file is gone) is replaced once the blob is
    // in place.
    if (fs::is_regular_file(final_p, ec) && !fs::equivalent(final_p, blob, ec)) {
        say("Not downloading %s: the cache holds it with %llu bytes, the hub's file list declares %llu; the cached "
            "file is kept\n",
            name.c_str(), (unsigned long long) regular_file_size(final_p), (unsigned long long) size);
        return std::string();
    }
    if (!blob_may_be_replaced(blob, file, name, say)) {
        return std::string();
    }

    if (!fs::is_regular_file(blob, ec) || regular_file_size(blob) != size) {
        const fs::path partial = blob.string() + hf_download_partial_suffix;
        // The partial file is this downloader's own: another kind of entry
        // of that name (a link, a pipe) is not written through, and a file
        // longer than the declared size holds no part of it.
        const fs::file_status partial_kind = fs::symlink_status(partial, ec);
        if ((fs::exists(partial_kind) && !fs::is_regular_file(partial_kind)) || regular_file_size(partial) > size) {
            fs::remove(partial, ec);
        }
        progress_line progress(quiet, name, size);
        // The hash is taken only where there is one to compare with.
        sha256_stream   hash_state;
        sha256_stream * hash  = file.sha256.empty() ? nullptr : &hash_state;
        fetch_outcome   out   = fetch_outcome::retry;
        int             delay = k_retry_delay_s;
        for (int attempt = 0; attempt < k_file_attempts && out == fetch_outcome::retry; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::seconds(delay));
                delay *= 2;
            }
            out = fetch_attempt(url, headers, partial, size, name, progress, say, hash);
            if (out == fetch_outcome::restart) {
                // At once, asking for no range (the partial file is gone and
                // no other pull makes it again): this one cannot restart.
                out = fetch_attempt(url, headers, partial, size, name, progress, say, hash);
            }
        }
        if (out != fetch_outcome::whole) {
            if (out == fetch_outcome::retry) {
                say("Download of %s failed: %llu of %llu bytes arrived\n", name.c_str(),
                    (unsigned long long) regular_file_size(partial), (unsigned long long) size);
            }
            // A partial file is kept to resume from, unless nothing arrived.
            if (regular_file_size(partial) == 0) {
                fs::remove(partial, ec);
            }
            return std::string();
        }
        if (!partial_file_checks_out(partial, file, name, hash, say)) {
            return std::string();
        }
        // Over a blob of another size only now that the new bytes check out.
        fs::rename(partial, blob, ec);
        if (ec) {
            say("Cannot write %s\n", terminal_text(blob.string()).c_str());
            fs::remove(partial, ec);
            return std::string();
        }
    }

    // A snapshot entry that names no file is replaced now.
    if (fs::exists(fs::symlink_status(final_p, ec)) && !fs::is_regular_file(final_p, ec)) {
        fs::remove(final_p, ec);
    }
    hf_cache::hf_file f;
    f.path                 = file.path;
    f.repo_id              = place.repo;
    f.oid                  = file.oid;
    f.local_path           = blob.string();
    f.final_path           = final_p.string();
    const std::string done = hf_cache::finalize_file(f);
    if (!fs::is_regular_file(done, ec) || regular_file_size(done) != size) {
        say("Cannot place %s in the cache\n", terminal_text(done).c_str());
        return std::string();
    }
    return done;
}

bool content_range_resumes(const std::string & value, uint64_t start, uint64_t size) {
    if (start >= size) {
        return false;
    }
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    if (b == std::string::npos || e - b + 1 < 6 || strncasecmp(value.c_str() + b, "bytes", 5) != 0 ||
        (value[b + 5] != ' ' && value[b + 5] != '\t')) {
        return false;
    }
    b                       = value.find_first_not_of(" \t", b + 5);
    const std::string range = value.substr(b, e - b + 1);
    const std::string span  = std::to_string(start) + "-" + std::to_string(size - 1) + "/";
    return range == span + std::to_string(size) || range == span + "*";
}
