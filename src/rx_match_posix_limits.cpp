// System-engine matcher, limits: a cost model of the C library's compile and
// search, read from the translated text.
//
// The C library's engine is fragile against patterns people type: deep group
// nesting and long chains of empty-matchable copies overflow the stack while
// it compiles, back-references recurse without bound while it searches, and
// counted repeats multiply into gigabytes. It runs inside the host's process,
// so before compiling we look at the translated text the way the engine will
// parse it and refuse what it cannot survive (check_engine_limits). The search
// is asked only from the start of each match, over a window ending right after
// it: what remains to bound there is what it does inside one window, the
// automaton states it builds and the second walk that places the groups.
// Where summaries of the pattern cannot follow the compiler (anchors and loops
// over empty-matching parts), its closure phase is rehearsed on its own graph.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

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
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > kSaturated) return kSaturated;
    return r;
}
uint64_t max2(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t min2(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Walks through the empty-matching parts, for the closure recursion. The
// compiler computes a node's closure by following its epsilon edges, and it
// keeps the result only when the walk below never met a node still being
// worked on. A node from which a loop over an empty-matching operand can be
// reached (a cycle of epsilon edges) never completes that way, so it is
// walked again from every node that leads to it, along every path: the work
// is the number of steps of all the epsilon paths into the loops, and of the
// walks around them. Paths multiply where a part offers two ways to match
// the empty string ('(()|)', '(a*|b*)'): '(()|){20}(a*)*' took 4.7 s to
// compile, and every four more copies multiply that by 16. Behind an anchor
// the compiler first copies what follows, to carry the condition, and each
// loop comes out of that copy unrolled once: its two exits lead on to copies
// of their own, so there every such loop doubles the paths as well ('^(a*)*'
// written 16 times: 0.34 s; '(a*)*\b' 12 times: 17.7 s).
//
// These summaries (with the copy regions below) are rough: they let through
// at once a pattern in which none of this can happen, refuse at once one a
// thousand times over the limit, and leave the rest to the rehearsal of the
// closure phase further down (see check_closure_work).
//
// A set of paths from one node is summarised by their number and by the
// steps the recursion takes along them (paths that share a beginning share
// its steps): following the set by another multiplies the numbers and adds
// the second set's steps once per path of the first.
struct PathSum {
    uint64_t paths = 0, steps = 0;
};
PathSum operator+(PathSum a, PathSum b) { return {sat_add(a.paths, b.paths), sat_add(a.steps, b.steps)}; }
PathSum operator*(PathSum a, PathSum b) {
    return {sat_mul(a.paths, b.paths), sat_add(a.steps, sat_mul(a.paths, b.steps))};
}
PathSum times(uint64_t k, PathSum a) { return {sat_mul(k, a.paths), sat_mul(k, a.steps)}; }
constexpr PathSum kNoPath{0, 0};
constexpr PathSum kEmptyPath{1, 0};
constexpr PathSum kOneNode{1, 1};

// Steps into the loops behind paths `to` that lead to them (`loops` steps
// from where they end), or none when there are no loops.
uint64_t into_loops(PathSum to, uint64_t loops) {
    return loops == 0 ? 0 : sat_add(to.steps, sat_mul(to.paths, loops));
}

// The conditions an anchor puts on its copy, as the compiler writes them:
// bits for a word or not before and after, a line start or end, the text's
// start or end. A copy carries the conditions of every anchor on its way,
// combined; '\\b' and '\\B' are two anchors behind an alternative.
constexpr unsigned kLineFirst = 0x10, kLineLast = 0x20, kWordFirst = 0x06, kWordLast = 0x09,
                   kInsideWord = 0x05, kInsideNotWord = 0x0A, kBufFirst = 0x40, kBufLast = 0x80;

// A set of such combinations (each a byte).
struct ConditionSet {
    uint64_t bits[4] = {1, 0, 0, 0};  // the empty combination alone: a plain empty match
    bool has(unsigned m) const { return (bits[m >> 6] >> (m & 63)) & 1; }
    void add(unsigned m) { bits[m >> 6] |= uint64_t{1} << (m & 63); }
    bool only_plain() const { return bits[0] == 1 && bits[1] == 0 && bits[2] == 0 && bits[3] == 0; }
    int size() const {
        int n = 0;
        for (uint64_t w : bits) n += __builtin_popcountll(w);
        return n;
    }
};

ConditionSet no_conditions() {
    ConditionSet c;
    c.bits[0] = 0;
    return c;
}

ConditionSet condition_union(const ConditionSet &a, const ConditionSet &b) {
    ConditionSet u;
    for (int i = 0; i < 4; ++i) u.bits[i] = a.bits[i] | b.bits[i];
    return u;
}

// Paths through a then b: each combination of a with each of b.
ConditionSet condition_concat(const ConditionSet &a, const ConditionSet &b) {
    if (a.only_plain()) return b;
    if (b.only_plain()) return a;
    ConditionSet c = no_conditions();
    for (unsigned i = 0; i < 4; ++i)
        for (uint64_t wa = a.bits[i]; wa != 0; wa &= wa - 1) {
            unsigned x = i * 64 + unsigned(__builtin_ctzll(wa));
            for (unsigned j = 0; j < 4; ++j)
                for (uint64_t wb = b.bits[j]; wb != 0; wb &= wb - 1) c.add(x | (j * 64 + unsigned(__builtin_ctzll(wb))));
        }
    return c;
}

// The combinations that turns of a loop over paths with conditions `lap`
// build up (every union of some of them, the empty one aside).
int conditions_around(const ConditionSet &lap) {
    ConditionSet all = lap, grown = condition_concat(lap, lap);
    while (condition_union(all, grown).size() != all.size()) {
        all = condition_union(all, grown);
        grown = condition_concat(all, lap);
    }
    return all.size() - (all.has(0) ? 1 : 0);
}

struct Walks {
    PathSum through = kEmptyPath;  // from the entry to the exit (no paths: not nullable)
    PathSum to_exit;               // from each epsilon node inside to the exit
    uint64_t to_loops = 0;   // steps from the entry into the loops inside and around them
    uint64_t loop_work = 0;  // the same from each epsilon node inside
    uint64_t steps = 0;      // steps of a walk from the entry that stays inside
};

// The copies behind anchors, region by region. Each anchor's copy covers
// every node the anchor reaches without consuming a byte (L of them), and
// the compiler copies what follows a fork with two ways on to match the
// empty string once for each way, and merges the closures of all those
// nodes: about L^2 (1 + F) work with F forks in the region. Measured:
// '\\<(){0,100}' (L 300, F 100) takes 74 ms. Kept as sums over the anchors
// whose region is still open, so that a region can grow by x nodes and y
// forks at once: of 1, L, L^2, F, L F and L^2 F.
struct CopyRegions {
    uint64_t n = 0, l = 0, ll = 0, f = 0, lf = 0, llf = 0;
    uint64_t most_forks = 0;  // in any one region
    void grow(uint64_t x, uint64_t y) {
        if (n == 0 || (x == 0 && y == 0)) return;
        most_forks = sat_add(most_forks, y);
        uint64_t xx = sat_mul(x, x);
        llf = sat_add(sat_add(sat_add(llf, sat_mul(y, ll)), sat_add(sat_mul(2 * x, lf), sat_mul(sat_mul(2 * x, y), l))),
                      sat_add(sat_mul(xx, f), sat_mul(sat_mul(xx, y), n)));
        lf = sat_add(sat_add(lf, sat_mul(y, l)), sat_add(sat_mul(x, f), sat_mul(sat_mul(x, y), n)));
        f = sat_add(f, sat_mul(n, y));
        ll = sat_add(sat_add(ll, sat_mul(2 * x, l)), sat_mul(n, xx));
        l = sat_add(l, sat_mul(n, x));
    }
    void add(const CopyRegions &o) {
        n = sat_add(n, o.n), l = sat_add(l, o.l), ll = sat_add(ll, o.ll);
        f = sat_add(f, o.f), lf = sat_add(lf, o.lf), llf = sat_add(llf, o.llf);
        most_forks = max2(most_forks, o.most_forks);
    }
    uint64_t work() const { return sat_add(ll, llf); }
    uint64_t size() const { return sat_add(l, lf); }  // over the regions: L (1 + F)
};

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
    // The closure recursion (see Walks): the walks as built, and as they come
    // out of the copy behind an anchor (counting only what the entry reaches).
    Walks walks, copied;
    // Anchors inside whose copy reaches the exit; over those copies, the
    // paths to the exit from each node (the anchor included); and the walks
    // from the copied nodes into the copied loops.
    uint64_t open_anchors = 0;
    PathSum anchor_paths;
    uint64_t copy_work = 0;
    ConditionSet conditions;  // the combinations of conditions on the paths from the entry to the exit
    // Nodes and two-way forks the entry reaches without consuming a byte;
    // the copy regions of the anchors that reach the exit; the work of the
    // regions that end inside.
    uint64_t reach = 0, reach_forks = 0;
    CopyRegions regions;
    uint64_t region_work = 0, region_forks = 0;  // of the regions that end inside: work, most forks
    // The same for the anchors the entry reaches without consuming a byte,
    // whose copies all land in the search's first state: the regions still
    // open, and the size (L (1 + F)) of those that end inside.
    CopyRegions first_regions;
    uint64_t first_copies = 0;
};

// The measure of the compile work for a run of n empty-matching nodes that
// holds anchors of weight a: n * a. Measured on the engine, the compile
// takes about 20 ns times its square.
uint64_t anchor_run_work(uint64_t n, uint64_t a) { return a == 0 ? 0 : n > kSaturated / a ? kSaturated : n * a; }

// The walks of 'r s'. Paths that leave r through an anchor go on in the
// copy (an upper bound when only some of them do); within a copy only the
// nodes the entry reaches count.
Walks walk_concat(const Walks &r, const Walks &s, const Walks &s_after, bool reached_only) {
    Walks c;
    bool s_reached = !reached_only || r.through.paths > 0;
    c.through = r.through * s_after.through;
    c.to_exit = r.to_exit * s_after.through + (s_reached ? s.to_exit : kNoPath);
    c.to_loops = sat_add(r.to_loops, into_loops(r.through, s_after.to_loops));
    c.loop_work = sat_add(sat_add(r.loop_work, into_loops(r.to_exit, s_after.to_loops)), s_reached ? s.loop_work : 0);
    c.steps = sat_add(r.steps, sat_mul(r.through.paths, s_after.steps));
    return c;
}

// 'r|s': an alternative node leading to both.
Walks walk_alternative(const Walks &r, const Walks &s, bool both_empty) {
    Walks a;
    // With nothing on either side both edges lead to the same node, which
    // the compiler keeps once.
    a.through = kOneNode * (both_empty ? kEmptyPath : r.through + s.through);
    a.to_exit = r.to_exit + s.to_exit + a.through;
    a.to_loops = into_loops(kOneNode, sat_add(r.to_loops, s.to_loops));
    a.loop_work = sat_add(sat_add(r.loop_work, s.loop_work), a.to_loops);
    a.steps = sat_add(sat_add(r.steps, s.steps), 1);
    return a;
}

// '(r)': an opening and a closing node.
Walks walk_group(const Walks &r, bool reached_only) {
    Walks g;
    g.through = kOneNode * r.through * kOneNode;
    g.to_exit = r.to_exit * kOneNode + g.through + (!reached_only || r.through.paths > 0 ? kOneNode : kNoPath);
    g.to_loops = into_loops(kOneNode, r.to_loops);
    g.loop_work = sat_add(r.loop_work, g.to_loops);
    g.steps = sat_add(sat_add(r.steps, r.through.paths), 1);
    return g;
}

// 'r*': a star node leading to r and on; over an empty-matching r it closes
// a loop, entered at the star and walked around through r. Unrolled (in the
// copy behind an anchor) the star has a second copy behind r, with an exit
// of its own.
Walks walk_star(const Walks &r, bool unrolled) {
    Walks s;
    bool loop = r.through.paths > 0;
    s.through = loop && unrolled ? kOneNode * (kEmptyPath + r.through * kOneNode) : kOneNode;
    s.to_exit = r.to_exit * kOneNode + s.through + (loop && unrolled ? kOneNode : kNoPath);
    s.to_loops = loop ? sat_add(sat_add(r.steps, 1), r.to_loops) : into_loops(kOneNode, r.to_loops);
    // Nodes inside r reach the loop, and the loops inside r again, through the star.
    s.loop_work = sat_add(sat_add(r.loop_work, into_loops(r.to_exit, s.to_loops)), s.to_loops);
    s.steps = sat_add(sat_add(r.steps, 1), loop && unrolled ? r.through.paths : 0);
    return s;
}

Walks walk_consuming() {
    Walks w;
    w.through = kNoPath;
    w.steps = 1;
    return w;
}

Walks walk_anchor() {
    Walks w;
    w.through = w.to_exit = kOneNode;
    w.steps = 1;
    return w;
}

Piece consuming_atom() {
    Piece p;
    p.nodes = p.consume = p.closure = p.entry = p.succ_exit = 1;
    p.min_len = p.max_len = p.width = 1;
    p.nullable = false;
    p.walks = p.copied = walk_consuming();
    p.conditions = no_conditions();
    p.reach = 1;
    return p;
}

// An anchor is an epsilon node with a context condition; word boundaries are
// two of them behind an alternative.
Piece anchor_atom(bool word_boundary, unsigned condition, unsigned second_condition = 0) {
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
    if (word_boundary) {
        p.walks = p.copied = walk_alternative(walk_anchor(), walk_anchor(), false);
        p.open_anchors = 2;
    } else {
        p.walks = p.copied = walk_anchor();
        p.open_anchors = 1;
    }
    p.anchor_paths = times(p.open_anchors, kOneNode);
    p.regions.n = p.first_regions.n = p.open_anchors;
    p.reach = word_boundary ? 3 : 1;
    p.reach_forks = word_boundary ? 1 : 0;
    p.conditions = no_conditions();
    p.conditions.add(condition);
    if (word_boundary) p.conditions.add(second_condition);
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
    // The common case, a byte after a part that cannot match the empty
    // string and holds no loop or anchor copy: the walks end in r.
    if (!r.nullable && s.nodes == 1 && s.consume == 1 && r.walks.to_loops == 0 && r.walks.loop_work == 0 &&
        r.copy_work == 0 && r.open_anchors == 0 && r.regions.n == 0 && r.first_regions.n == 0) {
        c.walks = r.walks;
        c.walks.to_exit.paths = 0;
        c.copied = r.copied;
        c.copied.to_exit.paths = 0;
        c.anchor_paths = {0, r.anchor_paths.steps};
        c.conditions = r.conditions;
        c.reach = r.reach;
        c.reach_forks = r.reach_forks;
        c.region_work = r.region_work;
        c.region_forks = r.region_forks;
        c.first_copies = r.first_copies;
        return c;
    }
    c.walks = walk_concat(r.walks, s.walks, r.open_anchors > 0 ? s.copied : s.walks, false);
    c.copied = walk_concat(r.copied, s.copied, s.copied, true);
    c.open_anchors = sat_add(s.copied.through.paths > 0 ? r.open_anchors : 0, s.open_anchors);
    c.conditions = condition_concat(r.conditions, s.conditions);
    c.reach = sat_add(r.reach, r.nullable ? s.reach : 0);
    c.reach_forks = sat_add(r.reach_forks, r.nullable ? s.reach_forks : 0);
    CopyRegions ending = r.regions;
    ending.grow(s.reach, s.reach_forks);
    c.region_work = sat_add(r.region_work, s.region_work);
    c.region_forks = max2(r.region_forks, s.region_forks);
    CopyRegions first_ending = r.first_regions;
    first_ending.grow(s.reach, s.reach_forks);
    c.first_copies = sat_add(r.first_copies, r.nullable ? s.first_copies : 0);
    if (s.nullable) {
        c.regions = ending;
        c.regions.add(s.regions);
        c.first_regions = first_ending;
        if (r.nullable) c.first_regions.add(s.first_regions);
    } else {
        c.region_work = sat_add(c.region_work, ending.work());
        c.region_forks = max2(c.region_forks, ending.most_forks);
        c.regions = s.regions;
        c.first_copies = sat_add(c.first_copies, first_ending.size());
        c.first_regions = r.nullable ? s.first_regions : CopyRegions();
    }
    c.anchor_paths = r.anchor_paths * s.copied.through + times(r.open_anchors, s.copied.to_exit) + s.anchor_paths;
    c.copy_work = sat_add(sat_add(r.copy_work, s.copy_work), sat_add(into_loops(r.anchor_paths, s.copied.to_loops),
                                                                    sat_mul(r.open_anchors, s.copied.loop_work)));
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
    a.walks = walk_alternative(r.walks, s.walks, r.nodes == 0 && s.nodes == 0);
    a.copied = walk_alternative(r.copied, s.copied, r.nodes == 0 && s.nodes == 0);
    a.open_anchors = sat_add(r.open_anchors, s.open_anchors);
    a.anchor_paths = r.anchor_paths + s.anchor_paths;
    a.copy_work = sat_add(r.copy_work, s.copy_work);
    a.conditions = condition_union(r.conditions, s.conditions);
    a.reach = sat_add(sat_add(r.reach, s.reach), 1);
    a.reach_forks = sat_add(sat_add(r.reach_forks, s.reach_forks),
                            r.nullable && s.nullable && (r.nodes > 0 || s.nodes > 0) ? 1 : 0);
    a.regions = r.regions;
    a.regions.add(s.regions);
    a.region_work = sat_add(r.region_work, s.region_work);
    a.region_forks = max2(r.region_forks, s.region_forks);
    a.first_regions = r.first_regions;
    a.first_regions.add(s.first_regions);
    a.first_copies = sat_add(r.first_copies, s.first_copies);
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
    g.walks = walk_group(r.walks, false);
    g.copied = walk_group(r.copied, true);
    g.anchor_paths = r.anchor_paths * kOneNode + times(r.open_anchors, kOneNode);
    g.reach = sat_add(r.reach, r.nullable ? 2 : 1);
    g.regions.grow(1, 0);
    g.first_regions.grow(1, 0);
    return g;
}

// A loop over an empty-matching operand with anchors in it: every turn the
// copies behind them carry the conditions met so far, and the compiler makes
// a copy of the loop for every combination that turns can build up, each
// walked along every path again. Measured: with the paths through the
// operand p and the combinations c, the work grows about as 2^c, times
// p^((b-1)^2) where b bits spell c: '((^|$)(|...|))*' (c = 3) as p times the
// walks of one copy, '((^|$|\\<)(|...|))*' (c = 7) as p^4, 6 ms at p = 1,
// 0.18 s at p = 2, 9 s at p = 4; '(\\b|^|$)*' (c = 15) takes 0.5 s.
uint64_t conditions_factor(const Piece &r) {
    int around = conditions_around(r.conditions);
    if (around <= 1) return 1;
    if (around >= 60) return kSaturated;
    uint64_t factor = around <= 3 ? 1 : uint64_t{1} << (around - 1);
    int bits = 0;
    while ((1 << bits) <= around) ++bits;
    int lap_kinds = r.conditions.size() - (r.conditions.has(0) ? 1 : 0);
    uint64_t per_kind = r.walks.through.paths / uint64_t(lap_kinds > 0 ? lap_kinds : 1);
    for (int i = 0; i < (bits - 1) * (bits - 1); ++i) factor = sat_mul(factor, max2(per_kind, 1));
    return factor;
}

bool nested_loops(const Piece &r) { return r.walks.to_loops > 0 || r.walks.loop_work > 0; }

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
    s.walks = walk_star(r.walks, false);
    s.copied = walk_star(r.copied, true);
    // The copy behind an anchor inside goes round the loop, into the
    // operand's copy again, and on.
    if (r.open_anchors > 0) {
        Walks again = walk_star(r.copied, true);
        s.anchor_paths = r.anchor_paths * again.through + times(r.open_anchors, again.to_exit);
        s.copy_work = sat_add(sat_add(r.copy_work, into_loops(r.anchor_paths, again.to_loops)),
                              sat_mul(r.open_anchors, again.loop_work));
        // Measured, these copies take about twice the steps counted, and
        // three times that again with loops inside the operand.
        s.copy_work = sat_mul(s.copy_work, sat_mul(nested_loops(r) ? 6 : 2, conditions_factor(r)));
    }
    // A copy from an anchor before the loop goes round it the same way, and
    // meets the anchors inside: measured, three times the steps counted.
    if (r.walks.through.paths > 0 && !r.conditions.only_plain()) {
        uint64_t factor = sat_mul(nested_loops(r) ? 27 : 9, conditions_factor(r));
        s.copied.to_loops = sat_mul(s.copied.to_loops, factor);
        s.copied.loop_work = sat_mul(s.copied.loop_work, factor);
    }
    ConditionSet skip;
    s.conditions = condition_union(skip, r.conditions);
    // Behind the star the copies go round the operand once more.
    s.reach = sat_add(r.reach, 1);
    s.reach_forks = sat_add(r.reach_forks, r.nullable ? 1 : 0);
    s.regions.grow(s.reach, s.reach_forks);
    s.first_regions.grow(s.reach, s.reach_forks);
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

// The work of the closure recursion for a piece: the steps of the walks
// from every node into the loops, in the pattern and in the copies behind
// anchors, each merging a closure as large as an average one of the piece.
uint64_t closure_walk_work(const Piece &p) {
    uint64_t steps = sat_add(p.walks.loop_work, p.copy_work);
    if (steps == 0) return 0;
    uint64_t closure = 8 + p.closure / (p.nodes > 0 ? p.nodes : 1);
    // Behind an anchor a node's closure also holds what the compiler copied
    // again behind every fork before it: measured, with F forks in a region,
    // about 1 + (F/32)^2 times as large ('()+\\<(){0,30}(|a)?' written twice).
    uint64_t forks = max2(p.region_forks, p.regions.most_forks);
    steps = sat_mul(steps, sat_add(1024, sat_mul(forks, forks))) / 1024;
    return sat_mul(steps, closure);
}

// The work of the copies behind anchors (see CopyRegions), counting the
// regions still open as if they ended here. Anchors inside a region are
// copied again there with the conditions combined: measured, each eight of
// them in the pattern add about the work of one more region.
uint64_t copy_region_work(const Piece &p) {
    uint64_t work = sat_add(p.region_work, p.regions.work());
    work = sat_add(work, sat_mul(work, p.anchors) / 8);
    // The search's first states are built at the end of the compile, and
    // dropping each copy whose condition fails there moves all the nodes
    // after it: the square of the copies in them, which costs about a 70th
    // of the work above ('\\>(){1,31}' written 11 times, as alternatives:
    // 0.11 s).
    uint64_t first = sat_add(p.first_copies, p.first_regions.size());
    return sat_add(work, sat_mul(first, first) / 70);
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
const char *const kRefuseNesting = rx::msg::kNestedTooDeeply;
const char *const kRefuseMemory =
    "pattern too large for the system engine (its compile would need more than 80 MiB)";
const char *const kRefuseChain =
    "too many parts that can match the empty string in a row for the system engine";
const char *const kRefuseSearch = "pattern too costly for the system engine to search (counted repeats or length)";
const char *const kRefuseLoopCopies =
    "too many copies made by a counted repeat inside a loop (the limit is 16) for the system engine";
const char *const kRefuseGrowingCopies =
    "too many copies of a part that can grow without bound (the limit is 16) for the system engine";
const char *const kRefuseGroupWidth =
    "too many parts active at once for the system engine to place the groups (the limit is 512)";
const char *const kRefuseAnchors =
    "too many anchors among parts that can match the empty string for the system engine";
const char *const kRefuseAutomaton =
    "pattern too costly for the system engine to search (after a loop, its automaton could outgrow 64 MiB)";
const char *const kRefuseClosureWalks =
    "pattern too costly for the system engine to compile (anchors and loops among parts that can match the empty string)";
// Stands for a lack of memory inside the estimate; told apart by address.
const char *const kRefuseOutOfMemory = rx::msg::kOutOfMemory;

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

// Asked for the groups, the search walks each match window again, at every
// byte over every node active there. Measured over 1 MiB of windows, about
// 6 to 12 ms per node active at once ('(x{1,1000})': 6 s; '(a{0,20}){0,20}':
// 2.6 s; '([a-z]{2,64})': 0.37 s); alternatives in a group count one each,
// as each is set up again in every window however short ('(w1|...|w100)'
// over back-to-back matches of 3 bytes: 3 s; 1,000 alternatives: 150 s). An
// anchored pattern makes one window per text, of at most its longest match.
// (Setting up the window's first state also costs 25 to 70 ns per node of
// it in every window: over a match at every byte, a pattern with a large one
// and no consuming width, such as '(){100}' or 250 nested groups, still
// takes seconds per MiB, as listing a match at every byte does anyway.)
const char *check_group_work(const Piece &all, bool anchored) {
    if (!all.groups) return nullptr;
    uint64_t span = anchored ? min2(all.max_len, kSearchSpan) : kSearchSpan;
    if (sat_mul(all.width, span) > sat_mul(RX_ENGINE_MAX_GROUP_WIDTH, kSearchSpan)) return kRefuseGroupWidth;
    return nullptr;
}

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

// Reads the POSIX text the way the engine's parser does, one token at a time,
// and builds the estimate piece by piece: one frame per open group, grown as
// the nesting deepens (most patterns nest a few levels; the limit is
// RX_MAX_GROUP_NESTING).
class EstimateReader {
  public:
    EstimateReader(const char *ere, bool enforce) : limits_{std::strlen(ere)}, enforce_(enforce) {}
    EstimateReader(const EstimateReader &) = delete;
    EstimateReader &operator=(const EstimateReader &) = delete;

    // A refusal, or null with *out filled; *stopped is set when the rest of
    // the text is left to the engine, which refuses it at that point.
    const char *run(const char *ere, bool multiline, Piece *out, bool *stopped) {
        static_assert(std::is_trivially_copyable<Frame>::value, "frames are moved by realloc");
        storage_.reset(static_cast<Frame *>(std::malloc(sizeof(Frame) * size_t(capacity_))));
        if (!storage_) return kRefuseOutOfMemory;
        new (&storage_.get()[0]) Frame();
        // '^' first in a pattern without top-level alternatives: one attempt
        // only (with REG_NEWLINE it also matches after every line feed).
        const bool anchored = !multiline && ere[0] == '^';
        const char *p = ere;
        while (*p != '\0') {
            const char *next = nullptr;
            if (const char *why = step(p, &next)) return why;
            if (next == nullptr) break;  // the engine refuses the pattern here
            p = next;
            if (const char *why = check_branch()) return why;
        }
        *stopped = *p != '\0';
        while (depth_ > 0) close_group();  // unclosed: the engine refuses them, but bound what it builds first
        const bool one_attempt = anchored && !top_level_alternatives_;
        *out = finish_pattern(frame().close(), limits_.pattern_len, one_attempt);
        if (const char *why = limits_.check(*out)) return why;
        return enforce_ ? check_group_work(*out, one_attempt) : nullptr;
    }

  private:
    Frame &frame() { return storage_.get()[depth_]; }
    Branch &branch() { return frame().branch; }
    bool fits(const Piece &p) const { return !enforce_ || limits_.check(p) == nullptr; }

    // One token at p: a refusal, or null with *next after the token (left
    // null where the engine's parser stops).
    const char *step(const char *p, const char **next) {
        switch (*p) {
            case '*':
            case '+':
            case '?':
            case '{': return quantifier(p, next);
            case '(': return open_group(p, next);
            case ')':
                if (depth_ == 0) break;  // an unmatched ')' is a literal byte
                close_group();
                *next = p + 1;
                return nullptr;
            case '|':
                if (depth_ == 0) top_level_alternatives_ = true;
                frame().next_alternative();
                *next = p + 1;
                return nullptr;
            case '\\': return escape(p, next);
            case '^':
            case '$':
                branch().push(anchor_atom(false, *p == '^' ? kLineFirst : kLineLast));
                *next = p + 1;
                return nullptr;
            default: break;
        }
        branch().push(consuming_atom());
        *next = *p == '[' ? skip_bracket(p) : p + 1;
        return nullptr;
    }

    const char *quantifier(const char *p, const char **next) {
        const char c = *p;
        uint64_t min = 0, max = 0;
        bool unbounded = false;
        const char *after = p + 1;
        if (c == '*') unbounded = true;
        else if (c == '+') min = 1, unbounded = true;
        else if (c == '?') max = 1;
        else if ((after = read_interval(p, &min, &max, &unbounded)) == nullptr) return nullptr;
        Branch &b = branch();
        if (b.last_was_quantifier) return kRefuseDoubleQuantifier;
        // Nothing to repeat, an anchor, or a count beyond the engine's
        // maximum: the engine refuses the pattern right here.
        if (!b.has_last || b.last.anchor || min > kEngineDupMax || (!unbounded && (max > kEngineDupMax || max < min)))
            return nullptr;
        if (c == '{') b.last = counted_repeat(b.last, min, max, unbounded, [this](const Piece &q) { return fits(q); });
        else b.last = c == '?' ? optional(b.last) : loop(b.last, c == '+');
        b.last_was_quantifier = true;
        *next = after;
        return nullptr;
    }

    const char *open_group(const char *p, const char **next) {
        if (depth_ == RX_MAX_GROUP_NESTING) return kRefuseNesting;
        if (depth_ + 1 == capacity_) {
            int grown = capacity_ * 2 > RX_MAX_GROUP_NESTING + 1 ? RX_MAX_GROUP_NESTING + 1 : capacity_ * 2;
            void *more = std::realloc(storage_.get(), sizeof(Frame) * size_t(grown));
            if (more == nullptr) return kRefuseOutOfMemory;
            (void)storage_.release();
            storage_.reset(static_cast<Frame *>(more));
            capacity_ = grown;
        }
        ++depth_;
        new (&frame()) Frame();
        *next = p + 1;
        return nullptr;
    }

    void close_group() {
        Piece g = group(frame().close());
        --depth_;
        branch().push(g);
    }

    const char *escape(const char *p, const char **next) {
        const char e = p[1];
        if (e >= '1' && e <= '9') return kRefuseBackref;
        Branch &b = branch();
        if (e == 'b') b.push(anchor_atom(true, kWordFirst, kWordLast));
        else if (e == 'B') b.push(anchor_atom(true, kInsideWord, kInsideNotWord));
        else if (e == '<') b.push(anchor_atom(false, kWordFirst));
        else if (e == '>') b.push(anchor_atom(false, kWordLast));
        else if (e == '`') b.push(anchor_atom(false, kBufFirst));
        else if (e == '\'') b.push(anchor_atom(false, kBufLast));
        else b.push(consuming_atom());
        *next = p + (e != '\0' ? 2 : 1);
        return nullptr;
    }

    // The pieces of the open branch, checked as they grow so that the
    // estimate itself stays cheap.
    const char *check_branch() {
        if (!enforce_) return nullptr;
        const Branch &now = branch();
        if (const char *why = limits_.check(now.before)) return why;
        return limits_.check(now.last);
    }

    const Limits limits_;
    const bool enforce_;
    rx::CPtr<Frame> storage_;
    int capacity_ = 8;
    int depth_ = 0;
    bool top_level_alternatives_ = false;
};

const char *estimate(const char *ere, bool multiline, bool enforce, Piece *out, bool *stopped) {
    *stopped = false;
    EstimateReader reader(ere, enforce);
    return reader.run(ere, multiline, out, stopped);
}

// ---- Rehearsal of the compiler's closure phase ----------------------------------------
//
// The estimates above follow the compiler's costs through summaries of the
// pattern's pieces. Where anchors and loops over empty-matching parts meet,
// the compiler's work depends on the order in which it numbers its nodes,
// on which closures it may keep and on the copies it makes behind anchors,
// and no summary follows all of that: '(a?|\\b){10}', eleven bytes, took
// 0.3 s. For such patterns we rehearse what the compiler does after parsing,
// on a graph of its nodes, and count its steps against a budget, stopping
// as soon as the budget is spent:
//   - the tree as it parses it: alternatives and concatenations nested to
//     the left, 'x{m,n}' as m copies and nested optional copies, 'x+' as
//     'x x*', '\\b' and '\\B' as two anchors behind an alternative, a group
//     holding nothing but a group merged with it, every group an opening and
//     a closing node around its body; nodes copied by a count are marked;
//   - the nodes numbered children first, and their epsilon edges;
//   - the closures, computed node by node: a node's closure is kept only
//     when the walk below it never met a node still being worked on (a root
//     keeps it anyway); an anchor whose first successor is no marked copy
//     first has what follows it copied with its condition, reusing a copy
//     only behind a fork, after a search through all the copies made;
//   - the first states of the search, from which every copy whose condition
//     fails is dropped by moving what follows it.
// The steps are weighed by what they cost on the C library's engine.

namespace rehearsal {

// A growable array in the C allocator (the library uses no exceptions).
template <class T>
struct Array {
    T *data = nullptr;
    size_t size = 0, capacity = 0;
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { std::free(data); }
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        size_t grown = capacity == 0 ? 16 : capacity;
        while (grown < n) grown *= 2;
        void *more = std::realloc(data, grown * sizeof(T));
        if (more == nullptr) return false;
        data = static_cast<T *>(more);
        capacity = grown;
        return true;
    }
    bool push(const T &v) {
        if (!reserve(size + 1)) return false;
        data[size++] = v;
        return true;
    }
    T &operator[](size_t i) { return data[i]; }
    const T &operator[](size_t i) const { return data[i]; }
};

enum Kind : uint8_t { kChar, kAnchorNode, kConcat, kAlt, kStar, kSubexp, kOpen, kClose, kEnd };
bool is_epsilon(uint8_t k) { return k == kAnchorNode || k == kAlt || k == kStar || k == kOpen || k == kClose; }

constexpr int32_t kNone = -1;

struct TreeNode {
    uint8_t kind;
    uint8_t condition;  // anchors
    bool copied;        // made by a count's copy
    int32_t left, right, parent;
    int32_t first, next, node;
};

// What the compiler's closure phase costs, in tenths of the units of
// RX_ENGINE_MAX_CLOSURE_WORK (about a nanosecond of the C library 2.36 on a
// current x86-64 core): fitted to the compile times of 3,515 patterns (the
// families in the guard grid and random ones rich in loops, anchors and
// empty matches) against the counts below; over the 1,400 that took more
// than 5 ms, a median of 0.80 ns per unit, 1.23 at the 90th percentile, and
// every one that took more than 100 ms counted above 87 million.
struct Cost {
    uint64_t budget;
    uint64_t spent = 0;
    // What was counted: closure walks, elements merged, copies made, copies
    // looked at in searches, elements moved in the first states.
    uint64_t calls = 0, merged = 0, copies = 0, searched = 0, moved = 0, kept = 0;
    bool over() const { return spent > budget; }
    void add(uint64_t units) { spent = sat_add(spent, units); }
};
constexpr uint64_t kCostPerCall = 400;      // a closure walk at one node
constexpr uint64_t kCostPerLeaf = 100;      // a node that consumes a byte (its closure is itself)
constexpr uint64_t kCostPerMerged = 30;     // an element merged into a closure
constexpr uint64_t kCostPerCopy = 1000;     // a node copied behind an anchor
constexpr uint64_t kCostPerSearched = 60;   // a copy looked at in the search
constexpr uint64_t kCostPerMoved = 4;       // an element moved when the first states drop a node
constexpr uint64_t kCostPerKept = 80;       // an element of a kept closure, inverted (with groups)

struct Node {
    uint8_t kind;
    uint8_t condition;
    bool copied;
    uint8_t edge_count;
    int32_t edge[2];
    int32_t original;
    // The closure: not done (size 0), being worked on (size -1), or kept
    // (a node that consumes a byte keeps only itself, with no data).
    int32_t closure_size;
    int32_t *closure;
};

// Open addressing from (node, condition) to the latest copy made.
class CopyIndex {
public:
    CopyIndex() = default;
    CopyIndex(const CopyIndex &) = delete;
    CopyIndex &operator=(const CopyIndex &) = delete;
    ~CopyIndex() { std::free(slots_); }
    int32_t find(uint64_t key) const {
        if (slots_ == nullptr) return kNone;
        for (size_t i = hash(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].value == kNone) return kNone;
            if (slots_[i].key == key) return slots_[i].value;
        }
    }
    bool put(uint64_t key, int32_t value) {
        if (2 * (used_ + 1) > capacity_ && !grow()) return false;
        for (size_t i = hash(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].value == kNone) ++used_;
            if (slots_[i].value == kNone || slots_[i].key == key) {
                slots_[i] = {key, value};
                return true;
            }
        }
    }

private:
    struct Slot {
        uint64_t key;
        int32_t value;
    };
    Slot *slots_ = nullptr;
    size_t capacity_ = 0, used_ = 0;
    static size_t hash(uint64_t k) { return size_t((k * 0x9E3779B97F4A7C15ull) >> 20); }
    bool grow() {
        size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        Slot *fresh = static_cast<Slot *>(std::malloc(grown * sizeof(Slot)));
        if (fresh == nullptr) return false;
        for (size_t i = 0; i < grown; ++i) fresh[i] = {0, kNone};
        Slot *old = slots_;
        size_t old_capacity = capacity_;
        slots_ = fresh, capacity_ = grown, used_ = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].value != kNone) put(old[i].key, old[i].value);
        std::free(old);
        return true;
    }
};

class Rehearsal {
public:
    explicit Rehearsal(uint64_t budget) : cost_{budget} {}
    ~Rehearsal() {
        for (size_t i = 0; i < nodes_.size; ++i) std::free(nodes_[i].closure);
    }
    // 1: within the budget, 0: over it, -1: out of memory.
    int run(const char *ere) {
        int32_t root = parse(ere);
        if (root == kOutOfMemory) return -1;
        if (root == kGiveUp) return 1;  // the engine refuses the pattern itself
        if (!merge_nested_groups(root) || !lower_groups(root)) return -1;
        if (!number(root)) return -1;
        first_copy_ = int32_t(nodes_.size);
        link(root);
        int rc = closures();
        if (rc != 1) return rc;
        return first_states(tree_[root].first);
    }
    const Cost &cost() const { return cost_; }

private:
    static constexpr int32_t kOutOfMemory = -2, kGiveUp = -3;
    Array<TreeNode> tree_;
    Array<Node> nodes_;
    Cost cost_;
    bool groups_ = false;
    int32_t first_copy_ = 0;  // the first node made behind an anchor
    CopyIndex index_;         // the latest copy of each node with each condition

    int32_t make(uint8_t kind, int32_t left, int32_t right, uint8_t condition = 0) {
        TreeNode t{kind, condition, false, left, right, kNone, kNone, kNone, kNone};
        if (!tree_.push(t)) return kOutOfMemory;
        int32_t id = int32_t(tree_.size - 1);
        if (left >= 0) tree_[size_t(left)].parent = id;
        if (right >= 0) tree_[size_t(right)].parent = id;
        return id;
    }

    // A copy of the subtree at `from`, every node marked as a copy (children
    // first, with an explicit stack: concatenations nest as deep as they are long).
    int32_t copy(int32_t from) {
        if (from < 0) return from;
        struct Step {
            int32_t src, left, right;
            int stage;
        };
        Array<Step> stack;
        if (!stack.push({from, kNone, kNone, 0})) return kOutOfMemory;
        for (;;) {
            Step s = stack[stack.size - 1];
            const TreeNode src = tree_[size_t(s.src)];
            if (s.stage < 2) {
                int32_t child = s.stage == 0 ? src.left : src.right;
                stack[stack.size - 1].stage = s.stage + 1;
                if (child >= 0 && !stack.push({child, kNone, kNone, 0})) return kOutOfMemory;
                continue;
            }
            int32_t made = make(src.kind, s.left, s.right, src.condition);
            if (made == kOutOfMemory) return made;
            tree_[size_t(made)].copied = true;
            if (--stack.size == 0) return made;
            Step &parent = stack[stack.size - 1];
            (parent.stage == 1 ? parent.left : parent.right) = made;
        }
    }

    // 'elem{min,max}' (max < 0: unbounded) as the compiler expands it.
    int32_t repeat(int32_t elem, uint64_t min, int64_t max) {
        if (elem == kNone) return kNone;
        if (min == 0 && max == 0) return kNone;
        int32_t tree = kNone, before = kNone;
        if (min > 0) {
            tree = elem;
            for (uint64_t i = 2; i <= min; ++i) {
                elem = copy(elem);
                if (elem == kOutOfMemory || (tree = make(kConcat, tree, elem)) == kOutOfMemory) return kOutOfMemory;
            }
            if (int64_t(min) == max) return tree;
            if ((elem = copy(elem)) == kOutOfMemory) return kOutOfMemory;
            before = tree;
        }
        tree = make(max < 0 ? kStar : kAlt, elem, kNone);
        if (tree == kOutOfMemory) return tree;
        for (int64_t i = int64_t(min) + 2; i <= max; ++i) {
            elem = copy(elem);
            if (elem == kOutOfMemory || (tree = make(kConcat, tree, elem)) == kOutOfMemory ||
                (tree = make(kAlt, tree, kNone)) == kOutOfMemory)
                return kOutOfMemory;
        }
        if (before != kNone) tree = make(kConcat, before, tree);
        return tree;
    }

    // One alternative being read, as the compiler's parser builds it.
    struct Level {
        int32_t alternatives;  // the alternatives so far (valid when has_alternatives)
        bool has_alternatives;
        int32_t branch;        // the expressions before the last one
        int32_t last;          // the last expression (a quantifier applies to it)
        bool has_last, last_is_anchor;
    };
    int32_t join(int32_t tree, int32_t expr) {
        if (tree != kNone && expr != kNone) return make(kConcat, tree, expr);
        return tree == kNone ? expr : tree;
    }
    int32_t close_branch(const Level &l) { return l.has_last ? join(l.branch, l.last) : l.branch; }
    int32_t close_level(const Level &l) {
        int32_t b = close_branch(l);
        if (b == kOutOfMemory) return b;
        return l.has_alternatives ? make(kAlt, l.alternatives, b) : b;
    }
    bool push_expr(Level &l, int32_t expr, bool anchor) {
        if (l.has_last) {
            l.branch = join(l.branch, l.last);
            if (l.branch == kOutOfMemory) return false;
        }
        l.last = expr;
        l.has_last = true;
        l.last_is_anchor = anchor;
        return true;
    }

    // Builds the tree of the POSIX text; kGiveUp where the engine itself
    // refuses the text (the estimate has let it through up to there).
    int32_t parse(const char *ere) {
        Array<Level> levels;
        if (!levels.push({kNone, false, kNone, kNone, false, false})) return kOutOfMemory;
        const char *p = ere;
        while (*p != '\0') {
            Level &l = levels[levels.size - 1];
            char c = *p;
            if (c == '*' || c == '+' || c == '?' || c == '{') {
                uint64_t min = 0, max = 0;
                bool unbounded = false;
                const char *next = p + 1;
                if (c == '*') unbounded = true;
                else if (c == '+') min = 1, unbounded = true;
                else if (c == '?') max = 1;
                else if ((next = read_interval(p, &min, &max, &unbounded)) == nullptr) return kGiveUp;
                if (!l.has_last || l.last_is_anchor) return kGiveUp;
                l.last = repeat(l.last, min, unbounded ? -1 : int64_t(max));
                if (l.last == kOutOfMemory) return kOutOfMemory;
                p = next;
            } else if (c == '(') {
                if (!levels.push({kNone, false, kNone, kNone, false, false})) return kOutOfMemory;
                groups_ = true;
                ++p;
            } else if (c == ')' && levels.size > 1) {
                int32_t body = close_level(l);
                if (body == kOutOfMemory) return body;
                int32_t g = make(kSubexp, body, kNone);
                if (g == kOutOfMemory) return g;
                --levels.size;
                if (!push_expr(levels[levels.size - 1], g, false)) return kOutOfMemory;
                ++p;
            } else if (c == '|') {
                int32_t b = close_level(l);
                if (b == kOutOfMemory) return b;
                l = {b, true, kNone, kNone, false, false};
                ++p;
            } else if (c == '\\' || c == '^' || c == '$') {
                uint8_t cond = 0, second = 0;
                if (c == '^') cond = kLineFirst;
                else if (c == '$') cond = kLineLast;
                else if (p[1] == 'b') cond = kWordFirst, second = kWordLast;
                else if (p[1] == 'B') cond = kInsideWord, second = kInsideNotWord;
                else if (p[1] == '<') cond = kWordFirst;
                else if (p[1] == '>') cond = kWordLast;
                else if (p[1] == '`') cond = kBufFirst;
                else if (p[1] == '\'') cond = kBufLast;
                int32_t e;
                if (cond == 0) {
                    e = make(kChar, kNone, kNone);
                } else {
                    e = make(kAnchorNode, kNone, kNone, cond);
                    if (e >= 0 && second != 0) {
                        int32_t f = make(kAnchorNode, kNone, kNone, second);
                        e = f < 0 ? f : make(kAlt, e, f);
                    }
                }
                if (e == kOutOfMemory || !push_expr(l, e, cond != 0)) return kOutOfMemory;
                p += c == '\\' && p[1] != '\0' ? 2 : 1;
            } else {
                int32_t e = make(kChar, kNone, kNone);
                if (e == kOutOfMemory || !push_expr(l, e, false)) return kOutOfMemory;
                p = c == '[' ? skip_bracket(p) : p + 1;
            }
        }
        if (levels.size > 1) return kGiveUp;  // unclosed group: the engine refuses it
        int32_t tree = close_level(levels[0]);
        if (tree == kOutOfMemory) return tree;
        int32_t end = make(kEnd, kNone, kNone);
        if (end == kOutOfMemory) return end;
        return tree == kNone ? end : make(kConcat, tree, end);
    }

    // Visits every node, parents first, through the parent links.
    template <class F>
    bool preorder(int32_t root, F f) {
        for (int32_t n = root;;) {
            if (!f(n)) return false;
            if (tree_[size_t(n)].left >= 0) {
                n = tree_[size_t(n)].left;
                continue;
            }
            int32_t prev = kNone;
            while (tree_[size_t(n)].right == prev || tree_[size_t(n)].right < 0) {
                prev = n;
                n = tree_[size_t(n)].parent;
                if (n < 0) return true;
            }
            n = tree_[size_t(n)].right;
        }
    }

    // Visits every node, children first.
    template <class F>
    bool postorder(int32_t root, F f) {
        for (int32_t n = root;;) {
            while (tree_[size_t(n)].left >= 0 || tree_[size_t(n)].right >= 0)
                n = tree_[size_t(n)].left >= 0 ? tree_[size_t(n)].left : tree_[size_t(n)].right;
            int32_t prev;
            do {
                if (!f(n)) return false;
                if (tree_[size_t(n)].parent < 0) return true;
                prev = n;
                n = tree_[size_t(n)].parent;
            } while (tree_[size_t(n)].right == prev || tree_[size_t(n)].right < 0);
            n = tree_[size_t(n)].right;
        }
    }

    // A group holding nothing but a group takes that group's body.
    bool merge_nested_groups(int32_t root) {
        return preorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kSubexp && t.left >= 0 && tree_[size_t(t.left)].kind == kSubexp) {
                t.left = tree_[size_t(t.left)].left;
                if (t.left >= 0) tree_[size_t(t.left)].parent = n;
            }
            return true;
        });
    }

    // Every group becomes an opening node, its body and a closing node (new
    // nodes, never marked as copies).
    int32_t lower(int32_t g) {
        int32_t body = tree_[size_t(g)].left;
        int32_t open = make(kOpen, kNone, kNone);
        int32_t close = make(kClose, kNone, kNone);
        if (open < 0 || close < 0) return kOutOfMemory;
        int32_t inner = body >= 0 ? make(kConcat, body, close) : close;
        if (inner < 0) return kOutOfMemory;
        return make(kConcat, open, inner);
    }
    bool lower_groups(int32_t root) {
        return postorder(root, [this](int32_t n) {
            for (int side = 0; side < 2; ++side) {
                int32_t child = side == 0 ? tree_[size_t(n)].left : tree_[size_t(n)].right;
                if (child < 0 || tree_[size_t(child)].kind != kSubexp) continue;
                int32_t low = lower(child);
                if (low < 0) return false;
                if (side == 0) tree_[size_t(n)].left = low;
                else tree_[size_t(n)].right = low;
                tree_[size_t(low)].parent = n;
            }
            return true;
        });
    }

    bool number(int32_t root) {
        return postorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kConcat) {
                t.first = tree_[size_t(t.left)].first;
                t.node = tree_[size_t(t.left)].node;
                return true;
            }
            t.first = n;
            // A node that consumes a byte is its own closure, done at once.
            Node node{t.kind, t.condition, t.copied, 0, {kNone, kNone}, kNone, is_epsilon(t.kind) ? 0 : 1, nullptr};
            if (!nodes_.push(node)) return false;
            if (!is_epsilon(t.kind)) cost_.add(kCostPerLeaf);
            t.node = int32_t(nodes_.size - 1);
            return true;
        });
    }

    void link(int32_t root) {
        preorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kStar) {
                tree_[size_t(t.left)].next = n;
            } else if (t.kind == kConcat) {
                tree_[size_t(t.left)].next = tree_[size_t(t.right)].first;
                tree_[size_t(t.right)].next = t.next;
            } else {
                if (t.left >= 0) tree_[size_t(t.left)].next = t.next;
                if (t.right >= 0) tree_[size_t(t.right)].next = t.next;
            }
            return true;
        });
        preorder(root, [this](int32_t n) {
            const TreeNode &t = tree_[size_t(n)];
            Node &node = nodes_[size_t(t.node)];
            if (t.kind == kStar || t.kind == kAlt) {
                int32_t a = t.left >= 0 ? tree_[size_t(tree_[size_t(t.left)].first)].node : tree_[size_t(t.next)].node;
                int32_t b = t.right >= 0 ? tree_[size_t(tree_[size_t(t.right)].first)].node : tree_[size_t(t.next)].node;
                if (a == b) {
                    node.edge_count = 1, node.edge[0] = a;
                } else {
                    node.edge_count = 2, node.edge[0] = a < b ? a : b, node.edge[1] = a < b ? b : a;
                }
            } else if (t.kind == kAnchorNode || t.kind == kOpen || t.kind == kClose) {
                node.edge_count = 1, node.edge[0] = tree_[size_t(t.next)].node;
            }
            return true;
        });
    }

    // A copy of node `from` carrying `condition` as well.
    int32_t copy_node(int32_t from, unsigned condition) {
        Node n = nodes_[size_t(from)];
        n.condition = uint8_t(condition | n.condition);
        n.copied = true;
        n.original = from;
        n.edge_count = 0;
        n.closure_size = is_epsilon(n.kind) ? 0 : 1;
        n.closure = nullptr;
        if (!nodes_.push(n)) return kOutOfMemory;
        cost_.add(kCostPerCopy);
        ++cost_.copies;
        int32_t id = int32_t(nodes_.size - 1);
        if (!index_.put(uint64_t(from) << 8 | n.condition, id)) return kOutOfMemory;
        return id;
    }
    // The compiler looks through the nodes from the last one back, for as
    // long as they are copies (marked by a count or made behind an anchor),
    // for the latest copy of `original` with `condition`. We find it in an
    // index and count the nodes it would have looked at.
    // (The end node, numbered last, is never a copy, so the nodes looked at
    // are the copies made behind anchors.)
    int32_t find_copy(int32_t original, unsigned condition) {
        int32_t last = int32_t(nodes_.size) - 1;
        int32_t found = index_.find(uint64_t(original) << 8 | condition);
        int32_t looked = found != kNone ? last - found + 1 : last - first_copy_ + 1;
        cost_.add(sat_mul(kCostPerSearched, uint64_t(looked)));
        cost_.searched += uint64_t(looked);
        return found;
    }
    static void add_edge(Node &n, int32_t to) {
        if (n.edge_count == 1 && n.edge[0] == to) return;
        if (n.edge_count == 1 && n.edge[0] > to) {
            n.edge[1] = n.edge[0], n.edge[0] = to;
        } else {
            n.edge[n.edge_count] = to;
        }
        ++n.edge_count;
    }

    // What follows the anchor `root`, copied with its condition. At a fork
    // the compiler finishes the copy behind the first branch before it
    // copies the second one; the tasks keep that order.
    bool copy_behind(int32_t root) {
        struct Task {
            int32_t org, clone;
            unsigned condition;
            int32_t fork_clone;  // >= 0: first copy the second branch of org at this fork
        };
        Array<Task> tasks;
        if (!tasks.push({root, root, nodes_[size_t(root)].condition, kNone})) return false;
        while (tasks.size > 0 && !cost_.over()) {
            Task t = tasks[--tasks.size];
            int32_t org = t.org, clone = t.clone;
            if (t.fork_clone >= 0) {
                int32_t second = nodes_[size_t(t.org)].edge[1];
                int32_t made = copy_node(second, t.condition);
                if (made < 0) return false;
                add_edge(nodes_[size_t(t.fork_clone)], made);
                org = second, clone = made;
            }
            for (;;) {
                const Node o = nodes_[size_t(org)];
                if (o.edge_count == 0) break;
                nodes_[size_t(clone)].edge_count = 0;
                if (o.edge_count == 1) {
                    int32_t dest = o.edge[0];
                    if (org == root && clone != org) {
                        add_edge(nodes_[size_t(clone)], dest);
                        break;
                    }
                    t.condition |= o.condition;
                    int32_t made = copy_node(dest, t.condition);
                    if (made < 0) return false;
                    add_edge(nodes_[size_t(clone)], made);
                    org = dest, clone = made;
                    continue;
                }
                int32_t first = o.edge[0], second = o.edge[1];
                int32_t found = find_copy(first, t.condition);
                if (found != kNone) {
                    add_edge(nodes_[size_t(clone)], found);
                    int32_t made = copy_node(second, t.condition);
                    if (made < 0) return false;
                    add_edge(nodes_[size_t(clone)], made);
                    org = second, clone = made;
                    continue;
                }
                int32_t made = copy_node(first, t.condition);
                if (made < 0) return false;
                add_edge(nodes_[size_t(clone)], made);
                if (!tasks.push({org, clone, t.condition, clone})) return false;
                org = first, clone = made;
            }
        }
        return true;
    }

    // The closure recursion, with the compiler's rule for keeping results.
    // The sets of the walks under way lie one after the other in an arena,
    // the innermost last: only the innermost one grows, and a kept closure
    // is copied out of it.
    struct Walk {
        int32_t node;
        int8_t next_edge;
        bool incomplete, root;
        size_t at, size;  // the walk's set in the arena
    };
    Array<int32_t> arena_, scratch_;

    // Merges the sorted set elems[0, n) into the innermost walk's set, from
    // the back, then closes the gap that common elements leave.
    bool merge_into(Walk &w, const int32_t *elems, size_t n) {
        if (!arena_.reserve(w.at + w.size + n)) return false;
        int32_t *set = arena_.data + w.at;
        size_t i = w.size, j = n, k = w.size + n;
        while (j > 0) {
            if (i > 0 && set[i - 1] > elems[j - 1]) set[--k] = set[--i];
            else if (i > 0 && set[i - 1] == elems[j - 1]) set[--k] = set[--i], --j;
            else set[--k] = elems[--j];
        }
        size_t merged = w.size + n - k;
        if (k != i) std::memmove(set + i, set + k, merged * sizeof(int32_t));
        w.size = i + merged;
        arena_.size = w.at + w.size;
        return true;
    }

    // 1 within the budget, 0 over it, -1 out of memory.
    int walk_from(int32_t start) {
        Array<Walk> stack;
        auto begin = [&](int32_t node, bool root) -> bool {
            cost_.add(kCostPerCall);
            ++cost_.calls;
            if (!arena_.push(node) || !stack.push({node, 0, false, root, arena_.size - 1, 1})) return false;
            nodes_[size_t(node)].closure_size = -1;
            const Node &n = nodes_[size_t(node)];
            if (n.condition != 0 && n.edge_count > 0 && !nodes_[size_t(n.edge[0])].copied)
                if (!copy_behind(node)) return false;
            return true;
        };
        arena_.size = 0;
        bool ok = begin(start, true), child_done = false, child_kept = false;
        while (ok && stack.size > 0 && !cost_.over()) {
            Walk &w = stack[stack.size - 1];
            if (child_done) {
                // Merge the closure of the successor just finished, which
                // lies right after this walk's set.
                child_done = false;
                size_t n = arena_.size - (w.at + w.size);
                cost_.add(sat_mul(kCostPerMerged, uint64_t(w.size + n)));
                cost_.merged += uint64_t(w.size + n);
                if (!scratch_.reserve(n)) {
                    ok = false;
                    break;
                }
                std::memcpy(scratch_.data, arena_.data + w.at + w.size, n * sizeof(int32_t));
                arena_.size = w.at + w.size;
                if (!merge_into(w, scratch_.data, n)) {
                    ok = false;
                    break;
                }
                if (!child_kept) w.incomplete = true;
            }
            const Node &n = nodes_[size_t(w.node)];
            bool descended = false;
            while (is_epsilon(n.kind) && w.next_edge < n.edge_count) {
                int32_t dest = n.edge[w.next_edge++];
                const Node &d = nodes_[size_t(dest)];
                if (d.closure_size == -1) {
                    w.incomplete = true;
                    continue;
                }
                if (d.closure_size == 0) {
                    ok = begin(dest, false);
                    descended = true;
                    break;
                }
                cost_.add(sat_mul(kCostPerMerged, uint64_t(w.size + size_t(d.closure_size))));
                cost_.merged += uint64_t(w.size + size_t(d.closure_size));
                if (!merge_into(w, d.closure != nullptr ? d.closure : &dest, size_t(d.closure_size))) {
                    ok = false;
                    break;
                }
            }
            if (descended || !ok) continue;
            Walk done = stack[--stack.size];
            Node &dn = nodes_[size_t(done.node)];
            child_done = true;
            child_kept = !done.incomplete || done.root;
            dn.closure_size = 0;
            if (child_kept) {
                dn.closure = static_cast<int32_t *>(std::malloc(done.size * sizeof(int32_t)));
                if (dn.closure == nullptr) {
                    ok = false;
                    break;
                }
                std::memcpy(dn.closure, arena_.data + done.at, done.size * sizeof(int32_t));
                dn.closure_size = int32_t(done.size);
            }
        }
        if (!ok) return -1;
        return cost_.over() ? 0 : 1;
    }

    int closures() {
        for (size_t i = 0; i < nodes_.size; ++i) {
            if (nodes_[i].closure_size != 0) continue;
            int rc = walk_from(int32_t(i));
            if (rc != 1) return rc;
        }
        // The inverted closures (kept when the pattern has groups) cost a
        // step per closure element.
        for (size_t i = 0; i < nodes_.size; ++i) cost_.kept += uint64_t(nodes_[i].closure_size > 0 ? nodes_[i].closure_size : 0);
        if (groups_) cost_.add(sat_mul(kCostPerKept, cost_.kept));
        return cost_.over() ? 0 : 1;
    }

    // The search's first states: the closure of the first node under each
    // context that the start of a text or of a line can have, with every
    // node whose condition on the preceding byte fails removed in place.
    int first_states(int32_t first_tree) {
        const Node &start = nodes_[size_t(tree_[size_t(first_tree)].node)];
        if (start.closure_size <= 0) return 1;
        bool conditioned = false;
        if (start.closure == nullptr) return 1;
        for (int32_t i = 0; i < start.closure_size; ++i) conditioned |= nodes_[size_t(start.closure[i])].condition != 0;
        if (!conditioned) return 1;
        // Context bits: a word before, a line break before, the text's start.
        const unsigned contexts[] = {0, 1, 2, 2 | 4};
        for (unsigned ctx : contexts) {
            uint64_t removed = 0;
            for (int32_t i = 0; i < start.closure_size; ++i) {
                unsigned c = nodes_[size_t(start.closure[i])].condition;
                bool fails = ((c & 0x01) && !(ctx & 1)) || ((c & 0x02) && (ctx & 1)) || ((c & 0x10) && !(ctx & 2)) ||
                             ((c & 0x40) && !(ctx & 4));
                if (!fails) continue;
                cost_.add(sat_mul(kCostPerMoved, uint64_t(start.closure_size - i - 1)));
                cost_.moved += uint64_t(start.closure_size - i - 1);
                ++removed;
            }
            (void)removed;
        }
        return cost_.over() ? 0 : 1;
    }
};

}  // namespace rehearsal

// ---- The automaton of one match window -------------------------------------------------
//
// The search builds its automaton lazily: a state per set of nodes that can
// be active at once, each with a transition table of 256 entries. After an
// unbounded loop ('[ab]*') the nodes behind it are active at every offset
// the loop allows, and when a later position's class meets an earlier one's
// without being the same ('a' then '[ab]'), which of those positions are
// active depends on the bytes read: each such position doubles the states.
// One window can hold a match of any length, so all of them can be built:
// '^[ab]*a[ab]{n}x' over one 1 MiB match took, for n = 12, 13, 14, 15, 16,
// 0.13 s, 0.40 s, 1.1 s, 3.1 s and 12.7 s, with 18, 36, 72, 143 and 287 MiB
// (about 2.2 KiB per state, 2^(n+1) states).

// A set of bytes.
struct ByteClass {
    uint64_t w[4] = {0, 0, 0, 0};
    void add(unsigned c) { w[c >> 6] |= uint64_t{1} << (c & 63); }
    bool has(unsigned c) const { return (w[c >> 6] >> (c & 63)) & 1; }
    bool meets(const ByteClass &o) const { return (w[0] & o.w[0]) | (w[1] & o.w[1]) | (w[2] & o.w[2]) | (w[3] & o.w[3]); }
    bool operator==(const ByteClass &o) const { return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3]; }
    void join(const ByteClass &o) {
        for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
    }
};

bool in_named_class(const char *name, size_t n, unsigned c) {
    auto is = [&](const char *k) { return std::strlen(k) == n && std::strncmp(name, k, n) == 0; };
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool space = c == ' ' || (c >= '\t' && c <= '\r'), print = c >= 0x20 && c < 0x7f;
    if (is("alpha")) return upper || lower;
    if (is("digit")) return digit;
    if (is("alnum")) return upper || lower || digit;
    if (is("upper")) return upper;
    if (is("lower")) return lower;
    if (is("space")) return space;
    if (is("blank")) return c == ' ' || c == '\t';
    if (is("punct")) return print && c != ' ' && !upper && !lower && !digit;
    if (is("print")) return print;
    if (is("graph")) return print && c != ' ';
    if (is("cntrl")) return c < 0x20 || c == 0x7f;
    if (is("xdigit")) return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

// The bytes of the bracket expression at p ('[' ... ']'), as the engine reads it.
ByteClass bracket_class(const char *p) {
    ByteClass cls;
    ++p;
    bool negated = *p == '^';
    if (negated) ++p;
    bool first = true;
    while (*p != '\0' && (*p != ']' || first)) {
        first = false;
        unsigned lo = static_cast<unsigned char>(*p);
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char *q = p + 2;
            while (*q != '\0' && !(q[0] == kind && q[1] == ']')) ++q;
            if (kind == ':') {
                for (unsigned c = 0; c < 256; ++c)
                    if (in_named_class(p + 2, size_t(q - (p + 2)), c)) cls.add(c);
            } else if (q > p + 2) {
                cls.add(static_cast<unsigned char>(p[2]));
            }
            p = *q != '\0' ? q + 2 : q;
            continue;
        }
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            unsigned hi = static_cast<unsigned char>(p[2]);
            for (unsigned c = lo; c <= hi; ++c) cls.add(c);
            p += 3;
            continue;
        }
        cls.add(lo);
        ++p;
    }
    if (negated)
        for (int i = 0; i < 4; ++i) cls.w[i] = ~cls.w[i];
    return cls;
}

// One atom (a byte, an escaped byte or a bracket expression) at p: its
// class, and the text after it; null when p holds no such atom.
const char *read_atom(const char *p, ByteClass *cls) {
    if (*p == '[') {
        *cls = bracket_class(p);
        return skip_bracket(p);
    }
    if (*p == '\\') {
        if (p[1] == '\0' || std::strchr("bB<>`'123456789", p[1]) != nullptr) return nullptr;
        cls->add(static_cast<unsigned char>(p[1]));
        return p + 2;
    }
    if (*p == '\0' || std::strchr("()|*+?{^$", *p) != nullptr) return nullptr;
    cls->add(static_cast<unsigned char>(*p));
    return p + 1;
}

// A group of alternatives of one atom each ('(a|b)', '(x|[0-9])') at p is
// one position of their joined class: its class and the text after it.
const char *read_one_position_group(const char *p, ByteClass *cls) {
    if (*p != '(') return nullptr;
    ++p;
    for (;;) {
        ByteClass one;
        p = read_atom(p, &one);
        if (p == nullptr) return nullptr;
        cls->join(one);
        if (*p == ')') return p + 1;
        if (*p != '|') return nullptr;
        ++p;
    }
}

ByteClass fold_case(ByteClass cls) {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        if (cls.has(c)) cls.add(c - 32);
        if (cls.has(c - 32)) cls.add(c);
    }
    return cls;
}

// The positions that double the automaton's states (see above), over the
// POSIX text: read in order, each branch of a top-level alternative on its
// own, a bounded count of a group as its copies. Positions before the first
// loop (unbounded, or a range of counts) sit at fixed offsets and double
// nothing.
class AmbiguousPositions {
public:
    explicit AmbiguousPositions(bool icase) : icase_(icase) {}
    uint64_t most() const { return most_; }
    void read(const char *ere);

private:
    static constexpr int kClasses = 32;  // distinct classes remembered since the last loop
    bool icase_;
    uint64_t most_ = 0, bits_ = 0;
    bool after_loop_ = false;
    bool after_unbounded_ = false;  // the region was opened by '*', '+' or '{m,}'

    ByteClass seen_[kClasses];
    int seen_count_ = 0;
    bool seen_overflow_ = false;

    bool ambiguous(const ByteClass &c) const {
        if (!after_loop_) return false;
        if (seen_overflow_) return true;
        for (int i = 0; i < seen_count_; ++i)
            if (seen_[i].meets(c) && !(seen_[i] == c)) return true;
        return false;
    }
    void remember(const ByteClass &c) {
        for (int i = 0; i < seen_count_; ++i)
            if (seen_[i] == c) return;
        if (seen_count_ < kClasses) seen_[seen_count_++] = c;
        else seen_overflow_ = true;
    }
    void loop(bool unbounded) {
        after_loop_ = true;
        after_unbounded_ = after_unbounded_ || unbounded;
        seen_count_ = 0;
        seen_overflow_ = false;
    }
    void end_branch() {
        most_ = max2(most_, bits_);
        bits_ = 0;
        after_loop_ = false;
        after_unbounded_ = false;
        seen_count_ = 0;
        seen_overflow_ = false;
    }
};

void AmbiguousPositions::read(const char *ere) {
    // Per open group: the bits and the classes of its atoms read so far.
    struct Open {
        uint64_t bits_before;
        int atoms_from;
    };
    constexpr int kAtoms = 256;
    ByteClass atoms[kAtoms];
    int atom_count = 0;
    bool atoms_overflow = false;
    Open opens[RX_MAX_GROUP_NESTING + 1];
    int depth = 0;
    // The last item read: its first atom and its bits, for a quantifier.
    int last_from = -1;
    uint64_t last_bits_before = 0;
    for (const char *p = ere; *p != '\0';) {
        char c = *p;
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            uint64_t min = 0, max = 0;
            bool unbounded = false;
            const char *next = p + 1;
            if (c == '*' || c == '+') unbounded = true;
            else if (c == '?') max = 1;
            else if ((next = read_interval(p, &min, &max, &unbounded)) == nullptr) return;
            if (last_from < 0) return;
            if (unbounded) {
                loop(true);
            } else if (max == 0) {
                bits_ = last_bits_before;
            } else if (max > 1) {
                // Copies 2..max: every atom of the item whose class meets a
                // different one seen since the loop doubles the states again.
                uint64_t per_copy = 0;
                if (!after_loop_) {
                    per_copy = 0;
                } else if (atoms_overflow) {
                    // Not remembered: after an unbounded loop, count them all;
                    // after a range of counts, those that doubled when read.
                    per_copy = sat_add(bits_ - last_bits_before, after_unbounded_ ? 1 : 0);
                } else {
                    for (int i = last_from; i < atom_count; ++i) per_copy += ambiguous(atoms[i]) ? 1 : 0;
                }
                bits_ = sat_add(bits_, sat_mul(per_copy, max - 1));
                // A range of counts puts what follows at offsets that vary,
                // as a loop does: '[ab]{0,50}a[ab]{14}x' needs the states
                // of '[ab]*a[ab]{14}x'. After a loop, the classes seen since
                // stay (the offsets already vary).
                if (min < max && !after_loop_) loop(false);
            }
            last_from = -1;
            p = next;
            continue;
        }
        ByteClass cls;
        const char *after = c == '(' ? read_one_position_group(p, &cls) : nullptr;
        if (c == '(' && after == nullptr) {
            if (depth < RX_MAX_GROUP_NESTING) opens[depth++] = {bits_, atom_count};
            last_from = -1;
            ++p;
            continue;
        }
        if (c == ')' && depth > 0) {
            Open o = opens[--depth];
            last_from = o.atoms_from;
            last_bits_before = o.bits_before;
            ++p;
            continue;
        }
        if (c == '|') {
            if (depth == 0) end_branch();
            last_from = -1;
            ++p;
            continue;
        }
        if (c == '^' || c == '$' || (c == '\\' && p[1] != '\0' && std::strchr("bB<>`'", p[1]) != nullptr)) {
            last_from = -1;
            p += c == '\\' ? 2 : 1;
            continue;
        }
        if (after != nullptr) {
            p = after;
        } else if (c == '[') {
            cls = bracket_class(p);
            p = skip_bracket(p);
        } else if (c == '\\' && p[1] != '\0') {
            cls.add(static_cast<unsigned char>(p[1]));
            p += 2;
        } else {
            cls.add(static_cast<unsigned char>(c));
            ++p;
        }
        if (icase_) cls = fold_case(cls);
        last_bits_before = bits_;
        last_from = atom_count;
        if (ambiguous(cls)) bits_ = sat_add(bits_, 1);
        if (after_loop_) remember(cls);
        if (atom_count < kAtoms) atoms[atom_count++] = cls;
        else atoms_overflow = true;
    }
    end_branch();
}

// Estimated bytes of the automaton that the search may build over one match
// window: 2^(b+1) states of about 2.25 KiB for b doubling positions, at most
// one new state per byte of the longest text.
uint64_t automaton_bytes(const char *ere, int inline_flags) {
    AmbiguousPositions reader((inline_flags & RX_FLAG_ICASE) != 0);
    reader.read(ere);
    uint64_t b = reader.most();
    if (b == 0) return 0;
    uint64_t states = b + 1 >= 24 ? uint64_t{RX_MAX_TEXT_BYTES} : min2(uint64_t{1} << (b + 1), RX_MAX_TEXT_BYTES);
    return sat_mul(states, 2304);
}

// The closure phase: patterns the estimates show to be hopeless are refused
// at once, patterns where no loop over an empty-matching part and no copy
// behind an anchor can cost anything are let through, and the rest are
// rehearsed (see above) within RX_ENGINE_MAX_CLOSURE_WORK.
const char *check_closure_work(const char *ere, const Piece &all) {
    constexpr uint64_t kBudget = RX_ENGINE_MAX_CLOSURE_WORK;
    uint64_t walks = closure_walk_work(all), copies = copy_region_work(all);
    if (walks > sat_mul(kBudget, 1000) || copies > sat_mul(kBudget, 1000)) return kRefuseClosureWalks;
    if (walks == 0 && copies < kBudget / 1000 && all.anchor_work < RX_ENGINE_MAX_ANCHOR_WORK / 20) return nullptr;
    rehearsal::Rehearsal r(sat_mul(kBudget, 10));
    int rc = r.run(ere);
    if (rc < 0) return kRefuseOutOfMemory;
    return rc == 0 ? kRefuseClosureWalks : nullptr;
}

}  // namespace

rx::EngineLimits rx::check_engine_limits(const char *ere, int inline_flags) {
    Piece all;
    bool stopped = false;
    const char *why = estimate(ere, (inline_flags & RX_FLAG_MULTILINE) != 0, true, &all, &stopped);
    if (why == nullptr && !stopped) why = check_closure_work(ere, all);
    if (why == nullptr && !stopped && automaton_bytes(ere, inline_flags) > RX_ENGINE_MAX_AUTOMATON_BYTES)
        why = kRefuseAutomaton;
    EngineLimits out;
    out.reason = why;
    if (why == kRefuseOutOfMemory) out.verdict = Verdict::out_of_memory;
    else if (why != nullptr) out.verdict = Verdict::refused;
    else out.has_anchors = all.has_anchor;
    return out;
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

