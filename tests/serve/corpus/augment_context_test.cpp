// The augmentation context over in-memory readers: budgets, widening of the
// ranked ids, the code and experience sections with their limits, the NER
// cut, assembly, the estimate without a tokenizer and the truncated form.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>

#include "augment_context.h"
#include "corpus_fixture.h"
#include "dependency_graph.h"
#include "ner.h"

namespace {

using corpus_test::patterns;

struct memory_corpus {
    std::map<int32_t, std::pair<std::string, std::string>> docs;  // id -> label, text

    augment_readers readers() const {
        augment_readers r;
        r.label = [this](int32_t id) {
            auto it = docs.find(id);
            return it == docs.end() ? std::string() : it->second.first;
        };
        r.name = r.label;
        r.size = [this](int32_t id) {
            auto it = docs.find(id);
            return it == docs.end() ? size_t{ 0 } : it->second.second.size();
        };
        r.text = [this](int32_t id, size_t max_bytes) {
            auto it = docs.find(id);
            return it == docs.end() ? std::string() : it->second.second.substr(0, max_bytes);
        };
        return r;
    }
};

std::string bytes(size_t n, char c = 'x') {
    return std::string(n, c);
}

}  // namespace

TEST(AugmentContext, Budgets) {
    const struct {
        int32_t n_ctx;
        bool    tools;
        int64_t messages;
        int32_t code, ner, experience;
    } rows[] = {
        { 2048, false, 1, 1771, 353, 235 },
        { 4096, true, 5, 1634, 326, 217 },
        { 2048, true, 4, 1345, 268, 179 },  // raw below 512
        { 0, false, 0, 1345, 268, 179 },
        { 1000000, false, 2, 2965467, 524199, 5000 },  // the experience budget stops at 5000
    };
    for (const auto & r : rows) {
        const augment_budgets b = augment_budgets_for(r.n_ctx, r.tools, r.messages);
        EXPECT_EQ(b.code, r.code) << r.n_ctx;
        EXPECT_EQ(b.ner, r.ner) << r.n_ctx;
        EXPECT_EQ(b.experience, r.experience) << r.n_ctx;
    }
    // Extreme sizes stay defined and positive.
    const augment_budgets big = augment_budgets_for(INT32_MAX, false, 0);
    EXPECT_GT(big.code, 0);
    EXPECT_GT(big.ner, 0);
    const augment_budgets many = augment_budgets_for(2048, true, INT64_C(1) << 40);
    EXPECT_EQ(many.code, 1345);
}

TEST(AugmentContext, ExperienceLabels) {
    EXPECT_TRUE(is_experience_label("experiences/run-1.md"));
    EXPECT_TRUE(is_experience_label("experience.md"));
    EXPECT_TRUE(is_experience_label("experienced.txt"));
    EXPECT_FALSE(is_experience_label("docs/experience.md"));
    EXPECT_FALSE(is_experience_label("Experience.md"));
    EXPECT_FALSE(is_experience_label("experienc"));
}

TEST(AugmentContext, WideningThroughEntitiesAndNeighbours) {
    entity_store store;
    store.entity_docs["foobar"] = { 5, 1, 6 };
    store.entity_docs["x_file"] = { 7, 3 };
    store.entity_docs["libz"]   = { 9 };
    store.doc_entities[3]       = { "x_file" };
    dependency_graph deps;
    register_imports(deps, "x_file", { "libz" });
    EXPECT_EQ(retrieve_code_context("see FooBar", { 3, 1 }, store, deps, patterns()),
              (std::vector<int32_t>{ 3, 1, 5, 6, 7, 9 }));

    // At most 50: one room left takes the first new id of the entity.
    std::vector<int32_t> top;
    for (int32_t i = 100; i < 149; ++i)
        top.push_back(i);
    const auto ids = retrieve_code_context("see FooBar", top, store, deps, patterns());
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.back(), 5);
}

TEST(AugmentContext, CodeSectionStopsAtTheFirstDocumentOverBudget) {
    memory_corpus c;
    c.docs[0] = { "big.py", bytes(150) };
    c.docs[1] = { "small.py", "tiny" };
    augment_budgets b;
    b.code                   = 100;
    const augment_sections s = build_augment_sections({ 0, 1 }, b, c.readers(), nullptr);
    EXPECT_EQ(s.code, "");
    EXPECT_EQ(s.code_bytes, 0);

    const augment_sections t = build_augment_sections({ 1, 1, 7, 0 }, b, c.readers(), nullptr);
    EXPECT_EQ(t.code, "// File: small.py\ntiny\n\n");  // repeated and unknown ids pass
    EXPECT_EQ(t.code_bytes, 4);
    EXPECT_EQ(t.ner, "");
}

// Headers and names count against the budget: a short text under a long
// name does not fit where the text alone would.
TEST(AugmentContext, HeadersAndNamesCountAgainstTheBudget) {
    memory_corpus c;
    c.docs[0] = { std::string(170, 'n') + ".py", bytes(20) };
    c.docs[1] = { "a.py", bytes(20) };
    augment_budgets b;
    b.code = 180;  // 20 bytes of text, 9 + 173 + 1 + 2 of header and separators
    EXPECT_EQ(build_augment_sections({ 0, 1 }, b, c.readers(), nullptr).code, "");
    const augment_sections s = build_augment_sections({ 1, 0 }, b, c.readers(), nullptr);
    EXPECT_EQ(s.code, "// File: a.py\n" + bytes(20) + "\n\n");  // 36 bytes, then the long one ends it
    b.code = static_cast<int32_t>(s.code.size());
    EXPECT_EQ(build_augment_sections({ 1 }, b, c.readers(), nullptr).code, s.code);  // exactly the budget fits
    b.code -= 1;
    EXPECT_EQ(build_augment_sections({ 1 }, b, c.readers(), nullptr).code, "");

    c.docs[2]    = { "experiences/" + std::string(170, 'e') + ".md", "ok" };
    b.experience = 150;
    EXPECT_EQ(build_augment_sections({ 2 }, b, c.readers(), nullptr).experiences, 0);
}

TEST(AugmentContext, ExperienceNotesLimitAndBudget) {
    memory_corpus c;
    c.docs[10] = { "experiences/big.md", bytes(150, 'b') };
    for (int32_t i = 11; i <= 15; ++i)
        c.docs[i] = { "experiences/n" + std::to_string(i) + ".md", bytes(20, 'n') };
    c.docs[16] = { "experiences/empty.md", "" };
    augment_budgets b;
    b.code                   = 1000;
    b.experience             = 170;  // three notes of 56 bytes each with their headers; not the big one (186)
    const augment_sections s = build_augment_sections({ 16, 10, 11, 12, 13, 14, 15 }, b, c.readers(), nullptr);
    EXPECT_EQ(s.experiences, 3);
    EXPECT_EQ(s.experience_bytes, 60);
    const std::string note = "\n" + bytes(20, 'n') + "\n\n";
    EXPECT_EQ(s.experience, "// Experience: experiences/n11.md" + note + "// Experience: experiences/n12.md" + note +
                                "// Experience: experiences/n13.md" + note);
    EXPECT_EQ(assemble_context(s), "\n--- Prior Experiences ---\n" + s.experience);
    EXPECT_EQ(s.code, "");
}

TEST(AugmentContext, AssemblyWithNerText) {
    memory_corpus c;
    c.docs[0]                = { "solo.py", "x = 1\n" };
    c.docs[1]                = { "experience-log.md", "went well" };
    augment_budgets        b = augment_budgets_for(2048, false, 1);
    const augment_sections s = build_augment_sections({ 0, 1 }, b, c.readers(), &patterns());
    EXPECT_EQ(assemble_context(s), "[NER Analysis]\n  solo.py: (no dependencies detected, include in chain)\n\n\n"
                                   "// File: solo.py\nx = 1\n\n\n"
                                   "\n--- Prior Experiences ---\n// Experience: experience-log.md\nwent well\n\n");
}

TEST(AugmentContext, NerCut) {
    const struct {
        std::string in;
        int32_t     budget;
        std::string out;
    } rows[] = {
        { "aaaa\nbbbbbbbbbb", 8, "aaaa\nbbb" },  // last newline at half the budget: cut inside the line
        { "aaaaaa\nbbbbbbbb", 8, "aaaaaa\n" },   // beyond half: back to after it
        { "abcdefghijkl", 8, "abcdefgh" },      { "short\n", 8, "short\n" }, { "12345678", 8, "12345678" },
    };
    for (const auto & r : rows) {
        std::string t = r.in;
        cut_ner_text(t, r.budget);
        EXPECT_EQ(t, r.out) << r.in;
    }
}

TEST(AugmentContext, TruncationAtItsThreshold) {
    augment_sections s;
    s.ner        = "[NER Analysis]\n";
    s.experience = "// Experience: e\nnote\n\n";
    s.code       = bytes(999) + "\n";  // exactly 1000 bytes: stays whole
    EXPECT_EQ(truncated_context(s), s.ner + "\n\n" + s.code);

    s.code = bytes(300) + "\n" + bytes(700);  // 1001 bytes: half is 500, back to after the newline
    EXPECT_EQ(truncated_context(s), s.ner + "\n\n" + bytes(300) + "\n");

    s.code = bytes(1001);  // no newline in the half: the half stays
    s.ner.clear();
    EXPECT_EQ(truncated_context(s), bytes(500));

    s.code.clear();  // only experiences: the truncated context is empty
    EXPECT_EQ(truncated_context(s), "");
}

TEST(AugmentContext, EstimateWithoutATokenizer) {
    EXPECT_EQ(estimate_text_tokens(0), 0);
    EXPECT_EQ(estimate_text_tokens(-5), 0);
    EXPECT_EQ(estimate_text_tokens(1), 1);
    EXPECT_EQ(estimate_text_tokens(3500), 1750);
    EXPECT_EQ(estimate_text_tokens(3501), 1751);
    EXPECT_EQ(estimate_text_tokens(INT64_C(1) << 40), INT64_C(1) << 39);
}

namespace {

// Documents of any size whose bytes exist only while they are read: a head,
// lines of filler with one more text at `mid_at`, and a tail at the very end.
// Every byte handed out is counted, and the largest single read kept.
struct virtual_corpus {
    struct doc {
        std::string label;
        size_t      size = 0;
        std::string head;
        std::string tail;
        std::string mid;
        size_t      mid_at = 0;
    };
    std::map<int32_t, doc> docs;
    mutable size_t         bytes_read = 0;
    mutable size_t         largest    = 0;
    mutable size_t         reads      = 0;

    static char byte_at(const doc & d, size_t at) {
        if (at < d.head.size())
            return d.head[at];
        if (at >= d.size - d.tail.size())
            return d.tail[at - (d.size - d.tail.size())];
        if (at >= d.mid_at && at - d.mid_at < d.mid.size())
            return d.mid[at - d.mid_at];
        return at % 100 == 99 ? '\n' : 'x';
    }

    augment_readers readers() const {
        augment_readers r;
        r.label = [this](int32_t id) { return docs.count(id) ? docs.at(id).label : std::string(); };
        r.name  = r.label;
        r.size  = [this](int32_t id) { return docs.count(id) ? docs.at(id).size : size_t{ 0 }; };
        r.text  = [this](int32_t id, size_t max_bytes) {
            std::string out;
            if (docs.count(id)) {
                const doc & d = docs.at(id);
                out.resize(std::min(max_bytes, d.size));
                for (size_t i = 0; i < out.size(); ++i)
                    out[i] = byte_at(d, i);
            }
            bytes_read += out.size();
            largest = std::max(largest, out.size());
            ++reads;
            return out;
        };
        return r;
    }
};

// A retrieved log of 512 MiB beside small files, and an experience note of
// 64 MiB beside a small one. The log's text has a line across the end of the
// analysis window (at 2048 tokens of context) and one more at its very end.
virtual_corpus mixed_sizes() {
    virtual_corpus c;
    c.docs[0] = { "big.log",
                  size_t{ 512 } << 20,
                  "import ledger\nclass BigThing:\n",
                  "\nclass FarAwayName:\n",
                  "\nclass StraddlingNameThatGoesOn:\n",
                  ner_window_min_bytes - 20 };  // "StraddlingNam" inside the window
    c.docs[1] = { "ledger.py", 21, "class InvoiceLedger:\n", "" };
    c.docs[2] = { "experiences/huge.md", size_t{ 64 } << 20, "went badly\n", "" };
    c.docs[3] = { "experiences/ok.md", 9, "went fine", "" };
    return c;
}

}  // namespace

TEST(AugmentContext, ReadWindowFollowsTheCodeBudget) {
    const struct {
        int32_t code;
        size_t  window;
    } rows[] = {
        { -1, ner_window_min_bytes },
        { 1771, ner_window_min_bytes },
        { 100000, 100000 },
        { INT32_MAX, ner_window_max_bytes },
    };
    for (const auto & r : rows) {
        augment_budgets b;
        b.code = r.code;
        EXPECT_EQ(ner_read_window(b), r.window) << r.code;
    }
}

// What a request reads of its documents is sized by its budgets: a document
// that cannot fit its section is not read at all, and the NER analysis reads
// a prefix of each code document, ended at a line end.
TEST(AugmentContext, LargeDocumentsAreReadOnlyAsFarAsTheirSectionsUse) {
    const virtual_corpus   c = mixed_sizes();
    const augment_budgets  b = augment_budgets_for(2048, false, 1);
    const augment_sections s = build_augment_sections({ 0, 1, 2, 3 }, b, c.readers(), &patterns());
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(s.code, "");  // the log comes first and ends the code section
    EXPECT_EQ(s.experience, "// Experience: experiences/ok.md\nwent fine\n\n");
    EXPECT_EQ(s.experiences, 1);
    EXPECT_NE(s.ner.find("  big.log imports from ledger.py\n"), std::string::npos) << s.ner;
    EXPECT_NE(s.ner.find("Classes in big.log: bigthing\n"), std::string::npos) << s.ner;
    EXPECT_EQ(s.ner.find("farawayname"), std::string::npos) << s.ner;
    EXPECT_EQ(s.ner.find("straddl"), std::string::npos) << s.ner;  // a line the window cuts is left out

    const size_t window = ner_read_window(b);
    EXPECT_EQ(window, ner_window_min_bytes);
    EXPECT_LE(c.largest, window);
    EXPECT_LE(c.bytes_read, window + 21 + 9);  // the log's window, then the two small texts
}

// A stop asked between documents ends the work: nothing is read after it
// first says stop, and a stop that never comes changes nothing.
TEST(AugmentContext, StopEndsTheWorkBetweenDocuments) {
    const augment_budgets  b         = augment_budgets_for(2048, false, 1);
    virtual_corpus         whole_run = mixed_sizes();
    const augment_sections whole     = build_augment_sections({ 0, 1, 2, 3 }, b, whole_run.readers(), &patterns());
    bool                   ran_out   = false;
    for (int allowed = 0; !ran_out && allowed < 50; ++allowed) {
        const virtual_corpus c       = mixed_sizes();
        int                  asked   = 0;
        size_t               at_stop = SIZE_MAX;
        const auto           stop    = [&] {
            if (++asked <= allowed)
                return false;
            if (at_stop == SIZE_MAX)
                at_stop = c.reads;
            return true;
        };
        const augment_sections s = build_augment_sections({ 0, 1, 2, 3 }, b, c.readers(), &patterns(), stop);
        if (!s.stopped) {
            ran_out = true;
            EXPECT_EQ(assemble_context(s), assemble_context(whole)) << allowed;
            continue;
        }
        EXPECT_EQ(c.reads, at_stop) << allowed;
    }
    EXPECT_TRUE(ran_out);
}
