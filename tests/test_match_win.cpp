// Backtracking matcher: parser, evaluation, search driver, step budget and
// depth limit, captures, and its behaviour on hostile input (huge and deeply
// nested patterns on a small thread stack).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "nfa_model.h"
#include "rx_match_win_internal.h"
#include "rx_test_hooks.h"
#include "tallowin_regex.h"


namespace {

// ---- Helpers ------------------------------------------------------------------

struct Outcome {
    // Takes the values the search functions return: 1 for a match, 0 for none, -1 for a pattern
    // that does not parse or a search cut short by the step budget or the repeat limit.
    int rc = 0;
    size_t start = 0, end = 0;
    rx_caps caps{};
};

// Start and end are set to SIZE_MAX beforehand, so a test can tell from them whether a search that
// did not match wrote its out-parameters. The text goes in with its length and may hold NULs; the
// pattern goes in as a C string and ends at its first NUL.
Outcome find_caps(const std::string &pattern, const std::string &text, size_t offset = 0) {
    Outcome o;
    o.start = o.end = SIZE_MAX;
    o.rc = rx_nfa_find_caps(pattern.c_str(), text.data(), text.size(), offset, &o.start, &o.end,
                            &o.caps);
    return o;
}

std::string compile_message(const std::string &pattern, int *rc) {
    char buf[256];
    // The fill makes the empty message of an accepted pattern something the library has to write:
    // left-over bytes would not compare equal to "".
    std::memset(buf, 'Z', sizeof buf);
    *rc = rx_nfa_compile_ok(pattern.c_str(), buf, sizeof buf);
    return buf;
}

std::string repeat(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The caps record with only the listed groups present.
struct Group {
    int g;
    uint64_t start, end;
};

// Offsets are compared just for the groups listed as present. An undone capture clears its flag
// but keeps its old offsets, so an absent group may hold stale numbers and still be right.
void expect_groups(const rx_caps &caps, std::initializer_list<Group> groups, const std::string &what) {
    rx_caps want{};
    for (const Group &g : groups) {
        want.start[g.g] = g.start;
        want.end[g.g] = g.end;
        want.set[g.g] = 1;
    }
    for (int g = 0; g <= 16; ++g) {
        EXPECT_EQ(caps.set[g], want.set[g]) << what << " group " << g;
        if (want.set[g]) {
            EXPECT_EQ(caps.start[g], want.start[g]) << what << " group " << g;
            EXPECT_EQ(caps.end[g], want.end[g]) << what << " group " << g;
        }
    }
    // The whole match is reported through start and end, not through slot 0, which has to stay
    // unset with both offsets zero.
    EXPECT_EQ(caps.start[0], 0u) << what;
    EXPECT_EQ(caps.end[0], 0u) << what;
}

// ---- Parser ---------------------------------------------------------------------

struct ParseCase {
    const char *pattern;
    const char *error;  // null: accepted
};

TEST(NfaParse, AcceptsTheDialectAndNamesTheFirstError) {
    const ParseCase cases[] = {
        {"", nullptr},
        {"(?i)", nullptr},
        {"(?ims)abc", nullptr},
        {"a|", nullptr},
        {"|a", nullptr},
        {"||", nullptr},
        {"()", nullptr},
        {"(?:)", nullptr},
        {"*a", "unexpected '*'"},
        {"+", "unexpected '+'"},
        {"?", "unexpected '?'"},
        {"a|*", "unexpected '*'"},
        {"(*)", "unexpected '*'"},
        {"a**", "unexpected '*'"},
        {"a+*", "unexpected '*'"},
        {"^*", "unexpected '*'"},
        {"$+", "unexpected '+'"},
        {"a*?", nullptr},
        {"a{2}?", nullptr},
        {"a*??", "unexpected '?'"},
        {"a{2}*", "unexpected '*'"},
        {"(a", "unclosed group"},
        {"(?:a", "unclosed group"},
        {"((a)", "unclosed group"},
        {"(*", "unexpected '*'"},
        {"a)", "trailing junk at ')'"},
        {")", "trailing junk at ')'"},
        {"(a))", "trailing junk at ')'"},
        {"a)(", "trailing junk at ')'"},
        {"(?=a)", "unexpected '?'"},
        {"(?x)", "unexpected '?'"},
        {"(?-i)a", "unexpected '?'"},
        {"a(?i)b", "unexpected '?'"},
        {"(?i)a", nullptr},
        {"[]", "unclosed character class"},
        {"[abc", "unclosed character class"},
        {"[a-", "unclosed character class"},
        {"[a)", "unclosed character class"},
        {"[]a]", nullptr},
        {"[^]]", nullptr},
        {"[a-]", nullptr},
        {"[-a]", nullptr},
        {"[]-a]", nullptr},
        {"[z-a]", nullptr},
        {"[\\d]", nullptr},
        {"[[:digit:]]", nullptr},
        {"a{2}", nullptr},
        {"a{2,}", nullptr},
        {"a{,3}", nullptr},
        {"a{x}", nullptr},
        {"a{3", nullptr},
        {"a{2}{3}", nullptr},
        {"{", nullptr},
        {"}]", nullptr},
        {"a{99999999999}", nullptr},
        {"abc\\", nullptr},
        {"\\", nullptr},
        {"\\n\\t\\1", nullptr},
        {"\\b+\\B*", nullptr},
    };
    for (const ParseCase &c : cases) {
        int rc = 0;
        std::string msg = compile_message(c.pattern, &rc);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << c.pattern << ": " << msg;
            EXPECT_EQ(msg, "") << c.pattern;
        } else {
            EXPECT_EQ(rc, -1) << c.pattern;
            EXPECT_EQ(msg, c.error) << c.pattern;
        }
    }
}

// The limit itself must pass and one level more must fail, for capturing and non-capturing groups
// alike. The message spells out 250, so a change of RX_MAX_GROUP_NESTING has to change that text
// as well.
TEST(NfaParse, GroupNestingIsCappedAtTheEnginesLimit) {
    for (const char *open : {"(", "(?:"}) {
        std::string deepest = repeat(open, RX_MAX_GROUP_NESTING) + "a" + repeat(")", RX_MAX_GROUP_NESTING);
        int rc = 0;
        compile_message(deepest, &rc);
        EXPECT_EQ(rc, 0) << open;
        std::string deeper = "(" + deepest + ")";
        std::string msg = compile_message(deeper, &rc);
        EXPECT_EQ(rc, -1) << open;
        EXPECT_EQ(msg, "groups are nested too deeply (the limit is 250 levels)") << open;
    }
    // Depth counts open groups, not groups in all: siblings are fine.
    int rc = 0;
    compile_message(repeat("(a)", 10000), &rc);
    EXPECT_EQ(rc, 0);
}

// The odd budget of 77 leaves a recognisable state behind. By the prices in ExactStepCounts, 'a*b'
// on 'aab' spends 7 steps on the repeat, 1 on the link and 1 on 'b', so 68 remain. A compile check
// that reset or spent the budget would change that number.
TEST(NfaParse, CompileCheckLeavesTheMatcherStateAlone) {
    size_t s, e;
    ASSERT_EQ(rx::nfa_find_with_budget("a*b", "aab", 3, 0, &s, &e, nullptr, 77), 1);
    rx::NfaThreadState before = rx::nfa_thread_state();
    EXPECT_EQ(rx_nfa_compile_ok("(a)(b)|c*", nullptr, 0), 0);
    EXPECT_EQ(rx_nfa_compile_ok("(a", nullptr, 0), -1);
    rx::NfaThreadState after = rx::nfa_thread_state();
    EXPECT_EQ(after.steps_left, before.steps_left);
    EXPECT_EQ(after.budget_hit, before.budget_hit);
    EXPECT_EQ(after.caplog_n, before.caplog_n);
}

// Every allocation of the parser may fail: the result is then "parse error"
// and no node survives.
TEST(NfaParse, AllocationFailuresSayParseErrorAndLeakNothing) {
    // The patterns between them make the parser allocate for classes, counts, groups, empty
    // branches and lists long enough to grow, so that failures strike in different parts of it.
    const char *patterns[] = {
        "(a|b)*c[0-9]+\\d{2,3}?",
        "",
        "(?i)x|y|z|w|v|u|t|s|r|q",
        "abcdefghijklmnopqrstuvwxyz",
        "((a)(?:b|)(c))\\b.$",
        "(a|b",  // refused, but only after its allocations
    };
    for (const char *p : patterns) {
        int rc = 0;
        std::string plain;
        char buf[64];
        // The second callback judges the run just made. With a failure injected, the result must
        // be -1 and "parse error"; the run without one leaves its message in plain, which is
        // checked after the sweep.
        long points = allocfail::sweep([&] { rc = rx_nfa_compile_ok(p, buf, sizeof buf); },
                                       [&](bool injected) {
                                           if (!injected) {
                                               plain = buf;
                                               return;
                                           }
                                           EXPECT_EQ(rc, -1) << p;
                                           EXPECT_STREQ(buf, "parse error") << p;
                                       });
        EXPECT_GT(points, 0) << p;
        // The unclosed pattern tells the two refusals apart: with memory available it must name
        // its syntax error, and with an allocation failing it must say "parse error" instead.
        EXPECT_EQ(plain, std::string(p) == "(a|b" ? "unclosed group" : "") << p;
    }
}

// ---- Matching -------------------------------------------------------------------------

struct MatchCase {
    const char *pattern;
    std::string text;
    size_t offset;
    int rc;
    size_t start, end;  // when rc is 1
};

// Runs each row through the search with captures and then through the one without, which must give
// the same answer. The expected span is compared just when both the row and the search say 1, so
// the zeros in rows without a match are filler.
void run_match_cases(const std::vector<MatchCase> &cases) {
    for (const MatchCase &c : cases) {
        Outcome o = find_caps(c.pattern, c.text, c.offset);
        std::string what = std::string(c.pattern) + " on '" + c.text + "' from " + std::to_string(c.offset);
        EXPECT_EQ(o.rc, c.rc) << what;
        if (c.rc == 1 && o.rc == 1) {
            EXPECT_EQ(o.start, c.start) << what;
            EXPECT_EQ(o.end, c.end) << what;
        }
        // The capture-less search must agree.
        size_t s = SIZE_MAX, e = SIZE_MAX;
        // Fresh SIZE_MAX values are used here, so the check below sees what this call wrote and
        // not what find_caps left.
        EXPECT_EQ(rx_nfa_find(c.pattern, c.text.data(), c.text.size(), c.offset, &s, &e), o.rc) << what;
        if (o.rc == 1) {
            EXPECT_EQ(s, o.start) << what;
            EXPECT_EQ(e, o.end) << what;
        } else {
            EXPECT_EQ(s, SIZE_MAX) << what << ": out-parameters written without a match";
        }
    }
}

// Once a part of the pattern has matched, the parts after it cannot make it try another way; the
// search can just move to the next start. For '(a+?)b' on 'aab', the lazy repeat takes one 'a' at
// 0, 'b' fails against the second 'a', and the try at 1 gives 1..3. In 'a{2}{3}' the second brace
// is literal text, so 'aa{3}' matches at 1..6.
TEST(NfaMatch, TheOneAnswerDiscipline) {
    run_match_cases({
        {"a*", "aaa", 0, 1, 0, 3},
        {"a*a", "aaa", 0, 0, 0, 0},     // a greedy repeat never gives back
        {"(a|ab)c", "abc", 0, 0, 0, 0},  // an alternation commits to its first match
        {"(ab|a)c", "abc", 0, 1, 0, 3},
        {"x*", "abc", 0, 1, 0, 0},
        {"a*?", "aaa", 0, 1, 0, 0},
        {"a+?", "aaa", 0, 1, 0, 1},
        {"a{2,4}?", "aaaa", 0, 1, 0, 2},
        {"a??", "a", 0, 1, 0, 0},
        {"(a+?)b", "aab", 0, 1, 1, 3},
        {"a{3,1}", "aaaa", 0, 0, 0, 0},
        {"a{0}", "aaa", 0, 1, 0, 0},
        {"a{2}", "aaa", 0, 1, 0, 2},
        {"a{2,}", "aaaaa", 0, 1, 0, 5},
        {"(ab){2,3}", "abababab", 0, 1, 0, 6},
        {"(?:ab)+c", "xababc", 0, 1, 1, 6},
        {"", "abc", 0, 1, 0, 0},
        {"a|", "b", 0, 1, 0, 0},
        {"a|b|c", "xc", 0, 1, 1, 2},
        {"\\b+", "b", 0, 0, 0, 0},     // an iteration must advance
        {"(a*)+", "b", 0, 0, 0, 0},
        {"(){2}", "b", 0, 0, 0, 0},
        {"\\b*", "ab", 0, 1, 0, 0},
        {"a{2}{3}", "xaa{3}", 0, 1, 1, 6},
        {"a{,3}", "a{,3}", 0, 1, 0, 5},
        {"a{99999999999}", "aaa", 0, 0, 0, 0},
    });
}

// Inside a class a backslash is an ordinary member, so '[\d]+' on '5\d' skips the digit and takes
// 1..3. '[[:digit:]]' is a class ending at the first ']' followed by a literal ']', hence 'd]' at
// 0..2. Without (?m), '$' holds just at the very end: 3 in 'ab\n', where (?m) finds 2 first.
TEST(NfaMatch, AtomsAnchorsAndBoundaries) {
    run_match_cases({
        {".", "\n", 0, 0, 0, 0},
        {"(?s).", "\n", 0, 1, 0, 1},
        {"[^a]", "\n", 0, 1, 0, 1},
        {"\\D", "\n", 0, 1, 0, 1},
        {"\\S", "\n\t ", 0, 0, 0, 0},
        {"\\s+", "a \t\r\f\v\nb", 0, 1, 1, 7},
        {"\\w+", "-a_Z9-", 0, 1, 1, 5},
        {"\\W", "a_9-", 0, 1, 3, 4},
        {"\\d\\d", "a1b23", 0, 1, 3, 5},
        {"[]a]+", "x]a]", 0, 1, 1, 4},
        {"[^]]", "]]x", 0, 1, 2, 3},
        {"[]-a]+", "-]a_", 0, 1, 0, 3},
        {"[a-]+", "x-a", 0, 1, 1, 3},
        {"[z-a]", "az", 0, 0, 0, 0},
        {"[\\d]+", "5\\d", 0, 1, 1, 3},
        {"[[:digit:]]", "d]", 0, 1, 0, 2},
        {"abc\\", "abc\\", 0, 1, 0, 4},
        {"\\n\\.", "\nn.", 0, 1, 1, 3},
        {"$", "ab\n", 0, 1, 3, 3},
        {"(?m)$", "ab\n", 0, 1, 2, 2},
        {"^b", "a\nb", 0, 0, 0, 0},
        {"(?m)^b", "a\nb", 0, 1, 2, 3},
        {"a$b", "a\nb", 0, 0, 0, 0},
        {"(?m)a$\\sb", "a\nb", 0, 1, 0, 3},
        {"(?m)a$\\nb", "a\nb", 0, 0, 0, 0},  // '\n' is the letter n
        {"\\b", "ab", 0, 1, 0, 0},
        {"\\b", "ab", 1, 1, 2, 2},
        {"\\B", "ab", 0, 1, 1, 1},
        {"\\b", " a", 0, 1, 1, 1},
        {"\\B", " a", 0, 1, 0, 0},
        {"\\b", "", 0, 0, 0, 0},
        {"\\B", "", 0, 1, 0, 0},
        {"a\\b", "ab a", 0, 1, 3, 4},
        {"\\B_", "a_", 0, 1, 1, 2},
    });
}

// Folding applies before a class is negated: '(?i)[^a]' on 'aAb' turns down both 'a' and 'A' and
// matches at 2..3. The '@' and '`' rows matter because these bytes differ by 0x20, as the two
// cases of a letter do, so folding by that bit alone would wrongly match them.
TEST(NfaMatch, InlineFlags) {
    run_match_cases({
        {"a", "A", 0, 0, 0, 0},
        {"(?i)a", "A", 0, 1, 0, 1},
        {"(?i)A", "a", 0, 1, 0, 1},
        {"(?i)[a-c]", "B", 0, 1, 0, 1},
        {"(?i)[^a]", "aA", 0, 0, 0, 0},
        {"(?i)[^a]", "aAb", 0, 1, 2, 3},
        {"(?i)\xe9", "\xc9", 0, 0, 0, 0},  // bytes from 128 up are never folded
        {"(?i)[\xe9]", "\xc9", 0, 0, 0, 0},
        {"(?i)@", "`", 0, 0, 0, 0},        // only letters fold
        {"(?i)[@]", "`", 0, 0, 0, 0},
        {"(?m).", "\n", 0, 0, 0, 0},
        {"(?ms).+$", "ab\ncd", 0, 1, 0, 5},
        {"(?im)^B", "a\nb", 0, 1, 2, 3},
        {"(?s)a.b", "a\nb", 0, 1, 0, 3},
    });
}

// An offset equal to the text's length still gets one try, which an empty match can win; an offset
// beyond it gives 0. '^' looks at the start of the text and not at the offset, so '^a' on 'ba'
// from 1 fails. '^a|b' on 'xb' gives 0 too: without (?m), a pattern that begins with '^' is not
// tried past position 0, not even for its second alternative.
TEST(NfaMatch, SearchDriverPositions) {
    run_match_cases({
        {"b", "abc", 0, 1, 1, 2},
        {"b", "abc", 2, 0, 0, 0},
        {"x*", "abc", 3, 1, 3, 3},
        {"x*", "", 0, 1, 0, 0},
        {"x*", "abc", 4, 0, 0, 0},
        {"$", "abc", 3, 1, 3, 3},
        {"^a", "ba", 0, 0, 0, 0},
        {"^a", "ba", 1, 0, 0, 0},
        {"^a", "ab", 0, 1, 0, 1},
        {"^a|b", "xb", 0, 0, 0, 0},
        {"^", "", 0, 1, 0, 0},
        {"(?m)^b", "a\nb", 0, 1, 2, 3},
        {"(?m)^b", "a\nb", 3, 0, 0, 0},
        {"(?:^a)", "ba", 0, 0, 0, 0},
    });
}

// The length has to be given here, since the literal's own NULs would cut the string after its
// first byte.
TEST(NfaMatch, TextsAreBytesWithNuls) {
    const std::string text("a\0b\0x", 5);
    size_t s, e;
    EXPECT_EQ(rx_nfa_find("a.b", text.data(), text.size(), 0, &s, &e), 1);
    EXPECT_EQ(e, 3u);
    EXPECT_EQ(rx_nfa_find("x", text.data(), text.size(), 0, &s, &e), 1);
    EXPECT_EQ(s, 4u);
    // Nothing at or past text_len is read: the byte after the range is 'x'.
    EXPECT_EQ(rx_nfa_find("x", text.data(), 4, 0, &s, &e), 0);
    // With a length of 3 the text is 'a', NUL, 'b', and '$' holds at 3 although the buffer goes
    // on.
    EXPECT_EQ(rx_nfa_find("b$", text.data(), 3, 0, &s, &e), 1);
    // A null text is accepted when its length is 0, and 'x*' then matches empty.
    EXPECT_EQ(rx_nfa_find("x*", nullptr, 0, 0, &s, &e), 1);
}

// A refused pattern must be turned away before the search sets up anything: the out-parameters,
// the bytes of the captures and the thread's counters all keep their earlier values. This differs
// from a search that runs and finds nothing, which reports absent groups.
TEST(NfaMatch, RefusedPatternsGiveMinusOneAndTouchNothing) {
    rx_caps caps;
    std::memset(&caps, 0x5a, sizeof caps);
    size_t s = 7, e = 7;
    size_t ps, pe;
    ASSERT_EQ(rx::nfa_find_with_budget("(a)", "a", 1, 0, &ps, &pe, &caps, 1234), 1);
    rx::NfaThreadState before = rx::nfa_thread_state();
    // Painted again because the search above has written its own captures here.
    std::memset(&caps, 0x5a, sizeof caps);
    EXPECT_EQ(rx_nfa_find_caps("(a", "aaa", 3, 0, &s, &e, &caps), -1);
    EXPECT_EQ(rx_nfa_find("a**", "aaa", 3, 0, &s, &e), -1);
    EXPECT_EQ(rx_nfa_find(nullptr, "aaa", 3, 0, &s, &e), -1);
    EXPECT_EQ(s, 7u);
    EXPECT_EQ(e, 7u);
    for (size_t i = 0; i < sizeof caps; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&caps)[i], 0x5a) << "caps byte " << i;
    rx::NfaThreadState after = rx::nfa_thread_state();
    EXPECT_EQ(after.steps_left, before.steps_left);
    EXPECT_EQ(after.caplog_n, before.caplog_n);
}

// ---- Captures ----------------------------------------------------------------------------

TEST(NfaCaptures, RecordedAfterTheContentAndUndoneOnFailure) {
    struct CapCase {
        const char *pattern;
        std::string text;
        size_t start, end;
        std::initializer_list<Group> groups;
    };
    // Undoing a recording clears the group's flag and does not bring back an earlier iteration.
    // For '(a?)*' on 'a', the first iteration records 0..1, the second records 1..1 without
    // advancing and is dropped, and group 1 ends up absent. With 200 bytes the 201 recordings fit
    // the log and the same happens; with 300 the last one is past the log and stays.
    const CapCase cases[] = {
        {"(a)(b)?", "a", 0, 1, {{1, 0, 1}}},
        {"(a)|(b)", "b", 0, 1, {{2, 0, 1}}},
        {"(a)+", "aa", 0, 2, {{1, 1, 2}}},
        {"(a)(?:b)(c)", "abc", 0, 3, {{1, 0, 1}, {2, 2, 3}}},
        {"((a)b)", "ab", 0, 2, {{1, 0, 2}, {2, 0, 1}}},
        {"(a*)b", "b", 0, 1, {{1, 0, 0}}},
        {"(x)*y", "y", 0, 1, {}},
        {"(?:(a)|b)*", "ab", 0, 2, {{1, 0, 1}}},
        {"(a)x|(a)b", "ab", 0, 2, {{2, 0, 1}}},
        {"(a?)*", "a", 0, 1, {}},
        {"(a)*", std::string(300, 'a'), 0, 300, {{1, 299, 300}}},
        // Past 256 recordings the log is full: the empty last iteration's
        // capture is written but cannot be undone.
        {"(a?)*", std::string(300, 'a'), 0, 300, {{1, 300, 300}}},
        {"(a?)*", std::string(200, 'a'), 0, 200, {}},
        {"(?i)(B)", "ab", 1, 2, {{1, 1, 2}}},
    };
    for (const CapCase &c : cases) {
        Outcome o = find_caps(c.pattern, c.text);
        std::string what = std::string(c.pattern) + " on " + std::to_string(c.text.size()) + " bytes";
        ASSERT_EQ(o.rc, 1) << what;
        EXPECT_EQ(o.start, c.start) << what;
        EXPECT_EQ(o.end, c.end) << what;
        expect_groups(o.caps, c.groups, what);
    }
}

// Callers must look at the flag before the offsets. In the first case the dropped empty iteration
// leaves 1..1 behind; in the second the failed alternative '(a)x' leaves 0..1 in group 1, while
// group 2 holds the real capture.
TEST(NfaCaptures, UndoClearsTheFlagAndLeavesTheOffsets) {
    Outcome o = find_caps("(a?)*", "a");
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 1u);
    EXPECT_EQ(o.caps.set[1], 0);
    EXPECT_EQ(o.caps.start[1], 1u);
    EXPECT_EQ(o.caps.end[1], 1u);

    o = find_caps("(a)x|(a)b", "ab");
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(o.caps.set[1], 0);
    EXPECT_EQ(o.caps.start[1], 0u);
    EXPECT_EQ(o.caps.end[1], 1u);
}

// Builds '(a)(b)...(q)' against 'abc...q', so group g must start at g - 1. The 17th group has no
// slot in the record but must still take part in the match, which ends at 17.
TEST(NfaCaptures, OnlySixteenGroupsAreReported) {
    std::string pattern, text;
    for (int g = 0; g < 17; ++g) {
        pattern += std::string("(") + char('a' + g) + ")";
        text += char('a' + g);
    }
    Outcome o = find_caps(pattern, text);
    ASSERT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 17u);
    for (int g = 1; g <= 16; ++g) {
        EXPECT_EQ(o.caps.set[g], 1) << g;
        EXPECT_EQ(o.caps.start[g], uint64_t(g - 1)) << g;
    }
    EXPECT_EQ(o.caps.set[0], 0);
    // Groups past the 16th match as their content alone.
    o = find_caps(pattern + "(x)*", text + "xx");
    ASSERT_EQ(o.rc, 1);
    // The group in '(x)*' is the 18th and takes both added bytes: 17 + 2 = 19.
    EXPECT_EQ(o.end, 19u);
}

// The log count belongs to the thread and outlives a search. A search without captures neither
// adds to it nor resets it, so it stays at 1 from the search before, although four groups match in
// between.
TEST(NfaCaptures, ACaptureLessSearchRecordsNothing) {
    Outcome o = find_caps("(a)", "a");
    ASSERT_EQ(o.rc, 1);
    ASSERT_EQ(rx::nfa_thread_state().caplog_n, 1);
    size_t s, e;
    ASSERT_EQ(rx_nfa_find("(a)(b)((c))", "abc", 3, 0, &s, &e), 1);
    EXPECT_EQ(rx::nfa_thread_state().caplog_n, 1) << "nothing may be logged without a capture set";
    // A search with captures after it starts with an empty log again.
    o = find_caps("(a)(b)", "ab");
    // Two and not three: the count starts over with this search instead of adding to the 1 left
    // earlier.
    EXPECT_EQ(rx::nfa_thread_state().caplog_n, 2);
    expect_groups(o.caps, {{1, 0, 1}, {2, 1, 2}}, "(a)(b)");
}

// '(a)(b)' matches at 0 and again at 2 before 'x' fails, so recordings are made and have to be
// undone. The second search starts past the end of the text and tries nothing.
TEST(NfaCaptures, NoMatchLeavesNoPresentGroup) {
    Outcome o = find_caps("(a)(b)x", "abab");
    EXPECT_EQ(o.rc, 0);
    for (int g = 0; g <= 16; ++g) EXPECT_EQ(o.caps.set[g], 0) << g;
    o = find_caps("(a)", "aaa", 9);
    EXPECT_EQ(o.rc, 0);
    for (int g = 0; g <= 16; ++g) EXPECT_EQ(o.caps.set[g], 0) << g;
}

// ---- Step budget and depth limit ----------------------------------------------------

// With 'b|b|...|b|(a)' against 'a', every alternative costs one step and so
// does each of the n - 1 links of the alternation chain: 2n steps to match,
// against a budget of 8 * 1 + 1000000.
TEST(NfaBudget, AlternationChainAtTheEdge) {
    // For 500004 alternatives: 500003 tries of 'b', 2 steps for the group and its literal, and
    // 500003 links make 1000008, exactly the budget for a text of one byte. One more alternative
    // adds a try and a link, 1000010 steps, and the search gives -1.
    auto pattern = [](size_t alternatives) { return repeat("b|", alternatives - 1) + "(a)"; };
    Outcome fits = find_caps(pattern(500004), "a");
    EXPECT_EQ(fits.rc, 1);
    EXPECT_EQ(fits.end, 1u);
    EXPECT_EQ(rx::nfa_thread_state().steps_left, 0);
    EXPECT_EQ(rx::nfa_thread_state().budget_hit, 0);
    expect_groups(fits.caps, {{1, 0, 1}}, "fits");
    Outcome over = find_caps(pattern(500005), "a");
    EXPECT_EQ(over.rc, -1);
    EXPECT_EQ(rx::nfa_thread_state().budget_hit, 1);
}

// '^^^...^(a)': n anchors and a group in one concatenation cost n links,
// n anchors, the group and its literal.
TEST(NfaBudget, ConcatenationChainAtTheEdge) {
    // With 500003 anchors the cost is 500003 links, 500003 anchors and 2 steps for the group and
    // its literal: 1000008, the whole budget. One anchor more needs 1000010.
    auto pattern = [](size_t anchors) { return repeat("^", anchors) + "(a)"; };
    size_t s, e;
    const std::string fits = pattern(500003), over = pattern(500004);
    EXPECT_EQ(rx_nfa_find(fits.c_str(), "a", 1, 0, &s, &e), 1);
    EXPECT_EQ(rx::nfa_thread_state().steps_left, 0);
    EXPECT_EQ(rx_nfa_find(over.c_str(), "a", 1, 0, &s, &e), -1);
}

// The budget is one per search, shared by every start position.
TEST(NfaBudget, SharedByAllStartPositions) {
    // 'aaa...ab' (1000 items) costs 999 + 1000 steps at each early position
    // of 2000 bytes 'a': the budget of 1016000 runs out near position 508.
    const std::string pattern = std::string(999, 'a') + "b";
    const std::string text(2000, 'a');
    size_t s, e;
    // If the budget were renewed at each start, no position would come near to spending it, and
    // the search would walk the whole text and answer 0. The -1 is what shows that the positions
    // draw on one budget.
    int rc = rx_nfa_find(pattern.c_str(), text.data(), text.size(), 0, &s, &e);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(rx::nfa_thread_state().budget_hit, 1);
    EXPECT_EQ(rx::nfa_thread_state().steps_left, 0);
}

struct BudgetCase {
    const char *pattern;
    const char *text;
    int64_t budget;
    int rc;
    size_t end;
    int64_t steps_left;
    // May be 1 beside an rc of 1: a repeat that has its minimum can keep the iterations it has
    // when the steps run out, and the flag stays raised.
    int hit;
};

// Sums behind the rows: 'abc' is 3 literals and 2 links, 5 steps; 'a|b|c|d' is 4 tries and 3
// links, 7 steps. 'a*' on 'aa' pays 2 to begin, then 1 for the first 'a', 2 for the next level and
// its 'a', and 2 for the level whose 'a' fails: 7. 'x' on 'ab' is tried at 0, 1 and 2, the end
// included, hence 3.
TEST(NfaBudget, ExactStepCounts) {
    const BudgetCase cases[] = {
        // 'a' costs 1; a chain of n items costs n - 1 more.
        {"a", "a", 1, 1, 1, 0, 0},
        {"a", "a", 0, -1, 0, 0, 1},
        {"abc", "abc", 5, 1, 3, 0, 0},
        {"abc", "abc", 4, -1, 0, 0, 1},
        {"a|b|c|d", "d", 7, 1, 1, 0, 0},
        {"a|b|c|d", "d", 6, -1, 0, 0, 1},
        {"a|b|c|d", "d", 2, -1, 0, 0, 1},  // runs out inside the chain's links
        // A repeat costs 2 to begin, 1 per level and its child's price.
        {"a*", "aa", 7, 1, 2, 0, 0},
        // Out of steps at level 2 of 'a*': level 1 drops its iteration.
        {"a*", "aaaa", 5, 1, 1, 0, 1},
        // Out of steps at the child of level 2: level 2 ends the repeat.
        {"a*", "aaaa", 6, 1, 2, 0, 1},
        {"a+b", "aab", 2, -1, 0, 0, 1},
        {"(a)", "a", 2, 1, 1, 0, 0},
        {"", "", 2, 1, 0, 0, 0},  // the empty node: a repeat of nothing
        {"", "", 1, -1, 0, 0, 1},
        {"x", "ab", 3, 0, 0, 0, 0},  // one step per position, none left
        {"x", "ab", 2, -1, 0, 0, 1},
    };
    for (const BudgetCase &c : cases) {
        size_t s = SIZE_MAX, e = SIZE_MAX;
        rx_caps caps;
        int rc = rx::nfa_find_with_budget(c.pattern, c.text, std::strlen(c.text), 0, &s, &e, &caps,
                                          c.budget);
        std::string what = std::string(c.pattern) + " on '" + c.text + "' with " + std::to_string(c.budget);
        EXPECT_EQ(rc, c.rc) << what;
        if (rc == 1) {
            EXPECT_EQ(e, c.end) << what;
        }
        rx::NfaThreadState st = rx::nfa_thread_state();
        EXPECT_EQ(st.steps_left, c.steps_left) << what;
        EXPECT_EQ(st.budget_hit, c.hit) << what;
        // The nesting count has to be back at zero however the search ended, running out of steps
        // in the middle of a repeat included, or the next search on this thread would begin with
        // fewer levels.
        EXPECT_EQ(st.depth, 0) << what;
    }
}

// Iterations of a repeat nest inside one another, and this limit, not the step budget, is what
// bounds them here. A repeat that may stop keeps what it has at the cut-off; a pattern that then
// fails answers -1 and not 0, since the text was not fully tried.
TEST(NfaDepth, RepeatsStopAfter2048NestedIterations) {
    const std::string as(3000, 'a');
    Outcome o = find_caps("a*", as);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.start, 0u);
    EXPECT_EQ(o.end, 2048u);
    EXPECT_EQ(rx::nfa_thread_state().budget_hit, 1) << "the cut-off leaves the flag raised";
    EXPECT_EQ(rx::nfa_thread_state().depth, 0);

    // 'a*' stops after 2048 bytes and 'b' meets another 'a'. The raised flag turns that failure
    // into -1, although a 'b' does follow the 3000th byte.
    EXPECT_EQ(find_caps("a*b", as + "b").rc, -1);

    // Exactly 2048 iterations fit and leave the flag down, because a repeat that has reached its
    // maximum needs no further level; 2049 cannot be met.
    o = find_caps("(a){2048}", as);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 2048u);
    expect_groups(o.caps, {{1, 2047, 2048}}, "(a){2048}");
    EXPECT_EQ(rx::nfa_thread_state().budget_hit, 0);
    EXPECT_EQ(find_caps("(a){2049}", as).rc, -1);

    // Levels count across nested repeats: the inner one gets 2047.
    o = find_caps("(a*)*", as);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 0u) << "the outer level drops the cut-off iteration";
    EXPECT_EQ(o.caps.set[1], 0);
    // The inner repeat got 2047 levels below the outer one and recorded 0..2047. Dropping that
    // iteration cleared the flag, and the offset stays as the trace of it.
    EXPECT_EQ(o.caps.end[1], 2047u);
    o = find_caps("(?:a*)*", as);
    EXPECT_EQ(o.end, 0u);
    o = find_caps("(?:aa)*", as);
    EXPECT_EQ(o.end, 3000u) << "1500 iterations are within the limit";
}

// Even threads run a search that hits the repeat limit, odd ones a search that succeeds with
// captures. Were the flag, the nesting count or the capture log shared, one kind would disturb the
// results of the other.
TEST(NfaThreads, EachThreadHasItsOwnBudgetAndCaptures) {
    const std::string as(3000, 'a');
    const std::string asb = as + "b";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                size_t s, e;
                rx_caps caps;
                if (t % 2 == 0) {
                    if (rx_nfa_find("a*b", asb.data(), asb.size(), 0, &s, &e) != -1) ++wrong;
                } else if (rx_nfa_find_caps("(a)*", as.data(), as.size(), 0, &s, &e, &caps) != 1 ||
                           e != 2048 || caps.start[1] != 2047 || !caps.set[1]) {
                    ++wrong;
                }
            }
        });
    for (auto &th : threads) th.join();
    // Mismatches are added up in an atomic and judged here, after the threads have been joined.
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Agreement with the model ----------------------------------------------------------

struct SearchRun {
    int rc;
    size_t s, e;
    rx_caps caps;
    int64_t steps_left;
    int hit;
    int logn;
};

// The captures are painted with the same bytes as in run_model, so the two records can be compared
// whole: bytes neither side writes stay equal, and a byte just one side writes shows up as a
// difference.
SearchRun run_library(const std::string &p, const std::string &t, size_t off, int64_t budget, bool with_caps) {
    SearchRun r{};
    r.s = r.e = SIZE_MAX;
    std::memset(&r.caps, 0x77, sizeof r.caps);
    r.rc = rx::nfa_find_with_budget(p.c_str(), t.data(), t.size(), off, &r.s, &r.e,
                                    with_caps ? &r.caps : nullptr, budget);
    rx::NfaThreadState st = rx::nfa_thread_state();
    r.steps_left = st.steps_left;
    r.hit = st.budget_hit;
    r.logn = st.caplog_n;
    EXPECT_EQ(st.depth, 0) << p;
    return r;
}

// Uses a new State for each run, while the library's state lives on in the thread from one search
// to the next. That is why the log counts are compared just for searches with captures: without
// them the library's count is left over from earlier.
SearchRun run_model(const std::string &p, const std::string &t, size_t off, int64_t budget, bool with_caps) {
    SearchRun r{};
    r.s = r.e = SIZE_MAX;
    std::memset(&r.caps, 0x77, sizeof r.caps);
    model::State st;
    r.rc = model::find(p.c_str(), t.data(), t.size(), off, &r.s, &r.e, with_caps ? &r.caps : nullptr,
                        budget, st);
    r.steps_left = st.steps_left;
    r.hit = st.hit;
    r.logn = st.logn;
    return r;
}

void expect_same(const std::string &p, const std::string &t, size_t off, int64_t budget, bool with_caps) {
    SearchRun a = run_library(p, t, off, budget, with_caps);
    SearchRun b = run_model(p, t, off, budget, with_caps);
    std::string shown = t.size() > 40 ? t.substr(0, 40) + "... (" + std::to_string(t.size()) + " bytes)" : t;
    std::string what = "pattern '" + p + "' text '" + shown + "' offset " + std::to_string(off) +
                       " budget " + std::to_string(budget);
    // A fatal failure returns from this function alone, so a caller with a long loop has to ask
    // HasFatalFailure to stop.
    ASSERT_EQ(a.rc, b.rc) << what;
    EXPECT_EQ(a.s, b.s) << what;
    EXPECT_EQ(a.e, b.e) << what;
    EXPECT_EQ(a.steps_left, b.steps_left) << what;
    EXPECT_EQ(a.hit, b.hit) << what;
    if (with_caps) {
        EXPECT_EQ(std::memcmp(&a.caps, &b.caps, sizeof a.caps), 0) << what;
        EXPECT_EQ(a.logn, b.logn) << what;
    }
}

// Joins 1 to 9 tokens without regard to syntax, so many patterns do not parse; the parsing test
// wants those and the search test skips them. Parentheses and '|' are listed twice to come up more
// often, and the three empty prefixes leave 3 patterns in 8 without one.
std::string random_pattern(std::mt19937 &rng) {
    static const char *const tokens[] = {
        "a", "b", "x", "A", " ", ".", "[ab]", "[^a]", "[a-c]", "[]a]", "\\w", "\\W", "\\d", "\\s",
        "\\S", "\\b", "\\B", "^", "$", "(", "(", "(?:", ")", ")", "|", "|", "*", "+", "?", "*?",
        "+?", "??", "{2}", "{1,2}", "{0,}", "{0}", "{2,1}", "{,2}", "{1,2}?", "\\", "[", "]", "{",
        "\\.", "\\n",
    };
    static const char *const prefixes[] = {"", "", "", "(?i)", "(?m)", "(?s)", "(?ims)", "^"};
    std::string p = prefixes[rng() % (sizeof prefixes / sizeof *prefixes)];
    size_t n = 1 + rng() % 9;
    for (size_t i = 0; i < n; ++i) p += tokens[rng() % (sizeof tokens / sizeof *tokens)];
    return p;
}

std::string random_text(std::mt19937 &rng) {
    static const char bytes[] = "aabbxA \n_1";
    std::string t;
    size_t n = rng() % 11;
    // The - 1 leaves out the literal's closing NUL.
    for (size_t i = 0; i < n; ++i) t += bytes[rng() % (sizeof bytes - 1)];
    return t;
}

// The seed is fixed, so each run tries the same patterns. For refused ones the message has to
// agree as well, which means both parsers must stop at the same first error.
TEST(NfaModel, RandomPatternsAgreeOnParsing) {
    std::mt19937 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::string p = random_pattern(rng);
        std::string want;
        bool model_ok = model::parse(p.c_str(), &want) != nullptr;
        int rc = 0;
        std::string got = compile_message(p, &rc);
        ASSERT_EQ(rc == 0, model_ok) << p;
        if (!model_ok) {
            ASSERT_EQ(got, want) << p;
        }
    }
}

TEST(NfaModel, RandomSearchesAgreeOnEverything) {
    std::mt19937 rng(7);
    int searched = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string p = random_pattern(rng);
        std::string err;
        if (!model::parse(p.c_str(), &err)) continue;
        for (int j = 0; j < 4; ++j) {
            std::string t = random_text(rng);
            // Gives offsets from 0 to one past the text's length, so the try at the very end and
            // the search with nothing to try both occur.
            size_t off = rng() % (t.size() + 2);
            // The first budget is what an ordinary search gets. The two small ones, below 40 and
            // below 200, make searches run out at many different points, where library and model
            // must still agree on the steps, the flag and the captures.
            int64_t budgets[] = {int64_t(8 * t.size() + 1000000), int64_t(rng() % 40), int64_t(rng() % 200)};
            for (int64_t b : budgets) {
                expect_same(p, t, off, b, true);
                expect_same(p, t, off, b, false);
                if (HasFatalFailure()) return;
            }
            ++searched;
        }
    }
    // Guards against a test that checks almost nothing: of at most 24000 pairs, more than 10000
    // must get past the parser.
    EXPECT_GT(searched, 10000);
}

// Both texts are 3000 bytes long, more than the 2048 levels a repeat may nest, so the patterns
// meet the repeat limit, the full capture log and the undoing of captures together. The budgets of
// 20000 and 3000 add searches that can run out of steps deep inside the nesting.
TEST(NfaModel, DeepRepeatsAgree) {
    const std::string as(3000, 'a');
    const std::string abs = repeat("ab", 1500);
    const char *patterns[] = {"(a*)*", "(a?)*", "((a)*)*", "(?:(a)|b)*", "(a|b)*c", "(?:a?){3000}",
                              "a{0,3000}b?", "(a+)+b", "((a)|(b))*", "(?:(a)(b)?)*?$", "(a{1,3})*",
                              "(?:a|ab)*b", "((?:a)*?b)*", "(\\w)*\\b"};
    for (const char *p : patterns) {
        for (const std::string *t : {&as, &abs}) {
            expect_same(p, *t, 0, int64_t(8 * t->size() + 1000000), true);
            expect_same(p, *t, 1, 20000, true);
            expect_same(p, *t, 0, 3000, false);
        }
    }
}

// ---- Allocation failures -------------------------------------------------------------------

TEST(NfaSearch, AllocationFailuresGiveMinusOneAndLeakNothing) {
    int rc = 0;
    size_t s, e;
    rx_caps caps;
    // Without a failure the search finds 'abcc' at 1..5 and gives 1. With one, the pattern cannot
    // be built, and that must come out as -1 and not as "no match".
    long points = allocfail::sweep(
        [&] { rc = rx_nfa_find_caps("(a|b)+c{2}|\\d", "xabcc", 5, 0, &s, &e, &caps); },
        [&](bool injected) { EXPECT_EQ(rc, injected ? -1 : 1); });
    EXPECT_GT(points, 5);
    // The evaluator itself allocates nothing.
    EXPECT_EQ(allocfail::count_allocations([&] { rx_nfa_find("(a)*b", "aab", 3, 0, &s, &e); }),
              allocfail::count_allocations([&] { rx_nfa_compile_ok("(a)*b", nullptr, 0); }));
}

// ---- Hostile input on a small stack: parse, search and validation -----------------------------------------------------

constexpr size_t kSmallStack = size_t{1} << 20;

// Has the signature pthread_create asks for. The argument points at the caller's function object,
// which stays alive because run_on_small_stack joins the thread before it returns.
void *call_function(void *arg) {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
}

// Runs fn on a thread whose 1 MiB stack is fresh memory above a guard page,
// painted beforehand, and returns how many bytes of it were touched (the
// thread's own descriptor and static TLS, which glibc keeps at the top of a
// caller-provided stack, included).
size_t run_on_small_stack(const std::function<void()> &fn) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Maps one page more than the stack needs; the lowest one becomes the guard. A stack handed in
    // through pthread_attr_setstack gets no guard page from the library, and without one an
    // overflow could write into other memory unnoticed.
    void *mem = mmap(nullptr, kSmallStack + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        ADD_FAILURE() << "mmap failed";
        return 0;
    }
    EXPECT_EQ(mprotect(mem, page, PROT_NONE), 0);
    auto *lo = static_cast<unsigned char *>(mem) + page;
    // Painting starts above the guard page, which can no longer be written, and has to come before
    // the thread starts.
    std::memset(lo, 0xa5, kSmallStack);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Expects the lowest address of the stack, not its top.
    pthread_attr_setstack(&attr, lo, kSmallStack);
    pthread_t th;
    int rc = pthread_create(&th, &attr, call_function, const_cast<std::function<void()> *>(&fn));
    pthread_attr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    if (rc == 0) pthread_join(th, nullptr);
    // Stacks grow downwards here, so the first changed byte from the bottom marks the deepest
    // write. Space that was reserved but not written, or written with 0xa5, is not counted. The
    // scan has to follow the join and come before the unmapping.
    size_t untouched = 0;
    while (untouched < kSmallStack && lo[untouched] == 0xa5) ++untouched;
    munmap(mem, kSmallStack + page);
    return kSmallStack - untouched;
}

struct Hostile {
    const char *name;
    std::string pattern;
    std::string text;
    const char *refusal;  // expected compile message, null when accepted
    const char *verdict;  // expected validation message, empty when valid
};

struct HostileResult {
    int compile_rc = 0;
    std::string message;
    Outcome found;
    int validate_rc = 0;
    std::string verdict;
};

// Makes the compile check, the search and the validation on the calling thread, so that their
// stack use is measured together. The buffer serves twice, so the first message is copied out
// before validation writes its own.
HostileResult run_hostile(const Hostile &h) {
    HostileResult r;
    char buf[256];
    r.compile_rc = rx_nfa_compile_ok(h.pattern.c_str(), buf, sizeof buf);
    r.message = buf;
    r.found = find_caps(h.pattern, h.text);
    r.validate_rc = rx_validate_pattern(h.pattern.c_str(), buf, sizeof buf);
    r.verdict = buf;
    return r;
}

// The system engine refuses what it cannot compile safely; validation
// reports its words.
const char *const kTooLarge = "pattern too large for the system engine (its compile would need more than 80 MiB)";
// Expected from the compile check and from validation alike, so both must word this refusal the
// same way.
const char *const kTooDeep = "groups are nested too deeply (the limit is 250 levels)";

// Both this file's stack test and ExpectedResults read these rows, the second looking them up by
// name.
std::vector<Hostile> hostile_inputs() {
    std::string alternatives;
    for (int i = 0; i < 100000; ++i) {
        char word[16];
        // The five padded digits make each word 6 bytes long, which is why the last alternative
        // must match with end 6. With the bar and the closing NUL a word takes 8 of the 16 bytes.
        std::snprintf(word, sizeof word, "%sw%05d", i ? "|" : "", i);
        alternatives += word;
    }
    const std::string literals = repeat("abcdefgh", 131072);  // 1 MiB
    const std::string deepest = repeat("(", RX_MAX_GROUP_NESTING) + "a" + repeat(")*", RX_MAX_GROUP_NESTING);
    std::string alternations = "a";
    // Grows from the inside out: '(x|ay)*', then '(x|(x|ay)*y)*', until 250 groups are open at
    // once, the most the parser accepts.
    for (int i = 0; i < RX_MAX_GROUP_NESTING; ++i) alternations = "(x|" + alternations + "y)*";
    const std::string as(100 * 1024, 'a');
    return {
        {"1 MiB of literals", literals, literals + "x", nullptr, kTooLarge},
        {"1 MiB of literals, no match", literals, std::string(4096, 'a'), nullptr, kTooLarge},
        {"100000 alternatives", alternatives, "w99999", nullptr, kTooLarge},
        {"100000 alternatives, no match", alternatives, "zzz", nullptr, kTooLarge},
        {"100000 nested groups", repeat("(", 100000) + "a" + repeat(")", 100000), "a",
         kTooDeep, kTooDeep},
        {"100000 open groups", repeat("(?:", 100000), "a", kTooDeep, kTooDeep},
        {"250 nested repeated groups", deepest, as, nullptr, kTooLarge},
        {"250 nested alternations", alternations, repeat("ay", 2000), nullptr, ""},
        {"2048-deep repeat of a group", "(a)*", std::string(3000, 'a'), nullptr, ""},
        {"(a*)* on 100 KiB", "(a*)*", as, nullptr, ""},
        {"(a?)* on 100 KiB", "(a?)*", as, nullptr, ""},
        {"(a*)*b on 100 KiB", "(a*)*b", as, nullptr, ""},
        {"((a)|b?)*$ on 100 KiB", "((a)|b?)*$", as, nullptr, ""},
    };
}

TEST(NfaHostile, HugeAndDeepPatternsOnA1MiBStack) {
    for (const Hostile &h : hostile_inputs()) {
        HostileResult got;
        // The thread fills got through the reference and has been joined when this returns, so
        // reading it afterwards needs no lock.
        size_t used = run_on_small_stack([&] { got = run_hostile(h); });
        std::printf("[ stack    ] %-32s %4zu KiB of 1024\n", h.name, (used + 1023) / 1024);
        EXPECT_EQ(got.validate_rc, h.verdict[0] != '\0' ? -1 : 0) << h.name;
        EXPECT_EQ(got.verdict, h.verdict) << h.name;
        // Half of the stack must stay unused, so a deeper frame in the parser or the matcher fails
        // here well before it would overflow.
        EXPECT_LT(used, kSmallStack / 2) << h.name;
        if (h.refusal != nullptr) {
            EXPECT_EQ(got.compile_rc, -1) << h.name;
            EXPECT_EQ(got.message, h.refusal) << h.name;
            EXPECT_EQ(got.found.rc, -1) << h.name;
            continue;
        }
        EXPECT_EQ(got.compile_rc, 0) << h.name << ": " << got.message;
        // Short enough for the model's recursion on the main stack: compare.
        if (h.pattern.size() < 4096) {
            // The budget has to be worked out just as an ordinary search does it, 8 steps a byte
            // and 1000000 on top, or the two would be cut off at different points.
            SearchRun want = run_model(h.pattern, h.text, 0, int64_t(8 * h.text.size() + 1000000), true);
            EXPECT_EQ(got.found.rc, want.rc) << h.name;
            EXPECT_EQ(got.found.end, want.e) << h.name;
            EXPECT_EQ(std::memcmp(&got.found.caps, &want.caps, sizeof want.caps), 0) << h.name;
        }
    }
}

TEST(NfaHostile, ExpectedResults) {
    const std::vector<Hostile> inputs = hostile_inputs();
    // A name that is not in the list fails the test and gives an empty Outcome, so a renamed row
    // does not pass unseen.
    auto result_of = [&](const char *name) {
        for (const Hostile &h : inputs)
            if (std::strcmp(h.name, name) == 0) return find_caps(h.pattern, h.text);
        ADD_FAILURE() << name;
        return Outcome{};
    };
    Outcome o = result_of("1 MiB of literals");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.start, 0u);
    EXPECT_EQ(o.end, size_t{1} << 20);
    EXPECT_EQ(result_of("1 MiB of literals, no match").rc, -1);  // a million links per position
    o = result_of("100000 alternatives");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 6u);
    // One position costs 99999 links between the alternatives and, for each of the 100000 words, 5
    // links and one failed literal: 699999 steps. The budget for 'zzz' is 1000024, so it runs out
    // during the second position, and the answer is -1 although no word is there.
    EXPECT_EQ(result_of("100000 alternatives, no match").rc, -1);
    o = result_of("2048-deep repeat of a group");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 2048u);
    expect_groups(o.caps, {{1, 2047, 2048}}, "(a)*");
    o = result_of("(a*)* on 100 KiB");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 0u);
    expect_groups(o.caps, {}, "(a*)*");
    o = result_of("(a?)* on 100 KiB");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.end, 2047u);
    expect_groups(o.caps, {{1, 2047, 2047}}, "(a?)*");  // logged past the full log
    EXPECT_EQ(result_of("(a*)*b on 100 KiB").rc, -1);
}

// ---- Memory of the syntax tree -------------------------------------------------------

const char *const kTreeTooLarge =
    "pattern too large for the backtracking matcher (its syntax tree would need more than 40 MiB)";

// Lowers the calling thread's tree budget for one scope.
struct TreeBudgetScope {
    // The destructor sets 0, which stands for the real limit, and not the budget that held before.
    // Scopes must therefore not be nested: the end of an inner one would lift the limit of the
    // outer one.
    explicit TreeBudgetScope(size_t bytes) { rx::set_thread_tree_budget(bytes); }
    ~TreeBudgetScope() { rx::set_thread_tree_budget(0); }
};

// What each tree takes, counted as the header prices it: 24 bytes a node,
// 56 a class (its members behind it), 8 a list slot with lists of 4, 8,
// 16... slots. Each pattern fits a budget of exactly its size and is
// refused, as a whole at offset 0, one byte below.
TEST(NfaTreeBudget, CountsEveryNodeAndListSlot) {
    constexpr size_t kNode = 24, kClass = 56, kSlot = 8;
    // Two sums: 'abcde' is 5 literals at 24, a list node at 24 and 8 slots at 8, 208 bytes in all.
    // 'a|' is the literal's 24, 48 for the empty branch, 24 for the alternation and 32 for its 4
    // slots, 128 in all.
    const struct {
        const char *pattern;
        size_t bytes;
    } cases[] = {
        {"", 2 * kNode},          // the empty node: a repeat and its literal
        {"a", kNode},
        {"abc", 3 * kNode + kNode + 4 * kSlot},
        {"abcde", 5 * kNode + kNode + 8 * kSlot},  // the list grew from 4 to 8 slots
        {"a|b", 2 * kNode + kNode + 4 * kSlot},
        {"(a)*?", 3 * kNode},     // literal, group, repeat
        {"(?:a)", kNode},         // a non-capturing group leaves no node
        {"[a-z]\\d\\b.", 2 * kClass + 2 * kNode + kNode + 4 * kSlot},
        {"a|", kNode + 2 * kNode + kNode + 4 * kSlot},
    };
    for (const auto &c : cases) {
        char msg[256];
        // Starts at a value no check expects, so the 0 compared below has to come from the
        // library.
        size_t at = 99;
        {
            TreeBudgetScope scope(c.bytes);
            EXPECT_EQ(rx::nfa_check_at(c.pattern, msg, sizeof msg, &at), rx::Verdict::ok) << c.pattern << ": " << msg;
        }
        TreeBudgetScope scope(c.bytes - 1);
        EXPECT_EQ(rx::nfa_check_at(c.pattern, msg, sizeof msg, &at), rx::Verdict::refused) << c.pattern;
        EXPECT_STREQ(msg, kTreeTooLarge) << c.pattern;
        EXPECT_EQ(at, 0u) << c.pattern;
    }
}

// The first error ends the parse: a syntax error met before the budget runs
// out is the one reported.
TEST(NfaTreeBudget, AnEarlierSyntaxErrorComesFirst) {
    // 'a*' takes 48 bytes, so the '+' after it is reached well within 200. In the second pattern
    // the 16 literals alone would need 384, and the budget ends the parse before '*+' is read.
    TreeBudgetScope scope(200);
    int rc = 0;
    EXPECT_EQ(compile_message("a*+bbbbbbbbbbbbbbbb", &rc), "unexpected '+'");
    EXPECT_EQ(compile_message("bbbbbbbbbbbbbbbb*+", &rc), kTreeTooLarge);
}

// Under the real limit: a 1 MiB literal (32 MiB of tree) is read, 1.2 MiB is
// refused by every reader of the dialect alike, and a search of it fails.
TEST(NfaTreeBudget, TheRealLimit) {
    // 1048576 literals at 24 bytes are 24 MiB and their full list of as many slots is 8 MiB, 32 in
    // all.
    const std::string fits = repeat("abcdefgh", 131072);
    // 1258296 literals take about 28.8 MiB, and their list has had to double to 2097152 slots, 16
    // MiB. The sum of about 44.8 MiB is over the limit, more because of the doubling than because
    // of the added literals.
    const std::string over = repeat("abcdefgh", 157287);
    int rc = 0;
    EXPECT_EQ(compile_message(fits, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(compile_message(over, &rc), kTreeTooLarge);
    EXPECT_EQ(rc, -1);
    Outcome o = find_caps(over, over);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.start, SIZE_MAX);
    const std::string check = rx_check(over.c_str());
    EXPECT_NE(check.find(std::string("\"backtracking\":{\"ok\":false,\"message\":\"") + kTreeTooLarge +
                         "\",\"offset\":0}"),
              std::string::npos)
        << check.substr(0, 400);
    EXPECT_EQ(std::string(rx_explain(over.c_str())),
              std::string("{\"ok\":false,\"message\":\"") + kTreeTooLarge + "\",\"offset\":0}");
}

// ---- A step budget shared by many searches --------------------------------------------

struct BudgetedOutcome {
    Outcome found;
    // Goes in as the steps the search may spend and comes back as what it left.
    int64_t left = 0;
};

BudgetedOutcome find_with_budget(const std::string &pattern, const std::string &text, size_t offset,
                                 int64_t budget) {
    BudgetedOutcome b;
    b.left = budget;
    b.found.start = b.found.end = SIZE_MAX;
    b.found.rc = rx_nfa_find_caps_budget(pattern.c_str(), text.data(), text.size(), offset, &b.found.start,
                                         &b.found.end, &b.found.caps, &b.left);
    return b;
}

// With a search's own budget it answers as rx_nfa_find_caps, and gives back
// what the search left.
TEST(NfaSharedBudget, WithTheSearchsOwnBudgetItIsRxNfaFindCaps) {
    const struct {
        const char *pattern;
        std::string text;
        size_t offset;
    } cases[] = {
        {"(a)|(b)", "xxb", 0},   {"b", "abc", 2},          {"^a", "ba", 0},
        {"a*", std::string(3000, 'a'), 0},                 {"a*b", std::string(3000, 'a') + "b", 0},
        {"(x?)*y", "xxxy", 1},   {"x*", "abc", 4},          {"(a", "a", 0},
    };
    for (const auto &c : cases) {
        const int64_t own = RX_NFA_STEPS_PER_BYTE * int64_t(c.text.size()) + RX_NFA_BASE_STEPS;
        Outcome want = find_caps(c.pattern, c.text, c.offset);
        // Has to be read before the next search, which overwrites the thread's state.
        const int64_t want_left = rx::nfa_thread_state().steps_left;
        BudgetedOutcome got = find_with_budget(c.pattern, c.text, c.offset, own);
        EXPECT_EQ(got.found.rc, want.rc) << c.pattern;
        EXPECT_EQ(got.found.start, want.start) << c.pattern;
        EXPECT_EQ(got.found.end, want.end) << c.pattern;
        // A comparison of whole records works because both started out zeroed, which also covers
        // the offsets left by undone captures.
        EXPECT_EQ(std::memcmp(&got.found.caps, &want.caps, sizeof want.caps), 0) << c.pattern;
        // A pattern that does not parse leaves the budget as it was.
        EXPECT_EQ(got.left, std::string(c.pattern) == "(a" ? own : want_left) << c.pattern;
    }
}

// One budget over a listing: each search spends from what the last one
// left, and the listing ends once it is spent, however many matches remain.
TEST(NfaSharedBudget, OneBudgetAcrossSearches) {
    const std::string text(100, 'a');
    // 'a' costs one step per position tried: 100 searches of one step each.
    int64_t left = 60;
    // A match of 'a' is one byte long, so from moves on by one each time and the loop cannot stand
    // still. After 60 matches left is 0, and the 61st search answers -1 with 40 bytes still to go.
    size_t from = 0, found = 0;
    for (;;) {
        size_t s = SIZE_MAX, e = SIZE_MAX;
        int rc = rx_nfa_find_caps_budget("a", text.data(), text.size(), from, &s, &e, nullptr, &left);
        if (rc != 1) {
            EXPECT_EQ(rc, -1);
            break;
        }
        EXPECT_EQ(s, from);
        ++found;
        from = e;
    }
    EXPECT_EQ(found, 60u);
    EXPECT_EQ(left, 0);
}

TEST(NfaSharedBudget, EdgesOfTheBudget) {
    size_t s = 7, e = 7;
    // Without a budget to draw on the search is refused and the out-parameters stay as they were.
    EXPECT_EQ(rx_nfa_find_caps_budget("a", "a", 1, 0, &s, &e, nullptr, nullptr), -1);
    EXPECT_EQ(s, 7u);
    for (int64_t none : {int64_t{0}, int64_t{-5}}) {
        int64_t left = none;
        EXPECT_EQ(rx_nfa_find_caps_budget("a", "a", 1, 0, &s, &e, nullptr, &left), -1);
        // A negative budget is treated as spent and comes back as 0, so a caller does not carry a
        // debt into the next search.
        EXPECT_EQ(left, 0);
        EXPECT_EQ(s, 7u);
    }
    // Nothing to try: no step taken.
    int64_t left = 5;
    EXPECT_EQ(rx_nfa_find_caps_budget("a", "a", 1, 2, &s, &e, nullptr, &left), 0);
    EXPECT_EQ(left, 5);
    // The repeat limit, not the budget, can end a search too.
    const std::string as(3000, 'a');
    left = 1000000;
    EXPECT_EQ(rx_nfa_find_caps_budget("a*b", as.data(), as.size(), 0, &s, &e, nullptr, &left), -1);
    // The search must stop at the first cut-off. Each start before 952 has more than 2048 bytes
    // 'a' ahead and would cost over 4000 steps, about 3.8 million together, so going on would have
    // used up the 1000000.
    EXPECT_GT(left, 0);
}

}  // namespace
