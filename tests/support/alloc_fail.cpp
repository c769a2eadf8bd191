// Wrappers behind the allocation-failure harness (see alloc_fail.h).
#include "alloc_fail.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

extern "C" {
// The linker's --wrap option sends calls to X to __wrap_X and binds __real_X to the original. The
// _Z names are mangled operators: Znwm is new, Znam new[], ZdlPv delete and ZdaPv delete[]; a
// final m marks the sized form.
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
void *__real__Znwm(size_t);
void *__real__Znam(size_t);
void *__real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t &);
void __real__ZdlPv(void *);
void __real__ZdaPv(void *);
void __real__ZdlPvm(void *, size_t);
void __real__ZdaPvm(void *, size_t);
void __real__ZdlPvRKSt9nothrow_t(void *, const std::nothrow_t &);
void __real__ZdaPvRKSt9nothrow_t(void *, const std::nothrow_t &);
}

namespace {

// Per thread, so that allocations on other threads neither advance the count nor take the injected
// failure.
thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_fail_at = 0;
thread_local bool t_injected = false;

// Blocks allocated during the current run: an open-addressing set that never
// allocates itself. Any thread may free a tracked block, hence the lock.
constexpr int kSlotBits = 16;
constexpr size_t kSlots = size_t{1} << kSlotBits;
// Marks a slot whose block was freed. Lookups must step over it: a null there would end the probe
// early and hide blocks stored further along.
void *const kTombstone = reinterpret_cast<void *>(uintptr_t{1});
void *g_slots[kSlots];
std::atomic<long> g_live{0};
std::atomic<bool> g_tracking{false};
std::mutex g_lock;

// Multiplicative hash: the product's top 16 bits give an index below kSlots.
size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits); }

void track(void *p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    for (size_t i = slot_of(p), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
        if (g_slots[i] == nullptr || g_slots[i] == kTombstone) {
            g_slots[i] = p;
            ++g_live;
            return;
        }
    }
    std::abort();  // more live blocks than the harness can follow
}

// Forgets p; true if it was tracked.
bool untrack(void *p) {
    // With nothing tracked, a free skips the lock.
    if (p == nullptr || g_live.load() == 0) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    for (size_t i = slot_of(p), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
        if (g_slots[i] == nullptr) return false;
        if (g_slots[i] == p) {
            g_slots[i] = kTombstone;
            --g_live;
            return true;
        }
    }
    return false;
}

// Counts one allocation of this thread's armed run; true if it must fail.
bool should_fail() {
    if (!t_armed) return false;
    // Equality makes exactly one allocation fail: with fail_at 3 the third fails and the fourth
    // succeeds. The count is at least 1 here, so fail_at 0 injects nothing and the run merely
    // counts.
    if (++t_count != t_fail_at) return false;
    t_injected = true;
    return true;
}

bool tracking_here() { return t_armed && g_tracking.load(); }

void *after_alloc(void *p) {
    if (p != nullptr && tracking_here()) track(p);
    return p;
}

}  // namespace

// Starts a run on the calling thread. The block set is not emptied here; end_run does that.
void allocfail::arm(long fail_at) {
    t_count = 0;
    t_fail_at = fail_at;
    t_injected = false;
    g_tracking = true;
    t_armed = true;
}

// Ends counting and failure but keeps the set, so blocks freed between here and end_run are not
// reported as leaks.
bool allocfail::disarm() {
    t_armed = false;
    return t_injected;
}

long allocfail::counted() { return t_count; }

long allocfail::end_run() {
    std::lock_guard<std::mutex> hold(g_lock);
    long leaked = g_live.exchange(0);
    // Clears tombstones too, which would otherwise pile up and lengthen later probes.
    for (size_t i = 0; i < kSlots; ++i) g_slots[i] = nullptr;
    g_tracking = false;
    return leaked;
}

extern "C" {

void *__wrap_malloc(size_t n) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return after_alloc(__real_malloc(n));
}

void *__wrap_calloc(size_t n, size_t m) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return after_alloc(__real_calloc(n, m));
}

void *__wrap_realloc(void *p, size_t n) {
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    // A block that was allocated before the run stays outside it when it
    // moves (the thread's JSON buffer, for one).
    bool was_tracked = untrack(p);
    // p left the set before this call, because once it is released another thread may be given,
    // and track, the same address.
    void *q = __real_realloc(p, n);
    if (q == nullptr) {
        // A failed realloc leaves the old block alive, so it goes back into the set.
        if (was_tracked && n != 0) track(p);  // realloc(p, 0) has freed p
        return nullptr;
    }
    // A tracked block stays tracked when it moves, even on a thread that is not armed; a null p
    // counts as a fresh allocation.
    if (was_tracked || (p == nullptr && tracking_here())) track(q);
    return q;
}

void __wrap_free(void *p) {
    untrack(p);
    __real_free(p);
}

void *__wrap__Znwm(size_t n) {
    // Plain new reports failure by throwing, while the nothrow forms below return null.
    if (should_fail()) throw std::bad_alloc();
    return after_alloc(__real__Znwm(n));
}

void *__wrap__Znam(size_t n) {
    if (should_fail()) throw std::bad_alloc();
    return after_alloc(__real__Znam(n));
}

void *__wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t &t) {
    if (should_fail()) return nullptr;
    return after_alloc(__real__ZnwmRKSt9nothrow_t(n, t));
}

void *__wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t &t) {
    if (should_fail()) return nullptr;
    return after_alloc(__real__ZnamRKSt9nothrow_t(n, t));
}

void __wrap__ZdlPv(void *p) {
    untrack(p);
    __real__ZdlPv(p);
}

void __wrap__ZdaPv(void *p) {
    untrack(p);
    __real__ZdaPv(p);
}

void __wrap__ZdlPvm(void *p, size_t n) {
    untrack(p);
    __real__ZdlPvm(p, n);
}

void __wrap__ZdaPvm(void *p, size_t n) {
    untrack(p);
    __real__ZdaPvm(p, n);
}

void __wrap__ZdlPvRKSt9nothrow_t(void *p, const std::nothrow_t &t) {
    untrack(p);
    __real__ZdlPvRKSt9nothrow_t(p, t);
}

void __wrap__ZdaPvRKSt9nothrow_t(void *p, const std::nothrow_t &t) {
    untrack(p);
    __real__ZdaPvRKSt9nothrow_t(p, t);
}

}  // extern "C"
