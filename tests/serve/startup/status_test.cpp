// Status routes: member order, the reported context size, readiness, and the
// strict serialisation of texts that are not UTF-8.
#include "status_routes.h"

#include <gtest/gtest.h>

// A first argument above zero is reported as it is (4096, although 2048 / 2 would be 1024);
// otherwise the second is split over the slots, 2048 / 4 = 512.
TEST(StatusRoutes, ReportedContextSize) {
    EXPECT_EQ(status_n_ctx(4096, 2048, 2), 4096);
    EXPECT_EQ(status_n_ctx(0, 2048, 4), 512);  // proxy-only with the defaults
    // Zero slots must not lead to a division by zero: the whole 2048 is reported.
    EXPECT_EQ(status_n_ctx(0, 2048, 0), 2048);
    // A negative size counts as not given, and 100 / 3 is rounded down to 33.
    EXPECT_EQ(status_n_ctx(-1, 100, 3), 33);
}

// Comparing the dumped text pins the order of the members as well as their values.
TEST(StatusRoutes, Bodies) {
    EXPECT_EQ(health_body(backend_kind::local, false, 1, 4, 2).dump(),
              "{\"status\":\"ok\",\"backend\":\"local\",\"intelligence\":false,\"slots_active\":1,\"slots_total\":4}");
    // Without an active count both slot members are left out, even though a total of 4 is passed.
    EXPECT_EQ(health_body(backend_kind::sglang, false, std::nullopt, 4, 2).dump(),
              "{\"status\":\"ok\",\"backend\":\"sglang\",\"intelligence\":false}");
    EXPECT_EQ(health_body(backend_kind::vllm, true, std::nullopt, 4, 2).dump(),
              "{\"status\":\"ok\",\"backend\":\"vllm\",\"intelligence\":true}");
    // Only the automatic backend shows the last argument, as auto_threshold; an active count of 0
    // is still a count and is written.
    EXPECT_EQ(health_body(backend_kind::automatic, false, 0, 2, 3).dump(),
              "{\"status\":\"ok\",\"backend\":\"auto\",\"intelligence\":false,\"slots_active\":0,\"slots_total\":2,"
              "\"auto_threshold\":3}");
    EXPECT_EQ(props_body(512, 4, "").dump(),
              "{\"default_generation_settings\":{\"n_ctx\":512},\"total_slots\":4,\"model_path\":\"\",\"n_ctx\":512}");
    EXPECT_EQ(models_body("m", 4096).dump(),
              "{\"object\":\"list\",\"data\":[{\"id\":\"m\",\"object\":\"model\",\"owned_by\":\"vantrel\",\"meta\":{"
              "\"n_ctx\":4096}}]}");
}

TEST(StatusRoutes, HealthWhileLoadingAndWhenReady) {
    status_values v;
    v.n_parallel   = 2;
    v.active_slots = [] { return 1; };
    httplib::Response loading;
    answer_health(v, false, loading);
    EXPECT_EQ(loading.status, 503);
    EXPECT_EQ(loading.body, "{\"status\":\"loading\"}");
    EXPECT_EQ(loading.get_header_value("Content-Type"), "application/json");
    httplib::Response ready;
    answer_health(v, true, ready);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body,
              "{\"status\":\"ok\",\"backend\":\"local\",\"intelligence\":false,\"slots_active\":1,\"slots_total\":2}");
}

// The bytes 0xff and 0xfe occur in no valid UTF-8 text, so neither the path nor the id can be
// serialised strictly.
TEST(StatusRoutes, TextThatIsNotUtf8AnswersFourHundred) {
    status_values v;
    v.model_path = "/m/\xff.gguf";
    v.model_id   = "\xfe";
    httplib::Server    svr;
    http_server_config cfg;
    cfg.host = "127.0.0.1";
    configure_http_server(svr, cfg);
    route_table routes;
    routes.props  = make_props_handler(v);
    routes.models = make_models_handler(v);
    register_routes(svr, routes);
    // Binding before the thread starts gives the client its port; listen_after_bind() then blocks
    // that thread until stop().
    const int   port = svr.bind_to_any_port("127.0.0.1");
    std::thread t([&] { svr.listen_after_bind(); });
    svr.wait_until_ready();
    httplib::Client cli("127.0.0.1", port);
    for (const char * path : { "/props", "/v1/models" }) {
        auto res = cli.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path;
        const auto body = nlohmann::ordered_json::parse(res->body);
        EXPECT_EQ(body["error"]["type"], "invalid_request_error");
        // rfind with position 0 tests for a prefix, so the rest of the message may vary.
        EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("invalid request: ", 0), 0u);
    }
    svr.stop();
    t.join();
}
