// The result cap of the calling thread's queries, lowered for as long as one
// of these lives, so that a failed assertion cannot leave it lowered for the
// tests that follow.
#ifndef RX_TESTS_RESULT_CAP_H
#define RX_TESTS_RESULT_CAP_H

#include <cstddef>

#include "rx_test_hooks.h"

struct CapForThisThread {
    explicit CapForThisThread(size_t bytes) { rx::set_thread_result_cap(bytes); }
    ~CapForThisThread() { rx::set_thread_result_cap(0); }
    CapForThisThread(const CapForThisThread &) = delete;
    CapForThisThread &operator=(const CapForThisThread &) = delete;
};

#endif  // RX_TESTS_RESULT_CAP_H
