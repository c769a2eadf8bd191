// Allocation-failure harness.
//
// The test executable is linked with malloc, calloc, realloc, free and the
// global operator new/delete wrapped (-Wl,--wrap). Only references made from
// objects of this link go through the wrappers: the library's own code, the
// JSON parser inlined into it, and the tests. Allocations inside the C
// library (regcomp, regexec, qsort, newlocale) are never counted or failed,
// since that would test the C library's recovery rather than ours. For the
// same reason the library must not use libc helpers that allocate for it
// (strdup, asprintf, open_memstream): such blocks would escape the harness.
//
// While a run is armed on a thread, each allocation made on that thread is
// numbered from 1; the chosen one fails (malloc/calloc/realloc return null,
// operator new throws std::bad_alloc, nothrow new returns null). Blocks
// allocated during the run are tracked until freed, on any thread.
#ifndef RX_TESTS_ALLOC_FAIL_H
#define RX_TESTS_ALLOC_FAIL_H

#include <gtest/gtest.h>

namespace allocfail {

// Starts a run on this thread in which allocation number fail_at fails
// (0: none fails, only counting and tracking).
void arm(long fail_at);
// Ends the counting part of the run; true if the failure was injected.
bool disarm();
// Allocations counted since arm().
long counted();
// Ends tracking: returns the number of blocks allocated during the run and
// still live, and forgets them.
long end_run();

// Number of allocations that call() makes (leaks are not judged).
template <class Call>
long count_allocations(Call &&call) {
    arm(0);
    call();
    disarm();
    long n = counted();
    end_run();
    return n;
}

// Runs call() once plainly and check(false) (a warm-up that also settles lazy
// state such as the thread's JSON buffer), then for N = 1, 2, ... runs call()
// with allocation N failing and check(injected). After each check, every block
// allocated during call() must have been released: check() frees what a
// successful call handed out. Stops after the first run in which no failure
// was injected; returns the number of allocation points swept.
template <class Call, class Check>
long sweep(Call &&call, Check &&check, long limit = 200000) {
    call();
    check(false);
    for (long n = 1; n <= limit; ++n) {
        arm(n);
        call();
        bool injected = disarm();
        check(injected);
        long leaked = end_run();
        EXPECT_EQ(leaked, 0) << "blocks leaked when allocation " << n << " failed";
        if (!injected) return n - 1;
        if (::testing::Test::HasFatalFailure()) return -1;
    }
    ADD_FAILURE() << "allocation sweep did not finish within " << limit << " points";
    return -1;
}

}  // namespace allocfail

#endif  // RX_TESTS_ALLOC_FAIL_H
