/*
 * Finds the names a source text imports and keeps them in a graph readable in both directions.
 * Extraction runs the import patterns one after another and yields lower-cased names. Registration
 * files those names under the document and the document under each name, and the neighbour lookup
 * reads both maps with one lower-cased key.
 */
#include "dependency_graph.h"

#include <unordered_set>

namespace {

struct import_step {
    int  pattern;
    int  group;           // the sub-match taken
    int  fallback_group;  // taken when `group` did not take part, 0 = none
    bool strip_relative;  // drop leading '.' and '/'
};

// The order in which the patterns run (not their index order).
const import_step k_steps[] = {
    { 6, 1, 2, false }, { 7, 1, 2, false }, { 13, 1, 0, false }, { 12, 1, 0, false },
    { 8, 1, 0, false }, { 9, 1, 0, false }, { 10, 1, 0, true },  { 11, 1, 0, true },
};

}  // namespace

std::vector<std::string> extract_code_dependencies(const ner_patterns & patterns, const std::string & text) {
    std::vector<std::string> out;
    const std::string_view   t(text);
    // Results are grouped by pattern, not by position in the text, and repeats stay: `import
    // java.util.List;` matches patterns 6 and 13 and is listed twice.
    for (const import_step & s : k_steps) {
        patterns.for_each_match(s.pattern, t, [&](const pattern_engine::match & m) {
            int g = s.group;
            if (!m.took_part(g) && s.fallback_group)
                g = s.fallback_group;
            if (!m.took_part(g))
                return;
            std::string_view name = m.group(t, g);
            // For example, `__DIR__ . '/../lib/db.php'` captures "/../lib/db.php" and yields
            // "lib/db.php".
            if (s.strip_relative)
                while (!name.empty() && (name.front() == '.' || name.front() == '/'))
                    name.remove_prefix(1);
            if (name.empty())
                return;
            out.push_back(to_lower_copy(name));
        });
    }
    return out;
}

void register_imports(dependency_graph & graph, const std::string & doc_name, const std::vector<std::string> & deps) {
    const std::string file = to_lower_copy(doc_name);
    for (const std::string & d : deps) {
        // `d` is stored as given, so it must already be lower-case for the neighbour lookup to
        // find it.
        graph.imports[file].push_back(d);
        graph.importers[d].push_back(file);
    }
}

std::vector<std::string> dependency_neighbours(const dependency_graph & graph, const std::string & key) {
    const std::string               k = to_lower_copy(key);
    std::vector<std::string>        out;
    std::unordered_set<std::string> seen;
    for (const auto * map : { &graph.imports, &graph.importers }) {
        auto it = map->find(k);
        if (it == map->end())
            continue;
        for (const std::string & s : it->second)
            if (seen.insert(s).second)
                out.push_back(s);
    }
    return out;
}
