// Validation: a pattern is valid only when both matchers accept it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "tallowin_regex_internal.h"

namespace {

std::string engine_message(const char *pattern) {
    char buf[256];
    rx_engine_compile_ok(pattern, buf, sizeof buf);
    return buf;
}

std::string validate_message(const char *pattern, int *rc, size_t size = 256) {
    char buf[256];
    std::memset(buf, 'Z', sizeof buf);
    *rc = rx_validate_pattern(pattern, buf, size);
    return std::string(buf, strnlen(buf, sizeof buf));
}

struct VerdictCase {
    const char *pattern;
    int rc;
    std::string message;
};

TEST(ValidatePattern, Verdicts) {
    const VerdictCase cases[] = {
        {"(?i)abc", 0, ""},
        {"(a|b)*c\\d{2,3}?", 0, ""},
        {"", 0, ""},
        // Refused by both: the system engine's own words, no prefix.
        {"(a", -1, engine_message("(a")},
        {"[abc", -1, engine_message("[abc")},
        {"a**", -1, engine_message("a**")},
        {"*a", -1, engine_message("*a")},
        // Only the backtracking parser refuses: its message behind the prefix.
        {"a)", -1, "NFA reject (engine ok): trailing junk at ')'"},
        {"(?i)x)y", -1, "NFA reject (engine ok): trailing junk at ')'"},
        // Only the system engine refuses.
        {"\\", -1, engine_message("\\")},
        {"(a)\\1", -1, engine_message("(a)\\1")},
    };
    for (const VerdictCase &c : cases) {
        int rc = 0;
        std::string msg = validate_message(c.pattern, &rc);
        EXPECT_EQ(rc, c.rc) << c.pattern;
        EXPECT_EQ(msg, c.message) << c.pattern;
    }
    // The two refusals above really are the engine's alone and the parser's alone.
    EXPECT_EQ(rx_nfa_compile_ok("\\", nullptr, 0), 0);
    EXPECT_EQ(rx_engine_compile_ok("a)", nullptr, 0), 0);
}

TEST(ValidatePattern, NullPattern) {
    int rc = 0;
    EXPECT_EQ(validate_message(nullptr, &rc), "null pattern");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(rx_validate_pattern(nullptr, nullptr, 0), -1);
}

TEST(ValidatePattern, NeverTouchesTheErrorSlot) {
    rx_set_error("kept");
    int rc = 0;
    validate_message("(a", &rc);
    validate_message("a)", &rc);
    validate_message("ab", &rc);
    validate_message(nullptr, &rc);
    EXPECT_STREQ(rx_last_error(), "kept");
}

// The system engine judges first; the backtracking parser runs only when the
// engine accepts, since the engine's refusal is the verdict either way. So a
// pattern the engine refuses allocates what the engine's check does and no
// more (no tree), and one it accepts what the two checks do together.
TEST(ValidatePattern, ParsesOnlyWhatTheEngineAccepts) {
    const struct {
        const char *pattern;
        bool engine_accepts;
    } cases[] = {{"(a|b", false}, {"[ab", false}, {"a)", true}, {"(a|b)c", true}};
    for (const auto &c : cases) {
        long both = allocfail::count_allocations([&] { rx_validate_pattern(c.pattern, nullptr, 0); });
        long engine = allocfail::count_allocations([&] { rx_engine_compile_ok(c.pattern, nullptr, 0); });
        long nfa = allocfail::count_allocations([&] { rx_nfa_compile_ok(c.pattern, nullptr, 0); });
        EXPECT_GT(nfa, 0) << c.pattern;
        EXPECT_EQ(rx_engine_compile_ok(c.pattern, nullptr, 0) == 0, c.engine_accepts) << c.pattern;
        EXPECT_EQ(both, c.engine_accepts ? engine + nfa : engine) << c.pattern;
    }
}

// A long literal that the engine refuses is refused in its words, without
// the backtracking tree of one node per byte.
TEST(ValidatePattern, ALongLiteralTheEngineRefusesBuildsNoTree) {
    const std::string literal(4u << 20, 'a');
    char engine_msg[256], msg[256];
    ASSERT_EQ(rx_engine_compile_ok(literal.c_str(), engine_msg, sizeof engine_msg), -1);
    const long engine = allocfail::count_allocations([&] { rx_engine_compile_ok(literal.c_str(), nullptr, 0); });
    const long both = allocfail::count_allocations([&] { rx_validate_pattern(literal.c_str(), msg, sizeof msg); });
    EXPECT_EQ(both, engine);
    EXPECT_STREQ(msg, engine_msg);
}

TEST(ValidatePattern, AllocationFailures) {
    for (const char *p : {"(a|b)*c", "a)", "(a"}) {
        int rc = 0;
        char buf[256];
        std::string plain;
        allocfail::sweep([&] { rc = rx_validate_pattern(p, buf, sizeof buf); },
                         [&](bool injected) {
                             if (!injected) {
                                 plain = buf;
                                 return;
                             }
                             // Out of memory in either check refuses the pattern.
                             EXPECT_EQ(rc, -1) << p;
                             std::string msg = buf;
                             EXPECT_TRUE(msg == "out of memory" ||
                                         msg == "NFA reject (engine ok): parse error" || msg == plain)
                                 << p << ": " << msg;
                         });
    }
}

// ---- JSON form -------------------------------------------------------------------------

TEST(Validate, Documents) {
    rx_set_error("stale");
    EXPECT_STREQ(rx_validate("(?i)a+"), "{\"ok\":true}");
    EXPECT_STREQ(rx_last_error(), "");

    rx_set_error("stale");
    EXPECT_STREQ(rx_validate("a)"),
                 "{\"ok\":false,\"error\":\"NFA reject (engine ok): trailing junk at ')'\"}");
    EXPECT_STREQ(rx_last_error(), "") << "a refusal is a result, not a failure";

    // The engine's message for '(a' holds a backslash, escaped in the document.
    const std::string engine = engine_message("(a");
    char *quoted = rx::json_escape_str(engine.c_str());
    ASSERT_NE(quoted, nullptr);
    EXPECT_EQ(std::string(rx_validate("(a")), std::string("{\"ok\":false,\"error\":") + quoted + "}");
    if (engine.find('\\') != std::string::npos) {
        EXPECT_NE(std::string(quoted).find("\\\\"), std::string::npos);
    }
    std::free(quoted);

    rx_set_error("stale");
    EXPECT_STREQ(rx_validate(nullptr), "{\"ok\":false,\"error\":\"null pattern\"}");
    EXPECT_STREQ(rx_last_error(), "null pattern");
}

TEST(Validate, ResultLivesInTheThreadsJsonBuffer) {
    const char *a = rx_validate("a");
    const char *b = rx_validate("a)");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string(b).rfind("{\"ok\":false", 0), 0u);
}

TEST(Validate, AllocationFailures) {
    for (const char *p : {"(a|b)*c", "a)", "(a"}) {
        int rc = 0;
        const std::string message = validate_message(p, &rc);
        const char *doc = nullptr;
        std::string plain;
        bool quoting_failed = false;
        allocfail::sweep([&] { doc = rx_validate(p); },
                         [&](bool injected) {
                             if (doc == nullptr) {  // the document itself could not be stored
                                 EXPECT_TRUE(injected) << p;
                                 EXPECT_STREQ(rx_last_error(), "out of memory") << p;
                                 return;
                             }
                             std::string d = doc;
                             if (!injected) {
                                 plain = d;
                                 return;
                             }
                             if (d == "{\"ok\":false,\"error\":\"validate failed\"}") {
                                 // The refusal could not be quoted: its text is in the error slot.
                                 EXPECT_EQ(rx_last_error(), message) << p;
                                 quoting_failed = true;
                                 return;
                             }
                             // Out of memory in either check refuses the pattern.
                             EXPECT_TRUE(d == plain ||
                                         d == "{\"ok\":false,\"error\":\"out of memory\"}" ||
                                         d == "{\"ok\":false,\"error\":\"NFA reject (engine ok): parse error\"}")
                                 << p << ": " << d;
                             EXPECT_STREQ(rx_last_error(), "") << p;
                         });
        EXPECT_EQ(quoting_failed, rc != 0) << p << ": only a refusal is quoted";
    }
}

}  // namespace

// The rule every check function keeps for the caller's message buffer:
// written only when the pointer is not null and the size not 0, cut to fit,
// always terminated, and empty when the pattern is accepted. One table over
// the three of them, each with the patterns it refuses (and its words for
// them), patterns it accepts, and none.
TEST(CheckFunctions, CallerBufferRule) {
    using Check = int (*)(const char *, char *, size_t);
    struct Refusal {
        const char *pattern;
        std::string message;
    };
    const struct {
        const char *name;
        Check check;
        std::vector<Refusal> refused;
        std::vector<const char *> accepted;
    } functions[] = {
        {"rx_engine_compile_ok", rx_engine_compile_ok, {{"a(", "Unmatched ( or \\("}},
         {"ab", "(?i)abc", "[[:digit:]]+"}},
        {"rx_nfa_compile_ok",
         rx_nfa_compile_ok,
         {{"(a", "unclosed group"}, {"a)", "trailing junk at ')'"}, {"*", "unexpected '*'"}},
         {"ab", "a"}},
        {"rx_validate_pattern",
         rx_validate_pattern,
         {{"a)", "NFA reject (engine ok): trailing junk at ')'"}, {"(a", engine_message("(a")}},
         {"ab"}},
    };
    for (const auto &f : functions) {
        std::vector<Refusal> cases = f.refused;
        cases.push_back({nullptr, "null pattern"});
        for (const char *pattern : f.accepted) cases.push_back({pattern, ""});
        for (const Refusal &c : cases) {
            SCOPED_TRACE(std::string(f.name) + " on " + (c.pattern ? c.pattern : "null"));
            const int rc = c.message.empty() ? 0 : -1;
            char full[256];
            std::memset(full, 'Z', sizeof full);
            EXPECT_EQ(f.check(c.pattern, full, sizeof full), rc);
            EXPECT_EQ(std::string(full), c.message);
            const size_t len = c.message.size();
            for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, len, len + 1}) {
                if (size == 0) continue;
                char cut[300];
                std::memset(cut, 'Z', sizeof cut);
                EXPECT_EQ(f.check(c.pattern, cut, size), rc);
                EXPECT_EQ(std::string(cut), c.message.substr(0, std::min(len, size - 1))) << "size " << size;
                EXPECT_EQ(cut[size], 'Z') << "wrote past " << size;
            }
            char untouched = 'Z';
            EXPECT_EQ(f.check(c.pattern, &untouched, 0), rc);
            EXPECT_EQ(untouched, 'Z') << "size 0 must leave the buffer alone";
            for (size_t size : {size_t{0}, size_t{8}, size_t{10}, size_t{16}, size_t{64}}) EXPECT_EQ(f.check(c.pattern, nullptr, size), rc);
        }
    }
}
