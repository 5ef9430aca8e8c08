// vantrel-serve's command line and the environment switches read before it.
//
// parse_serve_options is a pure function of the argument list and an
// environment lookup (plus the one file --api-key-file names): it returns the
// parsed options, the reasoning settings and what start-up must do next
// (go on, or refuse with a message and exit code 1). main applies the result.
#pragma once

#include "env_rules.h"
#include "serve_app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct serve_options {
    std::optional<std::string> model_path;
    std::string                host = "127.0.0.1";
    int32_t                    port = 8080;
    std::string                api_key;      // from ORVEX_API_KEY, --api-key, --api-key-file
    std::optional<std::string> mmproj_path;  // from ORVEX_MMPROJ, --mmproj; "" loads none
    int32_t                    n_gpu_layers    = 99;
    int32_t                    n_parallel      = 4;
    int32_t                    ctx_per_slot    = 2048;  // tokens per slot
    int32_t                    n_threads       = -1;    // -1: not given
    int32_t                    n_threads_batch = -1;
    bool                       kv_unified      = false;
    std::string                backend_name    = "local";
    std::optional<std::string> backend_url;
    std::optional<std::string> backend_key;
    std::optional<std::string> corpus_dir;
    std::optional<std::string> override_tensor;  // the last -ot value
    int32_t                    n_ubatch       = 512;
    int32_t                    prefill_ubatch = 0;
    int32_t                    auto_threshold = 2;
    bool                       ngl_given = false, np_given = false, ctx_given = false, ubatch_given = false;
    bool                       backend_defaulted = true;  // no argument equals "--backend"
    backend_kind               backend           = backend_kind::local;
};

// The reasoning settings main puts into the app's reasoning defaults.
struct reasoning_settings {
    bool        default_thinking = true;
    bool        answer_room      = true;
    int32_t     reasoning_budget = -1;
    std::string budget_message   = "\n\nConsidering the limited time, I have to give the solution based on the "
                                   "thinking directly now.\n";
};

// A start-up refusal: the text to write to standard error; main then exits 1.
struct startup_refusal {
    std::string message;
};

struct option_parse_result {
    serve_options                  opts;
    reasoning_settings             reasoning;
    std::optional<std::string>     decode_mode;  // --decode-mode: to be put into ORVEX_DECODE_MODE
    std::optional<startup_refusal> refusal;
    // One line for each argument the option loop skipped (a misspelt or
    // unknown option, one without its value, a stray word), for main to print
    // once this process serves.
    std::vector<std::string> warnings;
};

// Steps 2 to 4 of start-up: the first environment switches, the option loop,
// --auto-threshold and backend_defaulted. `args` excludes the program name.
option_parse_result parse_serve_options(const std::vector<std::string> & args,
                                        const env_rules::lookup_fn &     env = env_rules::process_lookup);

// The first line of an API-key file without a leading UTF-8 byte-order mark
// and without surrounding white space (blanks, tabs, carriage returns, ...);
// nullopt when the file cannot be opened or read, is a folder, or the line is
// empty (an operator who names a key file wants a key). The file is opened
// without blocking: a FIFO or pipe is waited on for at most 5 seconds, and a
// first line must end within 64 KiB.
std::optional<std::string> read_api_key_file(const std::string & path);

// `raw` without surrounding white space (what a client's header loses).
std::string trim_api_key(std::string_view raw);

// The start-up refusal of a key that holds a control character (a byte below
// 0x20, or 0x7f), which no client can send in a header, naming `source` (the
// option or switch it came from); empty when the key can be sent.
std::string api_key_refusal(const std::string & key, const std::string & source);

// The usage text printed when no model is given.
extern const char * const usage_text;
