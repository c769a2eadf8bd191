// The cap on what one query builds (RX_MAX_RESULT_BYTES), lowered for the
// thread where a short text must reach it: every query that builds a result
// gives exactly its normal answer from a cap of its size up and refuses
// below, leaving its outputs reset, the thread's previous document in place
// and nothing allocated; a refusal stops where the result passes the cap
// instead of building the rest; the largest document a pattern without
// groups can make on the longest text fits under the real cap.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "result_cap.h"
#include "rx_test_hooks.h"

// The sanitizers' regexec reads the whole text at every search.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RX_SEARCHES_READ_THE_TEXT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RX_SEARCHES_READ_THE_TEXT 1
#endif
#endif

namespace {

const char *const kEarlierJson = "{\"earlier\":true}";

enum class Kind { test, preview, replace_all, listing, listing_caps };

struct LimitCase {
    Kind kind;
    std::string pattern, text;
    const char *replacement;
    // Listings: the bytes they hold (arrays as allocated, texts with their
    // NULs). The other results hold their own length, which is measured.
    size_t held;
};

int *unwritten_int() { return reinterpret_cast<int *>(uintptr_t{0x10}); }

std::string shown(const void *p) { return p == nullptr ? "null" : "set"; }

// What a call leaves that a caller sees, rendered as one line (outputs
// released), and the length of the result it built.
struct Outcome {
    std::string value;
    size_t length = 0;
};

Outcome run(const LimitCase &c) {
    Outcome o;
    const char *p = c.pattern.c_str(), *t = c.text.c_str();
    switch (c.kind) {
    case Kind::test:
    case Kind::preview: {
        const char *doc = c.kind == Kind::test ? rx_test(p, t) : rx_replace_preview(p, t, c.replacement);
        o.value = doc != nullptr ? doc : "null";
        o.length = doc != nullptr ? std::strlen(doc) : 0;
        break;
    }
    case Kind::replace_all: {
        char *result = reinterpret_cast<char *>(uintptr_t{0x10});
        int count = -5;
        int rc = rx_replace_all(p, t, c.replacement, &result, &count);
        o.value = std::to_string(rc) + " count=" + std::to_string(count) + " result=" +
                  (rc == 0 ? std::string(result) : shown(result));
        if (rc == 0) o.length = std::strlen(result), rx_buf_free(result);
        break;
    }
    case Kind::listing:
    case Kind::listing_caps: {
        const bool with_caps = c.kind == Kind::listing_caps;
        int *starts = unwritten_int(), *ends = unwritten_int(), count = -5;
        char **texts = reinterpret_cast<char **>(uintptr_t{0x10});
        rx_caps *caps = reinterpret_cast<rx_caps *>(uintptr_t{0x10});
        int rc = with_caps ? rx_match_all_caps(p, t, &starts, &ends, &texts, &count, &caps)
                           : rx_match_all(p, t, &starts, &ends, &texts, &count);
        o.value = std::to_string(rc) + " count=" + std::to_string(count) + " starts=" + shown(starts) +
                  " ends=" + shown(ends) + " texts=" + shown(texts) +
                  (with_caps ? " caps=" + shown(caps) : std::string());
        for (int i = 0; i < count; ++i) {
            o.value += " [" + std::to_string(starts[i]) + "," + std::to_string(ends[i]) + "," + texts[i];
            if (with_caps)
                for (int g = 1; g <= 16; ++g)
                    if (caps[i].set[g]) o.value += " " + std::to_string(g) + ":" + std::to_string(caps[i].start[g]);
            o.value += "]";
            rx_buf_free(texts[i]);
        }
        if (count > 0) {
            rx_buf_free(starts);
            rx_buf_free(ends);
            rx_buf_free(texts);
            if (with_caps) rx_buf_free(caps);
        }
        break;
    }
    }
    o.value += std::string(" | slot: ") + rx_last_error();
    return o;
}

std::string refusal(const LimitCase &c, size_t cap) {
    const std::string slot = " | slot: result exceeds " + std::to_string(cap) + " bytes";
    switch (c.kind) {
    case Kind::test:
    case Kind::preview: return "null" + slot;
    case Kind::replace_all: return "-1 count=0 result=null" + slot;
    case Kind::listing: return "-1 count=0 starts=null ends=null texts=null" + slot;
    case Kind::listing_caps: return "-1 count=0 starts=null ends=null texts=null caps=null" + slot;
    }
    return "";
}

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::test: return "rx_test";
    case Kind::preview: return "rx_replace_preview";
    case Kind::replace_all: return "rx_replace_all";
    case Kind::listing: return "rx_match_all";
    case Kind::listing_caps: return "rx_match_all_caps";
    }
    return "";
}

std::string empty_groups(int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += "()";
    return p;
}

// Long enough for the 16-byte blocks of quoting, with bytes of every kind
// that JSON escapes.
const std::string kSpecials = "ab\"cd\\ef\x01gh\tij\nkl\rmn\x1fop qr\"st\x7fuv\x02wx";

// Every cap up to the result and one past it, or for longer results 256 of
// them spread evenly, with the last three always among them.
std::vector<size_t> caps_up_to(size_t needs) {
    std::vector<size_t> caps;
    const size_t step = needs <= 512 ? 1 : needs / 256;
    for (size_t cap = 1; cap + 1 < needs; cap += step) caps.push_back(cap);
    for (size_t cap = needs < 2 ? 1 : needs - 1; cap <= needs + 1; ++cap) caps.push_back(cap);
    return caps;
}

TEST(ResultLimit, CapsUpToTheResult) {
    const size_t plain = 16, with_caps = 16 + sizeof(rx_caps);
    const LimitCase cases[] = {
        {Kind::test, "\\w+", "one two three", nullptr, 0},
        {Kind::test, "x*", "", nullptr, 0},
        {Kind::test, "q", "abc", nullptr, 0},
        {Kind::test, empty_groups(16), "abc", nullptr, 0},
        {Kind::test, "(b[^y]*)(y)?|(q)", kSpecials + "y" + kSpecials, nullptr, 0},
        {Kind::preview, "-", "a\x01-\"b-c", "<\"\x02>", 0},
        {Kind::preview, "()", "abc", "xyz", 0},
        {Kind::preview, "q", "abc", "a replacement longer than the whole document", 0},
        {Kind::preview, "b", "abc", "a replacement longer than the rest of the document", 0},
        {Kind::preview, "y", kSpecials + "y" + kSpecials, "\\", 0},
        {Kind::replace_all, "-", "a-b-c", "<dash>", 0},
        {Kind::replace_all, "x*", "abc", "--", 0},
        {Kind::replace_all, "\\s+", "a b  c", nullptr, 0},
        // 8 entries, then 16 at the ninth match, and each text with its NUL.
        {Kind::listing, "a", "aaa", nullptr, 8 * plain + 3 * 2},
        {Kind::listing, "x*", "abc", nullptr, 8 * plain + 4 * 1},
        {Kind::listing, "a+", std::string(30, 'a'), nullptr, 8 * plain + 31},
        {Kind::listing, ".", "abcdefghi", nullptr, 16 * plain + 9 * 2},
        {Kind::listing_caps, "(a)|b", "ab", nullptr, 8 * with_caps + 2 * 2},
        {Kind::listing_caps, "(.)", "abcdefghi", nullptr, 16 * with_caps + 9 * 2},
    };
    // An 8 KiB store first, so that the thread's JSON buffer has room for
    // every document here and no successful call leaves a block behind.
    rx_tls_put_json(std::string(8192, ' ').c_str(), 8191);
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " of " + c.pattern);
        rx_set_error("earlier");
        const Outcome normal = run(c);
        ASSERT_EQ(normal.value.find("exceeds"), std::string::npos) << normal.value;
        const size_t needs = c.held != 0 ? c.held : normal.length;
        ASSERT_GT(needs, 0u);
        for (size_t cap : caps_up_to(needs)) {
            rx_set_error("earlier");
            const char *earlier = rx_tls_put_json(kEarlierJson, std::strlen(kEarlierJson));
            allocfail::arm(0);
            Outcome o;
            {
                CapForThisThread limit(cap);
                o = run(c);
            }
            allocfail::disarm();
            EXPECT_EQ(allocfail::end_run(), 0) << "blocks left with a cap of " << cap;
            if (cap >= needs) {
                EXPECT_EQ(o.value, normal.value) << "with a cap of " << cap;
                continue;
            }
            EXPECT_EQ(o.value, refusal(c, cap));
            EXPECT_STREQ(earlier, kEarlierJson) << "with a cap of " << cap;
            if (HasFailure()) return;
        }
    }
}

// A refusal allocates nothing past the cap: as much on a long text as on a
// short one where the result passes the cap as early, and at a growth of
// the arrays as much as the listing of one match fewer that fits.
TEST(ResultLimit, RefusalAllocatesNothingPastTheCap) {
    const std::string groups = empty_groups(16);
    // Both texts long enough that the room reserved up front holds more than
    // the cap: a refusal in time grows nothing.
    const std::string short_text(16 << 10, 'a'), long_text(1 << 20, 'a');
    struct Query {
        const char *name;
        std::function<void(const std::string &)> call;
    };
    auto replace_all = [](const char *pattern, const std::string &t) {
        char *out = nullptr;
        int n = 0;
        EXPECT_EQ(rx_replace_all(pattern, t.c_str(), "0123456789", &out, &n), -1);
    };
    const Query queries[] = {
        {"rx_test", [&](const std::string &t) { EXPECT_EQ(rx_test(groups.c_str(), t.c_str()), nullptr); }},
        {"rx_replace_preview",
         [](const std::string &t) { EXPECT_EQ(rx_replace_preview("", t.c_str(), "0123456789"), nullptr); }},
        {"rx_replace_preview, the text before the one match",
         [](const std::string &t) { EXPECT_EQ(rx_replace_preview("$", t.c_str(), "x"), nullptr); }},
        {"rx_replace_all", [&](const std::string &t) { replace_all("", t); }},
        {"rx_replace_all, the text before the one match", [&](const std::string &t) { replace_all("$", t); }},
        {"rx_match_all_caps",
         [](const std::string &t) {
             int *s = nullptr, *e = nullptr, n = 0;
             char **x = nullptr;
             rx_caps *caps = nullptr;
             EXPECT_EQ(rx_match_all_caps("", t.c_str(), &s, &e, &x, &n, &caps), -1);
         }},
    };
    CapForThisThread limit(4096);
    for (const Query &q : queries) {
        long on_short = allocfail::count_allocations([&] { q.call(short_text); });
        EXPECT_STREQ(rx_last_error(), "result exceeds 4096 bytes") << q.name;
        long on_long = allocfail::count_allocations([&] { q.call(long_text); });
        EXPECT_STREQ(rx_last_error(), "result exceeds 4096 bytes") << q.name;
        EXPECT_EQ(on_long, on_short) << q.name;
    }

    // Eight entries of 16 bytes and eight texts of 2 fit in 145; a ninth
    // match needs the arrays doubled.
    CapForThisThread eight_matches(8 * 16 + 8 * 2 + 1);
    auto listing = [](const char *text) {
        int *s = nullptr, *e = nullptr, n = 0, rc = 0;
        char **x = nullptr;
        long made = allocfail::count_allocations([&] { rc = rx_match_all(".", text, &s, &e, &x, &n); });
        for (int i = 0; i < n; ++i) rx_buf_free(x[i]);
        rx_buf_free(x);
        rx_buf_free(s);
        rx_buf_free(e);
        return std::to_string(rc) + " after " + std::to_string(made) + " allocations";
    };
    const std::string fits = listing("abcdefgh");
    EXPECT_EQ(listing("abcdefghi"), "-1" + fits.substr(1));
}

// The largest document without groups: one match per byte, each byte
// quoted as \u00XX, on the longest text. Built only where the C library's
// regexec is the optimised one: the sanitizers' build reads the whole text
// at every search, which makes ten million searches of 10 MiB.
#ifndef RX_SEARCHES_READ_THE_TEXT
TEST(ResultLimit, LargestDocumentWithoutGroupsFits) {
    const std::string text(RX_MAX_TEXT_BYTES, '\x01');
    const char *doc = rx_test(".", text.c_str());
    ASSERT_NE(doc, nullptr) << rx_last_error();
    const size_t length = std::strlen(doc);
    EXPECT_EQ(length, 627894920u);
    EXPECT_LE(length, size_t{RX_MAX_RESULT_BYTES});
    const std::string last = "{\"start\":10485759,\"end\":10485760,\"text\":\"\\u0001\",\"groups\":[]}]}";
    ASSERT_GT(length, last.size());
    EXPECT_EQ(std::string(doc + length - last.size()), last);
}
#endif

// The constant itself, cheaply: a replacement one byte longer than the cap,
// refused at its first use before anything of it is copied.
TEST(ResultLimit, RealCapRefusesAReplacementPastIt) {
    const std::string with(size_t{RX_MAX_RESULT_BYTES} + 1, 'r');
    char *result = nullptr;
    int count = -1;
    EXPECT_EQ(rx_replace_all("a", "ba", with.c_str(), &result, &count), -1);
    EXPECT_STREQ(rx_last_error(), "result exceeds 671088640 bytes");
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
