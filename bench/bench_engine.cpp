// The system engine on the adversarial grid: for every pattern the guards
// accept, one search with groups over each of its 1 MiB texts (compile
// included, as rx_engine_find_caps does it), as a ratio to a plain 1 MiB scan
// measured in the same run; and the guards' overhead, rx_engine_compile_ok
// against a bare regcomp/regfree of the translated pattern, on everyday patterns.
#include <regex.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_grid.h"
#include "rx_match_posix_internal.h"

namespace {

constexpr size_t kTextBytes = size_t{1} << 20;

double seconds_of(const std::function<void()> &work) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A search that reads the whole text and finds nothing: the unit of the ratios.
double scan_seconds(const std::string &text) {
    size_t s = 0, e = 0;
    rx_caps caps;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        double t = seconds_of([&] { rx_engine_find_caps("(q)z", text.c_str(), text.size(), 0, &s, &e, &caps); });
        best = t < best ? t : best;
    }
    return best;
}

void register_grid() {
    static std::vector<grid::Pattern> patterns = grid::patterns();
    static const std::string plain = grid::make_text({true, "abcdefghijklmnop"}, kTextBytes);
    for (const auto &p : patterns) {
        char buf[256];
        if (rx_engine_compile_ok(p.pattern.c_str(), buf, sizeof buf) != 0) {
            std::printf("refused  %-11s %-50.50s %s\n", p.family.c_str(), p.label.c_str(), buf);
            continue;
        }
        const grid::Pattern *pp = &p;
        std::string name = "grid/" + p.family + "/" + (p.label.size() > 60 ? p.label.substr(0, 60) : p.label);
        benchmark::RegisterBenchmark(name.c_str(), [pp](benchmark::State &state) {
            double unit = scan_seconds(plain);
            double worst = 0;
            for (auto _ : state) {
                worst = 0;
                for (const auto &t : pp->texts) {
                    std::string text = grid::make_text(t, kTextBytes);
                    size_t s = 0, e = 0;
                    rx_caps caps;
                    double secs = seconds_of([&] {
                        benchmark::DoNotOptimize(
                            rx_engine_find_caps(pp->pattern.c_str(), text.c_str(), text.size(), 0, &s, &e, &caps));
                    });
                    worst = secs > worst ? secs : worst;
                }
                state.SetIterationTime(worst);
            }
            state.counters["worst_ms"] = worst * 1e3;
            state.counters["x_scan"] = worst / unit;
            state.counters["over_500ms"] = worst > 0.5 ? 1 : 0;
        })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

const char *const kEveryday[] = {
    "\\d{1,3}(\\.\\d{1,3}){3}", "[a-z]{2,64}", "x{1000}", "(\\w+\\s?)+", "^\\d{4}-\\d{2}-\\d{2}$",
    "(?i)^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$", "^(GET|POST|PUT|DELETE) /[^ ]* HTTP/1\\.[01]$",
    "^[A-Za-z_]{1,12}\\d{1,4}-\\s{1,2}[A-Za-z_]{3}$",
};

// rx_engine_compile_ok (translation, guards, compile) against the bare compile.
void BM_GuardOverhead(benchmark::State &state) {
    const char *pattern = kEveryday[state.range(0)];
    char *ere_raw = nullptr;
    int map[65] = {0}, flags = 0;
    if (rx::expand_shorthands(pattern, &ere_raw, map, &flags) != 0) std::abort();
    rx::CText ere(ere_raw);
    int cflags = REG_EXTENDED | ((flags & RX_FLAG_ICASE) ? REG_ICASE : 0);
    const int rounds = 200;
    double guarded = 0, raw = 0;
    for (auto _ : state) {
        char buf[256];
        guarded = seconds_of([&] {
            for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(rx_engine_compile_ok(pattern, buf, sizeof buf));
        });
        raw = seconds_of([&] {
            for (int i = 0; i < rounds; ++i) {
                regex_t re;
                if (regcomp(&re, ere.get(), cflags) == 0) regfree(&re);
            }
        });
        state.SetIterationTime(guarded / rounds);
    }
    state.SetLabel(pattern);
    state.counters["guarded_us"] = guarded / rounds * 1e6;
    state.counters["regcomp_us"] = raw / rounds * 1e6;
    state.counters["ratio"] = guarded / raw;
}
BENCHMARK(BM_GuardOverhead)->DenseRange(0, sizeof kEveryday / sizeof *kEveryday - 1)->UseManualTime()->Iterations(20);

// The guards where they rehearse the compiler's closure phase: patterns
// accepted just below RX_ENGINE_MAX_CLOSURE_WORK, rx_engine_compile_ok
// (translation, estimates, rehearsal, compile) against a bare regcomp.
// Measured: the compile stays within about 0.1 s, the rehearsal adds about
// half of it where the compiler's work is exponential.
const std::string kNearTheClosureLimit[] = {
    "x" + grid::repeat("(a*)*\\b", 7), "x(()|){13}(a*)*", "x^" + grid::repeat("(a*)*", 14),
    "x" + grid::repeat("(\\b)*", 6),   "^a{0,1599}",      "x\\<(|){1,40}(a*)*",
};

void BM_GuardsNearTheClosureLimit(benchmark::State &state) {
    const std::string &pattern = kNearTheClosureLimit[state.range(0)];
    char *ere_raw = nullptr;
    int map[65] = {0}, flags = 0;
    if (rx::expand_shorthands(pattern.c_str(), &ere_raw, map, &flags) != 0) std::abort();
    rx::CText ere(ere_raw);
    double guarded = 0, raw = 0;
    char buf[256];
    int rc = 0;
    for (auto _ : state) {
        guarded = seconds_of([&] { rc = rx_engine_compile_ok(pattern.c_str(), buf, sizeof buf); });
        raw = seconds_of([&] {
            regex_t re;
            if (regcomp(&re, ere.get(), REG_EXTENDED) == 0) regfree(&re);
        });
        state.SetIterationTime(guarded);
    }
    state.SetLabel(pattern.size() > 40 ? pattern.substr(0, 40) + "..." : pattern);
    state.counters["accepted"] = rc == 0 ? 1 : 0;
    state.counters["checked_ms"] = guarded * 1e3;
    state.counters["regcomp_ms"] = raw * 1e3;
}
BENCHMARK(BM_GuardsNearTheClosureLimit)
    ->DenseRange(0, sizeof kNearTheClosureLimit / sizeof *kNearTheClosureLimit - 1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The automaton behind a loop, over one window: '^[ab]*a[ab]{n}x' asked
// once over 1 MiB of random a and b that it matches whole (as the search is
// asked from a match's start over a window that ends right after it).
void BM_AutomatonOverOneWindow(benchmark::State &state) {
    const int n = int(state.range(0));
    const std::string pattern = "^[ab]*a[ab]{" + std::to_string(n) + "}x";
    std::string text = grid::make_text({true, "ab"}, kTextBytes);
    const std::string tail = "a" + std::string(size_t(n), 'b') + "x";
    text.replace(text.size() - tail.size(), tail.size(), tail);
    char buf[256];
    const bool accepted = rx_engine_compile_ok(pattern.c_str(), buf, sizeof buf) == 0;
    double secs = 0;
    for (auto _ : state) {
        regex_t re;  // a fresh automaton each time
        if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) std::abort();
        regmatch_t m[1];
        m[0].rm_so = 0;
        m[0].rm_eo = regoff_t(text.size());
        secs = seconds_of([&] { benchmark::DoNotOptimize(regexec(&re, text.c_str(), 1, m, REG_STARTEND)); });
        regfree(&re);
        state.SetIterationTime(secs);
    }
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["window_ms"] = secs * 1e3;
}
BENCHMARK(BM_AutomatonOverOneWindow)->DenseRange(8, 14, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The guard's own estimate on the largest pattern generation writes that it accepts.
void BM_EstimateLargestAccepted(benchmark::State &state) {
    std::string p = "^(";
    for (int i = 0; i < 52; ++i) p += (i ? "|" : "") + grid::random_bytes("abcdefghijklmnopqrstuvwxyz", 4096, uint64_t(i));
    p += ")$";
    for (auto _ : state) benchmark::DoNotOptimize(rx::check_engine_limits(p.c_str(), 0).reason);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_EstimateLargestAccepted)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    register_grid();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
