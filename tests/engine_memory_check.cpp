// Peak memory of the C library's regex compiler for every pattern of the grid
// that the engine guards accept: it must stay within RX_ENGINE_MAX_COMPILE_BYTES.
//
// The test suite's allocation harness wraps only the library's own objects and
// cannot see the C library's internal allocations, so this is a program of its
// own that replaces malloc, calloc, realloc and free for the whole process and
// counts every live byte. (Not built under the sanitizers, whose allocators
// would conflict with the replacement.)
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_grid.h"
#include "tallowin_regex.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

void count(long delta) {
    long now = g_live.fetch_add(delta) + delta;
    long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

long usable(void *p) { return p ? static_cast<long>(malloc_usable_size(p)) : 0; }

}  // namespace

extern "C" void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    count(usable(p));
    return p;
}

extern "C" void *calloc(size_t a, size_t b) {
    void *p = __libc_calloc(a, b);
    count(usable(p));
    return p;
}

extern "C" void *realloc(void *old, size_t n) {
    long before = usable(old);
    void *p = __libc_realloc(old, n);
    if (p != nullptr) count(usable(p) - before);
    else if (n == 0) count(-before);
    return p;
}

extern "C" void free(void *p) {
    count(-usable(p));
    __libc_free(p);
}

int main() {
    int checked = 0, over = 0, refused = 0;
    long worst = 0;
    std::string worst_label;
    for (const auto &g : grid::patterns()) {
        char buf[256];
        long base = g_live.load();
        g_peak.store(base);
        int rc = rx_engine_compile_ok(g.pattern.c_str(), buf, sizeof buf);
        long peak = g_peak.load() - base;
        if (rc != 0) {
            ++refused;
            continue;
        }
        ++checked;
        if (peak > worst) worst = peak, worst_label = g.label;
        if (peak > long{RX_ENGINE_MAX_COMPILE_BYTES}) {
            ++over;
            std::printf("OVER  %-50s %8.1f MiB\n", g.label.c_str(), double(peak) / 1048576.0);
        } else {
            std::printf("ok    %-50s %8.1f MiB\n", g.label.c_str(), double(peak) / 1048576.0);
        }
    }
    std::printf("%d accepted patterns compiled, %d over %.0f MiB (largest %.1f MiB: %s); %d refused\n", checked,
                over, double(RX_ENGINE_MAX_COMPILE_BYTES) / 1048576.0, double(worst) / 1048576.0, worst_label.c_str(),
                refused);
    std::printf("%d passed, %d failed\n", checked - over, over);
    return over == 0 && checked > 0 ? 0 : 1;
}
