// The in-process serving rig of the route tests: a fixture model loaded as
// start-up loads it, the app object and run flags main hands the handlers, the
// main loop on a thread of its own and the routes on a local HTTP server.
#pragma once

#include "fixture_models.h"
#include "http_gate.h"
#include "http_setup.h"
#include "local_request.h"
#include "loading.h"
#include "main_loop.h"
#include "options.h"
#include "run_state.h"
#include "serve_app.h"
#include "serve_test_json.h"

#include "server_state.h"

#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace serve_test {

struct rig_config {
    std::string              model;  // fixture name; also the served model id
    int32_t                  n_parallel = 2;
    std::vector<std::string> extra_args;  // options after "-m" and "-np"
    // Registers the routes the suite serves over the rig's app, with the
    // modules' registration functions main calls.
    std::function<void(route_table & routes, const serve_app & app)> routes;
    http_server_config                                               http;
};

class serve_rig {
  public:
    // Call from SetUpTestSuite; a refused option list or load fails the test.
    void start(const rig_config & cfg) {
        std::vector<std::string> args = { "-m", fixtures::model_path(cfg.model), "-np",
                                          std::to_string(cfg.n_parallel) };
        args.insert(args.end(), cfg.extra_args.begin(), cfg.extra_args.end());
        option_parse_result pr = parse_serve_options(args);
        ASSERT_FALSE(pr.refusal.has_value());
        engine_            = new local_engine;
        const auto refusal = load_local_engine(pr.opts, 0, *engine_);
        ASSERT_FALSE(refusal.has_value()) << refusal->message;
        // What main hands the handlers.
        app = serve_app{};
        app_take_engine(app, *engine_);
        app.model_id   = cfg.model;
        app.backend    = backend_kind::local;
        app.n_parallel = cfg.n_parallel;
        app.run        = &run;
        run.next_request_id.store(1);
        run.running.store(true);
        gpu_ = std::thread([this] { run_gpu_loop(*engine_->state, *engine_->registry, run); });

        server_ = new gated_server;
        configure_http_server(*server_, cfg.http);
        route_table routes;
        if (cfg.routes) {
            cfg.routes(routes, app);
        }
        register_routes(*server_, routes);
        port_     = server_->bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_->listen_after_bind(); });
        server_->wait_until_ready();
    }

    // Call from TearDownTestSuite: the server, then the main loop, then the engine.
    void stop() {
        if (server_) {
            server_->stop();
        }
        if (listener_.joinable()) {
            listener_.join();
        }
        run.running.store(false);
        if (gpu_.joinable()) {
            gpu_.join();
        }
        if (engine_) {
            engine_->stop_and_free();
        }
        delete server_;
        delete engine_;
        server_ = nullptr;
        engine_ = nullptr;
    }

    int port() const { return port_; }

    httplib::Result post(const std::string & path, const std::string & body) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120, 0);
        return c.Post(path, body, "application/json");
    }

    // A 200 JSON answer, parsed (null when the request failed).
    nlohmann::ordered_json post_ok(const std::string & path, const std::string & body) const {
        auto r = post(path, body);
        EXPECT_TRUE(r);
        if (!r) {
            return nullptr;
        }
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        return nlohmann::ordered_json::parse(r->body);
    }

    // What main hands the handlers; a test may change it between requests.
    serve_app       app;
    serve_run_state run;

  private:
    local_engine * engine_ = nullptr;
    gated_server * server_ = nullptr;
    std::thread    gpu_;
    std::thread    listener_;
    int            port_ = 0;
};

}  // namespace serve_test
