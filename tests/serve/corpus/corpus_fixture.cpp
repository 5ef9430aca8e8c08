#include "corpus_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "corpus_doc.h"

namespace corpus_test {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-corpus-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path & dir, const std::string & rel, const std::string & bytes) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

void make_sparse(const fs::path & dir, const std::string & rel, uint64_t size) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + p.string());
    const int rc = ::ftruncate(fd, static_cast<off_t>(size));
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
    for (int32_t id = 0; id < index.n_docs; ++id)
        if (corpus_doc_label(index, id) == label)
            return id;
    return -1;
}

std::string text_of_label(const bm25_index & index, const std::string & label) {
    const int32_t id = id_of_label(index, label);
    if (id < 0)
        return "<no document " + label + ">";
    auto guard = corpus_read_lock(index);
    return corpus_doc_plaintext(index, id);
}

const ner_patterns & patterns() {
    static const ner_patterns p;
    return p;
}

}  // namespace corpus_test
