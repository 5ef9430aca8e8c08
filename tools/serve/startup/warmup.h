// The one-shot warm-up: a thread that waits for the listener, sends one chat
// request to this server at the address it listens on (with the server's own
// API key, when it has one, so that the key check lets it through), then
// marks the server ready and prints the READY banner, unless a stop came
// meanwhile: a server that is going away is never announced. "/health"
// answers 503 until then.
#pragma once

#include "env_rules.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

struct serve_run_state;

struct warmup_args {
    int32_t           port = 8080;
    std::string       host;
    std::string       address = "127.0.0.1";  // where the warm-up connects (warmup_address)
    std::string       model_id;
    std::string       api_key;                  // the server's key ("" for none); never printed
    int64_t           start_ns         = 0;     // steady clock at process start
    bool              default_thinking = true;  // the app's reasoning defaults, for the banner
    bool              answer_room      = true;
    serve_run_state * run              = nullptr;  // its stop and ready flags; must outlive the thread
};

// Where the warm-up reaches the server bound to `bound` (a numeric address):
// that address itself, so that it never reaches another program on the same
// port, and the loopback address of its family for a wildcard.
std::string warmup_address(const std::string & bound);

// ORVEX_SERVE_WARMUP set with the value 0 turns the warm-up off.
bool warmup_enabled(const env_rules::lookup_fn & env = env_rules::process_lookup);

// The warm-up chat request; "max_tokens" from ORVEX_SERVE_WARMUP_TOKENS (64).
nlohmann::ordered_json warmup_request_body(const env_rules::lookup_fn & env = env_rules::process_lookup);

// Whether the warm-up's answer shows the request served: status 200 and a
// whole chat answer whose finish reason is not "error". Otherwise `why` says
// what came instead, in a few words.
bool warmup_answer_ok(int status, const std::string & body, std::string & why);

// The READY banner. `effort`: ORVEX_DEFAULT_REASONING_EFFORT when set.
std::string ready_banner(const std::string & host, int32_t port, const std::string & model_id, double seconds,
                         bool default_thinking, bool answer_room, const std::optional<std::string> & effort);

// Prints the READY banner for the process's settings and the seconds since
// `start_ns`.
void print_ready_banner(const warmup_args & args);

// Steady-clock nanoseconds (the start stamp's clock).
int64_t steady_now_ns();

// Clears args.run's ready flag, calls the warm-up begin hook and starts the
// thread. When no thread can be started it says so, marks the server ready,
// prints the READY banner and returns an empty thread.
std::thread start_warmup_thread(warmup_args args);
