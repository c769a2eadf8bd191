// Exactness of the system engine's enumerations. However the library finds
// its matches, rx_match_all_caps and rx_match_all must hand back exactly what
// the reference loop gives (tests/support/engine_oracle.h: one compile, then one regexec per
// match over the whole text from the search position): the same refusals,
// the same matches in the same order, every group's offsets and set flag, and
// the bytes of every match. The C library's answers are taken as they are,
// right or wrong; only a deviation from them is a failure.
//
// Corpora, all deterministic: the AT&T POSIX case files; random dialect
// patterns on random texts; patterns made mostly of anchors; counted repeats
// with large counts on texts of a few thousand bytes; patterns that match the
// empty string everywhere. Each prints one summary line.
//
// RX_LOCATOR_TRACE=1 prints every case before it runs (to name the case that
// hangs, should one ever do).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_hang_shapes.h"
#include "engine_oracle.h"
#include "compiled_listing.h"
#include "locator_listing.h"
#include "seeded_rng.h"
#include "posix_cases.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

namespace {

// ---- Showing a case ---------------------------------------------------------------

// Bytes as a C string literal, cut after `limit` bytes.
std::string c_escaped(const std::string &s, size_t limit = 300) {
    std::string out = "\"";
    bool after_hex = false;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const bool hex_digit = std::isxdigit(b) != 0;
        if (after_hex && hex_digit) out += "\"\"";  // "\x01" "a", not "\x01a"
        after_hex = false;
        switch (b) {
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        default: break;
        }
        if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
            after_hex = true;
        } else {
            out += static_cast<char>(b);
        }
    }
    out += "\"";
    if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

std::string shown_match(const oracle::Match &m, bool with_groups) {
    std::string out = "[" + std::to_string(m.start) + "," + std::to_string(m.end) + ")";
    if (!with_groups) return out;
    for (int g = 0; g <= 16; ++g) {
        const rx_caps &c = m.caps;
        if (c.set[g] == 0 && c.start[g] == 0 && c.end[g] == 0) continue;
        out += " " + std::to_string(g);
        if (c.set[g] != 1) out += "(set " + std::to_string(c.set[g]) + ")";
        out += "=[" + std::to_string(c.start[g]) + "," + std::to_string(c.end[g]) + ")";
    }
    return out;
}

// ---- One case on the library's entry points ------------------------------------------------

using listing::Got;
using listing::Entry;
using listing::entry_name;

Got run_library(Entry r, const std::string &pattern, const std::string &text) {
    return listing::run_library(r, pattern.c_str(), text.c_str(), text.size());
}

bool same_caps(const rx_caps &a, const rx_caps &b) {
    for (int g = 0; g <= 16; ++g)
        if (a.set[g] != b.set[g] || a.start[g] != b.start[g] || a.end[g] != b.end[g]) return false;
    return true;
}

// Index of the first match that differs (the shorter list's length when one
// list is the other's beginning), or -1 when they are the same.
long first_difference(const std::vector<oracle::Match> &want, const std::vector<oracle::Match> &got,
                      bool with_groups) {
    const size_t n = std::min(want.size(), got.size());
    for (size_t i = 0; i < n; ++i)
        if (want[i].start != got[i].start || want[i].end != got[i].end ||
            (with_groups && !same_caps(want[i].caps, got[i].caps)))
            return long(i);
    return want.size() == got.size() ? -1 : long(n);
}

std::string shown_listing(const char *who, int rc, const std::vector<oracle::Match> &ms, long around,
                          bool with_groups) {
    std::string out = std::string("    ") + who + ": rc " + std::to_string(rc) + ", " +
                      std::to_string(ms.size()) + " matches";
    const long from = std::max(0L, around - 2);
    const long to = std::min(long(ms.size()), std::max(around, 0L) + 4);
    if (from > 0) out += " ...";
    for (long i = from; i < to; ++i)
        out += "\n      #" + std::to_string(i) + " " + shown_match(ms[size_t(i)], with_groups);
    if (to < long(ms.size())) out += "\n      ...";
    return out;
}

// ---- Shapes the C library cannot finish -----------------------------------------------------
//
// The C library's engine never finishes placing the groups of some repeats
// over parts that can match the empty string (the engine guards let them
// through), so the reference loop itself would hang on them:
//   - a repeat (anything but '?') over a part that can match the empty
//     string in two ways or more, or holds such a part: '(()|a|)*',
//     '(|b|a|)+' and '((|b|a)?)*' on "a", '(()+\> ){2}' on "a  ". Its
//     compiler also takes exponential time over counts of such parts:
//     '(?:(|)+|\<){1,10}' 0.3 s, '(()+|){20}' 7 s, '(()+|){41}' for ever;
//   - '+' or '{m,}' (m >= 1) over a part that can match the empty string
//     and holds '^', '\<' or '\`': '(|^a)+' on "ba", '(\<a|)+' on "aa",
//     '(a?|^.){2,}' on "b a" ('*' over the same parts finishes).
// The corpora keep away from both (tests/engine_hang_shapes.h): the random
// makers draw again when they make one, and a fixed case of either shape is
// left out and counted.

// ---- Judging a corpus ----------------------------------------------------------------

// Runs every case of one corpus on the library's entry points against the oracle,
// keeps the first disagreements, and reports once at the end.
class Judge {
  public:
    // every_entry false leaves out rx_match_all_caps with caps_out null (a
    // third of the library's time), for the largest corpus; the others and
    // the fuzz target judge that path.
    // fresh: the oracle compiles anew for every search (see
    // oracle::list_matches), and the cases where that answers otherwise than
    // one compile are counted.
    explicit Judge(std::string corpus, bool every_entry = true, bool fresh = false)
        : corpus_(std::move(corpus)), every_entry_(every_entry), fresh_(fresh),
          trace_(std::getenv("RX_LOCATOR_TRACE") != nullptr) {}

    // Judges one case; returns the oracle's listing with groups (the
    // callers count what their cases reached from it). A case of the shape
    // that the C library cannot finish is left out (rc -1, counted).
    oracle::Listing check(const std::string &pattern, const std::string &text) {
        if (trace_) std::fprintf(stderr, "[locator %s] %s on %s\n", corpus_.c_str(), c_escaped(pattern).c_str(),
                                 c_escaped(text).c_str());
        if (oracle::never_finishes(pattern)) {
            ++left_out_;
            return oracle::Listing{-1, {}};
        }
        ++cases_;
        oracle::Listing with_groups = oracle::list_matches(pattern, text, true);
        oracle::Listing whole = oracle::list_matches(pattern, text, false);
        if (fresh_) {
            // Where the engine's answers depend on its earlier searches, the
            // fresh compile's answer is the library's.
            oracle::Listing fresh_groups = oracle::list_matches(pattern, text, true, true);
            oracle::Listing fresh_whole = oracle::list_matches(pattern, text, false, true);
            if (!same_listing(with_groups, fresh_groups) || !same_listing(whole, fresh_whole)) ++history_;
            with_groups = std::move(fresh_groups);
            whole = std::move(fresh_whole);
        }
        if (with_groups.rc == -2 || whole.rc == -2) {
            note(pattern, text, "the oracle ran out of memory translating the pattern");
            return with_groups;
        }
        if (with_groups.rc != whole.rc)
            note(pattern, text, "the oracle refuses with groups and not without, or the other way round");
        if (with_groups.rc == -1) ++refused_;
        matches_ += with_groups.matches.size();
        compare(Entry::caps, pattern, text, with_groups, true);
        compare(Entry::plain, pattern, text, whole, false);
        if (every_entry_) compare(Entry::caps_skipped, pattern, text, whole, false);
        // A one-pass pattern's groups are placed by the one-pass walk, and
        // those at fixed distances from the match's ends by the split; with
        // both off, the engine places them: both give the reference loop's answer.
        rx::set_thread_onepass(false);
        rx::set_thread_split(false);
        onepass_off_ = true;
        compare(Entry::caps, pattern, text, with_groups, true);
        onepass_off_ = false;
        rx::set_thread_split(true);
        rx::set_thread_onepass(true);
        // Each lowered setting judged on the same cases (see kLoweredLocators).
        const char *report = rx_test(pattern.c_str(), text.c_str());
        const std::string wanted_report = report != nullptr ? report : "";
        for (const listing::LoweredLocator &r : kLoweredLocators) {
            lowered_ = r;
            listing::set_lowered_locator(r);
            compare(Entry::caps, pattern, text, with_groups, true);
            compare(Entry::plain, pattern, text, whole, false);
            // The test report lists its matches in batches as well.
            if (r.batch != 0) compare_report(pattern, text, wanted_report);
        }
        lowered_ = {};
        listing::set_lowered_locator(lowered_);
        // With the engine's state budget at one byte, every question goes to
        // a fresh compile of the text's own: the answers stay the same.
        const rx::EngineBudgets renew_always{uint64_t{16} << 20, 1};
        rx::set_thread_engine_budgets(&renew_always);
        renewing_ = true;
        compare(Entry::caps, pattern, text, with_groups, true);
        renewing_ = false;
        rx::set_thread_engine_budgets(nullptr);
        compare_compiled(pattern, text);
        return with_groups;
    }

    // The summary line; fails with the first disagreements shown.
    void finish() {
        std::printf("[ locator  ] %-13s %6zu cases, %7zu matches compared, %5zu refused, %zu left out, "
                    "%zu disagreements\n",
                    corpus_.c_str(), cases_, matches_, refused_, left_out_, disagreements_);
        if (fresh_)
            std::printf("[ locator  ] %-13s %zu cases where one compile answers otherwise than a fresh one\n",
                        corpus_.c_str(), history_);
        std::string all;
        for (const auto &s : shown_) all += s;
        EXPECT_EQ(disagreements_, 0u) << corpus_ << ": the first " << shown_.size() << " of " << disagreements_
                                      << " disagreements with the reference loop:\n"
                                      << all;
        // A corpus that the guards refuse whole, or that never matches,
        // would judge nothing.
        EXPECT_LT(refused_, cases_) << corpus_;
        EXPECT_GT(matches_, 0u) << corpus_;
    }

  private:
    void compare(Entry entry, const std::string &pattern, const std::string &text, const oracle::Listing &want,
                 bool with_groups) {
        const Got got = run_library(entry, pattern, text);
        std::string what;
        long at = -1;
        if (!got.broken.empty()) {
            what = got.broken;
        } else if ((want.rc == -1) != (got.rc == -1)) {
            what = want.rc == -1 ? "the reference loop refuses, the library does not"
                                 : "the library refuses, the reference loop does not";
        } else if (got.rc != -1 && (at = first_difference(want.matches, got.matches, with_groups)) >= 0) {
            what = "first difference at match #" + std::to_string(at);
        } else {
            return;
        }
        std::string lowered = listing::lowered_locator_name(lowered_);
        if (renewing_) lowered += " (a fresh compile for every question)";
        if (onepass_off_) lowered += " (one-pass walk and split off)";
        note(pattern, text,
             std::string(entry_name(entry)) + lowered + ": " + what + "\n" +
                 shown_listing("reference loop", want.rc, want.matches, at, with_groups) + "\n" +
                 shown_listing("library ", got.rc, got.matches, at, with_groups));
    }

    // The test report under a lowered setting: the document of the library
    // as it runs (empty where it failed), byte for byte.
    void compare_report(const std::string &pattern, const std::string &text, const std::string &wanted) {
        const char *doc = rx_test(pattern.c_str(), text.c_str());
        const std::string got = doc != nullptr ? doc : "";
        if (got != wanted)
            note(pattern, text, "rx_test" + listing::lowered_locator_name(lowered_) + " differs from rx_test:\n    as it runs " +
                                    wanted + "\n    lowered    " + got);
    }

    // The compiled pattern on the same case: its iterator and its document
    // give rx_test's document byte for byte, and on the backtracking
    // matcher its iterator gives the host's listing.
    void compare_compiled(const std::string &pattern, const std::string &text) {
        const char *want = rx_test(pattern.c_str(), text.c_str());
        const std::string wanted = want != nullptr ? want : "";
        rx_error err;
        rx_regex *re = rx_compile(pattern.data(), pattern.size(), RX_COMPILE_ENGINE, &err);
        if ((re == nullptr) != (want == nullptr && rx_engine_compile_ok(pattern.c_str(), nullptr, 0) != 0))
            note(pattern, text, "rx_compile and rx_test disagree on the pattern: " + std::string(err.message));
        if (re != nullptr) {
            int code = RX_OK;
            const std::string got = compiled::iterator_document(re, text.c_str(), text.size(), &code);
            if ((code == RX_OK) != (want != nullptr) || (want != nullptr && got != wanted))
                note(pattern, text, "the iterator's matches are not rx_test's:\n    rx_test  " + wanted +
                                        "\n    iterator " + got + " (code " + std::to_string(code) + ")");
            char *doc = nullptr;
            size_t n = 0;
            const int rc = rx_regex_test_json(re, text.data(), text.size(), nullptr, &doc, &n, &err);
            if ((rc == 0) != (want != nullptr) || (rc == 0 && std::string(doc, n) != wanted))
                note(pattern, text, "rx_regex_test_json differs from rx_test");
            rx_buf_free(doc);
            rx_regex_free(re);
        }
        const std::string host = compiled::compare_with_host(pattern.c_str(), text.c_str(), text.size());
        if (!host.empty()) note(pattern, text, "backtracking iterator: " + host);
    }

    void note(const std::string &pattern, const std::string &text, const std::string &what) {
        ++disagreements_;
        if (shown_.size() >= 10) return;
        shown_.push_back("  pattern " + c_escaped(pattern) + " on text " + c_escaped(text) + " (" +
                         std::to_string(text.size()) + " bytes): " + what + "\n");
    }

    // Most of these texts are far shorter than the forward search's
    // allowance, so it is lowered: to nothing (the backward pass from the
    // first candidate) and to a few steps (it takes over midway). Liveness is
    // kept only at checkpoints; their stride is shrunk so that short texts
    // cross many of them (1 asks at every byte). The simulation, as a table
    // emptied too often leaves it, runs on the forward scan and with the
    // backward pass from the first candidate, at the default stride and a
    // small one. State tables that hold one state, or a few, empty the
    // locator's cache at nearly every step: on the forward search, and in
    // the backward pass with the forward scans after it. Matches listed one,
    // two and three per batch put a batch edge after nearly every match: on
    // the forward search, in the backward pass, and where it takes over
    // midway; the test report is judged there against its own document. The
    // forward DFA with every step through its table (no run started on the
    // step into an accelerated state, no end of the scan left unread) runs
    // on the forward search and behind the backward pass.
    static constexpr listing::LoweredLocator kLoweredLocators[] = {
        {1, 0, false}, {24, 0, false},                // forward allowance
        {1, 1, false}, {1, 4, false},                 // checkpoint stride
        {0, 0, true},  {1, 0, true},  {1, 4, true},  // simulation
        {0, 0, false, 1}, {1, 0, false, 1}, {1, 4, false, 512},  // cache clears
        {0, 0, false, 0, 1}, {1, 0, false, 0, 2}, {24, 0, false, 0, 3},  // batch edges
        {0, 0, false, 0, 0, true}, {1, 4, false, 0, 0, true},             // no forward shortcuts
    };

    static bool same_listing(const oracle::Listing &a, const oracle::Listing &b) {
        return a.rc == b.rc && first_difference(a.matches, b.matches, true) < 0;
    }

    std::string corpus_;
    bool every_entry_;
    bool fresh_;
    bool trace_;
    size_t history_ = 0;  // cases where the oracle's compiles disagree
    listing::LoweredLocator lowered_;  // the lowered setting being judged
    bool renewing_ = false;  // the engine's state budget is lowered
    bool onepass_off_ = false;  // the engine places every match's groups
    size_t cases_ = 0, matches_ = 0, refused_ = 0, left_out_ = 0, disagreements_ = 0;
    std::vector<std::string> shown_;
};

// ---- Deterministic randomness ------------------------------------------------------------

using seeded::Rng;

std::string random_text(Rng &r, const std::string &alphabet, size_t len) {
    std::string t;
    for (size_t i = 0; i < len; ++i) t += r.pick(alphabet);
    return t;
}

// Short texts meet the edges (empty text, a match at the very end), long
// ones keep the enumeration going from match to match.
size_t random_length(Rng &r, size_t longest) {
    const int roll = r.in(0, 99);
    if (roll < 45) return r.below(9);
    if (roll < 90) return 9 + r.below(32);
    return 41 + r.below(longest - 40);
}

const std::vector<const char *> kAnchors = {"^", "$", "\\b", "\\B", "\\<", "\\>", "\\`", "\\'"};

std::string flag_group(Rng &r) {
    std::string letters;
    do {
        letters += r.pick("ims");
    } while (letters.size() < 3 && r.chance(40));
    return "(?" + letters + ")";
}

// ---- Random dialect patterns -----------------------------------------------------------------
//
// Patterns of every construct the dialect has, nested a few levels, with
// literals drawn from the text's own alphabet so that they match. What the
// generator put in is recorded, so that the test can show (and insist) that
// the random cases reach anchors, flags, lazy marks and group numbering.

struct Made {
    bool anchor = false, lazy = false, non_capturing = false, counted = false, empty_alternative = false;
    int groups = 0;  // opening parentheses (the engine's subexpressions)
};

class PatternMaker {
  public:
    PatternMaker(Rng &r, std::string literals) : r_(r), lits_(std::move(literals)) {}

    std::string pattern() {
        made_ = Made();
        std::string p;
        if (r_.chance(35)) p += flag_group(r_);
        if (r_.chance(6)) {
            p += many_groups();
        } else {
            p += alternation(0);
        }
        if (r_.below(200) == 0) p += flag_group(r_);  // not leading: the engine refuses it
        return p;
    }
    const Made &made() const { return made_; }

  private:
    // 17 to 24 groups in a row, capturing and not, so that user groups past
    // 16 exist (and are never reported) and non-capturing ones take numbers
    // of the engine's that no group reports.
    std::string many_groups() {
        std::string p;
        const int n = r_.in(17, 24);
        for (int i = 0; i < n; ++i) {
            // Mostly parts that may match empty, so that the whole matches
            // often and sets the high groups.
            const std::string x = r_.chance(80) ? std::string(1, literal()) : alternation(3);
            const char *open = r_.chance(20) ? "(?:" : "(";
            made_.non_capturing |= open[1] == '?';
            ++made_.groups;
            switch (r_.in(0, 9)) {
            case 0: case 1: p += open + x + ")?"; break;
            case 2: case 3: p += open + x + "?)"; break;
            case 4: case 5: p += open + x + "*)"; break;
            case 6: case 7: p += open + std::string("|") + x + ")"; break;
            case 8: p += open + std::string(r_.pick(kAnchors)) + ")?"; break;
            default: p += open + x + ")"; break;
            }
        }
        return p;
    }

    std::string alternation(int depth) {
        const int roll = r_.in(0, 99);
        const int branches = roll < 65 ? 1 : roll < 90 ? 2 : 3;
        std::string p;
        for (int i = 0; i < branches; ++i) {
            if (i > 0) p += "|";
            std::string b = branch(depth);
            if (b.empty() && branches > 1) made_.empty_alternative = true;
            p += b;
        }
        return p;
    }

    std::string branch(int depth) {
        const int n = r_.chance(8) ? 0 : r_.in(1, depth == 0 ? 5 : 3);
        std::string p;
        for (int i = 0; i < n; ++i) p += piece(depth);
        return p;
    }

    std::string piece(int depth) {
        bool is_anchor = false;
        std::string a = atom(depth, &is_anchor);
        if (is_anchor ? r_.below(200) == 0 : r_.chance(35)) a += quantifier(true);
        return a;
    }

    char literal() { return r_.pick(lits_); }

    std::string atom(int depth, bool *is_anchor) {
        const int roll = r_.in(0, 99);
        if (roll < 28) return std::string(1, literal());
        if (roll < 31) {
            std::string e = "\\";
            return e + r_.pick(".*+?()[]{}|\\^$");
        }
        if (roll < 38) return ".";
        if (roll < 47) return bracket();
        if (roll < 54) {
            std::string e = "\\";
            return e + r_.pick("dwsDWS");
        }
        if (roll < 68) {
            made_.anchor = *is_anchor = true;
            return r_.pick(kAnchors);
        }
        if (roll < 71) {
            ++made_.groups;
            const char *empties[] = {"()", "(|)", "(?:)", "(|a)", "(a|)"};
            std::string e = empties[r_.below(5)];
            if (e == "(?:)") made_.non_capturing = true;
            if (e.find('|') != std::string::npos) made_.empty_alternative = true;
            return e;
        }
        if (roll < 73) return std::string(1, r_.pick("]}"));  // literal outside a bracket
        if (roll < 74 && r_.chance(30)) return "{";           // not a count: the engine refuses
        if (depth >= 3) return std::string(1, literal());
        const bool capturing = roll < 90;
        made_.non_capturing |= !capturing;
        ++made_.groups;
        return (capturing ? "(" : "(?:") + alternation(depth + 1) + ")";
    }

    std::string quantifier(bool allow_lazy) {
        const int roll = r_.in(0, 99);
        std::string q;
        auto n = [this] { return r_.chance(90) ? r_.in(0, 4) : r_.in(5, 12); };
        if (roll < 25) q = "*";
        else if (roll < 45) q = "+";
        else if (roll < 65) q = "?";
        else if (roll < 73) q = "{" + std::to_string(n()) + "}";
        else if (roll < 81) q = "{" + std::to_string(n()) + ",}";
        else if (roll < 95) {
            int lo = n(), hi = n();
            if (hi < lo && r_.chance(97)) std::swap(lo, hi);  // now and then a reversed count
            q = "{" + std::to_string(lo) + "," + std::to_string(hi) + "}";
        } else {
            q = "{," + std::to_string(r_.in(0, 5)) + "}";
        }
        if (q[0] == '{') made_.counted = true;
        // A lazy mark after '{,n}' is a second quantifier (the dialect reads
        // no count there): now and then only.
        if (allow_lazy && r_.chance(q[1] == ',' ? 3 : 25)) {
            q += "?";
            made_.lazy = true;
        }
        return q;
    }

    std::string bracket() {
        std::string b = "[";
        if (r_.chance(30)) b += "^";
        if (r_.chance(5)) b += "]";
        const int n = r_.in(1, 3);
        for (int i = 0; i < n; ++i) {
            const int roll = r_.in(0, 99);
            if (roll < 50) {
                b += literal();
            } else if (roll < 70) {
                char lo = literal(), hi = literal();
                if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo)) std::swap(lo, hi);
                b += std::string(1, lo) + "-" + hi;
            } else if (roll < 90) {
                const char *classes[] = {"[:alpha:]", "[:digit:]", "[:space:]", "[:alnum:]", "[:upper:]",
                                         "[:lower:]", "[:punct:]", "[:blank:]"};
                b += classes[r_.below(8)];
            } else {
                b += r_.pick(".*\\(|-$^");  // no meaning inside a bracket (a dialect reader may think so)
            }
        }
        return b + "]";
    }

    Rng &r_;
    std::string lits_;
    Made made_;
};

// A text alphabet and the literals that patterns over it are made of.
struct Alphabet {
    std::string text;
    std::string literals;
};

std::string every_byte_but_nul() {
    std::string s;
    for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
    return s + "aaaaabbbbb\n\n";  // weight the letters that patterns use
}

const std::vector<Alphabet> &alphabets() {
    static const std::vector<Alphabet> all = {
        {"ab", "ab"},
        {"abc\n", "abc\n"},
        {"a b_1", "ab _1"},
        {"aAbB \n", "aAbB \n"},
        {"ab\n", "ab\n"},
        {"a", "ab"},
        {every_byte_but_nul(), "ab\n\t\x7f\x80\xe9\xff"},
    };
    return all;
}

const Alphabet &random_alphabet(Rng &r) {
    static const int weights[] = {25, 20, 15, 15, 10, 5, 10};
    int roll = r.in(0, 99);
    for (size_t i = 0;; ++i) {
        roll -= weights[i];
        if (roll < 0 || i + 1 == alphabets().size()) return alphabets()[i];
    }
}

// ---- AT&T case files -------------------------------------------------------------------------

// The file's pattern read as POSIX extended text, written in the dialect so
// that the engine gets that text: '.' outside a bracket (which the dialect
// keeps off line feeds) as the bracket of every byte but NUL, '\d' and '\D'
// (which the C library reads as the plain letters) as the letters. False
// when the dialect cannot say it: lazy marks and '(?' have meanings of their
// own in the dialect, which the translation then shows.
bool ere_in_dialect(const posix_cases::DatCase &c, std::string *out) {
    const bool multiline = c.inline_flags.find('m') != std::string::npos;
    const std::string prefix = c.inline_flags.empty() ? "" : "(?" + c.inline_flags + ")";
    const std::string any_byte = "[\x01-\xff]";
    const std::string &ere = c.ere;
    std::string dialect, expected;
    auto both = [&](const std::string &s) { dialect += s, expected += s; };
    for (size_t i = 0; i < ere.size(); ++i) {
        const char ch = ere[i];
        if (ch == '[') {  // a bracket as the engine reads it, copied whole
            size_t j = i + 1;
            if (j < ere.size() && ere[j] == '^') ++j;
            if (j < ere.size() && ere[j] == ']') ++j;
            while (j < ere.size() && ere[j] != ']') {
                if (ere[j] == '[' && j + 1 < ere.size() && std::strchr(":.=", ere[j + 1])) {
                    size_t close = ere.find(std::string(1, ere[j + 1]) + "]", j + 2);
                    j = close == std::string::npos ? ere.size() : close + 2;
                } else {
                    ++j;
                }
            }
            both(ere.substr(i, std::min(j + 1, ere.size()) - i));
            i = j;
        } else if (ch == '\\' && i + 1 < ere.size()) {
            const char next = ere[++i];
            if (next == 'd' || next == 'D') both(std::string(1, next));
            else both(std::string("\\") + next);
        } else if (ch == '.') {
            dialect += multiline ? "." : any_byte;
            expected += multiline ? "[^\n]" : any_byte;
        } else {
            both(std::string(1, ch));
        }
    }
    char *translated_raw = nullptr;
    int map[65] = {0};
    int flags = 0;
    const std::string candidate = prefix + dialect;
    if (rx::expand_shorthands(candidate.c_str(), &translated_raw, map, &flags) != 0) return false;
    rx::CText translated(translated_raw);
    if (translated.get() != expected) return false;
    *out = candidate;
    return true;
}

class LocatorPosixCases : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::string(RX_TESTDATA_DIR) + "/posix";
        std::vector<std::string> missing;
        cases_ = posix_cases::load_all_cases(dir_, &missing);
        ASSERT_TRUE(missing.empty()) << "POSIX case files missing under " << dir_ << ": " << missing.front();
        ASSERT_FALSE(cases_.empty());
    }
    std::string dir_;
    std::vector<posix_cases::DatCase> cases_;
};

// Every extended-syntax case as written, on its text and on the text three
// times over (so that the enumeration goes on past the first match); and,
// where the dialect reads the file's pattern otherwise than the engine would,
// the pattern rewritten to give the engine the file's own text.
TEST_F(LocatorPosixCases, EveryCaseAsWrittenAndAsItsOwnText) {
    Judge judge("posix");
    size_t rewritten = 0, inexpressible = 0;
    for (const auto &c : cases_) {
        const std::string tripled = c.subject + c.subject + c.subject;
        judge.check(c.pattern, c.subject);
        judge.check(c.pattern, tripled);
        std::string own;
        if (!ere_in_dialect(c, &own)) {
            ++inexpressible;
        } else if (own != c.pattern) {
            ++rewritten;
            judge.check(own, c.subject);
            judge.check(own, tripled);
        }
    }
    std::printf("[ locator  ] posix: %zu file cases, %zu rewritten to give the engine their own text, "
                "%zu the dialect cannot say\n",
                cases_.size(), rewritten, inexpressible);
    EXPECT_GT(rewritten, 20u);
    judge.finish();
}

// ---- Random patterns ---------------------------------------------------------------------

// The corpus is drawn whole by every shard, and each judges every
// kDifferentialShards-th case: the same cases as one test, in pieces that run side
// by side and that each stay well inside a test's time under the sanitizers.
constexpr int kDifferentialShards = 4;

class LocatorDifferentialShard : public ::testing::TestWithParam<int> {};

TEST_P(LocatorDifferentialShard, RandomPatternsOnRandomTexts) {
    const int shard = GetParam();
    Judge judge("random " + std::to_string(shard + 1) + "/" + std::to_string(kDifferentialShards), false, true);
    Rng r(0x7a11041e5eed0001ull);
    constexpr int kCases = 20000;
    constexpr size_t kShare = kDifferentialShards;  // the thresholds below are for the whole corpus
    // What the accepted cases reached.
    size_t redrawn = 0, accepted = 0, matched = 0, several = 0, empty_matches = 0, with_anchor = 0,
           with_flag[3] = {0, 0, 0}, with_lazy = 0, numbering_shifted = 0, past_sixteen = 0, group_ten_up = 0,
           counted = 0, empty_alternative = 0, one_pass = 0;
    for (int i = 0; i < kCases; ++i) {
        const Alphabet &abc = random_alphabet(r);
        PatternMaker maker(r, abc.literals);
        std::string pattern = maker.pattern();
        while (oracle::never_finishes(pattern)) ++redrawn, pattern = maker.pattern();
        const std::string text = random_text(r, abc.text, random_length(r, 200));
        if (i % kDifferentialShards != shard) continue;
        const oracle::Listing l = judge.check(pattern, text);
        if (l.rc != 0) continue;
        ++accepted;
        if (l.matches.empty()) continue;
        const Made &m = maker.made();
        ++matched;
        several += l.matches.size() > 1;
        for (const auto &hit : l.matches) {
            empty_matches += hit.start == hit.end;
            for (int g = 10; g <= 16; ++g) group_ten_up += hit.caps.set[g];
        }
        int flags = 0;
        rx_parse_leading_flags(pattern.c_str(), &flags);
        for (int b = 0; b < 3; ++b) with_flag[b] += (flags >> b) & 1;
        with_anchor += m.anchor;
        with_lazy += m.lazy;
        counted += m.counted;
        empty_alternative += m.empty_alternative;
        numbering_shifted += m.non_capturing && m.groups > 1;
        past_sixteen += m.groups > 16;
        one_pass += rx::engine_onepass(pattern.c_str()) == 1;
    }
    std::printf("[ locator  ] random: %zu drawn again for their shape, %zu accepted, %zu with matches "
                "(%zu with several, %zu empty matches); matched with anchors %zu, (?i) %zu, (?m) %zu, (?s) %zu, "
                "lazy marks %zu, counts %zu, empty alternatives %zu, non-capturing beside other groups %zu, "
                "over 16 groups %zu; groups 10..16 set %zu times; one-pass with groups %zu\n",
                redrawn, accepted, matched, several, empty_matches, with_anchor, with_flag[0], with_flag[1],
                with_flag[2], with_lazy, counted, empty_alternative, numbering_shifted, past_sixteen, group_ten_up,
                one_pass);
    // The generator must keep reaching what the locator has to get right.
    EXPECT_GT(accepted, size_t(kCases) * 3 / 4 / kShare);
    EXPECT_GT(several, 4500u / kShare);
    EXPECT_GT(empty_matches, 60000u / kShare);
    EXPECT_GT(with_anchor, 3000u / kShare);
    for (size_t f : with_flag) EXPECT_GT(f, 1000u / kShare);
    EXPECT_GT(with_lazy, 2000u / kShare);
    EXPECT_GT(counted, 2400u / kShare);
    EXPECT_GT(empty_alternative, 1600u / kShare);
    EXPECT_GT(numbering_shifted, 1800u / kShare);
    EXPECT_GT(past_sixteen, 200u / kShare);
    EXPECT_GT(group_ten_up, 3500u / kShare);
    EXPECT_GT(one_pass, 0u);
    judge.finish();
}

INSTANTIATE_TEST_SUITE_P(LocatorDifferential, LocatorDifferentialShard, ::testing::Range(0, kDifferentialShards));

// ---- Anchors ---------------------------------------------------------------------------------

// Patterns made mostly of anchors and optional parts, on texts thick with
// line feeds, each with and without (?m): where a locator must know what
// lies before and after its window.
TEST(LocatorDifferential, AnchorHeavyPatterns) {
    Judge judge("anchors", true, true);
    Rng r(0xa7c402a7c4020002ull);
    const std::vector<const char *> optional = {"a?",   "b?",    "\\n?",  "\n?",  "(a)?",  "(\n|)",  "(^|a)",
                                                "(b|$)", "( )?", "(a|b)*", "\\s*", "\\w*", "(\\b|b)", "(\\<a)?",
                                                "(a\\>)?", "(?:\\B)?", "(\n)?", ".?", "(.*)", "(\\`|\n)"};
    const std::vector<const char *> loops = {"*", "+", "?", "{2}", "{0,2}", "*?"};
    const std::vector<const char *> after = {"a", "\n", "b?", ""};
    auto make = [&] {
        std::string body;
        const int n = r.in(1, 6);
        for (int k = 0; k < n; ++k) {
            const int roll = r.in(0, 99);
            if (roll < 55) body += r.pick(kAnchors);
            else if (roll < 80) body += r.pick(optional);
            else body += r.pick("ab \n");
        }
        const int shape = r.in(0, 99);
        if (shape < 15) body = "(" + body + ")";
        else if (shape < 25) body = "(" + body + ")" + r.pick(loops);
        else if (shape < 40) {
            body += "|";
            body += r.pick(kAnchors);  // one draw per statement: the same cases whatever the compiler
            body += r.pick(after);
        }
        return body;
    };
    size_t redrawn = 0;
    for (int i = 0; i < 1200; ++i) {
        std::string body = make();
        while (oracle::never_finishes(body)) ++redrawn, body = make();
        std::string text = random_text(r, "ab \n\n", r.below(30));
        judge.check(body, text);
        judge.check("(?m)" + body, text);
    }
    std::printf("[ locator  ] anchors: %zu patterns drawn again for their shape\n", redrawn);
    judge.finish();
}

// ---- Anchors without groups -----------------------------------------------------------

// Patterns with anchors of lines and of the text but no group at all, that
// always consume a byte: where the locator models such anchors exactly, it
// answers alone, without asking the engine; these judge that path, on texts
// thick with line feeds, with and without (?m).
TEST(LocatorDifferential, AnchoredPatternsWithoutGroups) {
    Judge judge("anchors alone");
    Rng r(0xa1a0e5a1a0e50005ull);
    const std::vector<const char *> anchors = {"^", "$", "\\`", "\\'"};
    const std::vector<const char *> atoms = {"a", "b", ".", "[ab]", "\n", "\\w", "\\s", "[^a]", " ", "ERROR"};
    const std::vector<const char *> loops = {"", "", "*", "+", "?", "{2}", "{1,3}", "*?"};
    auto piece = [&] {
        std::string p = r.pick(atoms);
        return p + r.pick(loops);
    };
    auto make = [&] {
        std::string body;
        const int n = r.in(1, 5);
        for (int k = 0; k < n; ++k) body += r.chance(35) ? std::string(r.pick(anchors)) : piece();
        if (r.chance(25)) body += "|" + std::string(r.pick(anchors)) + piece();
        // Every match consumes a byte: one that must be there.
        if (r.chance(50)) body = std::string(r.pick(anchors)) + body + "[ab]";
        else body = "a" + body;
        return body;
    };
    size_t shapes = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string body = make();
        const std::string text = random_text(r, "ab \n\nE", r.below(40));
        judge.check(body, text);
        judge.check("(?m)" + body, text);
        judge.check("(?m)^.*" + body + ".*$", text + "\n" + text);
        shapes += 3;
    }
    std::printf("[ locator  ] anchors alone: %zu patterns\n", shapes);
    judge.finish();
}

// Word anchors outside repeated parts, in patterns without groups whose
// every match consumes a byte: the locator answers these alone too. Texts
// dense in word edges (letters, digits, '_', spaces, punctuation, line
// feeds), the anchors beside the match's first and last bytes, beside an
// optional part and in alternations, where a match's end is decided by the
// byte after it.
TEST(LocatorDifferential, WordAnchoredPatternsWithoutGroups) {
    Judge judge("word anchors alone");
    Rng r(0xb0bdb0bdb0bd0006ull);
    const std::vector<const char *> anchors = {"\\b", "\\B", "\\<", "\\>", "^", "$"};
    const std::vector<const char *> atoms = {"a", "b", ".", "[ab]", "\\w", "\\W", "\\s", " ", "_", "1", "[a ]"};
    const std::vector<const char *> loops = {"", "", "", "*", "+", "?", "{2}", "{0,3}", "{1,4}"};
    auto piece = [&] {
        std::string p = r.pick(atoms);
        return p + r.pick(loops);
    };
    auto make = [&] {
        std::string body;
        const int n = r.in(1, 5);
        for (int k = 0; k < n; ++k) body += r.chance(40) ? std::string(r.pick(anchors)) : piece();
        if (r.chance(25)) body += "|" + std::string(r.pick(anchors)) + piece();
        // Every match consumes a byte: one that must be there, on either side.
        const int where = r.in(0, 2);
        if (where == 0) body = std::string(r.pick(anchors)) + "[ab]" + body;
        else if (where == 1) body = body + "[ab]" + std::string(r.pick(anchors));
        else body = "a" + body + std::string(r.pick(anchors));
        return body;
    };
    size_t shapes = 0;
    for (int i = 0; i < 2500; ++i) {
        const std::string body = make();
        const std::string text = random_text(r, "ab _1.\n", r.below(24));
        judge.check(body, text);
        judge.check("(?m)" + body, text);
        shapes += 2;
    }
    judge.check("[ab]{0,50}a[ab]{12}x\\b", "abababbbabababaabx ababbbbbabaababax_aabbbbaaaabbabaax\nbbaa");
    // One forward state and one live set meet at checkpoints before a space
    // and before a word byte: '\\B' holds before one and not the other.
    judge.check(".| *\\B.", " _b1 a_1a1_b  __b a_b1 1a__a bba_ 1b1a 1b _1babaa a1__111b b11b1 a1_b_a _a_ a_b   "
                             "b_111a_1 _ a  1ba1_ 1b1b_1ba1b bb __a_a_a  1b11b1ba__b__1b_a_b  bab_ bba _1 b11a1aa "
                             "1_ 1aabbb _ b  aa");
    std::printf("[ locator  ] word anchors alone: %zu patterns\n", shapes);
    judge.finish();
}

// ---- Required literals --------------------------------------------------------------------

// Patterns whose every match holds a literal and which never consume some
// bytes: the backward pass reads only the runs between those bytes that
// hold the literal. Judged with that on and off, on texts where the runs
// begin and end at the text's edges, next to each other, and far apart.
TEST(LocatorDifferential, RequiredLiteralsBetweenSeparators) {
    Judge judge("required literals");
    Rng r(0x5e9a5e9a5e9a0006ull);
    const std::vector<const char *> patterns = {
        "(?m)^.*ab.*$", "(?m)^.*AB.*$", "[^\n]*ab[^\n]*", "(\\w+)@(\\w+)\\.com", "\\w*ab\\w*", "a(b|c)ab",
        "[ab]+ba[ab]*", "x*abx*", "(?m)^ab", "ab$", "\\bab\\b", "ab(a|b)*ba", "(a|b)*ab{2,3}", "(ab)+ab",
        "\\<ab[a-c]{0,4}\\>", "(?i)ab", "b?ab",
        // A literal of one byte.
        "(\\w+)=(\\w+)", "a*=b*", "[ab]+=", "=(a|b)*", "(?m)^.*=.*$", "\\b=",
    };
    const std::vector<std::string> alphabets = {"ab \n", "abc\n", "ab@.com x\n", "aAbB \n", "ab=  \n"};
    for (const char *p : patterns) {
        for (int i = 0; i < 60; ++i) {
            const std::string text = random_text(r, alphabets[size_t(i) % alphabets.size()], r.below(120));
            judge.check(p, text);
            rx::loc::set_thread_backward_segments(false);
            judge.check(p, text);
            rx::loc::set_thread_backward_segments(true);
        }
    }
    judge.finish();
}

// ---- Places noted while the text is measured ----------------------------------------------------

// Patterns led by one byte: their NUL-terminated texts are measured in the
// pass that notes where that byte is, and the prefilter starts from those
// places. Texts of every length around a vector block, the byte next to the
// NUL, at the text's end, and often enough that the room for its places
// runs out before the last match; measured 16 and 32 bytes at a time.
TEST(LocatorDifferential, PrefilterPlacesNotedWhileMeasuring) {
    Judge judge("places noted while measuring");
    Rng r(0x5e9a5e9a5e9a0007ull);
    const std::vector<const char *> patterns = {
        "zab", "z", "za", "(z)(a)b", "zab$", "za\\b", "z+a", "zab|zz", "(?m)zab$", "zb*", "z[ab]{2}", "(z|q)ab",
        "(?i)zab", "(?i)z", "(?i)(z)a\\b", "(?i)z+[ab]",
    };
    const std::vector<std::string> alphabets = {"ab \n", "zab \n", "zzzzab", "abbbbbbbbbbbbbbbbbbbbz", "zZAab\xfa \n"};
    for (const char *p : patterns) {
        for (int width : {16, 0}) {
            rx::loc::set_thread_measure_vectors(width);
            for (size_t len = 0; len <= 70; ++len) {
                std::string text = random_text(r, alphabets[len % alphabets.size()], len);
                if (len >= 3 && r.chance(50)) text.replace(len - 3, 3, "zab");
                judge.check(p, text);
            }
            for (int i = 0; i < 8; ++i) judge.check(p, random_text(r, alphabets[size_t(i) % 4 + 1], 200 + r.below(400)));
        }
        rx::loc::set_thread_measure_vectors(0);
    }
    judge.finish();
}

// Every pattern on random texts over the alphabets in turn, of each length
// up to short_most and a few long ones, under each of the settings: `set`
// is called with each before its texts, then with the default.
struct TextSweep {
    size_t short_most;
    int long_texts;
    size_t long_base, long_spread;
};

template <typename Setting, typename Set>
void sweep_patterns(Judge &judge, Rng &r, const std::vector<const char *> &patterns,
                    const std::vector<std::string> &alphabets, std::initializer_list<Setting> settings, Set set,
                    Setting by_default, const TextSweep &sweep) {
    for (const char *p : patterns) {
        for (Setting setting : settings) {
            set(setting);
            for (size_t len = 0; len <= sweep.short_most; ++len)
                judge.check(p, random_text(r, alphabets[len % alphabets.size()], len));
            for (int i = 0; i < sweep.long_texts; ++i)
                judge.check(p, random_text(r, alphabets[size_t(i) % alphabets.size()],
                                           sweep.long_base + r.below(sweep.long_spread)));
        }
        set(by_default);
    }
}

// A pattern that is a run of byte sets the prefilter holds whole is listed
// from the prefilter's places alone: overlapping and self-overlapping runs,
// groups and empty parts around them, runs one set too long for the
// prefilter, and the forward DFA's way (shortcuts off) beside it.
TEST(LocatorDifferential, RunsOfSetsListedFromThePrefilter) {
    Judge judge("runs of sets");
    Rng r(0x5e75e75e75e70011ull);
    const std::vector<const char *> patterns = {
        "a",      "aa",       "aba",         "abab",     "(?i)ab",      "[ab][ba]", "a()b",  "(a)(b)",
        "(ab)a",  "abaababa", "abaababaa",   "a\\.b",    "[0-9][0-9]",  "(?i)aB",   "a|b",   "ab*",
    };
    const std::vector<std::string> alphabets = {"ab", "aAbB.", "ab \n0123", "a"};
    sweep_patterns(judge, r, patterns, alphabets, {true, false}, rx::loc::set_thread_forward_shortcuts, true,
                   TextSweep{40, 4, 300, 300});
    judge.finish();
}

// The prefilter tests its position of fewest bytes first, and looks for it
// with memchr where it is one byte: the rarest position at the start, in
// the middle and at the end, ties, and candidates next to the text's ends,
// with the wide test and without.
TEST(LocatorDifferential, PrefilterLeadsWithItsRarestPosition) {
    Judge judge("prefilter lead");
    Rng r(0x1ead1ead1ead0013ull);
    const std::vector<const char *> patterns = {
        "\\d{3}-\\d{4}", "[0-9]{2}:[0-9]{2}", "[ab]c", "[a-z]q[a-z]", "(?i)[ab]z", "[0-9]-", "x[0-9]",
        "(\\d+)-(\\d+)", "[ab]{3}c[ab]", "[0-9]-[ab]|-[0-9]", "\\d-\\d?",
    };
    const std::vector<std::string> alphabets = {"0123-ab \n", "aabbc-", "0-0-00", "abqzZxcA:1", "x01 "};
    sweep_patterns(judge, r, patterns, alphabets, {16, 0}, rx::loc::set_thread_measure_vectors, 0,
                   TextSweep{48, 5, 300, 500});
    judge.finish();
}

// A pattern whose empty match holds everywhere finds each match at the
// position searched from, forwards, until reading past the matches costs
// too much and the backward pass takes over: runs the forward DFA reads far
// into without a match ('a*(b*c)?' over b's), with the allowance as it is
// and lowered so that the backward pass takes over within short texts.
TEST(LocatorDifferential, EmptyEverywhereFoundForwards) {
    Judge judge("empty everywhere");
    Rng r(0xe3e3e3e3e3e30017ull);
    const std::vector<const char *> patterns = {
        "a*", ".*", "(ab)*", "a*(b*c)?", "[ab]*c?", "(a|bc)*", "x?", "(a*)(b*)", "()", "(?i)a*", "[^\n]*", "a{0,3}",
    };
    const std::vector<std::string> alphabets = {"ab", "abc\n", "bbbbbbbbbbbbbbc", "aA \n"};
    sweep_patterns(judge, r, patterns, alphabets, {size_t(0), size_t(16)}, rx::loc::set_thread_forward_allowance,
                   size_t(0), TextSweep{40, 4, 200, 400});
    judge.finish();
}

// ---- Large counts ------------------------------------------------------------------------------

TEST(LocatorDifferential, LargeCountsOnLongTexts) {
    Judge judge("large counts");
    Rng r(0x1a46e0c0a7750003ull);
    auto rep = [](const std::string &s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // Random a/b with a 'c' now and then.
    std::string abc;
    for (int i = 0; i < 3000; ++i) abc += r.chance(2) ? 'c' : r.pick("ab");
    const std::vector<std::string> texts = {
        rep("a", 3001),
        rep("ab", 1500) + "a",
        rep("x", 2999) + "b" + rep("x", 2100) + "b",
        abc,
        rep("a", 999) + "b" + rep("a", 2500) + "\n" + rep("a", 1000),
        random_text(r, "ab \n", 2500),
        rep("x", 2100) + "aaab",
    };
    // Each pattern on the texts where its counts come into play.
    const std::vector<std::pair<const char *, std::vector<int>>> cases = {
        {"a{1000}", {4}},            {"^a{1000}", {0}},          {"(a){1000}", {4}},
        {"b?a{400}b?", {4}},         {"(?m)^a{999}$", {4}},      {"(?i)A{500}", {0}},
        {"a{100,}", {4, 5}},         {"(a{2}){1,100}", {0, 4}},  {"\\ba{300}", {4, 5}},
        {"(ab){1,300}", {1, 5}},     {"(ab|a){0,100}", {1, 2, 5}}, {"[ab]{0,500}c", {1, 3}},
        {"(a|b){0,200}c", {3}},      {"[[:alpha:]]{1,400}?", {3, 5}}, {"x{2000}b", {2}},
        {"(x{500}){2}", {6}},        {"x{2000}|a{3}", {4, 6}},
    };
    for (const auto &c : cases)
        for (int t : c.second) judge.check(c.first, texts[size_t(t)]);
    judge.finish();
}

// ---- Empty matches everywhere -------------------------------------------------------------------

// Runs that an accelerated state reads through, of every length from none
// to past two 16-byte blocks, entered on the first byte after a start or
// after other steps, and left by a byte that ends the scan at once or that
// steps on (to a match still ahead, an anchor, or the text's end).
TEST(LocatorDifferential, AcceleratedRunsOfEveryLength) {
    Judge judge("accelerated runs");
    Rng r(0xacce1e7a7ed00005ull);
    std::string runs;  // runs of 0..40 letters between one or two other bytes
    for (int n = 0; n <= 40; ++n) runs += std::string(size_t(n), char('a' + n % 26)) + (n % 3 == 0 ? " 7" : n % 3 == 1 ? "." : "\n");
    std::vector<std::string> texts = {runs, "a", "ab", std::string(33, 'x'), std::string(33, 'x') + "1",
                                      "_" + std::string(47, 'q') + "_"};
    for (int i = 0; i < 8; ++i) texts.push_back(random_text(r, "ab_7 .\nx", 1 + r.below(200)));
    const std::vector<std::string> patterns = {
        "[A-Za-z0-9_]+", "\\w+",        "[a-z]+",       "x[a-z]+",       "[a-z]+[0-9]",  "[a-z]+( 7)?",
        "[a-z]*q",       "a[a-z]+|ab",    "[a-z]+$",      "(?m)[a-z]+$",   "[a-z]+\\b",  "\\<[a-z]+\\>",
        "(?m)^[a-z]+",   "[^ ]+",         "[a-z]+[a-z]",  "([a-z]+)\\.", "[a-z_]+x?",    "(?i)[A-Z]+",
    };
    for (const auto &p : patterns)
        for (const auto &t : texts) judge.check(p, t);
    judge.finish();
}

// Patterns whose every match begins with eight bytes or more of a few
// ranges each, so that the prefilter tests its every position, found and
// missed at every offset up to the text's end (where it can no longer load
// sixteen candidates at once) and across its 16-byte blocks.
TEST(LocatorDifferential, LongPrefixesAtEveryOffset) {
    Judge judge("long prefixes");
    Rng r(0x10a6f0e1f0e10006ull);
    std::vector<std::string> texts;
    for (size_t n = 0; n <= 40; n += 3) {
        texts.push_back(std::string(n, '7') + "1.22.3.44");
        texts.push_back(std::string(n, ' ') + "12.3.4.5" + std::string(40 - n, '.'));
        texts.push_back(std::string(n, 'x') + "abcdefghi" + std::string(n % 5, 'a'));
    }
    for (int i = 0; i < 12; ++i) texts.push_back(random_text(r, "1234.. ab", 1 + r.below(120)));
    const std::vector<std::string> patterns = {
        "(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})", "[0-9.]{9}", "[0-9]+\\.[0-9]+\\.[0-9]+",
        "abcdefghi",  "abcdefgh+", "[a-c]{4}[d-i]{5}", "\\d\\d\\.\\d\\.\\d\\.\\d\\b", "(?i)ABCDEFGHI",
    };
    for (const auto &p : patterns)
        for (const auto &t : texts) judge.check(p, t);
    judge.finish();
}

TEST(LocatorDifferential, PatternsMatchingTheEmptyStringEverywhere) {
    Judge judge("empty matches");
    Rng r(0xe3a7e3a7e3a70004ull);
    std::vector<std::string> texts = {"", "\n", "\n\n", "a", "a\n", "\na", "ab\n\nba", "\n\n\na\n", "aaa\n\naaa",
                                      "b", "bab"};
    for (int i = 0; i < 20; ++i) texts.push_back(random_text(r, "a\nb", 1 + r.below(100)));
    const std::vector<std::string> patterns = {
        "",      "()",      "a*",     "(|a)",   "(a*)",   "(?:)",    "x*",      "(a|)",  "()*",      "(a*)*",
        "(?m)",  "(?m)^",   "(?m)$",  "$",      "^",      "\\b",     "\\B",     "\\<",   "\\>",      "(?m)(|a)",
        "(?i)A*", "(?s).*?", "b??",    "(a?)(b?)", "(\n*)", "(?m)^$", "(^|\n)?", "a*?",  "(?:a|())*", "()()()",
    };
    for (const auto &p : patterns)
        for (const auto &t : texts) judge.check(p, t);
    judge.finish();
}

// ---- One-pass patterns with groups -------------------------------------------------------------

// Patterns on which at most one way through goes on at each byte: the
// library places their groups by one walk over each match instead of asking
// the engine, and must give the engine's own groups. Beside them, shapes
// just outside (a group in a repeat, two ways to match nothing, overlapping
// ways on) that the engine keeps placing. Each with whether it is one-pass.
struct OnePassShape {
    const char *pattern;
    bool one_pass;
};

const std::vector<OnePassShape> &one_pass_shapes() {
    static const std::vector<OnePassShape> all = {
        {"(\\w+)", true},
        {"(\\w+)@(\\w+)\\.com", true},
        {"(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)", true},
        {"(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})", true},
        {"(\\d{4})-(\\d{2})-(\\d{2})", true},
        {"(\\w+)\\s(\\w+)", true},
        {"(\\s*)(\\w+)", true},
        {"(cat|dog|bird)", true},
        {"(ab|cd)(ef|g)", true},
        {"((a)|(b))c", true},
        {"((\\w+)\\s(\\d+))", true},
        {"(((x)))", true},
        {"(a)?b", true},
        {"(a|)b", true},
        {"(a|b|)c(d)", true},
        {"x(a*)(b*)y", true},
        {"(a+)(b+)", true},
        {"(?:a|b)(c)", true},
        {"([a-z]+)=([0-9]*)", true},
        {"(?i)(hello) (world)", true},
        {"()a", true},
        {"(a{2,3})b", true},
        {"(a{0,2})(b)", true},
        {"(a(b(c)?)?)d", true},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)", true},
        {"\"([^\"]*)\"", true},
        {"(\\w+):\\s*(\\w+)", true},
        {"(https?)://([^/ ]+)", true},
        {"(\\S+)\\s(\\S+)", true},
        {"(\\w+)(\\.\\w+)*", false},
        {"(?:\\d{1,3}\\.){3}\\d{1,3}", false},
        {"(.*)=(.*)", false},
        {"(\\d+)|(\\w+)", false},
        {"(?:(a)|b)+", false},
        {"(a|ab)(c|bcd)", false},
        {"(\\w+)(\\w)", false},
        {"(a|)?b", false},
        {"(a*)*", false},
        {"(\\w+)\\b", false},
        {"(?m)^(\\w+)", false},
    };
    return all;
}

// Texts of words, numbers, dotted quads, dates and addresses, with loose
// letters, digits and punctuation between them.
std::string one_pass_text(Rng &r) {
    static const std::vector<const char *> tokens = {
        "cat", "dog", "bird", "hello world", "HeLLo WoRLD", "ab", "cd", "ef", "g", "abc", "bc", "aab", "aaab",
        "xaby", "xy", "xbby", "a=1", "key=", "zz=42", "ann@mail.com", "bo@x.co", "a@b.com.com", "10.0.0.1",
        "1.2.3", "192.168.10.255", "1234.5.6.7", "2024-01-02", "1999-12-31x", "12-34-56", "abcdefghijklmnopqr",
        "abcd", "acd", "\"q\"", "\"\"", "k: v", "k:v", "http://a.b/c", "https://x y", "x", " ", "  ", "\n", "\t", ".", "@", "-", "_", "9", "a1 22"};
    std::string t;
    const size_t n = r.below(12);
    for (size_t i = 0; i < n; ++i) {
        t += r.pick(tokens);
        if (r.chance(50)) t += r.pick(std::string(" .@-\n_a1"));
    }
    if (r.chance(30)) t += random_text(r, "ab c1.@-\n", r.below(30));
    return t;
}

TEST(LocatorDifferential, OnePassPatternsWithGroups) {
    Judge judge("one-pass");
    Rng r(0x0ea5500ea5500005ull);
    size_t one_pass = 0;
    for (const auto &shape : one_pass_shapes()) {
        const int is = rx::engine_onepass(shape.pattern);
        EXPECT_EQ(is, shape.one_pass ? 1 : 0) << shape.pattern;
        one_pass += is == 1;
        for (int i = 0; i < 60; ++i) judge.check(shape.pattern, one_pass_text(r));
    }
    std::printf("[ locator  ] one-pass: %zu of %zu patterns place their groups by the one-pass walk\n", one_pass,
                one_pass_shapes().size());
    judge.finish();
}

// ---- Anchors at the end of what the engine is asked to read -------------------------------------

// Cases where the engine, asked over a window of the text, once answered
// otherwise than over the whole text: an anchor held at the window's end
// ('\'', '\>', '\b', '\B', or '$' reached through a consumed line feed), or
// an anchor inside '*' was taken as exact by the locator.
TEST(LocatorDifferential, AnchorsAtTheEndOfTheEnginesWindow) {
    Judge judge("window ends", true, true);
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"(a|a$\n\\')", "a\nb"},
        {"(\\w+)(\\s*$\\s*\\')?", "ab\ncd"},
        {"(a?\\>||)*", "ab"},
        {"(a\\>\\<|\\B)*", "aa"},
        {"(.{0,3})\\>", "a|aa|a ||a "},
    };
    for (const auto &c : cases) judge.check(c.first, c.second);
    judge.finish();
    // Of the shape the oracle keeps away from, yet the C library answers it
    // at once; the library once never returned on it.
    const Got got = run_library(Entry::caps, "(a?\\>||)*", "ab");
    ASSERT_EQ(got.rc, 0) << got.error;
    ASSERT_EQ(got.matches.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got.matches[i].start, i) << i;
}

// Anchors that look past the end of a match ('\'', '\>', '\b', '\B', and '$'
// beside a line feed the match consumes), inside '*', '?', '+' and
// alternations, on short texts thick with line feeds and word edges: where
// the engine's window ends next to an anchor, and where one compile's
// earlier searches could change its answers. Judged against the fresh
// compile's answers; the cases where one compile answers otherwise are
// counted.
TEST_P(LocatorDifferentialShard, AnchorsThatLookPastTheMatch) {
    const int shard = GetParam();
    Judge judge("look past " + std::to_string(shard + 1) + "/" + std::to_string(kDifferentialShards), true, true);
    Rng r(0x100c9a57a2c40005ull);
    const std::vector<const char *> looking = {"\\'", "\\>", "\\b", "\\B", "$", "$\n", "\n$", "\n\\'", "\\'\n?"};
    const std::vector<const char *> others = {"\\<", "^", "\\`", "a", "b", "\n", " ", ".", "\\w", "\\W", "\\s*",
                                              "\\w+", "\n?", "a?", "(a|\n)", "[^a]", "\\S"};
    const std::vector<const char *> loops = {"*", "?", "+", "{0,2}", "*?"};
    auto part = [&](int depth, auto &&self) -> std::string {
        std::string p;
        const int n = r.in(1, 3);
        for (int k = 0; k < n; ++k) {
            const int roll = r.in(0, 99);
            if (roll < 45) p += r.pick(looking);
            else if (roll < 80 || depth >= 2) p += r.pick(others);
            else if (roll < 92) p += "(" + self(depth + 1, self) + ")" + r.pick(loops);
            else p += "(" + self(depth + 1, self) + "|" + self(depth + 1, self) + ")";
        }
        return p;
    };
    auto make = [&] {
        std::string body = part(0, part);
        const int shape = r.in(0, 99);
        if (shape < 30) body = "(" + body + ")" + r.pick(loops);
        else if (shape < 50) body = "(" + body + "|" + part(1, part) + ")";
        else if (shape < 60) body = "(" + body + "||)*";
        return body;
    };
    size_t redrawn = 0;
    for (int i = 0; i < 2500; ++i) {
        std::string body = make();
        while (oracle::never_finishes(body)) ++redrawn, body = make();
        for (int k = 0; k < 2; ++k) {
            const std::string text = random_text(r, "ab \n\n_.", 2 + r.below(15));
            if (i % kDifferentialShards == shard) judge.check(k == 0 ? body : "(?m)" + body, text);
        }
    }
    std::printf("[ locator  ] look past: %zu patterns drawn again for their shape\n", redrawn);
    judge.finish();
}

// The engine's window budget: a pattern whose every candidate start the
// engine reads to the end of a run is refused with the text's own message
// once the windows pass it, and an everyday pattern on the same text is not.
TEST(LocatorDifferential, EngineWindowsAreBoundedPerText) {
    const rx::EngineBudgets no_base{0, uint64_t{64} << 20};
    rx::set_thread_engine_budgets(&no_base);
    const std::string run = std::string(4000, 'b') + "ac";
    const Got refused = run_library(Entry::caps, "(a\\b|b)+c", run);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.error, "pattern too costly for the system engine to search in this text");
    const std::string words = std::string(2000, 'b') + " " + std::string(2000, 'a') + "c";
    for (const char *everyday : {"(\\w+)\\s", "(a|b)+c", "\\b(b+)\\b"}) {
        const oracle::Listing want = oracle::list_matches(everyday, words, true, true);
        const Got got = run_library(Entry::caps, everyday, words);
        EXPECT_EQ(got.rc, 0) << everyday << ": " << got.error;
        EXPECT_EQ(first_difference(want.matches, got.matches, true), -1) << everyday;
    }
    rx::set_thread_engine_budgets(nullptr);
    // With the library's own budget the short run is answered: no match.
    const Got answered = run_library(Entry::caps, "(a\\b|b)+c", run);
    EXPECT_EQ(answered.rc, 0) << answered.error;
    EXPECT_TRUE(answered.matches.empty());
}

}  // namespace
