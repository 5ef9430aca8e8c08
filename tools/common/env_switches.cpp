/*
 * Renders the switch table as the Markdown reference text, a fixed introduction followed by one
 * table per group, in the order of the lines.
 */
#include "env_switches.h"

#include <cstring>

namespace vantrel_common {

std::string env_switches_markdown() {
    std::string out =
        "# Environment switches\n"
        "\n"
        "Written from tools/common/env_switches.h (the test EnvSwitches.ReferenceFileIsTheTable keeps the two\n"
        "equal). vantrel-serve reads these switches, most of them once at start-up or at first use; pelloq\n"
        "reads only ORVEX_ADAPT_THREADS. The start-up log names the switch behind a behaviour (\"ORVEX_X=0\n"
        "disables\"); look it up here.\n"
        "\n"
        "In the defaults and descriptions: *set* means present with any value (also empty or 0); *non-zero*\n"
        "means present and its integer value is not 0; *on unless 0* means unset or non-zero. Numbers read like\n"
        "atoi/atof: text that is not a number reads as 0.\n";
    const char * group = "";
    // A heading is written whenever the group differs from the previous line's, so a group's lines
    // must be adjacent: A, A, B, A would give A two tables.
    for (const env_switch & s : k_env_switches) {
        if (std::strcmp(s.group, group) != 0) {
            group = s.group;
            out += std::string("\n## ") + group + "\n\n| Switch | Default | What it does |\n| --- | --- | --- |\n";
        }
        // Fields go in unescaped; a '|' or line break in one would split the row.
        out += std::string("| `") + s.name + "` | " + s.dflt + " | " + s.what + " |\n";
    }
    return out;
}

}  // namespace vantrel_common
