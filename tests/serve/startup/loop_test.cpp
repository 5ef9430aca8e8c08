// The main thread's helpers: the watchdog thread and the shutdown sweep of
// requests still waiting.
#include "main_loop.h"
#include "pending.h"
#include "run_state.h"
#include "watchdog.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <thread>

TEST(MainLoop, ShutdownEndsEveryWaitingRequest) {
    auto       registry = quellix::make_pending_registry();
    const auto a        = quellix::register_pending_response(*registry, 7, false);
    const auto b        = quellix::register_pending_response(*registry, 9, true);
    // The handles a and b keep both responses readable after the sweep has emptied the registry.
    // Each ends as done with an error and no tokens, so a waiter can tell it from an answer.
    EXPECT_EQ(end_pending_requests(*registry), 2u);
    EXPECT_EQ(quellix::pending_registry_size(*registry), 0u);
    for (const auto & r : { a, b }) {
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_TRUE(r->done);
        EXPECT_TRUE(r->error);
        EXPECT_TRUE(r->tokens.empty());
    }
    // A streaming waiter sees the end at once.
    std::string piece;
    EXPECT_EQ(quellix::pending_response_pop(*b, piece, 0, 0), 1);  // the empty last piece
    EXPECT_EQ(quellix::pending_response_pop(*b, piece, 0, 0), 0);
    EXPECT_EQ(end_pending_requests(*registry), 0u);
}

TEST(MainLoop, WatchdogThreadWarnsOnceAndStops) {
    auto            registry = quellix::make_pending_registry();
    const auto      r        = quellix::register_pending_response(*registry, 1, false);
    serve_run_state run;
    run.last_progress_us.store(ggml_time_us() - 5000000);  // 5 s without a token
    // Capture starts before the thread does and is read after stop(), so the warning falls inside
    // it.
    testing::internal::CaptureStderr();
    {
        decode_watchdog watchdog;
        watchdog.start(registry.get(), run, 1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        watchdog.stop();
    }
    const std::string err  = testing::internal::GetCapturedStderr();
    const std::string line = "[watchdog] decode: no token produced in 5s with 1 request(s) pending";
    // This must be an ASSERT, because the next check adds 1 to the position found: npos would wrap
    // to 0 and the search would start over.
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "warned twice for one stall";
    EXPECT_TRUE(run.running.load());
}

TEST(MainLoop, SwitchesOfTheLoop) {
    // The reader answers every name with v, so only the value is tested: unset means on, while "0"
    // and the empty string mean off.
    const auto flush = [](const char * v) { return env_pre_batch_flush_enabled([v](const char *) { return v; }); };
    EXPECT_TRUE(flush(nullptr));
    EXPECT_TRUE(flush("1"));
    EXPECT_FALSE(flush("0"));
    EXPECT_FALSE(flush(""));
}
