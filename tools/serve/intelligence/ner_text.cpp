#include "ner_text.h"

#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "dependency_graph.h"
#include "ner.h"

namespace {

// A quick test for "this text cannot hold that name": every pair of bytes of
// the text (exactly) and a hash of every three bytes (as a bit set). A name
// occurs in the text only if all its pairs and triples do, so one missing
// settles it without a search; otherwise the text is searched. This keeps the
// call-link search (every call name against every other text) from scanning
// texts that do not hold the name.
class substring_filter {
  public:
    explicit substring_filter(std::string_view text) : pairs_(k_words, 0), triples_(k_words, 0) {
        const auto * b = reinterpret_cast<const unsigned char *>(text.data());
        for (size_t i = 0; i + 1 < text.size(); ++i)
            set(pairs_, pair_of(b + i));
        for (size_t i = 0; i + 2 < text.size(); ++i)
            set(triples_, triple_of(b + i));
    }

    bool may_hold(std::string_view name) const {
        const auto * b = reinterpret_cast<const unsigned char *>(name.data());
        for (size_t i = 0; i + 1 < name.size(); ++i)
            if (!get(pairs_, pair_of(b + i)))
                return false;
        for (size_t i = 0; i + 2 < name.size(); ++i)
            if (!get(triples_, triple_of(b + i)))
                return false;
        return true;
    }

  private:
    static constexpr size_t k_words = 65536 / 64;
    static uint32_t         pair_of(const unsigned char * p) { return p[0] | (uint32_t(p[1]) << 8); }
    static uint32_t         triple_of(const unsigned char * p) {
                return ((p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16)) * 0x9E3779B1u) >> 16;
    }
    static void set(std::vector<uint64_t> & bits, uint32_t i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
    static bool get(const std::vector<uint64_t> & bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

    std::vector<uint64_t> pairs_;
    std::vector<uint64_t> triples_;
};

// A label's text and its entities, as read for this analysis. A label read
// twice keeps the later text.
struct labelled_doc {
    std::string                       text;
    std::vector<ner_entity>           entities;
    std::unique_ptr<substring_filter> filter;  // made when a name is first searched in the text

    // The text holds `name` as a byte substring.
    bool holds(const std::string & name) {
        if (!filter)
            filter = std::make_unique<substring_filter>(text);
        return filter->may_hold(name) && text.find(name) != std::string::npos;
    }
};

// The lower-cased stem of a label: the file name after the last slash or
// backslash, up to its last dot.
std::string label_stem(const std::string & label) {
    const size_t slash = label.find_last_of("/\\");
    std::string  base  = slash == std::string::npos ? label : label.substr(slash + 1);
    const size_t dot   = base.rfind('.');
    if (dot != std::string::npos)
        base.resize(dot);
    return to_lower_copy(base);
}

}  // namespace

std::string build_ner_context(const std::vector<int32_t> & code_ids, const ner_patterns & patterns,
                              const corpus_reader & label_of, const corpus_reader & text_of,
                              const corpus_stop_fn & stop) {
    const auto                                    stopped = [&stop] { return stop && stop(); };
    std::vector<std::string>                      labels;
    std::unordered_map<std::string, labelled_doc> docs;
    ner_class_map                                 classes;
    std::unordered_map<std::string, size_t>       class_at;  // label -> position in classes
    for (const int32_t id : code_ids) {
        if (stopped())
            return "";
        std::string label = label_of(id);
        if (label.empty())
            continue;
        labels.push_back(label);
        labelled_doc & d = docs[label];
        d.text           = text_of(id);
        d.filter.reset();
        d.entities = extract_entities(patterns, d.text);
        for (const ner_entity & e : d.entities) {
            if (e.tag != ner_camel_case)
                continue;
            auto [it, added] = class_at.try_emplace(label, classes.size());
            if (added)
                classes.emplace_back(label, std::vector<std::string>());
            classes[it->second].second.push_back(e.text);
        }
    }
    if (labels.empty())
        return "";

    std::unordered_map<std::string, std::string> stems;  // stem -> the last label with it
    for (const std::string & label : labels) {
        std::string stem = label_stem(label);
        if (stem.size() >= 2)
            stems[std::move(stem)] = label;
    }

    std::vector<ner_link> links;
    for (const std::string & from : labels) {
        if (stopped())
            return "";
        labelled_doc & d = docs.at(from);
        // Imports: any piece of an imported name that is the stem of another file.
        for (const std::string & dep : extract_code_dependencies(patterns, d.text)) {
            const std::string lower = to_lower_copy(dep);
            size_t            start = 0;
            while (start <= lower.size()) {
                size_t end = lower.find_first_of("./\\", start);
                if (end == std::string::npos)
                    end = lower.size();
                if (end - start >= 2) {
                    auto it = stems.find(lower.substr(start, end - start));
                    if (it != stems.end() && it->second != from)
                        links.push_back(ner_link{ from, it->second, 0, "" });
                }
                start = end + 1;
            }
        }
        // Calls: the first other file whose text holds the called name.
        for (const ner_entity & e : d.entities) {
            if (e.tag != ner_function_call)
                continue;
            for (const std::string & other : labels) {
                if (other == from)
                    continue;
                if (docs.at(other).holds(e.text)) {
                    links.push_back(ner_link{ from, other, 3, e.text });
                    break;
                }
            }
        }
    }
    return format_ner_analysis(links, labels, classes);
}

std::string format_ner_analysis(const std::vector<ner_link> & links, const std::vector<std::string> & labels,
                                const ner_class_map & classes) {
    // Files that call each other both ways lose every link between them.
    std::set<std::pair<std::string, std::string>> calls;
    for (const ner_link & l : links)
        if (l.kind == 3)
            calls.emplace(l.from, l.to);
    auto mutual = [&](const std::string & a, const std::string & b) {
        return calls.count({ a, b }) && calls.count({ b, a });
    };
    std::vector<const ner_link *> kept;
    kept.reserve(links.size());
    for (const ner_link & l : links)
        if (!mutual(l.from, l.to))
            kept.push_back(&l);

    std::string                                   out = "[NER Analysis]\n";
    std::set<std::pair<std::string, std::string>> import_pairs;
    for (const ner_link * l : kept) {
        if (l->kind > 2 || !import_pairs.emplace(l->from, l->to).second)
            continue;
        if (import_pairs.size() == 1)
            out += "Import dependencies detected:\n";
        out += "  " + l->from + " imports from " + l->to + "\n";
    }
    std::set<std::tuple<std::string, std::string, std::string>> call_lines;
    for (const ner_link * l : kept) {
        if (l->kind != 3 || !call_lines.emplace(l->from, l->to, l->detail).second)
            continue;
        if (call_lines.size() == 1)
            out += "Cross-file function calls detected:\n";
        out += "  " + l->from + " calls " + l->detail + "() defined in " + l->to + "\n";
    }
    for (const auto & [label, names] : classes) {
        if (names.empty())
            continue;
        out += "Classes in " + label + ": ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i)
                out += ", ";
            out += names[i];
        }
        out += "\n";
    }
    std::set<std::string> linked;
    for (const ner_link * l : kept) {
        linked.insert(l->from);
        linked.insert(l->to);
    }
    for (const std::string & label : labels)
        if (!linked.count(label))
            out += "  " + label + ": (no dependencies detected, include in chain)\n";
    return out;
}
