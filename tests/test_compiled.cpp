// Compiled patterns: what rx_compile reads, the iterator's contract on both
// matchers, the caller-owned documents, errors in the caller's record only,
// and one pattern shared by many threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compiled_listing.h"
#include "tallowin_regex.h"

namespace {

// Frees the pattern when the scope ends, also when an ASSERT leaves the test early. It must
// outlive the iterators made from the pattern, which the tests below free by hand first.
struct RegexOwner {
    rx_regex *re;
    ~RegexOwner() { rx_regex_free(re); }
};

// Passes the length along with the bytes, so a pattern with a NUL inside reaches the compiler
// whole. Leaving out `err` asks for no error record.
rx_regex *compile(const std::string &pattern, unsigned options, rx_error *err = nullptr) {
    return rx_compile(pattern.data(), pattern.size(), options, err);
}

// The system engine counts '(?:' as a group but does not report it, so "(?:a)(b)" has two groups
// with bit 2 set. The backtracking matcher numbers capturing groups alone and gives one group with
// bit 1. Flags written in the pattern and flags passed as options end up in one set.
TEST(Compiled, GroupsAndFlagsAsEachMatcherNumbersThem) {
    struct Row {
        const char *pattern;
        unsigned options;
        size_t groups;
        uint32_t reported;  // bit g
        int flags;
    };
    // A parenthesis inside brackets opens no group, so "[(]()" counts one. With 17 groups the mask
    // 0x1fffe has bits 1 to 16 set: the 17th is counted but not reported.
    const Row rows[] = {
        {"(?:a)(b)", RX_COMPILE_ENGINE, 2, 1u << 2, 0},
        {"(?:a)(b)", RX_COMPILE_BACKTRACKING, 1, 1u << 1, 0},
        {"(?i)(a)|(b)", RX_COMPILE_ENGINE, 2, (1u << 1) | (1u << 2), RX_FLAG_ICASE},
        {"(?m)x", RX_COMPILE_ENGINE | RX_FLAG_DOTALL, 0, 0, RX_FLAG_MULTILINE | RX_FLAG_DOTALL},
        {"x", RX_COMPILE_BACKTRACKING | RX_FLAG_ICASE, 0, 0, RX_FLAG_ICASE},
        {"[(]()", RX_COMPILE_ENGINE, 1, 1u << 1, 0},
        {"()()()()()()()()()()()()()()()()()", RX_COMPILE_ENGINE, 17, 0x1fffeu, 0},
        {"()()()()()()()()()()()()()()()()()", RX_COMPILE_BACKTRACKING, 17, 0x1fffeu, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pattern);
        // The record is declared without a value, so the check for RX_OK below also shows that a
        // successful compile fills it in.
        rx_error err;
        RegexOwner o{compile(r.pattern, r.options, &err)};
        ASSERT_NE(o.re, nullptr) << err.message;
        EXPECT_EQ(err.code, RX_OK);
        EXPECT_EQ(rx_regex_group_count(o.re), r.groups);
        uint32_t reported = 0;
        // The probe covers group 0 and goes past the highest count in the table, so the comparison
        // also proves that those numbers are answered with no.
        for (size_t g = 0; g <= 18; ++g)
            if (rx_regex_reports_group(o.re, g)) reported |= 1u << g;
        EXPECT_EQ(reported, r.reported);
        EXPECT_EQ(rx_regex_flags(o.re), r.flags);
        // Masking drops the flag bits from the options, leaving just the choice of matcher.
        EXPECT_EQ(rx_regex_matcher(o.re), r.options & RX_COMPILE_BACKTRACKING);
    }
}

// Past the 16th group too, which no match reports: a host naming the
// groups it cannot show needs to know which of them capture.
TEST(Compiled, WhichGroupsCapturePastTheReportedOnes) {
    const std::string sixteen = "()()()()()()()()()()()()()()()()";
    struct Row {
        std::string pattern;
        unsigned options;
        // Entry g - 1 belongs to group g, and the length of the list doubles as the expected group
        // count.
        std::vector<int> capturing;  // groups 1 .. count
    };
    // After sixteen plain groups, "(?:x)(y)" adds groups 17 and 18 on the system engine, of which
    // only 18 captures. The backtracking matcher skips '(?:' and gives (y) the number 17.
    // Bracketed and escaped parentheses are not counted by either.
    const Row rows[] = {
        {"(?:a)(b)", RX_COMPILE_ENGINE, {0, 1}},
        {"(?:a)(b)", RX_COMPILE_BACKTRACKING, {1}},
        {"[(](\\()", RX_COMPILE_ENGINE, {1}},
        {sixteen + "(?:x)(y)", RX_COMPILE_ENGINE, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
        {sixteen + "(?:x)(y)", RX_COMPILE_BACKTRACKING, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pattern);
        RegexOwner o{compile(r.pattern, r.options)};
        ASSERT_NE(o.re, nullptr);
        ASSERT_EQ(rx_regex_group_count(o.re), r.capturing.size());
        // Group 0, the whole match, does not count as capturing. Numbers past the last group and a
        // null pattern are answered with 0 too, so a caller may ask without checking the range
        // first.
        EXPECT_EQ(rx_regex_group_captures(o.re, 0), 0);
        for (size_t g = 1; g <= r.capturing.size(); ++g)
            EXPECT_EQ(rx_regex_group_captures(o.re, g), r.capturing[g - 1]) << "group " << g;
        EXPECT_EQ(rx_regex_group_captures(o.re, r.capturing.size() + 1), 0);
    }
    EXPECT_EQ(rx_regex_group_captures(nullptr, 1), 0);
}

TEST(Compiled, RefusalsCarryACodeAndWhereKnownAnOffset) {
    struct Row {
        std::string pattern;
        unsigned options;
        int code;
        size_t offset;
    };
    // Offsets count bytes of the pattern as the caller wrote it. In "(?i)a[b" the inline flags
    // take bytes 0 to 3 and 'a' is byte 4, so the open bracket is at 5. A pattern refused for its
    // cost or for an unknown option has no such place and carries RX_NO_OFFSET.
    const Row rows[] = {
        {"a(", RX_COMPILE_ENGINE, RX_ERR_SYNTAX, 1},
        {"a(", RX_COMPILE_ENGINE | RX_FLAG_ICASE, RX_ERR_SYNTAX, 1},  // offsets stay the caller's
        {"a[b", RX_COMPILE_BACKTRACKING, RX_ERR_SYNTAX, 1},
        {"(?i)a[b", RX_COMPILE_BACKTRACKING | RX_FLAG_MULTILINE, RX_ERR_SYNTAX, 5},
        {"(a{255}){255}", RX_COMPILE_ENGINE, RX_ERR_TOO_COSTLY, RX_NO_OFFSET},
        {"a", 0x8000u, RX_ERR_ARGUMENT, RX_NO_OFFSET},
        {std::string("a\0b", 3), RX_COMPILE_ENGINE, RX_ERR_ARGUMENT, 1},
    };
    // The shared error slot is filled first, so the last check of the test can tell whether any of
    // these refusals wrote to it.
    rx_set_error("earlier");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pattern);
        rx_error err;
        EXPECT_EQ(compile(r.pattern, r.options, &err), nullptr);
        EXPECT_EQ(err.code, r.code) << err.message;
        // The offset is left unchecked only for a syntax error whose row gives none. Each syntax
        // row above names one, so at present all of them are compared.
        if (r.offset != RX_NO_OFFSET || r.code != RX_ERR_SYNTAX) {
            EXPECT_EQ(err.offset, r.offset) << err.message;
        }
        EXPECT_NE(err.message[0], '\0');
    }
    rx_error err;
    // A null pattern is an argument error even with length 0, so an empty pattern has to be passed
    // as a pointer to an empty text.
    EXPECT_EQ(rx_compile(nullptr, 0, 0, &err), nullptr);
    EXPECT_EQ(err.code, RX_ERR_ARGUMENT);
    EXPECT_EQ(rx_compile("(", 1, 0, nullptr), nullptr);  // no record: still no crash
    EXPECT_STREQ(rx_last_error(), "earlier");
}

// The system engine's iterator sees the whole text as context and reads
// it up to its first NUL, as rx_test does; the backtracking one reads
// every byte.
TEST(Compiled, IteratorsFollowTheirMatcher) {
    struct Row {
        const char *pattern;
        unsigned options;
        std::string text;
        std::vector<std::pair<size_t, size_t>> matches;
    };
    // In the first rows '^' means the start of the text, not the point where a search begins, so
    // 'b' at offset 1 does not match. For "x*" on "ab" there is an empty match before each byte
    // and one more at the end, at offset 2.
    const Row rows[] = {
        {"^b", RX_COMPILE_ENGINE, "ab", {}},
        {"^b", RX_COMPILE_BACKTRACKING, "ab", {}},
        {"b", RX_COMPILE_ENGINE, std::string("ab\0b", 4), {{1, 2}}},
        {"b", RX_COMPILE_BACKTRACKING, std::string("ab\0b", 4), {{1, 2}, {3, 4}}},
        {"x*", RX_COMPILE_ENGINE, "ab", {{0, 0}, {1, 1}, {2, 2}}},
        {"a|ab", RX_COMPILE_ENGINE, "abab", {{0, 2}, {2, 4}}},      // the longest, as POSIX
        {"a|ab", RX_COMPILE_BACKTRACKING, "abab", {{0, 1}, {2, 3}}},  // the first alternative
        {"A", RX_COMPILE_ENGINE | RX_FLAG_ICASE, "aA", {{0, 1}, {1, 2}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + (r.options & RX_COMPILE_BACKTRACKING ? " backtracking" : " engine"));
        RegexOwner o{compile(r.pattern, r.options)};
        ASSERT_NE(o.re, nullptr);
        const compiled::IterListing got = compiled::iterator_listing(o.re, r.text.data(), r.text.size());
        EXPECT_EQ(got.code, RX_OK);
        std::vector<std::pair<size_t, size_t>> spans;
        // Only the span of the whole match is compared here, which is the first member of each
        // listed pair.
        for (const auto &m : got.matches) spans.emplace_back(m.first.start, m.first.end);
        EXPECT_EQ(spans, r.matches);
    }
}

// How a listing moves on, on both matchers and in the plain enumeration: from
// the end of a match, one byte further after an empty one; not at all after
// the first match of a pattern whose first byte is '^' (flags given at
// rx_compile stand in front of it). And what '(?s).' takes on each.
TEST(Compiled, ListingsMoveOnAlikeOnBothMatchers) {
    using Spans = std::vector<std::pair<size_t, size_t>>;
    struct Row {
        const char *pattern;
        unsigned flags;
        std::string text;
        Spans engine, backtracking;
    };
    // Six bytes, each for a different case of '.': a letter, a control byte, a line feed, a byte
    // above 0x7f, DEL and a tab. With '(?s)' the system engine takes only the ones at 0, 2 and 5,
    // while the backtracking matcher takes all six.
    const std::string bytes = "a\x01\n\xe9\x7f\t";
    const Spans all_but_line_feed = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}};
    // For "a*" on "baac" the empty match at 0 moves the search to 1, where "aa" ends at 3. An
    // empty match is then found at 3, and after one more byte another at 4, the end. "^a|b" stops
    // after one match because '^' is its first byte, whereas a bracket or flags in front of it let
    // the listing go on to both 'b's.
    const Row rows[] = {
        {"a*", 0, "baac", {{0, 0}, {1, 3}, {3, 3}, {4, 4}}, {{0, 0}, {1, 3}, {3, 3}, {4, 4}}},
        {"^a|b", 0, "abb", {{0, 1}}, {{0, 1}}},
        {"(^a|b)", 0, "abb", {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"(?i)^a|b", 0, "abb", {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"^a|b", RX_FLAG_ICASE, "abb", {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"^a|b", RX_FLAG_MULTILINE, "a\nab", {{0, 1}, {2, 3}, {3, 4}}, {{0, 1}, {2, 3}, {3, 4}}},
        {"(?m)^a", 0, "a\na\na", {{0, 1}, {2, 3}, {4, 5}}, {{0, 1}, {2, 3}, {4, 5}}},
        {"^a|b", 0, "xb", {{1, 2}}, {}},  // the backtracking matcher tries offset 0 alone
        {"(?s).", 0, bytes, {{0, 1}, {2, 3}, {5, 6}}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
        {".", 0, bytes, all_but_line_feed, all_but_line_feed},
    };
    for (const Row &r : rows) {
        for (unsigned matcher : {RX_COMPILE_ENGINE, RX_COMPILE_BACKTRACKING}) {
            SCOPED_TRACE(std::string(r.pattern) + " flags " + std::to_string(r.flags) +
                         (matcher == RX_COMPILE_BACKTRACKING ? " backtracking" : " engine"));
            RegexOwner o{compile(r.pattern, matcher | r.flags)};
            ASSERT_NE(o.re, nullptr);
            const compiled::IterListing got = compiled::iterator_listing(o.re, r.text.data(), r.text.size());
            EXPECT_EQ(got.code, RX_OK);
            Spans spans;
            for (const auto &m : got.matches) spans.emplace_back(m.first.start, m.first.end);
            EXPECT_EQ(spans, matcher == RX_COMPILE_ENGINE ? r.engine : r.backtracking);
        }
        // The plain enumeration is called without options, so only rows whose flags are all in the
        // pattern can be compared with it.
        if (r.flags != 0) continue;
        // The call hands over three arrays and one text for each match, all of them the caller's
        // to free. The texts go first, as their pointers are held in the array freed after the
        // loop.
        int *starts = nullptr, *ends = nullptr, count = 0;
        char **texts = nullptr;
        ASSERT_EQ(rx_match_all(r.pattern, r.text.c_str(), &starts, &ends, &texts, &count), 0) << r.pattern;
        Spans plain;
        for (int i = 0; i < count; ++i) {
            plain.emplace_back(size_t(starts[i]), size_t(ends[i]));
            rx_buf_free(texts[i]);
        }
        rx_buf_free(texts);
        rx_buf_free(starts);
        rx_buf_free(ends);
        EXPECT_EQ(plain, r.engine) << r.pattern;
    }
}

// On the system engine (?:x) is group 1, (a) is 2 and (b) is 3, and g[i] holds group i + 1. The
// first match "xa" covers 0 to 2 and sets g[1] to 1 to 2. The other two stay at RX_NO_OFFSET, one
// because it never captures, the other because its alternative was not taken.
TEST(Compiled, IteratorReportsGroupsAndEndsForGood) {
    RegexOwner o{compile("(?:x)(a)|(b)", RX_COMPILE_ENGINE)};
    rx_iter *it = rx_iter_new(o.re, "xab", 3, nullptr, nullptr);
    ASSERT_NE(it, nullptr);
    rx_span m, g[3];
    ASSERT_EQ(rx_iter_next(it, &m, g, 3, nullptr), 1);
    EXPECT_EQ(m.start, 0u);
    EXPECT_EQ(m.end, 2u);
    EXPECT_EQ(g[0].start, RX_NO_OFFSET);  // '(?:' is group 1 on the system engine
    EXPECT_EQ(g[1].start, 1u);
    EXPECT_EQ(g[1].end, 2u);
    EXPECT_EQ(g[2].start, RX_NO_OFFSET);
    // Null outputs are allowed, and the iterator still moves past the match. The calls after it
    // find the end of the text and go on returning 0.
    ASSERT_EQ(rx_iter_next(it, nullptr, nullptr, 0, nullptr), 1);  // 'b', nothing asked
    EXPECT_EQ(rx_iter_next(it, &m, g, 3, nullptr), 0);
    EXPECT_EQ(rx_iter_next(it, &m, g, 3, nullptr), 0);
    rx_iter_free(it);
}

TEST(Compiled, StopsAndLimitsEndTheIterationWithTheirCode) {
    rx_set_error("earlier");
    const std::string line(3000, 'a');
    struct Row {
        const char *name;
        const char *pattern;
        unsigned options;
        std::string text;
        rx_options opts;
        size_t matches_first;
        int code;
        size_t offset;
    };
    // The options hold only the address of this value, so it has to live as long as the iterators
    // that read it. It is already raised at the first search, which is why those rows expect no
    // match at all.
    static const int raised = 1;
    // In the cut case 'x' matches at 0, then '.*' starts at 1 and would take 3000 bytes but is
    // stopped at 2048. In the budget case the 'a' at 0 is found within six steps, and the second
    // search, begun at 1, uses up the rest among the 'b's.
    const Row rows[] = {
        {"cancel", "a", RX_COMPILE_ENGINE, "aaa", {RX_TEXT_NUL_TERMINATED, &raised, 0, 0}, 0, RX_ERR_STOPPED,
         RX_NO_OFFSET},
        {"cancel, backtracking", "a", RX_COMPILE_BACKTRACKING, "aaa", {RX_TEXT_NUL_TERMINATED, &raised, 0, 0}, 0,
         RX_ERR_STOPPED, RX_NO_OFFSET},
        // '.*' stops after 2,048 iterations: the match would be cut short.
        {"repeat cut", "x|.*", RX_COMPILE_BACKTRACKING, "x" + line, {}, 1, RX_ERR_MATCH_CUT, 1},
        // A total budget of a few steps runs out at the second search.
        {"total budget", "a", RX_COMPILE_BACKTRACKING, "abbbbbbbbbbbbbbbbbba", {0, nullptr, 0, 6}, 1,
         RX_ERR_BUDGET, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RegexOwner o{compile(r.pattern, r.options)};
        ASSERT_NE(o.re, nullptr);
        // The listing helper gives the matches and the final code. The same iteration is then
        // repeated by hand to see the error offset, the last span and what follows the failure.
        const compiled::IterListing got = compiled::iterator_listing(o.re, r.text.data(), r.text.size(), &r.opts);
        EXPECT_EQ(got.matches.size(), r.matches_first);
        EXPECT_EQ(got.code, r.code);
        rx_error err;
        rx_iter *it = rx_iter_new(o.re, r.text.data(), r.text.size(), &r.opts, &err);
        ASSERT_NE(it, nullptr);
        rx_span m;
        int rc;
        // The body is empty because only the last return value matters. After the loop `m` holds
        // what the failing call left in it.
        while ((rc = rx_iter_next(it, &m, nullptr, 0, &err)) == 1) {
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.offset, r.offset) << err.message;
        // The span is filled in although the call returns -1. Here it runs from 1 to 2049, so a
        // caller must look at the return code before using it as a match.
        if (r.code == RX_ERR_MATCH_CUT) {  // the cut match, as far as the matcher took it
            EXPECT_EQ(m.start, r.offset);
            EXPECT_EQ(m.end, r.offset + 2048);
        }
        // The failure is reported once, and later calls return 0 like a normal end. A caller that
        // misses the -1 cannot tell a stopped iteration from a finished one.
        EXPECT_EQ(rx_iter_next(it, &m, nullptr, 0, &err), 0) << "a failed iterator stays ended";
        rx_iter_free(it);
    }
    RegexOwner o{compile("a", RX_COMPILE_ENGINE)};
    // One byte over the limit is refused when the iterator is made, so there is no iterator to
    // free.
    std::string big(RX_MAX_TEXT_BYTES + 1, 'a');
    rx_error err;
    EXPECT_EQ(rx_iter_new(o.re, big.data(), big.size(), nullptr, &err), nullptr);
    EXPECT_EQ(err.code, RX_ERR_TEXT_TOO_LONG);
    EXPECT_STREQ(rx_last_error(), "earlier");
}

// The documents are the plain queries' bytes, in blocks of the caller's:
// the thread's JSON buffer and the error slot stay as they were.
TEST(Compiled, DocumentsAreThePlainQueriesBytesInTheCallersBlock) {
    // The quote, the backslash and the control byte need escaping in the JSON documents. The
    // second "id=" also sets the optional group, which the first leaves unset.
    const std::string text = "id=12 id=7x id=345 \"q\"\\ id=\x01";
    const char *pattern = "id=(\\d+)(x)?";
    // The expected documents are copied into strings before the marker text is stored on this
    // thread, so the later comparisons do not depend on its result buffer.
    const std::string test = rx_test(pattern, text.c_str());
    const std::string sub = rx_substitute(pattern, text.c_str(), "<$1|$2|$$>");
    const std::string check = rx_check(pattern);
    const char *earlier = rx_tls_put_json("{\"earlier\":1}", 13);
    rx_set_error("earlier");
    RegexOwner o{compile(pattern, RX_COMPILE_ENGINE)};
    char *doc = nullptr;
    size_t n = 0;
    // On success the caller gets a block of its own together with its length, and frees it with
    // rx_buf_free before the pointer is used for the next document.
    ASSERT_EQ(rx_regex_test_json(o.re, text.data(), text.size(), nullptr, &doc, &n, nullptr), 0);
    EXPECT_EQ(std::string(doc, n), test);
    rx_buf_free(doc);
    ASSERT_EQ(rx_regex_substitute(o.re, text.data(), text.size(), "<$1|$2|$$>", nullptr, &doc, &n, nullptr), 0);
    EXPECT_EQ(std::string(doc, n), sub);
    rx_buf_free(doc);
    ASSERT_EQ(rx_regex_check_json(o.re, &doc, &n, nullptr), 0);
    EXPECT_EQ(std::string(doc, n), check);
    rx_buf_free(doc);
    rx_error err;
    // The pattern has two groups, so ${3} at byte 2 of the template names none. `doc` still holds
    // the address freed just above, and the failing call sets it to null, so it cannot be freed
    // again by accident.
    EXPECT_EQ(rx_regex_substitute(o.re, text.data(), text.size(), "ab${3}", nullptr, &doc, &n, &err), -1);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(err.code, RX_ERR_TEMPLATE);
    EXPECT_EQ(err.offset, 2u);
    EXPECT_STREQ(err.message, "unknown group 3 at offset 2");
    // The test document is available for the system engine only, and a pattern compiled for
    // backtracking is refused as an argument error.
    RegexOwner nfa{compile(pattern, RX_COMPILE_BACKTRACKING)};
    EXPECT_EQ(rx_regex_test_json(nfa.re, "a", 1, nullptr, &doc, &n, &err), -1);
    EXPECT_EQ(err.code, RX_ERR_ARGUMENT);
    // Reading through the old pointer shows that none of the calls since has stored anything in
    // the thread's buffer.
    EXPECT_STREQ(earlier, "{\"earlier\":1}");
    EXPECT_STREQ(rx_last_error(), "earlier");
}

// One compiled pattern, 16 threads iterating it at once over texts of their
// own; each must see exactly the listing found alone beforehand.
TEST(Compiled, OnePatternSharedBySixteenThreads) {
    for (unsigned matcher : {RX_COMPILE_ENGINE, RX_COMPILE_BACKTRACKING}) {
        RegexOwner o{compile("(\\w+)@(\\w+)\\.com|(x)*y", matcher)};
        ASSERT_NE(o.re, nullptr);
        std::vector<std::string> texts;
        std::vector<std::string> alone;
        for (int t = 0; t < 16; ++t) {
            std::string s;
            for (int k = 0; k < 200; ++k) s += "u" + std::to_string(t * k) + "@h" + std::to_string(k) + ".com xxy ";
            texts.push_back(s);
            int code = 0;
            // The reference is taken on this thread before any other starts, so it comes from a
            // pattern that nobody else is using.
            alone.push_back(compiled::iterator_document(o.re, s.c_str(), s.size(), &code));
            ASSERT_EQ(code, RX_OK);
        }
        // The vector gets its full size before the threads start and each thread writes one
        // element, so no lock is needed. The workers only note a verdict, and the expectations run
        // on the main thread after the joins.
        std::vector<std::string> seen(16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                // Three rounds per thread make it likelier that many iterations overlap on the one
                // pattern.
                for (int round = 0; round < 3; ++round) {
                    int code = 0;
                    std::string got = compiled::iterator_document(o.re, texts[t].c_str(), texts[t].size(), &code);
                    if (code != RX_OK || got != alone[t]) {
                        seen[t] = "differs";
                        return;
                    }
                }
                seen[t] = "same";
            });
        for (auto &th : threads) th.join();
        for (int t = 0; t < 16; ++t) EXPECT_EQ(seen[t], "same") << "thread " << t << ", matcher " << matcher;
    }
}

}  // namespace
