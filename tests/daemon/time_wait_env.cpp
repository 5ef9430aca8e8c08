// Every daemon test starts with connections lingering in TIME_WAIT on each
// port of the engines' range, as an engine stopped a moment ago (by another
// daemon on this machine, or another run of these tests) leaves them: an
// engine must still bind its port then, as the real one does.
#include "engine_process.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

class time_wait_ports : public ::testing::Environment {
  public:
    void SetUp() override {
        for (int port = k_engine_port_first; port <= k_engine_port_last; ++port) {
            leave_time_wait(port);  // a port something listens at is left as it is
        }
    }
};

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new time_wait_ports);

}  // namespace
