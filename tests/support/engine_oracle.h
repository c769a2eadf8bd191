// The reference loop of the system engine: one compile, then one regexec per
// match over the whole text from the search position, exactly as the library
// enumerated before it had a locator in front of the C library. Tests, fuzz
// targets and benchmarks compare the library's enumeration with it: every
// match, every group's offsets and set flag must be the same.
//
// It is deliberately naive (quadratic on long runs): keep texts small where
// it is run, or time-box it in benchmarks.
#ifndef RX_TESTS_ENGINE_ORACLE_H
#define RX_TESTS_ENGINE_ORACLE_H

#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rx_match_posix_internal.h"

namespace oracle {

struct Match {
    size_t start = 0, end = 0;
    rx_caps caps{};
    bool operator==(const Match &o) const {
        return start == o.start && end == o.end && std::memcmp(&caps, &o.caps, sizeof caps) == 0;
    }
};

// rc: 0 listed (possibly none), -1 the pattern is refused (guards or the
// C library's compiler), -2 out of memory while translating.
struct Listing {
    int rc = 0;
    std::vector<Match> matches;
};

inline locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Every match of `pattern` in `text` (text may not hold a NUL), with groups
// when `with_groups` (as rx_match_all_caps) or the whole match alone (as
// rx_match_all, where only start and end are meaningful and caps stay zero).
//
// fresh: compile the pattern anew for every search, as the library first
// did. The C library's engine keeps the states it has built in the
// compiled pattern, and some of them, built while placing the groups of
// one match, answer later searches otherwise than a fresh compile would
// ('(.{0,3})\>' on "a|aa|a ||a ", searched from 9 and then from 4, ends
// the second match after the space): where the two differ, the fresh
// compile's answer is the library's.
inline Listing list_matches(const std::string &pattern, const std::string &text, bool with_groups,
                            bool fresh = false) {
    Listing out;
    char *ere_raw = nullptr;
    int map[65] = {0};
    int inline_flags = 0;
    if (rx::expand_shorthands(pattern.c_str(), &ere_raw, map, &inline_flags) != 0) {
        out.rc = -2;
        return out;
    }
    rx::CText ere(ere_raw);
    const rx::EngineLimits limits = rx::check_engine_limits(ere.get(), inline_flags);
    if (limits.verdict != rx::Verdict::ok) {
        out.rc = -1;
        return out;
    }
    int cflags = REG_EXTENDED;
    if (inline_flags & RX_FLAG_ICASE) cflags |= REG_ICASE;
    if (inline_flags & RX_FLAG_MULTILINE) cflags |= REG_NEWLINE;
    locale_t previous = uselocale(c_locale());
    regex_t re;
    if (regcomp(&re, ere.get(), cflags) != 0) {
        uselocale(previous);
        out.rc = -1;
        return out;
    }
    const size_t all = std::min<size_t>(re.re_nsub + 1, 65);
    // A pattern with anchors always asks for its groups (the library's rule).
    const size_t nmatch = with_groups || limits.has_anchors ? all : 1;
    regmatch_t m[65];
    const size_t len = text.size();
    const bool anchored = !pattern.empty() && pattern[0] == '^';
    size_t pos = 0;
    for (;;) {
        if (fresh) {
            regfree(&re);
            if (regcomp(&re, ere.get(), cflags) != 0) {
                uselocale(previous);
                out.rc = -1;
                out.matches.clear();
                return out;
            }
        }
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(len);
        const int rc = regexec(&re, text.c_str(), nmatch, m, REG_STARTEND);
        if (rc == REG_NOMATCH) break;
        if (rc != 0) {  // the engine failed (out of memory): the library says -1
            out.rc = -1;
            out.matches.clear();
            break;
        }
        Match hit;
        hit.start = static_cast<size_t>(m[0].rm_so);
        hit.end = static_cast<size_t>(m[0].rm_eo);
        if (with_groups) {
            for (size_t k = 1; k < nmatch; ++k) {
                int g = map[k];
                if (g < 1 || g > 16 || m[k].rm_so < 0) continue;
                hit.caps.start[g] = static_cast<uint64_t>(m[k].rm_so);
                hit.caps.end[g] = static_cast<uint64_t>(m[k].rm_eo);
                hit.caps.set[g] = 1;
            }
        }
        out.matches.push_back(hit);
        if (anchored) break;
        if (hit.start != hit.end) pos = hit.end;
        else if (hit.end + 1 > len) break;
        else pos = hit.end + 1;
    }
    regfree(&re);
    uselocale(previous);
    return out;
}

}  // namespace oracle

#endif  // RX_TESTS_ENGINE_ORACLE_H
