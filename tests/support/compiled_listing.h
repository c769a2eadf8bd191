// The matches of a compiled pattern's iterator, written out the ways the
// tests compare them: as rx_test's document (system engine) and as the
// listing a host makes from successive rx_nfa_find_caps searches
// (backtracking matcher).
#ifndef RX_TESTS_COMPILED_LISTING_H
#define RX_TESTS_COMPILED_LISTING_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tallowin_regex.h"
#include "tallowin_regex_internal.h"

namespace compiled {

inline void quoted(std::string &out, const char *bytes, size_t n) {
    rx::TextBuf buf;
    if (rx::json_quote_append(buf, bytes, n) != 0) throw std::bad_alloc();
    out.append(buf.data, buf.len);
}

// The document the iterator's matches make in rx_test's format; *code the
// failure (RX_OK when it ran to the end). The text must be NUL-terminated
// at len, as rx_test reads it.
inline std::string iterator_document(const rx_regex *re, const char *text, size_t len, int *code) {
    rx_error err;
    rx_iter *it = rx_iter_new(re, text, len, nullptr, &err);
    if (it == nullptr) {
        *code = err.code;
        return {};
    }
    std::string doc = "{\"matches\":[";
    rx_span m, groups[16];
    int rc;
    bool first = true;
    while ((rc = rx_iter_next(it, &m, groups, 16, &err)) == 1) {
        if (!first) doc += ',';
        first = false;
        doc += "{\"start\":" + std::to_string(m.start) + ",\"end\":" + std::to_string(m.end) + ",\"text\":";
        quoted(doc, text + m.start, m.end - m.start);
        doc += ",\"groups\":[";
        bool first_group = true;
        for (size_t g = 1; g <= 16; ++g) {
            const rx_span &s = groups[g - 1];
            if (s.start == RX_NO_OFFSET) continue;
            if (!first_group) doc += ',';
            first_group = false;
            doc += "{\"index\":" + std::to_string(g) + ",\"start\":" + std::to_string(s.start) +
                   ",\"end\":" + std::to_string(s.end) + ",\"text\":";
            quoted(doc, text + s.start, s.end >= s.start ? s.end - s.start : 0);
            doc += '}';
        }
        doc += "]}";
    }
    *code = rc < 0 ? err.code : RX_OK;
    rx_iter_free(it);
    return doc + "]}";
}

struct Found {
    size_t start, end;
    rx_caps caps;
};

inline bool same_groups(const rx_caps &caps, const rx_span *groups) {
    for (int g = 1; g <= 16; ++g) {
        const rx_span &s = groups[g - 1];
        if (!caps.set[g] ? s.start != RX_NO_OFFSET || s.end != RX_NO_OFFSET
                         : s.start != caps.start[g] || s.end != caps.end[g])
            return false;
    }
    return true;
}

// The host's listing: rx_nfa_find_caps from 0, then from the end of each
// match (one byte further after an empty one), up to the first search that
// finds none or gives up (*gave_up).
inline std::vector<Found> host_listing(const char *pattern, const char *text, size_t len, bool *gave_up) {
    std::vector<Found> out;
    *gave_up = false;
    size_t from = 0;
    while (from <= len) {
        Found f{};
        std::memset(&f.caps, 0, sizeof f.caps);
        int r = rx_nfa_find_caps(pattern, text, len, from, &f.start, &f.end, &f.caps);
        if (r < 0) *gave_up = true;
        if (r <= 0) break;
        out.push_back(f);
        size_t next = f.end > f.start ? f.end : f.start + 1;
        from = next > from ? next : from + 1;
    }
    return out;
}

// The backtracking iterator's matches and how it ended (1 = end of matches,
// else the error code).
struct IterListing {
    std::vector<std::pair<rx_span, std::vector<rx_span>>> matches;
    int code = RX_OK;
};

inline IterListing iterator_listing(const rx_regex *re, const char *text, size_t len,
                                    const rx_options *options = nullptr) {
    IterListing out;
    rx_error err;
    rx_iter *it = rx_iter_new(re, text, len, options, &err);
    if (it == nullptr) {
        out.code = err.code;
        return out;
    }
    rx_span m, groups[16];
    int rc;
    while ((rc = rx_iter_next(it, &m, groups, 16, &err)) == 1)
        out.matches.emplace_back(m, std::vector<rx_span>(groups, groups + 16));
    if (rc < 0) out.code = err.code;
    rx_iter_free(it);
    return out;
}

// "" when the iterator's listing is the host's: the same matches, and where
// the host's search gave up or a limit cut a match, the iterator stops there
// with a budget code instead (it may stop before a match the host would
// have listed cut short). Otherwise what differs.
inline std::string compare_with_host(const char *pattern, const char *text, size_t len) {
    rx_error err;
    rx_regex *re = rx_compile(pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_BACKTRACKING, &err);
    const bool parses = rx_nfa_compile_ok(pattern, nullptr, 0) == 0;
    if (re == nullptr) return parses || err.code != RX_ERR_SYNTAX ? "compile refused a pattern the matcher parses" : "";
    if (!parses) {
        rx_regex_free(re);
        return "compiled a pattern the matcher refuses";
    }
    bool gave_up = false;
    const std::vector<Found> host = host_listing(pattern, text, len, &gave_up);
    const IterListing got = iterator_listing(re, text, len);
    rx_regex_free(re);
    const std::string counts = " (host: " + std::to_string(host.size()) + " matches, gave up " +
                               std::to_string(gave_up) + "; iterator: " + std::to_string(got.matches.size()) +
                               ", code " + std::to_string(got.code) + ")";
    // The host lists a cut match as it came back and goes on; the iterator
    // stops before it.
    const bool same_end = got.code == RX_OK           ? !gave_up && host.size() == got.matches.size()
                          : got.code == RX_ERR_BUDGET ? gave_up && host.size() == got.matches.size()
                          : got.code == RX_ERR_MATCH_CUT ? host.size() > got.matches.size()
                                                         : false;
    if (!same_end) return "the listings end otherwise" + counts;
    for (size_t i = 0; i < got.matches.size(); ++i) {
        const auto &[m, groups] = got.matches[i];
        if (m.start != host[i].start || m.end != host[i].end || !same_groups(host[i].caps, groups.data()))
            return "match #" + std::to_string(i) + " differs";
    }
    return "";
}

}  // namespace compiled

#endif  // RX_TESTS_COMPILED_LISTING_H
