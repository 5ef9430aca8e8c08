/*
 * Compiles byte patterns with PCRE2 and searches with them under fixed resource limits.
 * Compilation must succeed before a search can find anything; the compiled code is then only read,
 * while each thread brings its own scratch resources. A search tries JIT code where available,
 * falls back to the interpreter when the JIT stack runs out, and copies the group offsets into the
 * caller's match.
 */
#include "pattern_engine.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

// Limits for one search. A match attempt that exceeds them gives up instead
// of running on or exhausting memory.
constexpr uint32_t k_match_limit    = 10'000'000;
constexpr uint32_t k_depth_limit    = 1'000'000;
// Counted in KiB, so this is 256 MiB.
constexpr uint32_t k_heap_limit_kib = 256 * 1024;
constexpr size_t   k_jit_stack_max  = 16u << 20;

// Per-thread matching resources: PCRE2's match data, JIT stack and match
// context are not shareable between threads running at once.
struct thread_resources {
    pcre2_match_data *    md        = nullptr;
    pcre2_jit_stack *     jit_stack = nullptr;
    pcre2_match_context * mctx      = nullptr;

    thread_resources() {
        md   = pcre2_match_data_create(pattern_engine::max_groups + 1, nullptr);
        mctx = pcre2_match_context_create(nullptr);
        if (mctx) {
            pcre2_set_match_limit(mctx, k_match_limit);
            pcre2_set_depth_limit(mctx, k_depth_limit);
            pcre2_set_heap_limit(mctx, k_heap_limit_kib);
            jit_stack = pcre2_jit_stack_create(32 * 1024, k_jit_stack_max, nullptr);
            // Without this stack, matching still works on PCRE2's small default JIT stack.
            if (jit_stack)
                pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
        }
    }
    ~thread_resources() {
        if (mctx)
            pcre2_match_context_free(mctx);
        if (jit_stack)
            pcre2_jit_stack_free(jit_stack);
        if (md)
            pcre2_match_data_free(md);
    }
};

thread_resources & resources() {
    // Built on a thread's first search, reused by its later ones and freed when the thread ends.
    thread_local thread_resources r;
    return r;
}

}  // namespace

pattern_engine::~pattern_engine() {
    if (code_)
        pcre2_code_free(code_);
}

bool pattern_engine::compile(const std::string & text, std::string & error) {
    int          err    = 0;
    PCRE2_SIZE   offset = 0;
    pcre2_code * code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &err, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof(buf));
        error = std::string(reinterpret_cast<const char *>(buf)) + " at offset " + std::to_string(offset);
        return false;
    }
    // The old code is released only after the new text compiled, so a failed call leaves the
    // previous pattern usable.
    if (code_)
        pcre2_code_free(code_);
    code_ = code;
    // A JIT failure is not a compile failure: `find` then runs the interpreter.
    jit_  = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    return true;
}

pattern_engine::result pattern_engine::find(std::string_view subject, size_t start, match & m) const {
    // `start` equal to the size is allowed, since a pattern may match empty at the end.
    if (!code_ || start > subject.size())
        return result::none;
    thread_resources & r = resources();
    if (!r.md || !r.mctx)
        return result::gave_up;
    const auto * s  = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int          rc = pcre2_match(code_, s, subject.size(), start, jit_ ? 0 : PCRE2_NO_JIT, r.md, r.mctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The interpreter keeps its backtracking frames on the heap, under the
        // heap limit.
        rc = pcre2_match(code_, s, subject.size(), start, PCRE2_NO_JIT, r.md, r.mctx);
    }
    // This code is negative too, so it must be tested before the general error check.
    if (rc == PCRE2_ERROR_NOMATCH)
        return result::none;
    if (rc < 0)
        return result::gave_up;
    const PCRE2_SIZE * ov    = pcre2_get_ovector_pointer(r.md);
    const uint32_t     pairs = pcre2_get_ovector_count(r.md);
    for (int g = 0; g <= max_groups; ++g) {
        // `rc` is one more than the highest group that matched: `(a)|(b)` on "a" gives 2, so
        // groups 2 and 3 become npos.
        if (static_cast<uint32_t>(g) < pairs && g < rc && ov[2 * g] != PCRE2_UNSET) {
            m.begin[g] = ov[2 * g];
            m.end[g]   = ov[2 * g + 1];
        } else {
            m.begin[g] = npos;
            m.end[g]   = npos;
        }
    }
    return result::found;
}
