// Pattern inference: strategies, verbose layout, order independence and
// allocation failure.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

namespace {

struct Inferred {
    int rc = 0;
    std::string pattern;
    std::string verbose;
};

Inferred infer(const std::vector<std::string> &examples) {
    std::vector<const char *> ptrs;
    for (const auto &e : examples) ptrs.push_back(e.c_str());
    char *pattern = nullptr;
    char *verbose = nullptr;
    Inferred r;
    r.rc = rx_infer_pattern(ptrs.data(), int(ptrs.size()), &pattern, &verbose);
    if (r.rc == 0) {
        r.pattern = pattern;
        r.verbose = verbose;
        rx_buf_free(pattern);
        rx_buf_free(verbose);
    }
    return r;
}

std::string layout_of(const char *pattern) {
    char *out = nullptr;
    EXPECT_EQ(rx::infer_verbose_layout(pattern, &out), 0);
    std::string s = out != nullptr ? out : "";
    rx_buf_free(out);
    return s;
}

struct InferCase {
    std::vector<std::string> examples;
    const char *pattern;
    const char *verbose;  // null: only checked against the layout of the pattern
};

// Strategy by strategy: the empty example, one repeated byte, a shared token
// shape, and a common prefix and suffix around an alternation.
const InferCase kCases[] = {
    {{""}, "^$", "(?x)\n^\n  \n$"},
    {{"", ""}, "^$", nullptr},
    {{"a"}, "^a$", nullptr},
    {{"aaaa"}, "^a{4}$", nullptr},
    {{"aa", "a", "aaa"}, "^a{1,3}$", "(?x)\n^\n  a{1,3}\n$"},
    {{".", "..."}, "^\\.{1,3}$", nullptr},
    {{"ab12"}, "^ab12$", nullptr},
    {{"a.b"}, "^a\\.b$", nullptr},
    {{"2024-01-15", "1999-12-31"},
     "^\\d{4}-\\d{2}-\\d{2}$",
     "(?x)\n^\n  \\d{4}-\\d{2}-\\d{2}\n$"},
    {{"x1", "y2"}, "^[A-Za-z_]\\d$", nullptr},
    {{"ab-1", "cd-1"}, "^[A-Za-z_]{2}-1$", nullptr},
    {{"id 42", "id 7"}, "^id \\d{1,2}$", nullptr},
    {{"a b", "a  b"}, "^a\\s{1,2}b$", nullptr},
    {{"abc_def", "x"}, "^[A-Za-z_]{1,7}$", nullptr},
    {{"a1", "a1", "a2"}, "^a\\d$", nullptr},
    {{"a\tb", "a\tb", "a\tc"}, "^a\t[A-Za-z_]$", nullptr},
    {{"caf\xc3\xa9 1", "caf\xc3\xa9 22"}, "^caf\xc3\xa9 \\d{1,2}$", nullptr},
    {{"caf\xc3\xa9", "caf\xc3\xa8"}, "^caf\xc3(\xa8|\xa9)$", nullptr},
    {{"a-b", "a-b-c"}, "^a-b(|-c)$", nullptr},
    {{"a-1", "a+1"}, "^a(\\+|-)1$", nullptr},
    {{"", "a"}, "^(|a)$", nullptr},
    {{"foo", "foo-bar"}, "^foo(|-bar)$", "(?x)\n^\n  foo(\n  |\n  -bar)\n$"},
    {{"ab", "ab-b"}, "^ab(|-b)$", nullptr},
    {{"a--z", "a-z"}, "^a-(-|)z$", nullptr},
    {{"report.pdf", "report-final.pdf"}, "^report(-final|)\\.pdf$", nullptr},
    {{"cat.txt", "dog"}, "^(cat\\.txt|dog)$", "(?x)\n^\n  (cat\\.txt\n  |\n  dog)\n$"},
    {{"x", "x+y"}, "^x(|\\+y)$", nullptr},
    // An example's '$', '(' or '|' stays escaped and leaves the layout alone.
    {{"a$b", "a$c"}, "^a\\$[A-Za-z_]$", "(?x)\n^\n  a\\$[A-Za-z_]\n$"},
    {{"x(1", "y(2"}, "^[A-Za-z_]\\(\\d$", "(?x)\n^\n  [A-Za-z_]\\(\\d\n$"},
    {{"a(", "b|"}, "^(a\\(|b\\|)$", "(?x)\n^\n  (a\\(\n  |\n  b\\|)\n$"},
    {{"(", ")"}, "^(\\(|\\))$", "(?x)\n^\n  (\\(\n  |\n  \\))\n$"},
    {{"\\", "\\\\"}, "^\\\\{1,2}$", "(?x)\n^\n  \\\\{1,2}\n$"},
};

TEST(Infer, WorkedExamples) {
    for (const auto &c : kCases) {
        std::string label = ::testing::PrintToString(c.examples);
        Inferred r = infer(c.examples);
        ASSERT_EQ(r.rc, 0) << label;
        EXPECT_EQ(r.pattern, c.pattern) << label;
        if (c.verbose != nullptr) {
            EXPECT_EQ(r.verbose, c.verbose) << label;
        }
        EXPECT_EQ(r.verbose, layout_of(c.pattern)) << label;
    }
}

TEST(Infer, AnyInputOrderGivesTheSamePattern) {
    std::mt19937 rng(7);
    for (const auto &c : kCases) {
        Inferred first = infer(c.examples);
        std::vector<std::string> shuffled = c.examples;
        std::sort(shuffled.begin(), shuffled.end());
        do {
            Inferred r = infer(shuffled);
            EXPECT_EQ(r.pattern, first.pattern) << ::testing::PrintToString(shuffled);
            EXPECT_EQ(r.verbose, first.verbose) << ::testing::PrintToString(shuffled);
        } while (std::next_permutation(shuffled.begin(), shuffled.end()));
    }
    // A larger set in random orders, duplicates included.
    std::vector<std::string> set = {"A-17", "b-2", "zz-300", "b-2", "Q-9", "_-44", "A-17"};
    std::string expected = infer(set).pattern;
    EXPECT_EQ(expected, "^[A-Za-z_]{1,2}-\\d{1,3}$");
    for (int round = 0; round < 50; ++round) {
        std::shuffle(set.begin(), set.end(), rng);
        EXPECT_EQ(infer(set).pattern, expected);
    }
}

TEST(Infer, NoExamplesLeavesTheOutputsAlone) {
    for (int count : {0, -1, -100}) {
        char sentinel = 0;
        char *pattern = &sentinel;
        char *verbose = &sentinel;
        const char *one[] = {"a"};
        rx_clear_error();
        EXPECT_EQ(rx_infer_pattern(one, count, &pattern, &verbose), -1);
        EXPECT_STREQ(rx_last_error(), "no examples");
        EXPECT_EQ(pattern, &sentinel);
        EXPECT_EQ(verbose, &sentinel);
    }
}

TEST(Infer, SuccessLeavesTheErrorSlotAlone) {
    rx_set_error("earlier");
    EXPECT_EQ(infer({"a", "b"}).rc, 0);
    EXPECT_STREQ(rx_last_error(), "earlier");
}

TEST(Infer, ExamplesAreNeitherModifiedNorReordered) {
    std::string a = "zeta", b = "alpha";
    const char *ptrs[] = {a.c_str(), b.c_str()};
    char *pattern = nullptr;
    char *verbose = nullptr;
    ASSERT_EQ(rx_infer_pattern(ptrs, 2, &pattern, &verbose), 0);
    EXPECT_EQ(ptrs[0], a.c_str());
    EXPECT_EQ(ptrs[1], b.c_str());
    EXPECT_EQ(a, "zeta");
    EXPECT_EQ(b, "alpha");
    rx_buf_free(pattern);
    rx_buf_free(verbose);
}

TEST(Infer, LongTokenSequencesAndBigCounts) {
    // More than 16 tokens per example makes the token storage grow.
    std::string a, b;
    for (int i = 0; i < 40; ++i) {
        a += "x" + std::to_string(i) + ".";
        b += "yy" + std::to_string(i * 7 + 1) + ".";
    }
    Inferred r = infer({a, b});
    ASSERT_EQ(r.rc, 0);
    const std::string head = "^[A-Za-z_]{1,2}\\d\\.[A-Za-z_]{1,2}\\d\\.";
    EXPECT_EQ(r.pattern.substr(0, head.size()), head);
    EXPECT_EQ(r.pattern.back(), '$');

    EXPECT_EQ(infer({std::string(4096, 'q'), "q"}).pattern, "^q{1,4096}$");
    EXPECT_EQ(infer({std::string(4096, '7'), "12"}).pattern, "^\\d{2,4096}$");
}

// ---- Whatever the examples hold, the pattern matches each of them --------------

// The compact pattern, compiled by the system engine, must match every example
// from its first byte to its last.
void expect_matches_all(const std::vector<std::string> &examples) {
    Inferred r = infer(examples);
    ASSERT_EQ(r.rc, 0);
    rx::EnginePattern *compiled = nullptr;
    char message[256];
    ASSERT_EQ(rx::engine_compile(r.pattern.c_str(), &compiled, message, sizeof message), rx::Verdict::ok)
        << message << " for " << ::testing::PrintToString(r.pattern).substr(0, 300);
    rx::EnginePatternPtr hold(compiled);
    for (const auto &e : examples) {
        size_t start = 99, end = 99;
        ASSERT_EQ(rx::engine_search(compiled, e.c_str(), e.size(), 0, &start, &end, nullptr), 1)
            << ::testing::PrintToString(e).substr(0, 200) << " vs "
            << ::testing::PrintToString(r.pattern).substr(0, 300);
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(end, e.size()) << ::testing::PrintToString(e).substr(0, 200);
    }
}

// Bytes of every sort that can stand in a C string: run classes, the escape
// set, other punctuation, control bytes and bytes from 0x80 up.
class ExampleSource {
public:
    explicit ExampleSource(unsigned seed) : rng_(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    char any_byte() { return static_cast<char>(1 + below(255)); }
    char byte_of(int kind) {
        static const std::string digits = "0123456789";
        static const std::string letters = "abcxyzABCXYZ_";
        static const std::string spaces = "\t\n\v\f\r ";
        static const std::string others = "$()*+.?[\\]^{|}-/#,;:'\"`~!@%&=<>\x01\x1f\x7f\x80\xc3\xa9\xff";
        const std::string &from = kind == 0 ? digits : kind == 1 ? letters : kind == 2 ? spaces : others;
        return from[below(from.size())];
    }
    std::string mixed(size_t max_len) {
        std::string s;
        for (size_t n = below(max_len + 1); n > 0; --n) s += below(4) == 0 ? any_byte() : byte_of(int(below(4)));
        return s;
    }
    // Examples sharing a token shape: the same kinds and the same single
    // bytes, runs of differing lengths and contents.
    std::vector<std::string> same_shape(size_t count) {
        std::vector<int> kinds;
        std::string fixed;
        for (size_t n = 1 + below(6); n > 0; --n) {
            kinds.push_back(int(below(4)));
            fixed += byte_of(3);
        }
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i) {
            std::string s;
            for (size_t j = 0; j < kinds.size(); ++j) {
                if (kinds[j] == 3) {
                    s += fixed[j];
                    continue;
                }
                if (j > 0 && kinds[j - 1] == kinds[j]) s += fixed[j];  // keep runs apart
                for (size_t n = 1 + below(3); n > 0; --n) s += byte_of(kinds[j]);
            }
            out.push_back(s);
        }
        return out;
    }

private:
    std::mt19937 rng_;
};

TEST(InferProperty, PatternMatchesEveryExampleInFull) {
    ExampleSource src(20240601);
    for (int round = 0; round < 600; ++round) {
        std::vector<std::string> set;
        size_t count = 1 + src.below(8);
        switch (round % 5) {
        case 0:  // anything
            for (size_t i = 0; i < count; ++i) set.push_back(src.mixed(10));
            break;
        case 1:  // one shared token shape
            set = src.same_shape(count);
            break;
        case 2: {  // one repeated byte
            char c = src.any_byte();
            for (size_t i = 0; i < count; ++i) set.push_back(std::string(1 + src.below(6), c));
            break;
        }
        case 3: {  // a common prefix and suffix around different middles
            std::string prefix = src.mixed(4), suffix = src.mixed(4);
            for (size_t i = 0; i < count; ++i) set.push_back(prefix + src.mixed(5) + suffix);
            break;
        }
        default:  // duplicates and the empty example among the rest
            for (size_t i = 0; i < count; ++i) set.push_back(src.mixed(3));
            set.push_back(set.front());
            set.push_back("");
            break;
        }
        SCOPED_TRACE(::testing::PrintToString(set));
        expect_matches_all(set);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(InferProperty, LargestInputs) {
    ExampleSource src(77);
    std::vector<std::string> random_bytes, digits, shaped;
    for (int i = 0; i < 64; ++i) {
        std::string s;
        while (s.size() < 4096) s += src.any_byte();
        random_bytes.push_back(s);
        digits.push_back(std::string(4096 - size_t(i), char('0' + i % 10)));
        std::string t;
        for (int g = 0; g < 680; ++g)
            t += std::string(1 + src.below(2), "aZ_"[src.below(3)]) + "-" + std::string(1 + src.below(2), '7') + "/";
        shaped.push_back(t);
    }
    expect_matches_all(random_bytes);  // common affix: 64 alternatives of 4096 bytes
    expect_matches_all(digits);        // one digit run of 4033 to 4096 bytes
    expect_matches_all(shaped);        // 2720 tokens of one shape
}

// ---- Verbose layout of arbitrary patterns --------------------------------------

TEST(VerboseLayout, Rules) {
    struct Case {
        const char *pattern;
        const char *layout;
    };
    const Case cases[] = {
        {"", "(?x)\n"},
        {"^$", "(?x)\n^\n  \n$"},
        {"a)$", "(?x)\na)\n$"},            // ')' at depth 0 keeps the depth at 0
        {"((a|b))", "(?x)\n((a|b))"},      // a bar two deep stays in place
        {"(a$)$", "(?x)\n(a$)\n$"},        // '$' inside a group stays in place
        {"a|b", "(?x)\na\n  |\n  b"},      // a bar at depth 0 gets its own line
        {"x^y", "(?x)\nx^\n  y"},          // '^' breaks the line at any depth
        {"(^)", "(?x)\n(^\n  )"},
        {"a\\", "(?x)\na\\"},              // a trailing lone backslash
        {"\\\\$", "(?x)\n\\\\\n$"},        // an escaped backslash does not escape '$'
        {"\\)(a|b)", "(?x)\n\\)(a\n  |\n  b)"},
    };
    for (const auto &c : cases) EXPECT_EQ(layout_of(c.pattern), c.layout) << c.pattern;
}

TEST(VerboseLayout, OutOfMemory) {
    std::string pattern = "^" + std::string(200, 'x') + "(a|b)$";
    char *out = nullptr;
    int rc = 0;
    allocfail::sweep(
        [&] {
            out = nullptr;
            rc = rx::infer_verbose_layout(pattern.c_str(), &out);
        },
        [&](bool injected) {
            if (rc != 0) {
                EXPECT_TRUE(injected);
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(out, nullptr);
            } else {
                EXPECT_EQ(std::string(out), layout_of(pattern.c_str()));
                rx_buf_free(out);
            }
        });
}

// ---- Allocation failure ----------------------------------------------------------

// Every failure point either reports "out of memory" with nothing written, or
// gives the full pattern (a text append that recovered by growing in smaller
// steps), or, for the suffix scan only, a pattern without the common suffix.
void sweep_infer(const std::vector<std::string> &examples, const std::string &degraded,
                 bool expect_degraded) {
    std::vector<const char *> ptrs;
    for (const auto &e : examples) ptrs.push_back(e.c_str());
    const std::string full = infer(examples).pattern;
    char sentinel = 0;
    char *pattern = nullptr;
    char *verbose = nullptr;
    int rc = 0;
    int degraded_seen = 0;
    long points = allocfail::sweep(
        [&] {
            pattern = verbose = &sentinel;
            rx_set_error("before");
            rc = rx_infer_pattern(ptrs.data(), int(ptrs.size()), &pattern, &verbose);
        },
        [&](bool injected) {
            if (rc != 0) {
                EXPECT_TRUE(injected);
                EXPECT_EQ(rc, -1);
                EXPECT_STREQ(rx_last_error(), "out of memory");
                EXPECT_EQ(pattern, &sentinel);
                EXPECT_EQ(verbose, &sentinel);
                return;
            }
            EXPECT_STREQ(rx_last_error(), "before");
            std::string got = pattern;
            if (got != full) {
                EXPECT_TRUE(injected);
                EXPECT_EQ(got, degraded);
                ++degraded_seen;
            }
            EXPECT_EQ(std::string(verbose), layout_of(pattern));
            rx_buf_free(pattern);
            rx_buf_free(verbose);
        });
    EXPECT_GT(points, 0);
    EXPECT_EQ(degraded_seen, expect_degraded ? 1 : 0) << ::testing::PrintToString(examples);
}

TEST(Infer, OutOfMemoryEveryStrategy) {
    sweep_infer({""}, "", false);
    sweep_infer({"aaa", "a"}, "", false);
    sweep_infer({"x.y"}, "", false);
    sweep_infer({"2024-01-15", "1999-12-31", "2000-02-29"}, "", false);
    std::string a, b;
    for (int i = 0; i < 20; ++i) {
        a += "a" + std::to_string(i) + "-";
        b += "bb" + std::to_string(i) + "-";
    }
    sweep_infer({a, b}, "", false);
    sweep_infer({"report.pdf", "report-final.pdf"}, "^report(-final\\.pdf|\\.pdf)$", true);
    sweep_infer({"cat.txt", "dog.txt", "(x)|y.txt"},
                "^(\\(x\\)\\|y\\.txt|cat\\.txt|dog\\.txt)$", true);
    // With an empty shortest example there is no suffix to scan for.
    sweep_infer({"", "ab", "b"}, "", false);
}

}  // namespace
