#include "prompt_measure.h"

#include "chat_request.h"
#include "chat_template.h"
#include "serve_app.h"
#include "vocab_bounds.h"

#include "common.h"

#include <exception>

using nlohmann::ordered_json;

int64_t local_prompt_tokens(const serve_app & app, const ordered_json & request) {
    if (!app.vocab || !app.chat_templates || !request.is_object()) {
        return -1;
    }
    // A lower bound from the bytes (each token covers at most the longest
    // piece of the vocabulary) spares rendering a request that cannot fit.
    if (app.longest_piece > 0 && app.ctx_per_slot > 0) {
        const size_t at_least = fewest_tokens(request_text_bytes(request), app.longest_piece);
        if (at_least >= static_cast<size_t>(app.ctx_per_slot)) {
            return static_cast<int64_t>(at_least);
        }
    }
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) {
        return -1;
    }
    try {
        const nlohmann::json copy =
            nlohmann::json::parse(messages->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
        const chat_render rendered =
            render_chat_prompt(app.chat_templates, request, copy, chat_render_options_from_settings(app.reasoning));
        return static_cast<int64_t>(common_tokenize(app.vocab, rendered.prompt, true, true).size());
    } catch (const std::exception &) {
        return -1;  // image parts, or what the route will refuse itself
    }
}

quellix::augment_fit augment_fit_for(const serve_app & app) {
    quellix::augment_fit fit;
    if (app.vocab && app.chat_templates && app.ctx_per_slot > 0) {
        fit.n_ctx         = app.ctx_per_slot;
        fit.prompt_tokens = [&app](const ordered_json & request) { return local_prompt_tokens(app, request); };
    }
    return fit;
}
