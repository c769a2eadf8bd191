// System-engine matcher, the pattern's tree: the translated POSIX extended
// text read once, the way the C library's compiler reads it
// (rx_match_posix_ere.cpp). The locator builds its automaton from it, and
// the cost model (rx_match_posix_cost_*.cpp) walks it in the order of the
// text, through list_in_text_order, instead of reading the text again.
//
// Internal to the library; the reader catches its own allocation failures
// and reports them as values.
#ifndef RX_MATCH_POSIX_ERE_H
#define RX_MATCH_POSIX_ERE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rx {
namespace loc {

// Conditions of the system engine's anchors at a position between two bytes.
enum class Anchor : uint8_t {
    line_start_nl,  // '^' with REG_NEWLINE: text start or after a line feed
    line_end_nl,    // '$' with REG_NEWLINE: text end or before a line feed
    text_start,     // '\`'
    text_end,       // '\''
    // '^' and '$' without REG_NEWLINE: the text's ends, and also a line feed
    // that the match itself consumes (the system engine's automaton treats
    // every consumed line feed as a line boundary; the match's own ends see
    // the real context).
    line_start,
    line_end,
    word_start,     // '\<'
    word_end,       // '\>'
    word_boundary,  // '\b'
    not_word_boundary,  // '\B'
};

struct ByteSet {
    uint64_t bits[4] = {0, 0, 0, 0};
    bool has(unsigned b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
    void add(unsigned b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    bool operator==(const ByteSet &o) const {
        return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2] && bits[3] == o.bits[3];
    }
};

// Byte classes: the coarsest split of the 256 bytes that each set given
// takes whole (every byte of a class in it, or none), found by splitting the
// parts 256 bits at a time: a pattern has few sets and few classes, and a
// compile is paid on every call. The classes are numbered in the order of
// their first byte, so that the numbering depends on the split alone.
class ByteClassSplit {
  public:
    // From `count` disjoint parts that cover the bytes (one: all of them).
    ByteClassSplit(const ByteSet *parts, unsigned count);
    ByteClassSplit();
    void split_by(const ByteSet &set);
    // Each byte's class, each class's first byte; the number of classes.
    unsigned finish(uint8_t byte_class[256], uint8_t first_byte[256]) const;

  private:
    uint64_t part_[256][4];  // disjoint and never empty: at most 256
    unsigned count_ = 0;
};

constexpr uint32_t kNoNode = ~uint32_t{0};

// Patterns up to this many bytes get room for all their parts up front, in
// one block each, not grown a part at a time: most patterns are short, and
// a compile is paid on every call.
constexpr size_t kRoomForShortPatterns = 64;

// The pattern as the system engine's parser reads it.
struct Tree {
    enum class Kind : uint8_t { empty, bytes, anchor, concat, alternation, repeat };
    struct Node {
        Kind kind = Kind::empty;
        Anchor anchor = Anchor::text_start;
        uint32_t set = 0;            // bytes: index into sets
        uint32_t first = 0, count = 0;  // concat, alternation, repeat: children in kids
        int32_t min = 0, max = 0;    // repeat: max -1 is unbounded
        // Where the node is written: bytes and anchor, the atom's text;
        // repeat and a count of zero, the quantifier's.
        uint32_t at = 0, len = 0;
        // The quantifier as written ('*', '+', '?' or '{'): repeat, and an
        // empty node that stands for a count of zero.
        char quantifier = 0;
        // An empty node that stands for a count of zero: the part it drops
        // (kNoNode otherwise). The automaton ignores it; the cost model does
        // not, as the compiler reads the part before it drops it.
        uint32_t dropped = kNoNode;
        // The groups whose body is exactly this node: `wraps` of them,
        // numbered from `group` on (the system engine's numbering, from 0),
        // outermost first; nested groups around one part open one after
        // the other.
        uint32_t group = 0, wraps = 0;
    };
    std::vector<Node> nodes;
    std::vector<uint32_t> kids;
    std::vector<ByteSet> sets;
    uint32_t root = 0;
    // The node each of the system engine's groups encloses, in its numbering
    // (groups[0] is group 1, counted by its '(' as the system engine counts).
    // Nested groups around one part share its node; the node of a group
    // under a count of zero is in no tree.
    std::vector<uint32_t> groups;
    // Per group: whether its ')' was read (a reading for the cost model
    // closes the groups left open where it stops).
    std::vector<uint8_t> closed;

    // Where a reading for the cost model stopped before the end of the text:
    // at a construct the system engine refuses (engine_error: the rest is
    // left to its own message), at one the library refuses first, or once
    // the tree held the most nodes it was allowed (too_large).
    enum class Stop : uint8_t { none, engine_error, back_reference, double_quantifier, nesting, too_large };
    Stop stop = Stop::none;
    size_t text_len = 0;
};

enum class ReadResult { ok, unsupported, out_of_memory };

// What a reading is for. The locator needs the bytes of every atom, which it
// asks the system engine, and refuses what it does not model. The cost model
// reads any text, as far as the system engine's parser would go, and needs
// no bytes: it reads patterns before they are compiled.
enum class ReadFor : uint8_t { locator, cost };

// Reads the POSIX extended text `ere` under `cflags`. For the locator the
// system engine has already compiled it; unsupported: a construct the
// locator does not model (a back-reference) or a text the system engine's
// parser would not accept. Must run under the C locale, as the system
// engine's compile does. For the cost model, ok or out_of_memory, with
// out->stop telling where the reading stopped; it stops once the tree holds
// more than most_nodes, so that its memory stays bounded whatever the text.
ReadResult read_ere(const char *ere, int cflags, Tree *out, ReadFor use = ReadFor::locator,
                    size_t most_nodes = SIZE_MAX);

// The tree in the order of its text, as the compiler's parser meets it.
struct TreeEvent {
    enum Kind : uint8_t { open, close, bar, atom, anchor, quantifier };
    Kind kind;
    uint32_t node;     // atom, anchor, quantifier: the node; open, close: the group's node
    uint32_t group;    // open, close: the group, from 0
    uint32_t layer;    // open, close: groups around the node inside this one (0: its body is the node's own)
};
// The events of the tree's text in order, one per token (with the closes
// of groups left open at the end). ok or out_of_memory.
ReadResult list_in_text_order(const Tree &tree, std::vector<TreeEvent> *out);

// The counts of an interval, '{' [m] [',' [n]] '}', read token by token as
// the system engine reads them: a backslash escape is one token for the byte
// after it, so '\,' separates and '\0' is the digit 0, while '\1' to '\9'
// and other escapes are no digits. Counts stick at 1000001, beyond any the
// system engine takes. Returns the byte after it, or null when the text is
// not an interval (the system engine then reports the error itself).
const char *read_interval(const char *p, uint64_t *min, uint64_t *max, bool *unbounded);
// The largest count the system engine takes.
constexpr uint64_t kEngineDupMax = 32767;

// The end of one member of a bracket expression at p: '[:', '[.' and '[='
// run to their closing ':]', '.]' and '=]' (null when that never comes),
// anything else is one byte.
const char *bracket_member_end(const char *p);

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_ERE_H
