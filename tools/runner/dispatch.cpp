// main's dispatch: the command word, the run road and the bare-model form.
#include "arch_check.h"
#include "commands.h"
#include "info_cmds.h"
#include "model_path.h"
#include "utf8_text.h"

#include "llama.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>

// An empty function rather than a null pointer, because llama_log_set takes null as a request for
// its default output on standard error.
void quiet_log_callback(enum ggml_log_level, const char *, void *) {}
// The library's log as it comes, on standard error, with control characters
// escaped: its lines may quote a model file's metadata.
static void escaped_log_callback(enum ggml_log_level, const char * text, void *) {
    if (text) {
        // The text goes out through fputs, so a percent sign in it is never read as a format.
        fputs(terminal_line(text).c_str(), stderr);
    }
}
void service_log_callback(enum ggml_log_level, const char *, void *) {}

// Copies the options field by field for both roads that end in cmd_run. An option added to
// cli_options has no effect on a run until it is copied here too.
run_options make_run_options(const cli_options & o) {
    run_options r;
    r.model                = o.model;
    r.prompt               = o.prompt;
    r.n_predict            = o.n_predict;
    r.flash_attn           = o.flash_attn;
    r.offload_budget       = o.offload_budget;
    r.n_gpu_layers         = o.n_gpu_layers;
    r.n_ctx                = o.n_ctx;
    // A seed of -1 becomes 4294967295 in this cast, which is llama.cpp's own default seed value.
    r.seed                 = (uint32_t) o.seed;
    r.temperature          = o.temperature;
    r.opt_a                = o.opt_a;
    r.opt_b                = o.opt_b;
    r.n_gpu_layers_given   = o.n_gpu_layers_given;
    // Derived, not copied: a run without a prompt is an interactive one.
    r.interactive          = o.prompt.empty();
    r.no_think             = o.no_think;
    r.opt_groups           = o.opt_groups;
    r.log_prob             = o.log_prob;
    r.weight_patch         = o.weight_patch;
    r.log_entropy          = o.log_entropy;
    r.layer_group          = o.layer_group;
    r.offload_budget_given = o.offload_budget_given;
    r.offload_speculative  = o.offload_speculative;
    r.layer_overrides      = o.layer_overrides;
    r.draft_skip_drafts    = o.draft_skip_drafts;
    r.draft_skip_experts   = o.draft_skip_experts;
    r.no_barrier           = o.no_barrier;
    r.json                 = o.json;
    r.top_k_active         = o.top_k_active;
    r.draft_cache          = o.draft_cache;
    r.t1c                  = o.t1c;
    r.opt_clusters         = o.opt_clusters;
    r.profile_layers       = o.profile_layers;
    r.profile_freq         = o.profile_freq;
    r.load_frequency       = o.load_frequency;
    r.draft                = o.draft;
    r.draft_n              = o.draft_n;
    r.ds                   = o.ds;
    r.dm                   = o.dm;
    return r;
}

// Rebuilds the prompt of the bare-model form, where argv[1] is the model and the prompt starts at
// argv[2].
std::string bare_model_prompt(int argc, const char * const * argv, const cli_options & parsed) {
    if (argc <= 2) {
        return std::string();
    }
    if (!parsed.prompt.empty()) {
        // What was parsed as the model is really the first word of the prompt here. With
        // parsed.model "tell" and parsed.prompt "me a joke", the result is "tell me a joke".
        return parsed.model + " " + parsed.prompt;
    }
    std::string prompt;
    for (int i = 2; i < argc; ++i) {
        prompt += (i > 2 ? " " : "");
        prompt += argv[i];
    }
    return prompt;
}

namespace {

// The second spelling is optional; b is tested first because comparing a std::string with a null
// pointer is undefined.
bool is(const std::string & w, const char * a, const char * b = nullptr) {
    return w == a || (b && w == b);
}

// A command that needs a model and has none: its usage line, exit 1.
int missing_model(const char * usage_line) {
    fputs(usage_line, stderr);
    return 1;
}

// Returns 1 for an ambiguous name and 2 for an unsupported architecture, both before cmd_run is
// called; otherwise the status is cmd_run's own.
int run_road(const cli_options & o) {
    const model_lookup found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    const std::string & path = found.path;
    // A name that resolved to no file skips this check and still goes to cmd_run, and so does a
    // run with an architecture override.
    if (!path.empty() && o.arch_override.empty()) {
        const arch_check_result r = check_model_arch(path);
        // A result without an architecture name gives the report nothing to show, so that case is
        // left to cmd_run as well.
        if (!r.supported && !r.architecture.empty()) {
            print_unsupported_arch_report(r, o.model);
            return 2;
        }
    }
    return cmd_run(make_run_options(o));
}

// "pelloq <model> [words...]": a one-shot run of a model named by the command
// word, with every later word as the prompt.
int bare_model_road(const std::string & word, int argc, char ** argv, const cli_options & parsed) {
    cli_options o            = parsed;
    o.model                  = word;
    // Takes parsed and not o, whose model has just been overwritten with the command word; passing
    // o would put the model's name into the prompt.
    o.prompt                 = bare_model_prompt(argc, argv, parsed);
    const model_lookup found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    // Comes after the check for several models, so a word that begins several names gets that
    // report and not "Unknown command".
    if (found.path.empty()) {
        fprintf(stderr, "Unknown command: %s\n", word.c_str());
        print_usage();
        return 1;
    }
    // A one-shot run needs some prompt, so "pelloq <model>" alone gets this one.
    if (o.prompt.empty()) {
        o.prompt = "Hello! How can I help you today?";
    }
    run_options r = make_run_options(o);
    r.interactive = false;
    // These two are fixed for the bare form and replace whatever the options gave.
    r.ds          = 0;
    r.dm          = 4;
    return cmd_run(r);
}

// Words are compared exactly and in order, and whatever matches none is taken as a model name. A
// model named like a command, say "list", is therefore reached through "run list" and not by its
// bare name.
int dispatch(const std::string & cmd, int argc, char ** argv, const cli_options & o) {
    const bool no_model = o.model.empty();
    if (is(cmd, "info")) {
        cmd_info();
        return 0;
    }
    if (is(cmd, "version", "--version")) {
        printf("pelloq v1.0.0 (%s, built Nov 30 2026)\n", platform_name());
        return 0;
    }
    if (is(cmd, "--service")) {
        return run_service_mode(argc, argv);
    }
    if (is(cmd, "list", "ls")) {
        cmd_list();
        return 0;
    }
    if (is(cmd, "show")) {
        return no_model ? missing_model("Usage: pelloq show <model>\n") : cmd_show(o.model);
    }
    if (is(cmd, "rm", "remove")) {
        return no_model ? missing_model("Usage: pelloq rm <model>\n") : cmd_rm(o.model);
    }
    if (is(cmd, "pull")) {
        return no_model ? missing_model("Usage: pelloq pull <model>\n") : cmd_pull(o.model, o.quant);
    }
    if (is(cmd, "serve")) {
        if (no_model) {
            return cmd_serve_daemon(o.port, o.n_gpu_layers_given ? o.n_gpu_layers : -1);
        }
        // Only an ambiguous name stops here; one that is not found is still passed on to cmd_serve
        // as it was typed.
        if (report_several_models(look_up_model(o.model), o.model)) {
            return 1;
        }
        return cmd_serve(o.model, o.port, o.n_gpu_layers, o.offload_budget, o.n_gpu_layers_given, o.quiet,
                         o.ctx_extended);
    }
    if (is(cmd, "run")) {
        return no_model ? missing_model("Usage: pelloq run <model> [prompt]\n") : run_road(o);
    }
    if (is(cmd, "bench")) {
        if (no_model) {
            return missing_model("Usage: pelloq bench <model>\n");
        }
        // A token count of 256 or less is replaced by 500, so 100 becomes 500 while 300 stays 300.
        return cmd_bench(o.model, o.n_predict > 256 ? o.n_predict : 500, o.n_gpu_layers, o.n_gpu_layers_given);
    }
    if (is(cmd, "grow")) {
        return run_grow(argc, argv, o);
    }
    if (is(cmd, "update")) {
        cmd_update();
        return 0;
    }
    if (is(cmd, "models", "catalog")) {
        cmd_catalog();
        return 0;
    }
    if (is(cmd, "train")) {
        return run_train(argc, argv, o);
    }
    if (is(cmd, "train-full")) {
        return run_train_full(argc, argv, o);
    }
    if (is(cmd, "-v")) {
        printf("Pelloq v1.0.0\n");
        return 0;
    }
    if (is(cmd, "--help", "-h") || is(cmd, "help")) {
        print_usage();
        return 0;
    }
    return bare_model_road(cmd, argc, argv, o);
}

}  // namespace

int pelloq_main(int argc, char ** argv) {
    // Keeps '.' as the decimal point in C library number handling; it comes before parse_options
    // so that a value like 0.7 is not cut at the point under a locale that uses a comma.
    setlocale(LC_NUMERIC, "C");
    if (argc < 2) {
        print_usage();
        return 0;
    }
    const std::string cmd = argv[1];
    cli_options       o;
    // Options are parsed before the command word is looked at, so a help request or a bad option
    // ends the program whatever the command is.
    switch (parse_options(argc, argv, o)) {
        case parse_status::help:
            print_usage();
            return 0;
        case parse_status::error:
            return 1;
        case parse_status::ok:
            break;
    }
    // Has to follow parsing, which sets o.quiet, and precede dispatch, so that messages from
    // loading a model already go through the chosen callback.
    llama_log_set(o.quiet ? quiet_log_callback : escaped_log_callback, nullptr);
    // File-system errors the commands do not handle themselves (a model path
    // that cannot be examined, a folder that cannot be listed) end the
    // command with a message instead of ending the process.
    try {
        return dispatch(cmd, argc, argv, o);
    } catch (const std::exception & e) {
        // Standard output is buffered, so it is flushed first to keep earlier output ahead of the
        // error when both streams go to the same place.
        fflush(stdout);
        fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
