/*
 * Takes a chat completion body from JSON to an answer, in steps ordered by cost. The body is
 * parsed and augmented first, then either handed to the external engine or kept local. On the
 * local road, cheap lower bounds on the prompt's size are tested before rendering, and
 * tokenization gives the exact count. The finished request is submitted to the serving core, and
 * the handler then shares the pending response with a stream provider or waits on it for a whole
 * answer. A step that fails ends the handler, so later steps can rely on what earlier ones
 * established.
 */
#include "chat_request.h"

#include "chat_response.h"
#include "chat_stream.h"
#include "chat_template.h"
#include "http_setup.h"
#include "json_depth.h"
#include "local_request.h"
#include "proxy_backend.h"
#include "reasoning.h"
#include "serve_app.h"

#include "pending.h"
#include "records.h"
#include "run_state.h"
#include "server_state.h"

#include "common.h"
#include "env_rules.h"
#include "ggml.h"

#include <cstdio>
#include <stdexcept>

using ordered_json = nlohmann::ordered_json;

// ---- The route ------------------------------------------------------------------

namespace {

// The variable is looked up on the first call and the result kept for the life of the process, so
// changing the environment later has no effect.
bool serve_timing_on() {
    static const bool on = env_rules::is_set("ORVEX_SERVE_TIMING");
    return on;
}

// Step 6: the proxy road for the pure proxy kinds, and for the auto kind when
// enough slots are busy.
bool takes_proxy_road(const serve_app & app, const chat_route_seams & seams) {
    // This holds even when the proxy seam is unset; the caller then answers with an error instead
    // of falling back to an engine that was never loaded.
    if (backend_is_pure_proxy(app.backend)) {
        return true;
    }
    if (app.backend != backend_kind::automatic || !app.state || !app.proxy || !seams.proxy_road) {
        return false;
    }
    // With a threshold of 2, zero or one active slot stays local and two go to the proxy. The
    // count is a snapshot, so slots may fill or empty before the request is submitted.
    const int active = app.state->scheduler.count_active_slots();
    if (active < app.auto_threshold) {
        return false;
    }
    std::fprintf(stderr, "[serve] auto: %d active >= %d \u2192 %s\n", active, app.auto_threshold, app.proxy->name());
    return true;
}

void answer_whole(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                  quellix::PendingResponse & response, int32_t id, const common_chat_params & chat_params,
                  int32_t n_prompt, const std::vector<std::string> & stops) {
    // The response is read after the wait succeeds; on false nothing more is written to res here.
    if (!wait_whole_answer(app, req, res, response, id)) {
        return;
    }
    pending_outcome out = read_pending_outcome(response, true, false);
    // The cut comes before the message is built, so the tool call and reasoning parsing sees the
    // text without what follows a stop string.
    cut_at_stop_string(out, stops);
    ordered_json message;
    std::string  finish;
    build_whole_answer_message(chat_params, out.text, id, message, finish);
    // The reason found by parsing is provisional: the error and truncation flags of the outcome
    // are weighed in before it is sent.
    finish = final_finish_reason(finish, out.error, out.truncated);
    set_json_response(res, 200,
                      build_chat_completion(id, app.model_id, std::move(message), finish,
                                            build_usage_json(n_prompt, out.n_generated, out.n_cached)));
}

}  // namespace

namespace {

// For "  hi \n" the first kept index is 2 and the last is 3, giving 3 + 1 - 2 = 2. A string of
// blanks alone has no first index and counts 0, which also keeps the subtraction from running on
// npos.
size_t trimmed_size(const std::string & s) {
    const size_t first = s.find_first_not_of(" \t\n\r");
    return first == std::string::npos ? 0 : s.find_last_not_of(" \t\n\r") + 1 - first;
}

// Every string inside `v`: array elements, and member names and values (a
// template renders an object as JSON, its names included).
size_t string_bytes(const ordered_json & v) {
    // Numbers, booleans and nulls add 0, which keeps the sum a lower bound: {"type": "object",
    // "n": 3} counts 4 + 6 + 1 = 11.
    if (v.is_string()) {
        return trimmed_size(v.get_ref<const std::string &>());
    }
    size_t n = 0;
    if (v.is_object()) {
        for (const auto & [name, value] : v.items()) {
            n += trimmed_size(name) + string_bytes(value);
        }
    } else if (v.is_array()) {
        for (const ordered_json & e : v) {
            n += string_bytes(e);
        }
    }
    return n;
}

// Null stands both for a missing member and for a value that is no object, so callers can probe
// unchecked client JSON without testing its type first. The pointer refers into v and holds while
// v is left unchanged.
const ordered_json * member(const ordered_json & v, const char * name) {
    if (!v.is_object()) {
        return nullptr;
    }
    const auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

// Parts of an unexpected type are passed over and not refused, since undercounting cannot turn
// away a prompt that fits. Content "hi" with one call named "f" and the argument string "{}"
// counts 2 + 1 + 2 = 5.
size_t message_text_bytes(const ordered_json & m) {
    size_t n = 0;
    if (const ordered_json * content = member(m, "content")) {
        if (content->is_string()) {
            n += trimmed_size(content->get_ref<const std::string &>());
        } else if (content->is_array()) {
            for (const ordered_json & part : *content) {
                const ordered_json * type = member(part, "type");
                const ordered_json * text = member(part, "text");
                if (type && type->is_string() && type->get_ref<const std::string &>() == "text" && text &&
                    text->is_string()) {
                    n += trimmed_size(text->get_ref<const std::string &>());
                }
            }
        }
    }
    if (const ordered_json * reasoning = member(m, "reasoning_content"); reasoning && reasoning->is_string()) {
        n += trimmed_size(reasoning->get_ref<const std::string &>());
    }
    if (const ordered_json * calls = member(m, "tool_calls"); calls && calls->is_array()) {
        for (const ordered_json & call : *calls) {
            if (const ordered_json * fn = member(call, "function")) {
                const ordered_json * name = member(*fn, "name");
                const ordered_json * args = member(*fn, "arguments");
                n += (name ? string_bytes(*name) : 0) + (args ? string_bytes(*args) : 0);
            }
        }
    }
    return n;
}

}  // namespace

size_t request_text_bytes(const ordered_json & body) {
    size_t n = 0;
    if (const ordered_json * messages = member(body, "messages"); messages && messages->is_array()) {
        for (const ordered_json & m : *messages) {
            n += message_text_bytes(m);
        }
    }
    if (const ordered_json * tools = member(body, "tools"); tools && tools->is_array()) {
        // The definitions are walked as one value, so schema keywords such as "type" and
        // "properties" count along with the descriptions.
        n += string_bytes(*tools);
    }
    return n;
}

size_t request_message_count(const ordered_json & body) {
    size_t n = 0;
    if (const ordered_json * messages = member(body, "messages"); messages && messages->is_array()) {
        for (const ordered_json & m : *messages) {
            // An element that is no object adds nothing, so the count stays a lower bound.
            n += m.is_object() ? 1 : 0;
        }
    }
    return n;
}

void handle_chat_completions(const serve_app & app, const chat_route_seams & seams, const httplib::Request & req,
                             httplib::Response & res) {
    const int64_t t0   = ggml_time_us();
    ordered_json  body = parse_json_bounded(req.body);
    if (body.is_discarded()) {
        set_error_flat(res, 400, "invalid JSON");
        return;
    }
    // The atomic increment gives concurrent handlers different ids. It happens before routing, so
    // requests that go to the proxy use up ids too.
    const int32_t id      = app.run->next_request_id.fetch_add(1);
    const bool    stream  = body.value("stream", false);
    const int64_t t_parse = ggml_time_us();

    if (seams.augment) {
        // Augmentation reads the corpus, which takes time: a client that left
        // meanwhile gets no engine's work, local or external.
        const std::function<bool()> abandoned = request_abandoned(req, app_running_flag(app));
        // This runs before the road is chosen, so both the external and the local engine get the
        // augmented body, and the size checks below include the added text.
        seams.augment(body, abandoned);
        if (abandoned()) {
            answer_abandoned(app, res);
            return;
        }
    }
    if (takes_proxy_road(app, seams)) {
        // The pure proxy kinds can get here without a seam; the automatic kind cannot, because
        // takes_proxy_road requires one from it.
        if (!seams.proxy_road) {
            set_error_nested(res, 500, "no external engine road in this build", "server_error");
            return;
        }
        seams.proxy_road(body, stream, req, res);
        return;
    }
    // The steps below dereference these pointers, which are null for the kinds that load no model.
    if (!app.state || !app.registry || !app.vocab || !app.chat_templates) {
        set_error_nested(res, 500, "the local engine is not loaded", "server_error");
        return;
    }

    // Members out of range, and text that cannot fit whatever it renders and
    // tokenizes to, are refused before the costly steps (rendering takes time
    // in proportion to the text, and to the number of messages).
    if (!request_members_in_range(body, llama_vocab_n_tokens(app.vocab), res) ||
        !prompt_text_may_fit(request_text_bytes(body), app.longest_piece, app.ctx_per_slot, res,
                             request_message_count(body))) {
        return;
    }

    // Prompt rendering.
    chat_render                       rendered;
    std::shared_ptr<chat_image_input> images;
    const auto                        messages = body.find("messages");
    if (messages != body.end() && messages->is_array()) {
        // Dumping with the replace handler turns invalid UTF-8 into U+FFFD, where the default
        // handler would throw. Exceptions from the copy, the image step or the rendering become a
        // 400 answer.
        try {
            // Working copy whose objects keep their members sorted by name.
            nlohmann::json copy =
                nlohmann::json::parse(messages->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
            if (seams.take_images && !seams.take_images(copy, images, res)) {
                return;
            }
            rendered =
                render_chat_prompt(app.chat_templates, body, copy, chat_render_options_from_settings(app.reasoning));
        } catch (const std::exception & e) {
            set_error_nested(res, 400, std::string("chat template error: ") + e.what(), "invalid_request_error");
            return;
        }
    }
    const int64_t t_template = ggml_time_us();

    // Tokenization and the context check.
    quellix::queued_request request;
    request.id = id;
    if (images) {
        if (!seams.tokenize_images ||
            !seams.tokenize_images(rendered.prompt, *images, request.prompt, request.mm_prompt, res)) {
            // A seam that returned false has already answered res, so an error is written here
            // just for the unset seam; writing it in both cases would overwrite the more exact
            // message.
            if (!seams.tokenize_images) {
                set_error_nested(res, 400, "image input is not available", "invalid_request_error");
            }
            return;
        }
    } else {
        // The same test runs again on the rendered text, which now includes what the template
        // added. If no token covers more than 20 bytes, 100000 bytes need at least 5000 tokens, so
        // a 4096-token slot can be ruled out without tokenizing.
        if (!prompt_text_may_fit(rendered.prompt.size(), app.longest_piece, app.ctx_per_slot, res)) {
            return;
        }
        // The two flags add the model's special tokens and parse those written in the text, so the
        // template's role markers become control tokens and not ordinary characters.
        request.prompt = common_tokenize(app.vocab, rendered.prompt, true, true);
    }
    const int64_t t_tok    = ggml_time_us();
    const int32_t n_prompt = static_cast<int32_t>(request.prompt.size());
    if (!prompt_fits_context(n_prompt, app.ctx_per_slot, res)) {
        return;
    }
    if (n_prompt == 0) {
        // The serving core never prefills an empty prompt: such a request
        // would hold its slot until the prefill time-out.
        set_error_nested(res, 400, "the prompt is empty: it renders to 0 tokens (give a non-empty \"messages\")",
                         "invalid_request_error");
        return;
    }

    // The prompt's token count must be final here, because the answer's limit is worked out from
    // it and the slot's context.
    request.max_tokens = resolve_max_tokens(body, n_prompt, app.ctx_per_slot);
    apply_reasoning_budget(body, rendered.prompt, app.vocab, app.reasoning, request);
    read_sampling_members(body, request);
    request.stream                 = stream;
    std::vector<std::string> stops = read_stop_strings(body);
    // Copied, not moved: the request is given away below, while the stop strings are still needed
    // to cut a whole answer or to feed the stream.
    request.stop                   = stops;
    const bool include_usage       = stream && read_include_usage(body);

    // After this move the request must not be read again; id, n_prompt, stream and stops are kept
    // in locals for that reason.
    const std::shared_ptr<quellix::PendingResponse> response = submit_local_request(app, req, std::move(request), res);
    if (!response) {
        return;
    }

    if (serve_timing_on()) {
        // The times are microseconds, so 2500 prints as 2.50 ms. The template span starts right
        // after parsing and therefore includes augmentation, routing and the early size checks.
        const int64_t now = ggml_time_us();
        std::fprintf(stderr,
                     "[serve-timing] req %d: parse %.2f ms | template %.2f ms | tokenize %.2f ms (%zu chars -> %d tok) "
                     "| submit %.2f ms | total pre-engine %.2f ms\n",
                     id, (t_parse - t0) * 0.001, (t_template - t_parse) * 0.001, (t_tok - t_template) * 0.001,
                     rendered.prompt.size(), n_prompt, (now - t_tok) * 0.001, (now - t0) * 0.001);
    }

    if (stream) {
        // Nothing is written before the first piece: a client that leaves
        // while its request waits for a slot or its prefill is noticed here,
        // as for a whole answer, and its request is dropped.
        if (!wait_stream_start(app, req, res, *response, id)) {
            return;
        }
        // The library calls the provider after this handler has returned, so what it needs lives
        // in a shared block that the lambda keeps alive, the pending response included.
        auto args        = std::make_shared<chat_stream_args>();
        args->response   = response;
        args->request_id = id;
        args->has_tools  = rendered.has_tools;
        if (rendered.has_tools) {
            bool no_word        = false;
            args->trigger_words = collect_trigger_words(rendered.params, no_word);
            // Without a usable trigger word there is nothing to watch for in the text, so hold_all
            // is set in its place.
            args->hold_all      = no_word;
        }
        args->starts_in_think = stream_starts_in_think(rendered.prompt, reasoning_format_setting());
        args->n_prompt        = n_prompt;
        args->include_usage   = include_usage;
        args->model_id        = app.model_id;
        args->give_up         = local_give_up(app, id);
        args->running         = app_running_flag(app);
        // Moved late on purpose: collect_trigger_words reads these parameters above.
        args->parser_params   = std::move(rendered.params);
        args->stop            = std::move(stops);
        set_stream_body(
            res, [args](size_t offset, httplib::DataSink & sink) { return chat_stream_provider(*args, offset, sink); },
            args->give_up);
        return;
    }
    answer_whole(app, req, res, *response, id, rendered.params, n_prompt, stops);
}

void register_chat_route(route_table & routes, const serve_app & app, chat_route_seams seams) {
    // The closure owns the seams and holds the app by reference; concurrent requests share both,
    // and the handler takes them as const.
    routes.chat_completions = [&app, seams = std::move(seams)](const httplib::Request & req, httplib::Response & res) {
        handle_chat_completions(app, seams, req, res);
    };
}
