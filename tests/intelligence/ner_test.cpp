// Entities, the entity store, code dependencies and the dependency graph;
// the patterns against an ECMAScript reference; long adversarial texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <random>
#include <regex>

#include "bm25_rank.h"
#include "dependency_graph.h"
#include "ner.h"
#include "term_extraction.h"

namespace {

// Built once, on first use, and then shared read-only; C++ makes the initialisation of a local
// static thread-safe, so several threads may call this.
const ner_patterns & patterns() {
    static const ner_patterns p;
    return p;
}

using ents = std::vector<std::pair<std::string, ner_tag>>;

ents entities_of(const std::string & text) {
    ents out;
    for (const auto & e : extract_entities(patterns(), text))
        out.emplace_back(e.text, e.tag);
    return out;
}

TEST(Ner, PatternTexts) {
    ASSERT_TRUE(patterns().ok());
    // One length per pattern, in the order of ner_patterns::texts; a new pattern needs an entry
    // here, since the loop runs up to ner_patterns::count.
    const size_t lengths[] = { 17, 13, 31, 36, 39, 29, 46, 59, 21, 82, 97, 109, 27, 31 };
    for (int i = 0; i < ner_patterns::count; ++i)
        EXPECT_EQ(std::string(ner_patterns::texts[i]).size(), lengths[i]) << i;
}

TEST(Ner, EntityCases) {
    // Entities come back in lower case, grouped by rising tag, and a text appears once per tag:
    // `FooBar FooBar` makes one entity, while FooBarError is reported under both tag 2 and tag 3.
    // The one-letter name in `x(` does not count as a function.
    const struct {
        const char * text;
        ents         want;
    } cases[] = {
        { "See src/main.cpp and build2.0", { { "src/main.cpp", 0 }, { "build2.0", 0 } } },
        { "call myFunc(x) and x( and foo(bar(", { { "myfunc", 1 }, { "foo", 1 }, { "bar", 1 } } },
        { "HTTPServer FooBarError MyException",
          { { "foobarerror", 2 }, { "myexception", 2 }, { "foobarerror", 3 }, { "myexception", 3 } } },
        { "ERR_CODE_42 MAX_SIZE JIRA-123 P1_4 ISSUE-7",
          { { "err_code_42", 3 },
            { "jira-123", 4 },
            { "p1_4", 4 },
            { "issue-7", 4 },
            { "err_code_42", 5 },
            { "max_size", 5 },
            { "p1_4", 5 } } },
        { "FooBar FooBar foobar", { { "foobar", 2 } } },
        { "", {} },
        { "nothing to see here", {} },
        { "C:\\Users\\me\\notes.txt", { { "\\users\\me\\notes.txt", 0 } } },
        { "abcFOO_12xyzError", { { "abcfoo_12xyzerror", 3 } } },
    };
    for (const auto & c : cases)
        EXPECT_EQ(entities_of(c.text), c.want) << c.text;
}

TEST(Ner, EntityStore) {
    entity_store store;
    index_entities(store, 4, extract_entities(patterns(), "raises FooBarError here"));
    // FooBarError carries two tags, so its document is listed twice under one name; n_entities
    // counts distinct names and stays at 1. Document 9 appends two more entries and, with
    // main.cpp, raises the count to 2.
    EXPECT_EQ(lookup_entity_files(store, "FOOBARERROR"), (std::vector<int32_t>{ 4, 4 }));
    EXPECT_EQ(store.doc_entities.at(4), (std::vector<std::string>{ "foobarerror", "foobarerror" }));
    EXPECT_EQ(store.n_entities, 1);
    EXPECT_TRUE(lookup_entity_files(store, "absent").empty());
    index_entities(store, 9, extract_entities(patterns(), "FooBarError again in main.cpp"));
    EXPECT_EQ(lookup_entity_files(store, "foobarerror"), (std::vector<int32_t>{ 4, 4, 9, 9 }));
    EXPECT_EQ(store.n_entities, 2);
    index_entities(store, 10, {});
    // A document without entities leaves no entry in doc_entities.
    EXPECT_EQ(store.doc_entities.count(10), 0u);
}

TEST(Deps, ImportCases) {
    using names = std::vector<std::string>;
    // Names come back in lower case but not in text order: `a` from the second line precedes
    // `./util` from the first. Repeats stay, as the java line shows. A leading `./` stays in a
    // plain path, while `__DIR__ . '/../B.php'` is cut to `b.php`.
    const struct {
        const char * text;
        names        want;
    } cases[] = {
        { "from os.path import join\nimport sys", { "os.path", "sys" } },
        { "const x = require('./Util');\nimport a from './b';", { "a", "./util", "./b" } },
        { "import java.util.List;", { "java.util.list", "java.util.list" } },
        { "#include <stdio.h>\n#include <My/Header.h>", { "stdio.h", "my/header.h" } },
        { "#include \"stdio.h\"\n#include \"My/Header.h\"", { "stdio.h", "my/header.h" } },
        { "use App\\Models\\User;", { "app\\models\\user" } },
        { "require_once 'lib/A.php';\nrequire_once __DIR__ . '/../B.php';\n"
          "include(dirname(__FILE__) . '/C.php');",
          { "lib/a.php", "b.php", "c.php" } },
        { "using System.Text;", { "system.text" } },
        { "no imports at all", {} },
    };
    for (const auto & c : cases)
        EXPECT_EQ(extract_code_dependencies(patterns(), c.text), c.want) << c.text;
}

TEST(Deps, NeighboursOneStepAndUnion) {
    dependency_graph g;
    // Names are folded to lower case on storing and on lookup, and an import can be followed from
    // either end.
    register_imports(g, "Src/Main.py", { "os" });
    EXPECT_EQ(dependency_neighbours(g, "SRC/MAIN.PY"), (std::vector<std::string>{ "os" }));
    EXPECT_EQ(dependency_neighbours(g, "os"), (std::vector<std::string>{ "src/main.py" }));
    register_imports(g, "a.py", { "b.py", "b.py" });
    register_imports(g, "b.py", { "c" });
    // b.py is a document and an imported name: both lists, each name once.
    EXPECT_EQ(dependency_neighbours(g, "b.py"), (std::vector<std::string>{ "c", "a.py" }));
    EXPECT_EQ(g.imports.at("a.py").size(), 2u);  // repeats kept in the graph
    // Names are compared whole: `c` is in the graph, `c.py` is not.
    EXPECT_TRUE(dependency_neighbours(g, "c.py").empty());
    // One step only: a.py -> b.py -> c does not reach c from a.py.
    EXPECT_EQ(dependency_neighbours(g, "a.py"), (std::vector<std::string>{ "b.py" }));
}

// Writes one range as `|position+length`, or `|-` for a group that took no part, whose position is
// then ignored. A match at 3 of length 5 with an unused first group becomes `|3+5|-`.
std::string span(bool took_part, size_t pos, size_t len) {
    if (!took_part)
        return "|-";
    // Two 64-bit numbers take at most 20 digits each, so with two separators and the NUL 43 bytes
    // are enough.
    char buf[48];
    std::snprintf(buf, sizeof(buf), "|%zu+%zu", pos, len);
    return buf;
}

// The engine's forms of the patterns against an ECMAScript engine, with the
// iteration the layer uses, on short random texts made of the patterns'
// building blocks.
TEST(Ner, PatternsMatchEcmaScriptReference) {
    // Whole keywords are mixed with single signs, so random joins can yield matches, near misses
    // and matches that touch; the two-byte letter brings in bytes outside ASCII.
    const char *            pieces[] = { "a",       "Ab",       "Foo",   "Bar",       "X",        "ZZ", "_",  "_1",
                                         "9",       "42",       ".",     "/",         "\\",       "(",  ")",  " ",
                                         "\n",      "\t",       "Error", "Exception", "JIRA",     "-",  "P1", "import ",
                                         "from ",   "require",  "_once", "include",   "'",        "\"", "$",  ".php",
                                         "__DIR__", "dirname",  "use ",  "using ",    "#include", "<",  ">",  ";",
                                         "ERR",     "\xc3\xa9", "x.y",   "lib" };
    std::mt19937            rng(3);
    std::vector<std::regex> reference;
    for (const char * t : ner_patterns::texts)
        reference.emplace_back(t, std::regex::ECMAScript);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int   n = 1 + rng() % 40;
        for (int i = 0; i < n; ++i)
            text += pieces[rng() % std::size(pieces)];
        for (int p = 0; p < ner_patterns::count; ++p) {
            std::vector<std::string> want, got;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), reference[p]); it != std::sregex_iterator();
                 ++it) {
                std::string m = span(true, it->position(0), it->length(0));
                // Both sides write the whole match and at most two groups, and the loop below
                // takes its group count from the same reference regex, so the strings differ only
                // where the engines do.
                for (size_t g = 1; g < it->size() && g <= 2; ++g)
                    m += span((*it)[g].matched, it->position(g), it->length(g));
                want.push_back(m);
            }
            patterns().for_each_match(p, text, [&](const pattern_engine::match & mm) {
                std::string m = span(true, mm.begin[0], mm.end[0] - mm.begin[0]);
                for (int g = 1; g <= static_cast<int>(reference[p].mark_count()) && g <= 2; ++g)
                    m += span(mm.took_part(g), mm.begin[g], mm.end[g] - mm.begin[g]);
                got.push_back(m);
            });
            ASSERT_EQ(got, want) << "pattern " << p << " on [" << text << "]";
        }
    }
}

TEST(Ner, ParallelExtractionAgrees) {
    const std::string text   = "import os\nfrom app.models import User\n#include <vector>\nFooBarError in src/main.cpp "
                               "calls parseInput(x) with MAX_SIZE and JIRA-12";
    const auto        want_e = extract_entities(patterns(), text);
    const auto        want_d = extract_code_dependencies(patterns(), text);
    std::atomic<int>  mismatches{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto e = extract_entities(patterns(), text);
                // The size is compared first, so e[0] is read only when the counts agree; the text
                // holds entities, so the list is then not empty.
                if (e.size() != want_e.size() || e[0].text != want_e[0].text)
                    ++mismatches;
                if (extract_code_dependencies(patterns(), text) != want_d)
                    ++mismatches;
            }
        });
    for (auto & th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Pinning the dependencies as well rules out that all threads merely agreed on an empty
    // result.
    EXPECT_EQ(want_d, (std::vector<std::string>{ "os", "app.models", "vector" }));
}

// Long texts of one shape: each completes (no crash, no exception, no
// runaway backtracking); the expected entities show the work was done.
TEST(Ner, LongAdversarialTextsComplete) {
    // Appends whole copies until the length is reached, so the result can run over by up to one
    // copy less a byte: `Foo` for 1048576 bytes gives 349526 copies, 1048578 bytes.
    auto rep = [](const std::string & s, size_t bytes) {
        std::string out;
        out.reserve(bytes + s.size());
        while (out.size() < bytes)
            out += s;
        return out;
    };
    const size_t mb = 1 << 20;
    // A matcher that ran to the end from each of the 2^20 bytes of one long word would need about
    // 2^39 steps, which these shapes would bring out. The expected number counts distinct
    // entities, so a megabyte of `ab(` counts as one, while the one-letter name in `a(` gives
    // none.
    const struct {
        std::string text;
        size_t      n_entities;
    } cases[] = {
        { std::string(mb, 'a'), 0 },  { std::string(mb, 'A'), 0 },
        { std::string(mb, '_'), 0 },  { rep("a(", mb), 0 },
        { rep("ab(", mb), 1 },  // one function name, many times
        { rep("Foo", mb), 1 },  // one CamelCase word of 1 MB
        { rep("x/", mb) + ".", 0 },   { std::string(mb, 'a') + ".", 0 },
        { rep("#include <", mb), 0 }, { rep("include dirname(", mb) + ")", 1 },  // dirname(
        { rep("require('", mb), 1 },                                             // require(
        { rep("from ", mb), 0 },
    };
    std::mt19937 rng(5);
    std::string  prose;
    // Five random letters and a space make 6 bytes, so the loop ends after 174763 words, at
    // 1048578 bytes.
    while (prose.size() < mb) {
        for (int i = 0; i < 5; ++i)
            prose += static_cast<char>('a' + rng() % 26);
        prose += ' ';
    }
    bm25_index idx;
    idx.add_document(0, "a small document about words", "small");
    // The first 4096 bytes hold 682 whole words and four letters of the next. The later query
    // contains those 682 words, which is why this document must rank first there.
    idx.add_document(1, prose.substr(0, 4096), "prose");
    for (const auto & c : cases) {
        const auto e = extract_entities(patterns(), c.text);
        EXPECT_EQ(e.size(), c.n_entities) << c.text.substr(0, 16);
        extract_code_dependencies(patterns(), c.text);
        // A fresh index per case keeps the big text out of `idx`, where the same text then serves
        // as a query in mode 1.
        bm25_index one;
        one.add_document(0, c.text, "big");
        corpus_top_ids(idx, c.text, 10, 1);
    }
    // A pasted text as the query: all its words are looked up.
    EXPECT_EQ(corpus_top_ids(idx, prose, 10, 0).front(), 1);
    extract_entities(patterns(), prose);
    extract_code_dependencies(patterns(), prose);
}

}  // namespace
