#include "intelligence_augment.h"

#include "augment_context.h"
#include "bm25_index.h"
#include "bm25_rank.h"
#include "corpus_doc.h"
#include "ner.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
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

// Prompt tokens estimated without a tokenizer: the string contents of the
// messages (and the text of text parts), 8 tokens a message for its role
// markers, and the "tools" definitions as their JSON text.
int64_t estimated_prompt_tokens(const ordered_json & request) {
    int64_t bytes  = 0;
    int64_t tokens = 0;
    if (const auto messages = request.find("messages"); messages != request.end() && messages->is_array()) {
        for (const ordered_json & m : *messages) {
            if (!m.is_object()) {
                continue;
            }
            tokens += 8;
            const auto content = m.find("content");
            if (content == m.end()) {
                continue;
            }
            if (content->is_string()) {
                bytes += static_cast<int64_t>(content->get_ref<const std::string &>().size());
            } else if (content->is_array()) {
                for (const ordered_json & part : *content) {
                    const auto text = part.is_object() ? part.find("text") : part.end();
                    if (part.is_object() && text != part.end() && text->is_string()) {
                        bytes += static_cast<int64_t>(text->get_ref<const std::string &>().size());
                    }
                }
            }
        }
    }
    if (const auto tools = request.find("tools"); tools != request.end()) {
        bytes += static_cast<int64_t>(tools->dump(-1, ' ', false, ordered_json::error_handler_t::replace).size());
    }
    return tokens + estimate_text_tokens(bytes);
}

// The request's generation limit when it is a positive whole number.
int64_t requested_answer_tokens(const ordered_json & request) {
    for (const char * name : { "max_tokens", "max_completion_tokens" }) {
        const auto it = request.find(name);
        if (it == request.end() || it->is_null()) {
            continue;
        }
        if (it->is_number_unsigned()) {
            return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
        }
        if (it->is_number_integer()) {
            return it->get<int64_t>();
        }
        return 0;
    }
    return 0;
}

// Readers over the index, each taking the shared lock for its one read.
augment_readers index_readers(const bm25_index & index) {
    augment_readers r;
    r.label = [&index](int32_t id) {
        const auto guard = corpus_read_lock(index);
        return corpus_doc_label(index, id);
    };
    r.name = [&index](int32_t id) { return corpus_doc_name(index, id); };
    r.size = [&index](int32_t id) {
        const auto guard = corpus_read_lock(index);
        return corpus_doc_size(index, id);
    };
    r.text = [&index](int32_t id, size_t max_bytes) {
        const auto guard = corpus_read_lock(index);
        return corpus_doc_plaintext_range(index, id, 0, max_bytes);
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

int32_t quellix::augment_answer_room(const ordered_json & request, int32_t n_ctx) {
    const int32_t quarter = std::max(n_ctx, 0) / 4;
    const int64_t asked   = request.is_object() ? requested_answer_tokens(request) : 0;
    return asked >= 1 && asked < quarter ? static_cast<int32_t>(asked) : quarter;
}

void quellix::intelligence_augment(const intelligence_ctx & ctx, ordered_json & request, const augment_fit & fit,
                                   const corpus_stop_fn & stop) {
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

    const int32_t         n_ctx     = fit.n_ctx > 0 ? fit.n_ctx : ctx.n_ctx;
    const bool            has_tools = request.contains("tools");
    const augment_budgets budgets   = augment_budgets_for(n_ctx, has_tools, static_cast<int64_t>(messages.size()));
    const bm25_index &    index     = *ctx.bm25;
    const auto            stopped   = [&stop] { return stop && stop(); };
    std::vector<int32_t>  ids       = corpus_top_ids(index, query, max_context_ids, -1);
    if (stopped()) {
        return;
    }
    if (ctx.ner_enabled && ctx.entities && ctx.entities->n_entities >= 1 && ctx.deps && ctx.patterns) {
        ids = retrieve_code_context(query, ids, *ctx.entities, *ctx.deps, *ctx.patterns);
    }
    if (ids.empty()) {
        return;
    }

    const ner_patterns *   ner_with = ctx.ner_enabled && ctx.entities ? ctx.patterns : nullptr;
    const augment_sections s        = build_augment_sections(ids, budgets, index_readers(index), ner_with, stop);
    if (s.stopped) {
        return;
    }
    const std::string context = assemble_context(s);
    if (context.empty()) {
        return;
    }

    // The prompt with the context must leave the answer its room: the whole
    // context first, then its truncated form, else none.
    const int32_t room    = augment_answer_room(request, n_ctx);
    const int64_t allowed = static_cast<int64_t>(n_ctx) - room;
    const auto    measure = [&fit](const ordered_json & r) {
        return fit.prompt_tokens ? fit.prompt_tokens(r) : estimated_prompt_tokens(r);
    };
    ordered_json system = ordered_json::object();
    system["role"]      = "system";
    system["content"]   = context;
    messages.insert(messages.begin(), std::move(system));
    const int64_t whole = measure(request);
    if (whole < 0 || whole > allowed) {
        const std::string cut       = truncated_context(s);
        int64_t           truncated = -1;
        if (whole >= 0 && !cut.empty() && cut != context) {
            messages[0]["content"] = cut;
            truncated              = measure(request);
        }
        const bool keep = truncated >= 0 && truncated <= allowed;
        if (whole < 0) {
            std::fprintf(stderr, "[intel] context left out: the prompt cannot be measured in tokens\n");
        } else if (keep) {
            std::fprintf(stderr,
                         "[intel] context cut to fit: prompt %lld tokens with it, %lld allowed (ctx %d, answer room "
                         "%d) \u2014 truncated form, %lld tokens\n",
                         static_cast<long long>(whole), static_cast<long long>(allowed), n_ctx, room,
                         static_cast<long long>(truncated));
        } else {
            std::fprintf(stderr,
                         "[intel] context left out: prompt %lld tokens with it, %lld allowed (ctx %d, answer room "
                         "%d)\n",
                         static_cast<long long>(whole), static_cast<long long>(allowed), n_ctx, room);
        }
        if (!keep) {
            messages.erase(messages.begin());
            return;
        }
    }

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
