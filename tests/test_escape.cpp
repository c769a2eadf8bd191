// Leading inline-flag group and literal escaping.
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "rx_common_internal.h"

namespace {

// Checks what rx_parse_leading_flags reads from the front of a pattern and how rx_escape_literal
// turns raw bytes into pattern text. Two tables pair inputs with exact results, and further tests
// cover single bytes, null arguments and failing allocations. Each buffer that a successful escape
// hands out is released with rx_buf_free.
struct FlagCase {
    const char *pattern;
    long length;
    int bits;
};

TEST(LeadingFlags, Table) {
    // The bits are i = 1, m = 2 and s = 4, joined by OR, so "(?ms)" gives 2 + 4 = 6 and a repeated
    // letter changes only the length. Only the first group is read: "(?is)(?m)" gives length 5 and
    // bits 5.
    const FlagCase cases[] = {
        {"(?i)", 4, 1},  {"(?m)", 4, 2},   {"(?s)", 4, 4},     {"(?ms)", 5, 6},
        {"(?sim)", 6, 7}, {"(?ii)", 5, 1}, {"(?i)abc", 4, 1},  {"(?)", 0, 0},
        {"(?:", 0, 0},   {"(?I)", 0, 0},   {"(?x)", 0, 0},     {"(?i:", 0, 0},
        {"(?-i)", 0, 0}, {"(?i", 0, 0},    {"a(?i)", 0, 0},    {"", 0, 0},
        {"(", 0, 0},     {"(?", 0, 0},     {"(?im:x)", 0, 0},  {"(?is)(?m)", 5, 5},
    };
    for (const auto &c : cases) {
        // Starting at -1 shows that bits is set to 0 even when no group is found.
        int bits = -1;
        EXPECT_EQ(rx_parse_leading_flags(c.pattern, &bits), c.length) << c.pattern;
        EXPECT_EQ(bits, c.bits) << c.pattern;
        EXPECT_EQ(rx_parse_leading_flags(c.pattern, nullptr), c.length) << c.pattern;
    }
    int bits = -1;
    EXPECT_EQ(rx_parse_leading_flags(nullptr, &bits), 0);
    EXPECT_EQ(bits, 0);
}

struct EscapeCase {
    // A std::string carries its own length, so a row can hold a NUL byte in the middle.
    std::string in;
    std::string out;
};

TEST(EscapeLiteral, Table) {
    const EscapeCase cases[] = {
        {"a.b", "a\\.b"},
        {"\\", "\\\\"},
        {"1+1=2", "1\\+1=2"},
        {"a-b/c#d", "a-b/c#d"},
        {"$()*+.?[\\]^{|}", "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
        {std::string("A\0B", 3), std::string("A\0B", 3)},
        {"\x80\xff\t\n ", "\x80\xff\t\n "},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        size_t len = 99;
        ASSERT_EQ(rx_escape_literal(c.in.data(), c.in.size(), &out, &len), 0);
        EXPECT_EQ(len, c.out.size());
        EXPECT_EQ(std::string(out, len), c.out);
        // The terminator is written but not counted in len.
        EXPECT_EQ(out[len], '\0');
        rx_buf_free(out);
    }
}

TEST(EscapeLiteral, EveryByteOutsideTheSetPassesUnchanged) {
    const std::string special = "$()*+.?[\\]^{|}";
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char *out = nullptr;
        size_t len = 0;
        ASSERT_EQ(rx_escape_literal(&in, 1, &out, &len), 0);
        bool is_special = b != 0 && special.find(in) != std::string::npos;
        EXPECT_EQ(len, is_special ? 2u : 1u) << b;
        rx_buf_free(out);
    }
}

TEST(EscapeLiteral, NullDataIsEmptyAndOutLenMayBeNull) {
    char *out = nullptr;
    size_t len = 5;
    // With null data the length 12 is ignored, and the result is still an allocated empty string.
    ASSERT_EQ(rx_escape_literal(nullptr, 12, &out, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(out, "");
    rx_buf_free(out);
    ASSERT_EQ(rx_escape_literal("a|b", 3, &out, nullptr), 0);
    EXPECT_STREQ(out, "a\\|b");
    rx_buf_free(out);
}

TEST(EscapeLiteral, OutOfMemoryWritesNothing) {
    for (const char *in : {"", "x.y(z)"}) {
        char *out = nullptr;
        size_t len = 77;
        int rc = 0;
        allocfail::sweep(
            [&] {
                // Both outputs are reset before each run, so a value left by an earlier run cannot
                // pass for this one's.
                out = nullptr;
                len = 77;
                rc = rx_escape_literal(in, std::strlen(in), &out, &len);
            },
            [&](bool injected) {
                if (injected) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(out, nullptr);
                    EXPECT_EQ(len, 77u);
                } else {
                    EXPECT_EQ(rc, 0);
                    rx_buf_free(out);
                }
            });
    }
}

}  // namespace
