// System-engine matcher, limits: a cost model of the C library's compile and
// search, read from the translated text.
//
// The C library's engine is fragile against patterns people type: deep group
// nesting and long chains of empty-matchable copies overflow the stack while
// it compiles, back-references recurse without bound while it searches, and
// counted repeats multiply into gigabytes. It runs inside the host's process,
// so before compiling we look at the translated text the way the engine will
// parse it and refuse what it cannot survive (check_engine_limits).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "rx_internal.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Limits of the engine ----------------------------------------------------------
//
// The C library's compiler turns the pattern into a tree, copies the operand of
// every counted repeat ('x{2,4}' becomes 'xx(x(x)?)?', nested to the left), then
// builds one automaton node per leaf and per group edge, alternative, star or
// anchor, and the epsilon closure of every node: the set of nodes it reaches
// without consuming a byte. The closures are kept as sorted arrays (and a second,
// inverted copy when the pattern has groups), so the compile memory is linear in
// the nodes plus the total size of the closures, and the closure of a chain of
// optional copies grows with the chain: 'x{1,n}' has n^2/2 closure entries. The
// closures are computed by a recursion that follows epsilon edges into nodes
// not yet done, so a long chain of empty-matchable nodes is a deep recursion.
// The search builds automaton states (sets of nodes) on demand and, when groups
// are asked for, walks the matched span again state by state; both cost about
// (states) x (nodes active at once) x (closure size of their successors).
//
// Every piece of the pattern is summarised by the quantities below, combined
// exactly the way the compiler combines subtrees, with saturating arithmetic.
// The estimates are upper bounds calibrated against measurements of the
// engine (compile peak, stack depth, search time on 1 MiB texts).

constexpr uint64_t kSaturated = uint64_t{1} << 62;
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b > kSaturated ? kSaturated : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}
uint64_t max2(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t min2(uint64_t a, uint64_t b) { return a < b ? a : b; }

struct Piece {
    uint64_t nodes = 0;     // automaton nodes
    uint64_t consume = 0;   // of which consume a byte
    uint64_t closure = 0;   // total size of the epsilon closures, within the piece
    uint64_t exiting = 0;   // nodes whose closure reaches the end of the piece
    uint64_t entry = 0;     // size of the closure of the piece's entry, within the piece
    uint64_t succ = 0;      // over consuming nodes: closure size of their successor
    uint64_t succ_exit = 0; // consuming nodes whose successor is the end of the piece
    uint64_t min_len = 0, max_len = 0;  // match length bounds (kSaturated: unbounded)
    uint64_t width = 0;     // consuming nodes that can be active at one text position
    // Longest runs of epsilon nodes: entry to exit (only when nullable), from
    // the entry, into the exit, and anywhere.
    uint64_t chain_through = 0, chain_entry = 0, chain_exit = 0, chain_max = 0;
    uint64_t search_work = 0;  // estimated search work of bounded counted repeats (~13 ns units)
    uint64_t copies = 1;       // most copies that nested counted repeats make of one piece
    uint64_t loop_copies = 0;  // most copies made by counted repeats that loop (see below)
    uint64_t growing_copies = 0;  // most copies of an operand that can grow without bound
    bool nullable = true;
    bool groups = false;
    bool anchor = false;       // a single anchor (no quantifier may follow)
    bool ends_in_anchor = false;
    bool has_anchor = false;      // an anchor anywhere inside
    // Anchors along the runs of empty-matching nodes above (weights, see
    // anchor_atom): the compiler copies what follows an anchor in such a run
    // for every anchor before it, and works over those copies again and again
    // (see anchor_run_work).
    uint64_t anchors_through = 0, anchors_entry = 0, anchors_exit = 0;
    uint64_t anchors = 0;      // all anchors inside
    uint64_t anchor_work = 0;  // the largest estimate of that work
};

// The measure of the compile work for a run of n empty-matching nodes that
// holds anchors of weight a: n * a. Measured on the engine, the compile
// takes about 20 ns times its square.
uint64_t anchor_run_work(uint64_t n, uint64_t a) { return a == 0 ? 0 : n > kSaturated / a ? kSaturated : n * a; }

Piece consuming_atom() {
    Piece p;
    p.nodes = p.consume = p.closure = p.entry = p.succ_exit = 1;
    p.min_len = p.max_len = p.width = 1;
    p.nullable = false;
    return p;
}

// An anchor is an epsilon node with a context condition; word boundaries are
// two of them behind an alternative.
Piece anchor_atom(bool word_boundary) {
    Piece p;
    p.nodes = word_boundary ? 3 : 1;
    p.closure = word_boundary ? 5 : 1;
    p.exiting = p.entry = p.nodes;
    p.chain_through = p.chain_entry = p.chain_exit = p.chain_max = word_boundary ? 2 : 1;
    p.anchor = p.ends_in_anchor = p.has_anchor = true;
    // A word boundary is two anchors of different kinds behind an
    // alternative, which the compiler combines: it costs four times as much.
    p.anchors_through = p.anchors_entry = p.anchors_exit = p.anchors = word_boundary ? 4 : 1;
    p.anchor_work = anchor_run_work(p.chain_max, p.anchors);
    return p;
}

void merge_work(Piece &to, const Piece &a, const Piece &b) {
    to.search_work = max2(a.search_work, b.search_work);
    to.copies = max2(a.copies, b.copies);
    to.loop_copies = max2(a.loop_copies, b.loop_copies);
    to.growing_copies = max2(a.growing_copies, b.growing_copies);
    to.groups = a.groups || b.groups;
    to.has_anchor = a.has_anchor || b.has_anchor;
    to.anchors = sat_add(a.anchors, b.anchors);
    to.anchor_work = max2(a.anchor_work, b.anchor_work);
}

bool fixed_length(const Piece &p) { return p.min_len == p.max_len && p.max_len < kSaturated; }

Piece concat(const Piece &r, const Piece &s) {
    Piece c;
    c.nodes = sat_add(r.nodes, s.nodes);
    c.consume = sat_add(r.consume, s.consume);
    c.closure = sat_add(sat_add(r.closure, s.closure), sat_mul(r.exiting, s.entry));
    c.exiting = sat_add(s.exiting, s.nullable ? r.exiting : 0);
    c.entry = sat_add(r.entry, r.nullable ? s.entry : 0);
    c.succ = sat_add(sat_add(r.succ, s.succ), sat_mul(r.succ_exit, s.entry));
    c.succ_exit = sat_add(s.succ_exit, s.nullable ? r.succ_exit : 0);
    c.min_len = sat_add(r.min_len, s.min_len);
    c.max_len = sat_add(r.max_len, s.max_len);
    // Once a piece of fixed length is behind, none of its nodes is active.
    c.width = fixed_length(r) ? max2(r.width, s.width) : sat_add(r.width, s.width);
    c.nullable = r.nullable && s.nullable;
    c.chain_through = c.nullable ? sat_add(r.chain_through, s.chain_through) : 0;
    c.chain_entry = max2(r.chain_entry, r.nullable ? sat_add(r.chain_through, s.chain_entry) : 0);
    c.chain_exit = max2(s.chain_exit, s.nullable ? sat_add(r.chain_exit, s.chain_through) : 0);
    // The closure builder visits nodes in order and recurses into nodes it has
    // not done yet: a run ending r leads into the (later) nodes of s.
    uint64_t bridge = r.chain_exit > 0 ? sat_add(r.chain_exit, s.chain_entry) : 0;
    c.chain_max = max2(max2(r.chain_max, s.chain_max), bridge);
    merge_work(c, r, s);
    // Anchors along the same runs (paired with the longest run: an upper bound).
    c.anchors_through = c.nullable ? sat_add(r.anchors_through, s.anchors_through) : 0;
    c.anchors_entry = max2(r.anchors_entry, r.nullable ? sat_add(r.anchors_through, s.anchors_entry) : 0);
    c.anchors_exit = max2(s.anchors_exit, s.nullable ? sat_add(r.anchors_exit, s.anchors_through) : 0);
    if (r.chain_exit > 0)
        c.anchor_work = max2(c.anchor_work, anchor_run_work(bridge, sat_add(r.anchors_exit, s.anchors_entry)));
    if (r.ends_in_anchor) {
        // The compiler copies the closure behind an anchor, to carry its condition.
        c.nodes = sat_add(c.nodes, s.entry);
        c.closure = sat_add(c.closure, min2(sat_mul(s.entry, s.entry), s.closure));
    }
    c.ends_in_anchor = s.ends_in_anchor || (s.nodes == 0 && r.ends_in_anchor);
    return c;
}

// 'r|s' (either may be empty): one alternative node with both as successors.
Piece alternative(const Piece &r, const Piece &s) {
    Piece a;
    a.nodes = sat_add(sat_add(r.nodes, s.nodes), 1);
    a.consume = sat_add(r.consume, s.consume);
    a.entry = sat_add(sat_add(r.entry, s.entry), 1);
    a.nullable = r.nullable || s.nullable;
    a.closure = sat_add(sat_add(r.closure, s.closure), a.entry);
    a.exiting = sat_add(sat_add(r.exiting, s.exiting), a.nullable ? 1 : 0);
    a.succ = sat_add(r.succ, s.succ);
    a.succ_exit = sat_add(r.succ_exit, s.succ_exit);
    a.min_len = min2(r.min_len, s.min_len);
    a.max_len = max2(r.max_len, s.max_len);
    a.width = sat_add(r.width, s.width);
    uint64_t through = max2(r.nullable ? r.chain_through : 0, s.nullable ? s.chain_through : 0);
    a.chain_through = a.nullable ? sat_add(through, 1) : 0;
    a.chain_entry = sat_add(max2(r.chain_entry, s.chain_entry), 1);
    a.chain_exit = max2(max2(r.chain_exit, s.chain_exit), a.chain_through);
    // The alternative node is numbered after its branches, which the closure
    // builder has finished by then: its own chain only counts when an earlier
    // node leads into it (see concat and group).
    a.chain_max = max2(r.chain_max, s.chain_max);
    merge_work(a, r, s);
    // The closure of the alternative holds both branches: their anchors add up.
    a.anchors_through = a.nullable ? sat_add(r.nullable ? r.anchors_through : 0, s.nullable ? s.anchors_through : 0) : 0;
    a.anchors_entry = sat_add(r.anchors_entry, s.anchors_entry);
    a.anchors_exit = max2(sat_add(r.anchors_exit, s.anchors_exit), a.anchors_through);
    return a;
}

Piece optional(const Piece &r) { return alternative(r, Piece()); }

// '(r)': an opening and a closing node around the body.
Piece group(const Piece &r) {
    Piece g = r;
    g.nodes = sat_add(r.nodes, 2);
    g.entry = sat_add(sat_add(r.entry, 1), r.nullable ? 1 : 0);
    g.exiting = sat_add(sat_add(r.exiting, 1), r.nullable ? 1 : 0);
    g.closure = sat_add(sat_add(sat_add(r.closure, r.exiting), g.entry), 1);
    g.succ = sat_add(r.succ, r.succ_exit);
    g.chain_through = r.nullable ? sat_add(r.chain_through, 2) : 0;
    g.chain_entry = sat_add(max2(r.chain_entry, r.nullable ? sat_add(r.chain_through, 1) : 0), 1);
    g.chain_exit = max2(sat_add(r.chain_exit, 1), g.chain_through);
    g.chain_max = max2(max2(r.chain_max, g.chain_entry), g.chain_exit);
    g.anchors_entry = max2(r.anchors_entry, r.nullable ? r.anchors_through : 0);
    g.anchors_exit = max2(r.anchors_exit, g.anchors_through);
    g.anchor_work = max2(g.anchor_work, max2(anchor_run_work(g.chain_entry, g.anchors_entry),
                                             anchor_run_work(g.chain_exit, g.anchors_exit)));
    g.groups = true;
    g.anchor = false;
    g.ends_in_anchor = false;
    return g;
}

// 'r*': a star node whose successors are the operand and what follows; the
// operand's end leads back to it.
Piece star(const Piece &r) {
    Piece s = r;
    s.nodes = sat_add(r.nodes, 1);
    s.entry = sat_add(r.entry, 1);
    s.exiting = sat_add(r.exiting, 1);
    s.closure = sat_add(sat_add(r.closure, sat_mul(r.exiting, s.entry)), s.entry);
    s.succ = sat_add(r.succ, sat_mul(r.succ_exit, s.entry));
    s.min_len = 0;
    s.max_len = r.max_len == 0 ? 0 : kSaturated;
    s.width = max2(r.width, r.consume);
    s.nullable = true;
    s.chain_through = 1;
    s.chain_entry = sat_add(r.chain_entry, 1);
    s.chain_exit = sat_add(r.chain_exit, 1);
    s.chain_max = max2(r.chain_max, s.chain_exit);
    s.anchors_through = 0;
    // An operand that can match the empty string closes a cycle of empty
    // matches through its anchors, which the compiler walks once for every
    // node of it: the work grows as the fourth power of the run (measured:
    // '(\\b(|||...))*' with 40 bars takes 6 s), twice the exponent of a
    // straight run.
    if (r.nullable && r.anchors > 0) {
        uint64_t w = anchor_run_work(r.chain_max, r.anchors);
        s.anchor_work = max2(s.anchor_work, sat_mul(w, w) / 2);
    }
    s.anchor = false;
    s.ends_in_anchor = false;
    return s;
}

// The search never walks more than this many text positions in one go.
constexpr uint64_t kSearchSpan = uint64_t{1} << 20;

// '*' or '+' (the latter is 'r r*'): the copies inside now loop.
Piece loop(const Piece &r, bool at_least_once) {
    Piece l = at_least_once ? concat(r, star(r)) : star(r);
    l.loop_copies = max2(l.loop_copies, r.copies);
    return l;
}

// What the compiler makes of 'r{min,max}' (unbounded: 'r{min,}'): min copies,
// then a star of one more, or max - min optional copies nested to the left.
// Stops early once the copies alone exceed a limit (fits says so).
template <class Fits>
Piece counted_repeat(const Piece &r, uint64_t min, uint64_t max, bool unbounded, Fits fits) {
    if (!unbounded && max == 0) return Piece();  // 'r{0}' is dropped
    Piece mandatory = r;
    for (uint64_t i = 1; i < min && fits(mandatory); ++i) mandatory = concat(mandatory, r);
    Piece rep;
    if (min > 0 && !unbounded && max == min) {
        rep = mandatory;
    } else if (unbounded) {
        rep = min > 0 ? concat(mandatory, star(r)) : star(r);
    } else {
        Piece tail = optional(r);
        for (uint64_t i = min + 1; i < max && fits(tail); ++i) tail = optional(concat(tail, r));
        rep = min > 0 ? concat(mandatory, tail) : tail;
    }
    // Counting makes the search build a state per position of the repeat,
    // each merging the successor closures of the nodes active at once.
    if (rep.max_len < kSaturated) {
        uint64_t per_node = 4 + rep.succ / (rep.consume > 0 ? rep.consume : 1);
        uint64_t work = sat_mul(sat_mul(min2(rep.max_len, kSearchSpan), rep.width), per_node);
        rep.search_work = max2(rep.search_work, work);
    }
    // Copies of an operand that can take any length stay active side by side
    // over the whole match, and the search walks the match once more to place
    // the groups; copies inside a loop come back on every turn.
    rep.copies = sat_mul(r.copies, unbounded ? min + 1 : max);
    uint64_t count = unbounded ? min + 1 : max;
    if (r.max_len >= kSaturated)
        rep.growing_copies = max2(rep.growing_copies, sat_mul(count, max2(r.growing_copies, 1)));
    if (unbounded) rep.loop_copies = max2(rep.loop_copies, rep.copies);
    rep.anchor = false;
    rep.ends_in_anchor = false;
    return rep;
}

// Every automaton state the search builds costs an allocation of its
// transition table (~4 us), and finding a state again scans a hash chain:
// the engine sizes its state table by the pattern's length, not by the
// states, so a short pattern with many states ('x{30000}') scans long chains.
// A search builds at most a state per consuming node; anchored at the start,
// it makes one attempt, of at most the longest match.
constexpr uint64_t kWorkPerState = 300;

uint64_t state_work(const Piece &p, uint64_t pattern_len, bool anchored) {
    uint64_t states = min2(p.consume, kSearchSpan);
    if (anchored) states = min2(states, p.max_len);
    uint64_t table = 1;
    while (table <= pattern_len) table <<= 1;
    uint64_t chain_scans = sat_mul(states, states) / (2 * table) * 6 / 10;
    return sat_add(sat_mul(states, kWorkPerState), chain_scans);
}

// The whole pattern: the tree ends in an end node that every exit reaches.
Piece finish_pattern(const Piece &p, uint64_t pattern_len, bool anchored) {
    Piece all = concat(p, consuming_atom());
    all.chain_max = max2(all.chain_max, p.chain_exit);
    all.anchor_work = max2(all.anchor_work, anchor_run_work(p.chain_exit, p.anchors_exit));
    all.search_work = sat_add(all.search_work, state_work(p, pattern_len, anchored));
    return all;
}

// Measured on the engine (C library 2.36, x86-64): bytes of compile peak per
// node (tree, node arrays grown by doubling, closure blocks) and per closure
// entry (4-byte entries in arrays grown by doubling); the inverted closures
// exist when the pattern has groups. Stack: bytes per epsilon node of the
// closure recursion, and what the rest of the compiler and the search need.
constexpr uint64_t kBytesPerNode = 280;
constexpr uint64_t kBytesPerClosureEntry = 9;
constexpr uint64_t kBytesPerPatternByte = 8;
constexpr uint64_t kStackPerChainNode = 128;

uint64_t compile_bytes(const Piece &all, uint64_t pattern_len) {
    uint64_t entries = sat_mul(all.closure, all.groups ? 2 : 1);
    return sat_add(sat_add(sat_mul(all.nodes, kBytesPerNode), sat_mul(entries, kBytesPerClosureEntry)),
                   sat_mul(pattern_len, kBytesPerPatternByte));
}

const char *const kRefuseBackref = "back-references are not supported";
const char *const kRefuseDoubleQuantifier = "a quantifier may not follow another quantifier";
const char *const kRefuseNesting = "groups are nested too deeply (the limit is 250 levels)";
const char *const kRefuseMemory =
    "pattern too large for the system engine (its compile would need more than 80 MiB)";
const char *const kRefuseChain =
    "too many parts that can match the empty string in a row for the system engine";
const char *const kRefuseSearch = "pattern too costly for the system engine to search (counted repeats or length)";
const char *const kRefuseLoopCopies =
    "too many copies made by a counted repeat inside a loop (the limit is 16) for the system engine";
const char *const kRefuseGrowingCopies =
    "too many copies of a part that can grow without bound (the limit is 4) for the system engine";
const char *const kRefuseAnchors =
    "too many anchors among parts that can match the empty string for the system engine";
const char *const kRefuseOutOfMemory = "out of memory";

// The limits a piece must respect (checked as it grows, so that the estimate
// itself stays cheap).
struct Limits {
    uint64_t pattern_len;
    const char *check(const Piece &p) const {
        if (compile_bytes(p, pattern_len) > RX_ENGINE_MAX_COMPILE_BYTES) return kRefuseMemory;
        if (p.chain_max > RX_ENGINE_MAX_EMPTY_CHAIN) return kRefuseChain;
        if (p.search_work > RX_ENGINE_MAX_SEARCH_WORK) return kRefuseSearch;
        if (p.loop_copies > RX_ENGINE_MAX_LOOP_COPIES) return kRefuseLoopCopies;
        if (p.growing_copies > RX_ENGINE_MAX_GROWING_COPIES) return kRefuseGrowingCopies;
        if (p.anchor_work > RX_ENGINE_MAX_ANCHOR_WORK) return kRefuseAnchors;
        return nullptr;
    }
};

// One alternative being read: the items before the last, and the last one
// (a quantifier replaces it).
struct Branch {
    Piece before;
    Piece last;
    bool has_last = false;
    bool last_was_quantifier = false;
    Piece total() const { return has_last ? concat(before, last) : before; }
    void push(const Piece &item) {
        if (has_last) before = concat(before, last);
        last = item;
        has_last = true;
        last_was_quantifier = false;
    }
};

struct Frame {
    Piece alternatives;  // the alternatives so far, nested to the left as the compiler does
    bool has_alternatives = false;
    Branch branch;
    Piece close() const {
        Piece b = branch.total();
        return has_alternatives ? alternative(alternatives, b) : b;
    }
    void next_alternative() {
        alternatives = close();
        has_alternatives = true;
        branch = Branch();
    }
};

// Skips a bracket expression as the engine reads it ('[' at p): a ']' first
// is a member, and '[:', '[.' and '[=' run to their closing ':]', '.]', '=]'.
const char *skip_bracket(const char *p) {
    ++p;
    if (*p == '^') ++p;
    if (*p == ']') ++p;
    while (*p != '\0' && *p != ']') {
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char *q = p + 2;
            while (*q != '\0' && !(q[0] == kind && q[1] == ']')) ++q;
            p = *q != '\0' ? q + 2 : q;
        } else {
            ++p;
        }
    }
    return *p == ']' ? p + 1 : p;
}

// The engine reads an interval token by token, and a backslash escape is
// one token that stands for the byte after it: so '\,' separates the counts
// like ',' and '\0' is the digit 0 ('x{1\,1\0}' is 'x{1,10}'). Other escapes
// ('\1' to '\9' among them) are no digits, and a '}' ends the interval only
// unescaped.
enum class IntervalToken { digit, comma, close, end, other };

IntervalToken interval_token(const char *&q, uint64_t *digit) {
    char c = *q;
    if (c == '\0') return IntervalToken::end;
    ++q;
    if (c == '\\') {
        if (*q == '\0') return IntervalToken::other;  // a lone backslash; the end follows
        c = *q++;
        if (c == ',') return IntervalToken::comma;
        if (c != '0') return IntervalToken::other;
    } else if (c == '}') {
        return IntervalToken::close;
    } else if (c == ',') {
        return IntervalToken::comma;
    }
    if (!is_digit(c)) return IntervalToken::other;
    *digit = uint64_t(c - '0');
    return IntervalToken::digit;
}

// A count up to the next comma or closing brace (*stop says which): its
// value, kNoCount when there are no tokens, kBadCount when a token is not a
// digit or the end comes first. Values stick at 1000001, beyond any count
// the engine takes.
constexpr uint64_t kNoCount = ~uint64_t{0};
constexpr uint64_t kBadCount = ~uint64_t{0} - 1;

uint64_t interval_count(const char *&q, IntervalToken *stop) {
    uint64_t v = kNoCount;
    for (;;) {
        uint64_t digit = 0;
        IntervalToken t = interval_token(q, &digit);
        if (t == IntervalToken::end) return kBadCount;
        if (t == IntervalToken::comma || t == IntervalToken::close) {
            *stop = t;
            return v;
        }
        if (t != IntervalToken::digit || v == kBadCount) v = kBadCount;
        else if (v == kNoCount) v = digit;
        else v = v > 1000000 ? v : v * 10 + digit;
    }
}

// Reads an interval as the engine does: '{' [m] [',' [n]] '}'. Returns the
// byte after it, or null when the text is not an interval (the engine then
// reports the error itself).
const char *read_interval(const char *p, uint64_t *min, uint64_t *max, bool *unbounded) {
    const char *q = p + 1;
    IntervalToken stop = IntervalToken::end;
    uint64_t first = interval_count(q, &stop);
    if (first == kBadCount || (first == kNoCount && stop != IntervalToken::comma)) return nullptr;
    *min = first == kNoCount ? 0 : first;  // '{,n}' is '{0,n}'
    if (stop == IntervalToken::close) {
        *max = *min;
        *unbounded = false;
        return q;
    }
    uint64_t second = interval_count(q, &stop);
    if (second == kBadCount || stop != IntervalToken::close) return nullptr;
    *unbounded = second == kNoCount;
    *max = *unbounded ? 0 : second;
    return q;
}

constexpr uint64_t kEngineDupMax = 32767;  // larger counts: the engine refuses the pattern

// Reads the POSIX text the way the engine's parser does and builds the
// estimate. Returns a refusal, or null with *out filled; *stopped is set when
// the rest of the text is left to the engine, which refuses it at that point.
const char *estimate(const char *ere, bool multiline, bool enforce, Piece *out, bool *stopped) {
    // One frame per open group, grown as the nesting deepens (most patterns
    // nest a few levels; the limit is RX_MAX_GROUP_NESTING).
    static_assert(std::is_trivially_copyable<Frame>::value, "frames are moved by realloc");
    int capacity = 8;
    rx::CPtr<Frame> storage(static_cast<Frame *>(std::malloc(sizeof(Frame) * size_t(capacity))));
    if (!storage) return kRefuseOutOfMemory;
    Frame *frames = storage.get();
    new (&frames[0]) Frame();
    const Limits limits{std::strlen(ere)};
    auto fits = [&limits, enforce](const Piece &p) { return !enforce || limits.check(p) == nullptr; };
    int depth = 0;
    *stopped = false;
    // '^' first in a pattern without top-level alternatives: one attempt only
    // (with REG_NEWLINE it also matches after every line feed).
    const bool anchored = !multiline && ere[0] == '^';
    bool top_level_alternatives = false;
    const char *p = ere;
    while (*p != '\0') {
        Branch &b = frames[depth].branch;
        char c = *p;
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            uint64_t min = 0, max = 0;
            bool unbounded = false;
            const char *next = p + 1;
            if (c == '*') unbounded = true;
            else if (c == '+') min = 1, unbounded = true;
            else if (c == '?') max = 1;
            else if ((next = read_interval(p, &min, &max, &unbounded)) == nullptr) break;
            if (b.last_was_quantifier) return kRefuseDoubleQuantifier;
            // Nothing to repeat, an anchor, or a count beyond the engine's
            // maximum: the engine refuses the pattern right here.
            if (!b.has_last || b.last.anchor || min > kEngineDupMax ||
                (!unbounded && (max > kEngineDupMax || max < min)))
                break;
            if (c == '{') b.last = counted_repeat(b.last, min, max, unbounded, fits);
            else b.last = c == '?' ? optional(b.last) : loop(b.last, c == '+');
            b.last_was_quantifier = true;
            p = next;
        } else if (c == '(') {
            if (depth == RX_MAX_GROUP_NESTING) return kRefuseNesting;
            if (depth + 1 == capacity) {
                int grown = capacity * 2 > RX_MAX_GROUP_NESTING + 1 ? RX_MAX_GROUP_NESTING + 1 : capacity * 2;
                void *more = std::realloc(storage.get(), sizeof(Frame) * size_t(grown));
                if (more == nullptr) return kRefuseOutOfMemory;
                storage.release();
                storage.reset(static_cast<Frame *>(more));
                frames = storage.get();
                capacity = grown;
            }
            new (&frames[++depth]) Frame();
            ++p;
        } else if (c == ')' && depth > 0) {
            Piece g = group(frames[depth].close());
            frames[--depth].branch.push(g);
            ++p;
        } else if (c == '|') {
            if (depth == 0) top_level_alternatives = true;
            frames[depth].next_alternative();
            ++p;
        } else if (c == '\\') {
            if (p[1] >= '1' && p[1] <= '9') return kRefuseBackref;
            if (p[1] == 'b' || p[1] == 'B') b.push(anchor_atom(true));
            else if (p[1] != '\0' && std::strchr("<>`'", p[1]) != nullptr) b.push(anchor_atom(false));
            else b.push(consuming_atom());
            p += p[1] != '\0' ? 2 : 1;
        } else if (c == '^' || c == '$') {
            b.push(anchor_atom(false));
            ++p;
        } else {
            b.push(consuming_atom());
            p = c == '[' ? skip_bracket(p) : p + 1;
        }
        const Branch &now = frames[depth].branch;
        if (!enforce) continue;
        if (const char *why = limits.check(now.before)) return why;
        if (const char *why = limits.check(now.last)) return why;
    }
    *stopped = *p != '\0';
    while (depth > 0) {  // unclosed groups: the engine refuses them, but bound what it builds first
        Piece g = group(frames[depth].close());
        frames[--depth].branch.push(g);
    }
    *out = finish_pattern(frames[0].close(), limits.pattern_len, anchored && !top_level_alternatives);
    return limits.check(*out);
}

}  // namespace

const char *rx::check_engine_limits(const char *ere) { return check_engine_limits(ere, 0); }

const char *rx::check_engine_limits(const char *ere, int inline_flags) {
    bool has_anchors = false;
    return check_engine_limits(ere, inline_flags, &has_anchors);
}

const char *rx::check_engine_limits(const char *ere, int inline_flags, bool *has_anchors) {
    Piece all;
    bool stopped = false;
    const char *why = estimate(ere, (inline_flags & RX_FLAG_MULTILINE) != 0, true, &all, &stopped);
    *has_anchors = why == nullptr && all.has_anchor;
    return why;
}

int rx::estimate_engine_cost(const char *ere, EngineCost *out) {
    Piece all;
    bool stopped = false;
    const char *why = estimate(ere, false, false, &all, &stopped);
    if (why == kRefuseOutOfMemory) return -1;
    out->refusal = why;
    out->nodes = all.nodes;
    out->closure_entries = sat_mul(all.closure, all.groups ? 2 : 1);
    out->compile_bytes = compile_bytes(all, std::strlen(ere));
    out->empty_chain = all.chain_max;
    out->stack_bytes = sat_mul(all.chain_max, kStackPerChainNode);
    out->search_work = all.search_work;
    out->loop_copies = all.loop_copies;
    out->growing_copies = all.growing_copies;
    return 0;
}

