// The adversarial grid of patterns for the system engine's guards: nested,
// optional and alternated counted repeats, empty groups, classes and token
// shapes, long literals, many groups, long alternations and the patterns known
// to break the C library's engine. Shared by the guard tests, the compile
// memory check and the engine benchmark, so that all three judge the same set.
#ifndef RX_TESTS_ENGINE_GRID_H
#define RX_TESTS_ENGINE_GRID_H

#include <cstdint>
#include <string>
#include <vector>

namespace grid {

// A subject text: `unit` repeated, or bytes drawn at random from `unit`.
struct Text {
    // Chooses how make_text() fills a text: false appends whole copies of the unit, true draws
    // single bytes from it.
    bool random;
    // Must not be empty: the random road takes a remainder by its size, and the repeating road
    // would append nothing and loop forever.
    std::string unit;
};

// One grid entry. The texts are recipes rather than bytes, so a caller picks the size when it
// expands them with make_text().
struct Pattern {
    std::string family;
    std::string label;    // how reports name it (long patterns are not printed)
    std::string pattern;  // dialect pattern
    std::vector<Text> texts;
};

// Expands a recipe to exactly `size` bytes. The generator starts from the same constant on each
// call, so equal arguments give equal bytes and a failing case can be repeated.
inline std::string make_text(const Text &t, size_t size) {
    std::string out;
    out.reserve(size);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    while (out.size() < size) {
        if (t.random) {
            // A linear congruential step; the unsigned product wraps modulo 2^64, which is defined
            // behaviour and part of the sequence.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a generator repeat with short periods, so the draw uses the
            // upper 31 bits.
            out += t.unit[(state >> 33) % t.unit.size()];
        } else {
            out += t.unit;
        }
    }
    // Copies of the unit can overshoot. With "abc de " (7 bytes) and size 10, two copies make 14
    // bytes and the cut leaves "abc de abc".
    out.resize(size);
    return out;
}

// Turns a literal into a pattern that matches it, by putting a backslash before each special byte:
// "a.b" becomes "a\.b". A '-' stays bare, as it is special only inside brackets. The result can be
// up to twice as long as the input.
inline std::string escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::string("$()*+.?[\\]^{|}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Draws n bytes from a non-empty alphabet. The seed is advanced before the first draw, and the
// result depends on the arguments alone, so patterns built from it stay the same from run to run.
inline std::string random_bytes(const std::string &alphabet, size_t n, uint64_t seed) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out += alphabet[(seed >> 33) % alphabet.size()];
    }
    return out;
}

// A count of zero or less gives the empty string.
inline std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Builds the whole grid anew on each call, in a fixed order. Duplicates are kept: "(a+){16}" is
// listed under both "optional" and "windows", so a label alone does not identify an entry.
inline std::vector<Pattern> patterns() {
    const Text a{false, "a"}, ab{true, "ab"},
        word{true, "abcdefghijklmnopqrstuvwxyz0123456789 ._-"}, x{false, "x"};
    const std::vector<Text> std_texts = {a, ab, word};
    std::vector<Pattern> g;
    // Leaving out the texts selects std_texts, and leaving out the label makes the pattern its own
    // label. Very long patterns, or those with unprintable bytes, should therefore be given a
    // label.
    auto add = [&](const std::string &family, const std::string &p, std::vector<Text> texts = {},
                   std::string label = "") {
        if (texts.empty()) texts = std_texts;
        g.push_back({family, label.empty() ? p : label, p, texts});
    };
    auto n = [](uint64_t v) { return std::to_string(v); };
    // Counted repeats of one atom.
    for (int k : {1000, 10000, 32767}) add("counted", "x{" + n(k) + "}", {x, a});
    for (int k : {256, 1024, 2048, 2500, 2600, 4096}) add("counted", "[a-z]{1," + n(k) + "}");
    // Each count is tried with and without '^', since an unanchored pattern can be started at many
    // positions and an anchored one cannot.
    for (int k : {1000, 1600, 2000}) {
        add("counted", "a{0," + n(k) + "}");
        add("counted", "^a{0," + n(k) + "}");
    }
    add("counted", "[a-z]{2,64}");
    add("counted", "\\d{1,3}(\\.\\d{1,3}){3}", {a, {false, "192.168.100.200 "}, {true, "0123456789."}});
    // Nested counted repeats.
    for (int k : {10, 20, 25, 30, 40, 100}) add("nested", "(a{0," + n(k) + "}){0," + n(k) + "}");
    // Nested counts multiply: 181 x 181 is 32,761 copies, just under the 32767 used above as a
    // single count, while 255 x 255 is 65,025.
    for (int k : {100, 181, 255}) add("nested", "(a{" + n(k) + "}){" + n(k) + "}");
    // Three levels ask for 255 x 255 x 255, or 16,581,375 copies, from a pattern of under 30
    // bytes.
    add("nested", "((a{255}){255}){255}");
    add("nested", "((a{0,5}){0,5}){0,5}");
    add("nested", "((a{0,8}){0,8}){0,8}");
    for (int k : {20, 40}) {
        add("nested", "(a{1," + n(k) + "}){1," + n(k) + "}");
        add("nested", "(a{0," + n(k) + "}){" + n(k) + "}");
    }
    add("nested", "(a{1,40}){0,40}");
    // Optional copies and copies of loops.
    for (int k : {100, 500, 533, 668, 1000}) add("optional", "(a?){" + n(k) + "}");
    // Each copy holds a loop of its own, so a run of 'a' can be divided among the k copies in many
    // ways.
    for (int k : {2, 3, 4, 5, 10, 16, 17, 40}) add("optional", "(a+){" + n(k) + "}");
    for (int k : {5, 40}) add("optional", "(a*){" + n(k) + "}");
    add("optional", "(a{1,100})*");
    add("optional", "([a-z]{2,10} )*", {a, {false, "abcdefghij "}});
    add("optional", "(\\w+\\s?){1,10}", {a, {false, "abc de "}});
    add("optional", "(\\w+\\s?){1,3}", {a, {false, "abc de "}});
    add("optional", "(\\w+\\s?)+", {a, {false, "abc de "}});
    // Written out rather than counted, so the size is in the pattern text itself (2,000 bytes) and
    // no count reveals it.
    add("optional", repeat("a?", 1000), {}, "a? x 1000");
    add("optional", repeat("a?", 2000), {}, "a? x 2000");
    // Alternated counted repeats.
    for (int k : {10, 20, 40})
        add("alternated", "(a{0," + n(k) + "}|b{0," + n(k) + "}){0," + n(k) + "}");
    for (int k : {100, 1000, 2000}) add("alternated", "(a|b){0," + n(k) + "}");
    add("alternated", "(a|aa){0,1000}");
    add("alternated", "(ab|cd){1,500}", {{false, "abcd"}, ab});
    // Empty groups.
    for (int k : {100, 1000, 32767}) add("empty", "(){" + n(k) + "}");
    for (int k : {800, 801, 1000, 10000}) add("empty", repeat("()", k), {}, "() x " + n(k));
    add("empty", "((){20}){20}");
    // Two counts in a row on one group multiply like nested ones: 200 x 200 is 40,000 empty
    // copies.
    add("empty", "(){200}{200}");
    add("empty", "(()|a){100}");
    // Classes and token shapes as generation writes them.
    const char *kinds[] = {"[A-Za-z_]", "\\d", "\\s", "-"};
    // Pairs of token number and upper count.
    for (auto shape : std::vector<std::pair<int, int>>{{16, 64}, {64, 12}, {8, 500}, {64, 100}, {4, 1000}}) {
        // The shape {4, 1000} gives ^[A-Za-z_]{1,1000}\d{1,1000}\s{1,1000}-$, since the fourth
        // token of each four is a bare '-' without a count.
        std::string p = "^";
        for (int i = 0; i < shape.first; ++i)
            p += i % 4 == 3 ? std::string("-") : std::string(kinds[i % 4]) + "{1," + n(shape.second) + "}";
        add("classes", p + "$", {a, {true, "ab1 -"}},
            "^(token kinds){1," + n(shape.second) + "} x " + n(shape.first) + " tokens$");
    }
    add("classes", "^[A-Za-z_]{1,4096}$", {a});
    add("classes", "^\\d{1,4096}-\\d{1,4096}$", {{false, "1"}});
    add("classes", "^[A-Za-z_]{1,1024}\\d{1,1024}$", {a, {false, "1"}});
    add("classes", "[[:alpha:]][[:alnum:]_]{0,30}", {word});
    // Long literals (the text is the literal itself, repeated).
    for (size_t len : {size_t{4096}, size_t{65536}, size_t{262144}, size_t{1} << 20}) {
        // The length doubles as the seed, so each size gets a literal of its own.
        std::string lit = random_bytes("abcdefghij.-", len, len);
        // The pattern is escaped because '.' is in the alphabet, but the text uses the raw bytes,
        // which are what the pattern matches.
        add("literal", escaped(lit), {a, {false, lit}}, "literal of " + n(len) + " bytes");
    }
    // Many groups.
    for (int k : {64, 1000, 10000}) add("groups", repeat("(a)", k), {}, "(a) x " + n(k));
    add("groups", repeat("(a|b)", 1000), {}, "(a|b) x 1000");
    add("groups", std::string(250, '(') + "a" + std::string(250, ')'), {}, "250 nested groups");
    // One level deeper than the entry before it, so the pair shows any change of behaviour between
    // 250 and 251 levels.
    add("groups", std::string(251, '(') + "a" + std::string(251, ')'), {}, "251 nested groups");
    add("groups", repeat("(a*)", 100), {}, "(a*) x 100");
    // Long alternations, bare and as generation writes them.
    for (int k : {100, 1000, 1600, 2000, 5000}) {
        std::string alts;
        uint64_t seed = uint64_t(k);
        // The seed moves on for each alternative. Three hexadecimal digits allow 4,096 values, so
        // the list of 5,000 must contain repeated alternatives.
        for (int i = 0; i < k; ++i) alts += (i ? "|" : "") + random_bytes("0123456789abcdef", 3, seed += 7919);
        add("alternation", alts, {{true, "0123456789abcdef"}}, n(k) + " alternatives of 3 bytes");
        add("alternation", "^(" + alts + ")$", {{true, "0123456789abcdef"}},
            "^(" + n(k) + " alternatives of 3 bytes)$");
    }
    // Pairs of alternative count and bytes per alternative; {64, 4096} comes to 262,144 bytes
    // before escaping adds more.
    for (auto shape : std::vector<std::pair<int, int>>{{64, 1024}, {64, 2048}, {48, 4096}, {52, 4096}, {64, 4096}}) {
        std::string p = "^(", first;
        for (int i = 0; i < shape.first; ++i) {
            std::string alt = random_bytes("abcdefghijklmnopqrstuvwxyz0123456789-_.", size_t(shape.second),
                                           uint64_t(i * 131 + shape.second));
            // Kept before escaping, because it serves as a text: one exact copy of it satisfies
            // the whole anchored pattern.
            if (i == 0) first = alt;
            p += (i ? "|" : "") + escaped(alt);
        }
        add("alternation", p + ")$", {word, {false, first}},
            "^(" + n(shape.first) + " alternatives of " + n(shape.second) + " bytes)$");
    }
    // Anchors and loops among parts that match the empty string: the
    // compiler's closure phase, exponential in the copies of these.
    for (const char *anchor : {"\\b", "\\<", "^", "$"}) {
        // A std::string, so that the '+' expressions below join text; two C strings cannot be
        // added.
        const std::string an = anchor;
        for (int k : {6, 12}) {
            add("closure", repeat("(a*)*" + an, k), {}, "(a*)*" + an + " x " + n(k));
            add("closure", an + repeat("(a*)*", k), {}, an + "(a*)* x " + n(k));
            add("closure", repeat("(a*" + an + ")*", k), {}, "(a*" + an + ")* x " + n(k));
            add("closure", repeat("(|a)*" + an, k), {}, "(|a)*" + an + " x " + n(k));
            add("closure", repeat("((a*)*)*" + an, k), {}, "((a*)*)*" + an + " x " + n(k));
            add("closure", repeat("(" + an + "x?)*", k), {}, "(" + an + "x?)* x " + n(k));
            add("closure", repeat("((x?)*" + an + ")*", k), {}, "((x?)*" + an + ")* x " + n(k));
        }
        for (int k : {20, 2000}) {
            add("closure", an + "(){" + n(k) + "}(a*)*");
            add("closure", "(" + an + "(){" + n(k) + "})*");
            add("closure", an + "(|){1," + n(k) + "}(a*)*");
            add("closure", "(" + an + "(|){" + n(k) + "})*");
        }
        // 100 bars separate 101 empty alternatives, so each group can match the empty string in
        // 101 ways.
        add("closure", repeat(an + "(" + std::string(100, '|') + ")", 3), {}, an + "(100 bars) x 3");
    }
    // The brackets are opened first and closed with their loops: k = 2 gives ((|a)*)*.
    for (int k : {2, 4, 6, 8}) add("closure", std::string(size_t(k), '(') + "|a" + repeat(")*", k), {}, "(|a)* nested " + n(k));
    // Each copy of (()|) can be empty in two ways, so 12 copies give 4,096 combinations and 20
    // give 1,048,576.
    for (int k : {12, 16, 20}) add("closure", "(()|){" + n(k) + "}(a*)*");
    for (int k : {12, 16}) add("closure", "(a*|b*){" + n(k) + "}(c*)*");
    add("closure", "(a?|\\b){10}");
    add("closure", "(\\b|^|$)*");
    add("closure", "((^|$|\\<|\\>))*");
    add("closure", "((\\b|^)\\w*(\\b|$)\\s*)*");
    // The search's automaton behind a loop: a state per set of positions the
    // bytes read so far leave active.
    for (int k : {8, 12, 13, 14, 16, 20, 24}) {
        // To know whether an 'a' stood k bytes back, an automaton must remember which of the last
        // k + 1 bytes were 'a'. That is up to 2^(k+1) states: 512 for k = 8 and 33,554,432 for k =
        // 24. The text holds no 'x', so this anchored form reads on without ever matching.
        add("automaton", "^[ab]*a[ab]{" + n(k) + "}x", {ab});
        add("automaton", "[ab]*a[ab]{" + n(k) + "}", {ab});
        add("automaton", "(a|b)*a(a|b){" + n(k) + "}", {ab});
    }
    add("automaton", ".*\\d\\w{20}", {word});
    add("automaton", ".*\\d{4}-\\d{2}-\\d{2}", {word});
    // Windows and groups: what the engine does inside one match window.
    add("windows", "^[A-Za-z_]{2,1973}$", {a, ab});
    add("windows", "^[A-Za-z_]{2,2900}$", {a, ab});
    for (int k : {16, 17}) add("windows", "(a+){" + n(k) + "}");
    for (int k : {16, 17}) add("windows", "(\\w+\\s?){1," + n(k) + "}", {a, {false, "abc de "}});
    for (int k : {64, 100}) add("windows", "(x{1," + n(k) + "})", {x, a});
    add("windows", "(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u|v|w|x|y|z)", {word});
    // What breaks the C library's engine outright.
    add("killers", "a{32767}{32767}");
    // Group 1 can match only the empty string, so the back-references repeat nothing inside a
    // loop.
    add("killers", "(|)(\\1\\1)*");
    add("killers", "()\\1{,2}+");
    // Labelled because the pattern holds a byte outside ASCII that reports could not print
    // cleanly.
    add("killers", "(\x97|)(\\1\\1|t1|\\\\\\2537)+", {}, "CVE-2018-20796's pattern");
    add("killers", "a" + std::string(16, '+'));
    add("killers", "(a*)+\\1");
    add("killers", "([a-z]+ ?)+\\1x");
    add("killers", "(a?){32767}");
    add("killers", "(){32767}");
    // The pattern is 200,000 bytes of brackets around nothing, so a reader that recurses once per
    // group would go 100,000 calls deep.
    add("killers", std::string(100000, '(') + std::string(100000, ')'), {}, "100,000 nested groups");
    return g;
}

}  // namespace grid

#endif  // RX_TESTS_ENGINE_GRID_H
