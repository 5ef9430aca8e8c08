// Service mode: argument hiding, environment clean-up, the configuration
// line and the train and serve roads.
#include "service_mode.h"

#include "commands.h"
#include "gated_server.h"
#include "json_escape.h"
#include "model_load.h"
#include "model_path.h"
#include "request_json.h"
#include "train_cmds.h"
#include "utf8_text.h"

#include "llama.h"

#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

std::string service_error_line(const std::string & message) {
    return "{\"event\":\"error\",\"message\":\"" + json_escape(message) + "\"}\n";
}

const std::vector<std::string> & service_removed_variables() {
    // HUGGING_FACE_HUB_TOKEN carries the same secret as HF_TOKEN (the
    // download code reads both), so it goes too.
    static const std::vector<std::string> names = {
        "ORVEX_MODEL_PATH", "ORVEX_DATA_PATH", "ORVEX_API_KEY",          "OPENROUTER_API_KEY",
        "OPENAI_API_KEY",   "HF_TOKEN",        "HUGGING_FACE_HUB_TOKEN", "CUDA_VISIBLE_DEVICES",
    };
    return names;
}

void service_hide_arguments(int argc, char ** argv) {
    if (argc < 1 || !argv || !argv[0]) {
        return;
    }
    const size_t n0 = strlen(argv[0]);
    memset(argv[0], 0, n0);
    memcpy(argv[0], "pelloq", n0 < 6 ? n0 : 6);
    for (int i = 1; i < argc; ++i) {
        if (argv[i]) {
            memset(argv[i], 0, strlen(argv[i]));
        }
    }
}

namespace {

// The string member `key` into `out`, unless it is absent, null or empty
// (model and data start empty, so for them that is the same as taking it).
// "" or the refusal.
std::string read_string(const request_members & m, const char * key, std::string & out) {
    std::string       error;
    const std::string v = string_member(m, key, error);
    if (!v.empty()) {
        out = v;
    }
    return error;
}

// The whole-number member `key` into `out`, unless it is absent or null.
std::string read_int(const request_members & m, const char * key, int lo, int hi, int & out) {
    const auto it = m.find(key);
    if (it == m.end() || it->is_null()) {
        return std::string();
    }
    // Whole numbers only (5.0 and "5" are not), compared before they narrow.
    bool in_range = false;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        in_range         = (lo <= 0 || v >= (uint64_t) lo) && v <= (uint64_t) hi;
    } else if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        in_range        = v >= lo && v <= hi;
    }
    if (in_range) {
        out = (int) it->get<int64_t>();
        return std::string();
    }
    return std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// "lr": a number; 0 leaves the trainer's defaults, anything else must be
// finite and above 0 as a float (what the trainer takes).
std::string read_lr(const request_members & m, double & out) {
    const auto it = m.find("lr");
    if (it == m.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_number()) {
        return "lr must be a number";
    }
    const double v = it->get<double>();
    if (v != 0 && !(std::isfinite(v) && v > 0 && v <= FLT_MAX && (float) v > 0)) {
        char shown[64];
        snprintf(shown, sizeof(shown), "%g", v);
        return std::string("lr must be a finite number above 0, or 0 for the trainer's default (it is ") + shown + ")";
    }
    out = v;
    return std::string();
}

int fail(const std::string & message, int code) {
    fputs(service_error_line(message).c_str(), stderr);
    return code;
}

int service_train(const service_config & c) {
    if (c.model.empty() || c.data.empty()) {
        return fail("missing model or data in config", 1);
    }
    std::vector<llama_model_tensor_buft_override> overrides;
    llama_model *                                 m = load_training_model(c.model, -1, nullptr, nullptr, overrides);
    if (!m) {
        return fail("failed to load model: " + c.model + " (" + load_failure_cause(c.model) + ")", 3);
    }
    // The data and the output as the command line's train checks them:
    // refused before training, not found when the adapter is saved.
    if (const train_input_problem p = train_inputs_problem(c.data, { c.output }, c.model); !p.what.empty()) {
        llama_model_free(m);
        return fail(p.what + ": " + p.why, 1);
    }
    cli_options bounds;
    bounds.seq_len = c.seq_len;
    bounds.rank    = c.rank;
    if (const std::string why = model_training_bounds_problem(m, bounds, true, false); !why.empty()) {
        llama_model_free(m);
        return fail(why, 1);
    }
    llama_context * ctx = make_training_context(m, c.seq_len, orvex_combined_get_callback(), false);
    if (!ctx) {
        llama_model_free(m);
        return fail("failed to create context", 3);
    }
    const int result =
        orvex_combined_train(m, ctx, c.data.c_str(), c.output.c_str(),
                             combined_config_service(c.rank, (float) c.lr, c.max_steps), c.epochs, c.seq_len);
    llama_free(ctx);
    llama_model_free(m);
    return result;
}

void report_listen_failure(const std::string & message) {
    fputs(service_error_line(message).c_str(), stderr);
}

int service_serve(const service_config & c) {
    if (c.model.empty()) {
        return cmd_serve_daemon(c.port, -1, daemon_options{ true, report_listen_failure });
    }
    // A name that only begins several models names none of them.
    if (const model_lookup found = look_up_model(c.model); !found.several.empty()) {
        std::vector<std::string> names;
        for (const std::string & n : found.several) {
            names.push_back(utf8_repaired(n));
        }
        return fail("'" + utf8_repaired(c.model) + "' matches more than one model (" + model_name_list(names) +
                        "): name the one to use in full",
                    1);
    }
    // The engine listens itself: the port is tried first, so that one that
    // cannot be had is told, with its reason, before the engine starts.
    {
        vantrel_common::gated_server probe;
        std::string                  why;
        const bool                   free = probe.bind_listener("127.0.0.1", c.port, why) >= 0;
        probe.stop();
        if (!free) {
            return fail("cannot listen on http://127.0.0.1:" + std::to_string(c.port) + " (" + why + ")", 1);
        }
    }
    return cmd_serve(c.model, c.port, -1, 0, false, true, 0, true);
}

}  // namespace

std::string read_service_config(const std::string & line, service_config & out) {
    request_members m;
    std::string     reason;
    const json_read read = read_json_members(
        line, { "command", "model", "data", "output", "seq_len", "rank", "lr", "max_steps", "epochs", "port" }, m,
        reason);
    if (read == json_read::invalid) {
        return "config is not valid JSON" + (reason.empty() ? std::string() : ": " + reason);
    }
    if (read == json_read::not_object) {
        return "config must be a JSON object";
    }
    if (read == json_read::too_deep) {
        return "config nested deeper than " + std::to_string(k_request_depth_max) + " levels";
    }
    service_config c;
    for (const std::string & why : {
             read_string(m, "command", c.command),
             read_string(m, "model", c.model),
             read_string(m, "data", c.data),
             read_string(m, "output", c.output),
             read_int(m, "seq_len", 1, INT_MAX, c.seq_len),
             read_int(m, "rank", 1, INT_MAX, c.rank),
             read_lr(m, c.lr),
             read_int(m, "max_steps", 0, INT_MAX, c.max_steps),
             read_int(m, "epochs", 1, INT_MAX, c.epochs),
             read_int(m, "port", 0, 65535, c.port),
         }) {
        if (!why.empty()) {
            return why;
        }
    }
    if (c.command != "train" && c.command != "serve") {
        return "unknown service command: " + c.command;
    }
    out = std::move(c);
    return std::string();
}

bool read_service_line(std::istream & in, std::string & line, std::string & why) {
    line.clear();
    for (int ch; (ch = in.get()) != std::char_traits<char>::eof() && ch != '\n';) {
        if (line.size() == k_service_line_max) {
            why = "config line longer than " + std::to_string(k_service_line_max >> 20) + " MiB";
            return false;
        }
        line.push_back((char) ch);
    }
    if (line.empty()) {
        why = "no config on stdin";
        return false;
    }
    return true;
}

int run_service_mode(int argc, char ** argv) {
    llama_log_set(service_log_callback, nullptr);
    setvbuf(stderr, nullptr, _IONBF, 0);
    service_hide_arguments(argc, argv);
    for (const std::string & name : service_removed_variables()) {
        unsetenv(name.c_str());
    }
    std::string line, why;
    if (!read_service_line(std::cin, line, why)) {
        return fail(why, 1);
    }
    service_config config;
    why = read_service_config(line, config);
    if (!why.empty()) {
        return fail(why, 1);
    }
    return config.command == "train" ? service_train(config) : service_serve(config);
}
