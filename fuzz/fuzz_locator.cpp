// System engine, enumeration: rx_match_all_caps and rx_match_all against the
// reference loop of tests/support/engine_oracle.h (one regexec per match over the whole
// text from the search position), on a fresh compile for every search: where
// the C library's answers depend on its earlier searches on one compile,
// the fresh compile's answer is the library's.
//
// Input: the pattern up to the first NUL, then the text up to the next NUL
// (both read as C strings by the enumerations), the pattern cut to 1 KiB and
// the text to 4 KiB. Both are handed over in blocks of exactly their size.
//
// Checked, on three entry points (rx_match_all_caps with a capture array, the same
// with caps_out null, rx_match_all; the first again with the one-pass
// group placement off, so that the engine places every group): the library refuses exactly when the
// reference loop does; otherwise it lists the same matches in the same order, each
// with the same start and end and, with the capture array, the same offsets
// and set flag in every slot (unset slots zero); every match text is the
// bytes of its match; outputs are all null / 0 after a refusal or without a
// match.
//
// Left out: the shapes on which the C library never finishes placing groups
// (the engine guards let them through, so the reference loop itself would hang):
// a repeat other than '?' over a part that can match the empty string in two
// ways or more, or that holds such a part ('(()|a|)*' on "a"; counts of them
// also compile in exponential time, '(()+|){41}'); and '+' or '{m,}' over a
// part that can match the empty string and holds '^', '\<' or '\`' ('(|^a)+'
// on "ba"). The same rule keeps tests/test_locator_differential.cpp's corpora away.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_hang_shapes.h"
#include "engine_oracle.h"
#include "locator_listing.h"
#include "fuzz_common.h"
#include "rx_test_hooks.h"

namespace {

constexpr size_t kMaxPatternBytes = 1024;
constexpr size_t kMaxTextBytes = 4096;
const std::string kTooCostly = "pattern too costly for the system engine to search in this text";


using listing::Got;
using listing::Entry;
using listing::entry_name;

// One enumeration, its output rules checked.
Got run_library(Entry r, const fz::HeapBytes &pattern, const fz::HeapBytes &text, const std::string &where) {
    Got got = listing::run_library(r, pattern.get(), text.get(), text.size());
    FZ_CHECK(got.broken.empty(), "%s: %s (rc %d); %s", entry_name(r), got.broken.c_str(), got.rc, where.c_str());
    return got;
}

void compare(Entry entry, const oracle::Listing &want, const Got &got, bool with_groups, const std::string &where) {
    const char *name = entry_name(entry);
    // A text on which the locator would pass its work allowance is given up
    // with its own message; the reference loop has no such bound to compare with.
    if (got.rc == -1 && want.rc == 0 && got.error == kTooCostly) return;
    FZ_CHECK((want.rc == -1) == (got.rc == -1), "%s: rc %d, the reference loop %d; %s", name, got.rc, want.rc,
             where.c_str());
    if (want.rc == -1) return;
    const size_t n = std::min(want.matches.size(), got.matches.size());
    for (size_t i = 0; i < n; ++i) {
        const oracle::Match &w = want.matches[i], &g = got.matches[i];
        FZ_CHECK(w.start == g.start && w.end == g.end, "%s: match #%zu at %zu..%zu, the reference loop %zu..%zu; %s", name,
                 i, g.start, g.end, w.start, w.end, where.c_str());
        if (!with_groups) continue;
        for (int k = 0; k <= 16; ++k)
            FZ_CHECK(w.caps.set[k] == g.caps.set[k] && w.caps.start[k] == g.caps.start[k] &&
                         w.caps.end[k] == g.caps.end[k],
                     "%s: match #%zu group %d: set %d at %llu..%llu, the reference loop set %d at %llu..%llu; %s", name, i, k,
                     g.caps.set[k], (unsigned long long)g.caps.start[k], (unsigned long long)g.caps.end[k],
                     w.caps.set[k], (unsigned long long)w.caps.start[k], (unsigned long long)w.caps.end[k],
                     where.c_str());
    }
    FZ_CHECK(want.matches.size() == got.matches.size(), "%s: %zu matches, the reference loop %zu; %s", name,
             got.matches.size(), want.matches.size(), where.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto parts = fz::split_at_nul(data, size, 3);
    std::string pattern_bytes = parts[0].substr(0, kMaxPatternBytes);
    std::string text_bytes = parts.size() > 1 ? parts[1].substr(0, kMaxTextBytes) : std::string();
    const fz::HeapBytes pattern(pattern_bytes, true);
    const fz::HeapBytes text(text_bytes, true);
    if (oracle::never_finishes(pattern.get())) return 0;
    const std::string where = "pattern '" + fz::shown(pattern_bytes, 200) + "' on text '" +
                              fz::shown(text_bytes, 200) + "' (" + std::to_string(text_bytes.size()) + " bytes)";

    const oracle::Listing with_groups = oracle::list_matches(pattern_bytes, text_bytes, true, true);
    const oracle::Listing whole = oracle::list_matches(pattern_bytes, text_bytes, false, true);
    FZ_CHECK(with_groups.rc != -2 && whole.rc != -2, "the reference loop ran out of memory translating; %s", where.c_str());
    FZ_CHECK(with_groups.rc == whole.rc, "the reference loop refuses with groups %d, without %d; %s", with_groups.rc,
             whole.rc, where.c_str());

    compare(Entry::caps, with_groups, run_library(Entry::caps, pattern, text, where), true, where);
    compare(Entry::caps_skipped, whole, run_library(Entry::caps_skipped, pattern, text, where), false, where);
    compare(Entry::plain, whole, run_library(Entry::plain, pattern, text, where), false, where);
    // The locator lowered so that these short texts reach what long ones do:
    // the forward search's allowance, far above them, lowered so that the
    // backward pass takes over at once or midway; and the DFAs left for the
    // simulation of their node sets from the first byte, on the forward scan
    // and with the backward pass at once; and state tables of one state, or
    // a few, that empty the locator's cache at nearly every step; and matches
    // listed one or two per batch, so that batch edges fall between them;
    // and the forward DFA with every step through its table.
    for (const listing::LoweredLocator &r :
         {listing::LoweredLocator{1, 0, false}, listing::LoweredLocator{24, 0, false}, listing::LoweredLocator{0, 0, true},
          listing::LoweredLocator{1, 0, true}, listing::LoweredLocator{0, 0, false, 1}, listing::LoweredLocator{1, 0, false, 1},
          listing::LoweredLocator{1, 4, false, 512}, listing::LoweredLocator{0, 0, false, 0, 1},
          listing::LoweredLocator{1, 0, false, 0, 2}, listing::LoweredLocator{1, 4, false, 0, 0, true}}) {
        listing::set_lowered_locator(r);
        const std::string lowered = where + listing::lowered_locator_name(r);
        compare(Entry::caps, with_groups, run_library(Entry::caps, pattern, text, lowered), true, lowered);
        compare(Entry::plain, whole, run_library(Entry::plain, pattern, text, lowered), false, lowered);
    }
    listing::set_lowered_locator({});
    // The text measured sixteen bytes at a time, where it is measured in the
    // pass that notes the places of the prefilter's first byte.
    rx::loc::set_thread_measure_vectors(16);
    const std::string narrow = where + " (measured with SSE2)";
    compare(Entry::caps, with_groups, run_library(Entry::caps, pattern, text, narrow), true, narrow);
    rx::loc::set_thread_measure_vectors(0);
    // A one-pass pattern's groups are placed by the one-pass walk, and those
    // of a pattern whose groups lie at fixed distances from the match's ends
    // by the split; with both off the engine places them, and the answer is
    // the same.
    rx::set_thread_onepass(false);
    rx::set_thread_split(false);
    const std::string engine_placed = where + " (one-pass walk and split off)";
    compare(Entry::caps, with_groups, run_library(Entry::caps, pattern, text, engine_placed), true, engine_placed);
    rx::set_thread_split(true);
    rx::set_thread_onepass(true);
    // Widened anchors of a pattern whose answers depend on the compile's
    // history: found on one compile and placed on another, or every question
    // on a fresh compile; the answer is the same.
    rx::set_thread_two_compiles(false);
    const std::string fresh_each = where + " (a fresh compile per question)";
    compare(Entry::caps, with_groups, run_library(Entry::caps, pattern, text, fresh_each), true, fresh_each);
    rx::set_thread_two_compiles(true);
    return 0;
}
