// vantrel-serve: start-up, the main thread's loop, and shutdown.
//
// Start-up reads the options and environment, may hand the run to the sibling
// engine, chooses the backend, loads the model and context (local and auto),
// makes the proxy backend (sglang, vllm and auto), sets up the HTTP server,
// and then turns the main thread into the GPU loop (or the idle loop of a pure
// proxy) until SIGINT or SIGTERM. Every refusal prints its message and exits 1.
#include "backend_choice.h"
#include "build_info.h"
#include "chat_request.h"
#include "completions.h"
#include "corpus_route.h"
#include "exit_guard.h"
#include "http_gate.h"
#include "http_setup.h"
#include "intelligence_augment.h"
#include "loading.h"
#include "local_request.h"
#include "main_loop.h"
#include "options.h"
#include "orvex_ext.h"
#include "pending.h"
#include "proxy_backend.h"
#include "relay.h"
#include "route_wiring.h"
#include "run_state.h"
#include "serve_app.h"
#include "server_state.h"
#include "status_routes.h"
#include "text_format.h"
#include "warmup.h"
#include "watchdog.h"
#include "worker_pool.h"

#include <ggml.h>
#include <llama.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

int refuse(const startup_refusal & r) {
    std::fputs(r.message.c_str(), stderr);
    return 1;
}

void print_log(std::string & log) {
    if (!log.empty()) {
        std::fputs(log.c_str(), stderr);
        log.clear();
    }
}

}  // namespace

int main(int argc, char ** argv) {
    std::fputs(quellix::build_banner_text().c_str(), stderr);
    const int64_t start_ns = steady_now_ns();

    // ---- Command line and environment --------------------------------------------
    const std::vector<std::string> args(argv + 1, argv + argc);
    option_parse_result            parsed = parse_serve_options(args);
    if (parsed.refusal) {
        return refuse(*parsed.refusal);
    }
    serve_options & o = parsed.opts;
    // The run flags the loops, the warm-up and the handlers share (static: the
    // signal handler may reach them until the process ends).
    static serve_run_state run;
    if (parsed.decode_mode) {
        setenv("ORVEX_DECODE_MODE", parsed.decode_mode->c_str(), 1);
    }

    if (relay_hand_off_applies(o)) {
        quellix::maybe_relay_to_latest(*o.model_path, argc, argv);  // returns when this process serves the model
    }
    for (const std::string & line : parsed.warnings) {
        std::fputs(line.c_str(), stderr);
    }
    if (auto r = choose_backend(o)) {
        return refuse(*r);
    }
    std::string log;
    auto        awq_refusal = awq_arch_routing(o, log);
    print_log(log);
    if (awq_refusal) {
        return refuse(*awq_refusal);
    }
    log += decode_mode_warning();
    const bool fell_back = auto_fallback(o);
    // The model's metadata, read at most once (the probe and the loader use it).
    std::optional<advisory_gguf_info> gguf_info;
    const auto                        gguf_info_of = [&gguf_info](const std::string & path) {
        if (!gguf_info) {
            gguf_info = read_gguf_advisory(path);
        }
        return *gguf_info;
    };
    const int32_t probe_n_expert = advisory_probe(o, fell_back, gguf_info_of, log);
    print_log(log);
    if (auto r = final_checks(o)) {
        return refuse(*r);
    }

    install_stop_signals(run);

    // ---- Model, projector and context ----------------------------------------------
    if (!backend_is_pure_proxy(o.backend)) {
        std::fputs(loading_lines(*o.model_path, model_size_bytes(*o.model_path)).c_str(), stderr);
    }
    if (o.corpus_dir) {
        std::fprintf(stderr, "[serve] Initializing intelligence layer from: %s\n", o.corpus_dir->c_str());
    }
    intelligence_ctx intel;  // the layer's record, for the whole run
    setup_intelligence(intel, o.ctx_per_slot, o.corpus_dir);
    const std::string model_id = derive_model_id(o.model_path);

    local_engine                      engine;  // destroyed last: registry, serving core, templates
    std::unique_ptr<quellix::backend> proxy;
    const bool                        local = !backend_is_pure_proxy(o.backend);
    if (local) {
        if (auto r = load_local_engine(o, probe_n_expert, gguf_info_of(*o.model_path), engine)) {
            return refuse(*r);
        }
    }
    if (o.backend != backend_kind::local) {
        const std::string url = o.backend_url.value_or("");
        std::fprintf(stderr, "[serve] Backend: %s at %s\n", o.backend == backend_kind::vllm ? "vLLM" : "SGLang",
                     url.c_str());
        quellix::proxy_backend_config cfg;
        cfg.kind = o.backend == backend_kind::vllm ? 2 : 1;
        cfg.url  = url;
        cfg.key  = o.backend_key.value_or("");

        cfg.running = &run.running;  // a stop signal ends the exchanges in flight
        try {
            proxy = quellix::make_proxy_backend(cfg);
        } catch (const std::exception &) {
            return refuse({ "[serve] --backend-url " + url + ": the port is not a number\n" });
        }
        if (o.backend == backend_kind::automatic) {
            std::fputs(auto_mode_line(o.auto_threshold, o.n_parallel).c_str(), stderr);
        }
    }

    // What the route modules are handed; fixed from here on.
    serve_app app;
    app_take_engine(app, engine);
    app.model_id                   = model_id;
    app.reasoning.default_thinking = parsed.reasoning.default_thinking;
    app.reasoning.answer_room      = parsed.reasoning.answer_room;
    app.reasoning.budget           = parsed.reasoning.reasoning_budget;
    app.reasoning.budget_message   = parsed.reasoning.budget_message;
    app.proxy                      = proxy.get();
    app.intel                      = &intel;
    app.backend                    = o.backend;
    app.n_parallel                 = o.n_parallel;
    app.auto_threshold             = o.auto_threshold;
    app.run                        = &run;

    // ---- HTTP server ---------------------------------------------------------------
    status_values status;
    status.backend             = o.backend;
    status.corpus_given        = o.corpus_dir.has_value();
    status.n_parallel          = o.n_parallel;
    status.auto_threshold      = o.auto_threshold;
    status.ctx_per_slot        = o.ctx_per_slot;
    status.model_path          = o.model_path.value_or("");
    status.model_id            = app.model_id;
    status.loaded_ctx_per_slot = app.ctx_per_slot;
    status.ready               = &run.ready;
    if (engine.state) {
        quellix::server_state * st = engine.state.get();
        status.active_slots        = [st] { return st->scheduler.count_active_slots(); };
    }

    run.next_request_id.store(1);
    gated_server       svr;
    http_server_config http_cfg;
    http_cfg.api_key    = o.api_key;
    http_cfg.host       = o.host;
    http_cfg.access_log = env_rules::is_non_zero("ORVEX_SERVE_ACCESS_LOG");
    http_cfg.n_parallel = local ? o.n_parallel : 0;
    configure_http_server(svr, http_cfg);

    route_table routes;
    register_status_routes(routes, status);
    register_corpus_route(routes, app);
    register_chat_route(routes, app, chat_seams_for(app));
    register_text_route(routes, app);
    register_routes(svr, routes);

    std::fputs(quellix::build_lines_text(quellix::build_commit(), quellix::build_target()).c_str(), stderr);
    orvex_env_audit();

    // Bind here, listen on the thread: a stop that comes before the accept loop
    // then still ends it. A server that cannot listen ends here, before its
    // warm-up could reach whatever holds the port.
    std::string why;
    if (svr.bind_listener(o.host, o.port, why) < 0) {
        return refuse(
            { format_text("[serve] HTTP server cannot listen on %s:%d: %s\n", o.host.c_str(), o.port, why.c_str()) });
    }
    std::atomic<bool> listener_done{ false };
    std::thread       listener;
    why = vantrel_common::start_thread(listener,
                                       [&svr, &o, &listener_done] {
                                           std::fprintf(stderr, "[serve] HTTP server listening on %s:%d\n",
                                                        o.host.c_str(), o.port);
                                           svr.listen_after_bind();  // returns once every worker has finished
                                           listener_done.store(true);
                                       },
                                       {});
    if (!why.empty()) {
        return refuse({ format_text("[serve] HTTP server cannot listen on %s:%d: no thread could be started for it "
                                    "(%s)\n",
                                    o.host.c_str(), o.port, why.c_str()) });
    }
    // Worker threads may run from here on: an exit() from a library that gives
    // up ends the process without destroying what they still use.
    arm_exit_guard();

    warmup_args wa;
    wa.port             = o.port;
    wa.host             = o.host;
    wa.address          = warmup_address(svr.listening_address());
    wa.model_id         = app.model_id;
    wa.api_key          = o.api_key;
    wa.start_ns         = start_ns;
    wa.default_thinking = app.reasoning.default_thinking;
    wa.answer_room      = app.reasoning.answer_room;
    wa.run              = &run;
    std::thread warmup;
    if (!warmup_enabled() || backend_is_pure_proxy(o.backend)) {
        print_ready_banner(wa);
    } else {
        warmup = start_warmup_thread(wa);
    }

    std::fprintf(stderr, "[serve] Backend: %s | Intelligence: %s | Port: %d\n", backend_kind_name(o.backend),
                 o.corpus_dir ? "enabled" : "disabled", o.port);

    // ---- Main loop -------------------------------------------------------------------
    if (!local) {
        std::fprintf(stderr, "[serve] %s mode \u2014 main thread idle\n", backend_kind_name(o.backend));
        run_idle_loop(run);
    } else {
        std::fprintf(stderr, "[serve] %s mode \u2014 %s decode on main thread\n", backend_kind_name(o.backend),
                     engine.has_gpu ? "GPU" : "CPU");
        run.last_progress_us.store(ggml_time_us());
        decode_watchdog watchdog;
        const int32_t   limit = env_decode_watchdog_seconds();
        if (limit >= 1) {
            const std::string failed = watchdog.start(engine.registry.get(), run, limit);
            if (!failed.empty()) {
                std::fprintf(stderr,
                             "[serve] WARNING: the decode watchdog's thread cannot be started (%s): going on "
                             "without it\n",
                             failed.c_str());
            }
        }
        if (env_pre_batch_flush_enabled()) {
            quellix::server_state *     st  = engine.state.get();
            quellix::pending_registry * reg = engine.registry.get();
            engine.state->set_pre_batch_callback([st, reg] { drain_events(*st, *reg, run); });
        }
        run_gpu_loop(*engine.state, *engine.registry, run);
        watchdog.stop();
    }

    // ---- Shutdown ----------------------------------------------------------------------
    std::fprintf(stderr, "\n[serve] Shutting down...\n");
    svr.stop();
    // Requests still being served (the warm-up's too) would wait for tokens
    // until their own time-outs: end them, until no handler can register one.
    while (engine.registry && !listener_done.load()) {
        end_pending_requests(*engine.registry);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (warmup.joinable()) {
        warmup.join();
    }
    if (listener.joinable()) {
        listener.join();
    }
    engine.stop_and_free();
    disarm_exit_guard();  // every thread main started has ended
    std::fprintf(stderr, "[serve] Done.\n");
    return 0;
}
