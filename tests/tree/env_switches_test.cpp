// The table of environment switches: complete lines, the reference file
// written from it, and a line for every ORVEX_ name the sources read.
#include "env_switches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using vantrel_common::k_env_switches;

namespace {

std::string read_text(const fs::path & p) {
    std::ifstream     in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names of the ORVEX_ family that are no environment switch: a macro and an
// array bound of the extension layer, the MoE family enumerators, and two build
// options that messages name.
bool not_a_switch(const std::string & name) {
    return name == "ORVEX_SETTER" || name == "ORVEX_HW_MAX_DEVICES" || name.rfind("ORVEX_MOE_FAMILY_", 0) == 0 ||
           name == "ORVEX_FLASHINFER" || name == "ORVEX_OSTREL";
}

// Every ORVEX_ name in the programs' sources, scripts and build files, with
// one file that has it. The table's own files are left out.
std::map<std::string, std::string> names_in_sources() {
    const fs::path                     root(VANTREL_SOURCE_DIR);
    const std::regex                   word("ORVEX_[A-Z0-9_]*[A-Z0-9]");
    std::map<std::string, std::string> found;
    auto                               scan = [&](const fs::path & file) {
        const std::string text = read_text(file);
        for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
            found.emplace(it->str(), fs::relative(file, root).string());
        }
    };
    scan(root / "CMakeLists.txt");
    for (const char * dir : { "tools", "ext", "include", "scripts", "bench", "cmake" }) {
        if (!fs::is_directory(root / dir)) {
            continue;
        }
        for (const auto & e : fs::recursive_directory_iterator(root / dir)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.rfind("env_switches.", 0) != 0 && e.file_size() < (4u << 20)) {
                scan(e.path());
            }
        }
    }
    return found;
}

TEST(EnvSwitches, EveryLineIsComplete) {
    std::set<std::string> names;
    std::set<std::string> groups_done;
    std::string           group;
    for (const auto & s : k_env_switches) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(std::string(s.name).rfind("ORVEX_", 0), 0u);
        EXPECT_TRUE(names.insert(s.name).second) << "a second line";
        for (const char * field : { s.group, s.dflt, s.what }) {
            EXPECT_GT(std::strlen(field), 0u);
            EXPECT_EQ(std::strchr(field, '|'), nullptr) << "'|' would split the reference file's table row";
            EXPECT_EQ(std::strchr(field, '\n'), nullptr);
        }
        if (group != s.group) {
            EXPECT_TRUE(groups_done.insert(s.group).second) << "the lines of group " << s.group << " are apart";
            group = s.group;
        }
    }
}

TEST(EnvSwitches, ReferenceFileIsTheTable) {
    const fs::path    doc  = fs::path(VANTREL_SOURCE_DIR) / "docs" / "environment.md";
    const std::string want = vantrel_common::env_switches_markdown();
    if (read_text(doc) != want) {
        const fs::path fresh = fs::path(VANTREL_BUILD_DIR) / "environment.md";
        std::ofstream(fresh, std::ios::binary) << want;
        FAIL() << doc.string() << " is not what tools/common/env_switches.h writes; after changing the table run\n"
               << "  cp " << fresh.string() << " " << doc.string();
    }
}

TEST(EnvSwitches, EveryNameInTheSourcesHasItsLine) {
    const std::map<std::string, std::string> found = names_in_sources();
    std::set<std::string>                    table;
    for (const auto & s : k_env_switches) {
        table.insert(s.name);
    }
    for (const auto & [name, file] : found) {
        if (!not_a_switch(name)) {
            EXPECT_EQ(table.count(name), 1u)
                << name << " (in " << file << ") has no line in tools/common/env_switches.h";
        }
    }
    for (const std::string & name : table) {
        EXPECT_EQ(found.count(name), 1u) << name << " has a line in tools/common/env_switches.h but no source uses it";
    }
}

}  // namespace
