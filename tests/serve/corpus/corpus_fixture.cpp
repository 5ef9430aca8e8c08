/*
 * Builds and tears down the folders that corpus tests load, and looks up loaded documents by
 * label. The constructor of temp_dir makes the root, the helpers fill it by path or, for deep
 * trees, folder by folder through descriptors, and the destructor walks it the same way. The
 * creating helpers throw on the failures they detect, while removal ignores errors.
 */
#include "corpus_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "corpus_doc.h"

namespace corpus_test {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-corpus-XXXXXX").string();
    // mkdtemp overwrites the X's in the string's own buffer, so the final name is known only after
    // this call.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {

// Removes `name` in the folder `parent` with everything under it, by handles
// rather than paths, so that trees deeper than the system's path limit go too.
void remove_tree_at(int parent, const char * name) {
    // O_NOFOLLOW makes a symbolic link fail here like a plain file, so the link itself is unlinked
    // and its target outside the tree survives.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // On success the stream owns fd and closedir closes it; only the failure path closes it
    // directly.
    DIR * d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    // Names are gathered first because deleting entries during readdir could disturb the listing.
    std::vector<std::string> names;
    while (const dirent * e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    for (const std::string & n : names)
        remove_tree_at(::dirfd(d), n.c_str());
    ::closedir(d);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

temp_dir::~temp_dir() {
    remove_tree_at(AT_FDCWD, path_.c_str());
}

fs::path make_deep_file(const fs::path & dir, size_t past, const std::string & leaf, const std::string & bytes) {
    const std::string step(200, 'd');
    fs::create_directories(dir);
    int      fd   = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::path path = dir;
    // Each step adds 201 bytes, slash included: from a 30-byte dir with past 4096, 20 steps give
    // 4050, so a 21st makes 4251.
    while (fd >= 0 && path.native().size() <= past) {
        ::mkdirat(fd, step.c_str(), 0755);
        // This open decides success, so a folder left from an earlier call is simply reused.
        const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path /= step;
    }
    if (fd < 0)
        throw std::runtime_error("cannot make the deep folders under " + dir.string());
    const int out = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
    if (out < 0 || ::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write the deep file under " + dir.string());
    ::close(out);
    return path / leaf;
}

void write_file(const fs::path & dir, const std::string & rel, const std::string & bytes) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

void make_sparse(const fs::path & dir, const std::string & rel, uint64_t size, const std::string & tail) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + p.string());
    // Sets the length without writing data. The tail then goes at size minus its length, e.g.
    // offset 96 for 4 bytes in 100, so size must not be smaller than the tail.
    int rc = ::ftruncate(fd, static_cast<off_t>(size));
    if (rc == 0 && !tail.empty())
        rc = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
                     static_cast<ssize_t>(tail.size())
                 ? 0
                 : -1;
    ::close(fd);
    if (rc != 0)
        throw std::runtime_error("cannot size " + p.string());
}

void make_link(const fs::path & dir, const std::string & rel, const fs::path & target) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
}

int32_t id_of_label(const bm25_index & index, const std::string & label) {
    auto guard = corpus_read_lock(index);
    // The lowest matching id wins if labels repeat.
    for (int32_t id = 0; id < index.n_docs; ++id)
        if (corpus_doc_label(index, id) == label)
            return id;
    return -1;
}

std::string text_of_label(const bm25_index & index, const std::string & label) {
    const int32_t id = id_of_label(index, label);
    if (id < 0)
        return "<no document " + label + ">";
    // Taken only after id_of_label has released its own guard, so the two never nest.
    auto guard = corpus_read_lock(index);
    return corpus_doc_plaintext(index, id);
}

const ner_patterns & patterns() {
    static const ner_patterns p;
    return p;
}

}  // namespace corpus_test
