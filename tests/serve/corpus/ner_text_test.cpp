// The "[NER Analysis]" text over in-memory documents: import and call links,
// the mutual-call filter, class lines and isolated files.
#include <gtest/gtest.h>

#include <map>

#include "ner.h"
#include "corpus_fixture.h"
#include "ner_text.h"

namespace {

using corpus_test::patterns;

// Documents by id: label and text.
using docs = std::map<int32_t, std::pair<std::string, std::string>>;

// Turns the map into the two lookups that build_ner_context asks for. The ids go through in the
// caller's order, not the map's sorted order, so a row can check that the output follows the ids.
std::string analysis(const docs & d, const std::vector<int32_t> & ids) {
    auto label = [&](int32_t id) {
        auto it = d.find(id);
        // An id the map lacks reads as an empty label, so a row may name ids that have no document
        // without the lookup failing.
        return it == d.end() ? std::string() : it->second.first;
    };
    auto text = [&](int32_t id) {
        auto it = d.find(id);
        return it == d.end() ? std::string() : it->second.second;
    };
    return build_ner_context(ids, patterns(), label, text);
}

// The exact line for a file left without links. Rows append one call per isolated file, in the
// order the ids are given.
std::string isolated(const std::string & label) {
    return "  " + label + ": (no dependencies detected, include in chain)\n";
}

// Opens each expected text that is not empty. When no id has a label the result is "", without
// even this header.
const std::string head = "[NER Analysis]\n";

}  // namespace

// Each row runs the whole path from document texts to final text, so a change in extraction,
// filtering or wording shows up here. In the mutual-call row, aa_mod.py calls run_job, which
// bb_mod.py mentions, and bb_mod.py calls init_all, which aa_mod.py mentions. Calls in both
// directions cancel the import link too, and both files end up isolated.
TEST(NerText, Cases) {
    const struct {
        const char *         what;
        // A document with an empty label counts as unknown: id 1 with text but no label gives the
        // same empty result as id 7, which is not in the map.
        docs                 d;
        // Kept apart from the map because the map sorts its keys: { 4, 2 } must list z.md before
        // a.md, though the map holds id 2 first.
        std::vector<int32_t> ids;
        // The complete text, line feeds included. A call that matches no other file, such as
        // none_here(), is checked by its absence.
        std::string          want;
    } rows[] = {
        { "no ids", {}, {}, "" },
        { "only unknown ids", { { 1, { "", "text" } } }, { 1, 7 }, "" },
        { "one file without links", { { 0, { "solo.py", "x = 1\n" } } }, { 0 }, head + isolated("solo.py") },
        { "class names come before the isolated line",
          { { 0, { "solo.py", "class OrderBook uses TradeLedger\n" } } },
          { 0 },
          head + "Classes in solo.py: orderbook, tradeledger\n" + isolated("solo.py") },
        { "an import of another file's stem",
          { { 0, { "alpha.py", "import beta\n" } }, { 1, { "lib/Beta.py", "value = 2\n" } } },
          { 0, 1 },
          head + "Import dependencies detected:\n  alpha.py imports from lib/Beta.py\n" },
        { "two imports of one file give one line",
          { { 0, { "alpha.py", "import beta\nfrom beta import thing\n" } }, { 1, { "beta.py", "value = 2\n" } } },
          { 0, 1 },
          head + "Import dependencies detected:\n  alpha.py imports from beta.py\n" },
        { "an import of the file's own stem",
          { { 0, { "gamma.py", "import gamma\n" } } },
          { 0 },
          head + isolated("gamma.py") },
        { "a call into a file whose text holds the name; the target is not isolated",
          { { 0, { "main.py", "compute_total(3)\n" } },
            { 1, { "notes.md", "nothing here\n" } },
            { 2, { "math_util.py", "compute_total = lambda x: x\n" } },
            { 3, { "other.txt", "plain\n" } } },
          { 0, 1, 2, 3 },
          head + "Cross-file function calls detected:\n  main.py calls compute_total() defined in math_util.py\n" +
              isolated("notes.md") + isolated("other.txt") },
        { "call names found at the very start and end of texts, and texts as short as the name",
          { { 0, { "main.py", "ab()\nxyz()\nq_9()\nnone_here()\n" } },
            { 1, { "t.md", "ab" } },
            { 2, { "u.md", "abc text ends in xyz" } },
            { 3, { "v.md", "q_9 starts this" } } },
          { 0, 1, 2, 3 },
          head + "Cross-file function calls detected:\n  main.py calls ab() defined in t.md\n"
                 "  main.py calls xyz() defined in u.md\n  main.py calls q_9() defined in v.md\n" },
        { "files calling each other lose all links between them",
          { { 0, { "aa_mod.py", "import bb_mod\nrun_job()\n# see init_all\n" } },
            { 1, { "bb_mod.py", "init_all()\n# see run_job\n" } } },
          { 0, 1 },
          head + isolated("aa_mod.py") + isolated("bb_mod.py") },
        { "a call name is searched case-sensitively",
          { { 0, { "caller.py", "Parse()\n" } }, { 1, { "defs.py", "class Parse: pass\n" } } },
          { 0, 1 },
          head + isolated("caller.py") + isolated("defs.py") },
        { "isolated lines follow the id order",
          { { 4, { "z.md", "z\n" } }, { 2, { "a.md", "a\n" } } },
          { 4, 2 },
          head + isolated("z.md") + isolated("a.md") },
    };
    // Rows are independent, and EXPECT lets the later ones run after a mismatch.
    for (const auto & row : rows)
        EXPECT_EQ(analysis(row.d, row.ids), row.want) << row.what;
}

// Feeds the formatter hand-made links, so its filtering is tested without text extraction.
TEST(NerText, FormatFiltersAndDeduplicates) {
    // The third field picks the section: 0 and 2 give import lines, 3 gives a call line with the
    // fourth field as the function name. Equal links print once, but f and g from A to C stay two
    // lines. B and D call each other, so h, k and the import from D to B all vanish.
    const std::vector<ner_link> links = {
        { "A", "B", 0, "" },  { "A", "B", 0, "" },  { "A", "C", 3, "f" }, { "A", "C", 3, "f" }, { "A", "C", 3, "g" },
        { "B", "D", 3, "h" }, { "D", "B", 3, "k" }, { "D", "B", 0, "" },  { "C", "A", 2, "" },
    };
    // E has an entry without names, which must give no "Classes in" line and must not keep E from
    // being isolated.
    const ner_class_map classes = { { "C", { "xy", "zw" } }, { "E", {} } };
    // B keeps its import link from A, so only D and E are isolated. A and C keep both directions,
    // since a call one way and an import the other is not a mutual call.
    EXPECT_EQ(format_ner_analysis(links, { "A", "B", "C", "D", "E" }, classes), "[NER Analysis]\n"
                                                                                "Import dependencies detected:\n"
                                                                                "  A imports from B\n"
                                                                                "  C imports from A\n"
                                                                                "Cross-file function calls detected:\n"
                                                                                "  A calls f() defined in C\n"
                                                                                "  A calls g() defined in C\n"
                                                                                "Classes in C: xy, zw\n" +
                                                                                    isolated("D") + isolated("E"));
}
