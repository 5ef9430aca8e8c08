// GET "/health", "/props" and "/v1/models": read-only answers about the
// server's state. The bodies are built from plain values so that they can be
// checked without a server; the handlers read main's values through the
// status_values record they hold.
#pragma once

#include "http_setup.h"
#include "serve_app.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The context size the status routes report: loaded_ctx_per_slot (what
// loading settled) when known, else ctx_per_slot spread over the slots.
int32_t status_n_ctx(int32_t loaded_ctx_per_slot, int32_t ctx_per_slot, int32_t n_parallel);

// "/health" body when ready; `slots_active` is absent without a serving core.
nlohmann::ordered_json health_body(backend_kind backend, bool intelligence, std::optional<int> slots_active,
                                   int32_t slots_total, int32_t auto_threshold);
nlohmann::ordered_json props_body(int32_t n_ctx, int32_t total_slots, const std::string & model_path);
nlohmann::ordered_json models_body(const std::string & model_id, int32_t n_ctx);

// What the handlers read; fixed before the listener starts.
struct status_values {
    backend_kind              backend      = backend_kind::local;
    bool                      corpus_given = false;
    std::function<int()>      active_slots;  // empty without a serving core
    int32_t                   n_parallel     = 4;
    int32_t                   auto_threshold = 2;
    int32_t                   ctx_per_slot   = 2048;
    std::string               model_path;  // "" without -m
    std::string               model_id;
    int32_t                   loaded_ctx_per_slot = 0;        // the app's ctx_per_slot; 0: unknown
    const std::atomic<bool> * ready               = nullptr;  // the run's ready flag; null: always ready
};

// 503 {"status":"loading"} while `ready` is false, else 200 with health_body.
void answer_health(const status_values & v, bool ready, httplib::Response & res);

// Handlers for the route table; `v` must outlive the server. "/health" reads
// v.ready, the others v.loaded_ctx_per_slot.
route_handler make_health_handler(const status_values & v);
route_handler make_props_handler(const status_values & v);
route_handler make_models_handler(const status_values & v);

// The status module's registration: the three handlers above into `routes`.
void register_status_routes(route_table & routes, const status_values & v);
