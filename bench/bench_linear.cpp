// Enumeration of every match on long texts: the library's listing
// (rx_match_all_caps, and rx_match_all where the pattern has groups) beside
// the reference loop it replaces (one regexec over the whole text per match, from
// tests/support/engine_oracle.h) and beside two peer engines, RE2 (leftmost-longest,
// as POSIX asks) and PCRE2's JIT (leftmost-first), all in the same run.
//
// Every cell (one engine, one pattern, one text size) runs in a child
// process of its own: a cell that goes quadratic is killed at the time box
// without taking the grid with it, and the peak memory read in the child is
// that call's alone. Times are printed per MiB of text, so that a flat
// growth column means linear work; the ratios (library against the reference loop,
// largest size against smallest) are the figures to read, since the absolute
// ones depend on the machine and on whatever else it runs.
//
//   bench_linear [--quick] [--sizes 64K,256K,1M,10M] [--timeout S]
//                [--filter SUBSTR] [--mem-limit GIB]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine_oracle.h"
#include "tallowin_regex.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kKiB = size_t{1} << 10;

// ---- Texts ---------------------------------------------------------------------------
// Deterministic: the same seed and size give the same bytes on every run and
// every machine, so that two runs of the grid measure the same work.

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {  // splitmix64
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char *const kVocabulary[] = {
    "the", "and", "of", "to", "a", "in", "is", "it", "that", "was", "for", "on", "are", "with",
    "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word",
    "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up",
    "use", "your", "how", "said", "an", "each", "she", "which", "do", "their", "time", "if",
    "will", "way", "about", "many", "then", "them", "write", "would", "like", "so", "these",
    "her", "long", "make", "thing", "see", "him", "two", "has", "look", "more", "day", "could",
    "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over", "know",
    "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find",
    "Theodore", "Andes", "brother", "thereafter", "candle", "England", "question", "harbour",
    "pattern", "window", "yesterday", "mountain", "river", "paper", "garden", "morning",
};
constexpr size_t kVocabularySize = sizeof kVocabulary / sizeof *kVocabulary;

// Words, with a capital after a full stop, commas, and a line feed every dozen
// words or so: what a user pastes into the workbench. With `addresses`, one
// word in about 1,500 is written as name@host.com (sparse matches).
std::string english(size_t n, uint64_t seed, bool addresses) {
    Rng rng(seed);
    std::string t;
    t.reserve(n + 64);
    bool sentence_start = true;
    size_t words_on_line = 0;
    while (t.size() < n) {
        if (addresses && rng.below(1500) == 0) {
            t += kVocabulary[rng.below(kVocabularySize)];
            t += '@';
            t += kVocabulary[rng.below(kVocabularySize)];
            t += ".com";
        } else {
            std::string w = kVocabulary[rng.below(kVocabularySize)];
            if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
            t += w;
        }
        sentence_start = false;
        size_t r = rng.below(100);
        if (r < 8) {
            t += '.';
            sentence_start = true;
        } else if (r < 14) {
            t += ',';
        } else if (r < 15) {
            t += rng.below(2) ? '?' : '!';
            sentence_start = true;
        }
        if (++words_on_line >= 8 + rng.below(9)) {
            t += '\n';
            words_on_line = 0;
        } else {
            t += ' ';
        }
    }
    t.resize(n);
    return t;
}

// Server log lines: a timestamp, a level (about one line in twenty at
// ERROR), an IPv4 address, a request and figures.
std::string log_lines(size_t n, uint64_t seed) {
    static const char *const kLevels[] = {"DEBUG", "INFO", "INFO", "INFO", "WARN"};
    static const char *const kPaths[] = {"/api/v1/items", "/login", "/static/app.js", "/api/v2/users",
                                         "/health", "/search"};
    Rng rng(seed);
    std::string t;
    t.reserve(n + 256);
    char line[256];
    while (t.size() < n) {
        const char *level = rng.below(20) == 0 ? "ERROR" : kLevels[rng.below(5)];
        int len = std::snprintf(
            line, sizeof line,
            "2024-%02u-%02u %02u:%02u:%02u.%03u %-5s %u.%u.%u.%u GET %s/%u status=%u time=%ums%s\n",
            unsigned(1 + rng.below(12)), unsigned(1 + rng.below(28)), unsigned(rng.below(24)),
            unsigned(rng.below(60)), unsigned(rng.below(60)), unsigned(rng.below(1000)), level,
            unsigned(rng.below(256)), unsigned(rng.below(256)), unsigned(rng.below(256)),
            unsigned(rng.below(256)), kPaths[rng.below(6)], unsigned(rng.below(100000)),
            rng.below(10) ? 200u : 500u, unsigned(rng.below(5000)),
            std::strcmp(level, "ERROR") == 0 ? " upstream timed out" : "");
        t.append(line, static_cast<size_t>(len));
    }
    t.resize(n);
    return t;
}

std::string random_from(const char *alphabet, size_t n, uint64_t seed) {
    Rng rng(seed);
    size_t k = std::strlen(alphabet);
    std::string t(n, ' ');
    for (auto &c : t) c = alphabet[rng.below(k)];
    return t;
}

// Bases in lines of 60, as a FASTA body.
std::string dna(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::string t(n, ' ');
    for (size_t i = 0; i < n; ++i) t[i] = (i % 61 == 60) ? '\n' : "ACGT"[rng.below(4)];
    return t;
}

// One byte repeated, then (when given) a different last byte.
std::string run_then(char fill, size_t n, char last) {
    std::string t(n, fill);
    if (last != '\0' && n > 0) t[n - 1] = last;
    return t;
}

// English with every line feed made a space: one long line of prose.
std::string prose(size_t n, uint64_t seed) {
    std::string t = english(n, seed, false);
    for (auto &c : t)
        if (c == '\n') c = ' ';
    return t;
}

// Random a/b with "x " written every 50 bytes.
std::string ab_with_x(size_t n, uint64_t seed) {
    std::string t = random_from("ab", n, seed);
    for (size_t i = 48; i + 1 < n; i += 50) t[i] = 'x', t[i + 1] = ' ';
    return t;
}

enum class TextKind { english, english_addresses, logs, letters, base64, spaces_then_x, a_run, a_run_then_b,
                      a_run_with_c, dna, ab, prose, ab_with_x, b_run_then_ac };

const char *text_label(TextKind k) {
    switch (k) {
    case TextKind::english: return "English";
    case TextKind::english_addresses: return "English, a few addresses";
    case TextKind::logs: return "log lines";
    case TextKind::letters: return "letters only";
    case TextKind::base64: return "one base64 line, no '='";
    case TextKind::spaces_then_x: return "spaces, then \"x\"";
    case TextKind::a_run: return "a…";
    case TextKind::a_run_then_b: return "a…, then \"b\"";
    case TextKind::a_run_with_c: return "one line of a's, a c every 4 KiB";
    case TextKind::dna: return "DNA";
    case TextKind::ab: return "random a/b";
    case TextKind::prose: return "prose, no line feeds";
    case TextKind::ab_with_x: return "a/b, \"x \" every 50 B";
    case TextKind::b_run_then_ac: return "b…, then \"ac\"";
    }
    return "?";
}

std::string make_text(TextKind k, size_t n) {
    switch (k) {
    case TextKind::english: return english(n, 11, false);
    case TextKind::english_addresses: return english(n, 12, true);
    case TextKind::logs: return log_lines(n, 13);
    case TextKind::letters: return random_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", n, 14);
    case TextKind::base64:
        return random_from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", n, 15);
    case TextKind::spaces_then_x: return run_then(' ', n, 'x');
    case TextKind::a_run: return run_then('a', n, '\0');
    case TextKind::a_run_then_b: return run_then('a', n, 'b');
    case TextKind::a_run_with_c: {
        std::string t = run_then('a', n, '\0');
        for (size_t i = 4095; i < n; i += 4096) t[i] = 'c';
        return t;
    }
    case TextKind::dna: return dna(n, 16);
    case TextKind::ab: return random_from("ab", n, 17);
    case TextKind::prose: return prose(n, 18);
    case TextKind::ab_with_x: return ab_with_x(n, 19);
    case TextKind::b_run_then_ac: {
        std::string t = run_then('b', n, 'c');
        if (n > 1) t[n - 2] = 'a';
        return t;
    }
    }
    return {};
}

// ---- The grid -------------------------------------------------------------------------

struct Row {
    const char *family;
    const char *pattern;  // the library's dialect; also valid, with the same meaning, for RE2 and PCRE2
    TextKind text;
    const char *label = nullptr;  // shown instead of a pattern too long to print
    // For the peers where the dialect's word anchors ('\<', '\>') have no
    // spelling of theirs: the same pattern with '\b', which means the same
    // beside a word byte.
    const char *peer_pattern = nullptr;
};

// A group of 500 alternatives: the vocabulary's words, then the same words
// with a suffix, until there are 500.
const char *five_hundred_words() {
    static const std::string pattern = [] {
        static const char *const kSuffixes[] = {"", "s", "ed", "er", "ly"};
        std::string p = "(";
        int n = 0;
        for (const char *suffix : kSuffixes)
            for (size_t i = 0; i < kVocabularySize && n < 500; ++i, ++n)
                p += (n ? "|" : "") + std::string(kVocabulary[i]) + suffix;
        return p + ")";
    }();
    return pattern.c_str();
}

// The first group are shapes where a search from every position reads to
// the end of the text (or of a long run) before it fails, so one regexec per
// match over the whole text is quadratic; the second are everyday patterns,
// dense and sparse, to show what the library costs where the reference loop was fine.
const Row kRows[] = {
    {"quadratic", "\\w+@", TextKind::letters},
    {"quadratic", "(\\w+)\\s(\\w+)", TextKind::letters},
    {"quadratic", "[A-Za-z0-9+/]+=", TextKind::base64},
    {"quadratic", "\\s+$", TextKind::spaces_then_x},
    {"quadratic", "(a+)+$", TextKind::a_run_then_b},
    {"quadratic", "a|a*b", TextKind::a_run},
    {"quadratic", "\\w|\\w+@", TextKind::letters},
    {"quadratic", "a.*b|c", TextKind::a_run_with_c},
    {"ordinary", "[A-Za-z0-9_]+", TextKind::english},
    {"ordinary", "\\w+", TextKind::english},
    {"ordinary", "(\\w+)@(\\w+)\\.com", TextKind::english_addresses},
    {"ordinary", "\\d+", TextKind::logs},
    {"ordinary", "zqx", TextKind::english},
    {"ordinary", "(?m)^.*ERROR.*$", TextKind::logs},
    {"ordinary", "\\b(the|and)\\b", TextKind::english},
    {"ordinary", "(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)", TextKind::logs},
    {"ordinary", "", TextKind::english},
    {"ordinary", "[ACGT]{8}", TextKind::dna},
    {"ordinary", "GATTACA", TextKind::dna},
    // Shapes where the library once lost linear time or bounded memory.
    {"hard", "[ab]{18}a([ab]*x)?", TextKind::ab},
    {"hard", "\\s.{40}\\s(.*TODO)?", TextKind::prose},
    {"hard", "[ab]{20}a", TextKind::ab},
    {"hard", ".{60}A", TextKind::dna},
    {"hard", "[ab]{0,50}a[ab]{12}x\\b", TextKind::ab_with_x},
    {"hard", "(.{0,300}) .{12}", TextKind::prose},
    {"hard", "\\w.{50}\\w", TextKind::prose},
    {"hard", five_hundred_words(), TextKind::english, "(w1\\|…\\|w500), 500 words"},
    {"hard", "(a\\b|b)+c", TextKind::b_run_then_ac},
    // Word anchors in a repeated group, which the locator widens and the
    // engine decides match by match: the first two only with anchors whose
    // answers do not depend on the compile's history, the third with one
    // that does.
    {"widened", "(\\<[a-z]+ ?)+", TextKind::english, nullptr, "(\\b[a-z]+ ?)+"},
    {"widened", "(\\w+\\>)+", TextKind::english, nullptr, "(\\w+\\b)+"},
    {"widened", "(\\b\\w+\\b ?)+", TextKind::english},
};

std::string row_label(const Row &r);

enum Engine { library_caps, library_plain, reference, re2_longest, pcre2_jit, kEngines };
const char *const kEngineNames[kEngines] = {"library", "library, no groups", "reference loop", "RE2", "PCRE2-JIT"};

struct Options {
    std::vector<size_t> sizes{64 * kKiB, 256 * kKiB, 1 * kMiB, 10 * kMiB};
    double timeout_s = 20;
    std::string filter;
    double mem_limit_gib = 6;
    bool sizes_given = false, timeout_given = false;
};

// ---- One cell in a child process --------------------------------------------------------

// What the child sends back through its pipe: one write of a plain struct.
struct CellReport {
    int ok;                  // 1 measured, 0 the engine failed (message says why)
    int runs;                // how many times the call ran (the best is kept)
    double seconds;          // best wall time of one call
    long long matches;
    long long rss_before_kib;  // resident just before the first call
    long long peak_kib;        // peak resident during the first call (kernel's high-water mark)
    char message[200];
};

enum class Outcome { measured, failed, timed_out, crashed, skipped };

struct Cell {
    Outcome outcome = Outcome::skipped;
    CellReport report{};
    int signal = 0;
    double waited_s = 0;  // the box, when timed out

    bool done() const { return outcome == Outcome::measured; }
    double peak_mib() const {
        long long d = report.peak_kib - report.rss_before_kib;
        return d > 0 ? static_cast<double>(d) / 1024.0 : 0.0;
    }
};

long long proc_status_kib(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long v = -1;
    size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, klen) == 0 && line[klen] == ':') {
            v = std::strtoll(line + klen + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

// Brings the kernel's high-water mark of resident memory down to what is
// resident now, so that the mark read after the call is the call's own peak
// (the text and the allocator's pools from before do not hide it).
void reset_peak_rss() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return;
    ssize_t w = write(fd, "5", 1);
    (void)w;
    close(fd);
}

// One measured job: `run` does the whole call and returns the number of
// matches (or -1 with a message); `release` frees what the call handed out,
// outside the timing, before a repeat.
struct Job {
    std::function<long long(std::string &why)> run;
    std::function<void()> release;
};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void child_main(int fd, const Job &job, double mem_limit_gib) {
    if (mem_limit_gib > 0) {
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(mem_limit_gib * 1024.0 * 1024.0 * 1024.0);
        setrlimit(RLIMIT_AS, &lim);
    }
    CellReport r{};
    std::string why;
    long long matches = -1;
    try {
        reset_peak_rss();
        r.rss_before_kib = proc_status_kib("VmRSS");
        double t0 = now_s();
        matches = job.run(why);
        r.seconds = now_s() - t0;
        r.peak_kib = proc_status_kib("VmHWM");
        r.runs = 1;
    } catch (const std::bad_alloc &) {
        matches = -1;
        why = "out of memory";
    }
    r.ok = matches >= 0;
    r.matches = matches;
    std::snprintf(r.message, sizeof r.message, "%s", why.c_str());
    ssize_t w = write(fd, &r, sizeof r);
    (void)w;
    // No destructors, no release: the kernel takes the memory back at once,
    // where freeing ten million match texts would hold the grid up.
    _exit(0);
}

Cell run_child(const Job &job, double timeout_s, double mem_limit_gib) {
    Cell cell;
    int fds[2];
    if (pipe(fds) != 0) {
        cell.outcome = Outcome::crashed;
        return cell;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        cell.outcome = Outcome::crashed;
        return cell;
    }
    if (pid == 0) {
        close(fds[0]);
        child_main(fds[1], job, mem_limit_gib);
    }
    close(fds[1]);
    const double deadline = now_s() + timeout_s;
    size_t got = 0;
    auto *dst = reinterpret_cast<char *>(&cell.report);
    bool timed_out = false;
    while (got < sizeof cell.report) {
        double left = deadline - now_s();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) continue;  // the loop's clock decides
        ssize_t n = read(fds[0], dst + got, sizeof cell.report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child ended without a report
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        cell.outcome = Outcome::timed_out;
        cell.waited_s = timeout_s;
    } else if (got == sizeof cell.report) {
        cell.outcome = cell.report.ok ? Outcome::measured : Outcome::failed;
    } else {
        cell.outcome = Outcome::crashed;
        cell.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return cell;
}

// A cell: the call once in a fresh child, and again in further fresh children
// while it is short, keeping the best time. Each run starts from the same
// state (no pages already faulted in, no allocator pools, no warm caches from
// an earlier run), so a small size timed twenty times and a large one timed
// once are measured alike and the growth column compares like with like.
// Peak memory is the first run's.
Cell run_cell(const Job &job, double timeout_s, double mem_limit_gib) {
    Cell first = run_child(job, timeout_s, mem_limit_gib);
    if (!first.done()) return first;
    double total = first.report.seconds;
    while (first.report.seconds < 0.05 && total < 0.4 && first.report.runs < 30) {
        Cell again = run_child(job, timeout_s, mem_limit_gib);
        if (!again.done()) break;
        total += again.report.seconds;
        first.report.seconds = std::min(first.report.seconds, again.report.seconds);
        ++first.report.runs;
    }
    return first;
}

// ---- The engines, each as one job --------------------------------------------------------

// The library as a host calls it. The arrays stay alive until release, so that
// the peak read after the call includes them.
struct ListingResult {
    int *starts = nullptr, *ends = nullptr;
    char **texts = nullptr;
    rx_caps *caps = nullptr;
    int count = 0;
    void release() {
        for (int i = 0; i < count; ++i) rx_buf_free(texts[i]);
        rx_buf_free(texts);
        rx_buf_free(starts);
        rx_buf_free(ends);
        rx_buf_free(caps);
        *this = ListingResult{};
    }
};

Job library_job(const std::string &pattern, const std::string &text, bool with_groups, ListingResult &out) {
    return Job{[&pattern, &text, with_groups, &out](std::string &why) -> long long {
                   int rc = with_groups ? rx_match_all_caps(pattern.c_str(), text.c_str(), &out.starts, &out.ends,
                                                            &out.texts, &out.count, &out.caps)
                                        : rx_match_all(pattern.c_str(), text.c_str(), &out.starts, &out.ends,
                                                       &out.texts, &out.count);
                   if (rc != 0) {
                       why = rx_last_error();
                       return -1;
                   }
                   return out.count;
               },
               [&out] { out.release(); }};
}

Job reference_job(const std::string &pattern, const std::string &text, std::optional<oracle::Listing> &out) {
    return Job{[&pattern, &text, &out](std::string &why) -> long long {
                   out = oracle::list_matches(pattern, text, true);
                   if (out->rc == -1) why = "refused";
                   if (out->rc == -2) why = "out of memory";
                   return out->rc == 0 ? static_cast<long long>(out->matches.size()) : -1;
               },
               [&out] { out.reset(); }};
}

volatile uint64_t g_sink;  // keeps the peers' submatch reads from being optimised away

// RE2 in Perl syntax with leftmost-longest matching (the semantics of POSIX),
// on bytes. Every match from the last end, one byte on after an empty one,
// asking for every submatch as the library does.
Job re2_job(const std::string &pattern, const std::string &text) {
    return Job{[&pattern, &text](std::string &why) -> long long {
                   RE2::Options opt;
                   opt.set_longest_match(true);
                   opt.set_encoding(RE2::Options::EncodingLatin1);
                   opt.set_log_errors(false);
                   RE2 re(pattern, opt);
                   if (!re.ok()) {
                       why = re.error();
                       return -1;
                   }
                   const int n = re.NumberOfCapturingGroups() + 1;
                   std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
                   const re2::StringPiece input(text.data(), text.size());
                   const size_t len = text.size();
                   uint64_t sink = 0;
                   long long count = 0;
                   size_t pos = 0;
                   while (pos <= len && re.Match(input, pos, len, RE2::UNANCHORED, sub.data(), n)) {
                       size_t s = static_cast<size_t>(sub[0].data() - text.data());
                       size_t e = s + sub[0].size();
                       for (int k = 1; k < n; ++k)
                           if (sub[static_cast<size_t>(k)].data() != nullptr)
                               sink += static_cast<uint64_t>(sub[static_cast<size_t>(k)].data() - text.data()) +
                                       sub[static_cast<size_t>(k)].size();
                       ++count;
                       if (s != e) pos = e;
                       else if (e + 1 > len) break;
                       else pos = e + 1;
                   }
                   g_sink = sink;
                   return count;
               },
               [] {}};
}

// PCRE2 compiled for its JIT, with an 8 MiB JIT stack (the default 32 KiB
// gives up on long runs of a repeated group) and '$' at the very end only,
// as POSIX has it. Same loop and advance rule as above.
Job pcre2_job(const std::string &pattern, const std::string &text) {
    return Job{[&pattern, &text](std::string &why) -> long long {
                   int err = 0;
                   PCRE2_SIZE erroff = 0;
                   pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                    PCRE2_DOLLAR_ENDONLY, &err, &erroff, nullptr);
                   auto message = [](int code_no) {
                       PCRE2_UCHAR buf[160];
                       pcre2_get_error_message(code_no, buf, sizeof buf);
                       return std::string(reinterpret_cast<const char *>(buf));
                   };
                   if (code == nullptr) {
                       why = message(err);
                       return -1;
                   }
                   int jrc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
                   if (jrc != 0) {
                       why = "JIT: " + message(jrc);
                       pcre2_code_free(code);
                       return -1;
                   }
                   pcre2_jit_stack *stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
                   pcre2_match_context *mctx = pcre2_match_context_create(nullptr);
                   pcre2_jit_stack_assign(mctx, nullptr, stack);
                   pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
                   const auto *subject = reinterpret_cast<PCRE2_SPTR>(text.data());
                   const size_t len = text.size();
                   uint64_t sink = 0;
                   long long count = 0;
                   size_t pos = 0;
                   while (pos <= len) {
                       int rc = pcre2_jit_match(code, subject, len, pos, 0, md, mctx);
                       if (rc == PCRE2_ERROR_NOMATCH) break;
                       if (rc < 0) {
                           why = message(rc) + " after " + std::to_string(count) + " matches";
                           count = -1;
                           break;
                       }
                       const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
                       const uint32_t pairs = pcre2_get_ovector_count(md);
                       for (uint32_t k = 1; k < pairs; ++k)
                           if (ov[2 * k] != PCRE2_UNSET) sink += ov[2 * k] + ov[2 * k + 1];
                       size_t s = ov[0], e = ov[1];
                       ++count;
                       if (s != e) pos = e;
                       else if (e + 1 > len) break;
                       else pos = e + 1;
                   }
                   g_sink = sink;
                   pcre2_match_data_free(md);
                   pcre2_match_context_free(mctx);
                   pcre2_jit_stack_free(stack);
                   pcre2_code_free(code);
                   return count;
               },
               [] {}};
}

// ---- Printing ------------------------------------------------------------------------------

std::string size_label(size_t n) {
    char buf[32];
    if (n % kMiB == 0) std::snprintf(buf, sizeof buf, "%zu MiB", n / kMiB);
    else if (n % kKiB == 0) std::snprintf(buf, sizeof buf, "%zu KiB", n / kKiB);
    else std::snprintf(buf, sizeof buf, "%zu B", n);
    return buf;
}

// Three significant figures, without an exponent for everyday magnitudes.
std::string sig3(double v) {
    char buf[48];
    double a = v < 0 ? -v : v;
    if (a == 0) std::snprintf(buf, sizeof buf, "0");
    else if (a >= 1000) std::snprintf(buf, sizeof buf, "%.0f", v);
    else if (a >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
    else if (a >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
    else if (a >= 1) std::snprintf(buf, sizeof buf, "%.2f", v);
    else if (a >= 0.001) std::snprintf(buf, sizeof buf, "%.3g", v);
    else std::snprintf(buf, sizeof buf, "%.2g", v);
    return buf;
}

std::string with_commas(long long v) {
    std::string s = std::to_string(v < 0 ? -v : v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return v < 0 ? "-" + s : s;
}

// A pattern as Markdown inline code inside a table cell.
std::string md_pattern(const std::string &p) {
    if (p.empty()) return "(empty)";
    std::string out = "`";
    for (char c : p) {
        if (c == '|') out += "\\|";
        else out += c;
    }
    return out + "`";
}

std::string md_text(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else out += c;
    }
    return out;
}

double ms_per_mib(const Cell &c, size_t bytes) {
    return c.report.seconds * 1e3 / (static_cast<double>(bytes) / static_cast<double>(kMiB));
}

std::string time_cell(const Cell &c, size_t bytes) {
    switch (c.outcome) {
    case Outcome::measured: return sig3(ms_per_mib(c, bytes));
    case Outcome::timed_out: return "> " + sig3(c.waited_s) + " s";
    case Outcome::skipped: return "skipped";
    case Outcome::failed: return md_text(std::string("failed: ") + c.report.message);
    case Outcome::crashed:
        return c.signal ? "killed by signal " + std::to_string(c.signal) : std::string("no report");
    }
    return "?";
}

std::string count_cell(const Cell &c) { return c.done() ? with_commas(c.report.matches) : "–"; }

// library ÷ reference loop; a bound when the reference loop ran out of time.
std::string ratio_cell(const Cell &library, const Cell &old) {
    if (!library.done()) return "–";
    if (old.done()) return old.report.seconds > 0 ? sig3(library.report.seconds / old.report.seconds) : "–";
    if (old.outcome == Outcome::timed_out) return "< " + sig3(library.report.seconds / old.waited_s);
    return "–";
}

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// ---- Compile times ---------------------------------------------------------------------------

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Lower-case literals of 3 to 10 letters joined by '|', up to 4 KiB.
std::string literal_alternation(size_t bytes) {
    Rng rng(17);
    std::string out;
    for (;;) {
        std::string w = random_from("abcdefghijklmnopqrstuvwxyz", 3 + rng.below(8), rng.next());
        if (out.size() + 1 + w.size() > bytes) break;
        if (!out.empty()) out += '|';
        out += w;
    }
    return out;
}

struct CompileCase {
    std::string label;
    std::string pattern;
};

void compile_section(const Options &opt) {
    std::vector<CompileCase> cases = {
        {"`a` (the unit)", "a"},
        {"`(a*)*\\b` written 8 times", repeat("(a*)*\\b", 8)},
        {"`x{2000}`", "x{2000}"},
        {"`^[A-Za-z_]{2,1973}$`", "^[A-Za-z_]{2,1973}$"},
        {"", literal_alternation(4096)},
    };
    cases.back().label = "alternation of " + std::to_string(std::count(cases.back().pattern.begin(),
                                                                        cases.back().pattern.end(), '|') + 1) +
                         " literals, " + std::to_string(cases.back().pattern.size()) + " bytes";
    std::printf("\n## Compile: rx_engine_compile_ok (translation, guards, regcomp)\n\n");
    std::printf("| pattern | verdict | ms per compile | ÷ compile of `a` |\n|---|---|---:|---:|\n");
    double unit = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CompileCase &c = cases[i];
        if (!opt.filter.empty() && i > 0 && c.label.find(opt.filter) == std::string::npos &&
            c.pattern.find(opt.filter) == std::string::npos && opt.filter != "compile")
            continue;
        // A single compile of 'a' is far below the timer's grain: the job
        // compiles a batch and the time is divided by it.
        const int batch = i == 0 ? 1000 : 1;
        Job job{[&c, batch](std::string &why) -> long long {
                    char buf[256] = "";
                    int rc = 0;
                    for (int k = 0; k < batch; ++k) rc = rx_engine_compile_ok(c.pattern.c_str(), buf, sizeof buf);
                    why = rc == 0 ? "accepted" : std::string("refused: ") + buf;
                    return 0;
                },
                [] {}};
        Cell cell = run_cell(job, opt.timeout_s, opt.mem_limit_gib);
        std::string ms = "–", ratio = "–", verdict = "–";
        if (cell.done()) {
            double per = cell.report.seconds / batch;
            if (i == 0) unit = per;
            ms = sig3(per * 1e3);
            ratio = unit > 0 ? sig3(per / unit) : "–";
            verdict = md_text(cell.report.message);
        } else if (cell.outcome == Outcome::timed_out) {
            ms = "> " + sig3(opt.timeout_s * 1e3);
            verdict = "timed out";
        } else {
            verdict = time_cell(cell, 1);
        }
        std::printf("| %s | %s | %s | %s |\n", c.label.c_str(), verdict.c_str(), ms.c_str(), ratio.c_str());
        std::fflush(stdout);
    }
}

// ---- Command line ------------------------------------------------------------------------------

bool parse_size(const std::string &s, size_t *out) {
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str()) return false;
    std::string unit(end);
    if (unit == "K" || unit == "k" || unit == "KiB") v *= kKiB;
    else if (unit == "M" || unit == "m" || unit == "MiB") v *= kMiB;
    else if (!unit.empty()) return false;
    if (v == 0) return false;
    *out = static_cast<size_t>(v);
    return true;
}

[[noreturn]] void usage(const char *argv0, int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: %s [--quick] [--sizes 64K,256K,1M,10M] [--timeout S] [--filter SUBSTR] [--mem-limit GIB]\n"
                 "  --quick      sizes 64K and 1M, a 5 s box (explicit --sizes/--timeout still win)\n"
                 "  --sizes      text sizes, K and M binary; at most 10M (the library's limit)\n"
                 "  --timeout    time box of one cell in seconds (default 20)\n"
                 "  --filter     only rows whose pattern, text or family holds SUBSTR (\"(empty)\": the empty pattern)\n"
                 "  --mem-limit  address-space cap of one cell in GiB (default 6; 0: none)\n",
                 argv0);
    std::exit(code);
}

Options parse_args(int argc, char **argv) {
    Options opt;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(argv[0], 2);
            return argv[++i];
        };
        if (a == "--quick") {
            quick = true;
        } else if (a == "--sizes") {
            opt.sizes.clear();
            std::string v = value();
            size_t from = 0;
            while (from <= v.size()) {
                size_t comma = v.find(',', from);
                std::string part = v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                size_t n = 0;
                if (!parse_size(part, &n)) usage(argv[0], 2);
                opt.sizes.push_back(n);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            opt.sizes_given = true;
        } else if (a == "--timeout") {
            opt.timeout_s = std::atof(value().c_str());
            if (opt.timeout_s <= 0) usage(argv[0], 2);
            opt.timeout_given = true;
        } else if (a == "--filter") {
            opt.filter = value();
        } else if (a == "--mem-limit") {
            opt.mem_limit_gib = std::atof(value().c_str());
        } else if (a == "--help" || a == "-h") {
            usage(argv[0], 0);
        } else {
            usage(argv[0], 2);
        }
    }
    if (quick) {
        if (!opt.sizes_given) opt.sizes = {64 * kKiB, 1 * kMiB};
        if (!opt.timeout_given) opt.timeout_s = 5;
    }
    std::sort(opt.sizes.begin(), opt.sizes.end());
    opt.sizes.erase(std::unique(opt.sizes.begin(), opt.sizes.end()), opt.sizes.end());
    return opt;
}

std::string row_label(const Row &r) { return r.label != nullptr ? std::string(r.label) : md_pattern(r.pattern); }

bool row_selected(const Row &r, const std::string &filter) {
    if (filter.empty()) return true;
    return std::string(r.pattern).find(filter) != std::string::npos ||
           row_label(r).find(filter) != std::string::npos ||
           std::string(text_label(r.text)).find(filter) != std::string::npos ||
           std::string(r.family).find(filter) != std::string::npos;
}

// Whether the pattern has capture groups, which is when rx_match_all asks
// the engine a different question from rx_match_all_caps.
bool has_groups(const std::string &pattern) {
    RE2::Options opt;
    opt.set_log_errors(false);
    RE2 re(pattern, opt);
    return re.ok() && re.NumberOfCapturingGroups() > 0;
}

// growth = ms/MiB at the largest size ÷ ms/MiB at the smallest
std::string growth_cell(const std::vector<Cell> &cells, const std::vector<size_t> &sizes, bool applies) {
    if (!applies) return "same call";
    if (cells.empty()) return "–";
    if (cells.front().outcome == Outcome::timed_out) return "– (timed out at " + size_label(sizes.front()) + ")";
    if (!cells.front().done()) return "–";
    double first = ms_per_mib(cells.front(), sizes.front());
    if (first <= 0) return "–";
    if (cells.size() == 1) return "1";
    for (size_t i = 1; i < cells.size(); ++i) {
        if (cells[i].outcome == Outcome::timed_out) {
            double bound = cells[i].waited_s * 1e3 / (static_cast<double>(sizes[i]) / static_cast<double>(kMiB));
            return "> " + sig3(bound / first) + " (timed out at " + size_label(sizes[i]) + ")";
        }
        if (!cells[i].done()) return "–";
    }
    return sig3(ms_per_mib(cells.back(), sizes.back()) / first);
}

}  // namespace

int main(int argc, char **argv) {
    const Options opt = parse_args(argc, argv);
    std::string command = "bench_linear";
    for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];

    std::vector<const Row *> rows;
    for (const Row &r : kRows)
        if (row_selected(r, opt.filter)) rows.push_back(&r);

    std::printf("# Enumeration of every match: the library, the reference loop, RE2, PCRE2-JIT\n\n");
    std::printf("Started %s; `%s`.\n", utc_now().c_str(), command.c_str());
    std::printf("Sizes:");
    for (size_t s : opt.sizes) std::printf(" %s", size_label(s).c_str());
    std::printf("; time box %s s per cell; address space capped at %s GiB per cell; one cell at a time, "
                "each in a child process.\n\n",
                sig3(opt.timeout_s).c_str(), opt.mem_limit_gib > 0 ? sig3(opt.mem_limit_gib).c_str() : "no");
    std::printf(
        "- *library*: rx_match_all_caps with every group (compile included, as a host calls it); *library, no "
        "groups*: rx_match_all, timed only for patterns with groups (otherwise the same question).\n"
        "- *reference loop*: one regexec over the whole text per match (tests/support/engine_oracle.h), with groups.\n"
        "- *RE2*: Perl syntax, longest match, Latin-1, every submatch; *PCRE2-JIT*: pcre2_jit_match, "
        "leftmost-first, every submatch. Both: from the last end, one byte on after an empty match.\n"
        "- ms/MiB: wall time of one call in a fresh child process per MiB of text (best of several fresh "
        "children while the call is under 50 ms); "
        "peak MiB: the child's peak resident memory during the library's first call, less what was resident "
        "before it (text excluded).\n"
        "- library ÷ reference loop: the ratio of the two times in this run. Match counts differ where PCRE2's "
        "leftmost-first choice differs from leftmost-longest.\n\n");

    std::printf("| pattern | text | size | library ms/MiB | library peak MiB | library, no groups ms/MiB | reference loop ms/MiB "
                "| library ÷ reference loop | RE2 ms/MiB | PCRE2-JIT ms/MiB | matches: library · no groups · reference loop · RE2 · "
                "PCRE2 |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    std::fflush(stdout);

    struct RowCells {
        const Row *row;
        bool groups;
        std::vector<Cell> by_engine[kEngines];
    };
    std::vector<RowCells> all;
    std::map<std::pair<int, size_t>, std::string> texts;

    for (const Row *row : rows) {
        const std::string pattern = row->pattern;
        const std::string peer_pattern = row->peer_pattern != nullptr ? row->peer_pattern : row->pattern;
        RowCells rc{row, has_groups(peer_pattern), {}};
        bool stop[kEngines] = {false};
        for (size_t size : opt.sizes) {
            // Texts are made once in the parent: the children share them and
            // time nothing but the call.
            auto key = std::make_pair(static_cast<int>(row->text), size);
            if (texts.find(key) == texts.end()) texts[key] = make_text(row->text, size);
            const std::string &text = texts[key];
            Cell cells[kEngines];
            for (int e = 0; e < kEngines; ++e) {
                if (e == library_plain && !rc.groups) continue;
                if (stop[e]) {
                    cells[e].outcome = Outcome::skipped;
                    continue;
                }
                ListingResult library_out;
                std::optional<oracle::Listing> reference_out;
                Job job;
                switch (e) {
                case library_caps: job = library_job(pattern, text, true, library_out); break;
                case library_plain: job = library_job(pattern, text, false, library_out); break;
                case reference: job = reference_job(pattern, text, reference_out); break;
                case re2_longest: job = re2_job(peer_pattern, text); break;
                case pcre2_jit: job = pcre2_job(peer_pattern, text); break;
                default: break;
                }
                std::fprintf(stderr, "[%s on %s, %s] %s ... ", row_label(*row).c_str(), text_label(row->text),
                             size_label(size).c_str(), kEngineNames[e]);
                cells[e] = run_cell(job, opt.timeout_s, opt.mem_limit_gib);
                std::fprintf(stderr, "%s\n", time_cell(cells[e], size).c_str());
                // A larger text cannot take less: once a cell runs out of time
                // or memory, the larger sizes of that engine are not run.
                if (cells[e].outcome == Outcome::timed_out ||
                    (cells[e].outcome == Outcome::failed &&
                     std::strstr(cells[e].report.message, "out of memory") != nullptr) ||
                    cells[e].outcome == Outcome::crashed)
                    stop[e] = true;
            }
            std::string plain = rc.groups ? time_cell(cells[library_plain], size) : "same call";
            std::string plain_count = rc.groups ? count_cell(cells[library_plain]) : "=";
            std::string peak = cells[library_caps].done() ? sig3(cells[library_caps].peak_mib()) : "–";
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s · %s · %s · %s · %s |\n",
                        row_label(*row).c_str(), text_label(row->text), size_label(size).c_str(),
                        time_cell(cells[library_caps], size).c_str(), peak.c_str(), plain.c_str(),
                        time_cell(cells[reference], size).c_str(), ratio_cell(cells[library_caps], cells[reference]).c_str(),
                        time_cell(cells[re2_longest], size).c_str(), time_cell(cells[pcre2_jit], size).c_str(),
                        count_cell(cells[library_caps]).c_str(), plain_count.c_str(), count_cell(cells[reference]).c_str(),
                        count_cell(cells[re2_longest]).c_str(), count_cell(cells[pcre2_jit]).c_str());
            std::fflush(stdout);
            for (int e = 0; e < kEngines; ++e) rc.by_engine[e].push_back(cells[e]);
        }
        all.push_back(std::move(rc));
        // The texts of a finished row are kept only if a later row reads them.
        for (auto it = texts.begin(); it != texts.end();) {
            bool needed = false;
            for (const Row *later : rows)
                if (static_cast<int>(later->text) == it->first.first && later > row) needed = true;
            it = needed ? std::next(it) : texts.erase(it);
        }
    }

    if (opt.sizes.size() > 1) {
        std::printf("\n## Growth: ms/MiB at %s ÷ ms/MiB at %s (1 is linear)\n\n", size_label(opt.sizes.back()).c_str(),
                    size_label(opt.sizes.front()).c_str());
        std::printf("| pattern | text | library | library, no groups | reference loop | RE2 | PCRE2-JIT |\n");
        std::printf("|---|---|---:|---:|---:|---:|---:|\n");
        for (const RowCells &rc : all) {
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row_label(*rc.row).c_str(),
                        text_label(rc.row->text), growth_cell(rc.by_engine[library_caps], opt.sizes, true).c_str(),
                        growth_cell(rc.by_engine[library_plain], opt.sizes, rc.groups).c_str(),
                        growth_cell(rc.by_engine[reference], opt.sizes, true).c_str(),
                        growth_cell(rc.by_engine[re2_longest], opt.sizes, true).c_str(),
                        growth_cell(rc.by_engine[pcre2_jit], opt.sizes, true).c_str());
        }
    }

    compile_section(opt);
    std::printf("\nFinished %s.\n", utc_now().c_str());
    return 0;
}
