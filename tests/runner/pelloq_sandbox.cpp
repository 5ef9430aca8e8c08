// pelloq for end-to-end tests: the same main, with the system model folders
// taken from PELLOQ_TEST_FIXED_DIRS (':'-separated; none when unset) so that
// a test never looks into the machine's real /data or /models.
#include "commands.h"
#include "model_path.h"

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
    return pelloq_main(argc, argv);
}
