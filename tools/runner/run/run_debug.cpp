// The run's debug lines and the library log callback every run installs.
#include "run_debug.h"

#include "orvex_hw.h"
#include "utf8_text.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Level of the last line that was not a continuation, so that continuation
// lines follow the line they continue.
enum ggml_log_level g_last_level = GGML_LOG_LEVEL_NONE;

}  // namespace

void run_debug(const char * fmt, ...) {
    if (!g_orvex_debug) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void error_log_callback(enum ggml_log_level level, const char * text, void * /*user_data*/) {
    if (level != GGML_LOG_LEVEL_CONT) {
        g_last_level = level;
    }
    if (level >= GGML_LOG_LEVEL_ERROR && g_last_level >= GGML_LOG_LEVEL_ERROR && text) {
        // The library's lines may quote the model file (its architecture,
        // its tensor names).
        fputs(terminal_line(text).c_str(), stderr);
    }
}
