#include "ner.h"

#include <atomic>
#include <cstdio>
#include <unordered_set>

#include "intel_util.h"

const std::array<const char *, ner_patterns::count> ner_patterns::texts = {
    R"re([\w/\\]+\.\w{1,4})re",
    R"re((\w{2,})\s*\()re",
    R"re(\b[A-Z][a-z]+(?:[A-Z][a-z]+)+\b)re",
    R"re([A-Z_]{2,}_\d+|\w+Exception|\w+Error)re",
    R"re((?:P[0-3]|JIRA|BUG|ISSUE|TICKET)[-_]\d+)re",
    R"re(\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b)re",
    R"re((?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))re",
    R"re((?:require\s*\(\s*['"]([^'"]+)['"]|from\s+['"]([^'"]+)['"]))re",
    R"re(\buse\s+([\w\\]+)\s*;)re",
    R"re((?:require_once|include_once|require|include)\s*\(?\s*['"]([^'"$]+\.php)['"]\s*\)?)re",
    R"re((?:require_once|include_once|require|include)\s*\(?\s*__DIR__\s*\.\s*['"]([^'"$]+\.php)['"]\s*\)?)re",
    R"re((?:require_once|include_once|require|include)\s*\(?\s*dirname\s*\([^)]+\)\s*\.\s*['"]([^'"$]+\.php)['"]\s*\)?)re",
    R"re(#include\s*[<"]([^>"]+)[>"])re",
    R"re((?:import|using)\s+([\w.]+)\s*;)re",
};

namespace {

// What the engine runs. Five patterns are given an equivalent form that
// keeps the work linear in the text's length; under the iteration above
// (each search starting where the last match ended) they find exactly the
// same matches as the texts above:
//  0, 1, 3: a match of a leading greedy run can only begin where that run
//     begins (or where the search begins, \G): starting one byte later
//     gives the same or no match, so those starts are not tried. Without
//     this a 1 MB word costs O(n^2).
//  11: once "dirname(...)" has been read up to its ')', every start before
//     that ')' would reach the same ')' and fail the same way: (*SKIP)
//     resumes the search after it.
//  12: when no '>' or '"' follows, no later start can match either:
//     (*COMMIT)(*FAIL) ends the search.
const std::array<const char *, ner_patterns::count> k_engine_texts = {
    R"re((?:\G|(?<![\w/\\]))[\w/\\]+\.\w{1,4})re",
    R"re((?:\G|(?<!\w))(\w{2,})\s*\()re",
    ner_patterns::texts[2],
    R"re((?:\G|(?<![A-Z_]))[A-Z_]{2,}_\d+|(?:\G|(?<!\w))(?:\w+Exception|\w+Error))re",
    ner_patterns::texts[4],
    ner_patterns::texts[5],
    ner_patterns::texts[6],
    ner_patterns::texts[7],
    ner_patterns::texts[8],
    ner_patterns::texts[9],
    ner_patterns::texts[10],
    R"re((?:require_once|include_once|require|include)\s*\(?\s*dirname\s*\([^)]+\)(*SKIP)\s*\.\s*['"]([^'"$]+\.php)['"]\s*\)?)re",
    R"re(#include\s*[<"]([^>"]+)(?:[>"]|\z(*COMMIT)(*FAIL)))re",
    ner_patterns::texts[13],
};

std::atomic_flag g_scan_warned = ATOMIC_FLAG_INIT;

}  // namespace

ner_patterns::ner_patterns() {
    for (int i = 0; i < count; ++i) {
        std::string err;
        if (!engines_[i].compile(k_engine_texts[i], err)) {
            ok_ = false;
            std::fprintf(stderr, "[intel] pattern %d does not compile: %s\n", i, err.c_str());
        }
    }
}

bool ner_patterns::scan_failed(int i) const {
    if (!g_scan_warned.test_and_set()) {
        std::fprintf(stderr,
                     "[intel] pattern %d reached its matching limit on a text; its further matches in "
                     "that text are skipped. Warned once per process.\n",
                     i);
    }
    return false;
}

std::string to_lower_copy(std::string_view s) {
    std::string out(s);
    for (char & c : out)
        c = intel_detail::ascii_to_lower(c);
    return out;
}

namespace {

void extract_regex_matches(const ner_patterns & patterns, int pattern, ner_tag tag, int group, std::string_view text,
                           std::vector<ner_entity> & out) {
    patterns.for_each_match(pattern, text, [&](const pattern_engine::match & m) {
        if (!m.took_part(group) || m.end[group] - m.begin[group] < 2)
            return;
        out.push_back(ner_entity{ to_lower_copy(m.group(text, group)), tag });
    });
}

void dedupe_entities(std::vector<ner_entity> & entities) {
    std::unordered_set<std::string> seen;
    std::vector<ner_entity>         kept;
    kept.reserve(entities.size());
    for (auto & e : entities) {
        std::string key = e.text + ":" + std::to_string(e.tag);
        if (seen.insert(std::move(key)).second)
            kept.push_back(std::move(e));
    }
    entities.swap(kept);
}

}  // namespace

std::vector<ner_entity> extract_entities(const ner_patterns & patterns, const std::string & text) {
    std::vector<ner_entity> out;
    out.reserve(32);
    for (int k = 0; k <= ner_constant; ++k)
        extract_regex_matches(patterns, k, k, k == ner_function_call ? 1 : 0, text, out);
    dedupe_entities(out);
    return out;
}

void index_entities(entity_store & store, int32_t doc_id, const std::vector<ner_entity> & entities) {
    for (const ner_entity & e : entities) {
        auto [it, inserted] = store.entity_docs.try_emplace(e.text);
        if (inserted)
            ++store.n_entities;
        it->second.push_back(doc_id);
        store.doc_entities[doc_id].push_back(e.text);
    }
}

std::vector<int32_t> lookup_entity_files(const entity_store & store, const std::string & text) {
    auto it = store.entity_docs.find(to_lower_copy(text));
    if (it == store.entity_docs.end())
        return {};
    return it->second;
}
