// System-engine matcher, locator's automaton and its lazily built DFAs.
//
// The tree becomes a Thompson automaton (byte-set, split, pass, anchor and
// match nodes; counted repeats as copies). An anchor is decided at a
// position from the sides around it: the text's edge, a line feed, a word
// byte or another byte. Two DFAs are built on demand over it, each state a
// set of nodes plus the side already read:
//   - backwards over the whole text, started at every position: after
//     reading text[j] its state is the set of byte nodes that can consume
//     text[j] and still reach a match ("alive at j"), and each step tells
//     whether a match starts at the boundary it crosses;
//   - forwards from one start: the longest match, stopped as soon as none of
//     its nodes is alive any more, so it never reads far past the match.
// States live in a table under a memory cap; a full table is emptied and
// refilled. The liveness the backward pass keeps is a pool of node sets of
// its own, which survives that. A DFA that builds a state for nearly every
// byte it reads gains nothing from its table: it is left for a simulation of
// the same node sets, step by step, with the same answers in time bounded by
// the automaton's size per byte.
//
// The backward pass costs a DFA step per byte of text, more than the whole
// search where matches begin with bytes that are rare ('zqx', 'GATTACA',
// '\b(the|and)\b'). Where every match begins with a few bytes that one SSE2
// pass can test (the lead: up to three positions, each a few ranges), starts
// are found forwards instead: the next place the lead is found, then the
// forward DFA from there, which says whether a match starts there and where
// the longest one ends. That road is given up, for the backward pass, once
// its steps outgrow a share per byte of the text passed (a lead found often,
// or forward runs that read far, as '\s+$' over spaces does): its answers
// are the same, so where the switch happens never shows.
#include "rx_match_posix_locator.h"
#include "rx_test_hooks.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace rx {
namespace loc {

namespace {

enum Op : uint8_t { kBytes, kSplit, kPass, kAnchor, kMatch };

struct Node {
    Op op;
    Anchor anchor;
    uint32_t set;
    int32_t out, out1;
};

// What lies on one side of a position.
enum Side : uint8_t { kEdge, kNewline, kWord, kOther };

bool is_word_byte(unsigned b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}
Side side_of_byte(unsigned b) { return b == '\n' ? kNewline : is_word_byte(b) ? kWord : kOther; }
bool wordy(Side s) { return s == kWord; }

constexpr size_t kMaxNodes = size_t{1} << 20;
constexpr size_t kTableBytes = size_t{24} << 20;
// The backward pass keeps the alive set of every this many positions of the
// text (its checkpoints), and the forward scan asks there whether it can
// still reach a match: it reads at most this far past the longest match,
// and the text costs 4 bytes of liveness per this many bytes. A power of two.
constexpr size_t kCheckpointStride = 32;
// Answers of that check kept at once (pairs of states), in a table indexed
// by a hash of the pair: the latest answer for each slot.
constexpr size_t kLiveSlots = size_t{1} << 12;

// The lead of a pattern (the bytes its matches begin with) is worked out
// over at most this many nodes, for this many positions, each position's
// bytes as at most this many ranges (what one SSE2 pass tests cheaply), and
// only where the first position is selective enough to skip most bytes.
constexpr size_t kLeadMaxNodes = 4096;
constexpr int kLeadPositions = 3;
constexpr int kLeadRanges = 4;
constexpr int kLeadMaxFirstBytes = 64;
// A literal that every match holds is looked for when it is this long.
constexpr size_t kRequiredMin = 2;

}  // namespace

// Where a match can begin: text[p + i] is in sets[i] for every i below
// positions, for every match starting at p (anchors taken as holding, so
// this is a superset). positions 0: no lead (a match may be empty, or the
// bytes are too many or too scattered).
struct Lead {
    int positions = 0;
    int ranges[kLeadPositions] = {};
    // A byte b is in position i's set when (uint8_t)(b - lo) <= span for one
    // of its ranges.
    uint8_t lo[kLeadPositions][kLeadRanges] = {};
    uint8_t span[kLeadPositions][kLeadRanges] = {};
    ByteSet sets[kLeadPositions];
};

struct Automaton {
    std::vector<Node> nodes;
    int32_t entry = 0;
    int32_t match = 0;
    std::vector<ByteSet> sets;
    uint8_t byte_class[256];
    uint32_t classes = 0;            // byte classes; class `classes` is the text's edge
    std::vector<uint8_t> class_byte;  // a member of each class
    // The side each byte stands for, and each class (the edge class last):
    // sides no anchor of the pattern tells apart are merged, so that the
    // DFAs have fewer states.
    uint8_t byte_side[256];
    std::vector<uint8_t> class_side;
    bool needs_consumed = false;  // a '^' without REG_NEWLINE
    // Predecessors of each node: through a split, pass or anchor node, and
    // through a byte node (whose out is the node).
    std::vector<uint32_t> pass_first, pass_from;
    std::vector<uint32_t> byte_first, byte_from;
    bool exact = true;
    bool plural = false;
    bool can_be_empty = false;  // a match may consume nothing (anchors taken as holding)
    // Bytes that the pattern never consumes (byte 0 aside, which no text
    // holds), and a run of literal bytes that every match holds: where both
    // exist, a match lies inside a run of other bytes that holds that
    // literal, and the backward pass reads only those runs.
    uint8_t separator[256] = {};
    std::string required;
    bool word_anchors = false;  // '\<', '\>', '\b' or '\B'
    Lead lead;
};

void AutomatonDeleter::operator()(Automaton *a) const noexcept { delete a; }

namespace {

class Builder {
  public:
    Builder(const Tree &t, Automaton *a) : t_(t), a_(a) {}

    bool too_big() const { return a_->nodes.size() > kMaxNodes; }

    int32_t add(Op op, int32_t out, int32_t out1 = -1) {
        a_->nodes.push_back(Node{op, Anchor::text_start, 0, out, out1});
        return static_cast<int32_t>(a_->nodes.size() - 1);
    }

    // The entry of tree node `n` followed by `next`. Anchors inside a part
    // that the engine copies lose their context there, so `widen` drops them.
    int32_t build(uint32_t n, int32_t next, bool widen) {
        if (too_big()) return next;
        const Tree::Node &tn = t_.nodes[n];
        switch (tn.kind) {
            case Tree::Kind::empty:
                return next;
            case Tree::Kind::bytes: {
                int32_t id = add(kBytes, next);
                a_->nodes[id].set = tn.set;
                return id;
            }
            case Tree::Kind::anchor: {
                if (tn.anchor == Anchor::word_boundary || tn.anchor == Anchor::not_word_boundary)
                    a_->plural = true;
                if (widen) {
                    a_->exact = false;
                    return next;
                }
                int32_t id = add(kAnchor, next);
                a_->nodes[id].anchor = tn.anchor;
                return id;
            }
            case Tree::Kind::concat: {
                for (uint32_t i = tn.count; i-- > 0;) next = build(t_.kids[tn.first + i], next, widen);
                return next;
            }
            case Tree::Kind::alternation: {
                a_->plural = true;
                int32_t entry = build(t_.kids[tn.first + tn.count - 1], next, widen);
                for (uint32_t i = tn.count - 1; i-- > 0;) {
                    int32_t branch = build(t_.kids[tn.first + i], next, widen);
                    entry = add(kSplit, branch, entry);
                }
                return entry;
            }
            case Tree::Kind::repeat:
                return build_repeat(tn, next, widen);
        }
        return next;
    }

  private:
    int32_t build_repeat(const Tree::Node &tn, int32_t next, bool widen) {
        const uint32_t operand = t_.kids[tn.first];
        if (tn.min != tn.max) a_->plural = true;
        // The engine writes 'x+' as 'x x*' and 'x{m,n}' as m copies and
        // n - m optional ones; '?' and '{1}' keep the one original. Its
        // automaton also answers anchors inside '*' otherwise than their
        // context says ('(a\>\<|\B)*' finds nothing in "aa"), so there too
        // the engine decides.
        const bool copied = tn.max < 0 || tn.max >= 2;
        const bool w = widen || copied;
        int32_t entry = next;
        if (tn.max < 0) {
            int32_t loop = add(kSplit, -1, next);
            int32_t body = build(operand, loop, w);
            a_->nodes[loop].out = body;
            entry = loop;
        } else {
            // (x(x(x)?)?)?: each optional copy skips straight to `next`.
            for (int32_t i = tn.min; i < tn.max && !too_big(); ++i) {
                int32_t body = build(operand, entry, w);
                entry = add(kSplit, body, next);
            }
        }
        for (int32_t i = 0; i < tn.min && !too_big(); ++i) entry = build(operand, entry, w);
        return entry;
    }

    const Tree &t_;
    Automaton *a_;
};

void compute_sides(Automaton &a) {
    bool words = false, lines = false;
    for (const Node &n : a.nodes) {
        if (n.op != kAnchor) continue;
        switch (n.anchor) {
            case Anchor::word_start: case Anchor::word_end: case Anchor::word_boundary:
            case Anchor::not_word_boundary:
                words = true;
                break;
            case Anchor::line_start:
                a.needs_consumed = true;
                lines = true;
                break;
            case Anchor::line_start_nl: case Anchor::line_end_nl: case Anchor::line_end:
                lines = true;
                break;
            case Anchor::text_start: case Anchor::text_end:
                break;
        }
    }
    for (int b = 0; b < 256; ++b) {
        Side side = side_of_byte(static_cast<unsigned>(b));
        if ((side == kWord && !words) || (side == kNewline && !lines)) side = kOther;
        a.byte_side[b] = side;
    }
    a.word_anchors = words;
}

// Whether the match node is reached from the entry without consuming a
// byte, every anchor taken as holding.
bool reaches_match_empty(const Automaton &a) {
    std::vector<uint8_t> seen(a.nodes.size(), 0);
    std::vector<int32_t> stack{a.entry};
    while (!stack.empty()) {
        const int32_t v = stack.back();
        stack.pop_back();
        if (seen[size_t(v)]) continue;
        seen[size_t(v)] = 1;
        const Node &nd = a.nodes[size_t(v)];
        switch (nd.op) {
            case kMatch: return true;
            case kBytes: break;
            case kSplit: stack.push_back(nd.out1); stack.push_back(nd.out); break;
            case kPass: case kAnchor: stack.push_back(nd.out); break;
        }
    }
    return false;
}

// Byte classes: bytes that every set, and the sides, treat alike.
void compute_classes(Automaton &a) {
    uint16_t cls[256];
    for (int b = 0; b < 256; ++b) cls[b] = a.byte_side[b];
    auto refine = [&cls](auto member) {
        uint16_t remap[2][256];
        std::memset(remap, 0xff, sizeof remap);
        uint16_t next = 0;
        uint16_t out[256];
        for (int b = 0; b < 256; ++b) {
            int m = member(b) ? 1 : 0;
            if (remap[m][cls[b]] == 0xffff) remap[m][cls[b]] = next++;
            out[b] = remap[m][cls[b]];
        }
        std::memcpy(cls, out, sizeof cls);
    };
    refine([](int) { return false; });
    for (const ByteSet &s : a.sets) refine([&s](int b) { return s.has(static_cast<unsigned>(b)); });
    uint16_t count = 0;
    for (int b = 0; b < 256; ++b) count = std::max<uint16_t>(count, static_cast<uint16_t>(cls[b] + 1));
    a.classes = count;
    a.class_byte.assign(count, 0);
    for (int b = 255; b >= 0; --b) {
        a.byte_class[b] = static_cast<uint8_t>(cls[b]);
        a.class_byte[cls[b]] = static_cast<uint8_t>(b);
    }
    a.class_side.assign(count + 1, kEdge);
    for (uint16_t c = 0; c < count; ++c) a.class_side[c] = a.byte_side[a.class_byte[c]];
}

void compute_predecessors(Automaton &a) {
    const size_t n = a.nodes.size();
    a.pass_first.assign(n + 1, 0);
    a.byte_first.assign(n + 1, 0);
    auto each_edge = [&a](auto fn) {
        for (size_t u = 0; u < a.nodes.size(); ++u) {
            const Node &nd = a.nodes[u];
            if (nd.op == kMatch) continue;
            fn(static_cast<uint32_t>(u), nd.out, nd.op == kBytes);
            if (nd.op == kSplit) fn(static_cast<uint32_t>(u), nd.out1, false);
        }
    };
    each_edge([&a](uint32_t, int32_t v, bool by_byte) { ++(by_byte ? a.byte_first : a.pass_first)[v + 1]; });
    for (size_t i = 0; i < n; ++i) {
        a.pass_first[i + 1] += a.pass_first[i];
        a.byte_first[i + 1] += a.byte_first[i];
    }
    a.pass_from.assign(a.pass_first[n], 0);
    a.byte_from.assign(a.byte_first[n], 0);
    std::vector<uint32_t> pass_fill(a.pass_first.begin(), a.pass_first.end() - 1);
    std::vector<uint32_t> byte_fill(a.byte_first.begin(), a.byte_first.end() - 1);
    each_edge([&](uint32_t u, int32_t v, bool by_byte) {
        if (by_byte) a.byte_from[byte_fill[v]++] = u;
        else a.pass_from[pass_fill[v]++] = u;
    });
}

// The ranges of consecutive members of a set; false when there are more
// than kLeadRanges.
bool set_ranges(const ByteSet &set, uint8_t *lo, uint8_t *span, int *count) {
    *count = 0;
    for (int b = 0; b < 256;) {
        if (!set.has(static_cast<unsigned>(b))) {
            ++b;
            continue;
        }
        int e = b;
        while (e + 1 < 256 && set.has(static_cast<unsigned>(e + 1))) ++e;
        if (*count == kLeadRanges) return false;
        lo[*count] = static_cast<uint8_t>(b);
        span[*count] = static_cast<uint8_t>(e - b);
        ++*count;
        b = e + 1;
    }
    return true;
}

// The lead: position by position, the nodes reachable without consuming
// (every anchor taken as holding) from those reached after the previous
// byte. It stops where the match node can be reached (a match may end
// there) or the bytes are not a few ranges.
void compute_lead(Automaton &a) {
    if (a.nodes.size() > kLeadMaxNodes) return;
    std::vector<uint8_t> seen;
    std::vector<int32_t> now{a.entry}, stack, next;
    for (int i = 0; i < kLeadPositions && !now.empty(); ++i) {
        seen.assign(a.nodes.size(), 0);
        stack = now;
        next.clear();
        ByteSet bytes;
        bool can_end = false;
        while (!stack.empty()) {
            const int32_t v = stack.back();
            stack.pop_back();
            if (seen[v]) continue;
            seen[v] = 1;
            const Node &nd = a.nodes[v];
            switch (nd.op) {
                case kMatch: can_end = true; break;
                case kBytes:
                    for (int w = 0; w < 4; ++w) bytes.bits[w] |= a.sets[nd.set].bits[w];
                    next.push_back(nd.out);
                    break;
                case kSplit: stack.push_back(nd.out1); stack.push_back(nd.out); break;
                case kPass: case kAnchor: stack.push_back(nd.out); break;
            }
        }
        if (can_end) break;
        Lead &l = a.lead;
        if (!set_ranges(bytes, l.lo[i], l.span[i], &l.ranges[i])) break;
        if (i == 0) {
            int members = 0;
            for (unsigned b = 0; b < 256; ++b) members += bytes.has(b) ? 1 : 0;
            if (members > kLeadMaxFirstBytes) break;
        }
        l.sets[i] = bytes;
        l.positions = i + 1;
        now.swap(next);
    }
}

// The longest run of literal bytes (sets of one byte) among the parts of
// the pattern's top-level concatenation, groups opened up, and the bytes no
// part consumes.
void compute_segments(const Tree &tree, Automaton &a) {
    ByteSet consumed;
    for (const Node &n : a.nodes)
        if (n.op == kBytes)
            for (int w = 0; w < 4; ++w) consumed.bits[w] |= a.sets[n.set].bits[w];
    bool any = false;
    for (unsigned b = 1; b < 256; ++b) {
        a.separator[b] = consumed.has(b) ? 0 : 1;
        any = any || a.separator[b];
    }
    if (!any) return;
    std::vector<uint32_t> parts, stack{tree.root};
    while (!stack.empty()) {
        const uint32_t n = stack.back();
        stack.pop_back();
        const Tree::Node &tn = tree.nodes[n];
        if (tn.kind != Tree::Kind::concat) {
            parts.push_back(n);
            continue;
        }
        for (uint32_t i = tn.count; i-- > 0;) stack.push_back(tree.kids[tn.first + i]);
    }
    std::string run;
    auto single_byte = [&tree](const Tree::Node &tn, unsigned *out_byte) {
        if (tn.kind != Tree::Kind::bytes) return false;
        const ByteSet &set = tree.sets[tn.set];
        int members = 0;
        for (unsigned b = 1; b < 256 && members < 2; ++b)
            if (set.has(b)) *out_byte = b, ++members;
        return members == 1 && !set.has(0);
    };
    for (uint32_t n : parts) {
        unsigned b = 0;
        if (single_byte(tree.nodes[n], &b)) {
            run += static_cast<char>(b);
            if (run.size() > a.required.size()) a.required = run;
        } else if (tree.nodes[n].kind != Tree::Kind::empty) {
            run.clear();
        }
    }
    if (a.required.size() < kRequiredMin) a.required.clear();
}

}  // namespace

ReadResult build_automaton(const Tree &tree, AutomatonPtr *out) {
    try {
        AutomatonPtr a(new Automaton());
        a->sets = tree.sets;
        Builder b(tree, a.get());
        a->match = b.add(kMatch, -1);
        a->entry = b.build(tree.root, a->match, false);
        if (b.too_big()) return ReadResult::unsupported;
        compute_sides(*a);
        compute_classes(*a);
        compute_predecessors(*a);
        compute_lead(*a);
        a->can_be_empty = reaches_match_empty(*a);
        compute_segments(tree, *a);
        *out = std::move(a);
        return ReadResult::ok;
    } catch (const std::bad_alloc &) {
        return ReadResult::out_of_memory;
    }
}

bool automaton_exact(const Automaton &a) { return a.exact; }
bool automaton_plural(const Automaton &a) { return a.plural; }
bool automaton_answers_alone(const Automaton &a) { return a.exact && !a.can_be_empty && !a.word_anchors; }

namespace {

// Whether an anchor holds between `prev` and `next`. The engine's '^' and
// '$' without REG_NEWLINE also hold at a line feed that the match consumes;
// that is left to the caller (kConsumedNewline).
enum class Holds { no, yes, if_newline_consumed };

Holds anchor_holds(Anchor a, Side prev, Side next) {
    switch (a) {
        case Anchor::line_start_nl: return prev == kEdge || prev == kNewline ? Holds::yes : Holds::no;
        case Anchor::line_end_nl: return next == kEdge || next == kNewline ? Holds::yes : Holds::no;
        case Anchor::text_start: return prev == kEdge ? Holds::yes : Holds::no;
        case Anchor::text_end: return next == kEdge ? Holds::yes : Holds::no;
        case Anchor::line_start:
            return prev == kEdge ? Holds::yes : prev == kNewline ? Holds::if_newline_consumed : Holds::no;
        case Anchor::line_end:
            return next == kEdge ? Holds::yes : next == kNewline ? Holds::if_newline_consumed : Holds::no;
        case Anchor::word_start: return !wordy(prev) && wordy(next) ? Holds::yes : Holds::no;
        case Anchor::word_end: return wordy(prev) && !wordy(next) ? Holds::yes : Holds::no;
        case Anchor::word_boundary: return wordy(prev) != wordy(next) ? Holds::yes : Holds::no;
        case Anchor::not_word_boundary: return wordy(prev) == wordy(next) ? Holds::yes : Holds::no;
    }
    return Holds::no;
}

// A set of (node, flags) pairs, emptied in constant time.
class Marks {
  public:
    void reset(size_t size) {
        if (stamp_.size() < size) stamp_.assign(size, 0);
        if (++now_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            now_ = 1;
        }
    }
    bool mark(size_t i) {
        if (stamp_[i] == now_) return false;
        stamp_[i] = now_;
        return true;
    }

  private:
    std::vector<uint32_t> stamp_;
    uint32_t now_ = 0;
};

// DFA states: a sorted node list and one side byte, and a row of
// transitions (classes + 1 entries: (next state << 1) | flag, or -1). Found
// again through an open-addressing index over the states' ids.
class StateTable {
  public:
    explicit StateTable(uint32_t classes) : stride_(classes + 1) {
        // Room for the few states most patterns need, so that searching a
        // short text allocates the same whatever it finds.
        begin_.reserve(16);
        count_.reserve(16);
        sides_.reserve(16);
        pool_.reserve(64);
        trans_.reserve(16 * stride_);
        clear();
    }

    int32_t find(const std::vector<int32_t> &nodes, uint8_t side) {
        const uint64_t h = hash(nodes.data(), nodes.size(), side);
        size_t slot = size_t(h) & (slots_.size() - 1);
        for (;; slot = (slot + 1) & (slots_.size() - 1)) {
            const int32_t id = slots_[slot];
            if (id < 0) break;
            if (sides_[id] == side && count_[id] == nodes.size() &&
                std::equal(nodes.begin(), nodes.end(), pool_.begin() + begin_[id]))
                return id;
        }
        const int32_t id = static_cast<int32_t>(sides_.size());
        begin_.push_back(static_cast<uint32_t>(pool_.size()));
        pool_.insert(pool_.end(), nodes.begin(), nodes.end());
        count_.push_back(static_cast<uint32_t>(nodes.size()));
        sides_.push_back(side);
        trans_.insert(trans_.end(), stride_, -1);
        slots_[slot] = id;
        ++built_;
        bytes_ += nodes.size() * sizeof(int32_t) + 16 + stride_ * sizeof(int32_t);
        if (sides_.size() * 2 > slots_.size()) grow_index();
        return id;
    }
    bool full() const { return bytes_ > kTableBytes; }
    // States added since the table was made, over every refill.
    uint64_t built() const { return built_; }
    // Whether adding n states of one node each could fill it.
    bool full_after(size_t n) const { return bytes_ + n * (20 + stride_ * sizeof(int32_t)) > kTableBytes; }
    void clear() {
        pool_.clear();
        begin_.clear();
        count_.clear();
        sides_.clear();
        trans_.clear();
        slots_.assign(kFirstSlots, -1);
        bytes_ = 0;
        ++generation_;
    }
    // Changes whenever the table is emptied (and its states renumbered).
    uint64_t generation() const { return generation_; }
    const int32_t *nodes(int32_t id) const { return pool_.data() + begin_[id]; }
    uint32_t size(int32_t id) const { return count_[id]; }
    uint8_t side(int32_t id) const { return sides_[id]; }
    int32_t &trans(int32_t id, uint32_t cls) { return trans_[size_t(id) * stride_ + cls]; }
    // A state's row of transitions, valid until the next state is added.
    const int32_t *row(int32_t id) const { return trans_.data() + size_t(id) * stride_; }

  private:
    static constexpr size_t kFirstSlots = 64;

    static uint64_t hash(const int32_t *nodes, size_t n, uint8_t side) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ side;
        for (size_t i = 0; i < n; ++i) h = (h ^ uint32_t(nodes[i])) * 0x100000001B3ull;
        return h ^ (h >> 29);
    }
    void grow_index() {
        std::vector<int32_t> bigger(slots_.size() * 2, -1);
        for (int32_t id = 0; id < static_cast<int32_t>(sides_.size()); ++id) {
            size_t slot = size_t(hash(nodes(id), count_[id], sides_[id])) & (bigger.size() - 1);
            while (bigger[slot] >= 0) slot = (slot + 1) & (bigger.size() - 1);
            bigger[slot] = id;
        }
        slots_.swap(bigger);
    }

    uint32_t stride_;
    std::vector<int32_t> slots_;
    std::vector<int32_t> pool_;
    std::vector<uint32_t> begin_, count_;
    std::vector<uint8_t> sides_;
    std::vector<int32_t> trans_;
    size_t bytes_ = 0;
    uint64_t generation_ = 0;
    uint64_t built_ = 0;
};

// Forward states carry whether the match has consumed a byte yet (for '^'
// without REG_NEWLINE) in the side byte's high bit.
constexpr uint8_t kConsumed = 0x80;

// Nodes the locator may visit while building its states for one text: a
// fixed allowance and a share per byte. Everyday patterns visit a few hundred
// nodes per MiB (their states are built once and then looked up); a state
// set holding thousands of copies of a counted repeat, over runs just
// shorter than it, would rebuild states at every byte without end ('a{4096}'
// over runs of 4,095 'a': some 2,000 visits a byte, 40 s per MiB). Past the
// allowance the search gives up, with its own message, in about half a
// second plus a third of a second per MiB.
constexpr uint64_t kWorkAllowance = uint64_t{16} << 20;
constexpr uint64_t kWorkPerByte = 16;

// What a search that used up its allowance throws to its entry.
struct TooCostly {};

// The forward road (see Scan::forward_find) runs while its work stays under
// kForwardBase + kForwardPerByte steps per byte of text passed; a candidate
// start costs kCandidateCost steps besides the bytes it reads. Past that the
// backward pass is cheaper, and it takes over.
constexpr size_t kForwardBase = 2048;
constexpr size_t kForwardPerByte = 2;
constexpr size_t kCandidateCost = 8;

// When a DFA builds states about as often as it reads bytes (more than
// kSimStateFloor states, counted over every refill of its table, and fewer
// than kBytesPerState bytes read per state; the forward DFA also only once
// its table has been filled), or building its states passes
// the work allowance, that DFA is left for the rest of the text: its node
// sets are stepped byte by byte instead (the simulation), with the same
// answers, at most a visit of every node per byte and nothing to intern.
// Its visits are charged against an allowance raised by kSimWorkPerByte per
// byte of text, so that what is refused is only what the simulation could
// not finish within it. An automaton of more than kSimMaxNodes nodes is not
// simulated (its steps could cost more than that allowance at every byte):
// it stays with its DFAs and their allowance, refused as soon as that runs
// out.
constexpr uint64_t kSimStateFloor = 16384;
constexpr uint64_t kBytesPerState = 8;
constexpr uint64_t kSimWorkPerByte = 1024;
constexpr size_t kSimMaxNodes = 1024;

// Bytes the forward scans may read for one text, besides the longest
// matches' own bytes' share: a scan stops at the first checkpoint where it
// cannot reach a match, so everyday searches read the text about once plus
// a stride per match; this bounds what an unknown liveness would let run.
constexpr uint64_t kReadAllowance = uint64_t{64} << 20;
constexpr uint64_t kReadPerByte = 64;

// The alive sets kept at checkpoints, interned once each, outlive the
// backward table's refills; past this size a checkpoint is kept as unknown
// (a forward scan reads on through it, charged as above).
constexpr size_t kAliveSetBytes = size_t{16} << 20;

thread_local size_t t_forward_base = 0;  // 0: kForwardBase
thread_local size_t t_checkpoint_stride = 0;  // 0: kCheckpointStride
thread_local bool t_segments = true;
thread_local bool t_force_simulation = false;

// Node lists interned once each, never renumbered (the alive sets kept at
// the checkpoints).
class SetPool {
  public:
    // The id of the list, -1 when the pool has no room for it.
    int32_t intern(const int32_t *nodes, uint32_t n) {
        if (slots_.empty()) slots_.assign(kFirstSlots, -1);
        const uint64_t h = hash(nodes, n);
        size_t slot = size_t(h) & (slots_.size() - 1);
        for (;; slot = (slot + 1) & (slots_.size() - 1)) {
            const int32_t id = slots_[slot];
            if (id < 0) break;
            if (count_[id] == n && std::equal(nodes, nodes + n, pool_.begin() + begin_[id])) return id;
        }
        if (bytes_ + n * sizeof(int32_t) > kAliveSetBytes) return -1;
        const int32_t id = static_cast<int32_t>(count_.size());
        begin_.push_back(static_cast<uint32_t>(pool_.size()));
        pool_.insert(pool_.end(), nodes, nodes + n);
        count_.push_back(n);
        slots_[slot] = id;
        bytes_ += n * sizeof(int32_t) + 16;
        if (count_.size() * 2 > slots_.size()) grow_index();
        return id;
    }
    const int32_t *nodes(int32_t id) const { return pool_.data() + begin_[id]; }
    uint32_t size(int32_t id) const { return count_[id]; }

  private:
    static constexpr size_t kFirstSlots = 64;
    static uint64_t hash(const int32_t *nodes, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < n; ++i) h = (h ^ uint32_t(nodes[i])) * 0x100000001B3ull;
        return h ^ (h >> 29);
    }
    void grow_index() {
        std::vector<int32_t> bigger(slots_.size() * 2, -1);
        for (int32_t id = 0; id < static_cast<int32_t>(count_.size()); ++id) {
            size_t slot = size_t(hash(nodes(id), count_[id])) & (bigger.size() - 1);
            while (bigger[slot] >= 0) slot = (slot + 1) & (bigger.size() - 1);
            bigger[slot] = id;
        }
        slots_.swap(bigger);
    }
    std::vector<int32_t> slots_, pool_;
    std::vector<uint32_t> begin_, count_;
    size_t bytes_ = 0;
};

}  // namespace

void set_thread_forward_allowance(size_t steps) { t_forward_base = steps; }
void set_thread_checkpoint_stride(size_t stride) { t_checkpoint_stride = stride; }
void set_thread_backward_segments(bool on) { t_segments = on; }
void set_thread_force_simulation(bool on) { t_force_simulation = on; }

struct Scan {
    const Automaton *a;
    const char *text;
    size_t len;
    // True until the backward pass has run: where the pattern has a lead,
    // starts are found by looking for it and running the forward DFA from
    // each place it is found, which for a lead that is rare costs far less
    // than reading every byte backwards.
    bool forward_only = false;
    // Whether lead_next looks for the lead's first byte with memchr, and
    // how often it has found it in how many bytes.
    bool byte_search = false;
    size_t byte_hits = 0, byte_searched = 0;
    static constexpr size_t kByteSearchGap = 32;
    static constexpr size_t kByteSearchSlack = 1024;
    size_t forward_work = 0;  // steps spent on the forward road so far
    size_t forward_base = kForwardBase;
    std::vector<uint64_t> starts;  // bit j: a match starts at j (0..len)
    // Per checkpoint j (every `stride` positions): 1 + the id in alive_sets
    // of the backward state's nodes after text[j] (its alive set), 0 when
    // nothing is alive there, kAliveUnknown when the pool had no room.
    size_t stride = kCheckpointStride;
    static constexpr int32_t kAliveUnknown = -1;
    SetPool alive_sets;
    // Per backward state of the table's current generation: its alive set's
    // id in alive_sets, or -2 not interned yet.
    std::vector<int32_t> back_set_id;
    uint64_t back_set_generation = 0;
    // The simulation (see kMinRefills): whether each DFA has been left, the
    // refills counted towards that, and the node sets it steps.
    bool back_sim = false, fwd_sim = false, sim_allowance = false;
    size_t back_refills = 0, back_covered = 0, fwd_refills = 0;
    std::vector<int32_t> sim_cur, sim_next, sorted_set;
    // Bytes read by the forward scans, against read_budget.
    uint64_t fwd_read = 0;
    const uint64_t read_budget;
    struct FreeInts {
        void operator()(int32_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<int32_t[], FreeInts> alive;
    // Per backward state: 256 flags (see quiet_bytes), and the bytes that
    // are not quiet where there are at most three: their count in the low
    // byte and the bytes above it, or kManyLoud.
    static constexpr uint32_t kManyLoud = 0xFF;
    std::vector<uint8_t> quiet;
    std::vector<int32_t> quiet_at;  // offset into quiet, or -1
    std::vector<uint32_t> quiet_loud;
    StateTable back, fwd;
    // (forward state, backward state) -> whether the pair can reach a match;
    // a key of ~0 is an empty slot.
    struct LiveAnswer {
        uint64_t key = ~uint64_t{0};
        bool ok = false;
    };
    std::vector<LiveAnswer> live;
    void forget_live() { live.assign(live.size(), LiveAnswer()); }
    Marks marks, out_marks;
    std::vector<int32_t> stack, out;
    std::vector<int32_t> quiet_nodes;  // scratch of quiet_bytes
    // Accelerated forward states: a state that steps to itself, with the
    // same match flag, on bytes that a few ranges hold (as '\w+' does
    // inside a word) is run through those bytes sixteen at a time. Per
    // forward state: kAccelUnknown, kAccelNone or an index into accels;
    // emptied with the forward table.
    struct Accel {
        int ranges = 0;
        uint8_t flag = 0;        // the match flag of every step it skips
        uint8_t in[256] = {};    // the bytes it runs through
        __m128i lo[kLeadRanges], span[kLeadRanges];
    };
    static constexpr int32_t kAccelUnknown = -1, kAccelNone = -2;
    std::vector<int32_t> accel_at;
    std::vector<Accel> accels;
    uint64_t accel_generation = 0;
    uint64_t work = 0;  // nodes visited building states, against work_budget
    uint64_t work_budget;
    const std::vector<int32_t> entry;  // the forward scans' first node list

    // The forward scans' first state for each side before the start, or -1
    // (emptied with the forward table).
    int32_t entry_state[4] = {-1, -1, -1, -1};
    // The lead's ranges as vectors: lead_lo[i][r], lead_span[i][r].
    __m128i lead_lo[kLeadPositions][kLeadRanges];
    __m128i lead_span[kLeadPositions][kLeadRanges];

    Scan(const Automaton *aut, const char *t, size_t n)
        : a(aut), text(t), len(n), read_budget(kReadAllowance + kReadPerByte * uint64_t(n)),
          back(aut->classes), fwd(aut->classes),
          work_budget(kWorkAllowance + kWorkPerByte * uint64_t(n)), entry(1, aut->entry) {
        const Lead &l = a->lead;
        for (int i = 0; i < kLeadPositions; ++i) {
            for (int r = 0; r < kLeadRanges; ++r) {
                lead_lo[i][r] = _mm_set1_epi8(static_cast<char>(l.lo[i][r]));
                lead_span[i][r] = _mm_set1_epi8(static_cast<char>(l.span[i][r]));
            }
        }
        if (t_forward_base != 0) forward_base = t_forward_base;
        byte_search = l.positions > 0 && l.ranges[0] == 1 && l.span[0][0] == 0;
        if (t_checkpoint_stride != 0) stride = t_checkpoint_stride;
        if (t_force_simulation && can_simulate()) simulate_both();
    }

    bool at_checkpoint(size_t j) const { return (j & (stride - 1)) == 0; }

    // Leaves both DFAs for the simulation, with its allowance (the DFAs'
    // loops switch at their next step that is not yet known).
    bool can_simulate() const { return a->nodes.size() <= kSimMaxNodes; }
    void simulate_both() {
        back_sim = fwd_sim = true;
        grant_sim_allowance();
    }
    void grant_sim_allowance() {
        if (!sim_allowance) work_budget += kSimWorkPerByte * uint64_t(len);
        sim_allowance = true;
    }

    // Building states past the allowance gives way to the simulation; the
    // simulation past its own allowance gives up.
    void spend(uint64_t nodes) {
        work += nodes;
        if (work <= work_budget) return;
        if (sim_allowance || !can_simulate()) throw TooCostly();
        simulate_both();
    }

    void charge_read(uint64_t bytes) {
        fwd_read += bytes;
        if (fwd_read > read_budget) throw TooCostly();
    }

    // Whether a DFA that has built `states` states (over all its refills)
    // while reading `covered` bytes is left.
    static bool builds_too_fast(uint64_t states, uint64_t covered) {
        return states > kSimStateFloor && states * kBytesPerState > covered;
    }

    // The first p >= from at which the lead is found (p + positions <= len),
    // or len + 1 when there is none.
    size_t lead_next(size_t from) {
        const Lead &l = a->lead;
        const size_t k = static_cast<size_t>(l.positions);
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
        if (len < k) return len + 1;
        size_t p = from;
        // A lead that begins with one byte is looked for with memchr, at
        // the speed of memory, while that byte stays rare: once it is found
        // about every kByteSearchGap bytes or more often, the loop below,
        // which tests every position at once, takes over for good.
        while (byte_search && p + k <= len) {
            const void *hit = std::memchr(t + p, l.lo[0][0], len - (k - 1) - p);
            if (hit == nullptr) return len + 1;
            const size_t at = size_t(static_cast<const unsigned char *>(hit) - t);
            byte_searched += at + 1 - p;
            ++byte_hits;
            size_t i = 1;
            while (i < k && l.sets[i].has(t[at + i])) ++i;
            if (i == k) return at;
            p = at + 1;
            if (byte_hits * kByteSearchGap > byte_searched + kByteSearchSlack) byte_search = false;
        }
        // Sixteen candidates at once while every position's load stays
        // inside the text.
        for (; p + 15 + k <= len; p += 16) {
            unsigned mask = 0xFFFF;
            for (size_t i = 0; i < k && mask != 0; ++i) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p + i));
                __m128i in = _mm_setzero_si128();
                for (int r = 0; r < l.ranges[i]; ++r) {
                    const __m128i d = _mm_sub_epi8(v, lead_lo[i][r]);
                    in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, lead_span[i][r]), d));
                }
                mask &= static_cast<unsigned>(_mm_movemask_epi8(in));
            }
            if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
        }
        for (; p + k <= len; ++p) {
            size_t i = 0;
            while (i < k && l.sets[i].has(t[p + i])) ++i;
            if (i == k) return p;
        }
        return len + 1;
    }

    uint32_t class_at(size_t j) const { return a->byte_class[static_cast<unsigned char>(text[j])]; }
    Side side_of_class(uint32_t c) const { return static_cast<Side>(a->class_side[c]); }

    // Backward step from the alive set `nodes` (read side `next`) across
    // the boundary whose earlier side is class c: the new alive set in out
    // (empty at the edge) and whether a match starts at that boundary.
    // Not `canonical` (the simulation), out is left unsorted, each node once.
    bool backward_step(const int32_t *nodes, uint32_t n, Side next, uint32_t c, bool canonical = true) {
        const Side prev = side_of_class(c);
        // Flags per pair: 1 the path ends at the match node (nothing after it
        // consumes a byte), 2 it passed a '^' that needs the line feed before
        // it consumed.
        marks.reset(a->nodes.size() * 4);
        if (!canonical) out_marks.reset(a->nodes.size());
        stack.clear();
        out.clear();
        bool start = false;
        auto push = [this](int32_t v, int32_t flags) {
            if (marks.mark(size_t(v) * 4 + size_t(flags))) {
                stack.push_back(v);
                stack.push_back(flags);
            }
        };
        for (uint32_t i = 0; i < n; ++i) push(nodes[i], 0);
        push(a->match, 1);
        const bool at_edge = c == a->classes;
        const unsigned byte = at_edge ? 0 : a->class_byte[c];
        while (!stack.empty()) {
            const int32_t flags = stack.back();
            stack.pop_back();
            const int32_t v = stack.back();
            stack.pop_back();
            spend(1);
            if (v == a->entry && !(flags & 2)) start = true;
            if (!at_edge) {
                for (uint32_t k = a->byte_first[v]; k < a->byte_first[v + 1]; ++k) {
                    const uint32_t q = a->byte_from[k];
                    if (a->sets[a->nodes[q].set].has(byte) && (canonical || out_marks.mark(q)))
                        out.push_back(static_cast<int32_t>(q));
                }
            }
            for (uint32_t k = a->pass_first[v]; k < a->pass_first[v + 1]; ++k) {
                const uint32_t u = a->pass_from[k];
                const Node &un = a->nodes[u];
                if (un.op != kAnchor) {
                    push(static_cast<int32_t>(u), flags);
                    continue;
                }
                switch (anchor_holds(un.anchor, prev, next)) {
                    case Holds::no: break;
                    case Holds::yes: push(static_cast<int32_t>(u), flags); break;
                    case Holds::if_newline_consumed:
                        if (un.anchor == Anchor::line_start) push(static_cast<int32_t>(u), flags | 2);
                        else if (!(flags & 1)) push(static_cast<int32_t>(u), flags);
                        break;
                }
            }
        }
        if (canonical) {
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        return start;
    }

    // Forward step from the node list `nodes` (read side `prev`, kConsumed
    // when a byte is behind) across the boundary whose later side is class
    // c: the nodes after consuming it in out, and whether the match ends at
    // the boundary. With `live_set`, only whether any byte node reached is
    // in it (the alive set of the boundary), in the result.
    bool forward_step(const int32_t *nodes, uint32_t n, uint8_t prev_side, uint32_t c,
                      const int32_t *live_set = nullptr, uint32_t live_n = 0, bool canonical = true) {
        const Side prev = static_cast<Side>(prev_side & ~kConsumed);
        const bool consumed = (prev_side & kConsumed) != 0;
        const Side next = side_of_class(c);
        const bool at_edge = c == a->classes;
        const unsigned byte = at_edge ? 0 : a->class_byte[c];
        // Flag 1: the path passed a '$' that needs the line feed after it
        // consumed, so it may not end the match here.
        marks.reset(a->nodes.size() * 2);
        if (!canonical) out_marks.reset(a->nodes.size());
        stack.clear();
        out.clear();
        bool matched = false;
        auto push = [this](int32_t v, int32_t flags) {
            if (marks.mark(size_t(v) * 2 + size_t(flags))) {
                stack.push_back(v);
                stack.push_back(flags);
            }
        };
        for (uint32_t i = 0; i < n; ++i) push(nodes[i], 0);
        while (!stack.empty()) {
            const int32_t flags = stack.back();
            stack.pop_back();
            const int32_t v = stack.back();
            stack.pop_back();
            spend(1);
            const Node &nd = a->nodes[v];
            switch (nd.op) {
                case kMatch:
                    if (!flags) matched = true;
                    break;
                case kBytes:
                    if (live_set != nullptr) {
                        if (std::binary_search(live_set, live_set + live_n, v)) return true;
                    } else if (!at_edge && a->sets[nd.set].has(byte) && (canonical || out_marks.mark(size_t(nd.out)))) {
                        out.push_back(nd.out);
                    }
                    break;
                case kSplit:
                    push(nd.out1, flags);
                    push(nd.out, flags);
                    break;
                case kPass:
                    push(nd.out, flags);
                    break;
                case kAnchor:
                    switch (anchor_holds(nd.anchor, prev, next)) {
                        case Holds::no: break;
                        case Holds::yes: push(nd.out, flags); break;
                        case Holds::if_newline_consumed:
                            if (nd.anchor == Anchor::line_end) push(nd.out, flags | 1);
                            else if (consumed) push(nd.out, flags);
                            break;
                    }
                    break;
            }
        }
        if (live_set != nullptr) return false;
        if (canonical) {
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        return matched;
    }

    void set_start(size_t j) { starts[j >> 6] |= uint64_t{1} << (j & 63); }

    // Refills a full table with the one state the caller goes on from.
    int32_t keep_only(StateTable &t, int32_t id) {
        std::vector<int32_t> nodes(t.nodes(id), t.nodes(id) + t.size(id));
        uint8_t side = t.side(id);
        t.clear();
        return t.find(nodes, side);
    }

    // The backward transition of `state` on class c, computed and stored.
    int32_t backward_transition(int32_t state, uint32_t c) {
        const bool start = backward_step(back.nodes(state), back.size(state),
                                         static_cast<Side>(back.side(state)), c);
        const bool refill = back.full();
        if (refill) {
            // The alive sets kept so far are in alive_sets, which keeps
            // them whatever the table's states become.
            back.clear();
            quiet.clear();
            quiet_at.clear();
            quiet_loud.clear();
        }
        const int32_t t = (back.find(out, side_of_class(c)) << 1) | (start ? 1 : 0);
        if (!refill) back.trans(state, c) = t;
        return t;
    }

    // The bytes on which *state_io steps to itself with no match starting, as
    // 256 flags; null when the table has no room to work them out. Working
    // them out adds states, which may fill the table: it is then emptied, and
    // *state_io is the same state found again in the new one.
    const uint8_t *quiet_bytes(int32_t *state_io) {
        const int32_t state = *state_io;
        if (size_t(state) < quiet_at.size() && quiet_at[state] >= 0) return quiet.data() + quiet_at[state];
        if (back.full_after(a->classes)) return nullptr;
        quiet_nodes.assign(back.nodes(state), back.nodes(state) + back.size(state));
        const uint8_t quiet_side = back.side(state);
        const uint64_t generation = back.generation();
        uint8_t by_class[256];
        for (uint32_t c = 0; c < a->classes; ++c) {
            int32_t t = back.trans(state, c);
            if (t < 0) t = backward_transition(state, c);
            if (back.generation() != generation) {
                *state_io = back.find(quiet_nodes, quiet_side);
                return nullptr;
            }
            by_class[c] = t == (state << 1) ? 1 : 0;
        }
        if (quiet_at.size() <= size_t(state)) {
            quiet_at.resize(size_t(state) + 1, -1);
            quiet_loud.resize(size_t(state) + 1, kManyLoud);
        }
        quiet_at[state] = static_cast<int32_t>(quiet.size());
        uint32_t loud = 0, bytes = 0;
        for (int b = 0; b < 256; ++b) {
            const uint8_t q = by_class[a->byte_class[b]];
            quiet.push_back(q);
            if (q || b == 0) continue;  // a text never holds byte 0
            if (loud < 3) bytes |= uint32_t(b) << (8 * (loud + 1));
            ++loud;
        }
        quiet_loud[state] = loud <= 3 ? (bytes | loud) : kManyLoud;
        return quiet.data() + quiet_at[state];
    }

    // What a checkpoint keeps for an alive set that is not empty.
    int32_t kept_set(const int32_t *nodes, uint32_t n) {
        const int32_t id = alive_sets.intern(nodes, n);
        return id < 0 ? kAliveUnknown : id + 1;
    }
    int32_t kept_state(int32_t state) {
        if (back_set_generation != back.generation()) {
            back_set_id.clear();
            back_set_generation = back.generation();
        }
        if (size_t(state) >= back_set_id.size()) back_set_id.resize(size_t(state) + 1, -2);
        int32_t &id = back_set_id[size_t(state)];
        if (id == -2) id = kept_set(back.nodes(state), back.size(state));
        return id;
    }

    void keep_alive(size_t j, int32_t state) {
        if (at_checkpoint(j) && alive && back.size(state) != 0) alive[j / stride] = kept_state(state);
    }

    // From j down, the bytes on which a quiet state stays itself: the new j.
    // Where only one to three bytes break the run, they are looked for
    // sixteen at a time (one, with memrchr); else byte by byte.
    size_t run_quiet(int32_t state, const uint8_t *q, size_t j, size_t floor) {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
        const size_t from = j;
        const uint32_t loud = quiet_loud[state];
        const uint32_t count = loud & 0xFF;
        if (count == 1) {
            const void *hit = memrchr(t + floor, static_cast<int>(loud >> 8), j - floor);
            j = hit ? size_t(static_cast<const unsigned char *>(hit) - t) + 1 : floor;
        } else if (count <= 3) {
            const __m128i b0 = _mm_set1_epi8(static_cast<char>(loud >> 8));
            const __m128i b1 = _mm_set1_epi8(static_cast<char>(loud >> 16));
            const __m128i b2 = _mm_set1_epi8(static_cast<char>(count == 3 ? loud >> 24 : loud >> 16));
            for (; j >= floor + 16; j -= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + j - 16));
                const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                                                 _mm_cmpeq_epi8(v, b2));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
                if (mask != 0) {
                    j = j - 16 + static_cast<size_t>(31 - __builtin_clz(mask)) + 1;
                    break;
                }
            }
            if (j < floor + 16)
                while (j > floor && q[t[j - 1]]) --j;
        } else {
            while (j > floor && q[t[j - 1]]) --j;
        }
        if (alive && back.size(state) != 0) {
            // The checkpoints in [j, from).
            const size_t first = (j + stride - 1) / stride, past = (from + stride - 1) / stride;
            if (past > first) std::fill(alive.get() + first, alive.get() + past, kept_state(state));
        }
        return j;
    }

    void backward_pass() {
        starts.assign(len / 64 + 1, 0);
        alive.reset(static_cast<int32_t *>(std::calloc(len / stride + 1, sizeof(int32_t))));
        if (!alive) throw std::bad_alloc();
        if (a->required.empty() || !t_segments) {
            backward_range(0, len);
            return;
        }
        // Only the runs without a separator that hold the literal: the
        // state after a separator is the empty alive set whatever follows,
        // no match starts or passes anywhere else, and the liveness of the
        // rest stays empty, as a pass over the whole text would leave it.
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
        const std::string &r = a->required;
        for (size_t pos = 0; pos + r.size() <= len;) {
            const void *hit = memmem(t + pos, len - pos, r.data(), r.size());
            if (hit == nullptr) break;
            const size_t at = size_t(static_cast<const unsigned char *>(hit) - t);
            size_t from = at, to = at + r.size();
            while (from > pos && !a->separator[t[from - 1]]) --from;
            while (to < len && !a->separator[t[to]]) ++to;
            backward_range(from, to);
            pos = to;
        }
    }

    // The backward pass over text[from, to), where the byte at `to` (when
    // to < len) is one the pattern never consumes, so that nothing is alive
    // after it: the starts at the boundaries from..to (the one at `from`
    // decided by the byte before it) and the liveness at the checkpoints
    // inside.
    void backward_range(size_t from, size_t to) {
        const std::vector<int32_t> none;
        const uint8_t side = to == len ? kEdge : side_of_class(class_at(to));
        const size_t floor = from > 0 ? from - 1 : 0;
        size_t j = to;
        if (!back_sim) {
            int32_t state = back.find(none, side);
            j = backward_dfa(to, floor, &state);
            if (!back_sim) {
                if (from == 0 && backward_step(back.nodes(state), back.size(state),
                                               static_cast<Side>(back.side(state)), a->classes))
                    set_start(0);
                back_covered += to - floor;
                return;
            }
            sim_cur.assign(back.nodes(state), back.nodes(state) + back.size(state));
            backward_sim(j, floor, static_cast<Side>(back.side(state)), from == 0);
        } else {
            sim_cur.clear();
            backward_sim(j, floor, static_cast<Side>(side), from == 0);
        }
        back_covered += to - floor;
    }

    // The backward DFA from j = to down to floor, starting in *state: the j
    // where it stopped, floor unless it was left for the simulation.
    size_t backward_dfa(size_t to, size_t floor, int32_t *state_io) {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
        const uint8_t *byte_class = a->byte_class;
        int32_t state = *state_io;
        const int32_t *row = back.row(state);
        unsigned repeats = 0;
        uint64_t generation = back.generation();
        size_t j = to;
        while (j > floor && !back_sim) {
            const uint32_t c = byte_class[t[j - 1]];
            int32_t tr = row[c];
            if (tr < 0) {
                tr = backward_transition(state, c);
                note_back_growth(&generation, to - j);
            }
            if (tr & 1) set_start(j);
            const int32_t next = tr >> 1;
            --j;
            if (next != state) {
                repeats = 0;
                state = next;
                row = back.row(state);  // also after a new state moved the rows
                keep_alive(j, state);
                continue;
            }
            keep_alive(j, state);
            // A state that keeps stepping to itself (no match starting) is
            // run through with a lookup per byte, or a byte search.
            if (!(tr & 1) && ++repeats >= 4) {
                repeats = 0;
                if (const uint8_t *q = quiet_bytes(&state)) j = run_quiet(state, q, j, floor);
                note_back_growth(&generation, to - j);
                row = back.row(state);
            }
        }
        *state_io = state;
        return j;
    }

    void note_back_growth(uint64_t *generation, size_t covered_here) {
        if (back.generation() != *generation) {
            *generation = back.generation();
            ++back_refills;
        }
        if (builds_too_fast(back.built(), back_covered + covered_here) && can_simulate()) {
            back_sim = true;
            grant_sim_allowance();
        }
    }

    // The simulation of the backward DFA from j down to floor, from the
    // alive set sim_cur read with side `side`; with `at_text_start`, the
    // start at 0 decided at the end.
    void backward_sim(size_t j, size_t floor, Side side, bool at_text_start) {
        for (; j > floor; --j) {
            const uint32_t c = class_at(j - 1);
            if (backward_step(sim_cur.data(), uint32_t(sim_cur.size()), side, c, false)) set_start(j);
            sim_cur.swap(out);
            side = side_of_class(c);
            if (at_checkpoint(j - 1) && !sim_cur.empty()) {
                sorted_set.assign(sim_cur.begin(), sim_cur.end());
                std::sort(sorted_set.begin(), sorted_set.end());
                alive[(j - 1) / stride] = kept_set(sorted_set.data(), uint32_t(sorted_set.size()));
            }
        }
        if (at_text_start && backward_step(sim_cur.data(), uint32_t(sim_cur.size()), side, a->classes, false))
            set_start(0);
    }

    // The acceleration of forward state `state`, which has just stepped to
    // itself with match flag `flag`; null when it has none. Its transitions
    // not known yet are worked out first, where the table has room for them
    // (this may add states: rows taken before must be taken again).
    const Accel *accel_for(int32_t state, uint8_t flag) {
        if (fwd.generation() != accel_generation) {
            accel_at.clear();
            accels.clear();
            accel_generation = fwd.generation();
        }
        if (size_t(state) >= accel_at.size()) accel_at.resize(size_t(state) + 1, kAccelUnknown);
        if (accel_at[size_t(state)] != kAccelUnknown)
            return accel_at[size_t(state)] >= 0 ? &accels[size_t(accel_at[size_t(state)])] : nullptr;
        accel_at[size_t(state)] = kAccelNone;
        if (fwd.full_after(a->classes)) return nullptr;
        for (uint32_t c = 0; c < a->classes; ++c) {
            if (fwd.trans(state, c) >= 0) continue;
            const bool matched = forward_step(fwd.nodes(state), fwd.size(state), fwd.side(state), c);
            const uint8_t consumed = a->needs_consumed ? kConsumed : 0;
            const int32_t next = fwd.find(out, static_cast<uint8_t>(side_of_class(c) | consumed));
            fwd.trans(state, c) = (next << 1) | (matched ? 1 : 0);
        }
        const int32_t loop = (state << 1) | flag;
        const int32_t *row = fwd.row(state);
        ByteSet bytes;
        for (unsigned b = 0; b < 256; ++b)
            if (row[a->byte_class[b]] == loop) bytes.add(b);
        Accel acc;
        acc.flag = flag;
        uint8_t lo[kLeadRanges], span[kLeadRanges];
        if (!set_ranges(bytes, lo, span, &acc.ranges) || acc.ranges == 0) return nullptr;
        for (int r = 0; r < acc.ranges; ++r) {
            acc.lo[r] = _mm_set1_epi8(static_cast<char>(lo[r]));
            acc.span[r] = _mm_set1_epi8(static_cast<char>(span[r]));
        }
        for (unsigned b = 0; b < 256; ++b) acc.in[b] = bytes.has(b) ? 1 : 0;
        accel_at[size_t(state)] = static_cast<int32_t>(accels.size());
        accels.push_back(acc);
        return &accels.back();
    }

    // The first k in [j, end) whose byte the acceleration does not run
    // through, or end.
    size_t accel_run(const Accel &acc, size_t j, size_t end) const {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
        for (; j + 16 <= end; j += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + j));
            __m128i in = _mm_setzero_si128();
            for (int r = 0; r < acc.ranges; ++r) {
                const __m128i d = _mm_sub_epi8(v, acc.lo[r]);
                in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, acc.span[r]), d));
            }
            const unsigned stops = ~static_cast<unsigned>(_mm_movemask_epi8(in)) & 0xFFFF;
            if (stops != 0) return j + static_cast<size_t>(__builtin_ctz(stops));
        }
        while (j < end && acc.in[t[j]]) ++j;
        return j;
    }

    // Whether the forward state, before text[j] at checkpoint j, can still
    // reach a match.
    bool can_continue(int32_t fstate, size_t j) {
        const int32_t kept = alive[j / stride];
        if (kept == 0) return false;
        if (kept == kAliveUnknown) return true;
        const int32_t set = kept - 1;
        const uint64_t key = (uint64_t(uint32_t(fstate)) << 32) | uint32_t(set);
        if (live.empty()) live.resize(kLiveSlots);
        LiveAnswer &slot = live[size_t((key * 0x9E3779B97F4A7C15ull) >> 52) & (kLiveSlots - 1)];
        if (slot.key == key) return slot.ok;
        const bool ok = forward_step(fwd.nodes(fstate), fwd.size(fstate), fwd.side(fstate), class_at(j),
                                     alive_sets.nodes(set), alive_sets.size(set));
        slot.key = key;
        slot.ok = ok;
        return ok;
    }

    // The end of the longest match that starts at s. Reads at most `limit`
    // bytes: *capped when it would read more (the answer is then unknown).
    // *found false when no match starts at s; *read the bytes read.
    size_t longest_from(size_t s, size_t limit, bool *capped, bool *found_out, size_t *read) {
        const Side before = s == 0 ? kEdge : static_cast<Side>(a->byte_side[static_cast<unsigned char>(text[s - 1])]);
        size_t last = len;  // where nothing is found (a widened anchor), the whole text
        bool found = false;
        *capped = false;
        const size_t stop = limit > len - s ? len + 1 : s + limit;  // the first j not to read
        if (fwd_sim) {
            sim_cur.assign(1, a->entry);
            return forward_sim(s, s, stop, before, last, found, capped, found_out, read);
        }
        int32_t state = entry_state[before];
        if (state < 0) state = entry_state[before] = fwd.find(entry, before);
        const bool check_live = alive != nullptr;
        for (size_t j = s;; ++j) {
            // Through transitions already known, up to the next checkpoint
            // after s where liveness is kept: the common case, in a tight loop.
            {
                size_t fast_end = std::min(stop, len);
                if (check_live) {
                    const size_t from = j > s ? j : s + 1;
                    fast_end = std::min(fast_end, (from + stride - 1) & ~(stride - 1));
                }
                const int32_t *rows = fwd.row(0);  // again after accel_for
                const size_t row_len = a->classes + 1;
                const uint8_t *byte_class = a->byte_class;
                const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
                const size_t fast_from = j;
                while (j < fast_end) {
                    const int32_t tr = rows[size_t(state) * row_len + byte_class[t[j]]];
                    if (tr < 0) break;
                    if (tr & 1) {
                        last = j;
                        found = true;
                    }
                    const int32_t next = tr >> 1;
                    ++j;
                    if (fwd.size(next) == 0) {
                        charge_read(j - fast_from);
                        *read = j - s;
                        *found_out = found;
                        return found ? last : len;
                    }
                    const int32_t known =
                        next == state && size_t(state) < accel_at.size() ? accel_at[size_t(state)] : kAccelUnknown;
                    if (next == state && known != kAccelNone) {
                        const Accel *acc = known >= 0 ? &accels[size_t(known)] : nullptr;
                        if (known == kAccelUnknown) {
                            acc = accel_for(state, static_cast<uint8_t>(tr & 1));
                            rows = fwd.row(0);
                        }
                        if (acc != nullptr) {
                            const size_t k = accel_run(*acc, j, fast_end);
                            if (k > j && acc->flag) {
                                last = k - 1;
                                found = true;
                            }
                            j = k;
                        }
                    }
                    state = next;
                }
                charge_read(j - fast_from + 1);
            }
            if (j >= stop) {
                *capped = true;
                *read = j - s;
                return len;
            }
            const uint32_t c = j == len ? a->classes : class_at(j);
            int32_t t = fwd.trans(state, c);
            // The forward table serves every scan of the text, and may still
            // pay off after a start that built many states: it is left only
            // once it has been filled.
            if (t < 0 && !fwd_sim && (fwd_refills > 0 || fwd.full()) && builds_too_fast(fwd.built(), fwd_read) &&
                can_simulate()) {
                fwd_sim = true;
                grant_sim_allowance();
            }
            if (t < 0 && fwd_sim) {
                // Left for the simulation (here, or by the work allowance):
                // on from this state's nodes.
                sim_cur.assign(fwd.nodes(state), fwd.nodes(state) + fwd.size(state));
                return forward_sim(s, j, stop, fwd.side(state), last, found, capped, found_out, read);
            }
            if (t < 0) {
                const bool matched = forward_step(fwd.nodes(state), fwd.size(state), fwd.side(state), c);
                if (c == a->classes) {
                    t = matched ? 1 : 0;
                } else {
                    if (fwd.full()) {
                        ++fwd_refills;
                        state = keep_only(fwd, state);
                        std::fill(entry_state, entry_state + 4, -1);
                        forget_live();
                        accel_at.clear();
                        accels.clear();
                    }
                    const uint8_t consumed = a->needs_consumed ? kConsumed : 0;
                    const int32_t next = fwd.find(out, static_cast<uint8_t>(side_of_class(c) | consumed));
                    t = (next << 1) | (matched ? 1 : 0);
                }
                fwd.trans(state, c) = t;
            }
            if (t & 1) {
                last = j;
                found = true;
            }
            if (j == len) break;
            // Past the match ends recorded so far, stop once no node can
            // still reach a match (checked every few bytes).
            if (alive && j > s && at_checkpoint(j) && !can_continue(state, j)) break;
            state = t >> 1;
            if (fwd.size(state) == 0) {
                ++j;
                *read = j - s;
                *found_out = found;
                return found ? last : len;
            }
        }
        *read = len - s;
        *found_out = found;
        return found ? last : len;
    }

    // Whether the node set `nodes` (read side `side`), before text[j] at
    // checkpoint j, can still reach a match.
    bool can_continue_set(const std::vector<int32_t> &nodes, uint8_t side, size_t j) {
        const int32_t kept = alive[j / stride];
        if (kept == 0) return false;
        if (kept == kAliveUnknown) return true;
        return forward_step(nodes.data(), uint32_t(nodes.size()), side, class_at(j), alive_sets.nodes(kept - 1),
                            alive_sets.size(kept - 1));
    }

    // The simulation of longest_from's DFA, from j on with the node set
    // sim_cur (read side `side`), the longest end so far `last` (with
    // `found`): the same answers.
    size_t forward_sim(size_t s, size_t j, size_t stop, uint8_t side, size_t last, bool found, bool *capped,
                       bool *found_out, size_t *read) {
        const uint8_t consumed = a->needs_consumed ? kConsumed : 0;
        for (;; ++j) {
            if (j >= stop) {
                *capped = true;
                *read = j - s;
                return len;
            }
            const uint32_t c = j == len ? a->classes : class_at(j);
            if (forward_step(sim_cur.data(), uint32_t(sim_cur.size()), side, c, nullptr, 0, false)) {
                last = j;
                found = true;
            }
            if (j == len) break;
            charge_read(1);
            sim_next.swap(out);
            if (alive && j > s && at_checkpoint(j) && !can_continue_set(sim_cur, side, j)) break;
            sim_cur.swap(sim_next);
            side = static_cast<uint8_t>(side_of_class(c) | consumed);
            if (sim_cur.empty()) {
                ++j;
                *read = j - s;
                *found_out = found;
                return found ? last : len;
            }
        }
        *read = len - s;
        *found_out = found;
        return found ? last : len;
    }

    size_t longest_from(size_t s) {
        bool capped = false, found = false;
        size_t read = 0;
        return longest_from(s, ~size_t{0}, &capped, &found, &read);
    }

    // The forward road: the leftmost start at or after pos and its longest
    // end, found without the backward pass. 1 found, 0 none, kGaveWay it gave
    // way to the backward pass (which has run; the caller reads its starts).
    static constexpr int kGaveWay = 2;
    int forward_find(size_t pos, size_t *start, size_t *end) {
        for (;;) {
            const size_t p = lead_next(pos);
            if (p > len) return 0;
            const size_t allowance = forward_base + kForwardPerByte * p;
            bool capped = forward_work >= allowance;
            bool found = false;
            size_t read = 0, e = 0;
            if (!capped) e = longest_from(p, allowance - forward_work, &capped, &found, &read);
            if (capped) {
                backward_pass();
                forward_only = false;  // only once the starts are all there
                return kGaveWay;
            }
            // A match found is the search's own work: its bytes are read
            // once, since the next search starts at its end. Only what is
            // read past that end (a later search may read it again) and a
            // candidate that fails are counted against the allowance.
            forward_work += found ? read - (e - p) : read + kCandidateCost;
            if (found) {
                *start = p;
                *end = e;
                return 1;
            }
            pos = p + 1;
        }
    }

    // scan_find's work; throws std::bad_alloc and TooCostly.
    int find(size_t pos, size_t *start, size_t *end);
};

void ScanDeleter::operator()(Scan *s) const noexcept { delete s; }

int scan_begin(const Automaton &a, const char *text, size_t len, ScanPtr *out) {
    try {
        ScanPtr scan(new Scan(&a, text, len));
        if (a.lead.positions > 0) scan->forward_only = true;
        else scan->backward_pass();
        *out = std::move(scan);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const TooCostly &) {
        return -2;
    }
}

int scan_find(Scan &scan, size_t pos, size_t *start, size_t *end) {
    try {
        return scan.find(pos, start, end);
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const TooCostly &) {
        return -2;
    }
}

int Scan::find(size_t pos, size_t *start, size_t *end) {
    if (pos > len) return 0;
    if (forward_only) {
        const int r = forward_find(pos, start, end);
        if (r != kGaveWay) return r;
    }
    size_t w = pos >> 6;
    uint64_t bits = starts[w] & (~uint64_t{0} << (pos & 63));
    while (bits == 0) {
        if (++w == starts.size()) return 0;
        bits = starts[w];
    }
    const size_t s = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
    if (s > len) return 0;
    *start = s;
    *end = longest_from(s);
    return 1;
}

}  // namespace loc
}  // namespace rx
