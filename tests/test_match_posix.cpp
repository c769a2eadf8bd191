// System-engine matcher: translation, compile check and capture search.
#include <regex.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "rx_match_posix_ere.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"
#include "listing.h"

namespace {

// One slot of the group map. The index is a group's number in the translated pattern, where every
// opening parenthesis counts, and the value is what the map must hold there. In the rows below a
// group written (?: has value 0 and a user's group has its own index: "(?:a)(b)" gives 0 for group
// 1 and 2 for group 2.
struct MapEntry {
    int index, value;
};

// The flags are the bits taken from a leading option group: in the table (?i) gives 1, (?m) gives
// 2 and (?s) gives 4. That group then disappears from the output.
struct TranslateCase {
    std::string pattern;
    std::string output;
    int flags;
    std::vector<MapEntry> map;  // entries written; all others stay 0
};

TEST(Translate, Table) {
    const TranslateCase cases[] = {
        {"", "", 0, {}},
        {"(?i)", "", 1, {}},
        {"(?s)a.b", "a[[:print:][:space:]]b", 4, {}},
        {"a.b", "a[^\n]b", 0, {}},
        {"\\d+\\.\\d*", "[0-9]+\\.[0-9]*", 0, {}},
        {"\\D\\w\\W\\s\\S", "[^0-9][A-Za-z0-9_][^A-Za-z0-9_][ \t\n\r\f\v][^ \t\n\r\f\v]", 0, {}},
        {"a*?b+?c??", "a*b+c?", 0, {}},
        {"x{2,3}?y{2}", "x{2,3}y{2}", 0, {}},
        {"x{2}??", "x{2}?", 0, {}},
        {"x{2,}?z", "x{2,}z", 0, {}},
        {"x{,3}", "x{,3}", 0, {}},
        {"a{b}", "a{b}", 0, {}},
        {"(?:a)(b)", "(a)(b)", 0, {{1, 0}, {2, 2}}},
        {"(a)(?:b)(c)", "(a)(b)(c)", 0, {{1, 1}, {2, 0}, {3, 3}}},
        {"[]a]", "[]a]", 0, {}},
        {"[^]a]\\d", "[^]a][0-9]", 0, {}},
        {"[a\\d.]", "[a\\d.]", 0, {}},
        {"[\\](x)", "[\\](x)", 0, {{1, 1}}},
        {"[[:digit:]]", "[[:digit:]]", 0, {}},
        // A class, collating symbol or equivalence class is one member: its
        // ']' does not end the bracket expression.
        {"[[:alnum:].]\\d", "[[:alnum:].][0-9]", 0, {}},
        {"[[:alpha:](](x)", "[[:alpha:](](x)", 0, {{1, 1}}},
        {"[[:space:]\\d]", "[[:space:]\\d]", 0, {}},
        {"[[.-.][=a=]]+.", "[[.-.][=a=]]+[^\n]", 0, {}},
        {"[^[:digit:]]\\w", "[^[:digit:]][A-Za-z0-9_]", 0, {}},
        {"[[:alpha:]\\w", "[[:alpha:]\\w", 0, {}},
        {"[[:alpha]\\d", "[[:alpha][0-9]", 0, {}},  // not closed: the engine says so
        {"a\\", "a\\", 0, {}},
        {"a(?i)b", "a(?i)b", 0, {{1, 1}}},
        {"(?x)a", "(?x)a", 0, {{1, 1}}},
        {"\\(\\.\\1", "\\(\\.\\1", 0, {}},
        {"(?m)^a$|\xc3\xa9", "^a$|\xc3\xa9", 2, {}},
    };
    for (const auto &c : cases) {
        // The caller supplies 65 zeroed entries, so that index 64 is valid and slots the
        // translation does not touch compare equal to 0.
        int map[65] = {0};
        // Starts at a value no row expects, so a row expecting 0 passes only if the call really
        // stores its flags.
        int flags = -1;
        char *out = nullptr;
        ASSERT_EQ(rx::expand_shorthands(c.pattern.c_str(), &out, map, &flags), 0) << c.pattern;
        EXPECT_EQ(std::string(out), c.output) << c.pattern;
        EXPECT_EQ(flags, c.flags) << c.pattern;
        // Builds the whole expected map rather than checking only the listed entries, so a stray
        // write to another slot fails the row too.
        int expected[65] = {0};
        for (auto e : c.map) expected[e.index] = e.value;
        for (int k = 0; k < 65; ++k) EXPECT_EQ(map[k], expected[k]) << c.pattern << " entry " << k;
        // The translated text belongs to the caller and is released with free, not delete.
        std::free(out);
    }
}

// Checks both limits of the group map: group numbers above 16 are not reported to the user, and no
// entry above 64 is touched even when the pattern has more groups than that.
TEST(Translate, GroupMapStopsAt16UsersAnd64Entries) {
    std::string p17, p70;
    for (int i = 0; i < 17; ++i) p17 += "(a)";
    for (int i = 0; i < 70; ++i) p70 += "(?:a)(b)";
    int map[66];
    // The last slot, index 65, lies just past the map proper and keeps the marker -7. The next
    // line zeroes only the first 65 entries, as the callee expects, so an overrun by one entry
    // would show as a changed marker.
    std::fill(map, map + 66, -7);
    std::fill(map, map + 65, 0);
    char *out = nullptr;
    int flags = 0;
    ASSERT_EQ(rx::expand_shorthands(p17.c_str(), &out, map, &flags), 0);
    std::free(out);
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(map[k], k);
    EXPECT_EQ(map[17], 0);
    // Clears the numbers left by the first pattern, so that they cannot be mistaken for results of
    // the second.
    std::fill(map, map + 65, 0);
    ASSERT_EQ(rx::expand_shorthands(p70.c_str(), &out, map, &flags), 0);
    std::free(out);
    // The 70 repeats hold 140 groups: odd numbers are the (?: ones and even numbers the user's.
    // Group 16, the eighth (b), still maps to 16, but group 18 maps to 0 because its number is
    // over the limit, although it is only the ninth user group.
    for (int k = 1; k <= 64; ++k) EXPECT_EQ(map[k], (k % 2 == 0 && k <= 16) ? k : 0) << k;
    EXPECT_EQ(map[65], -7);  // never written past entry 64
    EXPECT_EQ(map[0], 0);
}

// Repeats one translation with allocation failures injected. A failed run must return -1 and leave
// no output pointer behind. The null map shows that a caller who needs no group numbers may omit
// it.
TEST(Translate, OutOfMemoryLeavesNothing) {
    char *out = nullptr;
    int rc = 0, flags = 0;
    allocfail::sweep(
        [&] {
            // Must be reset in each run: the checker below frees the pointer, and a stale one
            // would be freed twice if a failing call left it untouched.
            out = nullptr;
            rc = rx::expand_shorthands("(?i)\\d+(a|b)\\w{2,3}?", &out, nullptr, &flags);
        },
        [&](bool injected) {
            if (injected) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(out, nullptr);
            } else {
                EXPECT_EQ(rc, 0);
            }
            // Reached after failed runs as well, where the pointer is null and free does nothing.
            std::free(out);
        });
}

// ---- Compile check ----------------------------------------------------------------

struct RefusalCase {
    const char *pattern;
    const char *why;  // null: accepted
};

TEST(EngineCompile, RefusesWhatTheEngineCannotSurvive) {
    // The two strings sit on either side of the nesting limit, 251 and 250 levels. The table
    // stores their c_str() pointers, so they must be complete before it is built and stay
    // unchanged while it is in use.
    std::string deep(251, '('), ok_deep(250, '(');
    deep += std::string(251, ')');
    ok_deep += "a" + std::string(250, ')');
    // In "[[:alpha:][]\\1]" the bracket ends at the ']' after the second '[', so \1 lies outside
    // it and counts as a back-reference. The triple {255} is not a stacked quantifier, since each
    // count follows a parenthesis. It is refused for size: 255 * 255 * 255 asks for 16,581,375
    // copies of one atom.
    const RefusalCase cases[] = {
        {"(a)\\1", "back-references are not supported"},
        {"(|)(\\1\\1)*", "back-references are not supported"},
        {"[\\1]", nullptr},  // inside brackets: two plain bytes
        {"[[:alpha:][]\\1]", "back-references are not supported"},
        {"a**", "a quantifier may not follow another quantifier"},
        {"a+*", "a quantifier may not follow another quantifier"},
        {"a{2}{3}", "a quantifier may not follow another quantifier"},
        {"a*{2}", "a quantifier may not follow another quantifier"},
        {"a*??", "a quantifier may not follow another quantifier"},
        {"a*?", nullptr},
        {deep.c_str(), "groups are nested too deeply (the limit is 250 levels)"},
        {ok_deep.c_str(), nullptr},
        {"a{32767}{32767}", "a quantifier may not follow another quantifier"},
        {"((a{255}){255}){255}",
         "pattern too large for the system engine (its compile would need more than 80 MiB)"},
        {"\\d{1,3}(\\.\\d{1,3}){3}", nullptr},
        {"[a-z]{2,64}", nullptr},
        {"x{1000}", nullptr},
        {"(\\w+\\s?)+", nullptr},
    };
    for (const auto &c : cases) {
        char buf[256];
        int rc = rx_engine_compile_ok(c.pattern, buf, sizeof buf);
        if (c.why == nullptr) {
            // The buffer is not initialised, but the streamed message is evaluated only when the
            // expectation fails, that is, when the call has refused the pattern.
            EXPECT_EQ(rc, 0) << c.pattern << ": " << buf;
        } else {
            EXPECT_EQ(rc, -1) << c.pattern;
            EXPECT_STREQ(buf, c.why) << c.pattern;
        }
    }
}

// An allocation failure must be reported as such and not as a fault in the pattern, since this
// pattern is accepted when memory suffices.
TEST(EngineCompile, OutOfMemory) {
    char buf[256];
    int rc = 0;
    allocfail::sweep([&] { rc = rx_engine_compile_ok("(a|b)\\d+", buf, sizeof buf); },
                     [&](bool injected) {
                         if (injected) {
                             EXPECT_EQ(rc, -1);
                             EXPECT_STREQ(buf, "out of memory");
                         } else {
                             EXPECT_EQ(rc, 0);
                         }
                     });
}

// ---- Capture search ------------------------------------------------------------------

struct Group {
    // Index into the arrays of rx_caps, counted in the translated pattern, so groups written (?:
    // use up numbers: in "(?:a)(b)" the b is group 2.
    int g;
    // Byte offsets from the start of the text, with the end exclusive. An empty but set group has
    // both equal, as group 1 of "(a*)b" on "b" does at 0 and 0.
    size_t start, end;
};

// The result is 1 for a match, 0 for none and -1 for an error. Start and end count from the
// beginning of the text, not from the offset: "b" in "abcb" searched from 2 is found at 3 to 4.
struct SearchCase {
    std::string pattern, text;
    size_t offset;
    int result;
    size_t start, end;
    std::vector<Group> groups;  // set groups; every other slot must be all zero
};

TEST(EngineSearch, Table) {
    std::string p17, t17;
    // The comma makes both appends part of the loop body, giving 17 groups and the 17 letters "a"
    // to "q" for them to match.
    for (int i = 0; i < 17; ++i) p17 += "(.)", t17 += char('a' + i);
    std::vector<Group> g16;
    // Only groups 1 to 16 are expected, although the pattern has 17: the last one takes part in
    // the match, which ends at 17, but is not reported.
    for (int g = 1; g <= 16; ++g) g16.push_back({g, size_t(g - 1), size_t(g)});
    // The offset acts as the start of the text here, so "^b" matches in "ab" from 1, unlike the
    // internal search tested further down. An offset equal to the length can still give an empty
    // match, as "x*" does at 3. With (?s) the dot covers printable and space bytes only, so the
    // byte 1 is not matched.
    const SearchCase cases[] = {
        {"b", "abcb", 2, 1, 3, 4, {}},
        {"^b", "ab", 1, 1, 1, 2, {}},
        {"(?:a)(b)", "xab", 0, 1, 1, 3, {{2, 2, 3}}},
        {"(a)|(b)", "b", 0, 1, 0, 1, {{2, 0, 1}}},
        {"(a*)b", "b", 0, 1, 0, 1, {{1, 0, 0}}},
        {"(?m)^b", "a\nb", 0, 1, 2, 3, {}},
        {"^b", "a\nb", 0, 0, 0, 0, {}},
        {"(?i)B", "ab", 0, 1, 1, 2, {}},
        {p17, t17, 0, 1, 0, 17, g16},
        {"x", "abc", 0, 0, 0, 0, {}},
        {"a(", "abc", 0, -1, 0, 0, {}},
        {"(b)(c)", "abcbc", 2, 1, 3, 5, {{1, 3, 4}, {2, 4, 5}}},
        {"x*", "abc", 3, 1, 3, 3, {}},
        {"a", "abc", 4, 0, 0, 0, {}},  // past the end: never read beyond the text
        {".", "\xc3\xa9", 0, 1, 0, 1, {}},
        {"(?s).", "\x01", 0, 0, 0, 0, {}},
        {"a\\.b", "a.b", 0, 1, 0, 3, {}},
    };
    for (const auto &c : cases) {
        rx_caps caps;
        // Filled with a nonzero pattern so that the call must clear the whole structure itself,
        // including when it finds nothing or returns an error.
        std::memset(&caps, 0x5a, sizeof caps);
        // Marker values: start and end may be written only when the result is 1, and the other
        // rows check that both are left alone.
        size_t s = 999, e = 999;
        int rc = rx_engine_find_caps(c.pattern.c_str(), c.text.c_str(), c.text.size(), c.offset, &s,
                                     &e, &caps);
        EXPECT_EQ(rc, c.result) << c.pattern << " / " << c.text;
        if (rc == 1) {
            EXPECT_EQ(s, c.start) << c.pattern;
            EXPECT_EQ(e, c.end) << c.pattern;
        } else {
            EXPECT_EQ(s, 999u);
            EXPECT_EQ(e, 999u);
        }
        rx_caps expected;
        // Zeroed with memset rather than an initialiser because the comparison below is by raw
        // bytes, which takes in any padding too.
        std::memset(&expected, 0, sizeof expected);
        for (auto g : c.groups) {
            expected.start[g.g] = g.start;
            expected.end[g.g] = g.end;
            expected.set[g.g] = 1;
        }
        EXPECT_EQ(std::memcmp(&caps, &expected, sizeof caps), 0) << c.pattern << " / " << c.text;
    }
}

// A null pattern or text is an error, yet the captures are still cleared. Null outputs are
// allowed, so a caller can ask only whether there is a match.
TEST(EngineSearch, NullArgumentsAndNullOutputs) {
    rx_caps caps;
    std::memset(&caps, 1, sizeof caps);
    EXPECT_EQ(rx_engine_find_caps(nullptr, "a", 1, 0, nullptr, nullptr, &caps), -1);
    EXPECT_EQ(caps.set[3], 0);
    EXPECT_EQ(rx_engine_find_caps("a", nullptr, 0, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(rx_engine_find_caps("a", "a", 1, 0, nullptr, nullptr, nullptr), 1);
    // Read after a call that succeeded, so it also shows that success does not wipe the message of
    // an earlier failure.
    EXPECT_STREQ(rx_engine_last_error(), "match engine error");
}

// Switches the process to a UTF-8 locale and checks that a two-byte character is still matched as
// two separate bytes.
TEST(EngineSearch, ByteSemanticsWhateverTheHostLocale) {
    const char *previous = std::setlocale(LC_ALL, nullptr);
    // A copy is needed because the string returned by setlocale may be overwritten by the next
    // call to it.
    std::string saved = previous ? previous : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "C.utf8"), nullptr) << "the C library has a built-in C.UTF-8 locale";
    size_t s = 0, e = 0;
    // Under a UTF-8 locale the engine would take the two bytes as one character.
    EXPECT_EQ(rx_engine_find_caps("^.$", "\xc3\xa9", 2, 0, &s, &e, nullptr), 0);
    EXPECT_EQ(rx_engine_find_caps("^..$", "\xc3\xa9", 2, 0, &s, &e, nullptr), 1);
    // The locale belongs to the whole process, so leaving it changed would affect later tests. If
    // the assertion above ends the test early there is nothing to undo, as a failing setlocale
    // changes nothing.
    std::setlocale(LC_ALL, saved.c_str());
}

// Searches from a position while the bytes before it still count as context for anchors, in
// contrast to rx_engine_find_caps, which treats the offset as a line start.
TEST(EngineSearch, WholeTextContextForInternalSearch) {
    rx::EnginePattern *raw = nullptr;
    ASSERT_EQ(rx::engine_compile("(?m)^a", &raw, nullptr, 0), rx::Verdict::ok);
    rx::EnginePatternPtr pat(raw);
    const char *text = "aa\na";
    size_t s = 0, e = 0;
    EXPECT_EQ(rx::engine_search(pat.get(), text, 4, 1, &s, &e, nullptr), 1);
    EXPECT_EQ(s, 3u);  // position 1 is not a line start
    // Position 4 is the end of the text and 5 lies beyond it. Both must report no match rather
    // than an error.
    EXPECT_EQ(rx::engine_search(pat.get(), text, 4, 4, &s, &e, nullptr), 0);
    EXPECT_EQ(rx::engine_search(pat.get(), text, 4, 5, &s, &e, nullptr), 0);
}

// A failed search must return -1 with cleared captures. Nothing here initialises caps, so the
// check on set[1] depends on the call clearing it before it gives up.
TEST(EngineSearch, OutOfMemory) {
    int rc = 0;
    rx_caps caps;
    size_t s = 0, e = 0;
    allocfail::sweep(
        [&] { rc = rx_engine_find_caps("(a)(b)?", "xxab", 4, 0, &s, &e, &caps); },
        [&](bool injected) {
            if (injected) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(caps.set[1], 0);
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(s, 2u);
            }
        });
}

// ---- Short literals ------------------------------------------------------------------
// They skip the cost model and compile the engine only when it is asked.

TEST(PlainLiterals, JudgedAsTheCostModelJudgesThem) {
    // The two sides of the length limit: 256 bytes still count as a short literal, 257 do not.
    const std::string longest(256, 'a'), too_long(257, 'a');
    const struct {
        std::string ere;
        bool plain;
    } cases[] = {
        {"zqx", true}, {longest, true}, {too_long, false}, {"\xc3\xa9t\xc3\xa9", true},
        {"a b-c,d=e:f/g%h", true}, {"", false}, {"a\\.b", false},
    };
    for (const auto &c : cases) {
        for (int flags : {0, RX_FLAG_ICASE, RX_FLAG_MULTILINE}) {
            EXPECT_EQ(rx::engine_plain_literal(c.ere.c_str()), c.plain) << c.ere;
            const rx::EngineLimits shortcut = rx::check_engine_limits(c.ere.c_str(), flags);
            // Switches the shortcut off for this thread, so the same question goes to the full
            // cost model and the two answers can be compared. It has to be switched on again
            // afterwards, or later rows would compare the model with itself.
            rx::set_thread_plain_literals(false);
            const rx::EngineLimits model = rx::check_engine_limits(c.ere.c_str(), flags);
            rx::set_thread_plain_literals(true);
            EXPECT_EQ(shortcut.verdict, model.verdict) << c.ere;
            EXPECT_EQ(shortcut.has_anchors, model.has_anchors) << c.ere;
        }
    }
    // One special byte anywhere is enough to rule out the shortcut, including ']' and '}', which
    // would be ordinary bytes in this position.
    for (char special : std::string("\\^$.[]|()*+?{}")) {
        const std::string ere = std::string("ab") + special + "c";
        EXPECT_FALSE(rx::engine_plain_literal(ere.c_str())) << ere;
    }
}

// Compiled for a check, a pattern has no locator, so every search asks the
// engine: the first one compiles it, on whichever thread comes first.
TEST(PlainLiterals, CompiledWhenTheEngineIsFirstAsked) {
    const std::string text = "ab abc xabcab abcabc";
    const size_t expected[][2] = {{3, 6}, {8, 11}, {14, 17}, {17, 20}};
    // Lists all matches by restarting at the end of the last one. This finishes only because the
    // pattern cannot match the empty string, which would leave the position where it was.
    auto listing = [&text](const rx::EnginePattern *pat, std::vector<size_t> *out) {
        for (size_t pos = 0, s = 0, e = 0;
             rx::engine_search(pat, text.data(), text.size(), pos, &s, &e, nullptr) == 1; pos = e)
            out->insert(out->end(), {s, e});
    };
    std::vector<size_t> want;
    for (const auto &m : expected) want.insert(want.end(), {m[0], m[1]});
    // Each round needs a new pattern, since only the first search of a pattern triggers the
    // compile. Repeating it gives the threads more chances to arrive there together.
    for (int round = 0; round < 20; ++round) {
        rx::EnginePattern *raw = nullptr;
        ASSERT_EQ(rx::engine_compile("abc", &raw, nullptr, 0, rx::EngineUse::check), rx::Verdict::ok);
        const rx::EnginePatternPtr pat(raw);
        std::vector<size_t> got[4];
        std::vector<std::thread> threads;
        // The pointer to this thread's own result vector is captured by value, because the loop
        // variable may have moved on before the thread runs. With separate vectors, the shared
        // pattern is all that the threads contend for.
        for (auto &g : got) threads.emplace_back([&, out = &g] { listing(pat.get(), out); });
        // All threads must be joined before their results are read and before the pattern goes out
        // of scope.
        for (auto &th : threads) th.join();
        for (const auto &g : got) EXPECT_EQ(g, want);
    }
}

TEST(PlainLiterals, OutOfMemoryInTheCompileOnFirstSearch) {
    int rc = 0, failed_searches = 0;
    size_t s = 0, e = 0;
    allocfail::sweep(
        [&] {
            rx::EnginePattern *raw = nullptr;
            // Reset before the compile, which returns early on failure. A result of 0 in an
            // injected run therefore means that the search was not reached.
            rc = 0;
            if (rx::engine_compile("abc", &raw, nullptr, 0, rx::EngineUse::check) != rx::Verdict::ok) return;
            const rx::EnginePatternPtr pat(raw);
            rc = rx::engine_search(pat.get(), "xxabc", 5, 0, &s, &e, nullptr);
        },
        [&](bool injected) {
            if (injected) {
                EXPECT_TRUE(rc == 0 || rc == rx::kSearchOutOfMemory) << rc;
                // Counts the runs in which the failure hit the search itself and not the earlier
                // engine_compile.
                failed_searches += rc == rx::kSearchOutOfMemory;
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(s, 2u);
                EXPECT_EQ(e, 5u);
            }
        });
    EXPECT_GT(failed_searches, 0);  // the engine's compile was among the allocations
}

// ---- What the engine lets an atom match --------------------------------------------

// The sets of every atom of a pattern as the locator reads them.
std::vector<rx::loc::ByteSet> atom_sets(const std::string &ere, int cflags) {
    rx::loc::Tree tree;
    // A non-fatal check, because the fatal ASSERT form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(rx::loc::read_ere(ere.c_str(), cflags, &tree), rx::loc::ReadResult::ok) << ere;
    return tree.sets;
}

bool same_sets(const std::vector<rx::loc::ByteSet> &a, const std::vector<rx::loc::ByteSet> &b) {
    // The sizes must be compared first: this form of std::equal reads as many elements from the
    // second range as the first one has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Kept answers are the engine's own, under each flag that changes them, and
// stay so once more atoms have been asked than are kept.
TEST(AtomProbes, KeptAnswersAreTheEnginesOwn) {
    std::vector<std::string> atoms = {"[^\n]", "[A-Za-z0-9_]", "[[:alpha:]]", "[^a]", "[a-c]", "[]a]", "[^]x-]"};
    // Adds the 25 ranges [a-b] to [a-z]. As [a-c] is already in the list, this makes 31 distinct
    // atoms, or 93 pairs of atom and flags. The second round then asks for all of them again.
    for (char last = 'b'; last <= 'z'; ++last) atoms.push_back(std::string("[a-") + last + "]");
    for (int round = 0; round < 2; ++round) {
        for (const std::string &atom : atoms) {
            // REG_ICASE adds the other letter case to a set, and REG_NEWLINE takes the newline out
            // of negated sets such as [^a], so an answer kept under one set of flags would be
            // wrong under another.
            for (int cflags : {REG_EXTENDED, REG_EXTENDED | REG_ICASE, REG_EXTENDED | REG_NEWLINE}) {
                // The atom occurs twice, so a single read already meets it again, the second time
                // with a quantifier that must not change its set.
                const std::string ere = "x" + atom + "y" + atom + "+";
                // With the cache off the engine is asked directly, which gives the reference
                // answer. The cache is then switched on and read twice, so that the second read
                // can use what the first one kept.
                rx::loc::set_thread_probe_cache(false);
                const auto asked = atom_sets(ere, cflags);
                rx::loc::set_thread_probe_cache(true);
                const auto kept = atom_sets(ere, cflags);
                EXPECT_TRUE(same_sets(asked, kept)) << atom << " flags " << cflags;
                EXPECT_TRUE(same_sets(kept, atom_sets(ere, cflags))) << atom << " flags " << cflags;
            }
        }
    }
}

}  // namespace

// The locator's work is bounded per text: a counted repeat of thousands of
// copies over runs just shorter than it would rebuild its states at every
// byte, so such a search gives up with its own message; the same pattern on
// texts whose states it can keep, and a count within the allowance, search.
TEST(EngineSearch, LocatorWorkIsBoundedPerText) {
    // Builds blocks of a given number of 'a' bytes, each closed by a 'b', and cuts the text to the
    // exact total, so the last block may be incomplete.
    auto runs = [](size_t run, size_t total) {
        std::string unit(run, 'a');
        unit += 'b';
        std::string t;
        while (t.size() < total) t += unit;
        t.resize(total);
        return t;
    };
    // The match counts follow from the sizes: 262,144 bytes of 'a' hold 64 runs of 4096, and
    // blocks of 3501 bytes fit 74 times, with a remainder of 3070 that is too short for another
    // match. Runs of 3499 can never satisfy a count of 3500.
    const struct {
        const char *pattern;
        std::string text;
        int matches;  // -1: refused as too costly
    } rows[] = {
        {"a{4096}", runs(4095, 256 << 10), -1},
        {"a{4096}", std::string(256 << 10, 'a'), 64},
        {"a{3500}", runs(3499, 256 << 10), 0},
        {"a{3500}", runs(3500, 256 << 10), 74},
        {"a{4000}", runs(3999, 1 << 20), -1},  // refused after the forward search from the prefilter's hits
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " on " + std::to_string(r.text.size()) + " bytes");
        // Initialised because free_listing below runs for the refused rows too.
        int *starts = nullptr, *ends = nullptr, count = 0;
        char **texts = nullptr;
        const int rc = rx_match_all(r.pattern, r.text.c_str(), &starts, &ends, &texts, &count);
        if (r.matches < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(rx_last_error(), "pattern too costly for the system engine to search in this text");
            // The refusal must reach the other entry points as well: rx_test answers null with the
            // same message, and rx_engine_find_caps returns -1, so a caller can tell it from a
            // plain "no match".
            EXPECT_EQ(rx_test(r.pattern, r.text.c_str()), nullptr);
            EXPECT_STREQ(rx_last_error(), "pattern too costly for the system engine to search in this text");
            size_t s = 0, e = 0;
            EXPECT_EQ(rx_engine_find_caps(r.pattern, r.text.c_str(), r.text.size(), 0, &s, &e, nullptr), -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count, r.matches);
        }
        free_listing(starts, ends, texts, count, nullptr);
    }
}

// Where the locator's DFAs build a new state for nearly every byte (a fixed
// count of any byte before one that is rare enough), the search goes on with
// a simulation of the same automaton: the answers are the ones worked out
// here by hand, with groups and without, with the default settings and with
// the simulation from the first byte.
TEST(EngineSearch, SimulationTakesOverWhereStatesAreBuiltPerByte) {
    auto random_text = [](const char *alphabet, size_t n) {
        std::string t(n, ' ');
        // The fixed seed makes the text the same in every run. The generator relies on unsigned
        // wraparound, and its high bits are used below because the low bits of such a generator
        // repeat with short periods.
        uint64_t s = 20;
        const size_t k = std::strlen(alphabet);
        for (char &c : t) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            c = alphabet[(s >> 33) % k];
        }
        return t;
    };
    // The leftmost-longest matches of `width` bytes ending in `last`.
    auto fixed_width = [](const std::string &t, size_t width, char last) {
        std::vector<std::pair<int, int>> m;
        // Only the last byte of each window is tested, which is enough because the patterns accept
        // every byte of these texts in the other positions. For width 3 and last 'a' on "abbaba",
        // position 0 fails, position 1 gives 1 to 4, and the scan resumes at 4, where no full
        // window is left.
        for (size_t i = 0; i + width <= t.size();) {
            if (t[i + width - 1] == last) {
                m.emplace_back(int(i), int(i + width));
                i += width;
            } else {
                ++i;
            }
        }
        return m;
    };
    const std::string ab = random_text("ab", 256 << 10), dna = random_text("ACGT", 256 << 10);
    const struct {
        const char *pattern;
        const std::string &text;
        // One more than the repeat count, for the closing byte: 18 + 1 = 19 for the first row.
        size_t width;
        char last;
    } rows[] = {
        {"[ab]{18}a", ab, 19, 'a'},
        {"[ab]{18}a([ab]*x)?", ab, 19, 'a'},  // the group never matches: no x
        {"[ab]{100}a", ab, 101, 'a'},
        {".{40}A", dna, 41, 'A'},
    };
    for (bool forced : {false, true}) {
        rx::loc::set_thread_force_simulation(forced);
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.pattern) + (forced ? " (simulation from the first byte)" : ""));
            const auto want = fixed_width(r.text, r.width, r.last);
            int *starts = nullptr, *ends = nullptr, count = 0;
            char **texts = nullptr;
            ASSERT_EQ(rx_match_all(r.pattern, r.text.c_str(), &starts, &ends, &texts, &count), 0) << rx_last_error();
            // Must be fatal, since the loop below uses count to index the expected list.
            ASSERT_EQ(size_t(count), want.size());
            size_t differ = 0;
            for (int i = 0; i < count; ++i)
                differ += starts[i] != want[size_t(i)].first || ends[i] != want[size_t(i)].second;
            EXPECT_EQ(differ, 0u);
            free_listing(starts, ends, texts, count, nullptr);
        }
    }
    // The setting belongs to the thread and not to this test, so it is switched off for whatever
    // runs next.
    rx::loc::set_thread_force_simulation(false);
}
