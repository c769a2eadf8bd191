// System engine: the compile check, then the capture search from several
// offsets.
//
// Input: the pattern up to the first NUL, then the text up to the next NUL
// (the engine reads its text as a C string). Both are handed over in blocks
// of exactly their size.
//
// Checked: the verdict and the message buffer rules (cut to fit, always
// terminated, empty on success, nothing written past the size or with size
// 0); a search returns -1 exactly when the check refuses, clears the capture
// set on entry, writes the offsets only on a match, and reports a match and
// groups that lie between the offset and the end of the text, each group
// inside the match, slot 0 never written; the same search with and without a
// capture set finds the same match.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rx_match_posix_internal.h"

namespace {

constexpr size_t kUnwritten = ~size_t{0} - 777;

// Each call checks the pattern again; a pattern near the limits costs up to
// the whole closure budget to judge (about a second in this build), so a
// costly one is held to one buffer size of each kind.
void check_message_rules(const char *pattern, int verdict, const char *full, bool costly) {
    static const size_t kAllSizes[] = {1, 2, 9, 40};
    const size_t sizes = costly ? 1 : sizeof kAllSizes / sizeof *kAllSizes;
    for (size_t k = 0; k < sizes; ++k) {
        const size_t size = kAllSizes[costly ? 2 : k];
        char small[64];
        std::memset(small, 'Z', sizeof small);
        FZ_CHECK(rx_engine_compile_ok(pattern, small, size) == verdict, "verdict depends on size %zu", size);
        FZ_CHECK(std::strlen(small) == std::min(size - 1, std::strlen(full)) &&
                     std::strncmp(small, full, size - 1) == 0,
                 "message cut to %zu: '%s' of '%s'", size, small, full);
        FZ_CHECK(small[size] == 'Z', "wrote past a buffer of %zu bytes", size);
    }
    char untouched = 'Z';
    FZ_CHECK(rx_engine_compile_ok(pattern, &untouched, 0) == verdict && untouched == 'Z', "size 0 wrote");
    FZ_CHECK(rx_engine_compile_ok(pattern, nullptr, 64) == verdict, "null buffer changes the verdict");
}

bool all_zero(const rx_caps &caps) {
    static const rx_caps zero{};
    return std::memcmp(&caps, &zero, sizeof caps) == 0;
}

void check_search(const char *pattern, const fz::HeapBytes &text, size_t offset, int verdict) {
    const size_t len = text.size();
    rx_caps caps;
    std::memset(&caps, 0xA5, sizeof caps);
    size_t s = kUnwritten, e = kUnwritten;
    const int rc = rx_engine_find_caps(pattern, text.get(), len, offset, &s, &e, &caps);
    FZ_CHECK(rc >= -1 && rc <= 1, "result %d", rc);
    FZ_CHECK((rc == -1) == (verdict != 0), "search %d after verdict %d", rc, verdict);
    if (rc != 1) {
        FZ_CHECK(s == kUnwritten && e == kUnwritten, "offsets written without a match");
        FZ_CHECK(all_zero(caps), "capture set not cleared (result %d)", rc);
        return;
    }
    FZ_CHECK(offset <= s && s <= e && e <= len, "match %zu..%zu from %zu in %zu", s, e, offset, len);
    FZ_CHECK(caps.start[0] == 0 && caps.end[0] == 0 && caps.set[0] == 0, "slot 0 written");
    for (int g = 1; g <= 16; ++g) {
        if (caps.set[g] == 0) {
            FZ_CHECK(caps.start[g] == 0 && caps.end[g] == 0, "absent group %d has offsets", g);
            continue;
        }
        FZ_CHECK(caps.set[g] == 1, "set flag %d", caps.set[g]);
        FZ_CHECK(s <= caps.start[g] && caps.start[g] <= caps.end[g] && caps.end[g] <= e,
                 "group %d at %llu..%llu outside the match %zu..%zu", g, (unsigned long long)caps.start[g],
                 (unsigned long long)caps.end[g], s, e);
    }
    size_t s2 = kUnwritten, e2 = kUnwritten;
    FZ_CHECK(rx_engine_find_caps(pattern, text.get(), len, offset, &s2, &e2, nullptr) == 1 && s2 == s && e2 == e,
             "without captures: %zu..%zu, with: %zu..%zu", s2, e2, s, e);
}

// Every pattern the engine accepts (fuzz inputs are at most 4 KiB) compiles,
// locator included, within 100 ms on a current core. The fuzz build runs our
// code under the sanitizers at -O1 and the C library's compiler with every
// allocation going through the sanitizer's allocator, which slows it the
// more the more it allocates: measured, a compile of 58 ms in the optimised
// build took 768 ms here, one of 60 ms whose time is mostly the C library's
// closure merging took 1,569 ms on a loaded machine. The budget allows for
// 25 times, and time over it is timed twice more before it counts, so that a
// descheduled run does not.
constexpr double kCompileBudgetMs = 100.0;
constexpr double kSanitizerSlowdown = 25.0;

double compile_ms(const char *pattern) {
    auto t0 = std::chrono::steady_clock::now();
    rx::EnginePattern *raw = nullptr;
    if (rx::engine_compile(pattern, &raw, nullptr, 0) == rx::Verdict::ok) rx::engine_free(raw);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void check_compile_time(const char *pattern) {
    const double budget = kCompileBudgetMs * kSanitizerSlowdown;
    double ms = compile_ms(pattern);
    for (int again = 0; again < 2 && ms > budget; ++again) ms = std::min(ms, compile_ms(pattern));
    FZ_CHECK(ms <= budget, "compiling took %.0f ms (budget %.0f ms under the sanitizers)", ms, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto parts = fz::split_at_nul(data, size, 3);
    const fz::HeapBytes pattern(parts[0], true);
    const fz::HeapBytes text(parts.size() > 1 ? parts[1] : std::string(), true);
    const char *pat = pattern.get();

    char msg[256];
    std::memset(msg, 'Z', sizeof msg);
    const auto t0 = std::chrono::steady_clock::now();
    const int verdict = rx_engine_compile_ok(pat, msg, sizeof msg);
    const bool costly = std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(50);
    FZ_CHECK(verdict == 0 || verdict == -1, "verdict %d", verdict);
    FZ_CHECK(std::memchr(msg, 0, sizeof msg) != nullptr, "message not terminated");
    FZ_CHECK((verdict == 0) == (msg[0] == '\0'), "verdict %d with message '%s'", verdict, msg);
    check_message_rules(pat, verdict, msg, costly);
    if (verdict == 0) check_compile_time(pat);

    const size_t len = text.size();
    const size_t offsets[] = {0, 1, len / 2, len};
    for (size_t i = 0; i < sizeof offsets / sizeof *offsets; ++i) {
        if (offsets[i] > len || (i > 0 && offsets[i] == offsets[i - 1])) continue;
        if (i > 0 && costly && verdict != 0) break;  // every search of a refused pattern fails alike
        check_search(pat, text, offsets[i], verdict);
    }
    return 0;
}
