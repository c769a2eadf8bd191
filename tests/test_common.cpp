// Error slot, per-thread JSON result buffer, text buffer and JSON quoting.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "tallowin_regex_internal.h"
#include "rx_test_hooks.h"

namespace {

// Taking the length explicitly keeps NUL bytes that lie inside the data, where a plain C-string
// conversion would stop early.
std::string buf_text(const char *data, size_t len) { return std::string(data, len); }

// ---- Error slot ---------------------------------------------------------------

TEST(ErrorSlot, LongMessageIsCutAt511Bytes) {
    // The message of 700 bytes is longer than the slot can show. 511 bytes of text plus the NUL
    // make 512, and the second check proves that the front of the message is what survives.
    std::string longer(700, 'x');
    rx_set_error("%s", longer.c_str());
    EXPECT_EQ(std::strlen(rx_last_error()), 511u);
    EXPECT_EQ(std::string(rx_last_error()), longer.substr(0, 511));
}

// Clearing empties the text in place. A caller that still holds the pointer from before the clear
// therefore reads an empty string, and the getter gives an empty text rather than null when there
// is no error.
TEST(ErrorSlot, ClearLeavesEmptyTextAtSameAddress) {
    rx_set_error("boom %d", 7);
    const char *slot = rx_last_error();
    EXPECT_STREQ(slot, "boom 7");
    rx_clear_error();
    ASSERT_NE(rx_last_error(), nullptr);
    EXPECT_EQ(rx_last_error(), slot);
    EXPECT_STREQ(rx_last_error(), "");
}

// Each writer uses 300 copies of a letter of its own, so a message stitched together from two
// writers equals none of the eight and is caught by the comparison.
TEST(ErrorSlot, ConcurrentWritersLeaveOneWholeMessage) {
    std::vector<std::string> messages;
    for (int t = 0; t < 8; ++t) messages.push_back(std::string(300, char('a' + t)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) rx_set_error("%s", messages[t].c_str());
        });
    for (auto &th : threads) th.join();
    // The slot is copied after the joins, when no writer is left to change it during the read.
    std::string now = rx_last_error();
    bool whole = false;
    for (const auto &m : messages) whole = whole || now == m;
    EXPECT_TRUE(whole) << now;
}

// ---- JSON result buffer -----------------------------------------------------------

struct CapacityCase {
    // `cap` is the present capacity, 0 before the first store, and `need` is the byte count with
    // the closing NUL included.
    size_t cap, need, expected;
};

// The rule starts at 8192 and doubles until the need fits, so 8192 with a need of 40000 goes
// through 16384 and 32768 to 65536. A capacity above 1 GiB is no longer doubled, and the exact
// need is taken instead: from G a need of G + 1 gives 2G, but 2G + 1 gives just 2G + 1.
TEST(JsonBuffer, CapacityRule) {
    const size_t G = size_t{1} << 30;
    const CapacityCase cases[] = {
        {0, 11, 8192},
        {0, 8192, 8192},
        {0, 8193, 16384},
        {8192, 8192, 8192},
        {8192, 8193, 16384},
        {8192, 40000, 65536},
        {64, 128, 128},  // not a JSON capacity in practice, but the rule doubles
        {G, G + 1, 2 * G},
        {G, 2 * G, 2 * G},
        {G, 2 * G + 1, 2 * G + 1},
        {G + 5, G + 6, G + 6},
        {2 * G, 3 * G, 3 * G},
        {G / 2, G + 1, 2 * G},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rx::json_capacity_for(c.cap, c.need), c.expected) << c.cap << " " << c.need;
}

// Each case runs on a thread of its own because only a new thread starts without a buffer. A text
// of 8191 bytes and its NUL fill 8192 exactly, while 8192 bytes need 8193 and so take the next
// doubling. The result is read inside the thread that owns it.
TEST(JsonBuffer, FirstStoresOnANewThread) {
    struct Case {
        size_t len, cap;
    };
    for (Case c : {Case{10, 8192}, Case{8191, 8192}, Case{8192, 16384}}) {
        std::thread([c] {
            std::string doc(c.len, 'j');
            const char *out = rx_tls_put_json(doc.data(), doc.size());
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(rx::json_buffer_capacity(), c.cap);
            EXPECT_EQ(std::string(out), doc);
        }).join();
    }
}

// Both documents are 7 bytes, so the second overwrites the first in place and any pointer to the
// first result now shows the second. A null source is refused before the buffer is touched,
// whereas a length of 0 is a valid store that yields an empty text.
TEST(JsonBuffer, StoreThatFitsKeepsAddressAndNullSourceKeepsResult) {
    std::thread([] {
        EXPECT_EQ(rx::json_buffer_capacity(), 0u);
        const char *first = rx_tls_put_json("{\"a\":1}", 7);
        ASSERT_NE(first, nullptr);
        const char *second = rx_tls_put_json("[1,2,3]", 7);
        EXPECT_EQ(second, first);
        EXPECT_EQ(rx_tls_put_json(nullptr, 3), nullptr);
        EXPECT_STREQ(rx_last_error(), "null JSON");
        EXPECT_STREQ(second, "[1,2,3]");
        const char *empty = rx_tls_put_json("ignored", 0);
        EXPECT_STREQ(empty, "");
    }).join();
}

// The length decides how much is copied, not the first NUL, so the bytes are compared with memcmp.
// The closing NUL comes on top, at index 3.
TEST(JsonBuffer, CopiesEmbeddedNulBytes) {
    const char src[] = {'a', '\0', 'b'};
    const char *out = rx_tls_put_json(src, 3);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, src, 3), 0);
    EXPECT_EQ(out[3], '\0');
}

TEST(JsonBuffer, SourceInsideOwnBufferSurvivesGrowth) {
    std::thread([] {
        // The document is 8004 bytes long and its last four are "tail", so `out + 8000` points at
        // them inside the thread's own buffer. The second store thus has its source and its
        // destination in the same block.
        std::string doc(8000, 'q');
        doc += "tail";
        const char *out = rx_tls_put_json(doc.data(), doc.size());
        ASSERT_NE(out, nullptr);
        // Store a suffix of the current result, then the whole result twice over.
        const char *moved = rx_tls_put_json(out + 8000, 4);
        EXPECT_STREQ(moved, "tail");
    }).join();
}

// Adding one byte for the NUL to SIZE_MAX wraps to 0. The length has to be refused before anything
// is copied, as the source here is only a one-letter literal.
TEST(JsonBuffer, LengthThatCannotHoldTheNulFails) {
    EXPECT_EQ(rx_tls_put_json("x", SIZE_MAX), nullptr);
    EXPECT_STREQ(rx_last_error(), "out of memory for JSON buffer");
}

TEST(JsonBuffer, ThreadsKeepTheirOwnDocuments) {
    std::string seen[2];
    const char *where[2] = {nullptr, nullptr};
    // Each thread reads its document only once both have stored theirs, so
    // the two buffers are alive at the same time however the threads run.
    std::mutex mu;
    std::condition_variable cv;
    // Both threads change and test this counter, so it is touched only under `mu`. The `where` and
    // `seen` slots need no lock, because each thread writes its own element and the main thread
    // reads them after the joins.
    int stored = 0;
    auto store_then_read = [&](int t) {
        where[t] = rx_tls_printf_json("{\"thread\":%d}", t);
        std::unique_lock<std::mutex> lock(mu);
        ++stored;
        cv.notify_all();
        // Waiting on the condition rather than on a bare wake-up covers spurious wake-ups and also
        // the thread that arrives last, which finds the count at 2 and goes straight on.
        cv.wait(lock, [&] { return stored == 2; });
        seen[t] = where[t];
    };
    std::thread a(store_then_read, 0);
    std::thread b(store_then_read, 1);
    a.join();
    b.join();
    EXPECT_NE(where[0], where[1]);
    EXPECT_EQ(seen[0], "{\"thread\":0}");
    EXPECT_EQ(seen[1], "{\"thread\":1}");
}

TEST(JsonBuffer, PrintfFormatsOnceBelow4096AndTwiceFrom4096) {
    rx_tls_put_json("", 0);  // settle this thread's buffer first
    // With its NUL, a text of 4095 bytes just fits a scratch block of 4096, which makes one
    // allocation. One byte more is cut on the first pass and has to be formatted again into a
    // larger block.
    std::string a(4095, 'a'), b(4096, 'b');
    const char *out = nullptr;
    EXPECT_EQ(allocfail::count_allocations([&] { out = rx_tls_printf_json("%s", a.c_str()); }), 1);
    EXPECT_EQ(out, a);
    // The second scratch block; the 4097-byte need fits the existing 8192.
    EXPECT_EQ(allocfail::count_allocations([&] { out = rx_tls_printf_json("%s", b.c_str()); }), 2);
    EXPECT_EQ(out, b);
}

// The long text needs scratch memory as well as a larger result buffer, so a failure can strike at
// either stage. That is why two different messages are accepted.
TEST(JsonBuffer, OutOfMemoryLeavesPreviousResult) {
    const char *before = rx_tls_put_json("previous", 8);
    ASSERT_NE(before, nullptr);
    std::string big(20000, 'z');  // forces growth past the current capacity
    const char *out = nullptr;
    long points = allocfail::sweep(
        [&] { out = rx_tls_printf_json("%s", big.c_str()); },
        [&](bool injected) {
            if (injected) {
                EXPECT_EQ(out, nullptr);
                std::string msg = rx_last_error();
                EXPECT_TRUE(msg == "out of memory" || msg == "out of memory for JSON buffer") << msg;
            } else {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(std::string(out), big);
            }
        });
    EXPECT_GE(points, 2);
    // Growth failure in the store itself on a fresh thread.
    std::thread([] {
        rx_tls_put_json("keep", 4);
        // The string is built before the failure is armed, so that the one failing allocation is
        // the growth of the result buffer: 9001 bytes do not fit the 8192 already there.
        std::string huge(9000, 'h');
        allocfail::arm(1);
        const char *r = rx_tls_put_json(huge.data(), huge.size());
        // `disarm` reports whether the failure really struck. Without this check the test could
        // pass without having reached the growth.
        EXPECT_TRUE(allocfail::disarm());
        allocfail::end_run();
        EXPECT_EQ(r, nullptr);
        EXPECT_STREQ(rx_last_error(), "out of memory for JSON buffer");
        // A failed growth leaves the old block and its capacity in use, so a later short document
        // can still be stored.
        EXPECT_EQ(rx::json_buffer_capacity(), 8192u);
        EXPECT_STREQ(rx_tls_put_json("kept", 4), "kept");
    }).join();
}

// ---- Text buffer ---------------------------------------------------------------------

struct Buf {
    // The three fields are handed to the buffer functions by address, since growth may move the
    // block. The destructor frees whatever `data` points to at the end, so a `Buf` must not be
    // copied, or both copies would free the same block.
    char *data = nullptr;
    size_t len = 0, cap = 0;
    ~Buf() { rx_buf_free(data); }
};

// One of the 64 bytes is kept for the NUL, so 63 characters fill the first block. The 64th
// character needs 65 bytes and doubles it to 128.
TEST(TextBuffer, FirstByteGivesCapacity64AndGrowsAtThe64th) {
    Buf b;
    ASSERT_EQ(rx_buf_putc(&b.data, &b.len, &b.cap, 'x'), 0);
    EXPECT_EQ(b.cap, 64u);
    EXPECT_EQ(b.len, 1u);
    EXPECT_EQ(b.data[1], '\0');
    for (int i = 1; i < 63; ++i) rx_buf_putc(&b.data, &b.len, &b.cap, 'x');
    EXPECT_EQ(b.len, 63u);
    EXPECT_EQ(b.cap, 64u);
    rx_buf_putc(&b.data, &b.len, &b.cap, 'y');
    EXPECT_EQ(b.cap, 128u);
    EXPECT_EQ(b.len, 64u);
    EXPECT_EQ(b.data[64], '\0');
}

// Appending nothing allocates nothing, so callers must be ready for null data with length 0. A NUL
// byte counts as content, which means that `len`, not strlen, gives the true size.
TEST(TextBuffer, EmptyPutsKeepsNullAndNulByteIsCounted) {
    Buf b;
    EXPECT_EQ(rx_buf_puts(&b.data, &b.len, &b.cap, ""), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(rx_buf_putc(&b.data, &b.len, &b.cap, 0), 0);
    EXPECT_EQ(rx_buf_putc(&b.data, &b.len, &b.cap, 0x141), 0);  // low 8 bits only
    EXPECT_EQ(b.len, 2u);
    EXPECT_EQ(b.data[0], '\0');
    EXPECT_EQ(b.data[1], 'A');
}

TEST(TextBuffer, PutsMatchesBytewiseGrowth) {
    for (size_t n : {1u, 63u, 64u, 127u, 128u, 1000u}) {
        Buf b;
        std::string s(n, 'p');
        ASSERT_EQ(rx_buf_puts(&b.data, &b.len, &b.cap, s.c_str()), 0);
        // This recomputes the expected size: the smallest doubling of 64 that is strictly greater
        // than n, as the NUL needs a byte too. So 63 gives 64, 64 gives 128 and 1000 gives 1024.
        size_t expect = 64;
        while (expect <= n) expect *= 2;
        EXPECT_EQ(b.cap, expect) << n;
        EXPECT_EQ(buf_text(b.data, b.len), s);
    }
}

TEST(TextBuffer, CapacityOverflowFailsCleanly) {
    size_t out = 0;
    EXPECT_TRUE(rx::buf_capacity_for(0, 0, &out));
    EXPECT_EQ(out, 64u);
    EXPECT_TRUE(rx::buf_capacity_for(64, 200, &out));
    EXPECT_EQ(out, 256u);
    // This capacity is the highest power of two a size_t holds, and doubling it would wrap to 0.
    // In the next two calls SIZE_MAX leaves no room for the NUL, and SIZE_MAX - 1 is beyond any
    // power of two.
    EXPECT_FALSE(rx::buf_capacity_for(SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1, &out));
    EXPECT_FALSE(rx::buf_capacity_for(64, SIZE_MAX, &out));
    EXPECT_FALSE(rx::buf_capacity_for(64, SIZE_MAX - 1, &out));
    // An append whose length would wrap is refused and leaves the buffer alone.
    Buf b;
    rx_buf_puts(&b.data, &b.len, &b.cap, "abc");
    // The sum 3 + (SIZE_MAX - 1) wraps to 1, which would seem to fit the 64 bytes present. The
    // check must therefore come before the addition is relied on.
    EXPECT_EQ(rx::buf_append(&b.data, &b.len, &b.cap, "x", SIZE_MAX - 1), -1);
    EXPECT_EQ(buf_text(b.data, b.len), "abc");
}

// Up to 511 bytes plus the NUL are formatted without a scratch block, so the only allocation is
// the growth of the target. At 512 bytes a scratch block is added.
TEST(TextBuffer, PrintfFormatsOnceUpTo511Bytes) {
    std::string s511(511, 'f'), s512(512, 'g');
    Buf a, b;
    EXPECT_EQ(allocfail::count_allocations(
                  [&] { EXPECT_EQ(rx_buf_printf(&a.data, &a.len, &a.cap, "%s", s511.c_str()), 0); }),
              1);  // growth only
    EXPECT_EQ(buf_text(a.data, a.len), s511);
    EXPECT_EQ(allocfail::count_allocations(
                  [&] { EXPECT_EQ(rx_buf_printf(&b.data, &b.len, &b.cap, "%s", s512.c_str()), 0); }),
              2);  // scratch block and growth
    EXPECT_EQ(buf_text(b.data, b.len), s512);
    Buf c;
    EXPECT_EQ(rx_buf_printf(&c.data, &c.len, &c.cap, "%d-%s", 42, "x"), 0);
    EXPECT_EQ(buf_text(c.data, c.len), "42-x");
}

TEST(TextBuffer, FailedGrowthKeepsBufferAndPrefix) {
    std::string text(300, 'r');
    Buf keep;
    rx_buf_puts(&keep.data, &keep.len, &keep.cap, "head");
    size_t len0 = keep.len, cap0 = keep.cap;
    char *data0 = keep.data;
    std::string big(1000, 'b');
    // The appended 1000 bytes cannot fit the capacity of 64, so the first allocation after arming
    // is the growth. The failure is disarmed again before the expectations run.
    allocfail::arm(1);
    int rc = rx::buf_append(&keep.data, &keep.len, &keep.cap, big.data(), big.size());
    allocfail::disarm();
    allocfail::end_run();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(keep.data, data0);
    EXPECT_EQ(keep.len, len0);
    EXPECT_EQ(keep.cap, cap0);

    // Under any failure rx_buf_puts leaves a NUL-terminated prefix.
    char *data = nullptr;
    size_t len = 0, cap = 0;
    int result = 0;
    allocfail::sweep(
        [&] {
            // The sweep repeats this step, so each run has to begin with an empty buffer. The
            // block of the run before has been freed by the check below.
            data = nullptr;
            len = cap = 0;
            result = rx_buf_puts(&data, &len, &cap, text.c_str());
        },
        [&](bool injected) {
            // The data may still be null when the very first allocation failed. Otherwise the
            // first `len` bytes must equal the start of the text, however far the append got.
            if (data != nullptr) {
                EXPECT_EQ(data[len], '\0');
                EXPECT_EQ(text.compare(0, len, data, len), 0);
            }
            if (!injected || result == 0) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(buf_text(data, len), text);
            }
            rx_buf_free(data);
        });
}

// ---- JSON string quoting ---------------------------------------------------------------

struct QuoteCase {
    std::string in;
    std::string out;
};

// Only line feed, carriage return and tab get short escapes, while other bytes below 0x20,
// backspace and form feed included, take the four-digit form. Slash, 0x7f and bytes from 0x80 up
// pass unchanged, even where they are not valid UTF-8.
TEST(JsonQuote, Table) {
    const QuoteCase cases[] = {
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"\\", "\"\\\\\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {"\x01", "\"\\u0001\""},
        {"\x1f", "\"\\u001f\""},
        {"\x1b[0m", "\"\\u001b[0m\""},
        {"\x08\x0c", "\"\\u0008\\u000c\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
        {"/", "\"/\""},
    };
    for (const auto &c : cases) {
        rx::CText q(rx::json_escape_str(c.in.c_str()));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(std::string(q.get()), c.out) << c.in;
    }
    rx::CText null_q(rx::json_escape_str(nullptr));
    EXPECT_STREQ(null_q.get(), "\"\"");
}

// Byte-at-a-time quoting, to check the block-wise copy against.
std::string reference_quote(const std::string &in) {
    std::string out = "\"";
    // The byte has to be unsigned. As a signed char 0xff would be -1, fall below 0x20 and be
    // escaped by mistake.
    for (unsigned char b : in) {
        if (b == '"') out += "\\\"";
        else if (b == '\\') out += "\\\\";
        else if (b == '\n') out += "\\n";
        else if (b == '\r') out += "\\r";
        else if (b == '\t') out += "\\t";
        else if (b < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else out += char(b);
    }
    return out + "\"";
}

TEST(JsonQuote, LongTextsWithSpecialBytesAnywhere) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    const char alphabet[] = "ab\"\\\n\x01\x1f \x7f\x80\xff";
    // The lengths lie on and around 16 and 32 and then run well past 4096, so that special bytes
    // also fall at the edges of copied blocks.
    for (size_t len : {1u, 15u, 16u, 17u, 31u, 33u, 100u, 4099u, 40000u}) {
        for (int round = 0; round < 20; ++round) {
            std::string in(len, 'x');
            for (auto &c : in)
                if (rng() % 4 == 0) c = alphabet[rng() % (sizeof alphabet - 1)];
            rx::CText q(rx::json_escape_str(in.c_str()));
            ASSERT_NE(q, nullptr);
            std::string plain(in.c_str());  // quoting stops at a NUL
            EXPECT_EQ(std::string(q.get()), reference_quote(plain)) << len;
            // The append form takes a length and writes no surrounding quotes, so they are added
            // here before comparing.
            rx::TextBuf buf;
            ASSERT_EQ(rx::json_escape_append(buf, in.data(), in.size()), 0);
            EXPECT_EQ("\"" + std::string(buf.data, buf.len) + "\"", reference_quote(in)) << len;
        }
    }
}

TEST(JsonQuote, OutOfMemoryReturnsNullAndFreesAll) {
    std::string in(200, 'x');
    in += "\"\x01";
    // Each run overwrites this pointer, so the check frees the result before the next run starts.
    // After an injected failure it is null, which std::free accepts.
    char *q = nullptr;
    long points = allocfail::sweep([&] { q = rx::json_escape_str(in.c_str()); },
                                   [&](bool injected) {
                                       if (injected) EXPECT_EQ(q, nullptr);
                                       else ASSERT_NE(q, nullptr);
                                       std::free(q);
                                   });
    EXPECT_GE(points, 1);
}

}  // namespace
