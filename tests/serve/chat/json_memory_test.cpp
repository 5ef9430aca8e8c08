// Memory that runs out while a request body is parsed. The allocator of this
// binary fails on demand (every allocation from the k-th on, on the calling
// thread, as when the address space is used up), so the test lives in a
// binary of its own.
#include "json_depth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

// The sanitizers bring their own operator new: there the allocator stays
// theirs and the test is skipped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VANTREL_FAILING_ALLOCATOR 1
#endif

namespace {

// Allocations that still succeed on this thread before every one fails; -1:
// none fails.
thread_local long t_allocs_left = -1;

}  // namespace

#ifdef VANTREL_FAILING_ALLOCATOR
void * operator new(std::size_t n) {
    if (t_allocs_left == 0) {
        throw std::bad_alloc();
    }
    if (t_allocs_left > 0) {
        --t_allocs_left;
    }
    if (void * p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void * operator new[](std::size_t n) {
    return ::operator new(n);
}
void operator delete(void * p) noexcept {
    std::free(p);
}
void operator delete[](void * p) noexcept {
    std::free(p);
}
void operator delete(void * p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void * p, std::size_t) noexcept {
    std::free(p);
}
#endif

// Whatever allocation runs out first, the parse ends with std::bad_alloc and
// frees what it built without allocating (the JSON library's own destructor
// would allocate, and a destructor that throws ends the process); with
// enough memory it gives the library's value.
TEST(JsonMemory, RunningOutWhileParsingCostsTheParseOnly) {
#ifndef VANTREL_FAILING_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail on demand";
#endif
    std::string many = "{";
    for (int i = 0; i < 40; ++i) {
        many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"v\":\"x\"}]";
    }
    many += "}";
    const std::string text = R"({"model":"m","messages":[{"role":"user","content":"hello there, a string long )"
                             R"(enough to live on the heap"},{"role":"assistant","content":[{"type":"text",)"
                             R"("text":"\u00e9\ud83d\ude00"}]}],"n":[1,-2,3.5,[true,{"x":null}]],"many":)" +
                             many + "}";
    const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(text);
    long                         failed   = 0;
    for (long k = 0; k < 100000; ++k) {
        std::optional<nlohmann::ordered_json> got;
        bool                                  threw = false;
        t_allocs_left                               = k;
        try {
            got.emplace(parse_json_bounded(text));
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        t_allocs_left = -1;
        if (threw) {
            ++failed;
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expected);
        break;
    }
    EXPECT_GT(failed, 100) << "the body should take many allocations";
}
