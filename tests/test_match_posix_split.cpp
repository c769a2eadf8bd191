// System engine, split placement: patterns whose groups lie at fixed
// distances from the match's start or end have their groups placed from the
// locator's span alone. Each shape is listed with the placement on and off
// and compared with the reference loop (one compile, and a fresh compile per
// search), which stays the oracle; beside them the shapes just outside the
// rule, which the engine keeps placing. Then the rule by which a pattern
// with anchors is asked on the compile in use rather than a fresh one,
// judged the same way.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_hang_shapes.h"
#include "engine_oracle.h"
#include "locator_listing.h"
#include "rx_test_hooks.h"
#include "seeded_rng.h"

namespace {

using seeded::Rng;

// How the library places a shape's groups.
enum class Placement { split, one_pass, engine };

struct Shape {
    const char *pattern;
    Placement placement;
    const char *alphabet;  // the texts' bytes
};

const std::vector<Shape> &shapes() {
    static const std::vector<Shape> all = {
        // A group around the whole match.
        {"(the|they|then|them|there)", Placement::split, "thery n"},
        {"(a|ab|abc|b)", Placement::split, "abc"},
        {"((a|ab)(c|bcd))", Placement::engine, "abcd"},
        // The one varying part between fixed ones.
        {"(.{0,30}) .{3}", Placement::split, "ab  c"},
        {"(.{0,8}) .{2}", Placement::split, "a b"},
        {"x[ab]*b(y)", Placement::split, "xaby"},
        {"(ab)[ab]*(ba)", Placement::split, "ab"},
        {"(a|b)(c|d)(a*|b*a)", Placement::split, "abcd"},
        {"([ab]{2})([ab]{0,4})([ab]{2})", Placement::split, "ab"},
        {"(?i)(ab|a)(b{2})", Placement::split, "aAbB"},
        {"((a)(b))[ab]*b", Placement::split, "ab"},
        {"[ab]*((ab)(c))", Placement::split, "abc"},
        {"(a{0})[ab]*b", Placement::split, "ab"},
        {"([ab]*a)(c)", Placement::split, "abc"},
        {"(\\w+)(\\w)", Placement::split, "ab "},
        // Shapes the rule leaves to the engine: two varying parts around a
        // group, a group in a repeat or an alternation, anchors, and the
        // one-pass shapes, which the one-pass walk places.
        {"(a|ab)(c|bcd)", Placement::engine, "abcd"},
        {"(a*)(a*)", Placement::engine, "ab"},
        {"(.*)=(.*)", Placement::engine, "a=b"},
        {"(a|b)+c", Placement::engine, "abc"},
        {"x(a|ab|b)*(y)", Placement::engine, "xaby"},
        {"(){0}(a|ab)", Placement::engine, "ab"},
        {"((a)|ab)*c", Placement::engine, "abc"},
        {"(a|ab)\\b", Placement::engine, "ab "},
        {"(?m)^(a|ab)", Placement::engine, "ab\n"},
        {"((a)|b)c", Placement::one_pass, "abc"},
        {"(a+|b+)", Placement::one_pass, "ab"},
        {"(.*)", Placement::one_pass, "ab\n"},
        {"(a(b|c)d)?", Placement::one_pass, "abcd"},
        {"(\\w+)\\s(\\w+)[.!]", Placement::one_pass, "ab .!"},
        {"(\\w*[.!])\\s(\\w+)", Placement::one_pass, "ab .!"},
    };
    return all;
}

std::string random_text(Rng &r, const std::string &alphabet, size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += alphabet[r.below(alphabet.size())];
    return t;
}

std::string shown(const std::vector<oracle::Match> &ms) {
    std::string out;
    for (const auto &m : ms) {
        out += " " + std::to_string(m.start) + ".." + std::to_string(m.end);
        for (int g = 1; g <= 16; ++g)
            if (m.caps.set[g])
                out += " g" + std::to_string(g) + "=" + std::to_string(m.caps.start[g]) + ".." +
                       std::to_string(m.caps.end[g]);
    }
    return out;
}

// The library's listing with groups, the placement on or off, against the
// reference loop; a message on the first difference.
std::string judged(const std::string &pattern, const std::string &text, const oracle::Listing &want, bool split) {
    rx::set_thread_split(split);
    const listing::Got got = listing::run_library(listing::Entry::caps, pattern.c_str(), text.c_str(), text.size());
    rx::set_thread_split(true);
    if (!got.broken.empty()) return got.broken;
    if ((got.rc == 0) != (want.rc == 0)) return "the library and the reference loop disagree on refusing";
    if (got.matches == want.matches) return "";
    return std::string(split ? "split placement on" : "split placement off") + ":\n    want" + shown(want.matches) +
           "\n    got " + shown(got.matches);
}

TEST(SplitPlacement, ShapesTakeTheirPlacement) {
    for (const Shape &shape : shapes()) {
        const int split = rx::engine_split(shape.pattern);
        const int one_pass = rx::engine_onepass(shape.pattern);
        EXPECT_EQ(split, shape.placement == Placement::split ? 1 : 0) << shape.pattern << " one-pass " << one_pass;
        EXPECT_EQ(one_pass, shape.placement == Placement::one_pass ? 1 : 0) << shape.pattern << " split " << split;
    }
}

// Every shape on random texts of its alphabet, short and long, the same
// groups as the reference loop gives on one compile and on fresh ones.
TEST(SplitPlacement, GroupsAreTheEnginesOwn) {
    Rng r(0x5b117b1acef00d01ull);
    size_t cases = 0, matches = 0, failures = 0;
    for (const Shape &shape : shapes()) {
        for (int i = 0; i < 80; ++i) {
            const std::string text = random_text(r, shape.alphabet, r.below(i < 60 ? 24 : 400));
            const oracle::Listing once = oracle::list_matches(shape.pattern, text, true);
            const oracle::Listing fresh = oracle::list_matches(shape.pattern, text, true, true);
            ASSERT_EQ(once.rc, 0) << shape.pattern;
            EXPECT_EQ(once.matches, fresh.matches) << shape.pattern << " on " << text;
            ++cases;
            matches += once.matches.size();
            for (const bool split : {true, false}) {
                const std::string diff = judged(shape.pattern, text, once, split);
                if (diff.empty()) continue;
                ++failures;
                ADD_FAILURE() << shape.pattern << " on \"" << text << "\": " << diff;
                if (failures > 10) return;
            }
        }
    }
    std::printf("[ split    ] %zu cases, %zu matches compared\n", cases, matches);
    EXPECT_GT(matches, cases);
}

// Long texts where the locator's scans take their other paths: the backward
// pass from the first candidate, liveness at every position, and the
// simulation of the node sets from the first byte.
TEST(SplitPlacement, GroupsAreTheEnginesOwnOnTheLocatorsLoweredSettings) {
    const listing::LoweredLocator lowered[] = {{1, 0, false}, {1, 1, false}, {0, 0, true}, {1, 4, true}};
    Rng r(0x5b117b1acef00d02ull);
    for (const listing::LoweredLocator &setting : lowered) {
        listing::set_lowered_locator(setting);
        for (const Shape &shape : shapes()) {
            if (shape.placement != Placement::split) continue;
            for (int i = 0; i < 6; ++i) {
                const std::string text = random_text(r, shape.alphabet, 50 + r.below(200));
                const oracle::Listing want = oracle::list_matches(shape.pattern, text, true);
                const std::string diff = judged(shape.pattern, text, want, true);
                EXPECT_EQ(diff, "") << shape.pattern << listing::lowered_locator_name(setting) << " on \"" << text << "\"";
            }
        }
    }
    listing::set_lowered_locator({});
}

}  // namespace

// ---- Answers independent of the compile's history ----------------------------------------

// Patterns on which no anchor that fails after a byte that is not a word
// byte ('^', '\\`', '\\b', '\\B', '\\>') can be reached by reading one are
// asked on the compile in use, where other patterns with anchors go to a
// fresh compile; beside them, patterns where one can (a line feed counts:
// the engine reads a consumed one as an ordinary byte in some of its
// steps). Each with whether its answers are taken as independent of the
// compile's history.
struct HistoryShape {
    const char *pattern;
    bool history_free;
};

const std::vector<HistoryShape> &history_shapes() {
    static const std::vector<HistoryShape> all = {
        // Anchors that never fail after an ordinary byte.
        {"(\\<a+ ?)+", true},          {"(\\<[ab]+\\s*)+", true},   {"(a+$\n?)+", true},
        {"(?m)(\\w+$\n?)+", true},     {"(a|b\\<)*b", true},        {"(\\<a|b$)*", true},
        {"(a\\'|b)+", true},           {"(.{0,3})\\<", true},       {"(\\<|a)+", true},
        {"(ab|a)(b*)", true},
        // Anchors that can, read only after word bytes.
        {"(a\\>|\\w)+", true},         {"(\\w+\\>)+", true},        {"(a^|b)+", true},
        {"(a\\B|b)+", true},           {"(\\`a|b)+", true},         {"(a\\b|b)+c", true},
        // Read after a byte that is not a word byte.
        {"(.{0,3})\\>", false},        {"(\\b\\w+\\b ?)+", false},    {"( \\>|a)+", false},
        {"(a|b )*\\B", false},         {"(?m)(^a+ ?)+", false},       {"(a|.\\b)+", false},
        {"(\\W\\`|a)+", false},       {"(?m)(^a+\n?)+", false},     {"(\n^a|b)+", false},
        {"([a\n]{0,3})^", false},      {"([a\n]{0,3})\\>", false},
    };
    return all;
}

// Texts dense in word edges and line feeds.
std::string edge_text(Rng &r) { return random_text(r, "aab \n|", 2 + r.below(r.below(4) == 0 ? 120 : 16)); }

TEST(HistoryRule, ShapesAreJudgedByTheirAnchors) {
    for (const HistoryShape &shape : history_shapes())
        EXPECT_EQ(rx::engine_history_free(shape.pattern), shape.history_free ? 1 : 0) << shape.pattern;
    EXPECT_EQ(rx::engine_history_free("a("), -1);
}

// The library's listing, with the rule on and off, is the reference loop's
// on a fresh compile per search (the library's rule where the engine's
// answers depend on its history); for the history-free shapes the loop on
// one compile gives it too.
TEST(HistoryRule, AnswersAreAFreshCompilesOwn) {
    Rng r(0x5b117b1acef00d03ull);
    size_t cases = 0, matches = 0, history = 0, failures = 0;
    for (const HistoryShape &shape : history_shapes()) {
        for (int i = 0; i < 150; ++i) {
            const std::string text = edge_text(r);
            const oracle::Listing fresh = oracle::list_matches(shape.pattern, text, true, true);
            const oracle::Listing once = oracle::list_matches(shape.pattern, text, true);
            ASSERT_EQ(fresh.rc, 0) << shape.pattern;
            const bool differs = once.matches != fresh.matches;
            history += differs;
            if (shape.history_free) {
                EXPECT_FALSE(differs) << shape.pattern << " on \"" << text << "\"";
            }
            ++cases;
            matches += fresh.matches.size();
            for (const bool rule : {true, false}) {
                rx::set_thread_history_rule(rule);
                const std::string diff = judged(shape.pattern, text, fresh, true);
                rx::set_thread_history_rule(true);
                if (diff.empty()) continue;
                ++failures;
                ADD_FAILURE() << shape.pattern << " on \"" << text << "\" (history rule " << (rule ? "on" : "off")
                              << "): " << diff;
                if (failures > 10) return;
            }
        }
    }
    std::printf("[ history  ] %zu cases, %zu matches compared, %zu where one compile answers otherwise\n", cases,
                matches, history);
    EXPECT_GT(matches, cases);
    // The texts reach cases where one compile answers otherwise, so the
    // shapes that keep the fresh compile are judged where it matters.
    EXPECT_GT(history, 0u);
}

// Random patterns of anchors, groups, repeats and alternations over a few
// bytes: wherever the library takes a pattern's answers as independent of
// the compile's history, the reference loop on one compile answers as on a
// fresh compile per search, on texts dense in word edges and line feeds.
std::string random_pattern(Rng &r, int depth) {
    static const char *const atoms[] = {"a", "b", " ", "\n", ".", "\\w", "\\W", "[a ]", "^", "$", "\\<", "\\>",
                                        "\\b", "\\B", "\\`", "\\'"};
    static const char *const counts[] = {"*", "+", "?", "{0,2}", "{2}", ""};
    std::string p;
    const size_t parts = 1 + r.below(3);
    for (size_t i = 0; i < parts; ++i) {
        if (depth > 0 && r.below(3) == 0) {
            std::string alt = random_pattern(r, depth - 1);
            if (r.below(2) == 0) alt += "|" + random_pattern(r, depth - 1);
            p += "(" + alt + ")" + counts[r.below(6)];
        } else {
            p += atoms[r.below(16)];
        }
    }
    return p;
}

// A group of a counted repeat of one byte set, then an anchor, between
// other parts: the shape where one compile is seen to answer otherwise
// ('(.{0,3})\\>').
std::string counted_then_anchor(Rng &r) {
    static const char *const sets[] = {".", "[a ]", "\\W", "\\w", "a", " ", "[^b]", "[a\n]", "(a|\n)", "( |b)"};
    static const char *const anchors[] = {"\\>", "\\b", "\\B", "^", "\\`", "\\<", "$"};
    static const char *const sides[] = {"", "", "a", " ", "\\w", "\\W", "(a|b)", "b?"};
    return std::string(sides[r.below(8)]) + "(" + sets[r.below(10)] + "{0," + std::to_string(1 + r.below(4)) + "})" +
           anchors[r.below(7)] + sides[r.below(8)];
}

TEST(HistoryRule, HistoryFreePatternsAnswerAsAFreshCompile) {
    Rng r(0x5b117b1acef00d04ull);
    size_t patterns = 0, free_patterns = 0, cases = 0, history = 0;
    for (int i = 0; i < 6000 && patterns < 2000; ++i) {
        const std::string pattern = i % 2 ? random_pattern(r, 2) : counted_then_anchor(r);
        if (oracle::never_finishes(pattern)) continue;
        const int is_free = rx::engine_history_free(pattern.c_str());
        if (is_free < 0) continue;
        ++patterns;
        free_patterns += is_free == 1;
        for (int k = 0; k < 12; ++k) {
            const std::string text = edge_text(r);
            const oracle::Listing fresh = oracle::list_matches(pattern, text, true, true);
            const oracle::Listing once = oracle::list_matches(pattern, text, true);
            if (fresh.rc != 0 || once.rc != 0) continue;
            ++cases;
            const bool differs = once.matches != fresh.matches;
            history += differs;
            if (is_free == 1 && differs) {
                ADD_FAILURE() << pattern << " on \"" << text << "\": taken as history-free, but one compile answers"
                              << "\n    fresh" << shown(fresh.matches) << "\n    once " << shown(once.matches);
                return;
            }
            // The library, asking them on the compile in use, answers so too.
            if (is_free == 1) {
                const std::string diff = judged(pattern, text, fresh, true);
                EXPECT_EQ(diff, "") << pattern << " on \"" << text << "\"";
                if (!diff.empty()) return;
            }
        }
    }
    std::printf("[ history  ] %zu random patterns (%zu history-free), %zu cases, %zu where one compile answers "
                "otherwise\n",
                patterns, free_patterns, cases, history);
    EXPECT_GT(free_patterns, patterns / 4);
    EXPECT_GT(history, 0u);
}
