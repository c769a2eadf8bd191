// System-engine matcher, locator: the automaton built from the tree, and
// what is worked out once per pattern (byte classes, byte contexts,
// predecessors, the prefilter, the required literal).
//
// The engine copies a repeated part ('x+' is 'x x*', 'x{m,n}' is m copies
// and n - m optional ones); anchors inside such copies lose their context
// there, so the locator widens them (takes them as holding) and finds a
// superset that the engine then decides.
#include "rx_match_posix_locator_automaton.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace rx {
namespace loc {

namespace {

constexpr size_t kMaxNodes = size_t{1} << 20;

// The prefilter is worked out over at most this many nodes, and only where
// the first position is selective enough to skip most bytes.
constexpr size_t kPrefilterMaxNodes = 4096;
constexpr int kPrefilterMaxFirstBytes = 64;
// A literal that every match holds is looked for when it is this long: one
// byte is enough, since glibc's memmem looks for one with memchr, and a
// byte missing from the text ('=' in prose) then ends the search at once.
constexpr size_t kRequiredMin = 1;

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
                    a_->ambiguous = true;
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
                a_->ambiguous = true;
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
        if (tn.min != tn.max) a_->ambiguous = true;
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

int members_of(const ByteSet &set) {
    int n = 0;
    for (uint64_t bits : set.bits) n += __builtin_popcountll(bits);
    return n;
}

// The first byte from `from` on that is (or, with member false, is not) in
// the set; 256 where there is none.
unsigned next_byte(const ByteSet &set, unsigned from, bool member) {
    for (unsigned w = from >> 6; w < 4; ++w) {
        uint64_t bits = member ? set.bits[w] : ~set.bits[w];
        if (w == from >> 6) bits &= ~uint64_t{0} << (from & 63);
        if (bits != 0) return w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
    }
    return 256;
}

// The byte contexts as a pattern's anchors tell them apart (`words`: some
// anchor looks at word bytes; `lines`: some looks at line feeds), and the
// bytes of each context: worked out once for the four ways, since every
// compile needs one and a compile is paid on every call.
struct ContextSplit {
    uint8_t byte_context[256];
    ByteSet parts[3];
    unsigned count = 0;
};

const ContextSplit &context_split(bool words, bool lines) {
    static const std::array<ContextSplit, 4> splits = [] {
        std::array<ContextSplit, 4> out{};
        for (unsigned way = 0; way < 4; ++way) {
            ByteSet by_context[4];
            for (unsigned b = 0; b < 256; ++b) {
                Context context = context_of_byte(b);
                if ((context == kWord && (way & 1) == 0) || (context == kNewline && (way & 2) == 0)) context = kOther;
                out[way].byte_context[b] = context;
                by_context[context].add(b);
            }
            for (const ByteSet &bytes : by_context)
                if (next_byte(bytes, 0, true) < 256) out[way].parts[out[way].count++] = bytes;
        }
        return out;
    }();
    return splits[(words ? 1u : 0u) | (lines ? 2u : 0u)];
}

const ContextSplit &compute_contexts(Automaton &a) {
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
    const ContextSplit &split = context_split(words, lines);
    std::memcpy(a.byte_context, split.byte_context, sizeof a.byte_context);
    a.one_context = split.count == 1;
    return split;
}

// Byte classes: bytes that every set, and the byte contexts, treat alike.
void compute_classes(Automaton &a, const ContextSplit &contexts) {
    ByteClassSplit split(contexts.parts, contexts.count);
    for (const ByteSet &set : a.sets) split.split_by(set);
    uint8_t first_byte[256];
    const unsigned count = split.finish(a.byte_class, first_byte);
    a.classes = count;
    a.class_byte.assign(first_byte, first_byte + count);
    a.class_context.assign(count + 1, kEdge);
    for (unsigned c = 0; c < count; ++c) a.class_context[c] = a.byte_context[first_byte[c]];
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

}  // namespace

// The ranges of consecutive members of a set; false when there are more
// than kPrefilterRanges.
bool set_ranges(const ByteSet &set, uint8_t *lo, uint8_t *span, int *count) {
    *count = 0;
    for (unsigned b = next_byte(set, 0, true); b < 256;) {
        const unsigned end = next_byte(set, b, false);
        if (*count == kPrefilterRanges) return false;
        lo[*count] = static_cast<uint8_t>(b);
        span[*count] = static_cast<uint8_t>(end - 1 - b);
        ++*count;
        b = next_byte(set, end, true);
    }
    return true;
}

namespace {

// The prefilter's case pairs, and the order its positions are tested in.
void compute_prefilter_order(PrefilterBytes &l) {
    const int k = l.positions;
    int members[kPrefilterPositions];
    for (int i = 0; i < k; ++i) {
        members[i] = members_of(l.sets[i]);
        l.case_pair[i] =
            l.ranges[i] == 2 && l.span[i][0] == 0 && l.span[i][1] == 0 && (l.lo[i][0] ^ l.lo[i][1]) == 0x20;
        l.order[i] = i == 0 ? 0 : i == 1 ? k - 1 : i - 1;
    }
    // Insertion, which keeps equals in order and allocates nothing.
    for (int j = 1; j < k; ++j)
        for (int i = j; i > 0 && members[l.order[i]] < members[l.order[i - 1]]; --i)
            std::swap(l.order[i], l.order[i - 1]);
    l.lead_bytes = k > 0 ? members[l.order[0]] : 0;
}

// The prefilter: position by position, the nodes reachable without consuming
// (every anchor taken as holding) from those reached after the previous
// byte. It stops where the match node can be reached (a match may end
// there) or the bytes are not a few ranges.
void compute_prefilter(Automaton &a) {
    if (a.nodes.size() > kPrefilterMaxNodes) return;
    std::vector<uint8_t> seen;
    std::vector<int32_t> now{a.entry}, stack, next;
    for (int i = 0; i < kPrefilterPositions && !now.empty(); ++i) {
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
        PrefilterBytes &l = a.prefilter;
        if (!set_ranges(bytes, l.lo[i], l.span[i], &l.ranges[i])) break;
        if (i == 0 && members_of(bytes) > kPrefilterMaxFirstBytes) break;
        l.sets[i] = bytes;
        l.positions = i + 1;
        now.swap(next);
    }
    compute_prefilter_order(a.prefilter);
}

// The longest run of literal bytes (sets of one byte) among the parts of
// the pattern's top-level concatenation, groups opened up, and the bytes no
// part consumes.
void compute_segments(const Tree &tree, Automaton &a) {
    ByteSet consumed;
    for (const Node &n : a.nodes)
        if (n.op == kBytes)
            for (int w = 0; w < 4; ++w) consumed.bits[w] |= a.sets[n.set].bits[w];
    consumed.add(0);
    if ((consumed.bits[0] & consumed.bits[1] & consumed.bits[2] & consumed.bits[3]) == ~uint64_t{0}) return;
    // Eight bits at a time, each spread to a byte of one word.
    for (unsigned at = 0; at < 256; at += 8) {
        const uint64_t others = ~consumed.bits[at >> 6] >> (at & 63) & 0xff;
        const uint64_t bits = (others * 0x0101010101010101ull) & 0x8040201008040201ull;  // bit i in byte i
        const uint64_t bytes = ((bits + 0x7f7f7f7f7f7f7f7full) >> 7) & 0x0101010101010101ull;
        std::memcpy(a.separator + at, &bytes, sizeof bytes);
    }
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
        if (set.has(0) || members_of(set) != 1) return false;
        *out_byte = next_byte(set, 0, true);
        return true;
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

// How many byte sets the pattern is a run of, with nothing else in it but
// groups and empty parts; 0 where it holds anything else.
int run_of_sets(const Tree &tree) {
    const Tree::Node &root = tree.nodes[tree.root];
    if (root.kind == Tree::Kind::bytes) return 1;
    if (root.kind != Tree::Kind::concat) return 0;
    int sets = 0;
    for (uint32_t i = 0; i < root.count; ++i) {
        const Tree::Kind kind = tree.nodes[tree.kids[root.first + i]].kind;
        if (kind == Tree::Kind::bytes) ++sets;
        else if (kind != Tree::Kind::empty) return 0;
    }
    return sets;
}

}  // namespace

void AutomatonDeleter::operator()(Automaton *a) const noexcept { delete a; }

ReadResult build_automaton(const Tree &tree, AutomatonPtr *out) {
    try {
        AutomatonPtr a(new Automaton());
        a->sets = tree.sets;
        // A node per tree node and one to spare suffice where nothing is copied.
        a->nodes.reserve(std::min<size_t>(tree.nodes.size(), kRoomForShortPatterns) * 2 + 2);
        Builder b(tree, a.get());
        a->match = b.add(kMatch, -1);
        a->entry = b.build(tree.root, a->match, false);
        if (b.too_big()) return ReadResult::unsupported;
        compute_classes(*a, compute_contexts(*a));
        compute_predecessors(*a);
        compute_prefilter(*a);
        a->can_be_empty = reaches_match_empty(*a);
        a->empty_everywhere = a->can_be_empty && std::none_of(a->nodes.begin(), a->nodes.end(),
                                                              [](const Node &n) { return n.op == kAnchor; });
        const int sets = run_of_sets(tree);
        a->prefilter_is_match = sets > 0 && sets == a->prefilter.positions;
        compute_segments(tree, *a);
        *out = std::move(a);
        return ReadResult::ok;
    } catch (const std::bad_alloc &) {
        return ReadResult::out_of_memory;
    }
}

bool automaton_exact(const Automaton &a) { return a.exact; }
bool automaton_ambiguous(const Automaton &a) { return a.ambiguous; }
bool automaton_answers_alone(const Automaton &a) { return a.exact && !a.can_be_empty; }

}  // namespace loc
}  // namespace rx
