// Entity extraction with the layer's fixed patterns, and the corpus-wide
// entity store.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pattern_engine.h"

// Entity kinds, equal to the index of the pattern that finds them.
using ner_tag = int32_t;
enum : ner_tag {
    ner_file_path     = 0,
    ner_function_call = 1,
    ner_camel_case    = 2,
    ner_error_name    = 3,
    ner_ticket_id     = 4,
    ner_constant      = 5,
};

struct ner_entity {
    std::string text;  // lower-cased
    ner_tag     tag;
};

// The 14 patterns of the layer: 0..5 find entities, 6..13 find imports.
class ner_patterns {
  public:
    static constexpr int count = 14;
    // The pattern texts (ECMAScript grammar), index = pattern number.
    static const std::array<const char *, count> texts;

    ner_patterns();  // compiles all 14; a failure is reported on stderr
    bool ok() const { return ok_; }

    // Calls on_match(const pattern_engine::match&) for each successive
    // non-overlapping match of pattern `i` in `text`, left to right, each
    // search starting where the previous match ended. Returns false when the
    // engine gave up part way (the matches found before are kept); the first
    // such case in the process is reported on stderr.
    template <class F>
    bool for_each_match(int i, std::string_view text, F && on_match) const;

  private:
    std::array<pattern_engine, count> engines_;
    bool                              ok_ = true;
    bool                              scan_failed(int i) const;  // reports once per process
};

// A copy with ASCII A-Z turned to a-z, every other byte unchanged.
std::string to_lower_copy(std::string_view s);

std::vector<ner_entity> extract_entities(const ner_patterns & patterns, const std::string & text);

struct entity_store {
    std::unordered_map<std::string, std::vector<int32_t>> entity_docs;     // text -> doc ids
    std::unordered_map<int32_t, std::vector<std::string>> doc_entities;    // doc id -> texts
    int32_t                                               n_entities = 0;  // distinct texts
};

void                 index_entities(entity_store & store, int32_t doc_id, const std::vector<ner_entity> & entities);
std::vector<int32_t> lookup_entity_files(const entity_store & store, const std::string & text);

template <class F>
bool ner_patterns::for_each_match(int i, std::string_view text, F && on_match) const {
    const pattern_engine & e = engines_[i];
    if (!e.ok())
        return false;
    pattern_engine::match m;
    size_t                pos = 0;
    while (pos <= text.size()) {
        const auto r = e.find(text, pos, m);
        if (r == pattern_engine::result::none)
            return true;
        if (r == pattern_engine::result::gave_up)
            return scan_failed(i);
        on_match(m);
        // None of the patterns matches the empty string; step past one anyway.
        pos = m.end[0] > m.begin[0] ? m.end[0] : m.end[0] + 1;
    }
    return true;
}
