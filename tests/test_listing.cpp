// Match enumeration, the test report and replacement.
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "tallowin_regex_internal.h"
#include "listing.h"

namespace {

// The header and the README price a listed match at 16 bytes of arrays (a
// start, an end and a text pointer), 312 with its capture set.
static_assert(2 * sizeof(int) + sizeof(char *) == 16, "update the price of a match in the header and README");
// With 4-byte ints and 8-byte pointers the arrays take 4 + 4 + 8 = 16 bytes a match, so the
// documented 312 holds only while rx_caps is 296 bytes. Changing that struct's size stops the
// build here until the prose is corrected.
static_assert(2 * sizeof(int) + sizeof(char *) + sizeof(rx_caps) == 312,
              "update the price of a match with its capture set in the header and README");

// One call's outcome, copied into containers so that tests can compare it after the library's
// memory is gone. Index i names the same match in the vectors; caps stays empty when no capture
// sets were asked for.
struct Listed {
    int rc = 0;
    std::vector<int> starts, ends;
    std::vector<std::string> texts;
    std::vector<rx_caps> caps;
};

// Runs rx_match_all_caps, copies what it returned and releases it.
Listed list_matches(const char *pattern, const char *text, bool with_caps = true) {
    Listed out;
    int *starts = nullptr, *ends = nullptr, count = -1;
    char **texts = nullptr;
    rx_caps *caps = nullptr;
    out.rc = rx_match_all_caps(pattern, text, &starts, &ends, &texts, &count,
                               with_caps ? &caps : nullptr);
    for (int i = 0; i < count; ++i) {
        out.starts.push_back(starts[i]);
        out.ends.push_back(ends[i]);
        out.texts.push_back(texts[i]);
        if (caps != nullptr) out.caps.push_back(caps[i]);
        // The text of a match is an allocation of its own, released once push_back has copied it
        // into a std::string. The arrays that held the pointers go after the loop.
        rx_buf_free(texts[i]);
    }
    // A count of zero must come with null arrays, both when nothing matched and when the call
    // failed. An empty array handed back here would break the callers' rule that null means no
    // matches.
    if (count == 0) {
        EXPECT_EQ(starts, nullptr);
        EXPECT_EQ(ends, nullptr);
        EXPECT_EQ(texts, nullptr);
        EXPECT_EQ(caps, nullptr);
    }
    rx_buf_free(starts);
    rx_buf_free(ends);
    rx_buf_free(texts);
    rx_buf_free(caps);
    return out;
}

// Offsets are bytes from the start of the text with the end exclusive, and starts[i] pairs with
// ends[i].
struct SpanCase {
    std::string pattern, text;
    std::vector<int> starts, ends;
};

// Lists each case with and without capture sets and expects the same spans. For 'a*' on "baaa" the
// search finds nothing to consume at 0 and gives the empty match 0 to 0, then 1 to 4, then one
// more empty match at the text's end, 4 to 4.
TEST(MatchAll, Spans) {
    const SpanCase cases[] = {
        {"x", "abc", {}, {}},
        {"x*", "", {0}, {0}},
        {"()", "abc", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"a*", "baaa", {0, 1, 4}, {0, 4, 4}},
        {"^a", "aaa", {0}, {1}},
        {"a", "aaa", {0, 1, 2}, {1, 2, 3}},
        // '^' keeps its meaning at later search positions.
        {"(?m)^a", "aaa", {0}, {1}},
        {"(?m)^a", "aa\na", {0, 3}, {1, 4}},
        {"(?i)^abc", "abcabc", {0}, {3}},
        {"(^a|b)", "aab", {0, 2}, {1, 3}},
        {"a$", "aa", {1}, {2}},
        {"(?m)a$", "a\na", {0, 2}, {1, 3}},
    };
    for (const auto &c : cases) {
        Listed got = list_matches(c.pattern.c_str(), c.text.c_str());
        EXPECT_EQ(got.rc, 0) << c.pattern;
        EXPECT_EQ(got.starts, c.starts) << c.pattern << " / " << c.text;
        EXPECT_EQ(got.ends, c.ends) << c.pattern << " / " << c.text;
        // The copied text must be the bytes that the span names: '(?m)a$' on "a\na" has its second
        // match at 2 to 3, so the expected text is substr(2, 1), "a".
        for (size_t i = 0; i < got.texts.size(); ++i)
            EXPECT_EQ(got.texts[i], c.text.substr(size_t(c.starts[i]), size_t(c.ends[i] - c.starts[i])));
        // Passing null for the capture sets must change nothing but their absence, so this listing
        // is held against the one just made.
        Listed plain = list_matches(c.pattern.c_str(), c.text.c_str(), false);
        EXPECT_EQ(plain.starts, got.starts);
        EXPECT_EQ(plain.ends, got.ends);
        EXPECT_EQ(plain.texts, got.texts);
        EXPECT_TRUE(plain.caps.empty());
    }
}

// On "bab" the first match is the "b" at 0 to 1, where group 1 took no part and its flag is 0. The
// second is "ab" at 1 to 3, with group 1 starting at 1 and group 2 at 2 to 3: group offsets count
// from the start of the text, not of the match.
TEST(MatchAll, CaptureSetsLeaveAbsentGroupsUnset) {
    Listed got = list_matches("(a)?(b)", "bab");
    // Stops the test on a wrong count, because the lines below index caps[0] and caps[1] directly.
    ASSERT_EQ(got.starts.size(), 2u);
    EXPECT_EQ(got.caps[0].set[1], 0);
    EXPECT_EQ(got.caps[0].set[2], 1);
    EXPECT_EQ(got.caps[1].set[1], 1);
    EXPECT_EQ(got.caps[1].start[1], 1u);
    EXPECT_EQ(got.caps[1].start[2], 2u);
    EXPECT_EQ(got.caps[1].end[2], 3u);
}

// Covers the ways a listing fails and what becomes of the error message: a text that is too long
// or a pattern that does not compile sets one, while a null argument returns -1 and leaves the
// message alone.
TEST(MatchAll, TextLimitAndFailures) {
    std::string max(RX_MAX_TEXT_BYTES, 'a');
    Listed ok = list_matches("b", max.c_str());
    EXPECT_EQ(ok.rc, 0);
    // The limit is inclusive: RX_MAX_TEXT_BYTES bytes were accepted above, and this one byte more
    // is refused.
    max += 'a';
    Listed over = list_matches("b", max.c_str());
    EXPECT_EQ(over.rc, -1);
    EXPECT_STREQ(rx_last_error(), "text exceeds 10485760 bytes");

    rx_set_error("earlier");
    // The outputs start as junk that is never dereferenced, so the checks below can tell a reset
    // to null and zero from outputs left untouched.
    int *s = reinterpret_cast<int *>(1), *e = reinterpret_cast<int *>(1), n = 5;
    char **t = reinterpret_cast<char **>(1);
    EXPECT_EQ(rx_match_all(nullptr, "a", &s, &e, &t, &n), -1);
    EXPECT_STREQ(rx_last_error(), "earlier");
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rx_match_all("a", nullptr, &s, &e, &t, &n), -1);

    // The listing call reports only this general message for a bad pattern; rx_test gives the
    // reason for the same 'a(' in RefusalsKeepThePreviousResult.
    Listed bad = list_matches("a(", "abc");
    EXPECT_EQ(bad.rc, -1);
    EXPECT_STREQ(rx_last_error(), "match engine error");
}

// Compares the allocation counts of neighbouring match counts, so that costs common to both, such
// as compiling the pattern, cancel out. Going from 8 matches to 9 must cost one text and one
// resize for each array: 1 + 3 = 4 without capture sets, 1 + 4 = 5 with them.
TEST(MatchAll, ArraysGrowAtTheNinthAndSeventeenthMatch) {
    // Each further match costs one text copy; a growth adds one resize per array.
    auto allocations = [](int matches, bool want_caps) {
        std::string text(size_t(matches), 'a');
        int *s = nullptr, *e = nullptr, n = 0;
        char **t = nullptr;
        rx_caps *caps = nullptr;
        // Only the library call runs inside the counted function. The text is built before it and
        // the listing released after it, so neither adds to the number.
        long counted = allocfail::count_allocations([&] {
            rx_match_all_caps("a", text.c_str(), &s, &e, &t, &n, want_caps ? &caps : nullptr);
        });
        free_listing(s, e, t, n, caps);
        return counted;
    };
    for (bool caps : {false, true}) {
        long arrays = caps ? 4 : 3;
        EXPECT_EQ(allocations(2, caps) - allocations(1, caps), 1);
        EXPECT_EQ(allocations(9, caps) - allocations(8, caps), 1 + arrays);
        EXPECT_EQ(allocations(10, caps) - allocations(9, caps), 1);
        EXPECT_EQ(allocations(17, caps) - allocations(16, caps), 1 + arrays);
    }
}

// The 20 'x' and the final "ab" make 21 matches, enough to pass the growth points at the ninth and
// seventeenth, so a failed allocation can strike while the arrays are being enlarged. The last
// match is also the one that sets groups.
TEST(MatchAll, OutOfMemoryResetsEveryOutput) {
    std::string text(20, 'x');
    text += "ab";
    int *s = nullptr, *e = nullptr, n = 0, rc = 0;
    char **t = nullptr;
    rx_caps *caps = nullptr;
    allocfail::sweep(
        [&] { rc = rx_match_all_caps("x|(a)(b)", text.c_str(), &s, &e, &t, &n, &caps); },
        [&](bool injected) {
            if (injected) {
                EXPECT_EQ(rc, -1);
                EXPECT_STREQ(rx_last_error(), "out of memory");
                EXPECT_TRUE(s == nullptr && e == nullptr && t == nullptr && caps == nullptr && n == 0);
                return;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(n, 21);
            // A successful run leaves its listing with the caller, and the next run writes over
            // these variables, so it has to be released here.
            free_listing(s, e, t, n, caps);
        });
}

// ---- Test report -------------------------------------------------------------------

struct ReportCase {
    std::string pattern, text, document;
};

// Compares whole documents byte for byte. A group that took no part is left out, so '(a)?(b)?(c)'
// on "ac" goes from index 1 to index 3, while a group that matched nothing is listed with equal
// offsets and an empty text. Groups past the sixteenth are not reported.
TEST(TestReport, Documents) {
    std::string p17, t17, g16;
    // Makes seventeen '(.)' groups and the text "a" to "q". The expected list built next stops at
    // group 16, which covers 15 to 16 and holds "p", so the seventeenth shows only in the match's
    // own end, 17.
    for (int i = 0; i < 17; ++i) p17 += "(.)", t17 += char('a' + i);
    for (int g = 1; g <= 16; ++g)
        g16 += (g > 1 ? "," : "") + std::string("{\"index\":") + std::to_string(g) +
               ",\"start\":" + std::to_string(g - 1) + ",\"end\":" + std::to_string(g) +
               ",\"text\":\"" + char('a' + g - 1) + "\"}";
    const ReportCase cases[] = {
        {"x", "abc", "{\"matches\":[]}"},
        {"b", "abcb",
         "{\"matches\":[{\"start\":1,\"end\":2,\"text\":\"b\",\"groups\":[]},"
         "{\"start\":3,\"end\":4,\"text\":\"b\",\"groups\":[]}]}"},
        {"x*", "", "{\"matches\":[{\"start\":0,\"end\":0,\"text\":\"\",\"groups\":[]}]}"},
        {"(a)?(b)?(c)", "ac",
         "{\"matches\":[{\"start\":0,\"end\":2,\"text\":\"ac\",\"groups\":["
         "{\"index\":1,\"start\":0,\"end\":1,\"text\":\"a\"},"
         "{\"index\":3,\"start\":1,\"end\":2,\"text\":\"c\"}]}]}"},
        {"(x*)y", "y",
         "{\"matches\":[{\"start\":0,\"end\":1,\"text\":\"y\",\"groups\":["
         "{\"index\":1,\"start\":0,\"end\":0,\"text\":\"\"}]}]}"},
        {"(\"|\\\\)(\x01)", "a\"\x01",
         "{\"matches\":[{\"start\":1,\"end\":3,\"text\":\"\\\"\\u0001\",\"groups\":["
         "{\"index\":1,\"start\":1,\"end\":2,\"text\":\"\\\"\"},"
         "{\"index\":2,\"start\":2,\"end\":3,\"text\":\"\\u0001\"}]}]}"},
        {p17, t17, "{\"matches\":[{\"start\":0,\"end\":17,\"text\":\"" + t17 + "\",\"groups\":[" + g16 + "]}]}"},
        {"(?m)^a", "aa\na",
         "{\"matches\":[{\"start\":0,\"end\":1,\"text\":\"a\",\"groups\":[]},"
         "{\"start\":3,\"end\":4,\"text\":\"a\",\"groups\":[]}]}"},
    };
    for (const auto &c : cases) {
        // Leaves an old message in place so that the last check proves a successful call clears
        // it.
        rx_set_error("stale");
        const char *doc = rx_test(c.pattern.c_str(), c.text.c_str());
        ASSERT_NE(doc, nullptr) << c.pattern << ": " << rx_last_error();
        EXPECT_EQ(std::string(doc), c.document) << c.pattern;
        EXPECT_STREQ(rx_last_error(), "");
    }
}

// Offsets of every number of digits up to the longest text, on both sides
// of each power of ten, where the number of digits changes.
TEST(TestReport, OffsetsOfEveryNumberOfDigits) {
    std::vector<size_t> at;
    // A match at p - 2 ends at p - 1, the largest number with fewer digits, and one at p begins on
    // the smallest with more. For p = 10 that gives 8 to 9 and 10 to 11. The loop ends after
    // 10000000, the last power of ten below the text limit.
    for (size_t p = 10; p < RX_MAX_TEXT_BYTES; p *= 10) at.insert(at.end(), {p - 2, p});
    std::string text(RX_MAX_TEXT_BYTES, ' ');
    text[0] = 'a';
    at.insert(at.begin(), 0);
    // The last byte of the longest text gives the largest end offset there can be, 10485760. The
    // list must stay in ascending order, since the expected document is written from it in the
    // order matches are found.
    at.push_back(RX_MAX_TEXT_BYTES - 1);
    std::string want = "{\"matches\":[";
    for (size_t k = 0; k < at.size(); ++k) {
        text[at[k]] = 'a';
        want += (k > 0 ? "," : "") + std::string("{\"start\":") + std::to_string(at[k]) +
                ",\"end\":" + std::to_string(at[k] + 1) + ",\"text\":\"a\",\"groups\":[]}";
    }
    want += "]}";
    const char *doc = rx_test("a", text.c_str());
    ASSERT_NE(doc, nullptr) << rx_last_error();
    EXPECT_EQ(std::string(doc), want);
}

struct RefusalCase {
    const char *pattern, *text, *message;
};

// Reads through the pointer from the first call again after each refusal: a failed call must
// neither free nor alter the earlier document. The first case passes two nulls and so also fixes
// that the pattern is checked first.
TEST(TestReport, RefusalsKeepThePreviousResult) {
    const char *previous = rx_test("a", "a");
    ASSERT_NE(previous, nullptr);
    std::string before = previous;
    // The case table stores only a pointer into this string, which therefore has to outlive the
    // loop.
    std::string too_long(RX_MAX_TEXT_BYTES + 1, 'z');
    const RefusalCase cases[] = {
        {nullptr, nullptr, "null pattern"},
        {"a", nullptr, "null text"},
        {"a(", "x", "invalid pattern: Unmatched ( or \\("},
        {"(a)\\1", "aa", "invalid pattern: back-references are not supported"},
        {"a", too_long.c_str(), "text exceeds 10485760 bytes"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rx_test(c.pattern, c.text), nullptr);
        EXPECT_STREQ(rx_last_error(), c.message);
        EXPECT_EQ(std::string(previous), before);
    }
}

TEST(TestReport, OutOfMemoryKeepsThePreviousResult) {
    std::string text = "id=12 id=345 x id=6";
    const char *doc = nullptr;
    const char *previous = nullptr;
    std::string expected;
    allocfail::sweep([&] { doc = rx_test("id=(\\d+)", text.c_str()); },
                     [&](bool injected) {
                         // The room reserved up front is only an optimisation:
                         // failing it still gives the whole document.
                         if (!injected || doc != nullptr) {
                             ASSERT_NE(doc, nullptr);
                             // The first success supplies both the pointer that later failures
                             // must leave intact and the text that later documents must equal. A
                             // failure seen before any success would have nothing to compare with.
                             if (previous == nullptr) previous = doc, expected = doc;
                             EXPECT_EQ(std::string(doc), expected);
                             return;
                         }
                         EXPECT_EQ(doc, nullptr);
                         EXPECT_STREQ(rx_last_error(), "out of memory");
                         EXPECT_EQ(std::string(previous), expected);
                     });
}

// The test report of 'a' or '(a)' over n bytes of 'a', written out here.
std::string letters_report(size_t n, bool group) {
    std::string d = "{\"matches\":[";
    for (size_t i = 0; i < n; ++i) {
        const std::string s = std::to_string(i), e = std::to_string(i + 1);
        if (i != 0) d += ',';
        d += "{\"start\":" + s + ",\"end\":" + e + ",\"text\":\"a\",\"groups\":[";
        // The single group spans the whole match, so it repeats the same offsets: for i = 4 both
        // the match and the group run from 4 to 5.
        if (group) d += "{\"index\":1,\"start\":" + s + ",\"end\":" + e + ",\"text\":\"a\"}";
        d += "]}";
    }
    return d + "]}";
}

// Documents of a megabyte and more become the thread's result by handing
// over their block, and the next one is written into the block of the one
// before: whatever sizes follow one another, each result is whole, and a
// failure leaves the last one as it was.
TEST(TestReport, LargeAndSmallDocumentsFollowingOneAnother) {
    const std::string text(30000, 'a'), longer(45000, 'a'), too_long(RX_MAX_TEXT_BYTES + 1, 'a');
    const std::string small = "{\"matches\":[{\"start\":1,\"end\":2,\"text\":\"b\",\"groups\":[]}]}";
    struct Step {
        const char *pattern;
        // Null stands for the short text "ab", in which 'b' is found at 1 to 2.
        const std::string *text;
        std::string want;  // empty: the call fails
    };
    // The order matters: a large result is followed by a larger one, by a small one and by
    // failures, and after a failure comes another success, so a result is replaced by both longer
    // and shorter ones. One failure is refused for its pattern, the other for its text.
    const Step steps[] = {
        {"a", &text, letters_report(text.size(), false)},
        {"(a)", &longer, letters_report(longer.size(), true)},
        {"b", nullptr, small},
        {"a", &longer, letters_report(longer.size(), false)},
        {"a(", &text, ""},
        {"(a)", &text, letters_report(text.size(), true)},
        {"a", &too_long, ""},
        {"b", nullptr, small},
        {"(a)", &text, letters_report(text.size(), true)},
    };
    // Guards the premise of the test: a match at a five-digit offset takes about 50 bytes, so
    // 30000 of them come to well over 1048576. A shorter report format would leave the
    // large-document path untried.
    ASSERT_GT(steps[0].want.size(), size_t{1} << 20);
    const char *last = nullptr;
    std::string last_want;
    for (const Step &step : steps) {
        const char *doc = rx_test(step.pattern, step.text != nullptr ? step.text->c_str() : "ab");
        if (step.want.empty()) {
            EXPECT_EQ(doc, nullptr) << step.pattern;
            // A failing step has to follow a successful one, or there would be no earlier result
            // to read.
            ASSERT_NE(last, nullptr);
            // Compares inside EXPECT_TRUE because EXPECT_EQ would print both documents on a
            // mismatch, and they can be megabytes long.
            EXPECT_TRUE(std::string(last) == last_want) << "the previous result changed after " << step.pattern;
            continue;
        }
        ASSERT_NE(doc, nullptr) << step.pattern << ": " << rx_last_error();
        EXPECT_TRUE(std::string(doc) == step.want) << step.pattern << " over " << std::strlen(doc) << " bytes";
        last = doc;
        last_want = step.want;
    }
}

TEST(TestReport, OutOfMemoryKeepsAPreviousLargeResult) {
    const std::string text(30000, 'a');
    const std::string expected = letters_report(text.size(), true);
    // A first large document leaves the block that the next one is written
    // into; the sweep's own first call settles the other.
    ASSERT_NE(rx_test("(a)", text.c_str()), nullptr);
    const char *doc = nullptr;
    const char *last = nullptr;
    allocfail::sweep([&] { doc = rx_test("(a)", text.c_str()); },
                     [&](bool injected) {
                         if (!injected || doc != nullptr) {
                             ASSERT_NE(doc, nullptr);
                             EXPECT_TRUE(std::string(doc) == expected);
                             // Taken anew at each success, since a later large document can live
                             // in another block than the one before it.
                             last = doc;
                             return;
                         }
                         EXPECT_EQ(doc, nullptr);
                         EXPECT_STREQ(rx_last_error(), "out of memory");
                         EXPECT_TRUE(std::string(last) == expected);
                     });
}

// ---- Replacement ---------------------------------------------------------------------

struct ReplaceCase {
    std::string pattern, text;
    // A plain pointer rather than a string because null is a case of its own: rx_replace_all takes
    // it as an empty replacement, so "banana" without its 'a's becomes "bnn".
    const char *replacement;
    std::string result;
    int count;
};

// The replacement is inserted literally, so "$1" stays "$1" and is not a group reference. Empty
// matches insert without removing anything: '()' on "abc" matches at 0, 1, 2 and 3 and gives
// "-a-b-c-".
TEST(Replace, ResultsAndPreview) {
    const ReplaceCase cases[] = {
        {"x", "abc", "-", "abc", 0},
        {"x", "", "-", "", 0},
        {"abc", "abc", "", "", 1},
        {"b", "abcb", "$1", "a$1c$1", 2},
        {"()", "abc", "-", "-a-b-c-", 4},
        {"^a", "aaa", "b", "baa", 1},
        {"(?m)^", "ab\ncd", ">", ">ab\n>cd", 2},
        {"a", "banana", nullptr, "bnn", 3},
        {"q", "say q", "\"quoted\"", "say \"quoted\"", 1},
        {"\\d+", std::string(600, '7') + "x", "N", "Nx", 1},
        {"x", std::string(600, 'y'), "N", std::string(600, 'y'), 0},
    };
    for (const auto &c : cases) {
        char *result = nullptr;
        // Begins at -1 so that an expected count of 0 shows the call really stored it.
        int count = -1;
        ASSERT_EQ(rx_replace_all(c.pattern.c_str(), c.text.c_str(), c.replacement, &result, &count), 0);
        // With no match the caller still gets a string of its own, a copy of the text, even when
        // that is empty.
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), c.result) << c.pattern;
        EXPECT_EQ(count, c.count) << c.pattern;
        // The preview refuses a null replacement, as the Refusals test checks, so only the other
        // cases go through it.
        if (c.replacement != nullptr) {
            const char *doc = rx_replace_preview(c.pattern.c_str(), c.text.c_str(), c.replacement);
            ASSERT_NE(doc, nullptr) << rx_last_error();
            // The escaped string already carries its surrounding quotes, so none are added to the
            // expected document. The CText owns it and releases it at the end of the block.
            rx::CText quoted(rx::json_escape_str(result));
            EXPECT_EQ(std::string(doc), "{\"result\":" + std::string(quoted.get()) +
                                            ",\"count\":" + std::to_string(c.count) + "}");
        }
        rx_buf_free(result);
    }
    // A document written out by hand, so that the escaping is also checked without the library's
    // own escaper producing the expected side.
    EXPECT_STREQ(rx_replace_preview("q", "say q", "\"x\""), "{\"result\":\"say \\\"x\\\"\",\"count\":1}");
}

// The preview names the reason for a refusal and keeps its previous document; null arguments are
// reported in the order pattern, text, replacement. rx_replace_all instead resets its outputs,
// keeps the old message for a null pattern and gives a general one for a bad pattern.
TEST(Replace, Refusals) {
    const char *previous = rx_replace_preview("a", "a", "b");
    ASSERT_NE(previous, nullptr);
    std::string before = previous;
    struct Case {
        const char *pattern, *text, *replacement, *message;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "null pattern"},
        {"a", nullptr, nullptr, "null text"},
        {"a", "a", nullptr, "null replacement"},
        {"a(", "a", "b", "invalid pattern: Unmatched ( or \\("},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rx_replace_preview(c.pattern, c.text, c.replacement), nullptr);
        EXPECT_STREQ(rx_last_error(), c.message);
        EXPECT_EQ(std::string(previous), before);
    }
    // Junk values, never dereferenced, that make the reset to null and zero visible.
    char *result = reinterpret_cast<char *>(1);
    int count = 7;
    rx_set_error("earlier");
    EXPECT_EQ(rx_replace_all(nullptr, "a", "b", &result, &count), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(rx_last_error(), "earlier");
    EXPECT_EQ(rx_replace_all("a(", "a", "b", &result, &count), -1);
    EXPECT_STREQ(rx_last_error(), "match engine error");
}

TEST(Replace, OutOfMemory) {
    std::string text = std::string(100, 'a') + "-b-" + std::string(100, 'c');
    char *result = nullptr;
    int count = 0, rc = 0;
    allocfail::sweep([&] { rc = rx_replace_all("-", text.c_str(), "<dash>", &result, &count); },
                     [&](bool injected) {
                         if (injected) {
                             EXPECT_EQ(rc, -1);
                             // A failure leaves nothing to release, which is why only the
                             // successful branch frees the result.
                             EXPECT_EQ(result, nullptr);
                             EXPECT_EQ(count, 0);
                             EXPECT_STREQ(rx_last_error(), "out of memory");
                         } else {
                             EXPECT_EQ(rc, 0);
                             EXPECT_EQ(count, 2);
                             rx_buf_free(result);
                         }
                     });
    const char *doc = nullptr;
    std::string expected;
    const char *previous = nullptr;
    allocfail::sweep([&] { doc = rx_replace_preview("-", text.c_str(), "\"q\""); },
                     [&](bool injected) {
                         // Here an injected failure must always refuse the call, unlike in the
                         // test report, where a failed reservation may still give the whole
                         // document.
                         if (!injected) {
                             ASSERT_NE(doc, nullptr);
                             if (previous == nullptr) previous = doc, expected = doc;
                             return;
                         }
                         EXPECT_EQ(doc, nullptr);
                         EXPECT_STREQ(rx_last_error(), "out of memory");
                         // Reads the document through its old pointer after the failed call, which
                         // must not have touched it.
                         EXPECT_EQ(std::string(previous), expected);
                     });
}

}  // namespace
