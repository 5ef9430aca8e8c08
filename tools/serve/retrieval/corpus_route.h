// POST "/api/corpus/query": the best-ranked corpus documents for a query,
// whole or as a window around the first hit. Answers on every backend kind;
// changes nothing in the index. The handler reads the layer's record through
// the app main built.
#pragma once

#include "corpus_loader.h"
#include "span_finder.h"

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// The request's members after reading and clamping.
struct corpus_query_request {
    std::string query;
    int32_t     k          = 50;
    bool        span       = false;
    bool        union_     = false;  // "union"
    int32_t     span_chars = 330;
};

// Reads "query", "k", "span", "union", "span_chars" in that order with their
// defaults; reading stops at the first failure (a body that is not a JSON
// object, a member of the wrong type), leaving that member and the later ones
// at their defaults. Then clamps "k" to 1..1000 and "span_chars" to 32..4096.
corpus_query_request read_corpus_query(const std::string & body);

// The window of span mode: where the first hit of a query word of at least
// three bytes lies (ASCII case ignored, also inside longer words; see
// span_finder.h), less a lead of min(span_chars / 4, 120); 0 when no word is
// found (first_hit npos) or the hit lies within the lead.
size_t span_window_start(size_t first_hit, int32_t span_chars);
size_t span_window_start(const std::string & query, const std::string & text, int32_t span_chars);

// The whole answer for a request body, against the layer's record (null: no
// layer): 503 without documents, 400 without a query, else 200. In span mode
// a document is deciphered and searched a MiB at a time, only as far as its
// window is decided (one pass whatever the number of words), and the window
// is read on its own (a document shorter than a MiB is read once). `stop` (may be empty) is asked between documents and
// between those MiB; when it says stop, the answer is 503 "query stopped: ...".
void answer_corpus_query(const intelligence_ctx * ctx, const std::string & body, httplib::Response & res,
                         const span_stop_fn & stop = {});

struct route_table;
struct serve_app;

// The corpus module's registration: the route handler into `routes`, over
// app.intel (`app` must outlive the server); a query stops when its client is
// gone or the run's stop flag is cleared.
void register_corpus_route(route_table & routes, const serve_app & app);
