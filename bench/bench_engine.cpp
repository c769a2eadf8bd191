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

#include "../tests/engine_grid.h"
#include "rx_internal.h"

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

// The guard's own estimate on the largest pattern generation writes that it accepts.
void BM_EstimateLargestAccepted(benchmark::State &state) {
    std::string p = "^(";
    for (int i = 0; i < 52; ++i) p += (i ? "|" : "") + grid::random_bytes("abcdefghijklmnopqrstuvwxyz", 4096, uint64_t(i));
    p += ")$";
    for (auto _ : state) benchmark::DoNotOptimize(rx::check_engine_limits(p.c_str()));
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
