// The catalogue's rows and reader, and the pure pieces of the pull road:
// name kinds, checks, publisher candidates and the quantization by free GPU
// memory.
#include "catalog/catalog.h"
#include "catalog/hf_download.h"
#include "catalog/hf_fetch.h"
#include "catalog/pull.h"
#include "catalog/sha256_stream.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The expected aliases in table order, compared index by index. Order is part of the behaviour: a
// name without a tag takes the first row of its family, so "qwen3" means "qwen3:235b" as long as
// that row stands before the other qwen3 ones.
const std::vector<std::string> k_aliases = { "qwen3.6",
                                             "qwen3.5",
                                             "qwen3.5:4b",
                                             "qwen3.5:0.8b",
                                             "qwen3:235b",
                                             "qwen3:30b",
                                             "qwen3:32b",
                                             "qwen3:14b",
                                             "qwen3:8b",
                                             "qwen3:4b",
                                             "qwen3:1.7b",
                                             "qwen3:0.6b",
                                             "qwen2.5:72b",
                                             "qwen2.5:32b",
                                             "qwen2.5:14b",
                                             "qwen2.5:7b",
                                             "qwen2.5:3b",
                                             "qwen2.5:1.5b",
                                             "qwen2.5:0.5b",
                                             "qwen2.5-coder:32b",
                                             "qwen2.5-coder:14b",
                                             "qwen2.5-coder:7b",
                                             "qwq:32b",
                                             "llama4:scout",
                                             "llama4:maverick",
                                             "llama3.3:70b",
                                             "llama3.1:70b",
                                             "llama3.1:8b",
                                             "llama3.2:3b",
                                             "llama3.2:1b",
                                             "codellama:34b",
                                             "codellama:13b",
                                             "codellama:7b",
                                             "gemma4:27b",
                                             "gemma3:27b",
                                             "gemma3:12b",
                                             "gemma3:4b",
                                             "gemma3:1b",
                                             "gemma2:27b",
                                             "gemma2:9b",
                                             "gemma2:2b",
                                             "mistral:7b",
                                             "mistral-nemo:12b",
                                             "mistral-small:24b",
                                             "mixtral:8x7b",
                                             "mixtral:8x22b",
                                             "codestral:22b",
                                             "deepseek-r1",
                                             "deepseek-r1:70b",
                                             "deepseek-r1:32b",
                                             "deepseek-r1:14b",
                                             "deepseek-r1:8b",
                                             "deepseek-r1:7b",
                                             "deepseek-r1:1.5b",
                                             "deepseek-v3",
                                             "deepseek-v4-flash",
                                             "phi4:14b",
                                             "phi3.5:3.8b",
                                             "phi3.5-moe:42b",
                                             "phi3:14b",
                                             "phi3:3.8b",
                                             "gpt-oss:20b",
                                             "command-r-plus",
                                             "command-r",
                                             "dbrx",
                                             "yi1.5:34b",
                                             "yi1.5:9b",
                                             "yi1.5:6b",
                                             "internlm2.5:20b",
                                             "internlm2.5:7b",
                                             "starcoder2:15b",
                                             "starcoder2:7b",
                                             "starcoder2:3b",
                                             "falcon2:11b",
                                             "olmo2:13b",
                                             "olmo2:7b",
                                             "nemotron:70b",
                                             "granite3.1:8b",
                                             "granite3.1:2b",
                                             "aya:35b",
                                             "aya:8b",
                                             "smollm3:3b",
                                             "jamba1.5-mini",
                                             "glm4:9b" };

// The expected contents of a mixture-of-experts row. size and active are compared with size_b and
// active_b, which differ for these models: qwen3:235b has 235 and 22.
struct moe_row {
    const char * alias;
    const char * repo;
    int          size;
    int          active;
    const char * description;
};

// This table also decides which rows may be marked is_moe: an alias missing here is expected to be
// dense, with equal size and active values.
const moe_row k_moe_rows[] = {
    { "qwen3.6", "Qwen/Qwen3.6-35B-A3B-GGUF", 35, 3, "Qwen 3.6 35B MoE — best open MoE" },
    { "qwen3:235b", "Qwen/Qwen3-235B-A22B-GGUF", 235, 22, "Qwen 3 235B MoE — flagship" },
    { "qwen3:30b", "Qwen/Qwen3-30B-A3B-GGUF", 30, 3, "Qwen 3 30B MoE — efficient" },
    { "llama4:scout", "meta-llama/Llama-4-Scout-17B-16E-Instruct-GGUF", 109, 17,
      "Llama 4 Scout 109B MoE — latest Meta" },
    { "llama4:maverick", "meta-llama/Llama-4-Maverick-17B-128E-Instruct-GGUF", 400, 17,
      "Llama 4 Maverick 400B MoE — frontier" },
    { "gemma4:27b", "google/gemma-4-27b-it-GGUF", 27, 4, "Gemma 4 27B — Google, strong reasoning" },
    { "mixtral:8x7b", "mistralai/Mixtral-8x7B-Instruct-v0.1-GGUF", 47, 13, "Mixtral 8x7B MoE — efficient" },
    { "mixtral:8x22b", "mistralai/Mixtral-8x22B-Instruct-v0.1-GGUF", 141, 39, "Mixtral 8x22B MoE — large" },
    { "deepseek-r1", "unsloth/DeepSeek-R1-GGUF", 671, 37, "DeepSeek R1 671B MoE — best reasoning" },
    { "deepseek-v3", "unsloth/DeepSeek-V3-0324-GGUF", 671, 37, "DeepSeek V3 671B MoE — frontier quality" },
    { "deepseek-v4-flash", "unsloth/DeepSeek-V4-0506-Flash-GGUF", 236, 21, "DeepSeek V4 Flash 236B MoE — fast+smart" },
    { "phi3.5-moe:42b", "microsoft/Phi-3.5-MoE-instruct-GGUF", 42, 7, "Phi 3.5 MoE 42B — Microsoft, efficient MoE" },
    { "gpt-oss:20b", "openai/gpt-oss-20b-GGUF", 20, 4, "GPT-OSS 20B MoE — OpenAI open-weight" },
    { "dbrx", "databricks/dbrx-instruct-GGUF", 132, 36, "DBRX 132B MoE — Databricks, strong" },
};

// The size written in a dense alias, rounded, at least 1 (the four without
// a size have fixed values).
int dense_size(const std::string & alias) {
    // These four aliases must be caught before the parsing below: without a colon, find gives
    // npos, npos + 1 wraps to 0, and std::stod would be handed the model's name and throw.
    if (alias == "qwen3.5")
        return 32;
    if (alias == "command-r-plus")
        return 104;
    if (alias == "command-r")
        return 35;
    if (alias == "jamba1.5-mini")
        return 12;
    const std::string tag = alias.substr(alias.find(':') + 1);
    // Drops the closing "b" and rounds: "3.8b" gives 4, "1.5b" gives 2, and "0.5b" gives 1 because
    // lround rounds halves away from zero. The minimum of 1 matters for sizes below 0.5.
    const int         n   = (int) std::lround(std::stod(tag.substr(0, tag.size() - 1)));
    return n < 1 ? 1 : n;
}

// Gives each test an empty home folder of its own, so catalog_path() points into a temporary
// directory and not at the user's catalogue.
class Catalog : public testing::Test {
  protected:
    temp_dir     home;
    // The initializer reads home.path(), and members are built in the order of their declaration,
    // so home must stay above this line. USERPROFILE is unset because data_dir() turns to it when
    // HOME is missing.
    env_override env{ { { "HOME", home.path() }, { "USERPROFILE", std::nullopt } } };
    // The loaded rows are globals and catalog_lookup prefers them to the compiled-in ones, so rows
    // left behind would change the answers in later tests of the same process. Entries and strings
    // are emptied together because the entries hold bare character pointers.
    void         TearDown() override {
        catalog_entries.clear();
        catalog_strings.clear();
    }
};

}  // namespace

TEST(BuiltinCatalog, RowsInOrderWithTheirShapes) {
    // Pins the length of the list above first, so a name lost or added while editing it is
    // reported as such and not as a long run of shifted rows.
    ASSERT_EQ(k_aliases.size(), 84u);
    std::set<std::string> moe;
    for (const moe_row & m : k_moe_rows) {
        moe.insert(m.alias);
    }
    std::set<std::string> repos;
    for (int i = 0; i < k_builtin_catalog_rows; ++i) {
        const catalog_entry & e = builtin_catalog[i];
        // A null alias must stop the test here, since the next line compares it with a
        // std::string.
        ASSERT_NE(e.alias, nullptr) << i;
        EXPECT_EQ(e.alias, k_aliases[i]);
        EXPECT_TRUE(repo_name_ok(e.hf_repo)) << e.hf_repo;
        // insert returns false in second when the repository is already in the set, that is, when
        // two aliases lead to the same one.
        EXPECT_TRUE(repos.insert(e.hf_repo).second) << "repository twice: " << e.hf_repo;
        // Descriptions have the form "name — note", with a long dash between spaces.
        EXPECT_NE(std::string(e.description).find(" — "), std::string::npos) << e.alias;
        EXPECT_EQ(e.is_moe, moe.count(e.alias) == 1) << e.alias;
        // A dense model uses all its parameters, so both sizes are equal and follow from the
        // alias. The numbers of the other rows are compared with k_moe_rows below.
        if (!e.is_moe) {
            EXPECT_EQ(e.size_b, dense_size(e.alias)) << e.alias;
            EXPECT_EQ(e.active_b, e.size_b) << e.alias;
        }
    }
    // The row after the last is an empty one that ends the table; loops that run until alias is
    // null depend on it.
    const catalog_entry & end = builtin_catalog[k_builtin_catalog_rows];
    EXPECT_EQ(end.alias, nullptr);
    EXPECT_EQ(end.hf_repo, nullptr);
    EXPECT_EQ(end.size_b, 0);

    for (const moe_row & m : k_moe_rows) {
        // Going through catalog_lookup also checks that an exact alias wins: "deepseek-r1" must
        // give its own row although other rows start with "deepseek-r1:".
        const catalog_entry * e = catalog_lookup(m.alias);
        ASSERT_NE(e, nullptr) << m.alias;
        EXPECT_STREQ(e->hf_repo, m.repo);
        EXPECT_EQ(e->size_b, m.size);
        EXPECT_EQ(e->active_b, m.active);
        EXPECT_STREQ(e->description, m.description);
    }
    // Dense rows the table gives in full.
    const catalog_entry * e = catalog_lookup("phi3:3.8b");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hf_repo, "microsoft/Phi-3-mini-4k-instruct-gguf");
    EXPECT_STREQ(e->description, "Phi 3 Mini 3.8B — Microsoft, compact");
    e = catalog_lookup("command-r-plus");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hf_repo, "CohereForAI/c4ai-command-r-plus-GGUF");
    EXPECT_STREQ(e->description, "Command R+ 104B — Cohere, RAG-optimized");
}

// The catalogue is one JSON document: members are read wherever they stand
// and whatever strings hold, and an element that is no usable entry is
// skipped alone, with its reason.
TEST_F(Catalog, ReaderRules) {
    struct row {
        std::string  text;
        size_t       count;
        bool         moe;  // of the first row
        int          size;
        int          active;
        const char * description;
        const char * repo;
    };
    // A missing or null number reads as 0 and a missing description as an empty string, never as a
    // null pointer. active_b is not filled in from size_b: the nested case has size 9 and active
    // 0.
    const row rows[] = {
        { R"([{"alias":"a:1b","hf_repo":"o/r","description":"d","size_b":1,"is_moe":false,"active_b":1}])", 1, false, 1,
          1, "d", "o/r" },
        // braces, quotes and "true" inside strings are text; members in any order
        { R"([{"description":"x} {\"alias\":\"evil\",\"hf_repo\":\"e/vil\"} true","is_moe":false,"alias":"a","hf_repo":"o/r"},)"
          R"({"alias":"b","hf_repo":"o/s"}])",
          2, false, 0, 0, R"(x} {"alias":"evil","hf_repo":"e/vil"} true)", "o/r" },
        { R"([{"is_moe":true,"active_b":3,"size_b":30,"hf_repo":"o/r","alias":"m"}])", 1, true, 30, 3, "", "o/r" },
        // members of nobody's concern may nest; the entry's own after them count
        { R"([{"alias":"a","hf_repo":"o/r","x":{"y":[1,{"z":"}"}]},"size_b":9}])", 1, false, 9, 0, "", "o/r" },
        // null stands for an absent optional member; white space anywhere
        { " \n[ {\"alias\":\"a\", \"hf_repo\":\"o/r\", \"description\":null, \"size_b\":null, \"is_moe\":null} ]\n ", 1,
          false, 0, 0, "", "o/r" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        catalog_read_report report;
        EXPECT_TRUE(catalog_load_text(r.text, &report));
        EXPECT_EQ(report.refused, "");
        EXPECT_EQ(report.skipped_count, 0u);
        // A load replaces the rows of the one before, so the count is that of this text alone. It
        // is asserted because the next lines use the first row.
        ASSERT_EQ(catalog_entries.size(), r.count);
        EXPECT_EQ(catalog_entries[0].is_moe, r.moe);
        EXPECT_EQ(catalog_entries[0].size_b, r.size);
        EXPECT_EQ(catalog_entries[0].active_b, r.active);
        EXPECT_STREQ(catalog_entries[0].description, r.description);
        EXPECT_STREQ(catalog_entries[0].hf_repo, r.repo);
    }

    // Each bad element is skipped alone and named; the good one is read.
    catalog_read_report report;
    // Twelve elements, of which just the tenth is usable, and one usable row is enough for
    // success. The last holds 2147483648, one more than a 32-bit int can take. The sixth is an
    // array: the object inside it is not searched for an entry.
    ASSERT_TRUE(
        catalog_load_text(R"([{"alias":"","hf_repo":"o/r"},{"alias":"b","hf_repo":"o/s","size_b":8.5},)"
                          R"({"alias":"c","hf_repo":"o/t","active_b":"3"},{"alias":"d"},7,[{"alias":"x"}],)"
                          R"({"alias":"e","hf_repo":"../x"},{"alias":"f","hf_repo":"o/f","size_b":-1},)"
                          R"({"alias":"g","hf_repo":"o/g","is_moe":"yes"},{"alias":"h","hf_repo":"o/h"},)"
                          R"({"alias":"i\u0000j","hf_repo":"o/i"},{"alias":"k","hf_repo":"o/k","size_b":2147483648}])",
                          &report));
    ASSERT_EQ(catalog_entries.size(), 1u);
    EXPECT_STREQ(catalog_entries[0].alias, "h");
    EXPECT_EQ(report.skipped_count, 11u);
    // Positions count from 1 and include the good row, so the NUL alias after "h" is entry 11, not
    // 10. The list stops at ten messages, which bounds the report for a file full of bad elements,
    // while skipped_count goes on.
    EXPECT_EQ(report.skipped, (std::vector<std::string>{
                                  "entry 1 skipped: it has no alias",
                                  "entry 2 skipped: its size_b is not a whole number from 0 to 2147483647",
                                  "entry 3 skipped: its active_b is not a whole number from 0 to 2147483647",
                                  "entry 4 skipped: it has no hf_repo",
                                  "entry 5 skipped: is not an object",
                                  "entry 6 skipped: is not an object",
                                  "entry 7 skipped: its hf_repo is not a repository name (owner/name)",
                                  "entry 8 skipped: its size_b is not a whole number from 0 to 2147483647",
                                  "entry 9 skipped: its is_moe is not true or false",
                                  "entry 11 skipped: its alias holds a NUL byte",
                              }));  // the eleventh is counted, not listed

    // Texts that are no catalogue are refused whole, and the rows in use
    // stay as they were.
    std::string deep = "[";
    // With the bracket already there this makes 41 levels, over the limit of 32. The text is also
    // unfinished JSON, but the limit is passed before its end is reached, so depth is the reason
    // given.
    for (int i = 0; i < 40; ++i) {
        deep += "[";
    }
    // Byte positions count from 1. The one-row array takes 31 bytes and a space follows, so a
    // second value is reported at byte 33. Without its closing bracket the text has 30 bytes and
    // the error stands at 31, just past the end. Valid JSON with no usable element is refused too,
    // so a load cannot leave the catalogue empty.
    const struct {
        std::string text;
        std::string refused;
    } refused[] = {
        { R"(<html>[{"alias":"evil","hf_repo":"t/plain"} not json)", "is not JSON (error at byte 1)" },
        { R"(junk [{"alias":"a","hf_repo":"o/r"}])", "is not JSON (error at byte 1)" },
        { R"([{"alias":"a","hf_repo":"o/r"}] {"alias":"c","hf_repo":"o/t"})", "is not JSON (error at byte 33)" },
        { R"([{"alias":"a","hf_repo":"o/r"})", "is not JSON (error at byte 31)" },
        { R"([{"alias":"a","hf_repo":"o/r"},])", "is not JSON (error at byte 32)" },
        { "", "is not JSON (error at byte 1)" },
        { R"({"alias":"a","hf_repo":"o/r"})", "is not a JSON array of catalogue entries" },
        { "\"[]\"", "is not a JSON array of catalogue entries" },
        { "null", "is not a JSON array of catalogue entries" },
        { "[]", "holds no catalogue entry" },
        { R"([1,"a",{"alias":"a"}])", "holds no catalogue entry" },
        { deep, "nests deeper than 32 levels" },
    };
    for (const auto & r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_FALSE(catalog_load_text(r.text, &report));
        EXPECT_EQ(report.refused, r.refused);
        // The row "h" from the mixed text above must still be there: a refused text may not touch
        // the rows, not even after part of it has been parsed.
        ASSERT_EQ(catalog_entries.size(), 1u);
        EXPECT_STREQ(catalog_entries[0].alias, "h");
    }
}

// The compiled-in rows, written as a catalogue file, read back as they are.
TEST_F(Catalog, CompiledInRowsReadBackThroughTheReader) {
    nlohmann::json doc = nlohmann::json::array();
    // Stops at the closing row, whose alias is null.
    for (const catalog_entry * e = builtin_catalog; e->alias; ++e) {
        doc.push_back({ { "alias", e->alias },
                        { "hf_repo", e->hf_repo },
                        { "description", e->description },
                        { "size_b", e->size_b },
                        { "is_moe", e->is_moe },
                        { "active_b", e->active_b } });
    }
    // catalog_load() takes no path: it reads catalog_path(), which the fixture has placed in the
    // temporary home.
    write_text(catalog_path(), doc.dump(2));
    ASSERT_TRUE(catalog_load());
    ASSERT_EQ(catalog_entries.size(), (size_t) k_builtin_catalog_rows);
    for (int i = 0; i < k_builtin_catalog_rows; ++i) {
        const catalog_entry & a = builtin_catalog[i];
        const catalog_entry & b = catalog_entries[i];
        // The two rows hold different pointers to equal text, so the strings are compared by
        // content. The long dashes in the descriptions must survive the trip through JSON as well.
        EXPECT_STREQ(a.alias, b.alias);
        EXPECT_STREQ(a.hf_repo, b.hf_repo);
        EXPECT_STREQ(a.description, b.description);
        EXPECT_EQ(a.size_b, b.size_b);
        EXPECT_EQ(a.is_moe, b.is_moe);
        EXPECT_EQ(a.active_b, b.active_b);
    }
}

TEST_F(Catalog, FileSizeLimitsAndStablePointers) {
    EXPECT_FALSE(catalog_load());  // no file
    write_text(catalog_path(), "");
    EXPECT_FALSE(catalog_load());

    // A pipe or a device as the file is never waited on, nor read.
    fs::remove(catalog_path());
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
    // opened the path would hang here. /dev/zero below is the other trap: reading it never reaches
    // an end.
    ASSERT_EQ(mkfifo(catalog_path().c_str(), 0600), 0);
    EXPECT_FALSE(catalog_load());
    fs::remove(catalog_path());
    fs::create_symlink("/dev/zero", catalog_path());
    EXPECT_FALSE(catalog_load());
    // The link must go before the next write_text, which would otherwise write through it into the
    // device.
    fs::remove(catalog_path());

    // Many short rows: the first row's text stays where it was.
    std::string text = "[";
    // 5000 rows make the storage grow many times. Strings this short usually live inside the
    // std::string object itself, so a container that moved its strings while growing would leave
    // the first rows' pointers dangling.
    for (int i = 0; i < 5000; ++i) {
        text += std::string(i ? "," : "") + R"({"alias":"m)" + std::to_string(i) + R"(","hf_repo":"o/r)" +
                std::to_string(i) + R"("})";
    }
    write_text(catalog_path(), text + "]");
    ASSERT_TRUE(catalog_load());
    ASSERT_EQ(catalog_entries.size(), 5000u);
    EXPECT_STREQ(catalog_entries[0].alias, "m0");
    EXPECT_STREQ(catalog_entries[0].hf_repo, "o/r0");
    EXPECT_STREQ(catalog_entries[4999].alias, "m4999");

    // Exactly 10 MiB is read; one byte more is refused and changes nothing.
    std::string big = R"([{"alias":"big","hf_repo":"o/big"}])";
    // Trailing spaces are valid JSON, so the padded text stays a correct catalogue and its length
    // alone decides. The same text with one more space is refused below.
    big.resize(k_catalog_max_bytes, ' ');
    write_text(catalog_path(), big);
    ASSERT_TRUE(catalog_load());
    ASSERT_EQ(catalog_entries.size(), 1u);
    EXPECT_STREQ(catalog_entries[0].alias, "big");
    write_text(catalog_path(), big + " ");
    EXPECT_FALSE(catalog_load());
    ASSERT_EQ(catalog_entries.size(), 1u);
    EXPECT_STREQ(catalog_entries[0].alias, "big");
}

TEST_F(Catalog, LookupOrder) {
    // compiled-in: qwen3:0.6b is the last qwen3 row, qwen3:235b the first
    const catalog_entry * e = catalog_lookup("qwen3");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->alias, "qwen3:235b");
    e = catalog_lookup("qwen3:8b");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hf_repo, "Qwen/Qwen3-8B-GGUF");
    // A name with a tag must match in full: "qwen3:8" is a prefix of "qwen3:8b" but no alias.
    EXPECT_EQ(catalog_lookup("qwen3:8"), nullptr);
    // A name without a tag must equal the whole part before the colon, so "qwen" does not reach
    // the "qwen3" rows.
    EXPECT_EQ(catalog_lookup("qwen"), nullptr);

    // runtime rows come first; an earlier row wins over a later one
    catalog_load_text(R"([{"alias":"qwen3:0.6b","hf_repo":"x/small"},{"alias":"qwen3:8b","hf_repo":"x/eight"}])");
    e = catalog_lookup("qwen3");
    ASSERT_NE(e, nullptr);
    // The family name takes the first loaded row, here the 0.6b one, although the compiled-in
    // table lists 235b first.
    EXPECT_STREQ(e->hf_repo, "x/small");
    e = catalog_lookup("qwen3:8b");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hf_repo, "x/eight");
    // Loaded rows are put before the compiled-in ones and do not replace them: an alias missing
    // from the loaded text is still found in the table.
    e = catalog_lookup("gemma3:1b");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->hf_repo, "google/gemma-3-1b-it-GGUF");
}

TEST_F(Catalog, DataFolderAndUrl) {
    EXPECT_EQ(data_dir(), home.path() + "/.pelloq");
    EXPECT_EQ(catalog_path(), home.path() + "/.pelloq/catalog.json");
    {
        // HOME comes first; USERPROFILE is asked when HOME is not set.
        env_override no_home{ { { "HOME", std::nullopt }, { "USERPROFILE", "/u" } } };
        EXPECT_EQ(data_dir(), "/u/.pelloq");
    }
    {
        // Unsetting HOME is enough here, because the fixture has already unset USERPROFILE. The
        // folder then lies under the current directory.
        env_override neither{ { { "HOME", std::nullopt } } };
        EXPECT_EQ(data_dir(), "./.pelloq");
    }
    {
        // A host without a scheme gets https, and its port is kept.
        env_override host{ { { "PELLOQ_CATALOG_HOST", "cat.example:8443" } } };
        EXPECT_EQ(catalog_url(), "https://cat.example:8443/api/catalog.json");
    }
    {
        // A scheme that is given is kept, even plain http, and the closing slash is dropped so
        // that the path does not start with two.
        env_override host{ { { "PELLOQ_CATALOG_HOST", "http://127.0.0.1:9/" } } };
        EXPECT_EQ(catalog_url(), "http://127.0.0.1:9/api/catalog.json");
    }
    {
        env_override host{ { { "PELLOQ_CATALOG_HOST", "" } } };
        // rfind with start position 0 can match only at the beginning, so this checks the prefix.
        // An empty variable still gives an https address, not one without a host scheme.
        EXPECT_EQ(catalog_url().rfind("https://", 0), 0u);
    }
    // A host of the reserved .invalid domain (the build's default) is none.
    const struct {
        // The last label of the host decides, after the scheme, user and password, port, a closing
        // dot and letter case are set aside. "invalid.example.org" has the word as its first label
        // and therefore counts as a real host.
        const char * host;
        bool         configured;
    } hosts[] = {
        { "catalog.pelloq.invalid", false },  { "https://Catalog.INVALID./", false },
        { "http://u:p@x.invalid:80", false }, { "invalid", false },
        { "cat.example:8443", true },         { "http://127.0.0.1:9/", true },
        { "http://[::1]:8000", true },        { "invalid.example.org", true },
    };
    for (const auto & h : hosts) {
        // Declared inside the loop, so that the override ends with each round before the next host
        // is set.
        env_override host{ { { "PELLOQ_CATALOG_HOST", h.host } } };
        EXPECT_EQ(catalog_host_configured(), h.configured) << h.host;
    }
}

TEST(HubListing, TreeRefsAndFileChoice) {
    // Each element stands for one rule. The directory is no file; a path that climbs out with ".."
    // or starts with a slash is dropped, and so is an entry whose oid is malformed. A negative
    // size costs the entry just its size. The split model is listed with its second part first, on
    // purpose.
    const std::string tree = R"([
        {"type":"directory","path":"sub"},
        {"type":"file","path":"README.md","oid":"0123456789012345678901234567890123456789","size":12},
        {"type":"file","path":"M-Q8_0.gguf","size":7,"lfs":{"oid":")" +
                             std::string(64, 'a') + R"(","size":900}},
        {"type":"file","path":"M-Q4_K_M.gguf","oid":"0123456789012345678901234567890123456789"},
        {"type":"file","path":"../escape.gguf","size":1},
        {"type":"file","path":"/abs.gguf","size":1},
        {"type":"file","path":"bad-oid.gguf","oid":"zz","size":1},
        {"type":"file","path":"neg.gguf","size":-5},
        {"type":"file","path":"big/M-Q2_K-00002-of-00002.gguf","size":2},
        {"type":"file","path":"big/M-Q2_K-00001-of-00002.gguf","size":1},
        {"type":"file","path":"mmproj-M-Q2_K.gguf","size":1}
    ])";
    const auto files = parse_hub_tree(tree);
    ASSERT_TRUE(files.has_value());
    std::vector<std::string> paths;
    for (const hub_file & f : *files) {
        paths.push_back(f.path);
    }
    // The reader keeps the order of the listing; sorting the parts of a split model is left to
    // choose_model_files.
    EXPECT_EQ(paths, (std::vector<std::string>{ "README.md", "M-Q8_0.gguf", "M-Q4_K_M.gguf", "neg.gguf",
                                                "big/M-Q2_K-00002-of-00002.gguf", "big/M-Q2_K-00001-of-00002.gguf",
                                                "mmproj-M-Q2_K.gguf" }));
    EXPECT_EQ((*files)[1].size, std::optional<uint64_t>(900));  // the LFS size and id win
    EXPECT_EQ((*files)[1].oid, std::string(64, 'a'));
    EXPECT_EQ((*files)[1].sha256, std::string(64, 'a'));  // an LFS id is the content's sha256
    EXPECT_EQ((*files)[0].sha256, "");                    // a git id is not
    EXPECT_EQ((*files)[2].size, std::nullopt);            // no size given
    EXPECT_EQ((*files)[3].size, std::nullopt);            // not a size
    // An unreadable listing gives no value at all, so a caller can tell it from a listing that was
    // read. "{}" and "null" are valid JSON but not arrays.
    for (const char * not_a_tree : { "", "{}", "<html>", "[1,2", "null" }) {
        EXPECT_FALSE(parse_hub_tree(not_a_tree).has_value()) << not_a_tree;
    }

    // Reduces the chosen files to their paths, in the order in which they were chosen.
    auto chosen = [&](const std::string & tag) {
        std::vector<std::string> out;
        for (const hub_file & f : choose_model_files(*files, tag)) {
            out.push_back(f.path);
        }
        return out;
    };
    // Without a tag the choice falls on Q4_K_M, although Q8_0 comes earlier in the listing.
    EXPECT_EQ(chosen(""), (std::vector<std::string>{ "M-Q4_K_M.gguf" }));
    // Tags are compared without regard to case.
    EXPECT_EQ(chosen("q8_0"), (std::vector<std::string>{ "M-Q8_0.gguf" }));
    // One tag gives all parts of a split model, put in part order although the listing has them
    // reversed. The mmproj file carries the same tag but is left out.
    EXPECT_EQ(chosen("Q2_K"),
              (std::vector<std::string>{ "big/M-Q2_K-00001-of-00002.gguf", "big/M-Q2_K-00002-of-00002.gguf" }));
    // A tag that no file carries gives an empty choice, not the default quantization.
    EXPECT_TRUE(chosen("Q5_K").empty());
    EXPECT_TRUE(chosen("Q8").empty());  // a tag is followed by '.' or '-'

    // A commit id is 40 hexadecimal digits, which these two strings imitate.
    const std::string c40(40, 'c'), d40(40, 'd');
    std::string       branch;
    // "main" is preferred wherever it stands in the list, here after "dev". The commit is returned
    // and the branch name goes to the second argument.
    EXPECT_EQ(parse_hub_refs(R"({"branches":[{"name":"dev","targetCommit":")" + d40 +
                                 R"("},)"
                                 R"({"name":"main","targetCommit":")" +
                                 c40 + R"("}]})",
                             branch),
              c40);
    EXPECT_EQ(branch, "main");
    // Without "main" the first usable branch is taken. "../x" fails on its name and "dev" on a
    // commit id of the wrong length, which leaves "v2".
    EXPECT_EQ(parse_hub_refs(R"({"branches":[{"name":"../x","targetCommit":")" + c40 +
                                 R"("},)"
                                 R"({"name":"dev","targetCommit":"short"},{"name":"v2","targetCommit":")" +
                                 d40 + R"("}]})",
                             branch),
              d40);
    EXPECT_EQ(branch, "v2");
    EXPECT_EQ(parse_hub_refs("garbage", branch), "");
    // branch still held "v2" from the call before, so this shows that a failed read clears it.
    EXPECT_EQ(branch, "");
}

// A resumed answer continues the partial file only when its range starts
// at the asked byte and runs to the declared end.
TEST(HubListing, ContentRangeOfAResumedAnswer) {
    // All rows ask to go on at byte 100000 of a file of 200000 bytes. The last byte in the header
    // is inclusive, so a full rest ends at 199999. A star means that the server does not state the
    // total, which is accepted; a total that differs is not. The unit's case and surrounding white
    // space do not matter.
    const struct {
        const char * value;
        bool         resumes;
    } rows[] = {
        { "bytes 100000-199999/200000", true },
        { "bytes 100000-199999/*", true },
        { "  Bytes\t100000-199999/200000 ", true },
        { "bytes 0-199999/200000", false },       // from the start
        { "bytes 99999-199999/200000", false },   // one byte early
        { "bytes 100000-149999/200000", false },  // ends early
        { "bytes 100000-199999/300000", false },  // another file's size
        { "bytes 100000-199999", false },
        { "bytes=100000-199999/200000", false },
        { "items 100000-199999/200000", false },
        { "bytes 100000-199999/200000, 0-1", false },
        { "", false },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(content_range_resumes(r.value, 100000, 200000), r.resumes) << r.value;
    }
    // The numbers agree with each other, since the last byte of a 5-byte file is 4, but the range
    // is empty, so there is nothing to append.
    EXPECT_FALSE(content_range_resumes("bytes 5-4/5", 5, 5));  // nothing left to resume
}

TEST(HubListing, Sha256InPieces) {
    sha256_stream h;
    // The digest of empty input: hex() works before the first update.
    EXPECT_EQ(h.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The digest depends on the bytes and not on how they are cut: "a" and "bc" must give the
    // known value for "abc".
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(h.bytes(), 3u);
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Asking for the digest must not close the running hash, otherwise the second call would give
    // something else and later updates would be lost.
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // goes on unchanged

    // a file's first bytes, as a resumed download hashes them
    temp_dir          dir;
    const std::string file = dir / "partial";
    write_text(file, "abcdef");
    // The stream still holds "abc" here. Without a real reset the digest would cover "abcabc", and
    // without the limit of 3 it would cover the whole six-byte file.
    ASSERT_TRUE(h.reset_from_file(file, 3));
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The file has 6 bytes. Hashing what is there would give a digest for fewer bytes than the
    // caller counts on, so the call fails instead.
    EXPECT_FALSE(h.reset_from_file(file, 7));  // shorter than asked
    // A directory is refused even when no bytes are asked for, so the kind of file is checked and
    // not just the reading.
    EXPECT_FALSE(h.reset_from_file(dir.path(), 0));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(h.reset_from_file(dir / "fifo", 0));  // never waited on
}

TEST(PullPieces, NameKinds) {
    struct row {
        const char * name;
        bool         repo_ref;
    };
    // One slash makes a repository reference, unless the name starts like a path with "." or "/".
    // This sorts names by kind only: "o/" counts although its second part is empty, and the form
    // is checked separately by repo_name_ok.
    const row rows[] = {
        { "owner/repo", true }, { "owner/repo:Q8_0", true }, { "a/b/c", false }, { "./x/y", false },
        { "/x/y", false },      { "qwen3:8b", false },       { "", false },      { "o/", true },
    };
    for (const row & r : rows) {
        EXPECT_EQ(is_repo_reference(r.name), r.repo_ref) << r.name;
    }
}

TEST(PullPieces, QuantAndRepositoryChecks) {
    // Letters, digits and underscores are allowed, in either case.
    for (const char * ok : { "Q4_K_M", "q8_0", "IQ2_XS", "F16", "BF16" }) {
        EXPECT_TRUE(quant_name_ok(ok)) << ok;
    }
    // Refused are the empty name and whatever holds another character: pattern signs, dots,
    // slashes, spaces, hyphens, or a newline at the very end.
    for (const char * bad : { "", "Q4_K_M(", "Q4.*", "../x", "Q4 K", "Q4-K", "Q4;rm", "Q4\n" }) {
        EXPECT_FALSE(quant_name_ok(bad)) << bad;
    }
    for (const char * ok :
         { "owner/repo", "Qwen/Qwen2.5-7B-Instruct-GGUF", "01-ai/Yi-1.5-34B-Chat-GGUF", "a_b/c.d-e" }) {
        EXPECT_TRUE(repo_name_ok(ok)) << ok;
    }
    // A name needs exactly one slash with a non-empty part on both sides. A part may not start
    // with a dot or a hyphen or end with a dot, which also rules out "..". Spaces, backslashes and
    // shell signs are refused anywhere.
    for (const char * bad : { "", "owner", "a/b/c", "../x", "a/..", "a/.b", "a/b.", "-a/b", "a//b", "a/b c", "a/b;rm",
                              "a/b$(x)", "a\\b/c", "unsloth/../../etc-GGUF" }) {
        EXPECT_FALSE(repo_name_ok(bad)) << bad;
    }
    // Made of allowed characters alone, so its length of 302 is what gets it refused.
    EXPECT_FALSE(repo_name_ok("o/" + std::string(300, 'a')));
}

TEST(PullPieces, PublisherCandidates) {
    // The name as typed is tried with all three publishers before the form with capitals after
    // each hyphen, so the order is by spelling first and by publisher second.
    EXPECT_EQ(publisher_candidates("my-model"),
              (std::vector<std::string>{ "unsloth/my-model-GGUF", "bartowski/my-model-GGUF",
                                         "lmstudio-community/my-model-GGUF", "unsloth/My-Model-GGUF",
                                         "bartowski/My-Model-GGUF", "lmstudio-community/My-Model-GGUF" }));
    // "Qwen3" already starts with a capital, so both spellings are equal and the repeated names
    // are left out: three candidates, not six.
    EXPECT_EQ(publisher_candidates("Qwen3").size(), 3u);
    // Slashes in the name are passed on as they are; this function builds names and does not check
    // them.
    EXPECT_EQ(publisher_candidates("a/b/c")[0], "unsloth/a/b/c-GGUF");
}

TEST(PullPieces, QuantByFreeGpuMemory) {
    const uint64_t gib = 1ull << 30;
    struct row {
        uint64_t     free_bytes;
        int          size_b;
        const char * quant;
    };
    // V is 80 percent of the free GiB and must exceed the size times a factor that falls from row
    // to row: 1.1 for Q8_0, then 0.55, 0.45, 0.35 and 0.27. With 12 GiB and size 8, V = 9.6
    // exceeds 8.8. With 96 GiB and size 70, V = 76.8 misses 77 and the next step, 38.5, is met.
    // Q4_K_M is also the answer when nothing fits or no GPU is there.
    const row rows[] = {
        { 0, 8, "Q4_K_M" },                 // no GPU
        { 12 * gib, 8, "Q8_0" },            // V = 9.6 > 8.8
        { 6 * gib, 8, "Q4_K_M" },           // V = 4.8 > 4.4
        { 5 * gib, 8, "Q3_K_S" },           // V = 4.0 > 3.6
        { 4 * gib, 8, "Q2_K" },             // V = 3.2 > 2.8
        { 3 * gib, 8, "IQ2_XS" },           // V = 2.4 > 2.16
        { 2 * gib, 8, "Q4_K_M" },           // V = 1.6: nothing fits
        { 96 * gib, 70, "Q4_K_M" },         // V = 76.8: not above 77
        { 100 * gib, 70, "Q8_0" },          // V = 80
        { (1ull << 20) - 1, 1, "Q4_K_M" },  // below one MiB counts as none
    };
    for (const row & r : rows) {
        EXPECT_STREQ(quant_for_vram(r.free_bytes, r.size_b), r.quant) << r.free_bytes << " " << r.size_b;
    }
    EXPECT_EQ(largest_gpu_free_bytes(), 0u);  // this machine has no GPU
}

TEST(PullPieces, TokenVariables) {
    {
        // With neither variable set there is no value at all, which differs from an empty token.
        env_override none{ { { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", std::nullopt } } };
        EXPECT_FALSE(hf_token_from_env().has_value());
    }
    {
        // HF_TOKEN wins as soon as it is set, even to an empty string; the second variable is not
        // used to fill the gap.
        env_override both{ { { "HF_TOKEN", "" }, { "HUGGING_FACE_HUB_TOKEN", "hf_second" } } };
        EXPECT_EQ(hf_token_from_env(), std::optional<std::string>(""));
    }
    {
        env_override second{ { { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", "hf_second" } } };
        EXPECT_EQ(hf_token_from_env(), std::optional<std::string>("hf_second"));
    }
}

TEST(PullPieces, LinkStep) {
    temp_dir          home;
    env_override      env{ { { "HOME", home.path() } } };
    // The test does not create this folder, so the first call has to make it before it can place
    // the link.
    const std::string models = home / ".pelloq/models";
    const std::string file   = home / "cache/model.gguf";
    write_text(file, "GGUF");
    const std::string link = models + "/o-r-Q4_K_M.gguf";

    testing::internal::CaptureStdout();
    EXPECT_TRUE(link_downloaded_model(file, link));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloaded: " + file + "\nLinked: " + link + "\n");
    // The link must hold the very path that was passed in, not a relative or resolved form of it.
    EXPECT_EQ(fs::read_symlink(link), file);

    // an existing entry stays as it is (the name is there: success)
    testing::internal::CaptureStdout();
    // The name is taken by a working link, so it is left alone even though the new file is a
    // different one. The missing "Linked" line tells the two outcomes apart.
    EXPECT_TRUE(link_downloaded_model(home / "cache/other.gguf", link));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloaded: " + home / "cache/other.gguf" + "\n");
    EXPECT_EQ(fs::read_symlink(link), file);

    // a link whose file is gone is made again
    fs::remove(link);
    // A check that follows links finds nothing here, yet the name is taken, so creating the link
    // would fail unless the dead one is removed first.
    fs::create_symlink(home / "cache/gone.gguf", link);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(link_downloaded_model(file, link));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloaded: " + file + "\nLinked: " + link + "\n");
    EXPECT_EQ(fs::read_symlink(link), file);

    // a link that cannot be made leaves the cache path, says why and fails
    const std::string blocked = home / "blocked";
    // A regular file where a folder is needed: no directory can be made below it, so the failure
    // does not depend on the user's rights.
    write_text(blocked, "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The download itself has succeeded, so the cache path is still printed on standard output for
    // use, while the false result and the reason on standard error report the failed link.
    EXPECT_FALSE(link_downloaded_model(file, blocked + "/x.gguf"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Downloaded: " + file + "\nAvailable via HF cache: " + file + "\n");
    // The system's error text after the colon varies, so only the beginning of the message is
    // compared.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot link " + blocked + "/x.gguf: ", 0), 0u);
}
