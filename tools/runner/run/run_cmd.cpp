// pelloq run: set-up, the turn loop and the release of everything, in that
// order; the one place that knows the order of a run's stages.
#include "run_state.h"

int cmd_run(run_options opts) {
    run_ctx rc;
    rc.opts    = std::move(opts);
    int status = run_setup(rc);
    if (status == 0) {
        status = run_moe_setup(rc);
    }
    if (status != 0) {
        return status;
    }
    status = run_turns(rc);
    run_teardown(rc);
    return status;
}
