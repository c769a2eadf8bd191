// The measuring of a NUL-terminated text in the pass that notes where the
// pattern's prefilter begins: its length is strlen's, its places are every
// place of the first byte (or of a letter in either case) before the NUL
// (up to their room), wherever the
// text starts within a vector block, wherever its NUL lies, and next to a
// page the process may not read. And the queries that use those places
// answer as the same queries over the same bytes given with their length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_oracle.h"
#include "listing.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"
#include "tallowin_regex.h"
#include "tallowin_regex_internal.h"

namespace {

// The vector widths the measuring pass is run with: SSE2, and the widest
// the processor has.
constexpr int kWidths[] = {16, 0};

struct WidthScope {
    explicit WidthScope(int bytes) { rx::loc::set_thread_measure_vectors(bytes); }
    ~WidthScope() { rx::loc::set_thread_measure_vectors(0); }
};

// A pattern and the bytes its prefilter begins with: one byte, or a letter
// in either case.
struct FirstBytes {
    const char *pattern;
    std::string bytes;  // the first is the one the layouts below place
    bool has(char b) const { return bytes.find(b) != std::string::npos; }
};
const FirstBytes kFirsts[] = {{"zqx", "z"}, {"(?i)zqx", "zZ"}};

// What the measuring must give for `text` and the first bytes.
void expect_measured(const rx::EnginePattern *pat, const char *text, const FirstBytes &first, const std::string &where) {
    rx::PrefilterHits hits;
    const size_t len = rx::engine_measure_text(pat, text, &hits);
    ASSERT_EQ(len, std::strlen(text)) << where;
    ASSERT_EQ(hits.text, text) << where;
    ASSERT_NE(hits.owner, nullptr) << where;
    ASSERT_LE(hits.covered, len) << where;
    std::vector<size_t> want;
    for (size_t i = 0; i < hits.covered; ++i)
        if (first.has(text[i])) want.push_back(i);
    ASSERT_EQ(std::vector<size_t>(hits.at, hits.at + hits.n), want) << where;
    // Short of the NUL, the noting stops only where the room has run out,
    // at a place of the byte that it had no room for.
    if (hits.covered < len) {
        ASSERT_EQ(hits.n, rx::PrefilterHits::kCap) << where;
        ASSERT_TRUE(first.has(text[hits.covered])) << where;
    }
}

TEST(PrefilterMeasure, LengthAndPlacesAtEveryAlignmentAndEveryNul) {
  for (const FirstBytes &first : kFirsts) {
    rx::EnginePatternPtr pat = rx::query_compile(first.pattern);
    ASSERT_TRUE(pat);
    // Every byte of the first position in turn, among bytes one bit away
    // from it (bit 5 aside, which a letter's case takes).
    auto place = [&first](size_t at) { return first.bytes[at % first.bytes.size()]; };
    const std::string fillers = first.bytes.size() > 1 ? std::string{'z' ^ 0x01, 'z' ^ 0x40, 'Z' ^ 0x40, char('z' ^ 0x80)}
                                                       : std::string("a");
    // Room for a text at any of the 64 starts of a block, 64-aligned.
    alignas(64) static char block[64 * 12];
    // Layouts of the first byte: none, next to the NUL on either side, at
    // both ends of a block, and more places than the room holds.
    const std::vector<std::vector<size_t>> layouts = {
        {}, {0}, {15, 16, 31, 32, 63, 64, 127, 128}, {1, 2, 3, 200}, {},
    };
    for (int width : kWidths) {
        WidthScope scope(width);
        for (size_t start = 0; start < 64; ++start) {
            for (size_t len = 0; len <= 260; ++len) {
                for (size_t layout = 0; layout < layouts.size() + 2; ++layout) {
                    for (size_t i = 0; i < sizeof block; ++i) block[i] = fillers[i % fillers.size()];
                    char *text = block + start;
                    if (layout < layouts.size()) {
                        for (size_t at : layouts[layout])
                            if (at < len) text[at] = place(at);
                    } else if (layout == layouts.size()) {
                        for (size_t at = 0; at < len; at += 2) text[at] = place(at / 2);  // fills the room
                    } else if (len > 0) {
                        text[len - 1] = place(len);  // right before the NUL
                    }
                    text[len] = '\0';
                    // The byte after the NUL is a first byte too: it is not
                    // part of the text and must not be noted.
                    text[len + 1] = place(len);
                    const std::string where = std::string(first.pattern) + " width " + std::to_string(width) +
                                              " start " + std::to_string(start) + " len " + std::to_string(len) +
                                              " layout " + std::to_string(layout);
                    expect_measured(pat.get(), text, first, where);
                }
            }
        }
    }
  }
}

TEST(PrefilterMeasure, TextEndingAtAPageTheProcessMayNotRead) {
  for (const FirstBytes &first : kFirsts) {
    rx::EnginePatternPtr pat = rx::query_compile(first.pattern);
    ASSERT_TRUE(pat);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *base = static_cast<char *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    for (size_t i = 0; i < page; ++i) base[i] = first.bytes[i % first.bytes.size()];
    base[page - 1] = '\0';
    for (int width : kWidths) {
        WidthScope scope(width);
        for (size_t len = 0; len < 300; ++len) {
            char *text = base + page - 1 - len;
            expect_measured(pat.get(), text, first,
                            std::string(first.pattern) + " width " + std::to_string(width) + " len " + std::to_string(len));
        }
    }
    munmap(map, 2 * page);
  }
}

TEST(PrefilterMeasure, OtherPrefiltersAreMeasuredAlone) {
    // Two bytes that are not one letter's cases, a class, none.
    for (const char *p : {"[a-z]+", "[xz]qx", "(?i)[z:]", "[1!]x", "a*", "\\d"}) {
        rx::EnginePatternPtr pat = rx::query_compile(p);
        ASSERT_TRUE(pat) << p;
        rx::PrefilterHits hits;
        const char *text = "zqx 123 zqx";
        EXPECT_EQ(rx::engine_measure_text(pat.get(), text, &hits), std::strlen(text)) << p;
        EXPECT_EQ(hits.owner, nullptr) << p;
    }
}

// The documents of rx_test and rx_replace_preview, and the listing of
// rx_match_all_caps, over a NUL-terminated text (measured with its places)
// and over the same bytes with their length given (measured alone).
void expect_same_queries(const char *pattern, const std::string &text) {
    rx_options given{};
    given.text_len = text.size();
    const std::string where = std::string(pattern) + " on a text of " + std::to_string(text.size()) + " bytes";
    const char *measured = rx_test(pattern, text.c_str());
    ASSERT_NE(measured, nullptr) << where << ": " << rx_last_error();
    const std::string measured_doc = measured;
    const char *alone = rx_test_opt(pattern, text.c_str(), &given);
    ASSERT_NE(alone, nullptr) << where << ": " << rx_last_error();
    EXPECT_EQ(measured_doc, std::string(alone)) << where;
    const char *preview = rx_replace_preview(pattern, text.c_str(), "<>");
    ASSERT_NE(preview, nullptr) << where;
    const std::string preview_doc = preview;
    const char *preview_alone = rx_replace_preview_opt(pattern, text.c_str(), "<>", &given);
    ASSERT_NE(preview_alone, nullptr) << where;
    EXPECT_EQ(preview_doc, std::string(preview_alone)) << where;
    // rx_replace_all has no length to be given: its result is the text with
    // the reference loop's matches replaced.
    const oracle::Listing want = oracle::list_matches(pattern, text, false);
    ASSERT_EQ(want.rc, 0) << where;
    std::string replaced;
    size_t at = 0;
    for (const oracle::Match &m : want.matches) {
        replaced += text.substr(at, m.start - at) + "<>";
        at = m.end;
    }
    replaced += text.substr(at);
    char *result = nullptr;
    int count = -1;
    ASSERT_EQ(rx_replace_all(pattern, text.c_str(), "<>", &result, &count), 0) << where;
    EXPECT_EQ(std::string(result), replaced) << where;
    EXPECT_EQ(size_t(count), want.matches.size()) << where;
    rx_buf_free(result);
}

TEST(PrefilterMeasure, QueriesAnswerAsWithTheLengthGiven) {
    const char *patterns[] = {"zqx",      "z",   "zq",      "(z)(q)x", "zqx$",    "zq\\b",
                              "z+q",      "zqx|zz", "(?m)zqx$", "zx*",     "(?i)zqx", "(?i)(z)q"};
    // Texts of every length near a vector block, whose matches sit at the
    // start, at the end and next to the NUL, with the first byte dense
    // enough to fill the room for its places before the last match.
    std::vector<std::string> texts;
    for (size_t len = 0; len <= 140; ++len) {
        std::string t(len, 'a');
        for (size_t at = len % 7; at + 3 <= len; at += 29) t.replace(at, 3, at % 2 != 0 ? "zqx" : "ZqX");
        if (len >= 3) t.replace(len - 3, 3, "zqx");
        texts.push_back(t);
    }
    std::string dense;
    for (int i = 0; i < 400; ++i) dense += i % 3 == 0 ? "zz " : "z a\n";
    for (size_t cut : {size_t(10), size_t(300), size_t(700), dense.size()}) {
        std::string t = dense.substr(0, cut) + "zqx" + dense.substr(0, cut) + "zqx";
        texts.push_back(t);
        texts.push_back(t + "zq");
    }
    for (int width : kWidths) {
        WidthScope scope(width);
        for (const char *p : patterns)
            for (const std::string &t : texts) expect_same_queries(p, t);
    }
}

// The pattern is compiled before the text is measured: a text too long is
// still refused as such, before a pattern that does not compile, and
// whether or not the measuring noted places in it.
TEST(PrefilterMeasure, TextTooLongIsRefusedFirst) {
    const std::string of_z(RX_MAX_TEXT_BYTES + 1, 'z'), of_a(RX_MAX_TEXT_BYTES + 1, 'a');
    struct Case {
        const char *pattern;
        const std::string *text;
    } cases[] = {{"zqx", &of_z}, {"zqx", &of_a}, {"a(", &of_a}, {"(a)\\1", &of_z}, {"[a-z]+", &of_a}};
    for (const Case &c : cases) {
        int *starts = nullptr, *ends = nullptr, count = 0;
        char **texts = nullptr;
        rx_caps *caps = nullptr;
        EXPECT_EQ(rx_match_all_caps(c.pattern, c.text->c_str(), &starts, &ends, &texts, &count, &caps), -1) << c.pattern;
        EXPECT_STREQ(rx_last_error(), "text exceeds 10485760 bytes") << c.pattern;
        EXPECT_EQ(rx_match_all(c.pattern, c.text->c_str(), &starts, &ends, &texts, &count), -1) << c.pattern;
        EXPECT_STREQ(rx_last_error(), "text exceeds 10485760 bytes") << c.pattern;
        char *result = nullptr;
        EXPECT_EQ(rx_replace_all(c.pattern, c.text->c_str(), "<>", &result, &count), -1) << c.pattern;
        EXPECT_STREQ(rx_last_error(), "text exceeds 10485760 bytes") << c.pattern;
        EXPECT_EQ(result, nullptr) << c.pattern;
    }
    // A text just within the limit is listed, the measuring's room filled.
    const std::string within = of_z.substr(1);
    int *starts = nullptr, *ends = nullptr, count = 0;
    char **texts = nullptr;
    EXPECT_EQ(rx_match_all_caps("zz", within.c_str(), &starts, &ends, &texts, &count, nullptr), 0);
    EXPECT_EQ(size_t(count), within.size() / 2);
    free_listing(starts, ends, texts, count, nullptr);
}

}  // namespace
