// The "[NER Analysis]" text: for the code documents retrieved for one chat
// request, which file imports which, which file calls a function another
// file's text holds, the CamelCase names of each file, and the files without
// any link. It opens the system message that augmentation inserts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class ner_patterns;

// Reads one document by id: its label or its text ("" when unknown).
using corpus_reader = std::function<std::string(int32_t id)>;

// Asked between documents during work for one request; true stops the work
// (the client left, the server stops). Empty: never.
using corpus_stop_fn = std::function<bool()>;

// One relation between two documents.
struct ner_link {
    std::string from;      // label of the depending document
    std::string to;        // label of the document depended on
    int32_t     kind = 0;  // 0 import, 3 function call (import lines take every kind up to 2)
    std::string detail;    // the called name (lower-case) for a call, else empty
};

// Per label, the lower-cased CamelCase names of its text in extraction order;
// entries in the order of their first appearance.
using ner_class_map = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The analysis of the code documents `code_ids` (their order decides the
// order of every line); "" when none of them has a label. The texts are what
// `text_of` gives, so the caller decides how much of a long document is read.
// `stop` is asked before each document is read and before each one's links
// are looked for; when it says stop, the result is "".
std::string build_ner_context(const std::vector<int32_t> & code_ids, const ner_patterns & patterns,
                              const corpus_reader & label_of, const corpus_reader & text_of,
                              const corpus_stop_fn & stop = {});

// The analysis lines for collected links, labels and class names.
std::string format_ner_analysis(const std::vector<ner_link> & links, const std::vector<std::string> & labels,
                                const ner_class_map & classes);
