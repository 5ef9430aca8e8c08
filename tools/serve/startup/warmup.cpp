/*
 * Runs one real chat request through the server's own HTTP port before it is announced as ready.
 * The starter clears the ready flag and calls the begin hook, then the thread polls for the
 * listener, posts the request, judges the answer, calls the end hook and waits for pending warm-up
 * work. A failed request is logged and still leads to ready, while a stop leaves the flag cleared.
 * The flags are shared through args.run; the thread has its own copy of the other settings.
 */
#include "warmup.h"

#include "expert_hooks.h"
#include "http_setup.h"
#include "json_depth.h"
#include "run_state.h"
#include "text_format.h"
#include "worker_pool.h"

#include <ggml.h>

#include <chrono>
#include <cstdio>
#include <new>

std::string warmup_address(const std::string & bound) {
    // An empty bind address is treated like the IPv4 wildcard.
    if (bound.empty() || bound == "0.0.0.0") {
        return "127.0.0.1";
    }
    return bound == "::" ? "::1" : bound;
}

bool warmup_enabled(const env_rules::lookup_fn & env) {
    return env_rules::is_unset_or_non_zero("ORVEX_SERVE_WARMUP", env);
}

nlohmann::ordered_json warmup_request_body(const env_rules::lookup_fn & env) {
    nlohmann::ordered_json msg = nlohmann::ordered_json::object();
    msg["role"]                = "user";
    msg["content"] = "Write a short Python function that merges two sorted lists, then explain its complexity.";
    nlohmann::ordered_json body  = nlohmann::ordered_json::object();
    body["messages"]             = nlohmann::ordered_json::array({ msg });
    body["max_tokens"]           = env_rules::int_or("ORVEX_SERVE_WARMUP_TOKENS", 64, env);
    body["temperature"]          = 0;
    // Turns thinking off for this request whatever the server's default, so the token allowance
    // goes to answer text.
    body["chat_template_kwargs"] = nlohmann::ordered_json{ { "enable_thinking", false } };
    return body;
}

// Checks from the outside in and stops at the first failure; `why` is left untouched on success.
bool warmup_answer_ok(int status, const std::string & body, std::string & why) {
    if (status != 200) {
        why = "the server answered " + std::to_string(status);
        return false;
    }
    nlohmann::ordered_json answer;
    try {
        // Malformed JSON comes back as a discarded value, not as an exception, and then fails the
        // choices check below.
        answer = parse_json_bounded(body);
    } catch (const std::bad_alloc &) {
        why = "out of memory reading the answer";
        return false;
    }
    // value() throws on anything but an object, so other answers become null here, which is no
    // array.
    const nlohmann::ordered_json choices =
        answer.is_object() ? answer.value("choices", nlohmann::ordered_json()) : nullptr;
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) {
        why = "the answer is no chat completion";
        return false;
    }
    // A request that failed in the engine can still arrive with status 200, so the finish reason
    // has to be looked at too. A missing one reads as null and passes.
    if (choices[0].value("finish_reason", nlohmann::ordered_json()) == "error") {
        why = "the engine ended the request with an error";
        return false;
    }
    return true;
}

std::string ready_banner(const std::string & host, int32_t port, const std::string & model_id, double seconds,
                         bool default_thinking, bool answer_room, const std::optional<std::string> & effort) {
    const char *      thinking    = default_thinking ? "on by default" : "off by default (ORVEX_DEFAULT_THINKING=0)";
    // Effort and answer room are mentioned just when thinking is on; otherwise their pieces are
    // empty and the format stays the same. Effort "low" gives "on by default, effort low".
    const char *      effort_tag  = default_thinking && effort ? ", effort " : "";
    const std::string effort_text = default_thinking && effort ? *effort : std::string();
    const char *      room        = answer_room && default_thinking ? ", answer room kept at max_tokens >= 1024" : "";
    const char *      fmt =
        "==================================================================\n"
        " READY  http://%s:%d/v1   model \"%s\"   (started in %.0f s)\n"
        "   Thinking: %s%s%s%s. It streams as reasoning_content;\n"
        "   a chat app that does not show reasoning displays nothing until the answer starts. Per request:\n"
        "   \"reasoning_effort\": \"low\" | \"medium\" | \"high\", or \"chat_template_kwargs\": {\"enable_thinking\": "
        "false};\n"
        "   for the whole server: ORVEX_DEFAULT_REASONING_EFFORT / ORVEX_DEFAULT_THINKING=0 / ORVEX_ANSWER_ROOM=0.\n"
        "==================================================================\n";
    return format_text(fmt, host.c_str(), port, model_id.c_str(), seconds, thinking, effort_tag, effort_text.c_str(),
                       room);
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void print_ready_banner(const warmup_args & args) {
    std::optional<std::string> effort;
    if (env_rules::is_set("ORVEX_DEFAULT_REASONING_EFFORT")) {
        effort = env_rules::string_or("ORVEX_DEFAULT_REASONING_EFFORT", "");
    }
    // The clock's origin is arbitrary, so start_ns must come from steady_now_ns as well. A
    // difference of 12,400,000,000 ns is 12.4 and prints as 12 s.
    const double      seconds = (steady_now_ns() - args.start_ns) / 1e9;
    const std::string text =
        ready_banner(args.host, args.port, args.model_id, seconds, args.default_thinking, args.answer_room, effort);
    std::fputs(text.c_str(), stderr);
}

namespace {

void warmup_thread(warmup_args args) {
    const int64_t   t0 = ggml_time_us();
    httplib::Client cli(args.address, args.port);
    // The request does not ask for a stream, so the whole generation may pass before the answer
    // comes; hence ten minutes for reading.
    cli.set_read_timeout(600, 0);
    cli.set_write_timeout(60, 0);
    // A server that is already stopping will not answer: no point in polling on.
    for (int i = 0; i < 200 && args.run->running.load(std::memory_order_acquire); ++i) {
        // Any response ends the polling, even a 503, which is what "/health" gives during the
        // warm-up: it proves that the listener is up.
        if (auto r = cli.Get("/health")) {
            break;
        }
        // 200 rounds of 50 ms make about 10 s of sleep at most; after that the request is posted
        // anyway and reports its own failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string body = warmup_request_body().dump();
    httplib::Headers  headers;
    if (!args.api_key.empty()) {
        headers.emplace("Authorization", "Bearer " + args.api_key);
    }
    auto        res = cli.Post("/v1/chat/completions", headers, body, "application/json");
    std::string why = res ? std::string() : "no answer (" + httplib::to_string(res.error()) + ")";
    // A transport failure leaves `res` empty, so it is tested before its status and body are read,
    // and `why` keeps the transport error.
    const bool  ok  = res && warmup_answer_ok(res->status, res->body, why);
    if (!ok) {
        std::fprintf(stderr, "[serve] warm-up request not served: %s\n", why.c_str());
    }
    quellix::warmup_end_stub();
    // Waits up to 6000 times 200 ms, 20 minutes of sleep, for the warm-up work to clear, then goes
    // on regardless.
    for (int i = 0; i < 6000 && quellix::warmup_pending_stub(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A stop that came meanwhile ended the request: the server is going away,
    // so it is never announced as ready.
    if (!args.run->running.load(std::memory_order_acquire)) {
        std::fprintf(stderr, "[serve] warm-up ended after %.0f ms: the server is stopping\n",
                     (ggml_time_us() - t0) / 1000.0);
        return;
    }
    std::fprintf(stderr, "[serve] warm-up request %s in %.0f ms -- /health is ok from now on\n", ok ? "done" : "FAILED",
                 (ggml_time_us() - t0) / 1000.0);
    // Set after a failed request too, or "/health" would stay at 503 for good.
    args.run->ready.store(true);
    print_ready_banner(args);
}

}  // namespace

std::thread start_warmup_thread(warmup_args args) {
    // Has to come before the thread starts: cleared later, it could overwrite the thread's own
    // store of true and leave the server unready.
    args.run->ready.store(false);
    quellix::warmup_begin_stub();
    std::thread       t;
    const std::string why = vantrel_common::start_thread(t, [args] { warmup_thread(args); }, {});
    if (why.empty()) {
        // The caller must join or detach this thread, since destroying a joinable std::thread ends
        // the process.
        return t;
    }
    // No warm-up: the server is ready all the same, and starts cold.
    std::fprintf(stderr, "[serve] warm-up thread cannot be started (%s): serving without a warm-up\n", why.c_str());
    // Pairs with the begin hook above, because the thread that would have called it does not
    // exist.
    quellix::warmup_end_stub();
    args.run->ready.store(true);
    print_ready_banner(args);
    return std::thread();
}
