// System-engine matcher, cost model: the estimate. It follows the C
// library's compile and search through summaries of the pattern's pieces,
// combined the way the compiler combines subtrees, so that a pattern it
// cannot survive (a stack overflow while it compiles, gigabytes of copies,
// minutes of search) is refused before it runs in the host's process, in
// time linear in the pattern. The search is asked only from the start of
// each match, over a window ending right after it: what remains to bound
// there is what it does inside one window, the automaton states it builds
// and the second walk that places the groups. Where the summaries cannot
// follow the compiler (anchors and loops over empty-matching parts), the
// rehearsal (rx_match_posix_cost_rehearsal.cpp) takes over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "rx_match_posix_cost.h"

namespace rx {
namespace cost {
namespace {

using loc::Anchor;
using loc::Tree;
using loc::TreeEvent;

// ---- Limits of the system engine ---------------------------------------------------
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
// system engine (compile peak, stack depth, search time on 1 MiB texts).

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
// holds anchors of weight a: n * a. Measured on the system engine, the compile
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
// the system engine sizes its state table by the pattern's length, not by the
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

// Measured on the system engine (C library 2.36, x86-64): bytes of compile peak per
// node (tree, node arrays grown by doubling, closure blocks) and per closure
// entry (4-byte entries in arrays grown by doubling); the inverted closures
// exist when the pattern has groups. Stack: bytes per epsilon node of the
// closure recursion, and what the rest of the compiler and the search need.
constexpr uint64_t kBytesPerClosureEntry = 9;
constexpr uint64_t kBytesPerPatternByte = 8;
constexpr uint64_t kStackPerChainNode = 128;

uint64_t compile_bytes(const Piece &all, uint64_t pattern_len) {
    uint64_t entries = sat_mul(all.closure, all.groups ? 2 : 1);
    return sat_add(sat_add(sat_mul(all.nodes, kBytesPerNode), sat_mul(entries, kBytesPerClosureEntry)),
                   sat_mul(pattern_len, kBytesPerPatternByte));
}

constexpr char kRefuseBackref[] = "back-references are not supported";
constexpr char kRefuseDoubleQuantifier[] = "a quantifier may not follow another quantifier";
constexpr const char *kRefuseNesting = rx::msg::kNestedTooDeeply;
static_assert(RX_ENGINE_MAX_COMPILE_BYTES % rx::cost::kMiB == 0, "the message quotes whole MiB");
constexpr rx::cost::MessageText kRefuseMemory =
    rx::cost::compose("pattern too large for the system engine (its compile would need more than ",
                      RX_ENGINE_MAX_COMPILE_BYTES / rx::cost::kMiB, " MiB)");
constexpr char kRefuseChain[] = "too many parts that can match the empty string in a row for the system engine";
constexpr char kRefuseSearch[] = "pattern too costly for the system engine to search (counted repeats or length)";
constexpr rx::cost::MessageText kRefuseLoopCopies =
    rx::cost::compose("too many copies made by a counted repeat inside a loop (the limit is ", RX_ENGINE_MAX_LOOP_COPIES,
                      ") for the system engine");
constexpr rx::cost::MessageText kRefuseGrowingCopies =
    rx::cost::compose("too many copies of a part that can grow without bound (the limit is ",
                      RX_ENGINE_MAX_GROWING_COPIES, ") for the system engine");
constexpr rx::cost::MessageText kRefuseGroupWidth =
    rx::cost::compose("too many parts active at once for the system engine to place the groups (the limit is ",
                      RX_ENGINE_MAX_GROUP_WIDTH, ")");
constexpr char kRefuseAnchors[] = "too many anchors among parts that can match the empty string for the system engine";

// The limits a piece must respect (checked as it grows, so that the estimate
// itself stays cheap).
struct Limits {
    uint64_t pattern_len;
    const char *check(const Piece &p) const {
        if (compile_bytes(p, pattern_len) > RX_ENGINE_MAX_COMPILE_BYTES) return kRefuseMemory.text;
        if (p.chain_max > RX_ENGINE_MAX_EMPTY_CHAIN) return kRefuseChain;
        if (p.search_work > RX_ENGINE_MAX_SEARCH_WORK) return kRefuseSearch;
        if (p.loop_copies > RX_ENGINE_MAX_LOOP_COPIES) return kRefuseLoopCopies.text;
        if (p.growing_copies > RX_ENGINE_MAX_GROWING_COPIES) return kRefuseGrowingCopies.text;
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
    if (sat_mul(all.width, span) > sat_mul(RX_ENGINE_MAX_GROUP_WIDTH, kSearchSpan)) return kRefuseGroupWidth.text;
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

// The pattern's tree in the order of its text, as the compiler's parser
// meets it, building the estimate piece by piece: one frame per open group,
// grown as the nesting deepens (most patterns nest a few levels; the limit
// is RX_MAX_GROUP_NESTING, which the reading enforces).
class Estimate {
  public:
    Estimate(const Tree &tree, bool enforce) : tree_(tree), limits_{tree.text_len}, enforce_(enforce) {}
    Estimate(const Estimate &) = delete;
    Estimate &operator=(const Estimate &) = delete;

    CostVerdict run(const std::vector<TreeEvent> &events, bool multiline, Piece *out) {
        static_assert(std::is_trivially_copyable<Frame>::value, "frames are moved by realloc");
        storage_.reset(static_cast<Frame *>(std::malloc(sizeof(Frame) * size_t(capacity_))));
        if (!storage_) return {Verdict::out_of_memory, nullptr};
        new (&storage_.get()[0]) Frame();
        // '^' first in a pattern without top-level alternatives: one attempt
        // only (with REG_NEWLINE it also matches after every line feed).
        const bool anchored = !multiline && !events.empty() && events[0].kind == TreeEvent::anchor &&
                              is_line_start(tree_.nodes[events[0].node].anchor);
        for (const TreeEvent &e : events) {
            if (!step(e)) return {Verdict::out_of_memory, nullptr};
            if (e.kind == TreeEvent::close && !tree_.closed[e.group]) continue;  // closed at the end: unchecked
            if (const char *why = check_branch()) return refused(why);
        }
        if (tree_.stop == Tree::Stop::back_reference) return refused(kRefuseBackref);
        if (tree_.stop == Tree::Stop::double_quantifier) return refused(kRefuseDoubleQuantifier);
        if (tree_.stop == Tree::Stop::nesting) return refused(kRefuseNesting);
        if (tree_.stop == Tree::Stop::too_large) return refused(kRefuseMemory.text);
        const Tree::Node &root = tree_.nodes[tree_.root];
        const bool top_level_alternatives = root.kind == Tree::Kind::alternation && root.wraps == 0;
        const bool one_attempt = anchored && !top_level_alternatives;
        *out = finish_pattern(frame().close(), limits_.pattern_len, one_attempt);
        if (const char *why = limits_.check(*out)) return refused(why);
        if (enforce_) {
            if (const char *why = check_group_work(*out, one_attempt)) return refused(why);
        }
        return {};
    }

  private:
    static CostVerdict refused(const char *why) { return {Verdict::refused, why}; }
    static bool is_line_start(Anchor a) { return a == Anchor::line_start || a == Anchor::line_start_nl; }
    Frame &frame() { return storage_.get()[depth_]; }
    Branch &branch() { return frame().branch; }
    bool fits(const Piece &p) const { return !enforce_ || limits_.check(p) == nullptr; }

    // One token; false when memory runs out.
    bool step(const TreeEvent &e) {
        const Tree::Node &n = tree_.nodes[e.node];
        switch (e.kind) {
            case TreeEvent::open: return open_group();
            case TreeEvent::close: close_group(); return true;
            case TreeEvent::bar: frame().next_alternative(); return true;
            case TreeEvent::atom: branch().push(consuming_atom()); return true;
            case TreeEvent::anchor: branch().push(anchor_piece(n.anchor)); return true;
            case TreeEvent::quantifier: quantifier(n); return true;
        }
        return true;
    }

    static Piece anchor_piece(Anchor a) {
        switch (a) {
            case Anchor::line_start:
            case Anchor::line_start_nl: return anchor_atom(false, kLineFirst);
            case Anchor::line_end:
            case Anchor::line_end_nl: return anchor_atom(false, kLineLast);
            case Anchor::word_boundary: return anchor_atom(true, kWordFirst, kWordLast);
            case Anchor::not_word_boundary: return anchor_atom(true, kInsideWord, kInsideNotWord);
            case Anchor::word_start: return anchor_atom(false, kWordFirst);
            case Anchor::word_end: return anchor_atom(false, kWordLast);
            case Anchor::text_start: return anchor_atom(false, kBufFirst);
            case Anchor::text_end: return anchor_atom(false, kBufLast);
        }
        return anchor_atom(false, kBufLast);
    }

    void quantifier(const Tree::Node &n) {
        Branch &b = branch();
        const bool unbounded = n.max < 0;
        const uint64_t min = uint64_t(n.min), max = unbounded ? 0 : uint64_t(n.max);
        if (n.quantifier == '{')
            b.last = counted_repeat(b.last, min, max, unbounded, [this](const Piece &q) { return fits(q); });
        else
            b.last = n.quantifier == '?' ? optional(b.last) : loop(b.last, n.quantifier == '+');
        b.last_was_quantifier = true;
    }

    bool open_group() {
        if (depth_ + 1 == capacity_) {
            int grown = capacity_ * 2 > RX_MAX_GROUP_NESTING + 1 ? RX_MAX_GROUP_NESTING + 1 : capacity_ * 2;
            void *more = std::realloc(storage_.get(), sizeof(Frame) * size_t(grown));
            if (more == nullptr) return false;
            (void)storage_.release();
            storage_.reset(static_cast<Frame *>(more));
            capacity_ = grown;
        }
        ++depth_;
        new (&frame()) Frame();
        return true;
    }

    void close_group() {
        Piece g = group(frame().close());
        --depth_;
        branch().push(g);
    }

    // The pieces of the open branch, checked as they grow so that the
    // estimate itself stays cheap.
    const char *check_branch() {
        if (!enforce_) return nullptr;
        const Branch &now = branch();
        if (const char *why = limits_.check(now.before)) return why;
        return limits_.check(now.last);
    }

    const Tree &tree_;
    const Limits limits_;
    const bool enforce_;
    rx::CPtr<Frame> storage_;
    int capacity_ = 8;
    int depth_ = 0;
};

}  // namespace

CostVerdict estimate_cost(const Tree &tree, const std::vector<TreeEvent> &events, bool multiline, bool enforce,
                          CostFigures *out) {
    Piece all;
    Estimate estimate(tree, enforce);
    CostVerdict v = estimate.run(events, multiline, &all);
    if (v.verdict == Verdict::out_of_memory) return v;
    out->stopped = tree.stop == Tree::Stop::engine_error;
    out->has_anchors = all.has_anchor;
    out->nodes = all.nodes;
    out->closure_entries = sat_mul(all.closure, all.groups ? 2 : 1);
    out->compile_bytes = compile_bytes(all, tree.text_len);
    out->empty_chain = all.chain_max;
    out->stack_bytes = sat_mul(all.chain_max, kStackPerChainNode);
    out->search_work = all.search_work;
    out->loop_copies = all.loop_copies;
    out->growing_copies = all.growing_copies;
    out->closure_walks = closure_walk_work(all);
    out->copy_regions = copy_region_work(all);
    out->anchor_work = all.anchor_work;
    return v;
}

}  // namespace cost
}  // namespace rx
