/*
 * Answers a chat completion request, either through the external engine or on the local serving
 * core. On the local road the body is rendered to a prompt, tokenized, checked against the context
 * size and queued; the generated text then comes back through a shared PendingResponse. A streamed
 * request hands that response to a chunked content provider, while a whole one blocks in
 * wait_pending_response until it is done, stalled or abandoned. The serving core, registry,
 * vocabulary and templates are process-wide globals, so they must be set up before the local road
 * is taken.
 */
#include "chat_request.h"

#include "chat_response.h"
#include "chat_stream.h"
#include "chat_template.h"
#include "http_setup.h"
#include "proxy_backend.h"
#include "reasoning.h"
#include "serve_globals.h"

#include "pending.h"
#include "records.h"
#include "server_state.h"

#include "common.h"
#include "env_rules.h"
#include "ggml.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

using ordered_json = nlohmann::ordered_json;

// ---- Shared helpers -----------------------------------------------------------

int32_t resolve_max_tokens(const ordered_json & body, int32_t n_prompt, int32_t ctx_per_slot) {
    for (const char * name : {"max_tokens", "max_completion_tokens"}) {
        const auto it = body.find(name);
        // A null "max_tokens" does not end the search: the loop goes on to
        // "max_completion_tokens", and only then to the room left in the context.
        if (it != body.end() && !it->is_null()) {
            return it->get<int32_t>();
        }
    }
    if (ctx_per_slot < 1) {
        return 1073741824;
    }
    // With a context of 4096 and a prompt of 1000 tokens the limit is 3096; a prompt that fills
    // the context still gives 1, never zero or a negative limit.
    const int64_t room = static_cast<int64_t>(ctx_per_slot) - n_prompt;
    return room > 1 ? static_cast<int32_t>(room) : 1;
}

int32_t resolve_max_tokens(const ordered_json & body, int32_t n_prompt) {
    return resolve_max_tokens(body, n_prompt, serve_ctx_per_slot);
}

namespace {

int32_t positive_seconds_or(const char * name, int32_t dflt) {
    const int32_t v = env_rules::int_or(name, 0);
    return v > 0 ? v : dflt;
}

}  // namespace

int32_t env_req_prefill_timeout_s() {
    static const int32_t value = positive_seconds_or("ORVEX_REQ_PREFILL_TIMEOUT_S", 900);
    return value;
}

int32_t env_req_idle_timeout_s() {
    static const int32_t value = positive_seconds_or("ORVEX_REQ_IDLE_TIMEOUT_S", 120);
    return value;
}

// Waits in steps of at most poll_ms, so that the client's connection can be probed in between. The
// time limit is a budget that only quiet steps use up and that new tokens refill, so a slow but
// steady generation is not cut off, however long it takes in total.
int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const std::function<bool()> & connection_closed) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(response.mutex);
    int32_t seen = response.n_generated;
    clock::time_point last_check = clock::now();
    if (response.done) {
        return 1;
    }
    // A count other than zero means the first token is already there, so the idle limit applies
    // from the start, even if the tokens came before this call.
    int64_t budget = seen != 0 ? idle_ms : prefill_ms;
    for (;;) {
        const int64_t step = std::max<int64_t>(std::min(budget, poll_ms), 0);
        const clock::time_point now = clock::now();
        // Adding a huge step to the current time would overflow the clock's range, so such a step
        // becomes the latest time point instead.
        const clock::time_point deadline =
            step >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count()
                ? clock::time_point::max()
                : now + std::chrono::milliseconds(step);
        // The predicate is tested before sleeping, so progress made while the mutex was released
        // for the probe is noticed at once. It also filters out spurious wake-ups.
        const bool progress = response.cond.wait_until(
            lock, deadline, [&] { return response.done || response.n_generated != seen; });
        if (progress) {
            if (response.done) {
                return 1;
            }
            seen = response.n_generated;
            budget = seen != 0 ? idle_ms : prefill_ms;
        } else {
            // A quiet step costs its planned length, not the measured time. A budget of 2500 ms
            // with poll_ms 1000 runs in steps of 1000, 1000 and 500, then gives 0.
            budget -= step;
            if (budget < 1) {
                return 0;
            }
        }
        // Checked by elapsed time and after progress too; otherwise a client that left during a
        // fast generation would go unnoticed, because no step would ever run out.
        if (clock::now() - last_check >= std::chrono::milliseconds(poll_ms)) {
            // The probe may take a while, and holding the mutex would keep the producer from
            // adding tokens. The response can therefore finish meanwhile, which is why done is
            // tested again below.
            lock.unlock();
            const bool closed = connection_closed && connection_closed();
            lock.lock();
            if (closed) {
                return -1;
            }
            last_check = clock::now();
        }
        if (response.done) {
            return 1;
        }
    }
}

int wait_pending_response(quellix::PendingResponse & response, int64_t idle_ms, int64_t prefill_ms, int64_t poll_ms,
                          const httplib::Request & request) {
    // A stopping server delivers nothing any more: the wait ends as for a
    // client that went away instead of lasting until its time-out.
    return wait_pending_response(response, idle_ms, prefill_ms, poll_ms, [&request] {
        return !serve_running.load(std::memory_order_acquire) ||
               (request.is_connection_closed && request.is_connection_closed());
    });
}

void read_sampling_members(const ordered_json & body, quellix::queued_request & request) {
    // Defaults apply only to absent members. Unlike in resolve_max_tokens, an explicit null counts
    // as a wrong type here.
    request.temperature = body.value("temperature", 0.7f);
    request.top_k = body.value("top_k", int32_t{40});
    request.top_p = body.value("top_p", 0.95f);
    request.min_p = body.value("min_p", 0.0f);
    request.seed = body.value("seed", int32_t{-1});
}

std::string context_exceeded_message(int32_t n_prompt, int32_t ctx_per_slot) {
    return "prompt is " + std::to_string(n_prompt) + " tokens, exceeding the context size of " +
           std::to_string(ctx_per_slot) + " (raise -c / n_ctx, or shorten the prompt)";
}

bool prompt_fits_context(int32_t n_prompt, httplib::Response & res) {
    // A prompt that exactly fills the context is refused as well, since no position would be left
    // for an answer: with 4096, a prompt of 4095 tokens passes and one of 4096 does not.
    if (serve_ctx_per_slot >= 1 && n_prompt >= serve_ctx_per_slot) {
        set_error_nested(res, 400, context_exceeded_message(n_prompt, serve_ctx_per_slot), "invalid_request_error",
                         "context_length_exceeded");
        return false;
    }
    return true;
}

std::shared_ptr<quellix::PendingResponse> submit_local_request(quellix::queued_request && request,
                                                               httplib::Response & res) {
    // Copied first because the request is moved into submit, and the id is still needed to
    // unregister after a refusal. Registration comes before submission so that the response exists
    // once the core can start on the request.
    const int32_t id = request.id;
    std::shared_ptr<quellix::PendingResponse> response =
        quellix::register_pending_response(*serve_registry, id, request.stream);
    if (!serve_state->submit(std::move(request))) {
        quellix::unregister_pending_response(*serve_registry, id);
        set_error_flat(res, 503, "server busy");
        return nullptr;
    }
    return response;
}

bool wait_whole_answer(const httplib::Request & req, httplib::Response & res, quellix::PendingResponse & response,
                       int32_t id) {
    // Widened before multiplying: a setting of 3000000 seconds is 3000000000 ms, which does not
    // fit an int32.
    const int64_t idle_ms = int64_t{env_req_idle_timeout_s()} * 1000;
    const int64_t prefill_ms = int64_t{env_req_prefill_timeout_s()} * 1000;
    const int r = wait_pending_response(response, idle_ms, prefill_ms, 1000, req);
    if (r == 1) {
        return true;
    }
    // Done for a time-out and for a lost client alike, so that the core does not go on working for
    // an answer nobody reads.
    quellix::pending_give_up(*serve_registry, serve_state->scheduler, id);
    if (r == 0) {
        set_error_nested(res, 504, "request timed out with no progress (decode stalled or not scheduled)", "timeout");
    }
    return false;  // the client is gone: nothing to write
}

pending_outcome read_pending_outcome(quellix::PendingResponse & response, bool with_text, bool with_tokens) {
    pending_outcome out;
    // One lock covers all the copies, so text, counts and flags belong to the same moment.
    std::lock_guard<std::mutex> lock(response.mutex);
    if (with_text) {
        out.text = response.text;
    }
    if (with_tokens) {
        out.tokens = response.tokens;
    }
    out.error = response.error;
    out.truncated = response.truncated;
    out.n_generated = response.n_generated;
    out.n_cached = response.n_cached;
    return out;
}

std::vector<std::string> read_stop_strings(const ordered_json & body) {
    std::vector<std::string> stop;
    const auto it = body.find("stop");
    if (it == body.end()) {
        return stop;
    }
    if (it->is_string()) {
        stop.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto & s : *it) {
            stop.push_back(s.get<std::string>());
        }
    }
    return stop;
}

bool read_include_usage(const ordered_json & body) {
    const auto it = body.find("stream_options");
    return it != body.end() && it->is_object() && it->value("include_usage", false);
}

chat_route_seams & chat_seams() {
    static chat_route_seams seams;
    return seams;
}

// ---- The route ------------------------------------------------------------------

namespace {

bool serve_timing_on() {
    static const bool on = env_rules::is_set("ORVEX_SERVE_TIMING");
    return on;
}

// Step 6: the proxy road for the pure proxy kinds, and for the auto kind when
// enough slots are busy.
bool takes_proxy_road() {
    // The pure kinds answer true even when no proxy_road is set; the handler then reports the
    // error. The auto kind instead stays local if anything it needs is absent.
    if (backend_is_pure_proxy(serve_backend)) {
        return true;
    }
    if (serve_backend != backend_kind::automatic || !serve_state || !serve_proxy || !chat_seams().proxy_road) {
        return false;
    }
    // The count is taken anew for each request. With a threshold of 2, one active slot keeps the
    // request local and two send it out.
    const int active = serve_state->scheduler.count_active_slots();
    if (active < serve_auto_threshold) {
        return false;
    }
    std::fprintf(stderr, "[serve] auto: %d active >= %d \u2192 %s\n", active, serve_auto_threshold, serve_proxy->name());
    return true;
}

void answer_whole(const httplib::Request & req, httplib::Response & res, quellix::PendingResponse & response,
                  int32_t id, const common_chat_params & chat_params, int32_t n_prompt) {
    // On false the response object is already as it should be: a 504 after a time-out, or
    // untouched for a client that is gone.
    if (!wait_whole_answer(req, res, response, id)) {
        return;
    }
    const pending_outcome out = read_pending_outcome(response, true, false);
    ordered_json message;
    // The message builder proposes a finish reason from the text; final_finish_reason then
    // combines it with the error and truncation flags, which the text alone does not show.
    std::string finish;
    build_assistant_message(chat_params, out.text, id, message, finish);
    finish = final_finish_reason(finish, out.error, out.truncated);
    set_json_response(res, 200,
                      build_chat_completion(id, model_id, std::move(message), finish,
                                            build_usage_json(n_prompt, out.n_generated, out.n_cached)));
}

}  // namespace

// Nothing is registered with the serving core before submit_local_request, so the early returns
// above that call have nothing to undo there.
void handle_chat_completions(const httplib::Request & req, httplib::Response & res) {
    const int64_t t0 = ggml_time_us();
    ordered_json body;
    try {
        body = ordered_json::parse(req.body, nullptr, true, false);
    } catch (...) {
        set_error_flat(res, 400, "invalid JSON");
        return;
    }
    const int32_t id = next_request_id.fetch_add(1);
    const bool stream = body.value("stream", false);
    const int64_t t_parse = ggml_time_us();

    chat_route_seams & seams = chat_seams();
    // Runs before routing, so the external engine and the local one both get the augmented body.
    if (seams.augment) {
        seams.augment(body);
    }
    if (takes_proxy_road()) {
        // Only a pure proxy kind can get here without a road, because takes_proxy_road tests for
        // one before it lets the auto kind through.
        if (!seams.proxy_road) {
            set_error_nested(res, 500, "no external engine road in this build", "server_error");
            return;
        }
        seams.proxy_road(body, stream, req, res);
        return;
    }
    if (!serve_state || !serve_registry || !serve_vocab || !serve_chat_templates) {
        set_error_nested(res, 500, "the local engine is not loaded", "server_error");
        return;
    }

    // Prompt rendering.
    chat_render rendered;
    std::shared_ptr<chat_image_input> images;
    const auto messages = body.find("messages");
    if (messages != body.end() && messages->is_array()) {
        // Invalid UTF-8 is replaced during the dump instead of raising an exception. Exceptions
        // derived from std::exception, from the copy, the image step or the template, end as a
        // 400.
        try {
            // Working copy whose objects keep their members sorted by name.
            nlohmann::json copy = nlohmann::json::parse(
                messages->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
            if (seams.take_images && !seams.take_images(copy, images, res)) {
                return;
            }
            rendered = render_chat_prompt(serve_chat_templates, body, copy, chat_render_options_from_settings());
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
        if (!seams.tokenize_images || !seams.tokenize_images(rendered.prompt, *images, request.prompt,
                                                             request.mm_prompt, res)) {
            // Two cases share this branch: without a tokenizer for images the error is written
            // here, while one that returned false has already answered.
            if (!seams.tokenize_images) {
                set_error_nested(res, 400, "image input is not available", "invalid_request_error");
            }
            return;
        }
    } else {
        request.prompt = common_tokenize(serve_vocab, rendered.prompt, true, true);
    }
    const int64_t t_tok = ggml_time_us();
    const int32_t n_prompt = static_cast<int32_t>(request.prompt.size());
    if (!prompt_fits_context(n_prompt, res)) {
        return;
    }
    if (n_prompt == 0) {
        // The serving core never prefills an empty prompt: such a request
        // would hold its slot until the prefill time-out.
        set_error_nested(res, 400, "the prompt is empty: it renders to 0 tokens (give a non-empty \"messages\")",
                         "invalid_request_error");
        return;
    }

    // Needs the token count, and has to precede the reasoning budget, which may be derived from
    // this limit. When the context size is known, the check above has made sure that at least one
    // token of room is left.
    request.max_tokens = resolve_max_tokens(body, n_prompt);
    apply_reasoning_budget(body, rendered.prompt, serve_vocab, request);
    read_sampling_members(body, request);
    request.stream = stream;
    request.stop = read_stop_strings(body);
    const bool include_usage = stream && read_include_usage(body);

    // The request is moved away here, so the code below relies on the id and n_prompt copies.
    const std::shared_ptr<quellix::PendingResponse> response = submit_local_request(std::move(request), res);
    if (!response) {
        return;
    }

    if (serve_timing_on()) {
        // Times are in microseconds, so 2500 prints as 2.50 ms. The template figure also includes
        // augmentation and routing, and the submit figure includes the context check and the
        // reading of the settings.
        const int64_t now = ggml_time_us();
        std::fprintf(stderr,
                     "[serve-timing] req %d: parse %.2f ms | template %.2f ms | tokenize %.2f ms (%zu chars -> %d tok) "
                     "| submit %.2f ms | total pre-engine %.2f ms\n",
                     id, (t_parse - t0) * 0.001, (t_template - t_parse) * 0.001, (t_tok - t_template) * 0.001,
                     rendered.prompt.size(), n_prompt, (now - t_tok) * 0.001, (now - t0) * 0.001);
    }

    if (stream) {
        // The provider runs after this handler has returned, so everything it uses must live in
        // this shared object, which the lambda keeps alive by holding a copy of the pointer.
        auto args = std::make_shared<chat_stream_args>();
        args->response = response;
        args->request_id = id;
        args->has_tools = rendered.has_tools;
        if (rendered.has_tools) {
            bool no_word = false;
            // Reads rendered.params, so it has to come before the move into parser_params below.
            args->trigger_words = collect_trigger_words(rendered.params, no_word);
            args->hold_all = no_word;
        }
        args->starts_in_think = stream_starts_in_think(rendered.prompt, reasoning_format_setting());
        args->n_prompt = n_prompt;
        args->include_usage = include_usage;
        args->model_id = model_id;
        args->server = serve_state;
        args->registry = serve_registry;
        args->parser_params = std::move(rendered.params);
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [args](size_t offset, httplib::DataSink & sink) {
            return chat_stream_provider(*args, offset, sink);
        });
        return;
    }
    answer_whole(req, res, *response, id, rendered.params, n_prompt);
}
