// The harness itself: counting, injection and leak tracking.
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_fail.h"

namespace {

// Keeps the compiler from pairing up and removing allocations in these tests.
void *escape(void *p) {
    asm volatile("" : : "g"(p) : "memory");
    return p;
}

TEST(AllocFailHarness, InjectsTheNthAllocationAndTracksLeaks) {
    allocfail::arm(2);
    void *a = escape(std::malloc(8));
    void *b = escape(std::malloc(8));  // fails
    void *c = escape(std::realloc(nullptr, 8));
    bool injected = allocfail::disarm();
    EXPECT_TRUE(injected);
    EXPECT_EQ(allocfail::counted(), 3);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    std::free(a);
    EXPECT_EQ(allocfail::end_run(), 1);  // c is still live
    std::free(c);
}

TEST(AllocFailHarness, OperatorNewThrowsAndBlocksMovedByReallocStayTracked) {
    allocfail::arm(1);
    bool threw = false;
    try {
        std::vector<int> v(100);
        escape(v.data());
    } catch (const std::bad_alloc &) {
        threw = true;
    }
    allocfail::disarm();
    EXPECT_TRUE(threw);
    EXPECT_EQ(allocfail::end_run(), 0);

    void *outside = escape(std::malloc(16));  // allocated before the run
    allocfail::arm(0);
    void *p = escape(std::malloc(16));
    p = escape(std::realloc(p, 4096));
    outside = escape(std::realloc(outside, 4096));
    allocfail::disarm();
    EXPECT_EQ(allocfail::end_run(), 1);  // p only: outside stays outside the run
    std::free(p);
    std::free(outside);
}

}  // namespace
