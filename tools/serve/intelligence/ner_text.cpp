#include "ner_text.h"

#include <set>
#include <tuple>
#include <unordered_map>

#include "dependency_graph.h"
#include "intel_util.h"
#include "ner.h"

namespace {

// A label's text and its entities, as read for this analysis. A label read
// twice keeps the later text.
struct labelled_doc {
  std::string text;
  std::vector<ner_entity> entities;
};

// The lower-cased stem of a label: the file name after the last slash or
// backslash, up to its last dot.
std::string label_stem(const std::string& label) {
  const size_t slash = label.find_last_of("/\\");
  std::string base = slash == std::string::npos ? label : label.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return to_lower_copy(base);
}

}  // namespace

std::string build_ner_context(const std::vector<int32_t>& code_ids, const ner_patterns& patterns,
                              const corpus_reader& label_of, const corpus_reader& text_of) {
  std::vector<std::string> labels;
  std::unordered_map<std::string, labelled_doc> docs;
  ner_class_map classes;
  std::unordered_map<std::string, size_t> class_at;  // label -> position in classes
  for (const int32_t id : code_ids) {
    std::string label = label_of(id);
    if (label.empty()) continue;
    labels.push_back(label);
    labelled_doc& d = docs[label];
    d.text = text_of(id);
    d.entities = extract_entities(patterns, d.text);
    for (const ner_entity& e : d.entities) {
      if (e.tag != ner_camel_case) continue;
      auto [it, added] = class_at.try_emplace(label, classes.size());
      if (added) classes.emplace_back(label, std::vector<std::string>());
      classes[it->second].second.push_back(e.text);
    }
  }
  if (labels.empty()) return "";

  std::unordered_map<std::string, std::string> stems;  // stem -> the last label with it
  for (const std::string& label : labels) {
    std::string stem = label_stem(label);
    if (stem.size() >= 2) stems[std::move(stem)] = label;
  }

  std::vector<ner_link> links;
  for (const std::string& from : labels) {
    const labelled_doc& d = docs.at(from);
    // Imports: any piece of an imported name that is the stem of another file.
    for (const std::string& dep : extract_code_dependencies(patterns, d.text)) {
      const std::string lower = to_lower_copy(dep);
      size_t start = 0;
      while (start <= lower.size()) {
        size_t end = lower.find_first_of("./\\", start);
        if (end == std::string::npos) end = lower.size();
        if (end - start >= 2) {
          auto it = stems.find(lower.substr(start, end - start));
          if (it != stems.end() && it->second != from) links.push_back(ner_link{from, it->second, 0, ""});
        }
        start = end + 1;
      }
    }
    // Calls: the first other file whose text holds the called name.
    for (const ner_entity& e : d.entities) {
      if (e.tag != ner_function_call) continue;
      for (const std::string& other : labels) {
        if (other == from) continue;
        if (docs.at(other).text.find(e.text) != std::string::npos) {
          links.push_back(ner_link{from, other, 3, e.text});
          break;
        }
      }
    }
  }
  return format_ner_analysis(links, labels, classes);
}

std::string format_ner_analysis(const std::vector<ner_link>& links, const std::vector<std::string>& labels,
                                const ner_class_map& classes) {
  // Files that call each other both ways lose every link between them.
  std::set<std::pair<std::string, std::string>> calls;
  for (const ner_link& l : links)
    if (l.kind == 3) calls.emplace(l.from, l.to);
  auto mutual = [&](const std::string& a, const std::string& b) {
    return calls.count({a, b}) && calls.count({b, a});
  };
  std::vector<const ner_link*> kept;
  kept.reserve(links.size());
  for (const ner_link& l : links)
    if (!mutual(l.from, l.to)) kept.push_back(&l);

  std::string out = "[NER Analysis]\n";
  std::set<std::pair<std::string, std::string>> import_pairs;
  for (const ner_link* l : kept) {
    if (l->kind > 2 || !import_pairs.emplace(l->from, l->to).second) continue;
    if (import_pairs.size() == 1) out += "Import dependencies detected:\n";
    out += "  " + l->from + " imports from " + l->to + "\n";
  }
  std::set<std::tuple<std::string, std::string, std::string>> call_lines;
  for (const ner_link* l : kept) {
    if (l->kind != 3 || !call_lines.emplace(l->from, l->to, l->detail).second) continue;
    if (call_lines.size() == 1) out += "Cross-file function calls detected:\n";
    out += "  " + l->from + " calls " + l->detail + "() defined in " + l->to + "\n";
  }
  for (const auto& [label, names] : classes) {
    if (names.empty()) continue;
    out += "Classes in " + label + ": ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += names[i];
    }
    out += "\n";
  }
  std::set<std::string> linked;
  for (const ner_link* l : kept) {
    linked.insert(l->from);
    linked.insert(l->to);
  }
  for (const std::string& label : labels)
    if (!linked.count(label)) out += "  " + label + ": (no dependencies detected, include in chain)\n";
  return out;
}
