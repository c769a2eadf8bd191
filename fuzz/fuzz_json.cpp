// The JSON queries: rx_test, rx_replace_preview and rx_validate, beside the
// layers under them (rx_match_all_caps, rx_replace_all, both compile checks).
//
// Input: pattern, text and replacement, separated by NUL bytes (missing
// pieces are empty).
//
// Checked: every document is well-formed JSON (read back with a JSON
// library; as it stands whenever it is valid UTF-8) and is exactly the
// document that the documented format gives for what the lower layers
// return: the test report lists the matches of rx_match_all_caps with their
// groups, each match and group inside the text and quoted by the documented
// rules; the preview holds the text with every match replaced and the same
// count as the report; validation gives the verdict and message of both
// compile checks. Refusals carry their exact messages, and a failing query
// leaves the thread's previous document untouched.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Size of the three message buffers, and so also the cut applied to the expected verdict: at most
// 255 characters and a terminating NUL.
constexpr size_t kCheckSize = 256;

// One search result copied out of the library's allocations. The vectors run in parallel, entry i
// of each describing match i. All stay empty when rc is nonzero or nothing matched, and caps also
// stays empty when captures were not asked for.
struct Listing {
    int rc = 0;
    std::vector<int> starts, ends;
    std::vector<std::string> texts;
    std::vector<rx_caps> caps;
};

Listing list_matches(const char *pattern, const char *text, bool with_caps) {
    Listing out;
    // Every output starts as a bogus non-null pointer or -1, so a call that returns without
    // resetting its outputs is caught by the check below instead of passing by luck.
    int *starts = reinterpret_cast<int *>(1), *ends = reinterpret_cast<int *>(1), count = -1;
    char **texts = reinterpret_cast<char **>(1);
    rx_caps *caps = reinterpret_cast<rx_caps *>(1);
    out.rc = with_caps ? rx_match_all_caps(pattern, text, &starts, &ends, &texts, &count, &caps)
                       : rx_match_all(pattern, text, &starts, &ends, &texts, &count);
    // The variant without captures never receives this pointer. Clearing the bogus value lets the
    // null check and the final free treat both variants alike.
    if (!with_caps) caps = nullptr;
    // Success with zero matches follows the same rule as failure: null outputs and a zero count,
    // which leaves nothing to free on this path.
    if (out.rc != 0 || count == 0) {
        FZ_CHECK(starts == nullptr && ends == nullptr && texts == nullptr && caps == nullptr && count == 0,
                 "outputs not reset (result %d, count %d)", out.rc, count);
        return out;
    }
    FZ_CHECK(count > 0 && starts && ends && texts && (!with_caps || caps), "outputs of %d matches", count);
    for (int i = 0; i < count; ++i) {
        out.starts.push_back(starts[i]);
        out.ends.push_back(ends[i]);
        out.texts.emplace_back(texts[i]);
        if (with_caps) out.caps.push_back(caps[i]);
        // Each text is an allocation of its own and is released once copied. The array that holds
        // the pointers must outlive the loop.
        rx_buf_free(texts[i]);
    }
    rx_buf_free(starts);
    rx_buf_free(ends);
    rx_buf_free(texts);
    rx_buf_free(caps);
    return out;
}

// The test report that the documented format gives for a listing.
std::string expected_report(const std::string &text, const Listing &l) {
    // Rebuilds the report byte by byte. For text "abc" and pattern "(b)" it gives
    // {"matches":[{"start":1,"end":2,"text":"b","groups":[{"index":1,"start":1,"end":2,"text":"b"}]}]}.
    // The listing must come from a search with captures, since caps[i] is read for each match, and
    // its offsets must already have passed check_listing, because substr throws on a start past
    // the end.
    std::string doc = "{\"matches\":[";
    for (size_t i = 0; i < l.starts.size(); ++i) {
        if (i > 0) doc += ',';
        const size_t s = size_t(l.starts[i]), e = size_t(l.ends[i]);
        doc += "{\"start\":" + std::to_string(s) + ",\"end\":" + std::to_string(e) +
               ",\"text\":" + fz::quote(text.substr(s, e - s)) + ",\"groups\":[";
        // The comma cannot depend on the group number, because unset groups are left out: with
        // group 1 unset and group 2 set, group 2 opens the list.
        bool first = true;
        for (int g = 1; g <= 16; ++g) {
            const rx_caps &c = l.caps[i];
            if (!c.set[g]) continue;
            if (!first) doc += ',';
            first = false;
            // The offsets are unsigned, so an end before the start would wrap to a huge length;
            // that case is quoted as empty text.
            std::string group_text = c.end[g] < c.start[g] ? "" : text.substr(c.start[g], c.end[g] - c.start[g]);
            doc += "{\"index\":" + std::to_string(g) + ",\"start\":" + std::to_string(c.start[g]) +
                   ",\"end\":" + std::to_string(c.end[g]) + ",\"text\":" + fz::quote(group_text) + "}";
        }
        doc += "]}";
    }
    return doc + "]}";
}

// Matches in text order, without overlap, inside the text, with their bytes;
// groups inside the text (and inside their match).
void check_listing(const std::string &text, const Listing &l, const char *pattern) {
    size_t prev_end = 0;
    for (size_t i = 0; i < l.starts.size(); ++i) {
        // Has to come first: the casts to size_t and the substr calls below rely on offsets that
        // are not negative, in order and within the text.
        FZ_CHECK(l.starts[i] >= 0 && l.starts[i] <= l.ends[i] && size_t(l.ends[i]) <= text.size(),
                 "match %zu at %d..%d in %zu bytes", i, l.starts[i], l.ends[i], text.size());
        const size_t s = size_t(l.starts[i]), e = size_t(l.ends[i]);
        // A match may begin exactly where the previous one ended, so 0..2 followed by 2..4 passes
        // while 0..2 followed by 1..3 fails.
        FZ_CHECK(i == 0 || s >= prev_end, "match %zu at %zu overlaps the one ending at %zu", i, s, prev_end);
        // Rejects an empty match that repeats an empty one at the same place, such as 2..2 after
        // 2..2. An empty match right after a non-empty one, 2..2 after 0..2, is accepted because
        // the previous start differs.
        FZ_CHECK(i == 0 || !(s == e && s == size_t(l.starts[i - 1]) && s == prev_end), "empty match %zu twice", i);
        FZ_CHECK(l.texts[i] == text.substr(s, e - s) || fz::has_nul(text.substr(s, e - s)),
                 "match %zu text differs", i);
        prev_end = e;
        if (l.caps.empty()) continue;
        for (int g = 0; g <= 16; ++g) {
            const rx_caps &c = l.caps[i];
            // Slot 0 must stay unset, since the whole match is already given by its start and end.
            // For the other slots an unset flag just means there are no offsets to check.
            if (g == 0 || !c.set[g]) {
                FZ_CHECK(c.set[g] == 0, "slot %d of match %zu", g, i);
                continue;
            }
            FZ_CHECK(s <= c.start[g] && c.start[g] <= c.end[g] && c.end[g] <= e,
                     "group %d at %llu..%llu outside match %zu..%zu", g, (unsigned long long)c.start[g],
                     (unsigned long long)c.end[g], s, e);
        }
    }
    if (pattern[0] == '^') FZ_CHECK(l.starts.size() <= 1, "%zu matches of an anchored pattern", l.starts.size());
}

// The report read back with a JSON library: the same matches and groups.
void check_report_document(const std::string &doc, const std::string &text, const Listing &l) {
    const fz::ojson d = fz::read_document(doc);
    // The size test rules out extra members beside "matches"; the same is done for the four
    // members of each match below.
    FZ_CHECK(d.is_object() && d.size() == 1, "report is not {\"matches\":...}");
    const fz::ojson &matches = fz::member(d, "matches");
    FZ_CHECK(matches.is_array() && matches.size() == l.starts.size(), "%zu matches listed, %zu found",
             matches.size(), l.starts.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        const fz::ojson &m = matches[i];
        FZ_CHECK(m.is_object() && m.size() == 4, "match %zu has %zu members", i, m.size());
        const uint64_t s = fz::member(m, "start").get<uint64_t>(), e = fz::member(m, "end").get<uint64_t>();
        // Checked before the substr below, which would throw on a start beyond the text.
        FZ_CHECK(s <= e && e <= text.size(), "listed match %zu at %llu..%llu", i, (unsigned long long)s,
                 (unsigned long long)e);
        // The JSON library returns UTF-8 while the text is raw bytes, so the expected slice is
        // converted as Latin-1 before the comparison.
        FZ_CHECK(fz::member(m, "text").get<std::string>() == fz::latin1_to_utf8(text.substr(s, e - s)),
                 "listed text of match %zu", i);
        const fz::ojson &groups = fz::member(m, "groups");
        FZ_CHECK(groups.is_array(), "groups of match %zu", i);
        // Starting from 0 and requiring a strict rise makes 1 the lowest index and forbids
        // repeats. Gaps are fine: groups 1 and 3 pass, 3 and then 1 do not.
        int last = 0;
        for (const fz::ojson &g : groups) {
            const int index = fz::member(g, "index").get<int>();
            const uint64_t gs = fz::member(g, "start").get<uint64_t>(), ge = fz::member(g, "end").get<uint64_t>();
            FZ_CHECK(index > last && index <= 16, "group %d after %d", index, last);
            FZ_CHECK(gs <= ge && ge <= text.size(), "group %d at %llu..%llu outside the text", index,
                     (unsigned long long)gs, (unsigned long long)ge);
            FZ_CHECK(fz::member(g, "text").get<std::string>() == fz::latin1_to_utf8(text.substr(gs, ge - gs)),
                     "text of group %d", index);
            last = index;
        }
    }
}

// Copies the gap before each match, then the replacement verbatim, and finally the tail. With
// "a1b2", matches 1..2 and 3..4 and "#", it adds "a#", then "b#", then an empty tail, giving
// "a#b#". An empty match inserts without removing anything. Matches must be ordered and must not
// overlap, or the gap length would wrap.
std::string replaced(const std::string &text, const Listing &l, const std::string &with) {
    std::string out;
    size_t at = 0;
    for (size_t i = 0; i < l.starts.size(); ++i) {
        out += text.substr(at, size_t(l.starts[i]) - at) + with;
        at = size_t(l.ends[i]);
    }
    return out + text.substr(at);
}

// The queries return a pointer into a buffer that the thread reuses, so each document is copied
// before the next query. A null result becomes an empty string, which is why callers that must
// tell failure apart also keep the pointer.
std::string copy_or_empty(const char *doc) { return doc != nullptr ? std::string(doc) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The last piece takes all remaining bytes, later NULs included. Asking for four keeps the
    // first three free of NULs, and the fourth is not used.
    auto parts = fz::split_at_nul(data, size, 4);
    // Pads short input with empty pieces, so the three indexes below are valid even for empty
    // data.
    parts.resize(4);
    const fz::HeapBytes pattern_bytes(parts[0], true), text_bytes(parts[1], true), with_bytes(parts[2], true);
    const char *pattern = pattern_bytes.get(), *text = text_bytes.get(), *with = with_bytes.get();
    const std::string &t = parts[1];

    char engine_msg[kCheckSize], nfa_msg[kCheckSize], verdict_msg[kCheckSize];
    const int engine_ok = rx_engine_compile_ok(pattern, engine_msg, sizeof engine_msg);
    const int nfa_ok = rx_nfa_compile_ok(pattern, nfa_msg, sizeof nfa_msg);
    const int valid = rx_validate_pattern(pattern, verdict_msg, sizeof verdict_msg);

    // Validation: both checks, the engine's message first.
    std::string want_verdict;
    // The engine's refusal hides any message of the second check; nfa_msg counts only when the
    // engine accepts the pattern.
    if (engine_ok != 0) {
        want_verdict = engine_msg;
    } else if (nfa_ok != 0) {
        want_verdict = std::string("NFA reject (engine ok): ") + nfa_msg;
        // The prefix takes 24 characters, so a message of 255 would make 279; the expected text is
        // cut to the 255 that fit in verdict_msg.
        if (want_verdict.size() > kCheckSize - 1) want_verdict.resize(kCheckSize - 1);
    }
    FZ_CHECK((valid == 0) == (engine_ok == 0 && nfa_ok == 0) && want_verdict == verdict_msg,
             "verdict %d '%s', checks %d '%s' and %d '%s'", valid, verdict_msg, engine_ok, engine_msg, nfa_ok,
             nfa_msg);
    const std::string validated = copy_or_empty(rx_validate(pattern));
    FZ_CHECK(validated == (valid == 0 ? std::string("{\"ok\":true}")
                                      : "{\"ok\":false,\"error\":" + fz::quote(verdict_msg) + "}"),
             "validation document %s", fz::shown(validated, 300).c_str());
    // A refused pattern is a normal answer of validation, reported in its document, so the error
    // slot has to be empty in both cases.
    FZ_CHECK(fz::last_error().empty(), "validation left '%s'", rx_last_error());
    const fz::ojson vd = fz::read_document(validated);
    FZ_CHECK(fz::member(vd, "ok").is_boolean(), "ok is not a boolean");

    // The test report against the listing under it.
    const char *report_ptr = rx_test(pattern, text);
    const std::string report = copy_or_empty(report_ptr);
    // Saved before the listings run, as later library calls may change the slot.
    const std::string report_err = fz::last_error();
    const Listing listed = list_matches(pattern, text, true);
    const Listing plain = list_matches(pattern, text, false);
    FZ_CHECK(listed.rc == plain.rc && listed.starts == plain.starts && listed.ends == plain.ends &&
                 listed.texts == plain.texts,
             "listing with and without capture sets differs");
    if (engine_ok != 0) {
        FZ_CHECK(report_ptr == nullptr && report_err == std::string("invalid pattern: ") + engine_msg,
                 "refused pattern gave '%s'", report_err.c_str());
        FZ_CHECK(listed.rc == -1, "refused pattern listed");
    } else if (report_ptr == nullptr) {
        // Only the engine failing while it searches can stop a checked pattern.
        FZ_CHECK(report_err == rx_engine_last_error() && listed.rc == -1, "report failed with '%s'",
                 report_err.c_str());
    } else {
        FZ_CHECK(report_err.empty(), "report left '%s'", report_err.c_str());
        FZ_CHECK(listed.rc == 0, "listing failed where the report did not");
        // Comes before the two report checks because both cut slices from the text using these
        // offsets.
        check_listing(t, listed, pattern);
        FZ_CHECK(report == expected_report(t, listed), "report %s", fz::shown(report, 400).c_str());
        check_report_document(report, t, listed);
    }

    // The preview: the text with every match replaced, the report's count.
    const char *before = rx_tls_put_json("{\"earlier\":1}", 13);
    const char *preview_ptr = rx_replace_preview(pattern, text, with);
    const std::string preview = copy_or_empty(preview_ptr);
    const std::string preview_err = fz::last_error();
    char *result = reinterpret_cast<char *>(1);
    int count = -1;
    const int replace_rc = rx_replace_all(pattern, text, with, &result, &count);
    if (replace_rc != 0) {
        FZ_CHECK(result == nullptr && count == 0, "replacement outputs not reset");
    }
    // The preview has to fail exactly when the report fails, and with the same message, so the
    // report's outcome selects the branch.
    if (report_ptr == nullptr) {
        FZ_CHECK(preview_ptr == nullptr && preview_err == report_err, "preview '%s' where report '%s'",
                 preview_err.c_str(), report_err.c_str());
        FZ_CHECK(std::strcmp(before, "{\"earlier\":1}") == 0, "failed preview overwrote the previous result");
        FZ_CHECK(replace_rc == -1, "replacement of a failing pattern");
    } else {
        FZ_CHECK(preview_ptr != nullptr, "preview failed with '%s'", preview_err.c_str());
        const std::string want = replaced(t, listed, parts[2]);
        FZ_CHECK(preview == "{\"result\":" + fz::quote(want) + ",\"count\":" +
                                std::to_string(listed.starts.size()) + "}",
                 "preview %s", fz::shown(preview, 400).c_str());
        const fz::ojson pd = fz::read_document(preview);
        FZ_CHECK(pd.size() == 2 && fz::member(pd, "count").get<size_t>() == listed.starts.size(),
                 "preview count differs from the report's");
        // The expected text is cut at its first NUL because the library handles it as a C string;
        // the comparison with want.c_str() below stops there too.
        FZ_CHECK(fz::member(pd, "result").get<std::string>() == fz::latin1_to_utf8(want.substr(0, want.find('\0'))),
                 "preview result read back");
        FZ_CHECK(replace_rc == 0 && count == int(listed.starts.size()) && std::string(result) == want.c_str(),
                 "replacement %d, count %d", replace_rc, count);
    }
    // On failure the result was already checked to be null, so there is something to release only
    // after success.
    if (replace_rc == 0) rx_buf_free(result);
    return 0;
}
