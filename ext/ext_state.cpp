#include "ext_state.h"

namespace orvex_ext {

std::mutex & ctx_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<const llama_context *, ctx_record> & ctx_records() {
    static std::unordered_map<const llama_context *, ctx_record> records;
    return records;
}

}  // namespace orvex_ext
