// System-engine matcher, one-pass group placement: for a pattern on which,
// at every byte, at most one way through the pattern goes on (a one-pass
// pattern), the path that reads a match is unique, so every semantics of
// groups, the engine's leftmost-longest included, places them alike. Given
// the span of a match from the locator, one walk over its bytes through
// the one-pass automaton sets every group, where the engine would cost a
// search per match.
//
// Built from the tree the locator's reader makes of the translated pattern
// (rx_match_posix_ere.cpp). Kept to the shapes whose groups the engine is
// known to place as the path does: no anchors, no repeat whose body can
// match the empty string, no part that matches the empty string in two
// ways, no group inside a repeat of more than one copy (the engine keeps
// the last copy's groups by rules of its own), few enough positions.
// Anything else has no one-pass automaton; the split placement below takes
// some of it, and the engine places the rest.
//
// Internal to the library; allocation failures are reported as values.
#ifndef RX_MATCH_POSIX_ONEPASS_H
#define RX_MATCH_POSIX_ONEPASS_H

#include <regex.h>

#include <cstddef>
#include <memory>

#include "rx_match_posix_locator.h"

namespace rx {
namespace onepass {

struct OnePass;
struct OnePassDeleter {
    void operator()(OnePass *p) const noexcept;
};
using OnePassPtr = std::unique_ptr<OnePass, OnePassDeleter>;

enum class BuildResult { built, not_one_pass, out_of_memory };

// The one-pass automaton of `tree`, whose engine groups number `groups`
// (the compile's re_nsub). built with *out set; not_one_pass when the
// pattern is not one of the shapes above.
BuildResult build(const loc::Tree &tree, size_t groups, OnePassPtr *out);

// Places the groups of the match text[s, e): m[0] is the match, m[1] to
// m[nmatch - 1] the engine's groups (-1 where unset). False where the walk
// does not read the span as a match, which a span of the locator's never
// is; the caller then asks the engine.
bool place(const OnePass &p, const char *text, size_t s, size_t e, size_t nmatch, regmatch_t *m);

// Whether the calling thread's searches place groups by the one-pass walk
// where they can (on by default); tests turn it off to compare it with the engine's placement.
bool thread_enabled();

// ---- Split placement ----------------------------------------------------------

// For a pattern that is not one-pass but whose groups each begin and end a
// fixed number of bytes from the match's start or from its end: every
// group stands in a sequence of parts outside any repeat or alternation,
// with at most one part of varying width between the group's bounds and
// each end of the match ('(w1|...|w500)', where group 1 is the whole match;
// '(.{0,300}) .{12}', where it ends 13 bytes before the match's end). The
// match then splits into its parts in one way only, so every semantics of
// groups, the engine's leftmost-longest included, places them alike, and
// the span of the match alone places them. Kept, as the one-pass walk, to
// patterns without anchors.
struct Split;
struct SplitDeleter {
    void operator()(Split *p) const noexcept;
};
using SplitPtr = std::unique_ptr<Split, SplitDeleter>;

// The split of `tree`, whose engine groups number `groups`. built with
// *out set; not_one_pass when some group's bounds are not fixed distances
// from the match's ends.
BuildResult build_split(const loc::Tree &tree, size_t groups, SplitPtr *out);

// Places the groups of the match [s, e) as place() does. False where the
// match is too short for the fixed parts, which a span of the locator's
// never is; the caller then asks the engine.
bool place_split(const Split &p, size_t s, size_t e, size_t nmatch, regmatch_t *m);

// Whether the calling thread's searches place groups by the split where
// they can (on by default); tests turn it off to compare it with the engine's placement.
bool split_thread_enabled();

}  // namespace onepass
}  // namespace rx

#endif  // RX_MATCH_POSIX_ONEPASS_H
