// The pattern shapes on which the C library's engine never finishes placing
// groups, found by reading the translated text the way the engine does. The
// library's guards let some of them through (a host's time limit ends such a
// query); the tests and fuzz targets that run the C library keep away from
// them, and this rule errs on the side of leaving out:
//   - a repeat other than '?' over a part that can match the empty string in
//     two ways or more, or that holds such a part ('(()|a|)*' on "a",
//     '((|b|a)?)*'; counts of them also compile in exponential time,
//     '(()+|){41}');
//   - '+' or '{m,}' over a part that can match the empty string and holds
//     '^', '\<' or '\`' ('(|^a)+' on "ba"; the same part under '*' finishes).
#ifndef RX_TESTS_ENGINE_HANG_SHAPES_H
#define RX_TESTS_ENGINE_HANG_SHAPES_H

#include <algorithm>
#include <cstring>
#include <string>

#include "rx_match_posix_internal.h"

namespace oracle {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How many ways each part can match the empty string, read recursively
// (once per group).
class EmptyWays {
  public:
    explicit EmptyWays(const char *ere) : s_(ere) {}

    bool endless() {
        while (peek() != '\0') {
            alternation();
            if (peek() == ')') ++i_;  // an unmatched ')' is a literal
        }
        return found_;
    }

  private:
    char peek() const { return s_[i_]; }

    // How many ways a part can match the empty string (up to 2), whether
    // it or a part inside it can do so in two ways or more, and whether it
    // holds an anchor that looks back ('^', '\<', '\`').
    struct Part {
        int ways;
        bool ambiguous;
        bool start_anchor;  // holds '^', '\<' or '\`'
    };

    Part alternation() {
        Part p = branch();
        while (peek() == '|') {
            ++i_;
            const Part q = branch();
            p = {std::min(2, p.ways + q.ways), p.ambiguous || q.ambiguous, p.start_anchor || q.start_anchor};
        }
        p.ambiguous |= p.ways >= 2;
        return p;
    }
    Part branch() {
        Part p{1, false, false};
        while (peek() != '\0' && peek() != '|' && peek() != ')') {
            const Part q = piece();
            p = {std::min(2, p.ways * q.ways), p.ambiguous || q.ambiguous, p.start_anchor || q.start_anchor};
        }
        p.ambiguous |= p.ways >= 2;
        return p;
    }
    Part piece() {
        Part p = atom();
        long least = 0, most = 0;  // most -1: unbounded
        while (quantifier(&least, &most)) {
            const bool at_most_once = most == 0 || most == 1;
            if (p.ambiguous && !at_most_once) found_ = true;
            if (most == -1 && least >= 1 && p.ways >= 1 && p.start_anchor) found_ = true;
            // Skipped, or taken in its own ways; repeated, an empty part can
            // also be taken once or twice.
            p.ways = std::min(2, (least == 0 ? 1 : 0) + (p.ways == 0 ? 0 : at_most_once ? p.ways : 2));
            p.ambiguous |= p.ways >= 2;
        }
        return p;
    }
    bool quantifier(long *least, long *most) {
        const char c = peek();
        if (c == '*' || c == '+' || c == '?') {
            *least = c == '+' ? 1 : 0;
            *most = c == '?' ? 1 : -1;
            ++i_;
            return true;
        }
        if (c != '{') return false;
        size_t j = i_ + 1;
        auto number = [&](long *v) {
            if (!is_digit(s_[j])) return;
            *v = 0;
            while (is_digit(s_[j])) *v = std::min(100000L, *v * 10 + (s_[j++] - '0'));
        };
        long lo = -1, hi = -1;
        bool comma = false;
        number(&lo);
        if (s_[j] == ',') {
            comma = true;
            ++j;
            number(&hi);
        }
        if (s_[j] != '}') return false;  // not a count: the engine refuses it
        i_ = j + 1;
        *least = lo < 0 ? 0 : lo;
        *most = comma ? hi : lo;
        return true;
    }
    Part atom() {
        const char c = s_[i_++];
        if (c == '(') {
            const Part p = alternation();
            if (peek() == ')') ++i_;
            return p;
        }
        if (c == '[') {
            size_t j = i_;
            if (s_[j] == '^') ++j;
            if (s_[j] == ']') ++j;
            while (s_[j] != '\0' && s_[j] != ']') {
                if (s_[j] == '[' && s_[j + 1] != '\0' && std::strchr(":.=", s_[j + 1]) != nullptr) {
                    const char close[3] = {s_[j + 1], ']', '\0'};
                    const char *end = std::strstr(s_ + j + 2, close);
                    j = end != nullptr ? size_t(end - s_) + 2 : std::strlen(s_);
                } else {
                    ++j;
                }
            }
            i_ = s_[j] != '\0' ? j + 1 : j;
            return {0, false, false};
        }
        if (c == '\\') {
            const char d = s_[i_];
            if (d == '\0') return {0, false, false};
            ++i_;
            return {std::strchr("bB<>`'", d) != nullptr ? 1 : 0, false, d == '<' || d == '`'};
        }
        return {c == '^' || c == '$' ? 1 : 0, false, c == '^'};
    }

    const char *s_;
    size_t i_ = 0;
    bool found_ = false;
};


// Whether the C library would never finish placing groups for `pattern`.
inline bool never_finishes(const std::string &pattern) {
    char *ere_raw = nullptr;
    int map[65] = {0};
    int inline_flags = 0;
    if (rx::expand_shorthands(pattern.c_str(), &ere_raw, map, &inline_flags) != 0) return false;
    rx::CText ere(ere_raw);
    EmptyWays reader(ere.get());
    return reader.endless();
}

}  // namespace oracle

#endif  // RX_TESTS_ENGINE_HANG_SHAPES_H
