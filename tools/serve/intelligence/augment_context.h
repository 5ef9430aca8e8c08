// The retrieved context that chat augmentation puts in front of a
// conversation, without the request's JSON: the byte budgets, the widening of
// the ranked ids through entities and dependencies, the NER, code and
// experience sections, the token estimate and the truncated form. The
// documents are reached only through the readers, so all of it runs on
// in-memory texts. Whether a form fits the request's context is measured by
// the caller, in tokens.
//
// What a request costs is sized by its budgets, never by the documents it
// retrieves: a document's size is asked before its text, a text is read only
// when it fits its section, and the NER analysis reads a bounded prefix of
// each code document (ner_read_window). A retrieved log of gigabytes costs no
// more than a small file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ner_text.h"

struct entity_store;
struct dependency_graph;
class ner_patterns;

// Byte budgets of one request.
struct augment_budgets {
    int32_t code       = 0;
    int32_t ner        = 0;
    int32_t experience = 0;
};

// Notes taken from the experience documents at most.
inline constexpr int32_t max_experience_notes = 3;
// Ids the widened list holds at most.
inline constexpr int32_t max_context_ids = 50;

// raw = n_ctx - 1224 - (tools ? 1500 : 0) - 150 * messages; total =
// max(raw, 512) * 3.5; experience min(total / 10, 5000), NER 15% of total,
// code the rest (at least 500).
augment_budgets augment_budgets_for(int32_t n_ctx, bool has_tools, int64_t n_messages);

// The ranked ids widened by the query's entities, the entities of the first
// ten hits and the dependency neighbours of the first five, unique, in
// first-seen order, at most max_context_ids (given top_ids of at most that).
std::vector<int32_t> retrieve_code_context(const std::string & query, const std::vector<int32_t> & top_ids,
                                           const entity_store & entities, const dependency_graph & deps,
                                           const ner_patterns & patterns);

// A label beginning with "experience" marks an experience note (case-sensitive).
bool is_experience_label(const std::string & label);

// How the documents are read; each call takes what lock it needs.
struct augment_readers {
    corpus_reader                                            label;  // the document's label
    corpus_reader                                            name;   // its name (the "// File: " header)
    std::function<size_t(int32_t id)>                        size;   // bytes of its text (0 when unknown)
    std::function<std::string(int32_t id, size_t max_bytes)> text;   // its first max_bytes bytes of text
};

// The prefix of each code document that the NER analysis reads: the code
// budget (what of one document can reach the prompt), at least
// ner_window_min_bytes so that the imports and names at the head of an
// ordinary source file are always seen, at most ner_window_max_bytes. A
// window that ends inside a line is cut back to after its last newline.
inline constexpr size_t ner_window_min_bytes = size_t{ 32 } << 10;
inline constexpr size_t ner_window_max_bytes = size_t{ 1 } << 20;
size_t                  ner_read_window(const augment_budgets & budgets);

// The three sections and what they used.
struct augment_sections {
    std::string ner;         // the NER text cut to its budget
    std::string code;        // "// File: " sections
    std::string experience;  // "// Experience: " sections
    int32_t     code_bytes       = 0;
    int32_t     experience_bytes = 0;
    int32_t     experiences      = 0;
    bool        stopped          = false;  // `stop` said stop: the sections are incomplete
};

// Splits `ids` into code and experience documents and fills the sections.
// The code and experience budgets bound what each section adds, its "// File:
// NAME" and "// Experience: LABEL" headers and separators included: the code
// section ends at the first document that does not fit, an experience note
// that does not fit is passed over; either is known from the document's size,
// before its text is read. `patterns` null: no NER text. `stop` is asked
// before each document; when it says stop, the result has `stopped` set.
augment_sections build_augment_sections(const std::vector<int32_t> & ids, const augment_budgets & budgets,
                                        const augment_readers & readers, const ner_patterns * patterns,
                                        const corpus_stop_fn & stop = {});

// NER text, code section and, when any note was taken, the experiences.
std::string assemble_context(const augment_sections & s);

// The NER text and a code section longer than 1000 bytes cut to half (back to
// after its last newline); the experiences are left out.
std::string truncated_context(const augment_sections & s);

// Cuts a NER text to `budget` bytes, then back to after its last newline when
// that lies beyond half the budget.
void cut_ner_text(std::string & text, int32_t budget);

// Tokens of text estimated from its bytes where no tokenizer is at hand: one
// token for every 2 bytes, rounded up. Code, paths and odd names take far
// more tokens a byte than prose; this stays above what real tokenizers give
// for them.
int64_t estimate_text_tokens(int64_t bytes);
