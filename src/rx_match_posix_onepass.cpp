// System-engine matcher, one-pass group placement and, for patterns that
// are not one-pass, the split placement (see the header).
//
// The automaton is the pattern's position automaton: one state per
// consuming atom of the pattern (each copy of a counted repeat its own),
// plus the start. An edge from state p to position q, taken on the bytes
// of q, carries the group boundaries crossed between the two: the slots
// (a group's start or end) that take the position where the edge is taken.
// The pattern is one-pass where the edges out of every state have disjoint
// byte sets, so that each byte of a match leaves at most one way on; with
// the match's end known from the locator, the accepting step at the end is
// one as well.
#include "rx_match_posix_onepass.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "rx_test_hooks.h"

namespace rx {
namespace onepass {

namespace {

using Kind = loc::Tree::Kind;

// Group boundaries as slots of a 64-bit mask: group g (from 1) starts at
// slot 2g - 2 and ends at slot 2g - 1.
constexpr size_t kMaxGroups = 32;
// Beyond these the pattern is left to the engine: the automaton and the
// edges built on the way stay small.
constexpr size_t kMaxPositions = 512;
constexpr size_t kMaxEdges = size_t{1} << 16;
constexpr size_t kMaxTableEntries = size_t{1} << 16;

using Slots = uint64_t;

uint64_t start_slot(size_t g) { return uint64_t{1} << (2 * (g - 1)); }
uint64_t end_slot(size_t g) { return uint64_t{1} << (2 * (g - 1) + 1); }

// A way into or out of a part: the position reached (or left) and the
// slots set on the way.
struct Edge {
    uint32_t to;
    Slots slots;
};

// A part of the pattern as the automaton sees it: the positions a match of
// it can begin and end with, and whether it matches the empty string (then
// in exactly one way, with the slots that way sets).
struct Frag {
    std::vector<Edge> first, last;
    bool nullable = false;
    Slots null_slots = 0;
};

class Builder {
  public:
    Builder(const loc::Tree &tree, size_t groups) : tree_(tree) {
        for (size_t k = 0; k < groups && k < tree.groups.size(); ++k)
            groups_of_.emplace(tree.groups[k], k + 1);
    }

    // False where the pattern is not one of the shapes kept (the header).
    bool run(Frag *root) {
        if (tree_.groups.size() > kMaxGroups) return false;
        follow_.emplace_back();  // the start state
        set_of_.push_back(0);
        if (!part(tree_.root, false, root)) return false;
        // Every group must stand in the tree once (a group under a count of
        // zero stands nowhere; the engine's account of it is not modelled).
        return groups_seen_ == tree_.groups.size();
    }

    const std::vector<std::vector<Edge>> &follow() const { return follow_; }
    const std::vector<uint32_t> &set_of() const { return set_of_; }

  private:
    bool part(uint32_t node, bool in_loop, Frag *out) {
        Slots opens = 0, closes = 0;
        auto range = groups_of_.equal_range(node);
        for (auto it = range.first; it != range.second; ++it) {
            if (in_loop) return false;
            opens |= start_slot(it->second);
            closes |= end_slot(it->second);
            ++groups_seen_;
        }
        if (!bare(node, in_loop, out)) return false;
        if (opens == 0) return true;
        for (Edge &e : out->first) e.slots |= opens;
        for (Edge &e : out->last) e.slots |= closes;
        if (out->nullable) out->null_slots |= opens | closes;
        return true;
    }

    bool bare(uint32_t node, bool in_loop, Frag *out) {
        const loc::Tree::Node &n = tree_.nodes[node];
        *out = Frag();
        switch (n.kind) {
            case Kind::empty:
                out->nullable = true;
                return true;
            case Kind::bytes: {
                if (set_of_.size() > kMaxPositions) return false;
                const auto p = static_cast<uint32_t>(set_of_.size());
                set_of_.push_back(n.set);
                follow_.emplace_back();
                out->first.push_back({p, 0});
                out->last.push_back({p, 0});
                return true;
            }
            case Kind::anchor: return false;
            case Kind::concat: {
                out->nullable = true;
                for (uint32_t k = 0; k < n.count; ++k) {
                    Frag next;
                    if (!part(tree_.kids[n.first + k], in_loop, &next) || !concat(out, std::move(next)))
                        return false;
                }
                return true;
            }
            case Kind::alternation: {
                for (uint32_t k = 0; k < n.count; ++k) {
                    Frag alt;
                    if (!part(tree_.kids[n.first + k], in_loop, &alt)) return false;
                    if (alt.nullable) {
                        if (out->nullable) return false;  // two ways to match nothing
                        out->nullable = true;
                        out->null_slots = alt.null_slots;
                    }
                    out->first.insert(out->first.end(), alt.first.begin(), alt.first.end());
                    out->last.insert(out->last.end(), alt.last.begin(), alt.last.end());
                }
                return true;
            }
            case Kind::repeat: return repeat(n, in_loop, out);
        }
        return false;
    }

    // X{min,max} as min copies of X, then X* where max is unbounded, or
    // else (X(X(...)?)?)? of max - min copies: nested, so that after each
    // copy one way leads to the next (flat 'X?X?' would leave two).
    bool repeat(const loc::Tree::Node &n, bool in_loop, Frag *out) {
        const uint32_t body = tree_.kids[n.first];
        const bool loops = in_loop || n.max != 1;
        out->nullable = true;
        for (int32_t k = 0; k < n.min; ++k) {
            Frag copy;
            if (!body_copy(body, loops, &copy) || !concat(out, std::move(copy))) return false;
        }
        if (n.max < 0) {
            Frag copy;
            if (!body_copy(body, loops, &copy)) return false;
            for (const Edge &l : copy.last)
                for (const Edge &f : copy.first)
                    if (!edge(l.to, {f.to, l.slots | f.slots})) return false;
            copy.nullable = true;
            copy.null_slots = 0;
            return concat(out, std::move(copy));
        }
        Frag chain;
        chain.nullable = true;
        for (int32_t k = n.min; k < n.max; ++k) {
            Frag copy;
            if (!body_copy(body, loops, &copy) || !concat(&copy, std::move(chain))) return false;
            copy.nullable = true;
            copy.null_slots = 0;
            chain = std::move(copy);
        }
        return concat(out, std::move(chain));
    }

    // A copy of a repeat's body, which must consume: a body that can match
    // the empty string makes an empty loop or a second empty way.
    bool body_copy(uint32_t body, bool loops, Frag *out) { return part(body, loops, out) && !out->nullable; }

    bool edge(uint32_t from, Edge e) {
        if (++edges_ > kMaxEdges) return false;
        follow_[from].push_back(e);
        return true;
    }

    // a := a b
    bool concat(Frag *a, Frag b) {
        for (const Edge &l : a->last)
            for (const Edge &f : b.first)
                if (!edge(l.to, {f.to, l.slots | f.slots})) return false;
        Frag r;
        r.first = a->first;
        if (a->nullable)
            for (const Edge &f : b.first) r.first.push_back({f.to, f.slots | a->null_slots});
        r.last = b.last;
        if (b.nullable)
            for (const Edge &l : a->last) r.last.push_back({l.to, l.slots | b.null_slots});
        r.nullable = a->nullable && b.nullable;
        r.null_slots = a->null_slots | b.null_slots;
        *a = std::move(r);
        return true;
    }

    const loc::Tree &tree_;
    std::multimap<uint32_t, size_t> groups_of_;  // node -> engine group (from 1)
    size_t groups_seen_ = 0;
    std::vector<std::vector<Edge>> follow_;  // per state: the edges out (state 0: the start)
    std::vector<uint32_t> set_of_;           // per state: its position's byte set
    size_t edges_ = 0;
};

thread_local bool t_enabled = true;

}  // namespace

// A table entry: 0 no way on; otherwise the state reached + 1 in the low
// 16 bits and the index of the slots it sets in the high 16.
struct OnePass {
    uint8_t cls[256];
    uint32_t classes = 0;
    uint8_t example[256];  // a byte of each class
    std::vector<uint32_t> table;  // per state, per byte class
    std::vector<Slots> slots;     // slots[0] = none
    std::vector<int32_t> accept;  // per state: index in slots of the accepting step, -1 none
    size_t groups = 0;
};

void OnePassDeleter::operator()(OnePass *p) const noexcept { delete p; }

namespace {

uint32_t slots_index(OnePass *op, std::map<Slots, uint32_t> *known, Slots s) {
    auto it = known->find(s);
    if (it != known->end()) return it->second;
    const auto i = static_cast<uint32_t>(op->slots.size());
    op->slots.push_back(s);
    known->emplace(s, i);
    return i;
}

// The byte classes of the sets in use: bytes that every set takes alike.
void make_classes(const loc::Tree &tree, const std::vector<uint32_t> &set_of, OnePass *op) {
    // A set met twice splits nothing the second time.
    loc::ByteClassSplit split;
    for (auto k = set_of.begin() + 1; k != set_of.end(); ++k) split.split_by(tree.sets[*k]);
    op->classes = split.finish(op->cls, op->example);
}

BuildResult build_unguarded(const loc::Tree &tree, size_t groups, OnePassPtr *out) {
    if (groups > kMaxGroups || groups != tree.groups.size()) return BuildResult::not_one_pass;
    Builder b(tree, groups);
    Frag root;
    if (!b.run(&root)) return BuildResult::not_one_pass;
    const auto &follow = b.follow();
    const auto &set_of = b.set_of();
    const size_t states = follow.size();
    OnePassPtr op(new OnePass());
    op->groups = groups;
    make_classes(tree, set_of, op.get());
    if (states * op->classes > kMaxTableEntries) return BuildResult::not_one_pass;
    op->table.assign(states * op->classes, 0);
    op->slots.push_back(0);
    std::map<Slots, uint32_t> known{{0, 0}};
    auto add_edges = [&](size_t from, const std::vector<Edge> &edges) {
        for (const Edge &e : edges) {
            const loc::ByteSet &set = tree.sets[set_of[e.to]];
            const uint32_t entry = (e.to + 1) | (slots_index(op.get(), &known, e.slots) << 16);
            if (op->slots.size() > 0xffff) return false;
            for (uint32_t c = 0; c < op->classes; ++c) {
                if (!set.has(op->example[c])) continue;
                uint32_t &cell = op->table[from * op->classes + c];
                if (cell != 0) return false;  // two ways on
                cell = entry;
            }
        }
        return true;
    };
    if (!add_edges(0, root.first)) return BuildResult::not_one_pass;
    for (size_t p = 1; p < states; ++p)
        if (!add_edges(p, follow[p])) return BuildResult::not_one_pass;
    op->accept.assign(states, -1);
    if (root.nullable) op->accept[0] = static_cast<int32_t>(slots_index(op.get(), &known, root.null_slots));
    for (const Edge &l : root.last) {
        if (op->accept[l.to] >= 0) return BuildResult::not_one_pass;  // two ways to end
        op->accept[l.to] = static_cast<int32_t>(slots_index(op.get(), &known, l.slots));
    }
    if (op->slots.size() > 0xffff) return BuildResult::not_one_pass;
    *out = std::move(op);
    return BuildResult::built;
}

}  // namespace

BuildResult build(const loc::Tree &tree, size_t groups, OnePassPtr *out) {
    try {
        return build_unguarded(tree, groups, out);
    } catch (const std::bad_alloc &) {
        return BuildResult::out_of_memory;
    }
}

bool place(const OnePass &p, const char *text, size_t s, size_t e, size_t nmatch, regmatch_t *m) {
    regoff_t at[2 * kMaxGroups];
    Slots written = 0;
    auto apply = [&](Slots slots, size_t i) {
        written |= slots;
        while (slots != 0) {
            at[__builtin_ctzll(slots)] = static_cast<regoff_t>(i);
            slots &= slots - 1;
        }
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const uint32_t *table = p.table.data();
    const uint32_t classes = p.classes;
    uint32_t state = 0;
    for (size_t i = s; i < e; ++i) {
        const uint32_t cell = table[state * classes + p.cls[bytes[i]]];
        if (cell == 0) return false;
        if (cell >> 16) apply(p.slots[cell >> 16], i);
        state = (cell & 0xffff) - 1;
    }
    const int32_t last = p.accept[state];
    if (last < 0) return false;
    apply(p.slots[static_cast<size_t>(last)], e);
    m[0].rm_so = static_cast<regoff_t>(s);
    m[0].rm_eo = static_cast<regoff_t>(e);
    for (size_t k = 1; k < nmatch; ++k) {
        const bool set = k <= p.groups && (written & start_slot(k)) != 0;
        m[k].rm_so = set ? at[2 * k - 2] : -1;
        m[k].rm_eo = set ? at[2 * k - 1] : -1;
    }
    return true;
}

bool thread_enabled() { return t_enabled; }

// ---- Split placement ---------------------------------------------------------------
//
// Each part of the pattern has a least and a greatest width; a part whose
// two are equal has a fixed width. In a sequence of parts whose bounds are
// known, the parts before the first one of varying width begin at fixed
// distances from the sequence's start, those after the last one at fixed
// distances from its end, and a single part of varying width lies between
// the two: its bounds are known too. Walked down from the whole match,
// whose bounds are the match's start and end, this gives every group's
// bounds as a distance from one of them, or shows that some group has none.

namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;
// Widths past this are taken as unbounded: no offset in a text comes near.
constexpr uint64_t kWidthCap = uint64_t{1} << 40;

struct Width {
    uint64_t min = 0, max = 0;
    bool fixed() const { return min == max; }
};

uint64_t width_sum(uint64_t a, uint64_t b) { return a >= kWidthCap || b >= kWidthCap ? kUnbounded : a + b; }
uint64_t width_product(uint64_t a, uint64_t n) {
    if (a == 0 || n == 0) return 0;
    if (a >= kWidthCap || n >= kWidthCap || a > kWidthCap / n) return kUnbounded;
    return a * n;
}

// A bound of a part: `off` bytes after the match's start, or (from_end)
// `off` bytes after its end (off at most 0).
struct Bound {
    bool from_end = false;
    int64_t off = 0;
    Bound plus(uint64_t w) const { return {from_end, off + static_cast<int64_t>(w)}; }
    Bound minus(uint64_t w) const { return {from_end, off - static_cast<int64_t>(w)}; }
};

class SplitBuilder {
  public:
    SplitBuilder(const loc::Tree &tree, size_t groups)
        : tree_(tree), width_(tree.nodes.size()), known_(tree.nodes.size(), false),
          grouped_(tree.nodes.size(), -1), bounds_(groups) {
        for (size_t k = 0; k < groups && k < tree.groups.size(); ++k) groups_of_.emplace(tree.groups[k], k);
    }

    // False where some group's bounds are not fixed distances from the
    // match's ends, or the pattern has an anchor.
    bool run() {
        for (const loc::Tree::Node &n : tree_.nodes)
            if (n.kind == Kind::anchor) return false;
        if (!place(tree_.root, Bound{false, 0}, Bound{true, 0})) return false;
        return seen_ == tree_.groups.size();
    }

    const std::vector<std::pair<Bound, Bound>> &bounds() const { return bounds_; }

  private:
    bool place(uint32_t node, Bound from, Bound to) {
        auto range = groups_of_.equal_range(node);
        for (auto it = range.first; it != range.second; ++it) {
            bounds_[it->second] = {from, to};
            ++seen_;
        }
        if (!groups_below(node)) return true;
        const loc::Tree::Node &n = tree_.nodes[node];
        switch (n.kind) {
            case Kind::concat: return place_sequence(n, from, to);
            case Kind::repeat:
                // One copy exactly is the body itself; any other count
                // repeats or skips the groups inside.
                return n.min == 1 && n.max == 1 && place(tree_.kids[n.first], from, to);
            default: return false;  // an alternation: which way holds the groups varies
        }
    }

    bool place_sequence(const loc::Tree::Node &n, Bound from, Bound to) {
        const uint32_t *kids = &tree_.kids[n.first];
        uint32_t first_varying = n.count, last_varying = 0;
        for (uint32_t k = 0; k < n.count; ++k) {
            if (width(kids[k]).fixed()) continue;
            if (first_varying == n.count) first_varying = k;
            last_varying = k;
        }
        Bound at = from;
        for (uint32_t k = 0; k < first_varying; ++k) {
            const Bound next = at.plus(width(kids[k]).min);
            if (!place(kids[k], at, next)) return false;
            at = next;
        }
        if (first_varying == n.count) return true;
        Bound back = to;
        for (uint32_t k = n.count - 1; k > last_varying; --k) {
            const Bound before = back.minus(width(kids[k]).min);
            if (!place(kids[k], before, back)) return false;
            back = before;
        }
        if (first_varying == last_varying) return place(kids[first_varying], at, back);
        for (uint32_t k = first_varying; k <= last_varying; ++k)
            if (groups_below(kids[k]) || groups_of_.count(kids[k]) != 0) return false;
        return true;
    }

    // Whether a group stands strictly inside the part.
    bool groups_below(uint32_t node) {
        if (grouped_[node] >= 0) return grouped_[node] != 0;
        const loc::Tree::Node &n = tree_.nodes[node];
        bool any = false;
        if (n.kind == Kind::concat || n.kind == Kind::alternation || n.kind == Kind::repeat)
            for (uint32_t k = 0; k < n.count && !any; ++k) {
                const uint32_t kid = tree_.kids[n.first + k];
                any = groups_of_.count(kid) != 0 || groups_below(kid);
            }
        grouped_[node] = any ? 1 : 0;
        return any;
    }

    Width width(uint32_t node) {
        if (known_[node]) return width_[node];
        const loc::Tree::Node &n = tree_.nodes[node];
        Width w;
        switch (n.kind) {
            case Kind::empty:
            case Kind::anchor: break;
            case Kind::bytes: w = {1, 1}; break;
            case Kind::concat:
                for (uint32_t k = 0; k < n.count; ++k) {
                    const Width part = width(tree_.kids[n.first + k]);
                    w = {width_sum(w.min, part.min), width_sum(w.max, part.max)};
                }
                break;
            case Kind::alternation:
                w = {kUnbounded, 0};
                for (uint32_t k = 0; k < n.count; ++k) {
                    const Width part = width(tree_.kids[n.first + k]);
                    w = {std::min(w.min, part.min), std::max(w.max, part.max)};
                }
                if (n.count == 0) w = {0, 0};
                break;
            case Kind::repeat: {
                const Width body = width(tree_.kids[n.first]);
                w.min = width_product(body.min, static_cast<uint64_t>(n.min));
                w.max = n.max < 0 ? (body.max == 0 ? 0 : kUnbounded)
                                  : width_product(body.max, static_cast<uint64_t>(n.max));
                break;
            }
        }
        if (w.min == kUnbounded) w.max = kUnbounded;  // never fixed
        known_[node] = true;
        width_[node] = w;
        return w;
    }

    const loc::Tree &tree_;
    std::multimap<uint32_t, size_t> groups_of_;  // node -> engine group (from 0)
    std::vector<Width> width_;
    std::vector<bool> known_;
    std::vector<int8_t> grouped_;  // per node: -1 not yet known, else groups_below
    std::vector<std::pair<Bound, Bound>> bounds_;  // per engine group: its start and end
    size_t seen_ = 0;
};

thread_local bool t_split_enabled = true;

}  // namespace

struct Split {
    std::vector<std::pair<Bound, Bound>> bounds;  // per engine group (from 0)
};

void SplitDeleter::operator()(Split *p) const noexcept { delete p; }

namespace {

BuildResult build_split_unguarded(const loc::Tree &tree, size_t groups, SplitPtr *out) {
    if (groups == 0 || groups != tree.groups.size()) return BuildResult::not_one_pass;
    SplitBuilder b(tree, groups);
    if (!b.run()) return BuildResult::not_one_pass;
    SplitPtr split(new Split());
    split->bounds = b.bounds();
    *out = std::move(split);
    return BuildResult::built;
}

}  // namespace

BuildResult build_split(const loc::Tree &tree, size_t groups, SplitPtr *out) {
    try {
        return build_split_unguarded(tree, groups, out);
    } catch (const std::bad_alloc &) {
        return BuildResult::out_of_memory;
    }
}

bool place_split(const Split &p, size_t s, size_t e, size_t nmatch, regmatch_t *m) {
    const auto at = [&](Bound b) { return static_cast<int64_t>(b.from_end ? e : s) + b.off; };
    const size_t groups = std::min(nmatch - 1, p.bounds.size());
    for (size_t k = 0; k < groups; ++k) {
        const int64_t from = at(p.bounds[k].first), to = at(p.bounds[k].second);
        if (from < static_cast<int64_t>(s) || from > to || to > static_cast<int64_t>(e)) return false;
        m[k + 1].rm_so = static_cast<regoff_t>(from);
        m[k + 1].rm_eo = static_cast<regoff_t>(to);
    }
    for (size_t k = groups + 1; k < nmatch; ++k) m[k].rm_so = m[k].rm_eo = -1;
    m[0].rm_so = static_cast<regoff_t>(s);
    m[0].rm_eo = static_cast<regoff_t>(e);
    return true;
}

bool split_thread_enabled() { return t_split_enabled; }

}  // namespace onepass

void set_thread_onepass(bool on) { onepass::t_enabled = on; }
void set_thread_split(bool on) { onepass::t_split_enabled = on; }

}  // namespace rx
