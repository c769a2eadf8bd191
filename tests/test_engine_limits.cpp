// The system engine's guards: what the C library's regex engine cannot survive
// is refused before it compiles, with a clear message, and everything accepted
// compiles and searches on a small thread stack.
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine_grid.h"
#include "rx_match_posix_ere.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"
#include "tallowin_regex.h"

namespace {

constexpr size_t kSmallStack = 256 * 1024;

// Runs work() on a thread whose stack is only kSmallStack bytes.
void run_on_small_stack(const std::function<void()> &work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()> *>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

const char *const kMemory = "pattern too large for the system engine (its compile would need more than 80 MiB)";
const char *const kChain = "too many parts that can match the empty string in a row for the system engine";
const char *const kSearch = "pattern too costly for the system engine to search (counted repeats or length)";
const char *const kLoop =
    "too many copies made by a counted repeat inside a loop (the limit is 16) for the system engine";
const char *const kGrowing =
    "too many copies of a part that can grow without bound (the limit is 16) for the system engine";
const char *const kGroupWidth =
    "too many parts active at once for the system engine to place the groups (the limit is 512)";
const char *const kClosure = "pattern too costly for the system engine to compile (anchors and loops among parts "
                             "that can match the empty string)";
const char *const kAutomaton =
    "pattern too costly for the system engine to search (after a loop, its automaton could outgrow 64 MiB)";
const char *const kAnchors = "too many anchors among parts that can match the empty string for the system engine";
const char *const kBackref = "back-references are not supported";
const char *const kDouble = "a quantifier may not follow another quantifier";
const char *const kNesting = "groups are nested too deeply (the limit is 250 levels)";

struct Verdict {
    std::string pattern;
    const char *why;  // null: accepted
};

// The compile check accepts each pattern, or refuses it with exactly its message.
template <size_t N>
void expect_verdicts(const Verdict (&cases)[N]) {
    for (const auto &c : cases) {
        char buf[256];
        int rc = rx_engine_compile_ok(c.pattern.c_str(), buf, sizeof buf);
        std::string shown = c.pattern.size() > 60 ? c.pattern.substr(0, 60) + "..." : c.pattern;
        if (c.why == nullptr) {
            EXPECT_EQ(rc, 0) << shown << ": " << buf;
        } else {
            EXPECT_EQ(rc, -1) << shown;
            EXPECT_STREQ(buf, c.why) << shown;
        }
    }
}

std::string many(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(EngineGuards, VerdictsOnTheEdges) {
    const Verdict cases[] = {
        // Everyday patterns.
        {"\\d{1,3}(\\.\\d{1,3}){3}", nullptr},
        {"[a-z]{2,64}", nullptr},
        {"x{1000}", nullptr},
        {"x{20000}", nullptr},
        // Each state the search builds costs an allocation, and the engine's
        // state table is sized by the pattern's length, not by the states:
        // called at match starts only, the engine builds them once (about
        // 0.33 s over 1 MiB of back-to-back matches of 'x{32767}').
        {"x{32767}", nullptr},
        {"(\\w+\\s?)+", nullptr},
        {"(\\w+\\s?){1,4}", nullptr},
        {"(\\w+\\s?){1,10}", nullptr},
        {"(\\w+\\s?){1,16}", nullptr},
        {"(\\w+\\s?){1,17}", kGrowing},
        {"^\\d{4}-\\d{2}-\\d{2}$", nullptr},
        {"([a-z]{2,10} )*", nullptr},
        // Counted repeats: the closures of 'x{1,n}' grow as n^2.
        {"[a-z]{1,1800}", nullptr},
        {"[a-z]{1,2048}", nullptr},
        {"^[A-Za-z_]{2,1973}$", nullptr},  // generation's, from "ab" and "a" with 1972 "b"
        {"^[A-Za-z_]{2,2900}$", nullptr},
        {"[a-z]{1,4096}", kMemory},
        // Nested counts multiply; optional copies make the search build a
        // state per position, each as large as the copies.
        // With groups, every byte of every match is walked again over the
        // nodes active there: '(a{0,30}){0,30}' (901 of them) 5 s per MiB.
        {"(a{0,7}){0,7}", nullptr},
        {"(a{0,20}){0,20}", nullptr},
        {"(a{0,30}){0,30}", kGroupWidth},
        {"^(a{0,30}){0,30}$", nullptr},  // anchored: one window per text
        {"(a{0,100}){0,100}", kMemory},
        {"(a{100}){100}", nullptr},
        {"(a{255}){255}", kSearch},
        {"((a{255}){255}){255}", kMemory},
        // Copies that can grow without bound.
        {"(a+){4}", nullptr},
        {"(a+){5}", nullptr},
        {"(a+){16}", nullptr},  // 0.95 s over a 1 MiB match, asked for the groups
        {"(a+){17}", kGrowing},
        {"(a+){2,}", nullptr},
        {"X(.?){8,}Y", nullptr},
        {"(a{1,100})*", kLoop},
        {"(a{2,3}){3,}", nullptr},
        {"(a{2,3}){5,}", kLoop},
        // Empty-matching runs recurse in the compiler: 800 empty groups
        // are 1,600 nodes in a row.
        {many("()", 800), nullptr},
        {many("()", 801), kChain},
        {"^a{0,1599}", nullptr},
        {"^a{0,1600}", kChain},
        {"a{0,1601}", nullptr},  // nothing leads into the optional copies: no deep recursion
        {"(){32767}", kChain},
        // Long alternations: in a group, every alternative is a level.
        {many("abc|", 1999) + "abc", nullptr},
        {many("abc|", 2999) + "abc", kMemory},
        // (And a group of that many alternatives sorts them all out again in
        // every window: refused for that first.)
        {"(" + many("abc|", 1599) + "abc)", kGroupWidth},
        {"(" + many("abc|", 1600) + "abc)", kChain},
        // What the engine never survives.
        {"(|)(\\1\\1)*", kBackref},
        {"()\\1{,2}+", kBackref},
        {"a" + std::string(16, '+'), kDouble},
        {"a{32767}{32767}", kDouble},
        {"(){200}{200}", kDouble},
        {std::string(251, '(') + std::string(251, ')'), kNesting},
        // Errors the engine reports itself are left to it.
        {"a{1,2", "Unmatched \\{"},
        {"a{40000}", "Regular expression too big"},
        {"(*a)", "Invalid preceding regular expression"},
        {"^*", "Invalid preceding regular expression"},
    };
    expect_verdicts(cases);
}

// Behind every anchor the compiler copies the run of empty-matching parts
// that follows, and walks those copies again and again; inside a loop over an
// operand that can match the empty string it does so once per node of the
// cycle. A 57-byte pattern of that kind took 0.4 s to compile, 320 empty
// alternatives behind '^$' in a loop 90 s, 80 behind '\b' over 100 s.
TEST(EngineGuards, AnchorsAmongEmptyMatchesAreBounded) {
    const Verdict cases[] = {
        {"(\\b(" + std::string(9, '|') + "))*", nullptr},
        {"(\\b(" + std::string(20, '|') + "))*", kAnchors},
        {"((((((^$(" + std::string(40, '|') + "))))))*)", kAnchors},
        {"(^$(" + std::string(320, '|') + "))*", kAnchors},
        {"(\\b(" + std::string(80, '|') + "))*", kAnchors},
        {"((\\b(" + std::string(20, '|') + "))?)*", kAnchors},
        {many("\\b()", 15), nullptr},
        {many("\\b()", 16), kAnchors},
        {many("\\b(" + std::string(100, '|') + ")", 2), nullptr},
        {many("\\b(" + std::string(100, '|') + ")", 3), kClosure},  // 0.14 to 0.24 s
        {many("\\b(" + std::string(100, '|') + ")", 10), kAnchors},
        {many("\\<(" + std::string(25, '|') + ")", 20), kAnchors},
        // Everyday anchors: runs of a few empty matches.
        {"(\\b\\w+\\b\\s*)+", nullptr},
        {"(?m)^(\\s*#.*|\\s*)$", nullptr},
        {"((^|,)\\s*\"[^\"]*\"\\s*)*", nullptr},
        {"^(\\s*|\\b)*$", nullptr},
        {"(\\b(" + many("w|", 80) + "w))*", nullptr},
    };
    expect_verdicts(cases);
}

// The compiler keeps a node's closure only when the walk below it never met
// a node still being worked on, so from every node that reaches a loop over
// an empty-matching part it walks every epsilon path again, and behind an
// anchor it copies what follows, each loop unrolled once. Each refused
// pattern took at least 0.1 s to compile (the figures are the C library
// 2.36's); the accepted ones at most 62 ms.
TEST(EngineGuards, CompileWorkAmongEmptyMatchesIsBounded) {
    const Verdict cases[] = {
        {"x" + many("(a*)*\\b", 4), nullptr},                // 1 ms
        {"x" + many("(a*)*\\b", 12), kClosure},              // 17.7 s
        {"x(()|){12}(a*)*", nullptr},                         // 22 ms
        {"x(()|){16}(a*)*", kClosure},                        // 0.3 to 0.57 s
        {"(()|){24}(a*)*", kClosure},                         // 87 s
        {"x(a?|\\b){10}", kClosure},                         // 0.3 s
        {"(\\b|^|$)*", kClosure},                             // 0.53 s
        {"((^|$|\\<|\\>))*", kClosure},                      // 0.55 s
        {"x(a*|b*){16}(c*)*", kClosure},                      // 0.3 s
        {"x^" + many("(a*)*", 12), nullptr},                  // 25 ms
        {"x^" + many("(a*)*", 20), kClosure},                 // 3.7 s
        {"x" + many("(\\b)*", 6), nullptr},                   // 23 ms
        {"x" + many("(\\b)*", 8), kClosure},                  // 0.2 to 0.35 s
        {"x\\<(){0,30}(|a)?()+\\<(){0,30}(|a)?", kClosure},  // 0.11 s
        {"^a{0,1599}", nullptr},                              // 45 to 62 ms
        {"x((\\b|^)\\w*(\\b|$)\\s*)*", kAnchors},            // over 20 s
        // Everyday anchors and loops.
        {"(\\b\\w+\\b\\s*)+", nullptr},
        {"^(\\s*|\\b)*$", nullptr},
        {"(\\w*\\s*)+", nullptr},
        {"((^|,)\\s*\"[^\"]*\"\\s*)*", nullptr},
    };
    expect_verdicts(cases);
}

// After an unbounded loop, a position whose class meets an earlier one's
// without being the same doubles the automaton's states: over one 1 MiB
// match of '^[ab]*a[ab]{n}x', n = 13 took 0.40 s and 36 MiB, n = 14 1.1 s
// and 72 MiB, n = 16 12.7 s and 287 MiB.
TEST(EngineGuards, AutomatonBehindALoopIsBounded) {
    const Verdict cases[] = {
        {"^[ab]*a[ab]{13}x", nullptr},
        {"^[ab]*a[ab]{14}x", kAutomaton},
        {"[ab]*a[ab]{20}", kAutomaton},
        {"(a|b)*a(a|b){13}", nullptr},
        {"(a|b)*a(a|b){14}", kAutomaton},
        {"(?i)[a-z]*A[ab]{14}", kAutomaton},
        {".*a.{14}", kAutomaton},
        {".*\\d\\w{20}", kAutomaton},
        // Equal or disjoint classes, or no loop before: a state per offset.
        {".*\\d{4}-\\d{2}-\\d{2}", nullptr},
        {".*[ab]{40}", nullptr},
        {"a[ab]{30}", nullptr},
        {"^[A-Za-z_]{2,1973}$", nullptr},
        // A range of counts is a loop for what follows it.
        {"[ab]{0,50}a[ab]{12}x\\b", nullptr},
        {"[ab]{0,50}a[ab]{14}x", kAutomaton},
        {"(a|b){2,9}a(a|b){14}", kAutomaton},
        {"[ab]{3}a[ab]{20}", nullptr},
    };
    expect_verdicts(cases);
}

// Asked for the groups, the engine walks every match window again over the
// nodes active at each byte: over 1 MiB, '(x{1,1000})' took 6 s,
// '(a|b){0,1000}' 11 s, 1,000 alternatives of 3 bytes in a group 150 s. An
// anchored pattern makes one window per text.
TEST(EngineGuards, GroupsArePlacedWithinBudget) {
    std::string alternatives;
    for (int i = 0; i < 1000; ++i) alternatives += (i ? "|" : "") + std::to_string(100 + i);
    const Verdict cases[] = {
        {"(x{1,512})", nullptr},
        {"(x{1,513})", kGroupWidth},
        {"x{1,1000}", nullptr},  // no groups to place
        {"^(x{1,1000})$", nullptr},
        {"(a|b){0,255}", nullptr},
        {"(a|b){0,256}", kGroupWidth},
        {"(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u|v|w|x|y|z)", nullptr},
        {"(" + alternatives + ")", kGroupWidth},
        {"^(" + alternatives + ")$", nullptr},
        {"(a?){100}", nullptr},
        {"(\\w+)@(\\w+)\\.com", nullptr},
        {"(?m)^(\\s*#.*|\\s*)$", nullptr},
    };
    expect_verdicts(cases);
}

// Inside an interval the engine takes '\,' for the comma and '\0' for the
// digit 0, so these counts are judged as the plain ones: read as anything
// else, '(a{1\,100}){1\,100}' slipped through and searched 2 KiB for 10 s.
TEST(EngineGuards, EscapedCommasAndZerosCountInIntervals) {
    const std::pair<const char *, const char *> same[] = {
        {"(a{1\\,100}){1\\,100}", "(a{1,100}){1,100}"},
        {"((a{1\\,30}){1\\,30}){1\\,30}", "((a{1,30}){1,30}){1,30}"},
        {"x{1\\,32767}", "x{1,32767}"},
        {"((a{1,10}){1\\,10}'){1110}", "((a{1,10}){1,10}'){1110}"},
        {"a{,3\\0\\0\\0\\0}", "a{,30000}"},
        {"a{1\\,10}", "a{1,10}"},
        {"a{1\\0}", "a{10}"},
        {"a{\\,2}", "a{,2}"},
        {"a{1\\,}", "a{1,}"},
        {"a{1\\,40000}", "a{1,40000}"},
        {"a{3\\,1}", "a{3,1}"},
        {"a{1,2\\,3}", "a{1,2,3}"},
    };
    const std::string text(40, 'a');
    for (const auto &c : same) {
        char escaped[256], plain[256];
        int rc = rx_engine_compile_ok(c.first, escaped, sizeof escaped);
        EXPECT_EQ(rc, rx_engine_compile_ok(c.second, plain, sizeof plain)) << c.first;
        EXPECT_STREQ(escaped, plain) << c.first;
        if (rc != 0) continue;
        size_t s1 = 0, e1 = 0, s2 = 1, e2 = 1;
        EXPECT_EQ(rx_engine_find_caps(c.first, text.c_str(), text.size(), 0, &s1, &e1, nullptr), 1) << c.first;
        EXPECT_EQ(rx_engine_find_caps(c.second, text.c_str(), text.size(), 0, &s2, &e2, nullptr), 1) << c.second;
        EXPECT_TRUE(s1 == s2 && e1 == e2) << c.first;
    }
    // An escaped closing brace or digit other than 0 is no part of a count;
    // the dialect keeps a '?' after a count it does not read as one.
    char buf[256];
    EXPECT_EQ(rx_engine_compile_ok("(a){1\\,10}?", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, kDouble);
    EXPECT_EQ(rx_engine_compile_ok("a{1\\}", buf, sizeof buf), -1);
    EXPECT_EQ(rx_engine_compile_ok("a{\\5}", buf, sizeof buf), -1);
}

// Asked for the whole match alone, the engine gets anchors wrong where they
// meet groups (in the copies that '+' and counts make, and '$' before a final
// line feed), and finds matches that asked for the groups it does not. Every
// listing, with or without capture sets, must find the same matches, so that
// the test report and the replacement always agree on them.
TEST(EngineGuards, MatchesDoNotDependOnWhetherGroupsAreWanted) {
    const std::pair<const char *, const char *> cases[] = {
        {"((\\<.)*\\W){0,2}", "aebd$p"},
        {"(\\<.)+\\W", "a a aa a"},
        {"(^\\w+ ?)+", "one two three"},
        {"(?m)(^a\n?)+", "aa\na"},
        {"((^.)*$){0,2}", "aebd$p"},
        {"(\\<.\\W){0,2}", "aebd$p"},
        {"$(.*)\\W*", "a?i)\n"},
        {"(.*)$\\W*", "a?i)\n"},
    };
    auto spans = [](const char *pattern, const char *text, bool with_caps) {
        int *s = nullptr, *e = nullptr, n = 0;
        char **t = nullptr;
        rx_caps *caps = nullptr;
        int rc = with_caps ? rx_match_all_caps(pattern, text, &s, &e, &t, &n, &caps)
                           : rx_match_all(pattern, text, &s, &e, &t, &n);
        std::string out = std::to_string(rc) + ":";
        for (int i = 0; i < n; ++i) {
            out += " " + std::to_string(s[i]) + "-" + std::to_string(e[i]);
            std::free(t[i]);
        }
        std::free(s);
        std::free(e);
        std::free(t);
        std::free(caps);
        return out;
    };
    for (const auto &c : cases) {
        EXPECT_EQ(spans(c.first, c.second, true), spans(c.first, c.second, false)) << c.first;
        size_t s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        rx_caps caps;
        int with = rx_engine_find_caps(c.first, c.second, std::strlen(c.second), 0, &s1, &e1, &caps);
        int without = rx_engine_find_caps(c.first, c.second, std::strlen(c.second), 0, &s2, &e2, nullptr);
        EXPECT_EQ(with, without) << c.first;
        if (with == 1 && without == 1) {
            EXPECT_TRUE(s1 == s2 && e1 == e2) << c.first;
        }
    }
}

// The estimate follows what the engine builds: node and closure counts
// measured on the C library's compiled patterns.
TEST(EngineGuards, EstimateCountsWhatTheEngineBuilds) {
    struct Count {
        const char *ere;
        uint64_t nodes, closure_entries;
    };
    const Count cases[] = {
        {"ab", 3, 3},
        {"a{1,2048}", 4096, 4196352},
        {"(a{0,10}){0,10}", 231, 2 * 6796},  // groups: the inverted closures double them
        {"a{0,100}b{0,100}c{0,100}", 601, 31501},
    };
    for (const auto &c : cases) {
        rx::EngineCost cost{};
        ASSERT_EQ(rx::estimate_engine_cost(c.ere, &cost), 0);
        EXPECT_EQ(cost.nodes, c.nodes) << c.ere;
        EXPECT_EQ(cost.closure_entries, c.closure_entries) << c.ere;
    }
}

// Every pattern of the grid, the engine's killers among them, gets an answer
// or a clear refusal from the compile check and the search, on a thread with
// a 256 KiB stack.
TEST(EngineGuards, GridOnA256KiBStack) {
    const std::vector<grid::Pattern> patterns = grid::patterns();
    int accepted = 0, refused = 0;
    run_on_small_stack([&] {
        for (const auto &p : patterns) {
            char buf[256];
            int rc = rx_engine_compile_ok(p.pattern.c_str(), buf, sizeof buf);
            std::string text = grid::make_text(p.texts.front(), 4096);
            rx_caps caps;
            size_t s = 0, e = 0;
            int found = rx_engine_find_caps(p.pattern.c_str(), text.c_str(), text.size(), 0, &s, &e, &caps);
            if (rc == 0) {
                ++accepted;
                EXPECT_STREQ(buf, "") << p.label;
                EXPECT_TRUE(found == 0 || found == 1) << p.label << ": " << found;
            } else {
                ++refused;
                EXPECT_GT(std::strlen(buf), 10u) << p.label;
                EXPECT_EQ(found, -1) << p.label;
            }
        }
    });
    std::printf("[ GRID     ] %d patterns accepted, %d refused\n", accepted, refused);
}

TEST(EngineGuards, KillersAreRefused) {
    for (const auto &p : grid::patterns()) {
        if (p.family != "killers") continue;
        char buf[256];
        EXPECT_EQ(rx_engine_compile_ok(p.pattern.c_str(), buf, sizeof buf), -1) << p.label;
    }
    std::string literal_mib = grid::escaped(grid::random_bytes("abcdefghij.-", size_t{1} << 20, 3));
    char buf[256];
    EXPECT_EQ(rx_engine_compile_ok(literal_mib.c_str(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, kMemory);
    EXPECT_EQ(rx_engine_compile_ok(many("()", 10000).c_str(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, kChain);
    EXPECT_EQ(rx_engine_compile_ok(std::string(100000, '(').c_str(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, kNesting);
}

TEST(EngineGuards, OutOfMemoryWhileEstimating) {
    char buf[256];
    int rc = 0;
    allocfail::sweep([&] { rc = rx_engine_compile_ok("^((a{0,5}|b)+c){2,3}$", buf, sizeof buf); },
                     [&](bool injected) {
                         if (injected) {
                             EXPECT_EQ(rc, -1);
                             EXPECT_STREQ(buf, "out of memory");
                         } else {
                             EXPECT_EQ(rc, 0) << buf;
                         }
                     });
    rx::EngineCost cost{};
    int est = 0;
    // Twenty levels: the frames of the open groups grow twice on the way.
    const std::string deep = std::string(20, '(') + "a{2}|b" + std::string(20, ')') + "*";
    allocfail::sweep([&] { est = rx::estimate_engine_cost(deep.c_str(), &cost); },
                     [&](bool injected) { EXPECT_EQ(est, injected ? -1 : 0); });
}

// The cost model reads the pattern's tree token by token in the order of
// the text, as the compiler's parser meets it, and stops where that parser
// stops (or where the library refuses first). One character per token:
// '(' ')' open and close a group (']' closes one left open), '|' a bar,
// 'a' an atom, '^' an anchor, '*' a quantifier.
TEST(EngineGuards, CostModelReadsTheTreeInTheOrderOfTheText) {
    using Stop = rx::loc::Tree::Stop;
    struct Case {
        std::string ere;
        std::string tokens;
        Stop stop;
    };
    const Case cases[] = {
        {"", "", Stop::none},
        {"a(b|c)*d", "a(a|a)*a", Stop::none},
        {"((a))", "((a))", Stop::none},
        {"(a){0}b", "(a)*a", Stop::none},  // the part a count of zero drops is read all the same
        {"x|", "a|", Stop::none},
        {"^a$\\b", "^a^^", Stop::none},
        {"a)}", "aaa", Stop::none},        // an unmatched ')' and a lone '}' are bytes
        {"(a|(b", "(a|(a]]", Stop::none},  // groups left open close at the end
        {"[ab", "a", Stop::none},          // an unclosed bracket runs to the end
        {"a\\", "aa", Stop::none},
        {"a{1\\,2}+", "a*", Stop::double_quantifier},
        {"(a\\1b", "(a]", Stop::back_reference},
        {"a{1", "a", Stop::engine_error},
        {"a{1\\5}", "a", Stop::engine_error},  // '\5' is no digit
        {"^*", "^", Stop::engine_error},
        {"(|*)", "(|]", Stop::engine_error},
        {"a{2,1}", "a", Stop::engine_error},
        {"a{32768}", "a", Stop::engine_error},
        {std::string(RX_MAX_GROUP_NESTING + 1, '('), std::string(RX_MAX_GROUP_NESTING, '(') +
                                                         std::string(RX_MAX_GROUP_NESTING, ']'),
         Stop::nesting},
    };
    for (const auto &c : cases) {
        rx::loc::Tree tree;
        std::vector<rx::loc::TreeEvent> events;
        ASSERT_EQ(rx::loc::read_ere(c.ere.c_str(), 0, &tree, rx::loc::ReadFor::cost), rx::loc::ReadResult::ok) << c.ere;
        ASSERT_EQ(rx::loc::list_in_text_order(tree, &events), rx::loc::ReadResult::ok) << c.ere;
        std::string tokens;
        for (const auto &e : events) {
            switch (e.kind) {
                case rx::loc::TreeEvent::open: tokens += '('; break;
                case rx::loc::TreeEvent::close: tokens += tree.closed[e.group] ? ')' : ']'; break;
                case rx::loc::TreeEvent::bar: tokens += '|'; break;
                case rx::loc::TreeEvent::atom: tokens += 'a'; break;
                case rx::loc::TreeEvent::anchor: tokens += '^'; break;
                case rx::loc::TreeEvent::quantifier: tokens += '*'; break;
            }
        }
        EXPECT_EQ(tokens, c.tokens) << c.ere;
        EXPECT_EQ(int(tree.stop), int(c.stop)) << c.ere;
    }
    // The reading stops once the tree holds more nodes than it may, and the
    // pattern is refused as too large: a long top-level alternation, whose
    // branches alone pass every check, stays within that memory too.
    rx::loc::Tree tree;
    ASSERT_EQ(rx::loc::read_ere("abcdefgh", 0, &tree, rx::loc::ReadFor::cost, 4), rx::loc::ReadResult::ok);
    EXPECT_EQ(tree.stop, Stop::too_large);
    std::vector<rx::loc::TreeEvent> events;
    ASSERT_EQ(rx::loc::list_in_text_order(tree, &events), rx::loc::ReadResult::ok);
    EXPECT_EQ(events.size(), 5u);  // the atoms read until the tree held more than 4 nodes
    std::string alternatives;
    for (int i = 0; i < 400000; ++i) alternatives += "a|";
    alternatives += "a";
    const rx::EngineLimits limits = rx::check_engine_limits(alternatives.c_str(), 0);
    EXPECT_EQ(limits.verdict, rx::Verdict::refused);
    EXPECT_STREQ(limits.reason, kMemory);
}

// Each part of the cost model reports a lack of memory as its verdict: the
// reading, the estimate's frames, the rehearsal of the closure phase (one
// pattern it lets through, one it refuses), and the automaton's size.
TEST(EngineGuards, OutOfMemoryInEveryPartOfTheCostModel) {
    const std::string patterns[] = {
        std::string(20, '(') + "a{2}|b" + std::string(20, ')') + "*",
        "(a?|\\b){3}",
        "(a?|\\b){10}",
        "^[ab]*a[ab]{30}x",
    };
    for (const auto &p : patterns) {
        const rx::EngineLimits expected = rx::check_engine_limits(p.c_str(), 0);
        ASSERT_NE(expected.verdict, rx::Verdict::out_of_memory) << p;
        rx::EngineLimits got;
        allocfail::sweep([&] { got = rx::check_engine_limits(p.c_str(), 0); },
                         [&](bool injected) {
                             if (injected) {
                                 EXPECT_EQ(got.verdict, rx::Verdict::out_of_memory) << p;
                                 EXPECT_STREQ(got.reason, "out of memory") << p;
                             } else {
                                 EXPECT_EQ(got.verdict, expected.verdict) << p;
                                 EXPECT_EQ(got.reason, expected.reason) << p;
                             }
                         });
    }
}

// A listing of a pattern the limits refuse says why, as the test report
// does; one the C library's compiler refuses keeps the engine's own words.
TEST(EngineGuards, ListingsGiveTheLimitsReason) {
    struct Case {
        const char *pattern, *message;
    };
    const Case cases[] = {
        {"(a)\\1", "back-references are not supported"},
        {"a**", "a quantifier may not follow another quantifier"},
        {"(a{255}){255}", kSearch},
        {"a(", "match engine error"},
        {"[a", "match engine error"},
    };
    for (const auto &c : cases) {
        int *starts = nullptr, *ends = nullptr, count = 0;
        char **texts = nullptr;
        rx_caps *caps = nullptr;
        EXPECT_EQ(rx_match_all_caps(c.pattern, "aa", &starts, &ends, &texts, &count, &caps), -1) << c.pattern;
        EXPECT_STREQ(rx_last_error(), c.message) << c.pattern;
        EXPECT_EQ(rx_match_all(c.pattern, "aa", &starts, &ends, &texts, &count), -1) << c.pattern;
        EXPECT_STREQ(rx_last_error(), c.message) << c.pattern;
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
