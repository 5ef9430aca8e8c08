// Memory of the test process as the kernel counts it, for tests that bound
// what a request may cost.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace serve_test {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot
// be read.
inline long status_kib(const char * field) {
    std::ifstream status("/proc/self/status");
    std::string   line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return 0;
}
// Resident memory now, and its peak (since the start or the last reset_peak).
inline long resident_kib() {
    return status_kib("VmRSS:");
}
inline long peak_kib() {
    return status_kib("VmHWM:");
}
// Starts the peak afresh from the resident memory now; false where the
// kernel does not allow it.
inline bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

}  // namespace serve_test
