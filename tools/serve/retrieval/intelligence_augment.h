// What the chat route asks of the intelligence layer: the retrieval
// augmentation of a chat request, the log line after a proxied answer, and
// the start-up step that makes the layer's record and loads the corpus.
#pragma once

#include "corpus_loader.h"
#include "ner_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quellix {

// How augmentation tells whether a request still fits its context with the
// retrieved context in it.
struct augment_fit {
    // Tokens one request has for its prompt and its answer; 0 or less: the
    // layer's own n_ctx (the -c value).
    int32_t n_ctx = 0;
    // Tokens of the prompt `request` renders to, or at least that many when
    // a lower bound already shows it cannot fit n_ctx; a negative count when
    // it cannot be told (images, a template that refuses the request). Empty:
    // estimated from the bytes of the request's text (estimate_text_tokens,
    // and 8 tokens a message for its role markers).
    std::function<int64_t(const nlohmann::ordered_json & request)> prompt_tokens;
};

// Room kept for the answer: a quarter of the context, or the request's
// "max_tokens" (else "max_completion_tokens") when that is a positive whole
// number below it.
int32_t augment_answer_room(const nlohmann::ordered_json & request, int32_t n_ctx);

// Inserts one system message with retrieved corpus context at the front of
// the request's "messages", for the text of the latest user message whose
// content is a string. Leaves the request as it was when no corpus is loaded,
// there is no query, nothing is retrieved or the context is empty.
//
// A request that fits its context without augmentation is never refused
// because of it: the prompt with the context is measured in tokens (`fit`)
// against the context less the answer's room, and when it does not fit the
// context is cut to its truncated form and, when that does not fit either
// (or the prompt cannot be measured), left out; one "[intel] context ..."
// line says so. A message the query walk meets that is not an object, or a
// "role" that is not a string, throws nlohmann's type_error (the request is
// then unchanged).
//
// The work is sized by the context's budgets, not by the retrieved documents
// (see augment_context.h). `stop` (may be empty) is asked after ranking and
// before each document is read; when it says stop, the request is left as it
// was, without a line: the caller then answers for a client that left (or a
// stopping server) instead of sending the request on.
void intelligence_augment(const intelligence_ctx & ctx, nlohmann::ordered_json & request, const augment_fit & fit = {},
                          const corpus_stop_fn & stop = {});

}  // namespace quellix

// Writes "[intel] post: finish=... tokens=..." for a proxied answer or stream
// summary whose "choices" is not empty. Never throws: members of unexpected
// types are read as absent ("unknown", 0), a non-string finish reason is
// written as its JSON text.
void intelligence_post(const intelligence_ctx & ctx, const nlohmann::ordered_json & request,
                       const nlohmann::ordered_json & response) noexcept;

// The start-up step: the layer's record for this run, `ctx` (per-slot context
// size, both flags on), and the corpus loaded into it when a folder is given.
// Main owns the record for the run and hands the chat route its augmentation
// when corpus_loaded.
void setup_intelligence(intelligence_ctx & ctx, int32_t ctx_per_slot, const std::optional<std::string> & corpus_dir);

// True when the record holds an index with at least one document.
bool corpus_loaded(const intelligence_ctx * ctx);
