// Second names for a model and the removal of one name, keeping the bytes
// that other names of the models folder still use.
#include "model_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// A name beside the models folder's entries that no listing takes for a
// model (it does not end in ".gguf") and no other process or thread uses.
std::string temp_name(const std::string & dir, const char * what) {
    static std::atomic<unsigned> counter{ 0 };
    return dir + "/.pelloq-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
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
    const std::string tmp = temp_name(dir, "relink");
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        return last_error();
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

}  // namespace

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
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::error_code add_model_name(const std::string & dir, const std::string & src, const std::string & dest,
                               bool replace) {
    const bool  inside = directly_inside(dir, src);
    struct stat st;
    const bool  src_link = inside && lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // Links and hard links are made in one step at their place (or beside the
    // entry they replace); a byte copy is always made beside it first, so
    // that no half-written file carries the name.
    const std::string tmp = temp_name(dir, "copy");
    const std::string at  = replace ? tmp : dest;
    int               rc;
    if (!inside) {
        std::error_code ec;
        const fs::path  target = fs::absolute(src, ec);
        if (ec) {
            return ec;
        }
        rc = symlink(target.c_str(), at.c_str());
    } else if (src_link) {
        const std::string target = link_target(src);
        if (target.empty()) {
            return last_error();
        }
        rc = symlink(target.c_str(), at.c_str());
    } else {
        rc = link(src.c_str(), at.c_str());
        if (rc != 0 && no_hard_link(errno)) {
            std::error_code ec;
            fs::copy_file(src, tmp, ec);
            if (ec) {
                std::error_code ignored;
                fs::remove(tmp, ignored);
                return ec;
            }
            struct stat dst;
            if (!replace && lstat(dest.c_str(), &dst) == 0) {
                unlink(tmp.c_str());
                return std::make_error_code(std::errc::file_exists);
            }
            if (rename(tmp.c_str(), dest.c_str()) != 0) {
                const std::error_code err = last_error();
                unlink(tmp.c_str());
                return err;
            }
            return {};
        }
    }
    if (rc != 0) {
        return last_error();
    }
    if (replace && rename(tmp.c_str(), dest.c_str()) != 0) {
        const std::error_code err = last_error();
        unlink(tmp.c_str());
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
    const std::string own = fs::path(path).filename().string();

    // The other names of the folder: hard links of the same entry, and links
    // whose own target is this entry (a chain of links counts at its first
    // step only: the rest keeps working as long as that step does).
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
        if (est.st_dev == pst.st_dev && est.st_ino == pst.st_ino) {
            if (sibling.empty() || name < sibling) {
                sibling = name;
            }
            continue;
        }
        if (!S_ISLNK(est.st_mode)) {
            continue;
        }
        std::string target = link_target(entry);
        if (target.empty()) {
            continue;
        }
        if (target[0] != '/') {
            target = dir + "/" + target;
        }
        struct stat tst;
        if (lstat(target.c_str(), &tst) == 0 && tst.st_dev == pst.st_dev && tst.st_ino == pst.st_ino) {
            users.push_back(name);
        }
    }
    if (ec) {
        return ec;  // the folder could not be read through: nothing is removed
    }
    if (users.empty()) {
        return unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : last_error();
    }
    std::sort(users.begin(), users.end());

    // The links are pointed at the name that keeps the file before this name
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
        return unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : last_error();
    }
    // The file takes the place of the first link to it (one rename: the link
    // is replaced, never written through).
    if (rename(path.c_str(), (dir + "/" + keeper).c_str()) != 0) {
        kept_as.clear();
        return last_error();
    }
    return {};
}
