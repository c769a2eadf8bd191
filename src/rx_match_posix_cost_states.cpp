// System-engine matcher, cost model: the size of the automaton that the
// search may build over one match window, which neither the estimate nor
// the rehearsal sees, as it depends on the bytes the atoms share rather
// than on the compiler's nodes.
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
// (about 2.2 KiB per state, 2^(n+1) states). The atoms' classes are
// approximated from their text (ASCII classes, ranges by byte value), which
// is enough to tell which positions can double the states.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rx_match_posix_cost.h"

namespace rx {
namespace cost {
namespace {

static_assert(RX_ENGINE_MAX_AUTOMATON_BYTES % kMiB == 0, "the message quotes whole MiB");
constexpr MessageText kRefuseAutomaton =
    compose("pattern too costly for the system engine to search (after a loop, its automaton could outgrow ",
            RX_ENGINE_MAX_AUTOMATON_BYTES / kMiB, " MiB)");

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

// The bytes of the bracket expression at p ('[' ... ']'), roughly as the
// system engine reads them.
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
            const char kind = p[1];
            const char *end = loc::bracket_member_end(p);
            const char *q = end != nullptr ? end - 2 : p + std::strlen(p);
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

// The class of one atom, from its text at p: a bracket expression's
// members, an escaped byte, or the byte.
ByteClass atom_class(const char *p) {
    ByteClass cls;
    if (*p == '[') return bracket_class(p);
    cls.add(static_cast<unsigned char>(p[0] == '\\' && p[1] != '\0' ? p[1] : p[0]));
    return cls;
}

ByteClass fold_case(ByteClass cls) {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        if (cls.has(c)) cls.add(c - 32);
        if (cls.has(c - 32)) cls.add(c);
    }
    return cls;
}

// The positions that double the automaton's states (see above), over the
// pattern's tokens in the order of its text: each branch of a top-level alternative on its
// own, a bounded count of a group as its copies. Positions before the first
// loop (unbounded, or a range of counts) sit at fixed offsets and double
// nothing.
class AmbiguousPositions {
public:
    explicit AmbiguousPositions(bool icase) : icase_(icase) {}
    uint64_t most() const { return most_; }
    void read(const char *ere, const loc::Tree &tree, const std::vector<loc::TreeEvent> &events);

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

// A group of alternatives of one atom each ('(a|b)', '(x|[0-9])') is one
// position of their joined class.
bool one_position(const loc::Tree &tree, const loc::TreeEvent &open) {
    if (open.layer != 0 || !tree.closed[open.group]) return false;
    const loc::Tree::Node &n = tree.nodes[open.node];
    if (n.kind == loc::Tree::Kind::bytes) return true;
    if (n.kind != loc::Tree::Kind::alternation) return false;
    for (uint32_t i = 0; i < n.count; ++i) {
        const loc::Tree::Node &kid = tree.nodes[tree.kids[n.first + i]];
        if (kid.kind != loc::Tree::Kind::bytes || kid.wraps != 0) return false;
    }
    return true;
}

ByteClass one_position_class(const char *ere, const loc::Tree &tree, const loc::Tree::Node &n) {
    if (n.kind == loc::Tree::Kind::bytes) return atom_class(ere + n.at);
    ByteClass cls;
    for (uint32_t i = 0; i < n.count; ++i) cls.join(atom_class(ere + tree.nodes[tree.kids[n.first + i]].at));
    return cls;
}

void AmbiguousPositions::read(const char *ere, const loc::Tree &tree, const std::vector<loc::TreeEvent> &events) {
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
    bool in_one_position = false;  // its atoms and bars are read as one
    for (const loc::TreeEvent &e : events) {
        const loc::Tree::Node &n = tree.nodes[e.node];
        if (in_one_position) {
            in_one_position = e.kind != loc::TreeEvent::close;
            continue;
        }
        ByteClass cls;
        switch (e.kind) {
            case loc::TreeEvent::quantifier: {
                const bool unbounded = n.max < 0;
                const uint64_t min = uint64_t(n.min), max = unbounded ? 0 : uint64_t(n.max);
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
                continue;
            }
            case loc::TreeEvent::open:
                if (one_position(tree, e)) {
                    cls = one_position_class(ere, tree, n);
                    in_one_position = true;
                    break;
                }
                if (depth < RX_MAX_GROUP_NESTING) opens[depth++] = {bits_, atom_count};
                last_from = -1;
                continue;
            case loc::TreeEvent::close:
                if (depth > 0) {
                    Open o = opens[--depth];
                    last_from = o.atoms_from;
                    last_bits_before = o.bits_before;
                }
                continue;
            case loc::TreeEvent::bar:
                if (depth == 0) end_branch();
                last_from = -1;
                continue;
            case loc::TreeEvent::anchor: last_from = -1; continue;
            case loc::TreeEvent::atom: cls = atom_class(ere + n.at); break;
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
uint64_t automaton_bytes(const char *ere, const loc::Tree &tree, const std::vector<loc::TreeEvent> &events,
                         bool icase) {
    AmbiguousPositions reader(icase);
    reader.read(ere, tree, events);
    uint64_t b = reader.most();
    if (b == 0) return 0;
    uint64_t states = b + 1 >= 24 ? uint64_t{RX_MAX_TEXT_BYTES} : min2(uint64_t{1} << (b + 1), RX_MAX_TEXT_BYTES);
    return sat_mul(states, 2304);
}

}  // namespace

CostVerdict check_automaton_size(const char *ere, const loc::Tree &tree, const std::vector<loc::TreeEvent> &events,
                                 bool icase) {
    if (automaton_bytes(ere, tree, events, icase) > RX_ENGINE_MAX_AUTOMATON_BYTES)
        return {Verdict::refused, kRefuseAutomaton.text};
    return {};
}

}  // namespace cost
}  // namespace rx
