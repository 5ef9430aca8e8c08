/*
 * Turns ranked document ids and byte budgets into the text placed before a conversation. The ids
 * are first widened through entity and dependency lookups, then split into code and experience
 * documents, whose texts are read through callbacks until a budget is reached. The finished
 * sections are joined in full or in a shortened form. Nothing is kept between calls; budgets, ids
 * and sections are handed from one function to the next by the caller.
 */
#include "augment_context.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "dependency_graph.h"
#include "ner.h"

namespace {

int32_t clamp_to_int32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Float to int32, truncated toward zero, saturating outside the range.
int32_t float_to_int32(float f) {
    // Written as a negation so that NaN, which fails every ordered comparison, also enters this
    // branch instead of reaching the cast, where it would be undefined.
    if (!(f > -2147483648.0f))
        return f != f ? 0 : INT32_MIN;
    if (f >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int32_t>(f);
}

// One set of seen ids guards every append; `room` counts what may still be added.
class id_list {
  public:
    void add_unbounded(int32_t id) {
        if (seen_.insert(id).second)
            ids_.push_back(id);
    }
    // False once the room is used up (the caller stops its current entity).
    bool add(int32_t id, int32_t & room) {
        // Room is tested before the duplicate check, so a full list ends the caller's loop even on
        // an id it already holds; a duplicate met while room remains costs nothing.
        if (room < 1)
            return false;
        if (seen_.insert(id).second) {
            ids_.push_back(id);
            --room;
        }
        return true;
    }
    // Ids added without a bound may push the size past max_context_ids; the room is then 0, not
    // negative.
    int32_t room() const { return std::max<int32_t>(0, max_context_ids - static_cast<int32_t>(ids_.size())); }
    std::vector<int32_t> take() { return std::move(ids_); }

  private:
    std::vector<int32_t>        ids_;
    std::unordered_set<int32_t> seen_;
};

void add_entity_files(id_list & list, const entity_store & store, const std::string & text, int32_t & room) {
    for (const int32_t id : lookup_entity_files(store, text))
        if (!list.add(id, room))
            return;
}

const std::vector<std::string> * doc_entities_of(const entity_store & store, int32_t id) {
    auto it = store.doc_entities.find(id);
    return it == store.doc_entities.end() ? nullptr : &it->second;
}

}  // namespace

augment_budgets augment_budgets_for(int32_t n_ctx, bool has_tools, int64_t n_messages) {
    // With n_ctx 8192, tools and 10 messages, raw is 8192 - 1224 - 1500 - 1500 = 3968 and total is
    // 13888, which gives experience 1388, NER 2083 and code 10417. The 64-bit sum keeps a large
    // message count from wrapping at 32 bits.
    const int64_t   raw   = static_cast<int64_t>(n_ctx) - 1224 - (has_tools ? 1500 : 0) - 150 * n_messages;
    const int32_t   base  = clamp_to_int32(std::max<int64_t>(raw, 512));
    const int64_t   total = float_to_int32(static_cast<float>(base) * 3.5f);
    augment_budgets b;
    b.experience = static_cast<int32_t>(std::min<int64_t>(total / 10, 5000));
    b.ner        = static_cast<int32_t>(total * 15 / 100);
    b.code       = static_cast<int32_t>(std::max<int64_t>(total - b.experience - b.ner, 500));
    return b;
}

std::vector<int32_t> retrieve_code_context(const std::string & query, const std::vector<int32_t> & top_ids,
                                           const entity_store & entities, const dependency_graph & deps,
                                           const ner_patterns & patterns) {
    id_list list;
    for (const int32_t id : top_ids)
        list.add_unbounded(id);

    // Twelve distinct ranked ids leave room for 38 more. The passes below draw on it in turn: the
    // query's entities first, then those of the hits, and the dependency neighbours get what is
    // left.
    int32_t room = list.room();
    for (const ner_entity & e : extract_entities(patterns, query))
        add_entity_files(list, entities, e.text, room);

    const size_t first_hits = std::min<size_t>(top_ids.size(), 10);
    for (size_t i = 0; i < first_hits && room >= 1; ++i) {
        if (const auto * texts = doc_entities_of(entities, top_ids[i]))
            for (const std::string & t : *texts)
                add_entity_files(list, entities, t, room);
    }

    room                        = list.room();
    const size_t neighbour_hits = std::min<size_t>(top_ids.size(), 5);
    for (size_t i = 0; i < neighbour_hits && room >= 1; ++i) {
        if (const auto * texts = doc_entities_of(entities, top_ids[i]))
            for (const std::string & t : *texts)
                for (const std::string & s : dependency_neighbours(deps, t))
                    add_entity_files(list, entities, s, room);
    }
    return list.take();
}

bool is_experience_label(const std::string & label) {
    return label.rfind("experience", 0) == 0;
}

void cut_ner_text(std::string & text, int32_t budget) {
    if (budget < 0)
        budget = 0;
    if (text.size() <= static_cast<size_t>(budget))
        return;
    text.resize(static_cast<size_t>(budget));
    const size_t nl = text.rfind('\n');
    // With budget 100, a last newline at 60 leaves 61 bytes; one at 30 would cost too much text,
    // so all 100 bytes stay and the last line is partial.
    if (nl != std::string::npos && nl > static_cast<size_t>(budget / 2))
        text.resize(nl + 1);
}

// A negative code budget is raised to 0 before the cast, since as size_t it would turn huge and
// select the largest window.
size_t ner_read_window(const augment_budgets & budgets) {
    return std::clamp(static_cast<size_t>(std::max(budgets.code, 0)), ner_window_min_bytes, ner_window_max_bytes);
}

augment_sections build_augment_sections(const std::vector<int32_t> & ids, const augment_budgets & budgets,
                                        const augment_readers & readers, const ner_patterns * patterns,
                                        const corpus_stop_fn & stop) {
    augment_sections s;
    const auto       stopped = [&stop, &s] { return s.stopped = s.stopped || (stop && stop()); };

    std::vector<int32_t> code_ids;
    std::vector<int32_t> experience_ids;
    for (const int32_t id : ids)
        (is_experience_label(readers.label(id)) ? experience_ids : code_ids).push_back(id);

    if (patterns && !code_ids.empty()) {
        // The analysis sees a prefix of each document, ended at a line end.
        const size_t        window = ner_read_window(budgets);
        const corpus_reader head   = [&readers, window](int32_t id) {
            std::string text = readers.text(id, window);
            // A text shorter than the document's size was cut by the window and loses its partial
            // last line; a document read whole keeps its last line even without a newline.
            if (text.size() < readers.size(id)) {
                const size_t nl = text.rfind('\n');
                if (nl != std::string::npos)
                    text.resize(nl + 1);
            }
            return text;
        };
        s.ner = build_ner_context(code_ids, *patterns, readers.label, head, stop);
        if (stopped())
            return s;
        cut_ner_text(s.ner, budgets.ner);
    }

    // The budgets count what the sections add, headers and names included;
    // the byte counts reported are the documents' texts. A text is read only
    // once its size shows that it fits.
    const auto piece_size = [](const std::string & header, size_t text_size) {
        // The 2 stands for the two newlines after the text: the header for "a.cpp" takes 15 bytes
        // with its newline, so a text of 100 bytes counts as 117.
        return static_cast<int64_t>(header.size() + text_size + 2);
    };
    int64_t                     code_used = 0;
    std::unordered_set<int32_t> emitted;
    for (const int32_t id : code_ids) {
        if (!emitted.insert(id).second)
            continue;
        if (stopped())
            return s;
        const size_t size = readers.size(id);
        if (size == 0)
            continue;
        const std::string header = "// File: " + readers.name(id) + "\n";
        if (static_cast<int64_t>(s.code.size()) + piece_size(header, size) > budgets.code)
            break;
        const std::string text = readers.text(id, size);
        if (text.empty())
            continue;
        s.code += header + text + "\n\n";
        code_used += static_cast<int64_t>(text.size());
    }
    // Set only once the loop is done: a stop inside it returns with code_bytes still 0 although
    // s.code may hold documents, so look at stopped before using the counts.
    s.code_bytes = static_cast<int32_t>(code_used);

    int64_t exp_used = 0;
    for (const int32_t id : experience_ids) {
        if (s.experiences >= max_experience_notes)
            break;
        if (stopped())
            return s;
        const size_t size = readers.size(id);
        if (size == 0)
            continue;
        const std::string header = "// Experience: " + readers.label(id) + "\n";
        if (static_cast<int64_t>(s.experience.size()) + piece_size(header, size) > budgets.experience)
            continue;
        const std::string text = readers.text(id, size);
        if (text.empty())
            continue;
        s.experience += header + text + "\n\n";
        exp_used += static_cast<int64_t>(text.size());
        ++s.experiences;
    }
    s.experience_bytes = static_cast<int32_t>(exp_used);
    return s;
}

std::string assemble_context(const augment_sections & s) {
    std::string out;
    if (!s.ner.empty())
        out += s.ner + "\n\n";
    out += s.code;
    if (!s.experience.empty())
        out += "\n--- Prior Experiences ---\n" + s.experience;
    return out;
}

std::string truncated_context(const augment_sections & s) {
    std::string out;
    if (!s.ner.empty())
        out += s.ner + "\n\n";
    // A section of 1200 bytes is halved to 600 and cut after the last newline within them, so its
    // final document may end part-way.
    if (s.code.size() > 1000) {
        std::string  half = s.code.substr(0, s.code.size() / 2);
        const size_t nl   = half.rfind('\n');
        if (nl != std::string::npos)
            half.resize(nl + 1);
        out += half;
    } else {
        out += s.code;
    }
    return out;
}

int64_t estimate_text_tokens(int64_t bytes) {
    // Halving first and adding the remainder rounds up (5 bytes give 3) without the overflow that
    // bytes + 1 could meet at the top of the range.
    return bytes <= 0 ? 0 : bytes / 2 + bytes % 2;
}
