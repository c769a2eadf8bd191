// Match listing, test report and replacement preview against a plain loop
// over the C library's engine (compiled once, REG_STARTEND from each search
// position, the same number of submatch entries). Prints ratio tables.
//
//   bench_listing            time and peak-memory tables
//   bench_listing --quick    100 KiB and 1 MiB only, no memory table
//   bench_listing --memory   the memory table only
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rx_match_posix_internal.h"

namespace {

// Every entry is made of letters only, so in the English-like text the digit runs for the numbers
// case come solely from the random-number branch of english_text.
const char *const kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
    "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
    "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
    "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "workbench",
    "pattern", "library", "matching", "expression", "thousand", "Tuesday", "December", "London",
    "river", "question", "answer", "people", "through", "between", "government", "important"};

// The fixed seed makes every call with the same n return identical text, and a smaller n gives a
// prefix of a larger one. The 64 spare bytes cover the last append, at most 16 characters plus a
// separator and a newline, so the string never reallocates.
std::string english_text(size_t n) {
    std::mt19937 rng(42);
    std::string t;
    t.reserve(n + 64);
    size_t line = 0;
    while (t.size() < n) {
        unsigned r = rng() % 100;
        // Out of 100 values, 0 and 1 give a number and 2 gives the address. A 3 gives the rare
        // word only when a second draw hits 1 in 50, so it turns up about once in 5000 pieces;
        // otherwise a common word is used.
        if (r < 2) t += std::to_string(rng() % 100000);
        else if (r < 3) t += "mail@example.com";
        else if (r < 4 && rng() % 50 == 0) t += "zyzzyva";
        else t += kWords[rng() % (sizeof kWords / sizeof *kWords)];
        r = rng() % 20;
        t += r == 0 ? ", " : r == 1 ? ". " : " ";
        // Here line is the offset at which the current line starts. Breaking only after a complete
        // piece keeps words whole, so lines run a little over 72 characters.
        if (t.size() - line > 72) t += '\n', line = t.size();
    }
    t.resize(n);
    return t;
}

std::string log_text(size_t n) {
    std::mt19937 rng(7);
    std::string t;
    t.reserve(n + 256);
    const char *levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    const char *users[] = {"alice", "bob", "carol", "dave"};
    char line[256];
    while (t.size() < n) {
        std::snprintf(line, sizeof line,
                      "2026-12-%02u %02u:%02u:%02u.%03u %s [worker-%u] request id=%u took %u ms "
                      "user=%s@example.com path=/api/v1/items/%u\n",
                      rng() % 28 + 1, rng() % 24, rng() % 60, rng() % 60, rng() % 1000,
                      levels[rng() % 4], rng() % 32, rng() % 1000000, rng() % 500,
                      users[rng() % 4], rng() % 10000);
        t += line;
    }
    // The loop stops at or past n, so this cuts the last record short to give exactly n bytes.
    t.resize(n);
    return t;
}

// Keeps the fastest of reps runs, because interference from the rest of the system can only add
// time. With reps at 0 the result would be the 1e30 start value.
double seconds_of(const std::function<void()> &f, int reps) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

// The baseline: compile once, search from each position, advance as the
// listing does. Returns the number of matches.
long baseline(const char *pattern, const std::string &text, bool all_entries) {
    char *ere = nullptr;
    int flags = 0;
    rx::expand_shorthands(pattern, &ere, nullptr, &flags);
    regex_t re;
    int cflags = REG_EXTENDED | ((flags & RX_FLAG_ICASE) ? REG_ICASE : 0) |
                 ((flags & RX_FLAG_MULTILINE) ? REG_NEWLINE : 0);
    if (regcomp(&re, ere, cflags) != 0) std::abort();
    std::free(ere);
    // One entry for the whole match plus one per group, capped at the size of m. For the email
    // pattern this is min(2 + 1, 65) = 3; without all_entries only the whole match is asked for.
    size_t nmatch = all_entries ? std::min<size_t>(re.re_nsub + 1, 65) : 1;
    regmatch_t m[65];
    size_t pos = 0, len = text.size();
    long count = 0;
    bool anchored = pattern[0] == '^';
    for (;;) {
        // With REG_STARTEND m[0] is input as well as output: it gives the range to search, and
        // regexec then overwrites it with the match. Both fields must therefore be set again
        // before every call. The offsets that come back count from the start of text, not from
        // pos.
        m[0].rm_so = regoff_t(pos);
        m[0].rm_eo = regoff_t(len);
        if (regexec(&re, text.c_str(), nmatch, m, REG_STARTEND) != 0) break;
        ++count;
        size_t s = size_t(m[0].rm_so), e = size_t(m[0].rm_eo);
        if (anchored) break;
        // An empty match has to move on by one byte, or the same position would match forever. The
        // empty pattern on a 3-byte text matches at 0, 1, 2 and 3, then stops because 4 is past
        // the end, giving a count of 4.
        if (s != e) pos = e;
        else if (e + 1 > len) break;
        else pos = e + 1;
    }
    regfree(&re);
    return count;
}

struct Case {
    const char *name;
    const char *pattern;
    bool log;       // log-like text instead of English-like
    size_t limit;   // largest size to run (the empty pattern stops at 1 MiB)
};

// Most patterns run on both kinds of text. The log text never contains the rare literal, so that
// row measures a scan without a single match.
const Case kCases[] = {
    {"words", "[A-Za-z0-9_]+", false, 10u << 20},
    {"words (log)", "[A-Za-z0-9_]+", true, 10u << 20},
    {"numbers", "[0-9]+", false, 10u << 20},
    {"numbers (log)", "[0-9]+", true, 10u << 20},
    {"email groups", "([a-z]+)@([a-z]+)\\.com", false, 10u << 20},
    {"email groups (log)", "([a-z]+)@([a-z]+)\\.com", true, 10u << 20},
    {"rare literal", "zyzzyva", false, 10u << 20},
    {"rare literal (log)", "zyzzyva", true, 10u << 20},
    {"empty pattern", "", false, 1u << 20},
};

// Each library call is set against the baseline doing comparable work: rx_test against the run
// with all submatch entries, rx_replace_preview against the run with one. A ratio above 1 means
// the library call took longer.
void time_table(const std::vector<size_t> &sizes) {
    std::printf("| case | size | matches | baseline s | rx_test s | ratio | baseline(1) s | "
                "rx_replace_preview s | ratio |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const Case &c : kCases) {
        for (size_t n : sizes) {
            if (n > c.limit) continue;
            // Built outside the timed lambdas, so generating the text does not count in any
            // column.
            std::string text = c.log ? log_text(n) : english_text(n);
            int reps = n >= (4u << 20) ? 3 : 5;
            long matches = 0;
            double base = seconds_of([&] { matches = baseline(c.pattern, text, true); }, reps);
            double test = seconds_of([&] {
                if (rx_test(c.pattern, text.c_str()) == nullptr) std::abort();
            }, reps);
            double base1 = seconds_of([&] { baseline(c.pattern, text, false); }, reps);
            double prev = seconds_of([&] {
                if (rx_replace_preview(c.pattern, text.c_str(), "<$0>") == nullptr) std::abort();
            }, reps);
            std::printf("| %s | %zu KiB | %ld | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f |\n", c.name,
                        n >> 10, matches, base, test, test / base, base1, prev, prev / base1);
            std::fflush(stdout);
        }
    }
}

// Peak resident memory of this process in KiB since the last reset_peak().
long peak_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

void reset_peak() {
    // Writing 5 to clear_refs makes Linux set the high-water mark back to the current resident
    // size. If the file cannot be opened, the old peak simply remains.
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return;
    std::fputs("5", f);
    std::fclose(f);
}

long resident_kib() {
    long pages_total = 0, pages_resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
    // The second field of statm counts pages, so with 4096-byte pages each one adds 4 KiB.
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak memory of one rx_test call (the text included), in a child process of
// its own so that nothing else of this program's history counts.
void memory_table() {
    std::printf("\n| case | text KiB | document KiB | peak KiB | limit 2.5 x doc + text KiB |\n"
                "|---|---|---|---|---|\n");
    for (const Case &c : kCases) {
        // Output still buffered at the fork would be copied into the child and printed a second
        // time by its own flush.
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            std::string text = c.log ? log_text(c.limit) : english_text(c.limit);
            // Must come after the text is built and before rx_test, so that the peak covers the
            // call and not the generation.
            reset_peak();
            long before = resident_kib();  // the text and the program itself
            const char *doc = rx_test(c.pattern, text.c_str());
            long peak = peak_kib();
            long doc_kib = long(std::strlen(doc) >> 10);
            long text_kib = long(text.size() >> 10);
            // The text is already part of before, so it is added back. With before at 12000, a
            // peak of 40000 and a text of 10240 KiB, the result is 38240.
            long used = peak - before + text_kib;
            // The last column is only printed for comparison, nothing enforces it. A 2000 KiB
            // document from a 1024 KiB text gives 5000 + 1024 = 6024.
            std::printf("| %s | %ld | %ld | %ld | %ld |\n", c.name, text_kib, doc_kib, used,
                        long(2.5 * double(doc_kib)) + text_kib);
            std::fflush(stdout);
            // Leaves without running exit handlers or flushing stdio, which is why the row is
            // flushed just before.
            _exit(0);
        }
        int status = 0;
        // Waiting here runs the children one at a time and keeps the rows in table order.
        waitpid(pid, &status, 0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--memory") {
        memory_table();
        return 0;
    }
    // Any first argument other than the two known modes behaves like none at all: the memory
    // table, then all three sizes.
    std::vector<size_t> sizes = {100u << 10, 1u << 20};
    if (mode != "--quick") sizes.push_back(10u << 20);
    // Memory first: the children must not inherit this thread's JSON buffer.
    if (mode != "--quick") memory_table();
    time_table(sizes);
    return 0;
}
