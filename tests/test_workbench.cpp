// The workbench queries: substitution with group references (against PCRE2's
// pcre2_substitute where both engines agree), rx_check's verdicts, error
// offsets and warnings (one row per rule), rx_explain's trees, and the
// stoppable queries (their documents equal the plain ones; a cancel or a
// deadline stops them with "stopped" and the previous document intact).
#include <pthread.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rx_match_win_internal.h"
#include "tallowin_regex_internal.h"
#include "result_cap.h"
#include "rx_test_hooks.h"
#include "listing.h"

namespace {

using json = nlohmann::json;

std::string doc_or_error(const char *doc) { return doc != nullptr ? std::string(doc) : "error: " + std::string(rx_last_error()); }

json parsed(const char *doc) {
    EXPECT_NE(doc, nullptr) << rx_last_error();
    return doc != nullptr ? json::parse(doc) : json();
}

// ---- Substitution --------------------------------------------------------------------

struct SubstituteRow {
    const char *pattern, *text, *templ;
    const char *want;  // the result, or "error: MESSAGE"
};

const SubstituteRow kTemplateRows[] = {
    {"(\\d{4})-(\\d{2})-(\\d{2})", "on 2024-01-15.", "$3/$2/$1", "on 15/01/2024."},
    {"(\\d{4})-(\\d{2})-(\\d{2})", "2024-01-15", "${3}.${2}.${1}", "15.01.2024"},
    {"b+", "abbc", "[$0|$&]", "a[bb|bb]c"},
    {"b", "abc", "$$1 costs $", "a$1 costs $c"},
    {"b", "abc", "$x$-$}${", "error: malformed group reference at offset 6"},
    {"b", "abc", "$x$-$}", "a$x$-$}c"},
    {"(a)|(b)", "ab", "<$1$2>", "<a><b>"},        // a group that did not take part: nothing
    {"(a)", "a", "$01${01}$00", "aaa"},           // leading zeros
    {"(a)", "a", "$10", "error: unknown group 10 at offset 0"},  // as many digits as follow
    {"(a)", "a", "x$2", "error: unknown group 2 at offset 1"},
    {"(a)", "a", "${2}", "error: unknown group 2 at offset 0"},
    {"(a)", "a", "${}", "error: malformed group reference at offset 0"},
    {"(a)", "a", "${1", "error: malformed group reference at offset 0"},
    {"(a)", "a", "${a}", "error: malformed group reference at offset 0"},
    {"(a)", "a", "$123456789012345678901234", "error: unknown group 12345678901234567890... at offset 0"},
    // Numbers are the system engine's: '(?:' takes one, which names no group.
    {"(?:a)(b)", "ab", "$2", "b"},
    {"(?:a)(b)", "ab", "$1", "error: unknown group 1 at offset 0"},
    // Groups past the 16th are never reported, so they are unknown.
    {"(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(b)", "aaaaaaaaaaaaaaaab", "$16", "a"},
    {"(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(b)", "aaaaaaaaaaaaaaaab", "$17",
     "error: unknown group 17 at offset 0"},
    {"x*", "axb", "-", "-a--b-"},
    {"q", "abc", "$9", "error: unknown group 9 at offset 0"},  // checked even without a match
    {"a(", "abc", "$0", "error: invalid pattern: Unmatched ( or \\("},
    {"\\w+", "a\\b \"c\"", "<$0>", "<a>\\<b> \"<c>\""},
};

std::string substitute(const char *pattern, const char *text, const char *templ) {
    const char *doc = rx_substitute(pattern, text, templ);
    if (doc == nullptr) return "error: " + std::string(rx_last_error());
    return parsed(doc)["result"].get<std::string>();
}

TEST(Substitute, TemplateSyntax) {
    for (const SubstituteRow &r : kTemplateRows) {
        SCOPED_TRACE(std::string(r.pattern) + " / " + r.templ);
        EXPECT_EQ(substitute(r.pattern, r.text, r.templ), r.want);
        // The out-parameter form gives the same text or the same failure.
        char *result = reinterpret_cast<char *>(1);
        int count = -1;
        rx_clear_error();
        const int rc = rx_substitute_all(r.pattern, r.text, r.templ, &result, &count);
        if (rc == 0) {
            EXPECT_EQ(std::string(result), r.want);
            rx_buf_free(result);
        } else {
            EXPECT_EQ("error: " + std::string(rx_last_error()), r.want);
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(count, 0);
        }
    }
}

TEST(Substitute, DocumentAndCount) {
    EXPECT_EQ(doc_or_error(rx_substitute("(\\w)(\\d)", "a1 b2 c", "$2$1")), "{\"result\":\"1a 2b c\",\"count\":2}");
    EXPECT_EQ(doc_or_error(rx_substitute("z", "a\tb", "$0")), "{\"result\":\"a\\tb\",\"count\":0}");
    EXPECT_EQ(doc_or_error(rx_substitute(nullptr, "a", "")), "error: null pattern");
    EXPECT_EQ(doc_or_error(rx_substitute("a", nullptr, "")), "error: null text");
    EXPECT_EQ(doc_or_error(rx_substitute("a", "a", nullptr)), "error: null template");
    // A failure leaves the thread's previous document as it was.
    const char *before = rx_tls_put_json("{\"earlier\":1}", 13);
    EXPECT_EQ(rx_substitute("(a)", "a", "$7"), nullptr);
    EXPECT_STREQ(before, "{\"earlier\":1}");
}

// The result cap and the text limit apply as they do to rx_replace_preview.
TEST(Substitute, ResultCapAndTextLimit) {
    const std::string text(1000, 'a');
    const char *full = rx_substitute("a", text.c_str(), "$0$0");
    ASSERT_NE(full, nullptr);
    const size_t size = std::strlen(full);
    {
        CapForThisThread cap(size);
        EXPECT_NE(rx_substitute("a", text.c_str(), "$0$0"), nullptr) << "a document exactly at the cap fits";
    }
    {
        CapForThisThread cap(size - 1);
        EXPECT_EQ(rx_substitute("a", text.c_str(), "$0$0"), nullptr);
        EXPECT_EQ(std::string(rx_last_error()), "result exceeds " + std::to_string(size - 1) + " bytes");
    }
    // Literal pieces that quoting lengthens: quoted once, counted at every use.
    const char *quotes = "\"\\$0\"";
    const char *quoted_doc = rx_substitute("a", text.c_str(), quotes);
    ASSERT_NE(quoted_doc, nullptr);
    const size_t quoted_size = std::strlen(quoted_doc);
    {
        CapForThisThread cap(quoted_size);
        EXPECT_NE(rx_substitute("a", text.c_str(), quotes), nullptr);
    }
    {
        CapForThisThread cap(quoted_size - 1);
        EXPECT_EQ(rx_substitute("a", text.c_str(), quotes), nullptr);
        EXPECT_EQ(std::string(rx_last_error()), "result exceeds " + std::to_string(quoted_size - 1) + " bytes");
        // A template whose quoted literals alone pass the cap, never used.
        const std::string long_template(quoted_size, '"');
        EXPECT_NE(rx_substitute("q", text.c_str(), long_template.c_str()), nullptr);
        EXPECT_EQ(rx_substitute("a", text.c_str(), long_template.c_str()), nullptr);
    }
    char *result = nullptr;
    int count = 0;
    {
        CapForThisThread cap(1999);
        EXPECT_EQ(rx_substitute_all("a", text.c_str(), "$0$0", &result, &count), -1);
        EXPECT_STREQ(rx_last_error(), "result exceeds 1999 bytes");
    }
    {
        CapForThisThread cap(2000);
        ASSERT_EQ(rx_substitute_all("a", text.c_str(), "$0$0", &result, &count), 0);
        EXPECT_EQ(count, 1000);
        rx_buf_free(result);
    }
    const std::string too_long(RX_MAX_TEXT_BYTES + 1, 'a');
    EXPECT_EQ(rx_substitute("b", too_long.c_str(), "$0"), nullptr);
    EXPECT_STREQ(rx_last_error(), "text exceeds 10485760 bytes");
}

// PCRE2's global substitution with unset groups empty, as an independent
// reference; "pattern error" or "error" when PCRE2 refuses.
std::string pcre2_global_substitute(const std::string &pattern, const std::string &text, const std::string &templ) {
    int err = 0;
    PCRE2_SIZE err_at = 0;
    pcre2_code *code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), 0, &err, &err_at, nullptr);
    if (code == nullptr) return "pattern error";
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    std::string out(text.size() * 4 + templ.size() * 64 + 256, '\0');
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY, md, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(templ.c_str()), templ.size(),
                              reinterpret_cast<PCRE2_UCHAR *>(&out[0]), &out_len);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    if (rc < 0) return "error";
    out.resize(out_len);
    return out;
}

// Patterns on which the leftmost-longest engine and PCRE2's leftmost-first
// search agree (no alternative is a prefix of a later one, repeats are
// followed by what they cannot take).
TEST(Substitute, AgreesWithPcre2) {
    const std::string log = "2024-01-15 alice@example.com 42\n1999-12-31 bob@test.org 7\nno date here\n";
    const char *const patterns[] = {
        "(\\d{4})-(\\d{2})-(\\d{2})", "(\\w+)@(\\w+)\\.(com|org)", "(\\d+)$", "(?m)^(\\d+)-", "([a-z])([0-9])?",
        "(?i)(NO) (DATE)", "x*", "(a)|(b)|(c)", "[[:digit:]]+", "(?:\\d)(\\d)",
    };
    // ('$&' is left out: this PCRE2 does not know it.)
    const char *const templates[] = {"$0", "[$1]", "$2$1", "${1}-${2}", "$$$0$$", "<$3>", "", "a$1b$2c"};
    size_t compared = 0;
    for (const char *p : patterns) {
        for (const char *t : templates) {
            SCOPED_TRACE(std::string(p) + " / " + t);
            const std::string ours = substitute(p, log.c_str(), t);
            const std::string theirs = pcre2_global_substitute(p, log, t);
            // PCRE2 numbers only capturing groups: compare where the numbers
            // agree, and where both refuse the template.
            if (std::strstr(p, "(?:") != nullptr && std::strchr(t, '$') != nullptr && std::strcmp(t, "$0") != 0) continue;
            if (ours.rfind("error: unknown group", 0) == 0) {
                // PCRE2 reads the template only at a match; this reads it first.
                if (theirs != log) {
                    EXPECT_EQ(theirs, "error");
                }
            } else {
                EXPECT_EQ(ours, theirs);
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 60u);
}

// ---- Check: verdicts and offsets ------------------------------------------------------

struct OffsetRow {
    const char *pattern;
    const char *message;
    long offset;  // -1: null
};

// Every message of the backtracking parser, with where it stops.
TEST(Check, BacktrackingErrorOffsets) {
    const std::string deep = std::string(251, '(') + std::string(251, ')');
    const OffsetRow rows[] = {
        {"ab*+", "unexpected '+'", 3},
        {"(?:*a)", "unexpected '*'", 3},
        {"a|?", "unexpected '?'", 2},
        {"x(a(b)", "unclosed group", 1},
        {"(?i)a[bc", "unclosed character class", 5},
        {"a)b", "trailing junk at ')'", 1},
        {deep.c_str(), "groups are nested too deeply (the limit is 250 levels)", 250},
        {"(a|b)*c", "", -1},
    };
    for (const OffsetRow &r : rows) {
        SCOPED_TRACE(r.pattern);
        const json d = parsed(rx_check(r.pattern));
        const json &v = d["backtracking"];
        EXPECT_EQ(v["ok"], r.offset < 0);
        EXPECT_EQ(v["message"], r.message);
        if (r.offset < 0) {
            EXPECT_TRUE(v["offset"].is_null());
        } else {
            EXPECT_EQ(v["offset"], r.offset);
        }
        // The parser itself stops there, in the words rx_nfa_compile_ok uses.
        char msg[256], plain[256];
        size_t at = 0;
        const rx::Verdict verdict = rx::nfa_check_at(r.pattern, msg, sizeof msg, &at);
        EXPECT_EQ(verdict, r.offset < 0 ? rx::Verdict::ok : rx::Verdict::refused);
        EXPECT_EQ(rx_nfa_compile_ok(r.pattern, plain, sizeof plain), r.offset < 0 ? 0 : -1);
        EXPECT_STREQ(msg, plain);
        if (r.offset >= 0) {
            EXPECT_EQ(long(at), r.offset);
        }
    }
}

TEST(Check, EngineErrorOffsets) {
    const OffsetRow rows[] = {
        {"a(b(c)", "Unmatched ( or \\(", 1},
        {"(a))", "", -1},  // a ')' with no '(' is an ordinary byte to the engine
        {"x[a", "Unmatched [, [^, [:, [., or [=", 1},
        {"[[:alpha]", "Unmatched [, [^, [:, [., or [=", -1},  // the engine's reading of '[:' is not followed
        {"ab{1", "Unmatched \\{", 2},
        {"a{2,1}b", "Invalid content of \\{\\}", 1},
        {"a{x}b{y}", "Invalid content of \\{\\}", -1},  // two suspects: no offset rather than a wrong one
        {"(*a)", "Invalid preceding regular expression", 1},
        {"a(?:x){1,2}{3}", "a quantifier may not follow another quantifier", -1},
    };
    for (const OffsetRow &r : rows) {
        SCOPED_TRACE(r.pattern);
        const json d = parsed(rx_check(r.pattern));
        const json &v = d["engine"];
        char msg[256];
        const int rc = rx_engine_compile_ok(r.pattern, msg, sizeof msg);
        EXPECT_EQ(v["ok"], rc == 0);
        EXPECT_EQ(v["message"], msg);
        if (*r.message != '\0') {
            EXPECT_EQ(v["message"], r.message);
        }
        if (r.offset < 0) {
            EXPECT_TRUE(v["offset"].is_null());
        } else {
            EXPECT_EQ(v["offset"], r.offset);
        }
        EXPECT_EQ(d["valid"], rx_validate_pattern(r.pattern, msg, sizeof msg) == 0);
    }
}

// ---- Check: warnings, one row per rule ----------------------------------------------

struct RuleRow {
    const char *rule;
    const char *triggers;  // a pattern that raises the rule (once, where given)
    long offset, length;
    const char *quiet;     // a close pattern that must not raise it
};

const RuleRow kRuleRows[] = {
    {"escape-in-brackets", "[^\\s]x", 2, 2, "[^ \t]x\\s"},
    {"plain-escape", "a\\x41", 1, 4, "a\\d\\w\\s\\b\\."},
    {"numbered-non-capturing", "(?:a)(b)", 0, 3, "(a)(?:b)"},
    {"unreported-group", "(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(b)", 48, 1,
     "(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)b"},
    {"bracket-symbol", "x[[:digit:]]", 2, 9, "x[:digit:]"},
    {"open-interval", "a{,3}", 1, 4, "a{0,3}"},
    {"gnu-anchor", "\\<word", 0, 2, "<word"},
    {"anchor-in-repeat", "(\\b\\w)+", 1, 2, "\\b(\\w)+"},
    {"no-give-back", "(.*)error", 1, 2, "([^e]*)error"},
    {"lazy-ignored", "a+?b", 2, 1, "a+b?"},
    {"outside-dialect", "a(?=b)", 1, 3, "a(?:b)"},
};

json warnings_of(const char *pattern) { return parsed(rx_check(pattern))["warnings"]; }

TEST(Check, OneRowPerRule) {
    std::set<std::string> rules;
    for (const RuleRow &r : kRuleRows) {
        SCOPED_TRACE(r.rule);
        rules.insert(r.rule);
        const json w = warnings_of(r.triggers);
        size_t hits = 0;
        for (const json &x : w) {
            if (x["rule"] != r.rule) continue;
            ++hits;
            EXPECT_EQ(x["offset"], r.offset);
            EXPECT_EQ(x["length"], r.length);
            EXPECT_FALSE(x["message"].get<std::string>().empty());
        }
        EXPECT_EQ(hits, 1u) << w.dump();
        for (const json &x : warnings_of(r.quiet)) EXPECT_NE(x["rule"], r.rule) << r.quiet;
    }
    EXPECT_EQ(rules.size(), sizeof kRuleRows / sizeof kRuleRows[0]);
    // Every rule the library knows has a row: a pattern with all of them at once.
    std::set<std::string> raised;
    for (const RuleRow &r : kRuleRows)
        for (const json &x : warnings_of(r.triggers)) raised.insert(x["rule"].get<std::string>());
    EXPECT_EQ(raised, rules);
}

TEST(Check, GroupsOfOtherDialectsAreNamedAsSuch) {
    const struct {
        const char *pattern;
        long offset, length;
        const char *message;
    } rows[] = {
        {"a(?=b)", 1, 3, "'(?=' (a lookahead) is not part of this dialect: neither matcher reads it"},
        {"a(?!b)", 1, 3, "'(?!' (a negative lookahead) is not part of this dialect: neither matcher reads it"},
        {"(?<=a)b", 0, 4, "'(?<=' (a lookbehind) is not part of this dialect: neither matcher reads it"},
        {"(?<!a)b", 0, 4, "'(?<!' (a negative lookbehind) is not part of this dialect: neither matcher reads it"},
        {"(?<y>\\d+)", 0, 3, "'(?<' (a named group) is not part of this dialect: neither matcher reads it"},
        {"(?P<y>\\d+)", 0, 4, "'(?P<' (a named group) is not part of this dialect: neither matcher reads it"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pattern);
        const json doc = parsed(rx_check(r.pattern));
        EXPECT_FALSE(doc["valid"].get<bool>());
        size_t hits = 0;
        for (const json &x : doc["warnings"]) {
            if (x["rule"] != "outside-dialect") continue;
            ++hits;
            EXPECT_EQ(x["offset"], r.offset);
            EXPECT_EQ(x["length"], r.length);
            EXPECT_EQ(x["message"], r.message);
        }
        EXPECT_EQ(hits, 1u) << doc.dump();
    }
    EXPECT_TRUE(warnings_of("(?i)(?:a)b?").is_array());
    for (const json &x : warnings_of("(?i)(?:a)b?")) EXPECT_NE(x["rule"], "outside-dialect");
}

TEST(Check, WarningsInPatternOrderWithMessages) {
    const json w = warnings_of("[\\w.-]+@\\t(?:x)(y)");
    ASSERT_EQ(w.size(), 3u) << w.dump();
    EXPECT_EQ(w[0]["rule"], "escape-in-brackets");
    EXPECT_EQ(w[0]["message"], "inside brackets '\\w' is a backslash and 'w': both matchers read brackets byte by byte");
    EXPECT_EQ(w[1]["message"], "'\\t' matches the text 't', not a tab");
    EXPECT_EQ(w[2]["message"],
              "the system engine numbers '(?:' too: the next capturing group is its group 2 (group 1 on the "
              "backtracking matcher)");
    EXPECT_EQ(doc_or_error(rx_check("abc")),
              "{\"valid\":true,\"engine\":{\"ok\":true,\"message\":\"\",\"offset\":null},\"backtracking\":{\"ok\":true,"
              "\"message\":\"\",\"offset\":null},\"warnings\":[]}");
    EXPECT_EQ(doc_or_error(rx_check(nullptr)), "error: null pattern");
}

// ---- Explain ---------------------------------------------------------------------------

TEST(Explain, WorkedExamples) {
    // A date: three groups of digits, numbered alike by both matchers.
    json d = parsed(rx_explain("(\\d{4})-(\\d{2})"));
    ASSERT_EQ(d["ok"], true);
    const json &t = d["tree"];
    EXPECT_EQ(t["kind"], "concat");
    ASSERT_EQ(t["items"].size(), 3u);
    const json &g1 = t["items"][0];
    EXPECT_EQ(g1["kind"], "group");
    EXPECT_EQ(g1["start"], 0);
    EXPECT_EQ(g1["end"], 7);
    EXPECT_EQ(g1["engine_group"], 1);
    EXPECT_EQ(g1["backtracking_group"], 1);
    EXPECT_EQ(g1["child"]["kind"], "repeat");
    EXPECT_EQ(g1["child"]["min"], 4);
    EXPECT_EQ(g1["child"]["max"], 4);
    EXPECT_EQ(g1["child"]["description"], "exactly 4 digits");
    EXPECT_EQ(t["items"][1]["description"], "'-'");

    // Numbers that differ, a lazy mark and a class written in brackets.
    d = parsed(rx_explain("(?i)(?:a)([x-z_]+?)"));
    EXPECT_EQ(d["flags"], "i");
    const json &items = d["tree"]["items"];
    EXPECT_EQ(items[0]["capturing"], false);
    EXPECT_EQ(items[0]["engine_group"], 1);
    EXPECT_TRUE(items[0]["backtracking_group"].is_null());
    ASSERT_EQ(items[0]["differs"].size(), 1u);
    EXPECT_EQ(items[1]["engine_group"], 2);
    EXPECT_EQ(items[1]["backtracking_group"], 1);
    EXPECT_EQ(items[1]["description"], "capturing group 1 (group 2 on the system engine)");
    const json &rep = items[1]["child"];
    EXPECT_EQ(rep["lazy"], true);
    EXPECT_TRUE(rep["max"].is_null());
    EXPECT_EQ(rep["differs"][0], "the system engine ignores the lazy mark: its repeat takes the longest match");
    EXPECT_EQ(rep["child"]["members"], "_, x-z");
    EXPECT_EQ(rep["description"], "one or more characters in [_, x-z], as few as possible (the system engine takes as many as it can)");

    // Alternatives and anchors; a construct the matchers read apart.
    d = parsed(rx_explain("^(a|\\<)$"));
    const json &alt = d["tree"]["items"][1]["child"];
    EXPECT_EQ(alt["kind"], "alternation");
    EXPECT_EQ(alt["items"][1]["kind"], "literal");
    EXPECT_EQ(alt["items"][1]["byte"], '<');
    EXPECT_EQ(alt["items"][1]["differs"].size(), 1u);
    EXPECT_EQ(d["tree"]["items"][0]["description"], "the start of the text");

    // The matchers read bytes; under (?s) the system engine's dot is what
    // the C locale calls printable or white space.
    struct DotCase {
        const char *pattern, *description;
    };
    const DotCase dots[] = {
        {".", "any byte but a line feed"},
        {".+", "one or more bytes other than a line feed"},
        {"(?s).", "any byte; on the system engine only printable ASCII or white space (no other control byte, "
                  "no byte from 0x80 up)"},
        {"(?s).*", "zero or more bytes (on the system engine only printable ASCII or white space)"},
    };
    for (const DotCase &c : dots) EXPECT_EQ(parsed(rx_explain(c.pattern))["tree"]["description"], c.description) << c.pattern;
    // ...which is what each matcher does with the bytes that sentence names.
    const std::string bytes = "\x01" "a\t\n\x7f\xc3\xa9";
    EXPECT_EQ(doc_or_error(rx_test("(?s).", bytes.c_str())),
              "{\"matches\":[{\"start\":1,\"end\":2,\"text\":\"a\",\"groups\":[]},"
              "{\"start\":2,\"end\":3,\"text\":\"\\t\",\"groups\":[]},"
              "{\"start\":3,\"end\":4,\"text\":\"\\n\",\"groups\":[]}]}");
    size_t start = 0, end = 0;
    EXPECT_EQ(rx_nfa_find("(?s).", bytes.data(), bytes.size(), 0, &start, &end), 1);
    EXPECT_EQ(start, 0u);

    EXPECT_EQ(doc_or_error(rx_explain("a(")), "{\"ok\":false,\"message\":\"unclosed group\",\"offset\":1}");
    EXPECT_EQ(doc_or_error(rx_explain("")),
              "{\"ok\":true,\"flags\":\"\",\"tree\":{\"kind\":\"empty\",\"start\":0,\"end\":0,\"description\":\"the "
              "empty string\",\"differs\":[]}}");
}

// The outline reads what the backtracking parser reads: same verdict, same
// message, on patterns that probe each rule of its grammar.
TEST(Explain, OutlineAgreesWithTheParser) {
    const char *const patterns[] = {
        "", "a", "(?i)", "(?x)a", "a**", "a{2}{3}", "a{,2}", "a{2,", "[]a]", "[^]a]", "[a-]", "[\\]", "\\", "a\\",
        "(?:)", "(", ")", "(?", "(?:a|b|)", "||", "^*", "$+", "a|*", "[z-a]", "\\b+", "(a)(?:b)(c)", "((((a))))",
    };
    for (const char *p : patterns) {
        SCOPED_TRACE(p);
        rx::Outline o;
        char msg[256] = "", plain[256];
        size_t at = 0, at_parser = 0;
        const rx::Verdict outline = rx::outline_read(p, &o, msg, sizeof msg, &at);
        const rx::Verdict parser = rx::nfa_check_at(p, plain, sizeof plain, &at_parser);
        EXPECT_EQ(outline == rx::Verdict::ok, parser == rx::Verdict::ok);
        if (outline != rx::Verdict::ok) {
            EXPECT_STREQ(msg, plain);
            EXPECT_EQ(at, at_parser);
        }
    }
}

// Patterns nested as deep as either matcher allows, on a small stack.
TEST(Explain, DeepNestingOnASmallStack) {
    const std::string deep = std::string(250, '(') + "a+" + std::string(250, ')') + "*";
    std::string check, explain;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    struct Work {
        const std::string *pattern;
        std::string *check, *explain;
    } work{&deep, &check, &explain};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr,
                             [](void *arg) -> void * {
                                 auto *w = static_cast<Work *>(arg);
                                 *w->check = doc_or_error(rx_check(w->pattern->c_str()));
                                 *w->explain = doc_or_error(rx_explain(w->pattern->c_str()));
                                 return nullptr;
                             },
                             &work),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(json::parse(check)["backtracking"]["ok"], true);
    const json e = json::parse(explain);
    EXPECT_EQ(e["tree"]["kind"], "repeat");
}

// ---- Options: text length, cancel, deadline ----------------------------------------

TEST(Options, SameDocumentsAsThePlainQueries) {
    const std::string text = "id=1 x\t\"q\" id=22 a1b2 ab\nid=333";
    const char *const patterns[] = {"id=(\\d+)", "(a)|(b)(\\d)?", "x*", "^id", "(?m)^id=(\\d)", "q", "\\d+$"};
    for (const char *p : patterns) {
        SCOPED_TRACE(p);
        const std::string test = doc_or_error(rx_test(p, text.c_str()));
        EXPECT_EQ(doc_or_error(rx_test_opt(p, text.c_str(), nullptr)), test);
        const std::string preview = doc_or_error(rx_replace_preview(p, text.c_str(), "<\"r\">"));
        EXPECT_EQ(doc_or_error(rx_replace_preview_opt(p, text.c_str(), "<\"r\">", nullptr)), preview);
        // A text that is not NUL-terminated, read up to text_len.
        const std::string longer = text + "id=9";
        rx_options o{text.size(), nullptr, 0, 0};
        EXPECT_EQ(doc_or_error(rx_test_opt(p, longer.c_str(), &o)), test);
        int *s1, *e1, *s2, *e2, n1, n2;
        char **t1, **t2;
        rx_caps *c1, *c2;
        ASSERT_EQ(rx_match_all_caps(p, text.c_str(), &s1, &e1, &t1, &n1, &c1), 0);
        ASSERT_EQ(rx_match_all_caps_opt(p, longer.c_str(), &o, &s2, &e2, &t2, &n2, &c2), 0);
        ASSERT_EQ(n1, n2);
        for (int i = 0; i < n1; ++i) {
            EXPECT_EQ(s1[i], s2[i]);
            EXPECT_EQ(e1[i], e2[i]);
            EXPECT_STREQ(t1[i], t2[i]);
            EXPECT_EQ(std::memcmp(&c1[i], &c2[i], sizeof(rx_caps)), 0);
            rx_buf_free(t1[i]);
            rx_buf_free(t2[i]);
        }
        for (void *b : {(void *)s1, (void *)e1, (void *)t1, (void *)c1, (void *)s2, (void *)e2, (void *)t2, (void *)c2})
            rx_buf_free(b);
    }
    // The system engine reads up to the first NUL within text_len.
    rx_options o{5, nullptr, 0, 0};
    EXPECT_EQ(doc_or_error(rx_substitute_opt("a", "ab\0ab", "[$0]", &o)), "{\"result\":\"[a]b\",\"count\":1}");
    // The result cap, as the plain queries apply it.
    const char *full = rx_test("id=(\\d+)", text.c_str());
    const size_t size = std::strlen(full);
    {
        CapForThisThread cap(size - 1);
        EXPECT_EQ(rx_test_opt("id=(\\d+)", text.c_str(), nullptr), nullptr);
        EXPECT_EQ(std::string(rx_last_error()), "result exceeds " + std::to_string(size - 1) + " bytes");
    }
    {
        CapForThisThread cap(size);
        EXPECT_NE(rx_test_opt("id=(\\d+)", text.c_str(), nullptr), nullptr);
    }
}

// Each stoppable query, stopped by another thread's flag or by a deadline on
// 10 MiB: it fails with "stopped" and the thread's previous document stays.
// The flag is raised before the query starts: raised after, it could come
// when a fast machine had answered already. The deadline, checked at the
// same point between searches, stops the query midway (10 million matches
// take far longer than its millisecond).
TEST(Options, CancelAndDeadlineStopALongQuery) {
    const std::string text(RX_MAX_TEXT_BYTES, 'a');
    using Query = std::function<bool(const rx_options *)>;  // true when it answered
    const std::vector<std::pair<const char *, Query>> queries = {
        {"rx_test_opt", [&](const rx_options *o) { return rx_test_opt("a", text.c_str(), o) != nullptr; }},
        {"rx_replace_preview_opt",
         [&](const rx_options *o) { return rx_replace_preview_opt("a", text.c_str(), "bb", o) != nullptr; }},
        {"rx_substitute_opt", [&](const rx_options *o) { return rx_substitute_opt("(a)", text.c_str(), "$1$1", o) != nullptr; }},
        {"rx_match_all_caps_opt",
         [&](const rx_options *o) {
             int *s, *e, n;
             char **t;
             rx_caps *c;
             int rc = rx_match_all_caps_opt("a", text.c_str(), o, &s, &e, &t, &n, &c);
             EXPECT_TRUE(rc != 0 || n == 0 || s != nullptr);
             if (rc == 0) {
                 free_listing(s, e, t, n, c);
             } else {
                 EXPECT_TRUE(s == nullptr && e == nullptr && t == nullptr && c == nullptr && n == 0);
             }
             return rc == 0;
         }},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE(q.first);
        for (int by_deadline = 0; by_deadline < 2; ++by_deadline) {
            int flag = 0;
            rx_options o{RX_TEXT_NUL_TERMINATED, by_deadline ? nullptr : &flag, by_deadline ? 1u : 0u, 0};
            bool answered = true, intact = false;
            std::string why;
            if (!by_deadline) __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
            std::thread worker([&] {
                const char *before = rx_tls_put_json("{\"earlier\":1}", 13);
                answered = q.second(&o);
                why = rx_last_error();
                intact = std::strcmp(before, "{\"earlier\":1}") == 0;
            });
            worker.join();
            EXPECT_FALSE(answered);
            EXPECT_EQ(why, "stopped");
            EXPECT_TRUE(intact);
        }
    }
}

}  // namespace
