// The models folder's lock, second names for a model and the removal of one
// name, keeping the bytes that other names of the models folder still reach.
#include "model_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// ---- the lock ----

// Orders the threads of this process before the flock (one open file
// description per holder, so the flock alone would order them too; the
// mutex lets them wait without polling).
std::timed_mutex & process_lock() {
    static std::timed_mutex m;
    return m;
}

std::atomic<long long> g_lock_wait_ms{ 30000 };

// ---- names ----

// A name beside the models folder's entries that no listing takes for a
// model (it does not end in ".gguf"); the counter makes it new within this
// process, and the caller creates it exclusively, taking the next one when a
// name of that form exists already.
std::string temp_name(const std::string & dir, const char * what) {
    static std::atomic<unsigned> counter{ 0 };
    return dir + "/.pelloq-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// Tries `make` (which creates an entry at the path it is given, failing with
// EEXIST when one is there) on fresh temporary names until one is not taken;
// the name made is put in `made`. 0, or the errno of the last attempt.
template <typename Make>
int make_at_temp(const std::string & dir, const char * what, std::string & made, Make make) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        made = temp_name(dir, what);
        if (make(made) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// True when path names an entry directly inside dir (both made absolute
// and lexically normal).
bool directly_inside(const std::string & dir, const std::string & path) {
    std::error_code ec;
    fs::path        d = fs::absolute(dir, ec).lexically_normal();
    if (ec) {
        return false;
    }
    if (!d.has_filename()) {
        d = d.parent_path();  // a trailing separator
    }
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    return !ec && p.has_filename() && p.parent_path() == d;
}

// The target a link names, or "" when path is no link that can be read.
std::string link_target(const std::string & path) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t     n = readlink(path.c_str(), buf.data(), buf.size());
    return n > 0 && (size_t) n < buf.size() ? std::string(buf.data(), (size_t) n) : std::string();
}

// Makes (or remakes) the link at `link` name `target`, through a link beside
// it renamed over it.
std::error_code relink(const std::string & dir, const std::string & link, const std::string & target) {
    std::string tmp;
    if (const int err = make_at_temp(dir, "relink", tmp,
                                     [&](const std::string & at) { return symlink(target.c_str(), at.c_str()); })) {
        return std::error_code(err, std::generic_category());
    }
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        const std::error_code ec = last_error();
        unlink(tmp.c_str());
        return ec;
    }
    return {};
}

bool ends_with_gguf(const std::string & name) {
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".gguf") == 0;
}

// Errors with which a file system says it keeps no hard links (or none more
// for this file): the bytes are copied instead.
bool no_hard_link(int err) {
    return err == EPERM || err == EMLINK || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

bool same_inode(const struct stat & a, const struct stat & b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the chain of links that starts at the link `entry` passes
// through the entry named `name` of the folder whose identity is `dir_st`:
// each step's target (taken relative to the folder of the link that names
// it) is compared with that entry by its folder's identity (the kernel's own
// walk of the target's folder part, links and ".." included) and its last
// component. At most 40 steps, as the kernel follows.
bool chain_passes_through(const std::string & entry, const struct stat & dir_st, const std::string & name) {
    std::string link = entry;
    for (int step = 0; step < 40; ++step) {
        const std::string target = link_target(link);
        if (target.empty()) {
            return false;
        }
        const size_t      slash = link.find_last_of('/');
        const std::string next =
            target[0] == '/' ? target : (slash == std::string::npos ? target : link.substr(0, slash + 1) + target);
        const size_t      cut    = next.find_last_of('/');
        const std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : next.substr(0, cut));
        const std::string last   = cut == std::string::npos ? next : next.substr(cut + 1);
        struct stat       fst;
        if (last == name && stat(folder.c_str(), &fst) == 0 && same_inode(fst, dir_st)) {
            return true;
        }
        struct stat nst;
        if (lstat(next.c_str(), &nst) != 0 || !S_ISLNK(nst.st_mode)) {
            return false;
        }
        link = next;
    }
    return false;
}

// The process id in a temporary name ".pelloq-<what>-<pid>-<n>.tmp"; -1 when
// the name has another form.
long temp_name_pid(const std::string & name) {
    static const std::string prefix = ".pelloq-", suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return -1;
    }
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // <what>-<pid>-<n>: the last two dash-separated fields are numbers.
    const size_t last = middle.rfind('-');
    if (last == std::string::npos || last == 0) {
        return -1;
    }
    const size_t before = middle.rfind('-', last - 1);
    if (before == std::string::npos || before == 0) {
        return -1;
    }
    const std::string pid    = middle.substr(before + 1, last - before - 1);
    const std::string n      = middle.substr(last + 1);
    auto              digits = [](const std::string & s) {
        return !s.empty() && s.size() < 12 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(pid) && digits(n) ? std::stol(pid) : -1;
}

}  // namespace

// ---- the lock ---------------------------------------------------------------

std::chrono::milliseconds models_lock_wait() {
    return std::chrono::milliseconds(g_lock_wait_ms.load());
}

void set_models_lock_wait(std::chrono::milliseconds wait) {
    g_lock_wait_ms = wait.count();
}

void models_folder_lock::release() {
    if (fd_ < 0) {
        return;
    }
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
    process_lock().unlock();
}

std::error_code lock_models_folder(const std::string & dir, models_folder_lock & out, std::chrono::milliseconds wait) {
    out.release();
    struct stat dst;
    if (stat(dir.c_str(), &dst) != 0) {
        return last_error();
    }
    if (!S_ISDIR(dst.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!process_lock().try_lock_until(deadline)) {
        return std::make_error_code(std::errc::timed_out);
    }
    const std::string path = dir + "/" + k_models_lock_file;
    const int         fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        const std::error_code ec = last_error();
        process_lock().unlock();
        return ec;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        process_lock().unlock();
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Another process's hold is waited for in short slices (flock has no
    // bounded wait of its own).
    for (int slice = 1;; slice = std::min(slice * 2, 25)) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            out.fd_ = fd;
            return {};
        }
        const int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            process_lock().unlock();
            return err == EWOULDBLOCK || err == EINTR ? std::make_error_code(std::errc::timed_out)
                                                      : std::error_code(err, std::generic_category());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

std::string models_lock_failure(const std::string & dir, const std::error_code & ec, bool show_path) {
    const std::string file = show_path ? dir + "/" + k_models_lock_file : std::string("its lock file");
    if (ec == std::errc::timed_out) {
        return "the models folder is busy: another operation on its names held " + file + " for " +
               std::to_string(models_lock_wait().count() / 1000) + " s";
    }
    return "cannot lock the models folder (" + file + "): " + ec.message();
}

// ---- files ------------------------------------------------------------------

bool is_gguf_file(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    char        magic[4] = {};
    const bool  ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, 4) == 4 && memcmp(magic, "GGUF", 4) == 0;
    close(fd);
    return ok;
}

bool same_model_file(const std::string & a, const std::string & b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && same_inode(sa, sb);
}

std::error_code add_model_name(const std::string & dir, const std::string & src, const std::string & dest,
                               bool replace) {
    const bool  inside = directly_inside(dir, src);
    struct stat st;
    const bool  src_link = inside && lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode);

    // What the new entry is: a link with this target, else a hard link of src.
    std::string target;
    if (!inside) {
        std::error_code ec;
        const fs::path  abs = fs::absolute(src, ec);
        if (ec) {
            return ec;
        }
        target = abs.string();
    } else if (src_link) {
        target = link_target(src);
        if (target.empty()) {
            return last_error();
        }
    }
    auto make = [&](const std::string & at) {
        return target.empty() ? link(src.c_str(), at.c_str()) : symlink(target.c_str(), at.c_str());
    };

    // Links and hard links are made in one step at their place (or beside the
    // entry they replace, then renamed over it).
    std::string at = dest;
    int         rc;
    if (replace) {
        const int err = make_at_temp(dir, "copy", at, make);
        rc            = err == 0 ? 0 : -1;
        errno         = err;
    } else {
        rc = make(dest);
    }
    if (rc != 0 && target.empty() && no_hard_link(errno)) {
        // No hard link here: a copy of the bytes, always made beside the
        // destination first, so that no half-written file carries the name.
        std::error_code ec;
        const int       err = make_at_temp(dir, "copy", at, [&](const std::string & tmp) {
            const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) {
                return -1;
            }
            close(fd);
            return 0;
        });
        if (err != 0) {
            return std::error_code(err, std::generic_category());
        }
        fs::copy_file(src, at, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            unlink(at.c_str());
            return ec;
        }
        struct stat dst;
        if (!replace && lstat(dest.c_str(), &dst) == 0) {
            unlink(at.c_str());
            return std::make_error_code(std::errc::file_exists);
        }
        if (rename(at.c_str(), dest.c_str()) != 0) {
            const std::error_code e = last_error();
            unlink(at.c_str());
            return e;
        }
        return {};
    }
    if (rc != 0) {
        return last_error();
    }
    if (replace && rename(at.c_str(), dest.c_str()) != 0) {
        const std::error_code err = last_error();
        unlink(at.c_str());
        return err;
    }
    return {};
}

std::error_code remove_model_name(const std::string & dir, const std::string & path, std::string & kept_as) {
    kept_as.clear();
    struct stat pst;
    if (lstat(path.c_str(), &pst) != 0) {
        return errno == ENOENT ? std::error_code() : last_error();
    }
    struct stat dir_st;
    if (stat(dir.c_str(), &dir_st) != 0) {
        return last_error();
    }
    const std::string own = fs::path(path).filename().string();

    // The other names of the folder that need this entry: hard links of it
    // (siblings), and links whose chain passes through it, in however many
    // steps and through whatever folders.
    std::vector<std::string> users;
    std::string              sibling;
    std::error_code          ec;
    fs::directory_iterator   it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == own || !ends_with_gguf(name)) {
            continue;
        }
        const std::string entry = it->path().string();
        struct stat       est;
        if (lstat(entry.c_str(), &est) != 0) {
            continue;
        }
        if (same_inode(est, pst)) {
            if (sibling.empty() || name < sibling) {
                sibling = name;
            }
            continue;
        }
        if (S_ISLNK(est.st_mode) && chain_passes_through(entry, dir_st, own)) {
            users.push_back(name);
        }
    }
    if (ec) {
        return ec;  // the folder could not be read through: nothing is removed
    }
    auto unlink_own = [&]() { return unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : last_error(); };
    // A link that leads nowhere (gone, a loop) gives the names through it
    // nothing to keep.
    struct stat reach;
    if (users.empty() || (S_ISLNK(pst.st_mode) && stat(path.c_str(), &reach) != 0)) {
        return unlink_own();
    }
    std::sort(users.begin(), users.end());

    // The links are pointed at the name that keeps the entry before this name
    // goes, so that a failure on the way loses nothing.
    const std::string keeper = sibling.empty() ? users.front() : sibling;
    for (const std::string & user : users) {
        if (user == keeper) {
            continue;
        }
        if (const std::error_code err = relink(dir, dir + "/" + user, keeper)) {
            return err;
        }
    }
    kept_as = keeper;
    if (!sibling.empty()) {
        return unlink_own();
    }
    // The entry takes the place of the first link through it (one rename: the
    // link is replaced, never written through).
    if (rename(path.c_str(), (dir + "/" + keeper).c_str()) != 0) {
        kept_as.clear();
        return last_error();
    }
    return {};
}

std::string next_temporary_name(const std::string & dir, const char * what) {
    return temp_name(dir, what);
}

int remove_stale_temporaries(const std::string & dir) {
    models_folder_lock lock;
    if (lock_models_folder(dir, lock)) {
        return 0;
    }
    int                    removed = 0;
    std::error_code        ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long        pid  = temp_name_pid(name);
        if (pid <= 0 || pid > INT_MAX) {
            continue;
        }
        const bool  gone = pid == (long) getpid() || (kill((pid_t) pid, 0) != 0 && errno == ESRCH);
        struct stat st;
        if (gone && lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(it->path().c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}
