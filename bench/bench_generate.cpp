// Generation from the largest input (64 examples of 4096 bytes), timed beside
// parsing the same document alone, so the two can be compared as a ratio.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rx_common_internal.h"

namespace {

constexpr int kExamples = 64;
constexpr size_t kBytes = 4096;

// The JSON string literal of printable text with line feeds.
std::string json_string(const std::string &raw) {
    std::string s = "\"";
    for (char c : raw) {
        if (c == '"' || c == '\\') s += '\\';
        if (c == '\n') {
            s += "\\n";
            continue;
        }
        s += c;
    }
    return s + "\"";
}

struct Input {
    std::vector<std::string> examples;
    std::string doc;
    std::string pattern;  // what inference makes of the examples
};

Input input(std::string (*make)(std::mt19937 &, int)) {
    std::mt19937 rng(42);
    Input in;
    in.doc = "[";
    for (int i = 0; i < kExamples; ++i) {
        in.examples.push_back(make(rng, i));
        in.doc += (i > 0 ? "," : "") + json_string(in.examples.back());
    }
    in.doc += "]";
    std::vector<const char *> ptrs;
    for (const auto &e : in.examples) ptrs.push_back(e.c_str());
    char *pattern = nullptr, *verbose = nullptr;
    if (rx_infer_pattern(ptrs.data(), kExamples, &pattern, &verbose) == 0) in.pattern = pattern;
    rx_buf_free(pattern);
    rx_buf_free(verbose);
    return in;
}

// Printable text with line feeds: no shared shape, so the common-affix
// strategy lists 64 alternatives of 4096 bytes.
std::string free_text(std::mt19937 &rng, int) {
    std::string s;
    while (s.size() < kBytes) s += static_cast<char>(rng() % 8 == 0 ? '\n' : 0x20 + rng() % 0x5F);
    return s;
}

// 500 groups of a word, a hyphen, a number and a space, then a closing word
// that fills the example: the token-shape strategy over 2001 tokens.
std::string shaped_text(std::mt19937 &rng, int) {
    std::string s;
    for (int g = 0; g < 500; ++g) {
        s += std::string(1 + rng() % 3, "abXY_"[rng() % 5]);
        s += '-';
        s += std::string(1 + rng() % 3, "0123456789"[rng() % 10]);
        s += ' ';
    }
    return s + std::string(kBytes - s.size(), 'w');
}

// One byte repeated, lengths 4033 to 4096: the repeated-byte strategy.
std::string one_byte(std::mt19937 &, int i) { return std::string(kBytes - size_t(i), 'a'); }

const Input &input_for(int64_t kind) {
    static const Input inputs[] = {input(free_text), input(shaped_text), input(one_byte)};
    return inputs[kind];
}
const char *const kKindNames[] = {"affix", "shape", "repeated"};

void BM_ParseOnly(benchmark::State &state) {
    const std::string &doc = input_for(state.range(0)).doc;
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(doc.data(), doc.data() + doc.size(), nullptr, false);
        benchmark::DoNotOptimize(parsed.is_discarded());
    }
    state.SetLabel(kKindNames[state.range(0)]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_Generate(benchmark::State &state) {
    const std::string &doc = input_for(state.range(0)).doc;
    for (auto _ : state) {
        const char *r = rx_generate(doc.c_str());
        if (r == nullptr) {
            state.SkipWithError(rx_last_error());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(kKindNames[state.range(0)]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// The two parts of generation that follow the reading, each alone.
void BM_InferOnly(benchmark::State &state) {
    const Input &in = input_for(state.range(0));
    std::vector<const char *> ptrs;
    for (const auto &e : in.examples) ptrs.push_back(e.c_str());
    for (auto _ : state) {
        char *pattern = nullptr, *verbose = nullptr;
        if (rx_infer_pattern(ptrs.data(), kExamples, &pattern, &verbose) != 0) {
            state.SkipWithError(rx_last_error());
            break;
        }
        rx_buf_free(pattern);
        rx_buf_free(verbose);
    }
    state.SetLabel(kKindNames[state.range(0)]);
}

void BM_EngineCheckOnly(benchmark::State &state) {
    const Input &in = input_for(state.range(0));
    char message[256];
    for (auto _ : state) benchmark::DoNotOptimize(rx_engine_compile_ok(in.pattern.c_str(), message, sizeof message));
    state.SetLabel(kKindNames[state.range(0)]);
}

}  // namespace

BENCHMARK(BM_ParseOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCheckOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
