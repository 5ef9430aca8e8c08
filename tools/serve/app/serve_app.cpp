/*
 * Turns a backend kind into a fixed string through one switch; a value outside the enumerators
 * falls through and reads as "local".
 */
#include "serve_app.h"

const char * backend_kind_name(backend_kind kind) {
    switch (kind) {
        case backend_kind::local:
            return "local";
        case backend_kind::sglang:
            return "sglang";
        case backend_kind::vllm:
            return "vllm";
        case backend_kind::automatic:
            return "auto";
        case backend_kind::flashinfer:
            return "flashinfer";
        case backend_kind::ostrel:
            return "ostrel";
    }
    return "local";
}
