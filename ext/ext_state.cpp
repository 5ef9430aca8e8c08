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

void forget_ctx(llama_context * ctx) {
    if (!ctx) {
        return;
    }
    // The head first: it reads ctx, and freeing it frees its own context
    // (through the wrapper below, without any of this layer's locks held).
    orvex_mtp_head_free(ctx);
    std::lock_guard<std::mutex> lk(ctx_mutex());
    ctx_records().erase(ctx);
}

}  // namespace orvex_ext

// Every llama_free of the programs, their tests and this layer lands here
// (linked with --wrap=llama_free): the layer forgets the context, then the
// library frees it.
extern "C" void __real_llama_free(llama_context * ctx);
extern "C" void __wrap_llama_free(llama_context * ctx) {
    orvex_ext::forget_ctx(ctx);
    __real_llama_free(ctx);
}
