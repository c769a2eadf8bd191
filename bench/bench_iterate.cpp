// Iterating the matches of one pattern over a text, three ways, in one run:
// the compiled pattern's iterator (rx_compile, rx_iter_next), rx_test's
// whole document, and a PCRE2-JIT loop over the same matches (the peer a
// host would otherwise write). Each cell is the best of five runs; ratios
// are against the iterator measured in the same run.
//
//   bench_iterate FILE...     (e.g. English from the peer benchmarks' gen_text.c)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "tallowin_regex.h"

namespace {

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string read_file(const char *path) {
    std::string s;
    if (FILE *f = std::fopen(path, "rb")) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

struct Row {
    const char *pattern;       // the dialect
    const char *pcre_pattern;  // the same bytes in PCRE2's syntax (ASCII classes)
};

long iterate(const Row &r, const std::string &text) {
    rx_error err;
    rx_regex *re = rx_compile(r.pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_ENGINE, &err);
    if (re == nullptr) std::exit(2);
    rx_iter *it = rx_iter_new(re, text.data(), text.size(), nullptr, &err);
    rx_span m, g[2];
    long n = 0;
    while (rx_iter_next(it, &m, g, 2, &err) == 1) ++n;
    rx_iter_free(it);
    rx_regex_free(re);
    return n;
}

long document(const Row &r, const std::string &text) {
    const char *doc = rx_test(r.pattern, text.c_str());
    return doc != nullptr ? long(std::strlen(doc)) : -1;
}

long pcre2_loop(const Row &r, const std::string &text) {
    int code;
    PCRE2_SIZE at;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pcre_pattern), PCRE2_ZERO_TERMINATED, 0, &code,
                                   &at, nullptr);
    if (re == nullptr || pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) != 0) std::exit(3);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    const auto *s = reinterpret_cast<PCRE2_SPTR>(text.data());
    long n = 0;
    for (PCRE2_SIZE from = 0; from <= text.size();) {
        if (pcre2_jit_match(re, s, text.size(), from, 0, md, nullptr) < 0) break;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        ++n;
        from = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return n;
}

template <class F>
double best_of_five(F &&f, long *out) {
    double best = 1e300;
    for (int k = 0; k < 5; ++k) {
        const double t = now_ms();
        *out = f();
        const double d = now_ms() - t;
        if (d < best) best = d;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const Row rows[] = {{"(\\w+)@(\\w+)\\.com", "([A-Za-z0-9_]+)@([A-Za-z0-9_]+)\\.com"}, {"\\w+", "[A-Za-z0-9_]+"}};
    std::printf("| text | pattern | matches | iterator ms | rx_test ms (x) | PCRE2-JIT loop ms (x) |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    for (int a = 1; a < argc; ++a) {
        const std::string text = read_file(argv[a]);
        for (const Row &r : rows) {
            long matches = 0, doc = 0, peer = 0;
            const double it = best_of_five([&] { return iterate(r, text); }, &matches);
            const double test = best_of_five([&] { return document(r, text); }, &doc);
            const double pc = best_of_five([&] { return pcre2_loop(r, text); }, &peer);
            std::printf("| %s (%zu B) | `%s` | %ld%s | %.1f | %.1f (%.2f) | %.1f (%.2f) |\n", argv[a], text.size(),
                        r.pattern, matches, peer == matches ? "" : " (PCRE2 differs)", it, test, test / it, pc,
                        pc / it);
        }
    }
    return 0;
}
