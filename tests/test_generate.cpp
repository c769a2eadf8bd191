// Generation from examples: argument checks in their order, the limits, the
// JSON reader's verdicts (including a public conformance suite), the
// document, and allocation failure.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "tallowin_regex_internal.h"

namespace {

// Drives rx_generate with JSON texts and checks the document it returns or the message it leaves
// in the thread's error slot. The generate helpers turn either result into an Outcome holding its
// own copy of the text, so a later call cannot change what is compared. Expected documents are
// mostly rebuilt by calling rx_infer_pattern directly, which ties generation to inference without
// repeating its patterns. Returned documents live in a per-thread buffer shared with
// rx_tls_put_json, and the tests on failure rely on that buffer keeping its content when a call is
// refused.
struct Outcome {
    bool ok;
    std::string text;  // the document, or the error message
};

Outcome generate(const char *json) {
    const char *r = rx_generate(json);
    return r != nullptr ? Outcome{true, r} : Outcome{false, rx_last_error()};
}
Outcome generate(const std::string &json) { return generate(json.c_str()); }

// A JSON array of the given raw JSON values.
std::string array_of(const std::vector<std::string> &values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) s += (i > 0 ? "," : "") + values[i];
    return s + "]";
}
std::string json_str(const std::string &s) { return "\"" + s + "\""; }
std::vector<std::string> repeated(size_t n, const std::string &value) {
    return std::vector<std::string>(n, value);
}
std::string repeat(const std::string &piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// The document that inference's own results give.
std::string expected_document(const std::vector<std::string> &examples) {
    std::vector<const char *> ptrs;
    for (const auto &e : examples) ptrs.push_back(e.c_str());
    char *pattern = nullptr;
    char *verbose = nullptr;
    EXPECT_EQ(rx_infer_pattern(ptrs.data(), int(ptrs.size()), &pattern, &verbose), 0);
    // Both texts are escaped before their buffers are freed below. The escaped forms bring their
    // own quotes, which is why the return line adds none around them.
    rx::CText qp(rx::json_escape_str(pattern)), qv(rx::json_escape_str(verbose));
    rx_buf_free(pattern);
    rx_buf_free(verbose);
    return std::string("{\"pattern\":") + qp.get() + ",\"verbose\":" + qv.get() + "}";
}

const char *const kNotArray = "examples_json must be a JSON array of strings";

struct RefusalCase {
    std::string json;
    std::string message;
};

// The rows fix the precedence of the checks: syntax of the whole text, array, empty, count, then
// the elements by index with type before length. So 65 numbers report the count and not a type, a
// long string before a number reports the length of example 0, and 65 strings followed by a stray
// comma are just invalid JSON.
TEST(Generate, RefusalsInTheirOrder) {
    const std::string long_string = json_str(std::string(4097, 'a'));
    const RefusalCase cases[] = {
        {"", "invalid JSON"},
        {"   ", "invalid JSON"},
        {"{}", kNotArray},
        {"{\"examples\":[\"a\"]}", kNotArray},
        {"42", kNotArray},
        {"\"abc\"", kNotArray},
        {"null", kNotArray},
        {"true", kNotArray},
        {"[]", "empty examples array"},
        {" [ ] ", "empty examples array"},
        {array_of(repeated(65, "\"a\"")), "too many examples (max 64)"},
        {array_of(repeated(65, "1")), "too many examples (max 64)"},
        {array_of({"\"a\"", "\"b\"", "3"}), "example 2 is not a string"},
        {array_of({"\"a\"", "[\"b\"]"}), "example 1 is not a string"},
        {array_of({"{\"a\":\"b\"}"}), "example 0 is not a string"},
        {array_of({"null"}), "example 0 is not a string"},
        {array_of({"false"}), "example 0 is not a string"},
        {array_of({"\"a\"", "-0.5e3"}), "example 1 is not a string"},
        {array_of({long_string}), "example 0 exceeds 4096 bytes"},
        {array_of({"\"ok\"", long_string}), "example 1 exceeds 4096 bytes"},
        {array_of({long_string, "1"}), "example 0 exceeds 4096 bytes"},
        {array_of({"1", long_string}), "example 0 is not a string"},
        // Length counts the bytes after unescaping.
        {array_of({json_str(repeat("\\u00e9", 2049))}), "example 0 exceeds 4096 bytes"},
        {array_of({json_str(repeat("\\n", 4097))}), "example 0 exceeds 4096 bytes"},
        {array_of({json_str(repeat("\\u0000", 4097))}), "example 0 exceeds 4096 bytes"},
        // Standard JSON only.
        {"[\"a\"] x", "invalid JSON"},
        {"[\"a\"][\"b\"]", "invalid JSON"},
        {"[\"a\",]", "invalid JSON"},
        {"[\"a\" /* c */]", "invalid JSON"},
        {"// c\n[\"a\"]", "invalid JSON"},
        {"[NaN]", "invalid JSON"},
        {"[Infinity]", "invalid JSON"},
        {"['a']", "invalid JSON"},
        {"[\"a\tb\"]", "invalid JSON"},
        {"\xEF\xBB\xBF[\"a\"]", "invalid JSON"},
        {"[\"\xff\"]", "invalid JSON"},
        {"[\"\xc3\"]", "invalid JSON"},
        {"[\"\\ud800\"]", "invalid JSON"},
        {"[\"\\udc00x\"]", "invalid JSON"},
        {"[1e400]", "invalid JSON"},
        {"[\"a\"", "invalid JSON"},
        {array_of(repeated(65, "\"a\"")) + ",", "invalid JSON"},
        {"[100000000000000000000]", "example 0 is not a string"},
        {"[1e-400]", "example 0 is not a string"},
    };
    for (const auto &c : cases) {
        // A leftover message makes sure that the text compared below was written by this call.
        rx_set_error("stale");
        Outcome r = generate(c.json);
        EXPECT_FALSE(r.ok) << c.json.substr(0, 80);
        EXPECT_EQ(r.text, c.message) << c.json.substr(0, 80);
    }
    rx_set_error("stale");
    EXPECT_EQ(rx_generate(nullptr), nullptr);
    EXPECT_STREQ(rx_last_error(), "null examples_json");
}

TEST(Generate, DocumentHoldsPatternAndLayout) {
    rx_set_error("stale");
    Outcome r = generate("[\"2024-01-15\", \"1999-12-31\"]");
    ASSERT_TRUE(r.ok) << r.text;
    // Success empties the error slot here, unlike rx_infer_pattern, which leaves an earlier
    // message in place.
    EXPECT_STREQ(rx_last_error(), "");
    EXPECT_EQ(r.text,
              "{\"pattern\":\"^\\\\d{4}-\\\\d{2}-\\\\d{2}$\","
              "\"verbose\":\"(?x)\\n^\\n  \\\\d{4}-\\\\d{2}-\\\\d{2}\\n$\"}");

    // Whitespace around the array is accepted, and the escaped quote must reach inference as a
    // single byte.
    r = generate("\n[\"report.pdf\",\"report-final.pdf\",\"a\\\"q\"]\t");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, expected_document({"report.pdf", "report-final.pdf", "a\"q"}));

    // An example's backslash before a digit is escaped, never a back-reference.
    r = generate("[\"a\\\\1\", \"b\\\\2\"]");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, expected_document({"a\\1", "b\\2"}));
    // The twelve backslashes of this literal are six in the document and three in the pattern: an
    // escaped backslash, then the one that begins \d.
    EXPECT_NE(r.text.find("\"pattern\":\"^[A-Za-z_]\\\\\\\\\\\\d$\""), std::string::npos) << r.text;
}

TEST(Generate, LimitsAreInclusive) {
    std::vector<std::string> sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four.push_back(json_str("item-" + std::to_string(i)));
    Outcome r = generate(array_of(sixty_four));
    ASSERT_TRUE(r.ok) << r.text;
    // The numbers 0 to 63 have one or two digits, hence {1,2}.
    EXPECT_NE(r.text.find("\"pattern\":\"^item-\\\\d{1,2}$\""), std::string::npos) << r.text;

    r = generate(array_of({json_str(std::string(4096, 'a'))}));
    ASSERT_TRUE(r.ok) << r.text;
    // The first 25 bytes reach just into the "verbose" key, so the whole pattern is compared, with
    // its closing quote.
    EXPECT_EQ(r.text.substr(0, 25), "{\"pattern\":\"^a{4096}$\",\"v");

    // 2048 two-byte characters and 4096 escaped line feeds are 4096 bytes each.
    r = generate(array_of({json_str(repeat("\\u00e9", 2048)), json_str(repeat("\\n", 4096))}));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, expected_document({repeat("\xc3\xa9", 2048), std::string(4096, '\n')}));
}

TEST(Generate, EscapedNulCountsThenEndsTheExample) {
    Outcome r = generate("[\"ab\\u0000cd\", \"ab\"]");
    ASSERT_TRUE(r.ok) << r.text;
    // Inference sees "ab" twice, as the first example ends at its NUL, and the duplicate does not
    // alter the pattern.
    EXPECT_EQ(r.text, expected_document({"ab"}));
    // 4096 bytes once unescaped, of which inference sees none.
    r = generate(array_of({json_str(repeat("\\u0000", 4096))}));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, expected_document({""}));
}

TEST(Generate, FailureKeepsThePreviousResult) {
    Outcome first = generate("[\"x1\",\"y2\"]");
    ASSERT_TRUE(first.ok);
    // This pointer is kept uncopied on purpose: the loop reads through it after each refusal,
    // while first.text holds the copy to compare with.
    const char *held = rx_generate("[\"x1\",\"y2\"]");
    ASSERT_NE(held, nullptr);
    for (const char *bad : {"[", "[]", "[1]", "{}"}) {
        EXPECT_EQ(rx_generate(bad), nullptr) << bad;
        EXPECT_EQ(std::string(held), first.text) << bad;
    }
}

// Inference may produce a pattern that the system engine will not build:
// here 64 digit runs, each up to 3970 bytes long in one example, add up to
// more counted copies than the engine accepts.
TEST(Generate, PatternThatTheEngineRefuses) {
    std::vector<std::string> examples;
    for (int i = 0; i < 64; ++i) {
        std::string s;
        // Example i has its long run at position i and single digits elsewhere: 3970 + 63 digits +
        // 63 hyphens = 4096 bytes, exactly the limit. Each position therefore sees runs of 1 and
        // of 3970, which gives \d{1,3970} in all 64 places.
        for (int j = 0; j < 64; ++j) s += (j > 0 ? "-" : "") + std::string(j == i ? 3970 : 1, '5');
        ASSERT_LE(s.size(), 4096u);
        examples.push_back(json_str(s));
    }
    std::string expected_pattern = "^";
    for (int j = 0; j < 64; ++j) expected_pattern += (j > 0 ? "-" : "") + std::string("\\d{1,3970}");
    expected_pattern += "$";
    char message[256];
    // The engine is asked directly first, because its own message is part of the error expected
    // from rx_generate.
    ASSERT_NE(rx_engine_compile_ok(expected_pattern.c_str(), message, sizeof message), 0);

    Outcome r = generate(array_of(examples));
    ASSERT_FALSE(r.ok);
    const std::string full = std::string("synthesized pattern rejected by matcher: ") + message +
                             " (pat=" + expected_pattern + ")";
    // The pattern alone is 64 * 10 + 63 + 2 = 705 bytes, so the expected message is cut to what
    // the error slot can hold beside its terminator.
    EXPECT_EQ(r.text, full.substr(0, RX_ERROR_SLOT_SIZE - 1));
}

// ---- Conformance of the JSON reader -----------------------------------------------

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // For an empty file this inserts nothing and sets the stream's fail bit, but str() still gives
    // an empty string and the read counts as a success.
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::vector<std::string> list_json_files(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A missing directory gives an empty list, which the caller's count of files turns into a
    // failure.
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting keeps runs and their failure output comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Each file is handed over as a C string, so a file holding a NUL byte is
// judged on its text before that byte. Cut there, one invalid file becomes
// the valid document '123'.
TEST(Generate, JsonConformanceSuite) {
    const std::string dir = std::string(RX_TESTDATA_DIR) + "/json-parsing";
    std::vector<std::string> names = list_json_files(dir);
    ASSERT_EQ(names.size(), 318u) << "the JSON parsing files (tests/data/json-parsing) under " << dir;
    // The thread's JSON buffer is grown first, so that any block left live
    // after a call is a leak.
    ASSERT_NE(rx_tls_put_json(std::string(1 << 20, ' ').c_str(), 1 << 20), nullptr);
    int judged[3] = {0, 0, 0};
    for (const auto &name : names) {
        std::string bytes;
        ASSERT_TRUE(read_file(dir + "/" + name, &bytes)) << name;
        const bool cut = bytes.find('\0') != std::string::npos;
        // Only rx_generate runs between arm and disarm, so the strings the test itself builds stay
        // outside the leak count.
        allocfail::arm(0);
        const char *doc = rx_generate(bytes.c_str());
        allocfail::disarm();
        EXPECT_EQ(allocfail::end_run(), 0) << name << " leaked";
        const Outcome r = doc != nullptr ? Outcome{true, doc} : Outcome{false, rx_last_error()};
        // Only this exact message is a verdict on syntax. A valid file that is not an array of
        // strings is still refused, so the 'y' files are checked for not being invalid, rather
        // than for success.
        const bool invalid = !r.ok && r.text == "invalid JSON";
        switch (name[0]) {
        case 'y':
            EXPECT_FALSE(invalid) << name;
            ++judged[0];
            break;
        case 'n':
            if (name == "n_multidigit_number_then_00.json") {
                ASSERT_TRUE(cut);
                EXPECT_EQ(r.text, kNotArray) << name;
            } else {
                EXPECT_TRUE(invalid) << name << ": " << r.text.substr(0, 100);
            }
            ++judged[1];
            break;
        default:
            // Either verdict is accepted for the remaining files, but a refusal must come with a
            // message.
            EXPECT_TRUE(r.ok || !r.text.empty()) << name;
            ++judged[2];
            break;
        }
    }
    // The three counts add up to the 318 files listed, so a file changing group is noticed.
    EXPECT_EQ(judged[0], 95);
    EXPECT_EQ(judged[1], 188);
    EXPECT_EQ(judged[2], 35);
}

// ---- Allocation failure -------------------------------------------------------------

// For every failure point: either the call's normal outcome (an append that
// recovered by growing in smaller steps) or null with "out of memory"; the
// thread's previous result stays readable; nothing leaks.
void sweep_generate(const std::string &json) {
    const Outcome normal = generate(json);
    const std::string marker = "{\"previous\":true}";
    // Puts a known text in the thread's buffer and keeps its address, so that each run can show
    // whether the buffer was left alone or rewritten.
    const char *buffer = rx_tls_put_json(marker.c_str(), marker.size());
    ASSERT_NE(buffer, nullptr);
    const char *result = nullptr;
    long points = allocfail::sweep(
        [&] { result = rx_generate(json.c_str()); },
        [&](bool injected) {
            if (result == nullptr) {
                const std::string message = rx_last_error();
                // An input that is refused anyway may still give its usual message when the
                // injected failure did not affect it; any other null result must be an injected
                // failure reported as out of memory.
                if (normal.ok || message != normal.text) {
                    EXPECT_TRUE(injected) << json.substr(0, 60);
                    EXPECT_EQ(message, "out of memory") << json.substr(0, 60);
                }
                EXPECT_EQ(std::string(buffer), marker) << json.substr(0, 60);
            } else {
                EXPECT_EQ(result, buffer);
                EXPECT_TRUE(normal.ok);
                EXPECT_EQ(std::string(result), normal.text);
                // A success has overwritten the marker, so it is put back for the next run.
                ASSERT_NE(rx_tls_put_json(marker.c_str(), marker.size()), nullptr);
            }
        });
    EXPECT_GT(points, 0) << json;
}

TEST(Generate, OutOfMemory) {
    sweep_generate("[\"2024-01-15\",\"1999-12-31\"]");
    sweep_generate("[\"report.pdf\",\"report-final.pdf\",\"cat.txt\"]");
    sweep_generate("[\"a\",\"aa\",\"a\"]");
    sweep_generate("[\"\\u00e9t\\u00e9\",\"x\\ny\",\"\\u0000\"]");
    // From here the inputs are refused partway: nested values, an object at the top, a text that
    // breaks off and a second example over the limit, so that what was already parsed has to be
    // released on those paths too.
    sweep_generate("[\"a\",[1,[2,{\"k\":[3]}]],\"b\"]");
    sweep_generate("[\"a\",{\"k\":\"v\",\"l\":[\"w\"]}]");
    sweep_generate("{\"k\":[\"v\",\"w\"]}");
    sweep_generate("[\"a\",[\"b\",\"c\"");
    sweep_generate(array_of({json_str(std::string(300, 'z')), json_str(std::string(5000, 'y'))}));
}

}  // namespace
