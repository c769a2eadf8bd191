// System engine, widened anchors and the compile's history: random patterns
// dense in anchors ('\b', '\B', '\<', '\>', '^', '$', '\`', '\'') inside
// repeats, counts and alternations beside groups, where the locator widens
// the anchors and the engine decides every match. The library finds the
// matches on one compile and places their groups on another; every match
// and every group must be the engine's answer on a fresh compile per
// question, on short texts dense in word edges and line feeds, and on
// longer ones asked from positions in random orders, so that each compile
// has been asked many other questions first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_hang_shapes.h"
#include "engine_oracle.h"
#include "locator_listing.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"
#include "seeded_rng.h"

namespace {

using seeded::Rng;

const char *const kAtoms[] = {"a", "b", " ", "\\w", "\\W", ".", "[a ]", "\n", "a+", "\\w+"};
const char *const kAnchors[] = {"\\b", "\\B", "\\<", "\\>", "^", "$", "\\`", "\\'"};
const char *const kCounts[] = {"*", "+", "?", "{0,2}", "{1,3}", "{2}", "{0,3}"};

// Shapes known to reach answers that depend on the compile's history, which
// random patterns are built around as well as from scratch.
const char *const kHistoryShapes[] = {
    "(.{0,3})\\>", "(\\b\\w+\\b ?)+", "( \\>|a)+",     "(a|b )*\\B",    "(^a+ ?)+",
    "(a|.\\b)+",   "(\\W\\`|a)+",     "(^a+\n?)+",     "(\n^a|b)+",     "([a\n]{0,3})^",
    "([a\n]{0,3})\\>", "(\\b\\w+\\b\\W?)*", "(a\\>|\\W\\b)+", "(\\B.|\\<a)+",
    "((.{0,3})\\>)+", "(([a\n]{0,3})^)+", "(b|(.{0,3})\\>)*", "((.{0,2})\\b){1,2}",
};

std::string random_part(Rng &r, int depth) {
    switch (r.below(depth > 0 ? 8 : 2)) {
        case 0: return r.pick(kAtoms);
        case 1: return r.pick(kAnchors);
        case 2: return "(" + random_part(r, depth - 1) + ")";
        case 3: return random_part(r, depth - 1) + random_part(r, depth - 1);
        case 4: return "(" + random_part(r, depth - 1) + "|" + random_part(r, depth - 1) + ")";
        case 5: return "(" + random_part(r, depth - 1) + r.pick(kAnchors) + ")" + r.pick(kCounts);
        case 6: return "(" + std::string(r.pick(kAnchors)) + random_part(r, depth - 1) + ")" + r.pick(kCounts);
        default: return "(" + random_part(r, depth - 1) + ")" + r.pick(kCounts);
    }
}

// A pattern with at least one group, a third of them multiline.
std::string random_pattern(Rng &r) {
    std::string p;
    switch (r.below(5)) {
        case 0: p = random_part(r, 3); break;
        case 1: p = r.pick(kHistoryShapes); break;
        case 2: p = random_part(r, 1) + r.pick(kHistoryShapes) + random_part(r, 1); break;
        case 3: p = "(" + std::string(r.pick(kHistoryShapes)) + ")" + r.pick(kCounts); break;
        default: p = "(" + std::string(r.pick(kHistoryShapes)) + "|" + random_part(r, 2) + ")" + r.pick(kCounts); break;
    }
    if (p.find('(') == std::string::npos) p = "(" + p + ")";
    return r.below(3) == 0 ? "(?m)" + p : p;
}

// Texts dense in word edges and line feeds.
std::string edge_text(Rng &r, size_t n) {
    static const char kBytes[] = "aab \n|";
    std::string t;
    for (size_t i = 0; i < n; ++i) t += kBytes[r.below(sizeof kBytes - 1)];
    return t;
}

std::string shown(const oracle::Match &m) {
    std::string out = std::to_string(m.start) + ".." + std::to_string(m.end);
    for (int g = 1; g <= 16; ++g)
        if (m.caps.set[g])
            out += " g" + std::to_string(g) + "=" + std::to_string(m.caps.start[g]) + ".." +
                   std::to_string(m.caps.end[g]);
    return out;
}

std::string shown(const std::vector<oracle::Match> &ms) {
    std::string out;
    for (const auto &m : ms) out += " [" + shown(m) + "]";
    return out;
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

// The engine's answer for one search from pos on a compile of its own, or
// on `kept` where given (the same compile for every question): 1 with *out,
// 0 none, -1 refused or failed.
class EngineQuestion {
  public:
    explicit EngineQuestion(const std::string &pattern) {
        char *ere_raw = nullptr;
        if (rx::expand_shorthands(pattern.c_str(), &ere_raw, map_, &flags_) != 0) return;
        ere_.reset(ere_raw);
        const rx::EngineLimits limits = rx::check_engine_limits(ere_.get(), flags_);
        if (limits.verdict != rx::Verdict::ok) return;
        cflags_ = rx::engine_compile_flags(flags_);
        ok_ = compile(&kept_);
    }
    ~EngineQuestion() {
        if (ok_) regfree(&kept_);
    }
    EngineQuestion(const EngineQuestion &) = delete;
    EngineQuestion &operator=(const EngineQuestion &) = delete;

    bool ok() const { return ok_; }

    int ask(const std::string &text, size_t pos, bool fresh, oracle::Match *out) {
        if (!ok_) return -1;
        regex_t own;
        if (fresh && !compile(&own)) return -1;
        regex_t *re = fresh ? &own : &kept_;
        const size_t nmatch = std::min<size_t>(re->re_nsub + 1, 65);
        regmatch_t m[65];
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(text.size());
        locale_t previous = uselocale(oracle::c_locale());
        const int rc = regexec(re, text.c_str(), nmatch, m, REG_STARTEND);
        uselocale(previous);
        if (fresh) regfree(&own);
        if (rc == REG_NOMATCH) return 0;
        if (rc != 0) return -1;
        *out = oracle::Match();
        out->start = static_cast<size_t>(m[0].rm_so);
        out->end = static_cast<size_t>(m[0].rm_eo);
        for (size_t k = 1; k < nmatch; ++k) {
            const int g = map_[k];
            if (g < 1 || g > 16 || m[k].rm_so < 0) continue;
            out->caps.start[g] = static_cast<uint64_t>(m[k].rm_so);
            out->caps.end[g] = static_cast<uint64_t>(m[k].rm_eo);
            out->caps.set[g] = 1;
        }
        return 1;
    }

  private:
    bool compile(regex_t *re) {
        locale_t previous = uselocale(oracle::c_locale());
        const bool compiled = regcomp(re, ere_.get(), cflags_) == 0;
        uselocale(previous);
        return compiled;
    }

    rx::CText ere_;
    int map_[65] = {0};
    int flags_ = 0;
    int cflags_ = 0;
    regex_t kept_{};
    bool ok_ = false;
};

// The library's answer for one search from pos on a text it has been asked
// other questions of: 1 with *out, 0 none, another value on failure.
int library_search(rx::EngineText *t, size_t pos, oracle::Match *out) {
    *out = oracle::Match();
    size_t s = 0, e = 0;
    const int rc = rx::engine_text_search(t, pos, &s, &e, &out->caps);
    out->start = s;
    out->end = e;
    return rc;
}

// The settings the library is judged on: as it runs, a state budget so low
// that both compiles are renewed every few bytes they read, and the
// locator's lowered settings.
struct Setting {
    const char *name;
    uint64_t states;  // 0: the library's own
    listing::LoweredLocator locator;
};

const Setting kSettings[] = {
    {"as the library runs", 0, {}},
    {"compiles renewed every few bytes", 32 * 4608, {}},
    {"backward pass from the first candidate, liveness at every byte", 0, {1, 1, false}},
};

void apply(const Setting &s) {
    const rx::EngineBudgets lowered{uint64_t{16} << 20, s.states};
    rx::set_thread_engine_budgets(s.states != 0 ? &lowered : nullptr);
    listing::set_lowered_locator(s.locator);
}

void restore() {
    rx::set_thread_engine_budgets(nullptr);
    listing::set_lowered_locator({});
    rx::set_thread_two_compiles(true);
}

struct Tally {
    size_t patterns = 0, two_compiles = 0, cases = 0, matches = 0, history = 0, differences = 0;
    size_t retries = 0;  // answers of the placing compile not taken for their bounds
};

// Counts the pattern; whether it is worth judging.
bool take(const std::string &pattern, Tally *tally) {
    if (oracle::never_finishes(pattern)) return false;
    const int is_free = rx::engine_history_free(pattern.c_str());
    if (is_free < 0) return false;
    ++tally->patterns;
    tally->two_compiles += is_free == 0 && rx::engine_widened(pattern.c_str()) == 1;
    return true;
}

// Listings of short texts: the library's, with groups and without, against
// a fresh compile per search.
void judge_listings(const std::string &pattern, Rng &r, Tally *tally) {
    for (int k = 0; k < 10; ++k) {
        const std::string text = edge_text(r, 2 + r.below(15));
        const oracle::Listing fresh = oracle::list_matches(pattern, text, true, true);
        if (fresh.rc != 0) return;
        const oracle::Listing fresh_whole = oracle::list_matches(pattern, text, false, true);
        const oracle::Listing once = oracle::list_matches(pattern, text, true);
        ++tally->cases;
        tally->matches += fresh.matches.size();
        tally->history += once.rc == 0 && once.matches != fresh.matches;
        for (const Setting &setting : kSettings) {
            apply(setting);
            const listing::Got caps = listing::run_library(listing::Entry::caps, pattern.c_str(), text.c_str(), text.size());
            const listing::Got plain = listing::run_library(listing::Entry::plain, pattern.c_str(), text.c_str(), text.size());
            restore();
            for (const auto &[got, want] : {std::pair{&caps, &fresh}, std::pair{&plain, &fresh_whole}}) {
                if (got->broken.empty() && got->rc == 0 && got->matches == want->matches) continue;
                if (++tally->differences > 5) return;
                ADD_FAILURE() << pattern << " on " << quoted(text) << " (" << setting.name << ", "
                              << (got == &caps ? "with groups" : "whole matches") << ")" << got->broken << " "
                              << got->error << "\n    fresh  " << shown(want->matches) << "\n    library"
                              << shown(got->matches);
            }
        }
    }
}

// One longer text asked from every position in a random order, on one
// text of the library's and on one compile of the engine's, each answer
// judged against a fresh compile for that question.
void judge_orders(const std::string &pattern, Rng &r, Tally *tally) {
    EngineQuestion engine(pattern);
    if (!engine.ok()) return;
    rx::EnginePattern *raw = nullptr;
    if (rx::engine_compile(pattern.c_str(), &raw, nullptr, 0) != rx::Verdict::ok) return;
    const rx::EnginePatternPtr pat(raw);
    const std::string text = edge_text(r, 24 + r.below(120));
    std::vector<size_t> order;
    for (size_t pos = 0; pos <= text.size(); ++pos) order.push_back(pos);
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.below(i)]);
    const Setting &setting = kSettings[r.below(std::size(kSettings))];
    apply(setting);
    rx::EngineText *raw_text = nullptr;
    ASSERT_EQ(rx::engine_text_begin(pat.get(), text.c_str(), text.size(), &raw_text), 0);
    const rx::EngineTextPtr searched(raw_text);
    ++tally->cases;
    bool history = false;
    for (const size_t pos : order) {
        oracle::Match want, kept, got;
        const int want_rc = engine.ask(text, pos, true, &want);
        const int kept_rc = engine.ask(text, pos, false, &kept);
        const int got_rc = library_search(searched.get(), pos, &got);
        if (want_rc < 0) break;
        tally->matches += want_rc == 1;
        history = history || kept_rc != want_rc || (want_rc == 1 && !(kept == want));
        if (got_rc == want_rc && (want_rc == 0 || got == want)) continue;
        ++tally->differences;
        ADD_FAILURE() << pattern << " on " << quoted(text) << " from " << pos << " (" << setting.name
                      << ", questions in a random order): rc " << got_rc << " for " << want_rc << "\n    fresh   "
                      << (want_rc == 1 ? shown(want) : "none") << "\n    library " << (got_rc == 1 ? shown(got) : "none");
        break;
    }
    restore();
    tally->history += history;
}

TEST(WidenedHistory, ListingsAreAFreshCompilesOnAnchorHeavyPatterns) {
    Rng r(0x7a11e8b0c0de0001ull);
    Tally tally;
    const size_t retried_before = rx::thread_placing_retries();
    for (int i = 0; i < 5000 && tally.patterns < 1500 && tally.differences <= 5; ++i) {
        const std::string pattern = random_pattern(r);
        if (take(pattern, &tally)) judge_listings(pattern, r, &tally);
    }
    tally.retries = rx::thread_placing_retries() - retried_before;
    std::printf("[ history  ] %zu patterns (%zu on two compiles), %zu texts, %zu matches, %zu texts where one compile "
                "answers otherwise, %zu answers of the placing compile asked again, %zu differences\n",
                tally.patterns, tally.two_compiles, tally.cases, tally.matches, tally.history, tally.retries,
                tally.differences);
    EXPECT_EQ(tally.differences, 0u);
    EXPECT_GT(tally.matches, tally.cases);
    // The patterns reach answers that depend on the compile's history, so
    // the two compiles are judged where it matters.
    EXPECT_GT(tally.history, 5u);
    EXPECT_GT(tally.retries, 0u);
}

TEST(WidenedHistory, QuestionsInRandomOrdersAreAFreshCompilesOwn) {
    Rng r(0x7a11e8b0c0de0002ull);
    Tally tally;
    const size_t retried_before = rx::thread_placing_retries();
    for (int i = 0; i < 3000 && tally.patterns < 500 && tally.differences == 0; ++i) {
        const std::string pattern = random_pattern(r);
        if (take(pattern, &tally)) judge_orders(pattern, r, &tally);
    }
    tally.retries = rx::thread_placing_retries() - retried_before;
    std::printf("[ history  ] %zu patterns (%zu on two compiles), %zu texts asked in random orders, %zu matches, %zu "
                "texts where one compile answers otherwise, %zu answers of the placing compile asked again, %zu "
                "differences\n",
                tally.patterns, tally.two_compiles, tally.cases, tally.matches, tally.history, tally.retries,
                tally.differences);
    EXPECT_EQ(tally.differences, 0u);
    EXPECT_GT(tally.history, 0u);
}

// The matches of one text on a compiled pattern that other texts were
// searched with before, stepping as the enumeration does.
std::vector<oracle::Match> listed_on(const rx::EnginePattern *pat, const std::string &pattern, const std::string &text) {
    std::vector<oracle::Match> out;
    rx::EngineText *raw = nullptr;
    if (rx::engine_text_begin(pat, text.c_str(), text.size(), &raw) != 0) return out;
    const rx::EngineTextPtr searched(raw);
    for (size_t pos = 0; pos <= text.size();) {
        oracle::Match m;
        if (library_search(searched.get(), pos, &m) != 1) break;
        out.push_back(m);
        if (pattern[0] == '^') break;
        pos = m.end > m.start ? m.end : m.end + 1;
    }
    return out;
}

// One compiled pattern shared by many texts, as a compiled pattern of the
// library's is: the compile's history spans them, and each text's listing
// is still a fresh compile's per search.
TEST(CompileHistory, OneCompiledPatternAcrossTexts) {
    Rng r(0x7a11e8b0c0de0003ull);
    size_t texts = 0, matches = 0;
    for (const char *shape : kHistoryShapes) {
        for (const std::string &pattern : {std::string(shape), "(?m)" + std::string(shape)}) {
            rx::EnginePattern *raw = nullptr;
            ASSERT_EQ(rx::engine_compile(pattern.c_str(), &raw, nullptr, 0), rx::Verdict::ok) << pattern;
            const rx::EnginePatternPtr pat(raw);
            for (int k = 0; k < 300; ++k) {
                const std::string text = edge_text(r, 2 + r.below(40));
                const oracle::Listing fresh = oracle::list_matches(pattern, text, true, true);
                ASSERT_EQ(fresh.rc, 0) << pattern;
                const std::vector<oracle::Match> got = listed_on(pat.get(), pattern, text);
                ++texts;
                matches += fresh.matches.size();
                ASSERT_EQ(got, fresh.matches) << pattern << " on " << quoted(text) << " after " << k
                                              << " other texts\n    fresh  " << shown(fresh.matches)
                                              << "\n    library" << shown(got);
            }
        }
    }
    std::printf("[ history  ] %zu texts on one compiled pattern each, %zu matches\n", texts, matches);
}

// The same with the texts spread over threads that search one compiled
// pattern at once: a question for groups on one thread can come between
// another thread's look at the compile and its question.
TEST(CompileHistory, OneCompiledPatternOnManyThreads) {
    Rng r(0x7a11e8b0c0de0004ull);
    const char *const patterns[] = {"([a\n]{0,3})^", "(.{0,3})\\>", "(\\b\\w+\\b ?)+", "((.{0,3})\\>)+"};
    for (const char *pattern : patterns) {
        rx::EnginePattern *raw = nullptr;
        ASSERT_EQ(rx::engine_compile(pattern, &raw, nullptr, 0), rx::Verdict::ok) << pattern;
        const rx::EnginePatternPtr pat(raw);
        std::vector<std::string> texts;
        std::vector<std::vector<oracle::Match>> fresh;
        for (int k = 0; k < 400; ++k) {
            texts.push_back(edge_text(r, 2 + r.below(40)));
            fresh.push_back(oracle::list_matches(pattern, texts.back(), true, true).matches);
        }
        constexpr int kThreads = 4;
        std::vector<size_t> differences(kThreads, 0);
        std::vector<std::thread> threads;
        for (int w = 0; w < kThreads; ++w)
            threads.emplace_back([&, w] {
                for (size_t k = w; k < texts.size(); k += kThreads)
                    differences[w] += listed_on(pat.get(), pattern, texts[k]) != fresh[k];
            });
        for (std::thread &th : threads) th.join();
        for (int w = 0; w < kThreads; ++w) EXPECT_EQ(differences[w], 0u) << pattern << " on thread " << w;
    }
}

// The regression rows of the anchors next to the window's end and of an
// answer that depended on the questions asked before, on both schemes.
TEST(WidenedHistory, KnownRowsOnBothSchemes) {
    struct Row {
        const char *pattern, *text;
    };
    const Row rows[] = {
        {"(.{0,3})\\>", "a|aa|a ||a "}, {"(a|a$\n\\')", "a\nb"}, {"(\\w+)(\\s*$\\s*\\')?", "ab\ncd"},
        {"(a\\>\\<|\\B)*", "aa"},       {"(\\b\\w+\\b ?)+", "ab cd, e f|g\nh"},
    };
    for (const Row &row : rows) {
        const std::string text = row.text;
        const oracle::Listing fresh = oracle::list_matches(row.pattern, text, true, true);
        ASSERT_EQ(fresh.rc, 0) << row.pattern;
        for (const bool two : {true, false}) {
            rx::set_thread_two_compiles(two);
            const listing::Got got = listing::run_library(listing::Entry::caps, row.pattern, text.c_str(), text.size());
            rx::set_thread_two_compiles(true);
            EXPECT_EQ(got.rc, 0) << row.pattern;
            EXPECT_EQ(got.matches, fresh.matches) << row.pattern << " on " << quoted(text) << (two ? "" : " (one compile)")
                                                  << "\n    fresh  " << shown(fresh.matches) << "\n    library"
                                                  << shown(got.matches);
        }
    }
}

}  // namespace
