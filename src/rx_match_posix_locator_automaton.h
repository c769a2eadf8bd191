// System-engine matcher, locator: the automaton that its DFAs are built
// over, and the facts about the pattern worked out once when it is made.
//
// The tree becomes a Thompson automaton (byte-set, split, pass, anchor and
// match nodes; counted repeats as copies). An anchor is decided at a
// position from the byte context on each side of it: the text's edge, a
// line feed, a word byte or another byte. Built in
// rx_match_posix_locator_build.cpp; read by the DFAs' steps
// (rx_match_posix_locator_step.cpp), the prefilter and the scan.
//
// Internal to the locator.
#ifndef RX_MATCH_POSIX_LOCATOR_AUTOMATON_H
#define RX_MATCH_POSIX_LOCATOR_AUTOMATON_H

#include "rx_match_posix_locator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rx {
namespace loc {

enum Op : uint8_t { kBytes, kSplit, kPass, kAnchor, kMatch };

struct Node {
    Op op;
    Anchor anchor;
    uint32_t set;
    int32_t out, out1;
};

// The byte context on one side of a position: what an anchor looks at.
enum Context : uint8_t { kEdge, kNewline, kWord, kOther };

inline bool is_word_byte(unsigned b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}
inline Context context_of_byte(unsigned b) { return b == '\n' ? kNewline : is_word_byte(b) ? kWord : kOther; }

// The prefilter is worked out for this many positions, each position's
// bytes as at most this many ranges (what one SSE2 pass tests cheaply).
constexpr int kPrefilterPositions = 8;
constexpr int kPrefilterRanges = 4;

// The prefilter's bytes: text[p + i] is in sets[i] for every i below
// positions, for every match starting at p (anchors taken as holding, so
// this is a superset). positions 0: no prefilter (a match may be empty, or
// the bytes are too many or too scattered).
struct PrefilterBytes {
    int positions = 0;
    int ranges[kPrefilterPositions] = {};
    // A byte b is in position i's set when (uint8_t)(b - lo) <= span for one
    // of its ranges.
    uint8_t lo[kPrefilterPositions][kPrefilterRanges] = {};
    uint8_t span[kPrefilterPositions][kPrefilterRanges] = {};
    ByteSet sets[kPrefilterPositions];
    // Position i is two bytes bit 5 apart (a letter in either case), tested
    // as one byte with bit 5 set.
    bool case_pair[kPrefilterPositions] = {};
    // The order the positions are best tested in: fewest bytes first, and
    // among equals the first position, the last, then those between (a
    // common first byte is seldom followed at the right distance by the
    // last). The lead is order[0], with lead_bytes bytes.
    int order[kPrefilterPositions] = {};
    int lead_bytes = 0;
};

struct Automaton {
    std::vector<Node> nodes;
    int32_t entry = 0;
    int32_t match = 0;
    std::vector<ByteSet> sets;
    uint8_t byte_class[256];
    uint32_t classes = 0;            // byte classes; class `classes` is the text's edge
    std::vector<uint8_t> class_byte;  // a member of each class
    // The byte context each byte stands for, and each class (the edge class
    // last): contexts no anchor of the pattern tells apart are merged, so
    // that the DFAs have fewer states.
    uint8_t byte_context[256];
    bool one_context = true;  // no anchor tells bytes apart: every byte's context is the same
    std::vector<uint8_t> class_context;
    bool needs_consumed = false;  // a '^' without REG_NEWLINE
    // Predecessors of each node: through a split, pass or anchor node, and
    // through a byte node (whose out is the node).
    std::vector<uint32_t> pass_first, pass_from;
    std::vector<uint32_t> byte_first, byte_from;
    bool exact = true;
    bool ambiguous = false;
    bool can_be_empty = false;  // a match may consume nothing (anchors taken as holding)
    // Bytes that the pattern never consumes (byte 0 aside, which no text
    // holds), and a run of literal bytes that every match holds: where both
    // exist, a match lies inside a run of other bytes that holds that
    // literal, and the backward pass reads only those runs.
    uint8_t separator[256] = {};
    std::string required;
    PrefilterBytes prefilter;
    // Every match is the prefilter's bytes and no more: the pattern is a run
    // of byte sets ('error', '(?i)zqx', '[0-9][0-9]') that the prefilter
    // holds whole, so each place it finds is the leftmost match there.
    bool prefilter_is_match = false;
    // The empty match holds at every position (no anchor, and the match node
    // is reached without a byte): a search from p finds its match at p.
    bool empty_everywhere = false;
};

// The ranges of consecutive members of a set; false when there are more
// than kPrefilterRanges.
bool set_ranges(const ByteSet &set, uint8_t *lo, uint8_t *span, int *count);

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_LOCATOR_AUTOMATON_H
