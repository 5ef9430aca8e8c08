/*
 * Answers the three status routes with JSON. Each handler reads the shared status_values at
 * request time, passes plain values to a body builder and sends the result through
 * set_strict_json. Only the health route looks at the ready flag; the other two answer 200 during
 * loading as well. The handlers keep a reference to the record, not a copy.
 */
#include "status_routes.h"

using nlohmann::ordered_json;

// A loaded value of 0 or less counts as unknown. Then 2048 with 4 slots gives 512, the integer
// division dropping any remainder; the n_parallel test also keeps a zero from being divided by.
int32_t status_n_ctx(int32_t loaded_ctx_per_slot, int32_t ctx_per_slot, int32_t n_parallel) {
    if (loaded_ctx_per_slot >= 1) {
        return loaded_ctx_per_slot;
    }
    if (n_parallel >= 1) {
        return ctx_per_slot / n_parallel;
    }
    return ctx_per_slot;
}

ordered_json health_body(backend_kind backend, bool intelligence, std::optional<int> slots_active, int32_t slots_total,
                         int32_t auto_threshold) {
    ordered_json body    = ordered_json::object();
    body["status"]       = "ok";
    body["backend"]      = backend_kind_name(backend);
    body["intelligence"] = intelligence;
    // Both slot members appear together or not at all, so a reader can tell an idle server (0
    // active) from one without a count.
    if (slots_active) {
        body["slots_active"] = *slots_active;
        body["slots_total"]  = slots_total;
    }
    if (backend == backend_kind::automatic) {
        body["auto_threshold"] = auto_threshold;
    }
    return body;
}

ordered_json props_body(int32_t n_ctx, int32_t total_slots, const std::string & model_path) {
    ordered_json body                   = ordered_json::object();
    body["default_generation_settings"] = ordered_json{ { "n_ctx", n_ctx } };
    body["total_slots"]                 = total_slots;
    body["model_path"]                  = model_path;
    body["n_ctx"]                       = n_ctx;
    return body;
}

ordered_json models_body(const std::string & id, int32_t n_ctx) {
    ordered_json model = ordered_json::object();
    model["id"]        = id;
    model["object"]    = "model";
    model["owned_by"]  = "vantrel";
    model["meta"]      = ordered_json{ { "n_ctx", n_ctx } };
    ordered_json body  = ordered_json::object();
    body["object"]     = "list";
    body["data"]       = ordered_json::array({ model });
    return body;
}

namespace {

// Strict serialisation: a text that is not valid UTF-8 throws, and the
// exception handler answers 400.
void set_strict_json(httplib::Response & res, int status, const ordered_json & body) {
    // The dump is made before the response is touched, so when it throws, neither content nor
    // status has been set.
    res.set_content(json_dump_strict(body), "application/json");
    res.status = status;
}

}  // namespace

void answer_health(const status_values & v, bool ready, httplib::Response & res) {
    // Returns before active_slots is called, so the callback is not used while loading.
    if (!ready) {
        set_strict_json(res, 503, ordered_json{ { "status", "loading" } });
        return;
    }
    std::optional<int> active;
    if (v.active_slots) {
        active = v.active_slots();
    }
    set_strict_json(res, 200, health_body(v.backend, v.corpus_given, active, v.n_parallel, v.auto_threshold));
}

route_handler make_health_handler(const status_values & v) {
    return [&v](const httplib::Request &, httplib::Response & res) {
        // A null flag counts as ready. The acquire load makes whatever was written before a
        // release store of true visible to this request.
        answer_health(v, !v.ready || v.ready->load(std::memory_order_acquire), res);
    };
}

route_handler make_props_handler(const status_values & v) {
    // Captured by reference, so a loaded_ctx_per_slot filled in after registration is still
    // reported.
    return [&v](const httplib::Request &, httplib::Response & res) {
        set_strict_json(
            res, 200,
            props_body(status_n_ctx(v.loaded_ctx_per_slot, v.ctx_per_slot, v.n_parallel), v.n_parallel, v.model_path));
    };
}

route_handler make_models_handler(const status_values & v) {
    return [&v](const httplib::Request &, httplib::Response & res) {
        set_strict_json(res, 200,
                        models_body(v.model_id, status_n_ctx(v.loaded_ctx_per_slot, v.ctx_per_slot, v.n_parallel)));
    };
}

void register_status_routes(route_table & routes, const status_values & v) {
    routes.health = make_health_handler(v);
    routes.props  = make_props_handler(v);
    routes.models = make_models_handler(v);
}
