// The two bounds on the backtracking matcher's hosts, timed:
//
// - Judging a pattern of 4 MiB of literal bytes (one tree node per byte),
//   which the system engine refuses: validation, each matcher's check, and
//   the workbench's check and outline. Peak memory is one process's: run a
//   single benchmark under /usr/bin/time, for example
//     /usr/bin/time -f '%M KiB' bench_limits --benchmark_filter=BM_Validate$
// - Listing every match with the backtracking matcher, as tallowin find does
//   (from the end of each match, one byte on after an empty one), on a
//   pattern whose every start costs about 100,000 steps and ends in an empty
//   match: 50 copies of '(?:b*c|)' then '|b', over runs of 999 'b'. With one
//   budget for the whole listing it stops after a few searches; with a
//   budget per search, the way the listing used to search, it costs the
//   pattern's price at every byte (the baseline, same run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tallowin_regex.h"

namespace {

const std::string &long_literal() {
    static const std::string p = [] {
        std::string s(size_t{4} << 20, 'a');
        for (size_t i = 0; i < s.size(); ++i) s[i] = "abcdefgh"[i % 8];
        return s;
    }();
    return p;
}

void BM_Validate(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rx_validate(long_literal().c_str()));
}
void BM_ValidatePattern(benchmark::State &state) {
    char msg[256];
    for (auto _ : state) benchmark::DoNotOptimize(rx_validate_pattern(long_literal().c_str(), msg, sizeof msg));
}
void BM_EngineCompileOk(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rx_engine_compile_ok(long_literal().c_str(), nullptr, 0));
}
void BM_NfaCompileOk(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rx_nfa_compile_ok(long_literal().c_str(), nullptr, 0));
}
void BM_Check(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rx_check(long_literal().c_str()));
}
void BM_Explain(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rx_explain(long_literal().c_str()));
}

std::string costly_pattern() {
    std::string p;
    for (int i = 0; i < 50; ++i) p += "(?:b*c|)";
    return p + "|b";
}

std::string runs_of_b(size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += std::string(999, 'b') + " ";
    t.resize(bytes);
    return t;
}

// Lists the matches as the host does; shared: one budget for all searches.
// Returns the matches listed before the end or a limit.
size_t list_matches(const std::string &pattern, const std::string &text, bool shared) {
    int64_t steps = RX_NFA_STEPS_PER_BYTE * int64_t(text.size()) + RX_NFA_BASE_STEPS;
    size_t from = 0, found = 0;
    while (from <= text.size()) {
        size_t s = 0, e = 0;
        rx_caps caps;
        int rc = shared ? rx_nfa_find_caps_budget(pattern.c_str(), text.data(), text.size(), from, &s, &e, &caps,
                                                  &steps)
                        : rx_nfa_find_caps(pattern.c_str(), text.data(), text.size(), from, &s, &e, &caps);
        if (rc != 1) break;
        ++found;
        from = e > s ? e : s + 1;
    }
    return found;
}

void listing(benchmark::State &state, bool shared) {
    const std::string pattern = costly_pattern();
    const std::string text = runs_of_b(size_t(state.range(0)));
    size_t found = 0;
    for (auto _ : state) found = list_matches(pattern, text, shared);
    state.counters["matches"] = double(found);
}
void BM_ListingOneBudget(benchmark::State &state) { listing(state, true); }
void BM_ListingBudgetPerSearch(benchmark::State &state) { listing(state, false); }

}  // namespace

BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidatePattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCompileOk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfaCompileOk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Explain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingOneBudget)->Arg(8192)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingBudgetPerSearch)->Arg(8192)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
