// Corpus loading: documents and their names, the suffix list, links inside
// and outside the folder, files too large to hold, unreadable files, entries
// the walk cannot use, CR LF, scan errors and the summary line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bm25_rank.h"
#include "corpus_doc.h"
#include "corpus_fixture.h"

using namespace corpus_test;

namespace {

struct load_result {
    bool        ok = false;
    std::string log;
};

load_result load(own_stores & s, const std::string & dir) {
    testing::internal::CaptureStderr();
    const bool ok = load_corpus(s.ctx, dir);
    return { ok, testing::internal::GetCapturedStderr() };
}

// The summary line without its time.
std::string summary_counts(const std::string & log) {
    const auto at = log.rfind("[intel] corpus: ");  // the last line
    const auto in = log.find(" in ", at);
    if (at == std::string::npos || in == std::string::npos)
        return "<no summary>";
    return log.substr(at, in - at);
}

size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(CorpusLoad, OneDocumentAndAnEmptyFile) {
    temp_dir d;
    write_file(d.path(), "a.txt", "hello world");
    write_file(d.path(), "sub/b.md", "");
    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(s.index.n_docs, 1);
    EXPECT_EQ(corpus_doc_name(s.index, 0), "a.txt");
    EXPECT_EQ(summary_counts(r.log), "[intel] corpus: 1 files, 1 chunks, 0 entities");
    EXPECT_NE(r.log.find("ms (primary: bm25)\n"), std::string::npos) << r.log;
    EXPECT_EQ(s.ctx.corpus_dir, d.str());
}

TEST(CorpusLoad, SuffixesAreMatchedByteForByte) {
    const struct {
        const char * name;
        bool         loaded;
    } rows[] = {
        { "notes.TXT", false }, { "Makefile", false }, { "archive.tar.json", true },
        { "x.c", true },        { "x.cc", false },     { "page.html", true },
        { "page.htm", false },  { ".txt", true },      { "data.yml", true },
        { "q.sql", true },      { "s.css", true },     { "a.hpp", true },
    };
    temp_dir d;
    for (const auto & row : rows)
        write_file(d.path(), row.name, std::string("text of ") + row.name);
    own_stores s;
    load(s, d.str());
    for (const auto & row : rows) {
        EXPECT_EQ(corpus_has_extension(row.name), row.loaded) << row.name;
        EXPECT_EQ(id_of_label(s.index, row.name) >= 0, row.loaded) << row.name;
    }
    EXPECT_EQ(corpus_extensions.size(), 24u);
}

TEST(CorpusLoad, EntitiesAndImportsAreRecorded) {
    temp_dir d;
    write_file(d.path(), "src/App.py", "import helpers\nclass OrderBook: pass\nrun_all(1)\n");
    own_stores s;
    EXPECT_TRUE(load(s, d.str()).ok);
    EXPECT_EQ(s.deps.imports.at("src/app.py"), std::vector<std::string>{ "helpers" });
    EXPECT_EQ(lookup_entity_files(s.entities, "orderbook"), std::vector<int32_t>{ 0 });
    EXPECT_EQ(lookup_entity_files(s.entities, "run_all"), std::vector<int32_t>{ 0 });
    EXPECT_GE(s.entities.n_entities, 2);
}

// Links: a folder link is not followed, a file link inside the folder is
// loaded under its target's name, a link leaving the folder is refused with
// one notice, and a dangling link is passed over.
TEST(CorpusLoad, Links) {
    temp_dir outside;
    write_file(outside.path(), "secret.txt", "private key material");
    write_file(outside.path(), "tree/deep.md", "outside tree text");
    temp_dir d;
    write_file(d.path(), "docs/real.txt", "the real document");
    make_link(d.path(), "alias.txt", "docs/real.txt");
    make_link(d.path(), "key.txt", outside.path() / "secret.txt");
    make_link(d.path(), "up.txt", "../" + outside.path().filename().string() + "/secret.txt");
    make_link(d.path(), "tree", outside.path() / "tree");
    make_link(d.path(), "docs_again", "docs");
    make_link(d.path(), "gone.txt", "nowhere.txt");
    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(s.index.n_docs, 2) << r.log;  // docs/real.txt, and alias.txt under the same name
    {
        auto guard = corpus_read_lock(s.index);
        for (int32_t id = 0; id < s.index.n_docs; ++id) {
            EXPECT_EQ(corpus_doc_label(s.index, id), "docs/real.txt");
            EXPECT_EQ(corpus_doc_plaintext(s.index, id), "the real document");
        }
    }
    const std::string base = d.str();
    EXPECT_NE(
        r.log.find("[intel] corpus: skipped " + base + "/key.txt: it links to a file outside the corpus folder\n"),
        std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[intel] corpus: skipped " + base + "/up.txt: it links to a file outside the corpus folder\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(
        r.log.find("[intel] corpus: skipped " + base + "/gone.txt: cannot be followed (No such file or directory)\n"),
        std::string::npos)
        << r.log;
    EXPECT_EQ(count_of(r.log, "skipped"), 3u) << r.log;
    EXPECT_EQ(r.log.find("private key"), std::string::npos);
    EXPECT_EQ(summary_counts(r.log), "[intel] corpus: 2 files, 2 chunks, 0 entities");
}

TEST(CorpusLoad, CorpusFolderGivenThroughALink) {
    temp_dir d;
    write_file(d.path(), "real/a.md", "alpha beta");
    make_link(d.path(), "entry", "real");
    own_stores        s;
    const load_result r = load(s, (d.path() / "entry").string());
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_EQ(corpus_doc_name(s.index, 0), "a.md");
}

// A sparse file of 2 GiB is refused from its size, before anything is read.
TEST(CorpusLoad, FileTooLargeIsSkippedBeforeReading) {
    temp_dir d;
    make_sparse(d.path(), "huge.log", 1ull << 31);
    write_file(d.path(), "small.txt", "small text");
    std::string text;
    uint64_t    size = 0;
    std::string error;
    EXPECT_EQ(read_corpus_file(d.path() / "huge.log", text, size, error), corpus_read::too_large);
    EXPECT_EQ(size, 1ull << 31);
    EXPECT_TRUE(text.empty());

    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(s.index.n_docs, 1);
    EXPECT_NE(r.log.find("[intel] corpus: skipped " + d.str() +
                         "/huge.log: 2147483648 bytes, more than one document can hold (2147483647)\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("bm25: WARNING"), std::string::npos) << r.log;
}

// A file the server may not read is skipped with a notice; the walk goes on.
// As root every file is readable, so the load then runs in a child that has
// given up its rights.
TEST(CorpusLoad, UnreadableFileIsSkippedWithANotice) {
    temp_dir d;
    ::chmod(d.path().c_str(), 0755);
    write_file(d.path(), "a.txt", "first readable");
    write_file(d.path(), "closed.txt", "not for you");
    write_file(d.path(), "z.txt", "second readable");
    ::chmod((d.path() / "closed.txt").c_str(), 0);
    for (const char * f : { "a.txt", "z.txt" })
        ::chmod((d.path() / f).c_str(), 0644);

    const std::string log_path = d.str() + ".log";
    const pid_t       pid      = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The log is opened before the rights go: the temporary folder's parent
        // need not be writable by the unprivileged user.
        if (!std::freopen(log_path.c_str(), "w", stderr))
            ::_exit(101);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        own_stores s;
        const bool ok = load_corpus(s.ctx, d.str());
        std::fflush(stderr);
        ::_exit(ok ? s.index.n_docs : 102);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream     in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(log_path.c_str());
    const std::string log = ss.str();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << log;
    EXPECT_NE(log.find("[intel] corpus: skipped " + d.str() + "/closed.txt: cannot be read (Permission denied)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(summary_counts(log), "[intel] corpus: 2 files, 2 chunks, 0 entities");
}

// CR LF pairs read as LF; nothing else changes, a 0x1A byte included.
TEST(CorpusLoad, TextModeTable) {
    const struct {
        std::string in, out;
    } rows[] = {
        { "a\r\nb\r\n", "a\nb\n" },
        { "a\rb\n\r", "a\rb\n\r" },  // lone CR stays
        { "a\r\r\nb", "a\r\nb" },    // only the CR right before LF goes
        { "ab\x1a"
          "cd\r\n",
          "ab\x1a"
          "cd\n" },  // 0x1A is a byte like any other
        { "ab\r\x1a\ncd", "ab\r\x1a\ncd" },
        { std::string("\x1a", 1), std::string("\x1a", 1) },
        { "", "" },
        { "no change\n", "no change\n" },
    };
    for (const auto & row : rows) {
        std::string t = row.in;
        apply_text_mode(t);
        EXPECT_EQ(t, row.out);
    }
}

// A file is indexed whole: terms after a 0x1A byte, or after megabytes of
// binary bytes, are found.
TEST(CorpusLoad, FilesAreReadWhole) {
    temp_dir d;
    write_file(d.path(), "win.txt", "line one\r\nline two\r\n\x1atrailer after the byte");
    write_file(d.path(), "ctrlz.log", "service started ok\n\x1a\nERROR disk failure on node17");
    std::string binary(1u << 20, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 131) & 0xff);
    write_file(d.path(), "blob.txt", binary + " needle42 ");
    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_EQ(s.index.n_docs, 3) << r.log;
    EXPECT_EQ(text_of_label(s.index, "win.txt"), "line one\nline two\n\x1atrailer after the byte");
    const auto found = [&](const std::string & query, const std::string & label) {
        const std::vector<int32_t> ids = corpus_top_ids(s.index, query, 5, -1);
        return ids.size() == 1 && ids[0] == id_of_label(s.index, label);
    };
    EXPECT_TRUE(found("trailer", "win.txt"));
    EXPECT_TRUE(found("disk failure node17", "ctrlz.log"));
    EXPECT_TRUE(found("needle42", "blob.txt"));
}

// Entries the walk cannot use cost one line each and nothing else: a link
// loop and a folder whose path is past the system's limit are skipped, every
// other file is loaded.
TEST(CorpusLoad, BadEntriesAreSkippedAndTheRestLoaded) {
    temp_dir d;
    write_file(d.path(), "one.txt", "first good file");
    write_file(d.path(), "sub/two.md", "second good file");
    make_link(d.path(), "loop/a.txt", "b.txt");
    make_link(d.path(), "loop/b.txt", "a.txt");
    make_deep_file(d.path() / "deep", PATH_MAX, "leaf.txt", "deep leaf text");
    write_file(d.path(), "zzz/three.py", "third = 'good file'");
    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(summary_counts(r.log), "[intel] corpus: 3 files, 3 chunks, 0 entities") << r.log;
    EXPECT_EQ(r.log.find("scan error"), std::string::npos) << r.log;
    const std::string base = d.str();
    for (const char * loop : { "a.txt", "b.txt" })
        EXPECT_NE(r.log.find("[intel] corpus: skipped " + base + "/loop/" + loop +
                             ": cannot be followed (Too many levels of symbolic links)\n"),
                  std::string::npos)
            << r.log;
    EXPECT_EQ(count_of(r.log, " (File name too long)\n"), 1u) << r.log;
    EXPECT_EQ(count_of(r.log, "skipped"), 3u) << r.log;
    for (const char * label : { "one.txt", "sub/two.md", "zzz/three.py" })
        EXPECT_GE(id_of_label(s.index, label), 0) << label;
}

// A name that holds a line feed cannot forge a log line of its own.
TEST(CorpusLoad, NamesInSkipLinesAreEscaped) {
    temp_dir d;
    make_link(d.path(), "bad\n[intel] corpus: 99 files.txt", "nowhere");
    own_stores        s;
    const load_result r = load(s, d.str());
    EXPECT_NE(r.log.find("/bad\\x0a[intel] corpus: 99 files.txt: cannot be followed"), std::string::npos) << r.log;
    EXPECT_EQ(count_of(r.log, "\n[intel] corpus: 99"), 0u) << r.log;
}

TEST(CorpusLoad, EmptyFolderStringChangesNothing) {
    intelligence_ctx ctx;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_corpus(ctx, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.bm25, nullptr);
    EXPECT_EQ(ctx.entities, nullptr);
    EXPECT_EQ(ctx.deps, nullptr);
    EXPECT_EQ(ctx.patterns, nullptr);
    EXPECT_TRUE(ctx.corpus_dir.empty());
}

TEST(CorpusLoad, OnlyEmptyFilesAndMissingFolder) {
    temp_dir d;
    write_file(d.path(), "a.txt", "");
    write_file(d.path(), "b.md", "");
    own_stores  s;
    load_result r = load(s, d.str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(summary_counts(r.log), "[intel] corpus: 0 files, 0 chunks, 0 entities");

    own_stores t;
    r = load(t, d.str() + "/missing");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log.rfind("[intel] corpus scan error: ", 0), 0u) << r.log;
    EXPECT_NE(r.log.find("No such file or directory"), std::string::npos) << r.log;
    EXPECT_EQ(summary_counts(r.log), "[intel] corpus: 0 files, 0 chunks, 0 entities");
}

// The process-wide stores: made once, on the first load, and reused.
TEST(CorpusLoad, ProcessStoresAreMadeOnce) {
    temp_dir d;
    write_file(d.path(), "a.txt", "shared store text");
    intelligence_ctx first;
    intelligence_ctx second;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_corpus(first, d.str()));
    EXPECT_TRUE(load_corpus(second, d.str()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(first.bm25, nullptr);
    EXPECT_EQ(first.bm25, second.bm25);
    EXPECT_EQ(first.entities, second.entities);
    EXPECT_EQ(first.patterns, second.patterns);
    EXPECT_EQ(first.deps, second.deps);
    EXPECT_EQ(first.bm25->n_docs, 2);
}

TEST(CorpusLoad, RelativeCorpusPath) {
    temp_dir d;
    write_file(d.path(), "x/y.txt", "t");
    EXPECT_EQ(relative_corpus_path(d.path() / "x/./../x/y.txt", d.path()).string(), "x/y.txt");
    EXPECT_EQ(relative_corpus_path(d.path() / "x/new/z.md", d.path()).string(), "x/new/z.md");
}
