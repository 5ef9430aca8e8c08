// pelloq for end-to-end tests: the same main, with the system model folders
// taken from PELLOQ_TEST_FIXED_DIRS (':'-separated; none when unset) so that
// a test never looks into the machine's real /data or /models, and the wait
// for the models folder's lock from PELLOQ_SANDBOX_LOCK_WAIT_MS (milliseconds;
// the program's own when unset) so that a test of a busy lock is quick.
#include "commands.h"
#include "model_files.h"
#include "model_path.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

int main(int argc, char ** argv) {
    std::vector<std::string> dirs;
    if (const char * v = getenv("PELLOQ_TEST_FIXED_DIRS")) {
        std::stringstream ss(v);
        for (std::string d; std::getline(ss, d, ':');) {
            if (!d.empty()) {
                dirs.push_back(d);
            }
        }
    }
    set_fixed_model_dirs(dirs);
    if (const char * v = getenv("PELLOQ_SANDBOX_LOCK_WAIT_MS")) {
        set_models_lock_wait(std::chrono::milliseconds(atol(v)));
    }
    return pelloq_main(argc, argv);
}
