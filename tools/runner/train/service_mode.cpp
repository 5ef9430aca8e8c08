// Service mode: argument hiding, environment clean-up, the configuration
// readers and the train and serve roads.
#include "service_mode.h"

#include "commands.h"
#include "json_scan.h"
#include "model_load.h"
#include "train_cmds.h"

#include "llama.h"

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

int fail(const std::string & message, int code) {
    fputs(service_error_line(message).c_str(), stderr);
    return code;
}

int service_train(const std::string & line) {
    const std::string model  = json_tight_string(line, "model");
    const std::string data   = json_tight_string(line, "data");
    std::string       output = json_tight_string(line, "output");
    if (output.empty()) {
        output = "lora_output.gguf";
    }
    if (model.empty() || data.empty()) {
        return fail("missing model or data in config", 1);
    }
    std::vector<llama_model_tensor_buft_override> overrides;
    llama_model *                                 m = load_training_model(model, -1, nullptr, nullptr, overrides);
    if (!m) {
        return fail("failed to load model: " + model + " (" + load_failure_cause(model) + ")", 3);
    }
    const int       seq_len = json_tight_int(line, "seq_len", 256);
    llama_context * ctx     = make_training_context(m, seq_len, orvex_combined_get_callback(), false);
    if (!ctx) {
        llama_model_free(m);
        return fail("failed to create context", 3);
    }
    const int   rank      = json_tight_int(line, "rank", 32);
    const float lr        = (float) json_tight_double(line, "lr", 0.0);
    const int   max_steps = json_tight_int(line, "max_steps", 5000);
    const int   epochs    = json_tight_int(line, "epochs", 1);
    const int   result    = orvex_combined_train(m, ctx, data.c_str(), output.c_str(),
                                                 combined_config_service(rank, lr, max_steps), epochs, seq_len);
    llama_free(ctx);
    llama_model_free(m);
    return result;
}

int service_serve(const std::string & line) {
    const std::string model = json_tight_string(line, "model");
    const int         port  = json_tight_int(line, "port", 11434);
    if (!model.empty()) {
        return cmd_serve(model, port, -1, 0, false, true, 0);
    }
    cmd_serve_daemon(port, -1);
    return 0;
}

}  // namespace

int run_service_mode(int argc, char ** argv) {
    llama_log_set(service_log_callback, nullptr);
    setvbuf(stderr, nullptr, _IONBF, 0);
    service_hide_arguments(argc, argv);
    for (const std::string & name : service_removed_variables()) {
        unsetenv(name.c_str());
    }
    std::string line;
    if (!std::getline(std::cin, line) || line.empty()) {
        return fail("no config on stdin", 1);
    }
    std::string command = json_tight_string(line, "command");
    if (command.empty()) {
        command = "train";
    }
    if (command == "train") {
        return service_train(line);
    }
    if (command == "serve") {
        return service_serve(line);
    }
    return fail("unknown service command: " + command, 1);
}
