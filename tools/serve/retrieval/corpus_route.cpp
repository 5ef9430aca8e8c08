#include "corpus_route.h"

#include "bm25_index.h"
#include "bm25_rank.h"
#include "corpus_doc.h"
#include "http_setup.h"
#include "intelligence_augment.h"
#include "json_depth.h"
#include "local_request.h"
#include "serve_app.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_set>

using nlohmann::ordered_json;

namespace {

constexpr const char * k_no_corpus     = "no corpus loaded (start with --corpus-dir DIR)";
constexpr const char * k_missing_query = "missing 'query'";
constexpr const char * k_stopped       = "query stopped: the client left or the server is shutting down";

// A request member read as an integer the way the JSON library converts
// numbers (floats truncated, booleans as 0 or 1), held to the int32 range.
// Throws nlohmann's type_error for any other type, as a typed read does.
int32_t read_int_member(const ordered_json & body, const char * key, int32_t fallback) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return fallback;
    }
    switch (it->type()) {
        case ordered_json::value_t::number_integer:
            return static_cast<int32_t>(std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));
        case ordered_json::value_t::number_unsigned:
            return static_cast<int32_t>(std::min<uint64_t>(it->get<uint64_t>(), INT32_MAX));
        case ordered_json::value_t::number_float: {
            const double d = it->get<double>();
            if (!(d == d)) {
                return 0;
            }
            return static_cast<int32_t>(std::clamp(d, -2147483648.0, 2147483647.0));
        }
        case ordered_json::value_t::boolean:
            return it->get<bool>() ? 1 : 0;
        default:
            // The same error a typed read of the member raises.
            return it->get<int32_t>();
    }
}

}  // namespace

corpus_query_request read_corpus_query(const std::string & body) {
    corpus_query_request r;
    // A body nested too deep reads as one that is not JSON.
    const ordered_json j = parse_json_bounded(body);
    if (!j.is_discarded()) {
        try {
            r.query      = j.value("query", std::string());
            r.k          = read_int_member(j, "k", 50);
            r.span       = j.value("span", false);
            r.union_     = j.value("union", false);
            r.span_chars = read_int_member(j, "span_chars", 330);
        } catch (const nlohmann::json::exception &) {
            // Reading stops here: this member and the later ones keep their defaults.
        }
    }
    r.k          = std::clamp<int32_t>(r.k, 1, 1000);
    r.span_chars = std::clamp<int32_t>(r.span_chars, 32, 4096);
    return r;
}

size_t span_window_start(size_t first_hit, int32_t span_chars) {
    const size_t lead = span_chars < 480 ? static_cast<size_t>(std::max(span_chars, 0) / 4) : 120;
    if (first_hit == std::string::npos || first_hit < lead) {
        return 0;
    }
    return first_hit - lead;
}

size_t span_window_start(const std::string & query, const std::string & text, int32_t span_chars) {
    return span_window_start(span_finder(query).first_hit(text), span_chars);
}

namespace {

// The span-mode members of one result: the document is deciphered and
// searched a MiB at a time, up to where the window is decided (a piece
// shorter than a MiB is its last), and the window is read on its own, or
// taken from the piece when that was the whole document. False when `stop`
// said stop.
bool add_span(const bm25_index & index, int32_t id, const span_finder & words, int32_t span_chars,
              const span_stop_fn & stop, ordered_json & r) {
    span_finder::cursor c;
    std::string         piece;
    bool                whole = false;  // `piece` is the whole document
    for (size_t at = 0; !c.decided; at += span_poll_bytes) {
        if (at > 0 && stop && stop()) {
            return false;
        }
        {
            const auto guard = corpus_read_lock(index);
            piece            = corpus_doc_plaintext_range(index, id, at, span_poll_bytes);
        }
        words.feed(c, piece);
        if (piece.size() < span_poll_bytes) {
            whole = at == 0;
            break;
        }
    }
    const size_t start = span_window_start(c.best, span_chars);
    r["span_start"]    = start;
    r["span_chars"]    = span_chars;
    if (whole) {
        r["span"] = start < piece.size() ? piece.substr(start, static_cast<size_t>(span_chars)) : std::string();
        return true;
    }
    const auto guard = corpus_read_lock(index);
    r["span"]        = corpus_doc_plaintext_range(index, id, start, static_cast<size_t>(span_chars));
    return true;
}

}  // namespace

void answer_corpus_query(const intelligence_ctx * ctx, const std::string & body, httplib::Response & res,
                         const span_stop_fn & stop) {
    if (!corpus_loaded(ctx)) {
        set_error_flat(res, 503, k_no_corpus);
        return;
    }
    const corpus_query_request req = read_corpus_query(body);
    if (req.query.empty()) {
        set_error_flat(res, 400, k_missing_query);
        return;
    }
    const bm25_index &   index = *ctx->bm25;
    std::vector<int32_t> ids   = corpus_top_ids(index, req.query, req.k, -1);
    if (req.union_) {
        std::unordered_set<int32_t> seen(ids.begin(), ids.end());
        for (const int32_t id : corpus_top_ids(index, req.query, req.k, 1)) {
            if (seen.insert(id).second) {
                ids.push_back(id);
            }
        }
    }

    // The window's words, compiled once for every document of the answer.
    std::optional<span_finder> words;
    if (req.span) {
        words.emplace(req.query);
    }
    ordered_json results = ordered_json::array();
    for (const int32_t id : ids) {
        if (stop && stop()) {
            set_error_flat(res, 503, k_stopped);
            return;
        }
        std::string label;
        {
            const auto guard = corpus_read_lock(index);
            label            = corpus_doc_label(index, id);
        }
        ordered_json r = ordered_json::object();
        r["chunk_id"]  = id;
        r["source"]    = std::move(label);
        r["doc"]       = corpus_doc_name(index, id);
        if (words) {
            if (!add_span(index, id, *words, req.span_chars, stop, r)) {
                set_error_flat(res, 503, k_stopped);
                return;
            }
        } else {
            const auto guard = corpus_read_lock(index);
            r["text"]        = corpus_doc_plaintext(index, id);
        }
        results.push_back(std::move(r));
    }

    ordered_json answer = ordered_json::object();
    answer["query"]     = req.query;
    answer["count"]     = ids.size();
    answer["union"]     = req.union_;
    answer["results"]   = std::move(results);
    set_json_response(res, 200, answer);
}

void register_corpus_route(route_table & routes, const serve_app & app) {
    routes.corpus_query = [&app](const httplib::Request & req, httplib::Response & res) {
        // A query stops when its client is gone or the server begins to shut
        // down: a long one would otherwise hold a core for nobody.
        answer_corpus_query(app.intel, req.body, res, request_abandoned(req, app_running_flag(app)));
    };
}
