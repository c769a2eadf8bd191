// System-engine matcher, locator: a linear-time finder of where the C
// library's engine will match, so that the engine is only asked where a
// match is known to start and only over the text that match can cover.
//
// The translated pattern is read the way the C library's compiler reads it
// (rx_match_posix_ere.cpp), made into an automaton whose byte sets are the
// engine's own (rx_match_posix_locator_build.cpp), and run as two lazily
// built DFAs that keep what they learn in one cache per text
// (rx_match_posix_locator_cache.h, rx_match_posix_locator_scan.h): one
// backward pass over the text gives every position at which a match
// starts, and, at checkpoints, the live states (the automaton states that
// can still reach a match); a forward scan from a start then finds the end
// of the longest match without reading past it. Where every match begins
// with a few bytes that are quick to look for (the prefilter), the starts
// are first looked for forwards, from where those bytes are, and the
// backward pass runs only if that stops paying.
//
// Internal to the library; every function catches its own allocation
// failures and reports them as values.
#ifndef RX_MATCH_POSIX_LOCATOR_H
#define RX_MATCH_POSIX_LOCATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rx_common_internal.h"
#include "rx_match_posix_ere.h"
#include "rx_prefilter_hits.h"

namespace rx {
namespace loc {

struct Automaton;
struct AutomatonDeleter {
    void operator()(Automaton *a) const noexcept;
};
using AutomatonPtr = std::unique_ptr<Automaton, AutomatonDeleter>;

// Builds the locator's automaton from a tree. ok with *out set; unsupported
// when it would pass the size the locator handles.
ReadResult build_automaton(const Tree &tree, AutomatonPtr *out);

// True when the locator's matches are exactly the engine's; false when it
// had to widen some anchors (those in the copies that the engine makes of a
// repeated part lose their context there), so that it finds a superset.
bool automaton_exact(const Automaton &a);
// True when the pattern is ambiguous in where its parts may match: it has
// an alternation, a word boundary or a repeat with a range of counts. The
// engine then prunes its candidates before it places groups, and a failed
// placement does not end its search.
bool automaton_ambiguous(const Automaton &a);
// True when, for a pattern without groups, the locator's match is the
// engine's own even where the pattern has anchors: it is exact (no anchor
// stands in a part the engine copies, so each is decided by its byte
// context alone, word anchors as line and text ones) and every match
// consumes a byte. The engine may report an empty match at another place
// than its start ('c*\B' is one pattern where it does), which the locator
// does not model.
bool automaton_answers_alone(const Automaton &a);

// One text searched from successive positions.
struct Scan;
struct ScanDeleter {
    void operator()(Scan *s) const noexcept;
};
using ScanPtr = std::unique_ptr<Scan, ScanDeleter>;

// Gets a text ready to search: where every match begins with a few bytes
// that can be looked for quickly (the pattern's prefilter), starts are found
// forwards from where the prefilter finds them; otherwise, or once that costs more than
// it saves, text[0, len) is read once backwards. Either way the answers of
// scan_find are the same. 0 with *out set, -1 out of memory, -2 when
// building its states would pass the work allowed for a text this long.
// `hits` (may be null) are the places measure_text noted in this text.
int scan_begin(const Automaton &a, const char *text, size_t len, ScanPtr *out, const PrefilterHits *hits = nullptr);
// The length of the NUL-terminated `text`, measured in the pass that notes
// in *hits where the automaton's prefilter begins (see PrefilterHits).
size_t measure_text(const Automaton &a, const char *text, PrefilterHits *hits);
// The leftmost start at or after pos of a match, with the end of the
// longest match from there. 1 found, 0 none, -1 out of memory, -2 over the
// work allowed.
int scan_find(Scan &scan, size_t pos, size_t *start, size_t *end);
// The matches that successive scan_finds give, each from where the one
// before it leaves the listing (its end, or one past an empty match), the
// first from pos: up to cap spans in out, their number in *n. Listing many
// matches, a caller pays the trip into the locator once per batch instead
// of once per match. 1 when out is full (more may follow), 0 when no match
// follows the last one, -1 out of memory or -2 over the work allowed, met
// after the *n spans, which hold.
int scan_find_batch(Scan &scan, size_t pos, MatchSpan *out, size_t cap, size_t *n);

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_LOCATOR_H
