#include "corpus_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "bm25_index.h"
#include "dependency_graph.h"
#include "ner.h"

namespace fs = std::filesystem;

const std::vector<std::string> corpus_extensions = {
    ".txt", ".md",   ".py",  ".cpp", ".c",   ".h",    ".hpp", ".js", ".ts", ".java", ".go",  ".rs",
    ".php", ".json", ".csv", ".log", ".xml", ".yaml", ".yml", ".rb", ".sh", ".sql",  ".css", ".html",
};

bool corpus_has_extension(const std::string & path) {
    for (const std::string & ext : corpus_extensions)
        if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
            return true;
    return false;
}

fs::path relative_corpus_path(const fs::path & file, const fs::path & base) {
    return fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(base));
}

void apply_text_mode(std::string & text) {
    const size_t first = text.find("\r\n");
    if (first == std::string::npos)
        return;
    size_t out = first;
    for (size_t in = first; in < text.size(); ++in) {
        if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n')
            continue;
        text[out++] = text[in];
    }
    text.resize(out);
}

namespace {

// A document holds at most 2^31 - 1 bytes (the index's limit).
constexpr uint64_t k_max_document = static_cast<uint64_t>(INT32_MAX);

class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_guard(const fd_guard &)             = delete;
    fd_guard & operator=(const fd_guard &) = delete;
    int        get() const { return fd_; }

  private:
    int fd_;
};

// A name as a log line shows it: control bytes (a line feed in a file name)
// written as \xNN, so that a name cannot forge lines of its own.
std::string printable_name(const std::string & name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// "[intel] corpus: skipped NAME: WHAT (WHY)".
void skip_notice(const std::string & name, const char * what, const std::string & why) {
    std::fprintf(stderr, "[intel] corpus: skipped %s: %s (%s)\n", printable_name(name).c_str(), what, why.c_str());
}

// Whether the folder at `path` can be opened for listing; `error` receives
// the system's reason when it cannot.
bool folder_opens(const std::string & path, std::string & error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// True when `rel` (a path relative to the corpus folder) stays inside it.
bool inside_corpus(const fs::path & rel) {
    if (rel.empty())
        return false;
    const auto first = rel.begin();
    return first != rel.end() && *first != "..";
}

}  // namespace

corpus_read read_corpus_file(const fs::path & path, std::string & text, uint64_t & size, std::string & error) {
    text.clear();
    size = 0;
    // Non-blocking so that a file that became a FIFO since its status was read
    // cannot stall start-up; the type is checked on the open file below.
    const fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return corpus_read::unreadable;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = std::strerror(errno);
        return corpus_read::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return corpus_read::unreadable;
    }
    size = static_cast<uint64_t>(st.st_size);
    if (size > k_max_document)
        return corpus_read::too_large;

    // One byte more than the size, so that a file that grew shows at once.
    text.resize(static_cast<size_t>(size) + 1);
    uint64_t got = 0;
    for (;;) {
        if (got == text.size()) {
            // The file grew while it was read: go on in steps, up to the limit.
            if (got > k_max_document) {
                size = got;
                text.clear();
                text.shrink_to_fit();
                return corpus_read::too_large;
            }
            text.resize(static_cast<size_t>(got + 65536));
        }
        const ssize_t n = ::read(fd.get(), &text[static_cast<size_t>(got)], text.size() - static_cast<size_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            text.clear();
            return corpus_read::unreadable;
        }
        if (n == 0)
            break;
        got += static_cast<uint64_t>(n);
    }
    if (got > k_max_document) {
        size = got;
        text.clear();
        text.shrink_to_fit();
        return corpus_read::too_large;
    }
    text.resize(static_cast<size_t>(got));
    apply_text_mode(text);
    return corpus_read::ok;
}

bool load_corpus(intelligence_ctx & ctx, const std::string & dir) {
    if (dir.empty())
        return false;
    ctx.corpus_dir = dir;
    // One instance of each store per process, created on first use, destroyed
    // at exit in the reverse order (the index last, wiping its key).
    if (!ctx.bm25) {
        static bm25_index index;
        ctx.bm25 = &index;
    }
    if (!ctx.entities) {
        static entity_store store;
        ctx.entities = &store;
    }
    if (!ctx.patterns) {
        static ner_patterns patterns;
        ctx.patterns = &patterns;
    }
    if (!ctx.deps) {
        static dependency_graph graph;
        ctx.deps = &graph;
    }

    const auto t0     = std::chrono::steady_clock::now();
    int32_t    files  = 0;
    int32_t    chunks = 0;
    try {
        const fs::path  base(dir);
        std::error_code ec;
        // Links to folders are not followed; folders the server may not read
        // are passed over by the iterator itself.
        fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
        fs::path                         canonical_base;
        if (!ec)
            canonical_base = fs::weakly_canonical(base, ec);
        std::string text;
        std::string error;
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry & entry = *it;
            const std::string           full  = entry.path().string();
            std::error_code             entry_ec;

            // A folder is walked into only when it can be opened: the iterator
            // would end the whole walk on one it cannot open.
            const fs::file_status own = entry.symlink_status(entry_ec);
            if (entry_ec) {
                skip_notice(full, "cannot be examined", entry_ec.message());
                it.disable_recursion_pending();
                continue;
            }
            if (fs::is_directory(own)) {
                if (!folder_opens(full, error)) {
                    skip_notice(full, "cannot be opened", error);
                    it.disable_recursion_pending();
                }
                continue;
            }
            if (!corpus_has_extension(full))
                continue;
            // A link counts by its target.
            const fs::file_status status = entry.status(entry_ec);
            if (entry_ec) {
                skip_notice(full, fs::is_symlink(own) ? "cannot be followed" : "cannot be examined",
                            entry_ec.message());
                continue;
            }
            if (!fs::is_regular_file(status))
                continue;

            // The document is the link's target: only one inside the folder may
            // be served and pasted into prompts, never any file the server can read.
            const fs::path target = fs::weakly_canonical(entry.path(), entry_ec);
            if (entry_ec) {
                skip_notice(full, "cannot be resolved", entry_ec.message());
                continue;
            }
            const fs::path rel = target.lexically_relative(canonical_base);
            if (!inside_corpus(rel)) {
                std::fprintf(stderr, "[intel] corpus: skipped %s: it links to a file outside the corpus folder\n",
                             printable_name(full).c_str());
                continue;
            }

            uint64_t size = 0;
            switch (read_corpus_file(target, text, size, error)) {
                case corpus_read::ok:
                    break;
                case corpus_read::too_large:
                    std::fprintf(stderr,
                                 "[intel] corpus: skipped %s: %llu bytes, more than one document can hold "
                                 "(2147483647)\n",
                                 printable_name(full).c_str(), static_cast<unsigned long long>(size));
                    continue;
                case corpus_read::unreadable:
                    skip_notice(full, "cannot be read", error);
                    continue;
            }
            if (text.empty())
                continue;

            const int32_t     id   = chunks;
            const std::string name = rel.string();
            if (!ctx.bm25->add_document(id, text, name))
                continue;  // said why; takes no id
            index_entities(*ctx.entities, id, extract_entities(*ctx.patterns, text));
            const std::vector<std::string> deps = extract_code_dependencies(*ctx.patterns, text);
            if (!deps.empty())
                register_imports(*ctx.deps, name, deps);
            ++files;
            ++chunks;
        }
        // The folder itself could not be opened, or its listing failed.
        if (ec)
            std::fprintf(stderr, "[intel] corpus scan error: %s: %s\n", printable_name(dir).c_str(),
                         ec.message().c_str());
    } catch (const std::exception & e) {
        // Memory, or an entity pattern that fails on a text.
        std::fprintf(stderr, "[intel] corpus scan error: %s\n", e.what());
    }

    const double ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) *
        1e-6;
    // Counts as far as the walk went, also after a scan error.
    std::fprintf(stderr, "[intel] corpus: %d files, %d chunks, %d entities in %.0fms (primary: %s)\n", files, chunks,
                 ctx.entities->n_entities, ms, "bm25");
    return chunks > 0;
}
