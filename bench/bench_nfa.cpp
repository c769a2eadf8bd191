// Backtracking search throughput on a 10 MiB text, against the system
// engine's search of the same pattern in the same run.
//
// The text is random lower-case words (letters 'a' to 'y') in lines; each
// pattern's only match is in a tail appended at the very end, so both
// matchers scan the whole text once per iteration. Both sides include their
// per-search preparation (parse, or translate and compile).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

namespace {

constexpr size_t kTextBytes = size_t{10} << 20;

// Built on the first call and kept for the rest of the process. Both benchmarks call this before
// their timing loop, so generating the text is not measured.
const std::string &bench_text() {
    static const std::string text = [] {
        const std::string tail = " zqxj 2024-11 zxk end\n";
        std::string t;
        t.reserve(kTextBytes);
        // The fixed seed makes the text identical in each run. The unsigned arithmetic wraps, and
        // only the upper 16 bits are used because the low bits of such a generator repeat with
        // short periods.
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 16;
        };
        size_t line = 0;
        while (t.size() < kTextBytes - tail.size()) {
            // Words have 2 to 9 letters. Since 'a' + 24 is 'y', no 'z' occurs before the tail, and
            // the patterns that need one cannot match earlier.
            size_t word = 2 + next() % 8;
            for (size_t i = 0; i < word; ++i) t += char('a' + next() % 25);
            line += word + 1;
            if (line > 70) {
                t += '\n';
                line = 0;
            } else {
                t += ' ';
            }
        }
        // The last word and its separator can run up to 9 bytes past the target. Cutting them off
        // makes the text exactly kTextBytes long once the 22-byte tail is added.
        t.resize(kTextBytes - tail.size());
        return t + tail;
    }();
    return text;
}

struct Pattern {
    const char *label;
    const char *pattern;
    // Selects the capturing search on both sides, so that neither does less work than the other.
    bool captures;
};

const Pattern kPatterns[] = {
    {"literal", "zqxj", false},
    {"icase literal", "(?i)ZQXJ", false},
    {"class repeat", "[0-9]+", false},
    {"alternation", "(?:zq|zx)k", false},
    {"boundary word", "\\bz\\w*", false},
    {"dense class", "[a-y ]z", false},  // every position is a candidate
    {"groups, captures", "(\\d+)-(\\d+)", true},
};

// Must equal the step budget that a search starts with, since BM_Nfa subtracts what is left from
// it. For the 10,485,760-byte text it is 84,886,080.
int64_t nfa_budget(size_t len) { return 8 * int64_t(len) + 1000000; }

void BM_Nfa(benchmark::State &state, const Pattern &p) {
    const std::string &text = bench_text();
    size_t s = 0, e = 0;
    rx_caps caps;
    int64_t steps = 0;
    for (auto _ : state) {
        int rc = p.captures ? rx_nfa_find_caps(p.pattern, text.data(), text.size(), 0, &s, &e, &caps)
                            : rx_nfa_find(p.pattern, text.data(), text.size(), 0, &s, &e);
        if (rc != 1) {
            state.SkipWithError("the backtracking search did not find the match at the end");
            break;
        }
        // Steps used by this one search, taken from the thread's state right after it returns.
        steps += nfa_budget(text.size()) - rx::nfa_thread_state().steps_left;
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["steps/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
    // kAvgIterations also divides by the iteration count: 20,971,520 steps per search over this
    // text would show as 2.
    state.counters["steps/byte"] =
        benchmark::Counter(double(steps) / double(text.size()), benchmark::Counter::kAvgIterations);
    state.counters["match_at"] = double(s);
}

void BM_Engine(benchmark::State &state, const Pattern &p) {
    const std::string &text = bench_text();
    size_t s = 0, e = 0;
    rx_caps caps;
    for (auto _ : state) {
        rx::EnginePattern *raw = nullptr;
        if (rx::engine_compile(p.pattern, &raw, nullptr, 0) != rx::Verdict::ok) {
            state.SkipWithError("the system engine refused the pattern");
            break;
        }
        // Owns the compiled pattern from here, so it is released at the end of each iteration,
        // inside the timed loop, and also when the break below is taken.
        rx::EnginePatternPtr pat(raw);
        if (rx::engine_search(pat.get(), text.data(), text.size(), 0, &s, &e,
                              p.captures ? &caps : nullptr) != 1) {
            state.SkipWithError("the system engine did not find the match at the end");
            break;
        }
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["match_at"] = double(s);
}

// Prints the usual table, then one line per pattern with both throughputs
// and their ratio, all from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Failed runs carry no usable figures, and aggregates such as mean or median would
            // overwrite the measured values. With repetitions, the last one stays in the maps.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto bps = r.counters.find("bytes_per_second");
            if (bps != r.counters.end()) mb_per_s_[r.benchmark_name()] = bps->second.value / 1e6;
            auto sps = r.counters.find("steps/s");
            if (sps != r.counters.end()) steps_per_s_[r.benchmark_name()] = sps->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-18s %-14s %18s %22s %12s %20s\n", "pattern", "", "backtracking MB/s",
                    "backtracking Msteps/s", "engine MB/s", "backtracking/engine");
        for (const Pattern &p : kPatterns) {
            std::string bt = std::string("backtracking/") + p.label, eng = std::string("engine/") + p.label;
            // A pattern that was filtered out on the command line or failed on either side gets no
            // row, because the ratio needs both figures.
            if (!mb_per_s_.count(bt) || !mb_per_s_.count(eng)) continue;
            std::printf("%-18s %-14s %18.1f %22.1f %12.1f %20.2f\n", p.label, p.pattern, mb_per_s_[bt],
                        steps_per_s_[bt] / 1e6, mb_per_s_[eng], mb_per_s_[bt] / mb_per_s_[eng]);
        }
    }

private:
    // Keyed by the full benchmark name, for example "engine/literal". Only the backtracking runs
    // add to steps_per_s_.
    std::map<std::string, double> mb_per_s_, steps_per_s_;
};

}  // namespace

int main(int argc, char **argv) {
    for (const Pattern &p : kPatterns) {
        // The prefixes must match those that Finalize looks up. Options that extend the
        // benchmark's name, such as a minimum time, would make its row disappear.
        benchmark::RegisterBenchmark((std::string("backtracking/") + p.label).c_str(), BM_Nfa, p)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("engine/") + p.label).c_str(), BM_Engine, p)
            ->Unit(benchmark::kMillisecond);
    }
    // Removes the flags the library recognises from argv, so whatever remains is reported as an
    // error before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
