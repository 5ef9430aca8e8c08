/*
 * Answers text completion requests, through the external engine for the pure proxy kinds and
 * through the local serving core otherwise. The local path settles the prompt form, token ids and
 * context fit before it queues anything, so a bad request is refused without taking a slot. After
 * submission the handler and the core share one pending response, which is either waited for and
 * sent whole or drained piece by piece as server-sent events. Both ways apply the stop strings to
 * the text and derive the finish reason from the same outcome record.
 */
#include "completions.h"

#include "chat_response.h"
#include "http_setup.h"
#include "json_depth.h"
#include "local_request.h"
#include "proxied_chat.h"
#include "reasoning.h"
#include "serve_app.h"

#include "pending.h"
#include "records.h"
#include "run_state.h"
#include "server_state.h"

#include "common.h"

#include <ctime>
#include <stdexcept>

using ordered_json = nlohmann::ordered_json;

// ---- Request and answer ------------------------------------------------------

bool read_completion_prompt(const ordered_json & body, completion_prompt & out) {
    out = completion_prompt{};
    if (body.is_object()) {
        const auto it = body.find("prompt");
        if (it != body.end() && it->is_array()) {
            // An empty array is accepted here as a token prompt; handle_completions refuses it
            // later for giving 0 tokens.
            out.is_tokens = true;
            out.tokens.reserve(it->size());
            for (const ordered_json & v : *it) {
                int32_t id = 0;
                // Ids are whole numbers: 1.5 or true is no id.
                if (!v.is_number_integer() || !json_int32(v, id)) {
                    // One bad id refuses the whole array, so no half-read prompt is left behind.
                    out.tokens.clear();
                    return false;
                }
                out.tokens.push_back(id);
            }
            return true;
        }
    }
    out.text = body.value("prompt", std::string());  // throws for a non-object body or a non-string prompt
    return true;
}

// Gives the index of the first bad id, not the id itself. With n_vocab 100, valid ids are 0 to 99,
// so {5, 100, -1} gives 1. The result is signed so that -1 can mean that all ids fit.
std::ptrdiff_t first_token_outside(const std::vector<int32_t> & tokens, int32_t n_vocab) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

ordered_json build_text_completion(int32_t request_id, const std::string & id_model, const std::string & text,
                                   const std::string & finish_reason, ordered_json usage,
                                   const std::vector<int32_t> * tokens, const std::vector<int32_t> * prompt_tokens) {
    ordered_json choice     = ordered_json::object();
    choice["text"]          = text;
    choice["index"]         = 0;
    choice["logprobs"]      = nullptr;
    choice["finish_reason"] = finish_reason;
    // A null pointer leaves the member out, while an empty list would still be written as an empty
    // array.
    if (tokens) {
        choice["tokens"] = *tokens;
    }
    ordered_json a = ordered_json::object();
    a["id"]        = "cmpl-" + std::to_string(request_id);
    a["object"]    = "text_completion";
    a["created"]   = static_cast<int64_t>(std::time(nullptr));
    a["model"]     = id_model;
    a["choices"]   = ordered_json::array({ std::move(choice) });
    a["usage"]     = std::move(usage);
    if (prompt_tokens) {
        a["prompt_token_ids"] = *prompt_tokens;
    }
    return a;
}

// ---- The stream -------------------------------------------------------------------

void completion_stream_run(const completion_stream_args & args, const sse_write_fn & write, int64_t idle_ms,
                           int64_t prefill_ms) {
    quellix::PendingResponse & response = *args.response;
    const auto                 chunk    = [&](const std::string & text, bool final, const std::string & finish) {
        const std::string ev = write_sse_content_chunk(args.request_id, text, args.model_id, false, final, finish);
        return write(ev.data(), ev.size());
    };

    std::string      carry;
    stop_string_hold hold;
    hold.words           = args.stop;
    const bool cut_short = stream_pending_pieces(
        response, idle_ms, prefill_ms,
        [&](const std::string & piece) {
            const std::string text = utf8_take_complete(carry, stop_hold_take(hold, piece));
            // Having nothing to send yet counts as success; otherwise a piece held back entirely
            // would look like a failed write.
            return text.empty() || chunk(text, false, "");
        },
        args.give_up, args.running);

    // Just the end flags and token counts are used from this outcome, as the text has already gone
    // out in pieces.
    const pending_outcome out = read_pending_outcome(response, false, false);
    // From here on write results are ignored.
    const std::string held = utf8_take_complete(carry, stop_hold_flush(hold));
    if (!held.empty()) {
        chunk(held, false, "");
    }
    if (!carry.empty()) {
        chunk(carry, false, "");  // an unfinished character; the chunk writer replaces it
    }
    // A stop string that ended the text makes it "stop", as in the whole answer.
    chunk("", true, stream_finish_reason(out.error, out.truncated && !hold.stopped, cut_short));
    if (args.include_usage) {
        const std::string ev = sse_usage_event(args.request_id, args.model_id,
                                               build_usage_json(args.n_prompt, out.n_generated, out.n_cached), false);
        write(ev.data(), ev.size());
    }
    write(sse_done_event.data(), sse_done_event.size());
}

bool completion_stream_provider(const completion_stream_args & args, size_t /*offset*/, httplib::DataSink & sink) {
    // The whole stream is written in this one call, so the offset is not needed. The time-outs are
    // widened to 64 bits before they become milliseconds: 3,000,000 s times 1000 would not fit in
    // 32 bits.
    completion_stream_run(args, stream_sink_write(sink), int64_t{ env_req_idle_timeout_s() } * 1000,
                          int64_t{ env_req_prefill_timeout_s() } * 1000);
    sink.done();
    return true;
}

// ---- The route ------------------------------------------------------------------

namespace {

void answer_whole(const serve_app & app, const httplib::Request & req, httplib::Response & res,
                  quellix::PendingResponse & response, int32_t id, int32_t n_prompt, bool return_tokens,
                  const std::vector<int32_t> & prompt_copy, const std::vector<std::string> & stops) {
    // On a failed wait nothing more is written here; the response is left as wait_whole_answer set
    // it.
    if (!wait_whole_answer(app, req, res, response, id)) {
        return;
    }
    pending_outcome out = read_pending_outcome(response, true, return_tokens);
    // Must precede the finish reason: a cut at a stop string has to end as "stop" even when the
    // outcome was marked truncated.
    cut_at_stop_string(out, stops);
    const std::string finish = stream_finish_reason(out.error, out.truncated, false);
    set_json_response(res, 200,
                      build_text_completion(
                          id, app.model_id, out.text, finish, build_usage_json(n_prompt, out.n_generated, out.n_cached),
                          return_tokens ? &out.tokens : nullptr, return_tokens ? &prompt_copy : nullptr));
}

void proxy_road(const serve_app & app, const ordered_json & body, const httplib::Request & req,
                httplib::Response & res) {
    if (!app.proxy) {
        set_error_nested(res, 500, "no external engine is configured", "server_error");
        return;
    }
    // value() throws on a non-object, so such a body counts as not streaming and is handed on to
    // the engine as it is.
    const bool stream = body.is_object() && body.value("stream", false);
    proxy_answer(*app.proxy, quellix::engine_route::text, nullptr, body, stream, req, res);
}

}  // namespace

void handle_completions(const serve_app & app, const httplib::Request & req, httplib::Response & res) {
    const ordered_json body = parse_json_bounded(req.body);
    if (body.is_discarded()) {
        set_error_flat(res, 400, "invalid JSON");
        return;
    }
    // Comes before the engine check below, since the proxy kinds load no model and would fail it.
    if (backend_is_pure_proxy(app.backend)) {
        proxy_road(app, body, req, res);
        return;
    }
    if (!app.state || !app.registry || !app.vocab) {
        set_error_nested(res, 500, "the local engine is not loaded", "server_error");
        return;
    }

    // Prompt form first: a body or "prompt" of the wrong type throws here,
    // before an id is taken.
    const bool token_prompt = body.is_object() && body.contains("prompt") && body["prompt"].is_array();
    if (!token_prompt) {
        (void) body.value("prompt", std::string());
    }
    // Requests refused further down have used up their id, so ids in use can have gaps. The body
    // is known to be an object by now, as the prompt checks throw for anything else.
    const int32_t id            = app.run->next_request_id.fetch_add(1);
    const bool    stream        = body.value("stream", false);
    const bool    return_tokens = body.value("return_tokens", false);
    const bool    include_usage = stream && read_include_usage(body);

    if (!request_members_in_range(body, llama_vocab_n_tokens(app.vocab), res)) {
        return;
    }
    completion_prompt prompt;
    if (!read_completion_prompt(body, prompt)) {
        set_error_nested(res, 400, bad_prompt_message, "invalid_request_error");
        return;
    }
    quellix::queued_request request;
    request.id = id;
    if (prompt.is_tokens) {
        const int32_t        n_vocab = llama_vocab_n_tokens(app.vocab);
        const std::ptrdiff_t bad     = first_token_outside(prompt.tokens, n_vocab);
        if (bad >= 0) {
            // Such an id would fail the whole batch, other requests' rows too.
            set_error_nested(res, 400,
                             "prompt token id " + std::to_string(prompt.tokens[static_cast<size_t>(bad)]) +
                                 " is outside the vocabulary (0.." + std::to_string(n_vocab - 1) + ")",
                             "invalid_request_error");
            return;
        }
        request.prompt = std::move(prompt.tokens);
    } else {
        // Tests the byte count before the cost of tokenising. If the longest piece is 16 bytes,
        // 1,000 tokens cover at most 16,000 bytes, so a longer text cannot fit in them.
        if (!prompt_text_may_fit(prompt.text.size(), app.longest_piece, app.ctx_per_slot, res)) {
            return;
        }
        // The flags add the vocabulary's special tokens and recognise special tokens written in
        // the text, so even an empty text can give a token.
        request.prompt = common_tokenize(app.vocab, prompt.text, true, true);
    }
    const int32_t        n_prompt = static_cast<int32_t>(request.prompt.size());
    std::vector<int32_t> prompt_copy;
    // The prompt leaves with the request when it is submitted, so ids to be echoed in the answer
    // are copied first.
    if (return_tokens && n_prompt > 0) {
        prompt_copy = request.prompt;
    }
    if (!prompt_fits_context(n_prompt, app.ctx_per_slot, res)) {
        return;
    }
    if (n_prompt == 0) {
        // The serving core never prefills an empty prompt: such a request
        // would hold its slot until the prefill time-out.
        set_error_nested(res, 400, "the prompt is empty: it gives 0 tokens", "invalid_request_error");
        return;
    }

    request.max_tokens = resolve_max_tokens(body, n_prompt, app.ctx_per_slot);
    // For a token prompt the text passed here is empty.
    apply_reasoning_budget(body, prompt.text, app.vocab, app.reasoning, request);
    read_sampling_members(body, request);
    request.stream                 = stream;
    // The request takes its own copy of the stop strings with it; this one stays for cutting the
    // text in the stream or the whole answer.
    std::vector<std::string> stops = read_stop_strings(body);
    request.stop                   = stops;

    const std::shared_ptr<quellix::PendingResponse> response = submit_local_request(app, req, std::move(request), res);
    if (!response) {
        return;
    }

    if (stream) {
        // As on the chat route: nothing is written before the first piece.
        if (!wait_stream_start(app, req, res, *response, id)) {
            return;
        }
        // The body is produced after this handler has returned, so the arguments live on the heap
        // and the provider closure shares them. They also keep the pending response alive until
        // the stream ends.
        auto args           = std::make_shared<completion_stream_args>();
        args->response      = response;
        args->request_id    = id;
        args->model_id      = app.model_id;
        args->give_up       = local_give_up(app, id);
        args->running       = app_running_flag(app);
        args->stop          = std::move(stops);
        args->include_usage = include_usage;
        args->n_prompt      = n_prompt;
        set_stream_body(
            res,
            [args](size_t offset, httplib::DataSink & sink) { return completion_stream_provider(*args, offset, sink); },
            args->give_up);
        return;
    }
    answer_whole(app, req, res, *response, id, n_prompt, return_tokens, prompt_copy, stops);
}

void register_text_route(route_table & routes, const serve_app & app) {
    // The handler keeps a reference, so the app must outlive the route table.
    routes.completions = [&app](const httplib::Request & req, httplib::Response & res) {
        handle_completions(app, req, res);
    };
}
