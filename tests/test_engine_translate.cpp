// rx_engine_translate: the POSIX extended text and regcomp flags that the
// system engine compiles for a pattern, the line form for tools that read
// one line at a time, the refusals, and that the text given is the one the
// engine searches with (its matches are the library's).
#include <gtest/gtest.h>

#include <regex.h>

#include <cstring>
#include <string>

#include "tallowin_regex.h"

namespace {

struct Translated {
    int rc;
    std::string text;
    size_t len;
    int cflags;
    rx_error err;
};

Translated translate(const std::string &pattern, unsigned options) {
    Translated t{};
    char *out = reinterpret_cast<char *>(1);
    t.rc = rx_engine_translate(pattern.data(), pattern.size(), options, &out, &t.len, &t.cflags, &t.err);
    if (out != nullptr) t.text.assign(out, t.len);
    rx_buf_free(out);
    return t;
}

const int kExt = REG_EXTENDED, kIcase = REG_EXTENDED | REG_ICASE, kNewline = REG_EXTENDED | REG_NEWLINE;

TEST(EngineTranslate, TheEnginesTextAndItsLineForm) {
    struct Row {
        const char *pattern;
        const char *text;  // what the system engine compiles
        const char *line;  // RX_ERE_LINES
        int cflags;
    };
    const Row rows[] = {
        {"", "", "", kExt},
        {"(?i)", "", "", kIcase},
        {"(?s)a.b", "a[[:print:][:space:]]b", "a.b", kExt},
        {"a.b", "a[^\n]b", "a.b", kExt},
        {"\\d+\\.\\d*", "[0-9]+\\.[0-9]*", "[0-9]+\\.[0-9]*", kExt},
        // The line form's classes hold no line feed: no line has one.
        {"\\w\\W\\s\\S\\D", "[A-Za-z0-9_][^A-Za-z0-9_][ \t\n\r\f\v][^ \t\n\r\f\v][^0-9]",
         "[A-Za-z0-9_][^A-Za-z0-9_][ \t\r\f\v][^ \t\r\f\v][^0-9]", kExt},
        {"(?s)\\s.\\S*?", "[ \t\n\r\f\v][[:print:][:space:]][^ \t\n\r\f\v]*", "[ \t\r\f\v].[^ \t\r\f\v]*", kExt},
        // Inside brackets an escape is two members, and a raw line feed
        // after a backslash is the pattern's own.
        {"[\\s.]\\\n", "[\\s.]\\\n", "[\\s.]\\\n", kExt},
        {"a*?b+?c??", "a*b+c?", "a*b+c?", kExt},
        {"x{2,3}?y{2}", "x{2,3}y{2}", "x{2,3}y{2}", kExt},
        {"x{2}??", "x{2}?", "x{2}?", kExt},
        {"x{,3}a{b}", "x{,3}a{b}", "x{,3}a{b}", kExt},
        {"(?:a)(b)", "(a)(b)", "(a)(b)", kExt},
        {"[]a.]", "[]a.]", "[]a.]", kExt},
        {"[^]a]\\d.", "[^]a][0-9][^\n]", "[^]a][0-9].", kExt},
        {"[a\\d.]", "[a\\d.]", "[a\\d.]", kExt},
        // A class name's ']' does not end the bracket expression: its dot is a member.
        {"[[:alpha:].]x.", "[[:alpha:].]x[^\n]", "[[:alpha:].]x.", kExt},
        {"a\\", "a\\", "a\\", kExt},
        {"\\..\\.", "\\.[^\n]\\.", "\\..\\.", kExt},
        // A flag group is read at the first byte only, also after a dot.
        {"a(?i)b", "a(?i)b", "a(?i)b", kExt},
        {"(?i).(?i).", "[^\n](?i)[^\n]", ".(?i).", kIcase},
        {"(?m)^a.$", "^a[^\n]$", "^a.$", kNewline},
        {"(?ims).", "[[:print:][:space:]]", ".", REG_EXTENDED | REG_ICASE | REG_NEWLINE},
        {"(?i.)", "(?i[^\n])", "(?i.)", kExt},
        {"...", "[^\n][^\n][^\n]", "...", kExt},
        {".(?:x).*?{2}", "[^\n](x)[^\n]*{2}", ".(x).*{2}", kExt},
        {"(.)", "([^\n])", "(.)", kExt},
        {"\xc3\xa9.", "\xc3\xa9[^\n]", "\xc3\xa9.", kExt},
    };
    for (const Row &r : rows) {
        for (unsigned options : {0u, unsigned(RX_ERE_LINES)}) {
            const Translated t = translate(r.pattern, options);
            const std::string want = options ? r.line : r.text;
            ASSERT_EQ(t.rc, 0) << r.pattern << ": " << t.err.message;
            EXPECT_EQ(t.text, want) << r.pattern << " options " << options;
            EXPECT_EQ(t.len, want.size()) << r.pattern;
            EXPECT_EQ(t.cflags, r.cflags) << r.pattern;
            EXPECT_EQ(t.err.code, RX_OK) << r.pattern;
            EXPECT_EQ(t.err.offset, RX_NO_OFFSET) << r.pattern;
        }
    }
}

TEST(EngineTranslate, RefusalsInTheCallersRecordOnly) {
    struct Row {
        const char *pattern;
        size_t len;
        unsigned options;
        bool null_out;
        int code;
        size_t offset;
    };
    const Row rows[] = {
        {nullptr, 0, 0, false, RX_ERR_ARGUMENT, RX_NO_OFFSET},
        {"a", 1, 0, true, RX_ERR_ARGUMENT, RX_NO_OFFSET},
        {"a", 1, 2, false, RX_ERR_ARGUMENT, RX_NO_OFFSET},
        {"ab\0c", 4, 0, false, RX_ERR_ARGUMENT, 2},
    };
    for (const Row &r : rows) {
        rx_set_error("earlier");
        char *out = reinterpret_cast<char *>(1);
        size_t len = 7;
        int cflags = 7;
        rx_error err{};
        EXPECT_EQ(rx_engine_translate(r.pattern, r.len, r.options, r.null_out ? nullptr : &out, &len, &cflags, &err),
                  -1);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(err.offset, r.offset);
        EXPECT_NE(err.message[0], '\0');
        if (!r.null_out) {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(cflags, 0);
        EXPECT_STREQ(rx_last_error(), "earlier");
    }
    // A length that stops before a NUL reads only those bytes; the
    // optional out-parameters may be null.
    char *out = nullptr;
    ASSERT_EQ(rx_engine_translate("\\d.xyz", 3, RX_ERE_LINES, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(out, "[0-9].");
    rx_buf_free(out);
    ASSERT_EQ(rx_engine_translate("\\d.", RX_TEXT_NUL_TERMINATED, 0, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(out, "[0-9][^\n]");
    rx_buf_free(out);
}

// The text and flags given are what the system engine searches with: the
// C library's regexec on them finds the library's first match and groups.
TEST(EngineTranslate, TheTextSearchesAsTheSystemEngine) {
    const char *patterns[] = {"(?i)h(e)llo", "(?m)^b.$", "(?s)a.c", "a.c", "(?:x)(\\d+)", "\\w+\\s\\S",
                              "[[:alpha:].]+", "x{2,3}?", "(a|b)*?c"};
    const char *texts[] = {"say HELLO", "a\nb1\nc", "a\nc abc", "x12 x", "ab  c.d", "aXc", "bac"};
    for (const char *p : patterns) {
        char *ere = nullptr;
        int cflags = 0;
        ASSERT_EQ(rx_engine_translate(p, RX_TEXT_NUL_TERMINATED, 0, &ere, nullptr, &cflags, nullptr), 0);
        regex_t re;
        ASSERT_EQ(regcomp(&re, ere, cflags), 0) << p;
        for (const char *t : texts) {
            regmatch_t m[17];
            const bool found = regexec(&re, t, 17, m, 0) == 0;
            size_t start = 0, end = 0;
            rx_caps caps;
            const int lib = rx_engine_find_caps(p, t, std::strlen(t), 0, &start, &end, &caps);
            ASSERT_EQ(lib, found ? 1 : 0) << p << " on " << t;
            if (!found) continue;
            EXPECT_EQ(start, size_t(m[0].rm_so)) << p << " on " << t;
            EXPECT_EQ(end, size_t(m[0].rm_eo)) << p << " on " << t;
            for (int g = 1; g <= 16; ++g) {
                // A '(?:' group is the engine's and is not reported.
                if (!caps.set[g]) continue;
                EXPECT_EQ(caps.start[g], uint64_t(m[g].rm_so)) << p << " group " << g;
                EXPECT_EQ(caps.end[g], uint64_t(m[g].rm_eo)) << p << " group " << g;
            }
        }
        regfree(&re);
        rx_buf_free(ere);
    }
}

}  // namespace
