#include "intelligence_augment.h"

#include "augment_context.h"
#include "bm25_index.h"
#include "bm25_rank.h"
#include "corpus_doc.h"
#include "ner.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

using nlohmann::ordered_json;

bool corpus_loaded(const intelligence_ctx * ctx) {
    return ctx && ctx->bm25 && ctx->bm25->n_docs >= 1;
}

namespace {

// The text of the latest user message whose content is a string; "" when
// there is none. The walk reads each message's "role" with a default, so a
// message that is not an object, or a role that is not a string, throws.
std::string latest_user_text(const ordered_json & messages) {
    for (size_t i = messages.size(); i-- > 0;) {
        const ordered_json & m = messages[i];
        if (m.value("role", std::string()) != "user") {
            continue;
        }
        const auto content = m.find("content");
        if (content == m.end() || !content->is_string()) {
            continue;
        }
        return content->get<std::string>();
    }
    return std::string();
}

// Bytes of the string contents of all messages.
int64_t message_chars(const ordered_json & messages) {
    int64_t chars = 0;
    for (const ordered_json & m : messages) {
        if (!m.is_object()) {
            continue;
        }
        const auto content = m.find("content");
        if (content != m.end() && content->is_string()) {
            chars += static_cast<int64_t>(content->get_ref<const std::string &>().size());
        }
    }
    return chars;
}

// Readers over the index, each taking the shared lock for its one read.
augment_readers index_readers(const bm25_index & index) {
    augment_readers r;
    r.label = [&index](int32_t id) {
        const auto guard = corpus_read_lock(index);
        return corpus_doc_label(index, id);
    };
    r.name = [&index](int32_t id) { return corpus_doc_name(index, id); };
    r.text = [&index](int32_t id) {
        const auto guard = corpus_read_lock(index);
        return corpus_doc_plaintext(index, id);
    };
    return r;
}

int32_t saturate_int32(double v) {
    if (!(v == v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// "usage"."completion_tokens" as int32: numbers truncated (and held to the
// int32 range), a boolean as 0 or 1, anything else 0.
int32_t completion_tokens(const ordered_json & response) {
    const auto usage = response.find("usage");
    if (usage == response.end() || !usage->is_object()) {
        return 0;
    }
    const auto n = usage->find("completion_tokens");
    if (n == usage->end()) {
        return 0;
    }
    switch (n->type()) {
        case ordered_json::value_t::number_integer:
            return static_cast<int32_t>(std::clamp<int64_t>(n->get<int64_t>(), INT32_MIN, INT32_MAX));
        case ordered_json::value_t::number_unsigned:
            return static_cast<int32_t>(std::min<uint64_t>(n->get<uint64_t>(), INT32_MAX));
        case ordered_json::value_t::number_float:
            return saturate_int32(n->get<double>());
        case ordered_json::value_t::boolean:
            return n->get<bool>() ? 1 : 0;
        default:
            return 0;
    }
}

}  // namespace

void quellix::intelligence_augment(const intelligence_ctx & ctx, ordered_json & request) {
    if (!corpus_loaded(&ctx) || !request.is_object()) {
        return;
    }
    const auto found = request.find("messages");
    if (found == request.end() || !found->is_array()) {
        return;
    }
    ordered_json &    messages = *found;
    const std::string query    = latest_user_text(messages);
    if (query.empty()) {
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();

    const bool            has_tools = request.contains("tools");
    const augment_budgets budgets   = augment_budgets_for(ctx.n_ctx, has_tools, static_cast<int64_t>(messages.size()));
    const bm25_index &    index     = *ctx.bm25;
    std::vector<int32_t>  ids       = corpus_top_ids(index, query, max_context_ids, -1);
    if (ctx.ner_enabled && ctx.entities && ctx.entities->n_entities >= 1 && ctx.deps && ctx.patterns) {
        ids = retrieve_code_context(query, ids, *ctx.entities, *ctx.deps, *ctx.patterns);
    }
    if (ids.empty()) {
        return;
    }

    const ner_patterns *   ner_with = ctx.ner_enabled && ctx.entities ? ctx.patterns : nullptr;
    const augment_sections s        = build_augment_sections(ids, budgets, index_readers(index), ner_with);
    std::string            context  = assemble_context(s);
    if (context.empty()) {
        return;
    }

    const int32_t est =
        estimate_prompt_tokens(static_cast<int64_t>(context.size()) + message_chars(messages), has_tools);
    if (est > ctx.n_ctx) {
        std::fprintf(stderr, "[intel] est %d tokens > ctx %d \u2014 truncating\n", est, ctx.n_ctx);
        context = truncated_context(s);
    }

    ordered_json system = ordered_json::object();
    system["role"]      = "system";
    system["content"]   = std::move(context);
    messages.insert(messages.begin(), std::move(system));

    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "[intel] augment: %d code + %d ner + %d exp (%d) in %.1fms\n", s.code_bytes,
                 static_cast<int32_t>(s.ner.size()), s.experience_bytes, s.experiences, ms);
}

void intelligence_post(const intelligence_ctx &, const ordered_json &, const ordered_json & response) noexcept {
    try {
        if (!response.is_object()) {
            return;
        }
        const auto choices = response.find("choices");
        if (choices == response.end() || choices->is_null() ||
            ((choices->is_array() || choices->is_object()) && choices->empty())) {
            return;
        }
        // An external engine's answer is read as it comes: a "choices" that is
        // not an array, a first choice that is not an object or a finish
        // reason that is not a string must not end the process (on the
        // streaming road this runs where no handler catches).
        std::string finish = "unknown";
        if (choices->is_array() && choices->front().is_object()) {
            const ordered_json & first  = choices->front();
            const auto           reason = first.find("finish_reason");
            if (reason != first.end()) {
                finish = reason->is_string() ? reason->get<std::string>()
                                             : reason->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
            }
        }
        std::fprintf(stderr, "[intel] post: finish=%s tokens=%d\n", finish.c_str(), completion_tokens(response));
    } catch (...) {
        // Only memory can fail here; the log line is then left out.
    }
}

void setup_intelligence(intelligence_ctx & ctx, int32_t ctx_per_slot, const std::optional<std::string> & corpus_dir) {
    ctx.n_ctx         = ctx_per_slot;
    ctx.ner_enabled   = true;
    ctx.reserved_flag = true;
    if (corpus_dir) {
        load_corpus(ctx, *corpus_dir);
    }
}
