// Code dependencies: the names a text imports (Python, JavaScript, Java/C#,
// C/C++, PHP), and the corpus-wide graph between documents and those names.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ner.h"

struct dependency_graph {
    // lower-cased document name -> the names it imports (order kept, repeats kept)
    std::unordered_map<std::string, std::vector<std::string>> imports;
    // imported name -> lower-cased names of the documents importing it
    std::unordered_map<std::string, std::vector<std::string>> importers;
};

std::vector<std::string> extract_code_dependencies(const ner_patterns & patterns, const std::string & text);

void register_imports(dependency_graph & graph, const std::string & doc_name, const std::vector<std::string> & deps);

// The names one step from `key` (lower-cased): what document `key` imports,
// together with the documents that import `key`. Distinct strings, in the
// order first met (imports first, then importers).
std::vector<std::string> dependency_neighbours(const dependency_graph & graph, const std::string & key);
