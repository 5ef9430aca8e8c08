// core-drive: loads a model, runs the requests of a JSON file through the
// serving core and prints one JSON line per request.
//
//   core-drive -m MODEL -r REQUESTS.json [-np SLOTS] [-c CTX_PER_SLOT] [-t N]
//              [-tb N] [-b N] [-ub N] [-ngl N] [-kvu] [--timeout S] [--stats] [-v]
#include "drive.h"

#include "llama.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Parses the command line into one set of integers and options, reads and parses the requests,
// loads the model, sizes a context for the slots, and hands everything to run_requests, whose
// outcomes become JSON lines on standard output. Log text, errors and statistics go to standard
// error, so standard output can be piped into a JSON reader. Exit status 2 means bad usage; 1
// means that a file, the model, the context or a request failed. The verbose flag is global
// because the log callback reads it.
bool g_verbose = false;

// Receives the library's log text once main installs it. Without -v, warnings and lower levels are
// dropped, so a normal run shows little beyond its own output.
void log_cb(ggml_log_level level, const char * text, void *) {
    if (g_verbose || level >= GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

void usage() {
    std::fprintf(stderr, "usage: core-drive -m MODEL -r REQUESTS.json [-np SLOTS] [-c CTX_PER_SLOT] [-t THREADS]\n"
                         "                  [-tb THREADS_BATCH] [-b N_BATCH] [-ub N_UBATCH] [-ngl N] [-kvu]\n"
                         "                  [--timeout SECONDS] [--stats] [-v]\n"
                         "REQUESTS.json: an array of objects with \"prompt\" (text) or \"tokens\" (ids), and\n"
                         "optionally max_tokens, temperature, top_k, top_p, min_p, seed, stop, cancel_after.\n");
}

// Accepts a whole decimal number or nothing: an empty string and trailing characters ("12x") are
// refused, and out is then left unchanged. On overflow strtol returns the limit of long, which
// lies outside the range tested here even where long has 32 bits, so the cast to int cannot lose
// digits.
bool parse_int(const char * s, int & out) {
    char *     end = nullptr;
    const long v   = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < -1000000000L || v > 1000000000L) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    std::string model_path, requests_path;
    int         n_slots = 1, ctx_per_slot = 2048, n_threads = -1, n_threads_batch = -1, n_batch = 512, n_ubatch = 512;
    int         ngl      = 0;
    bool        kvu      = false;
    bool        stats_on = false;
    core_drive::drive_options opts;

    for (int i = 1; i < argc; ++i) {
        const std::string a       = argv[i];
        // Reads the value after the current option and moves i onto it, so the loop's own ++i goes
        // on to the next option. With "-np 4", i ends on "4". A missing or malformed value ends
        // the program with status 2.
        auto              int_arg = [&](int & out) {
            if (i + 1 >= argc || !parse_int(argv[i + 1], out)) {
                std::fprintf(stderr, "core-drive: %s needs an integer\n", a.c_str());
                std::exit(2);
            }
            ++i;
        };
        // A string option in last place fails the i + 1 test and falls through to the final else,
        // which reports it as incomplete.
        if (a == "-m" && i + 1 < argc) {
            model_path = argv[++i];
        } else if (a == "-r" && i + 1 < argc) {
            requests_path = argv[++i];
        } else if (a == "-np") {
            int_arg(n_slots);
        } else if (a == "-c") {
            int_arg(ctx_per_slot);
        } else if (a == "-t") {
            int_arg(n_threads);
        } else if (a == "-tb") {
            int_arg(n_threads_batch);
        } else if (a == "-b") {
            int_arg(n_batch);
        } else if (a == "-ub") {
            int_arg(n_ubatch);
        } else if (a == "-ngl") {
            int_arg(ngl);
        } else if (a == "-kvu") {
            kvu = true;
        } else if (a == "--timeout" && i + 1 < argc) {
            opts.timeout_s = std::atof(argv[++i]);
        } else if (a == "--stats") {
            stats_on = true;
        } else if (a == "-v") {
            g_verbose = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "core-drive: unknown or incomplete option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    // The lower bounds also matter further down, where these ints are cast to uint32_t: a negative
    // value would turn into a huge size.
    if (model_path.empty() || requests_path.empty() || n_slots < 1 || ctx_per_slot < 16 || n_ubatch < 1 ||
        n_batch < 1) {
        usage();
        return 2;
    }

    std::ifstream in(requests_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "core-drive: cannot read %s\n", requests_path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<core_drive::request_spec> requests;
    std::string                           err;
    // Parsed before the model is loaded, so a malformed request file fails at once and not after a
    // long load.
    if (!core_drive::parse_requests(ss.str(), requests, err)) {
        std::fprintf(stderr, "core-drive: %s: %s\n", requests_path.c_str(), err.c_str());
        return 1;
    }

    // Installed before the backend starts, so that start-up and loading messages pass through the
    // filter too.
    llama_log_set(log_cb, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers       = ngl;
    llama_model * model   = llama_model_load_from_file(model_path.c_str(), mp);
    if (!model) {
        std::fprintf(stderr, "core-drive: failed to load %s\n", model_path.c_str());
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    // The library takes one total for all sequences: -c 2048 with -np 4 asks for 8192.
    cp.n_ctx                = static_cast<uint32_t>(ctx_per_slot) * static_cast<uint32_t>(n_slots);
    // A micro-batch cannot be larger than the batch it is cut from, so -b 256 -ub 512 runs with
    // 512 for both. The raised value also goes into opts below, which keeps the drive and the
    // context in agreement.
    n_batch                 = std::max(n_batch, n_ubatch);
    cp.n_batch              = static_cast<uint32_t>(n_batch);
    cp.n_ubatch             = static_cast<uint32_t>(n_ubatch);
    cp.n_seq_max            = static_cast<uint32_t>(n_slots);
    cp.kv_unified           = kvu;
    // -t 8 gives 8 threads for both counts, and -t 8 -tb 16 gives 8 and 16. Without a positive -t,
    // both keep the library's defaults.
    if (n_threads > 0) {
        cp.n_threads       = n_threads;
        cp.n_threads_batch = n_threads_batch > 0 ? n_threads_batch : n_threads;
    }
    llama_context * ctx = llama_init_from_model(model, cp);
    if (!ctx) {
        std::fprintf(stderr, "core-drive: failed to create the context\n");
        llama_model_free(model);
        return 1;
    }

    opts.n_ubatch     = n_ubatch;
    opts.n_batch      = n_batch;
    opts.ctx_per_slot = ctx_per_slot;
    core_drive::drive_stats stats;
    const auto              out = core_drive::run_requests(ctx, n_slots, requests, opts, stats_on ? &stats : nullptr);

    int rc = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        std::printf("%s\n", core_drive::outcome_json(i, out[i]).c_str());
        // One bad request sets the exit status, but the loop goes on so that the remaining
        // outcomes are still printed. The cancelled flag is not tested here.
        if (!out[i].done || out[i].error || out[i].refused) {
            rc = 1;
        }
    }
    std::fflush(stdout);
    if (stats_on) {
        std::fprintf(stderr, "[core-drive] stats %s\n", core_drive::stats_json(stats).c_str());
    }
    // The context refers to the model, so it is freed first.
    llama_free(ctx);
    llama_model_free(model);
    llama_backend_free();
    return rc;
}
