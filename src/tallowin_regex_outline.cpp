// The dialect as the backtracking parser builds its tree (outline_read), with
// the byte span of every node, for rx_check and rx_explain.
//
// The outline follows the parser in rx_match_win step for step (same
// grammar, same first error, same message) but keeps what that tree drops:
// spans, '(?:' groups, groups past the 16th, the way a class was written.
// It is built without recursion, with explicit stacks: nesting is capped at
// RX_MAX_GROUP_NESTING levels as there, and the stacks grow on the heap.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "rx_match_win_internal.h"
#include "tallowin_regex_internal.h"

namespace {

using rx::OutlineNode;

// Members are a bit set with one bit per byte value: b / 8 picks the byte and b % 8 the bit, so
// 'A' (65) sets bit 1 of members[8]. b has to stay within 0 to 255.
void set_member(OutlineNode &n, unsigned b) { n.members[b / 8] = static_cast<unsigned char>(n.members[b / 8] | (1u << (b % 8))); }
// Both ends are included, and a reversed pair such as z-a sets nothing. The counter is wider than
// a byte, so a range that ends at 255 still terminates.
void add_range(OutlineNode &n, unsigned lo, unsigned hi) {
    for (unsigned b = lo; b <= hi; ++b) set_member(n, b);
}

// Out of memory inside the reader is thrown and caught at its entry.
struct Reader {
    // The caller's outline, which owns the node block. Nodes are referred to by index, since add
    // may move the block.
    rx::Outline &o;
    const char *pat, *cur, *end;
    int flags;
    int32_t ngroups = 0;
    char *err;
    size_t err_size;
    // Where the failure lies in the pattern; outline_read turns it into an offset.
    const char *err_at = nullptr;

    // One per open group, above a bottom frame for the whole pattern. The two bases are the
    // heights of items and alts when the group opened: what lies above them belongs to this group,
    // what lies below to the groups around it. concat_from is where the current alternative
    // begins, and places its empty node if it has no items.
    struct Frame {
        const char *open;  // '(' (null for the whole pattern)
        bool capturing;
        int32_t number;
        size_t item_base, alt_base;
        const char *concat_from;
    };
    // Shared by all frames: items holds the finished atoms of alternatives still being read, alts
    // the finished alternatives of groups still open.
    std::vector<int32_t> items, alts;
    std::vector<Frame> frames;

    // Capacity goes 32, 64, 128 and so on. A failed realloc leaves the old block in the outline.
    // Any pointer or reference into o.nodes is stale after this call, so callers build a node
    // locally and pass it in.
    int32_t add(const OutlineNode &n) {
        if (o.count == o.cap) {
            size_t want = o.cap == 0 ? 32 : o.cap * 2;
            auto *grown = static_cast<OutlineNode *>(std::realloc(static_cast<void *>(o.nodes), want * sizeof(OutlineNode)));
            if (grown == nullptr) throw std::bad_alloc();
            o.nodes = grown;
            o.cap = want;
        }
        o.nodes[o.count] = n;
        return int32_t(o.count++);
    }
    // The span is half-open, in bytes from the start of the whole pattern, leading flags included.
    OutlineNode make(OutlineNode::Kind kind, const char *from, const char *to) {
        OutlineNode n;
        n.kind = kind;
        n.start = size_t(from - pat);
        n.end = size_t(to - pat);
        return n;
    }
    // A list node over the children kept on `stack` from `base`; a single
    // child stands for itself, none is the empty node at `at`.
    int32_t close_list(std::vector<int32_t> &stack, size_t base, OutlineNode::Kind kind, const char *at) {
        const size_t n = stack.size() - base;
        int32_t id;
        if (n == 0) {
            id = add(make(OutlineNode::empty, at, at));
        } else if (n == 1) {
            // No node is added here, and the child's parent is set later by whatever node encloses
            // it.
            id = stack[base];
        } else {
            OutlineNode list = make(kind, at, at);
            // The list spans from its first child to its last: in ab|c the concat covers 0 to 2
            // and the alternation 0 to 4.
            list.start = o.nodes[stack[base]].start;
            list.end = o.nodes[stack.back()].end;
            id = add(list);
            o.nodes[id].first_child = stack[base];
            for (size_t k = base; k < stack.size(); ++k) {
                o.nodes[stack[k]].parent = id;
                o.nodes[stack[k]].next_sibling = k + 1 < stack.size() ? stack[k + 1] : -1;
            }
        }
        // Drops only this list's entries, so the enclosing group finds its own on top again.
        stack.resize(base);
        return id;
    }
    int fail(const char *at, const char *fmt, char c = 0) {
        std::snprintf(err, err_size, fmt, c);
        err_at = at;
        return 1;
    }
    // The child is already in the outline, so a parent's index is higher than its child's.
    int32_t with_child(OutlineNode n, int32_t child) {
        n.first_child = child;
        int32_t id = add(n);
        o.nodes[child].parent = id;
        return id;
    }
    // The quantifier after an atom, as apply_quant reads it.
    int32_t quantified(int32_t atom) {
        if (cur >= end) return atom;
        // A max of -1 means no upper bound, as '*' and '+' leave it.
        int32_t min = 0, max = -1;
        const char *after = cur + 1;
        switch (*cur) {
        case '*': break;
        case '+': min = 1; break;
        case '?': max = 1; break;
        case '{':
            // Braces that don't read as a quantifier leave cur on the '{', which run then takes as
            // a literal.
            if (!rx::nfa_read_braces(cur, &min, &max, &after)) return atom;
            break;
        default: return atom;
        }
        OutlineNode rep = make(OutlineNode::repeat, cur, after);
        // The repeat covers its atom too: a+? gives one node over 0 to 3, with min 1 and lazy set.
        rep.start = o.nodes[atom].start;
        rep.min = min;
        rep.max = max;
        cur = after;
        if (cur < end && *cur == '?') {
            rep.lazy = 1;
            ++cur;
        }
        rep.end = size_t(cur - pat);
        return with_child(rep, atom);
    }
    // Members are kept as written, with negation and case folding left as marks on the node. A
    // backslash is an ordinary member here, so [\d] holds '\' and 'd'. Returns -1, with no node
    // added, when the class isn't closed.
    int32_t leaf_class(const char *from) {
        OutlineNode cls = make(OutlineNode::cls, from, from);
        cls.flags = uint8_t(flags & RX_FLAG_ICASE);
        ++cur;
        if (cur < end && *cur == '^') {
            cls.negate = 1;
            ++cur;
        }
        // A ']' in first place, also after '^', is a member and doesn't close the class: []a]
        // holds ']' and 'a'.
        if (cur < end && *cur == ']') {
            set_member(cls, ']');
            ++cur;
        }
        while (cur < end && *cur != ']') {
            auto c = static_cast<unsigned char>(cur[0]);
            // A '-' makes a range only with a byte other than ']' after it: [a-] holds 'a' and
            // '-'.
            if (cur + 2 < end && cur[1] == '-' && cur[2] != ']') {
                add_range(cls, c, static_cast<unsigned char>(cur[2]));
                cur += 3;
            } else {
                set_member(cls, c);
                ++cur;
            }
        }
        if (cur >= end) return -1;
        ++cur;
        cls.end = size_t(cur - pat);
        return add(cls);
    }
    int32_t leaf_escape(const char *from) {
        ++cur;
        // A backslash that ends the pattern stands for itself.
        if (cur >= end) {
            OutlineNode lit = make(OutlineNode::literal, from, cur);
            lit.flags = uint8_t(flags & RX_FLAG_ICASE);
            set_member(lit, '\\');
            return add(lit);
        }
        const char x = *cur++;
        switch (x) {
        case 'd': case 'D': case 'w': case 'W': case 's': case 'S': {
            OutlineNode cls = make(OutlineNode::cls, from, cur);
            cls.shorthand = uint8_t(x);
            if (x == 'd' || x == 'D') {
                add_range(cls, '0', '9');
            } else if (x == 'w' || x == 'W') {
                add_range(cls, '0', '9');
                add_range(cls, 'A', 'Z');
                add_range(cls, 'a', 'z');
                set_member(cls, '_');
            } else {
                for (unsigned b : {32u, 9u, 10u, 13u, 12u, 11u}) set_member(cls, b);
            }
            // The upper-case letters keep the same members as the lower-case ones and differ only
            // in this mark.
            cls.negate = x >= 'A' && x <= 'Z';
            return add(cls);
        }
        case 'b':
        case 'B': return add(make(x == 'b' ? OutlineNode::word_boundary : OutlineNode::not_word_boundary, from, cur));
        // Any other escaped byte is that byte itself, so \. is a dot and \n the letter n.
        default: {
            OutlineNode lit = make(OutlineNode::literal, from, cur);
            lit.flags = uint8_t(flags & RX_FLAG_ICASE);
            set_member(lit, static_cast<unsigned char>(x));
            return add(lit);
        }
        }
    }

    // Each turn either closes an alternative, opens a group or reads one atom. Returns 0 with
    // o.root set, or 1 through fail.
    int run() {
        frames.push_back(Frame{nullptr, false, 0, 0, 0, cur});
        for (;;) {
            // Valid only until frames is pushed to or popped, so each branch that does so finishes
            // with f first.
            Frame &f = frames.back();
            if (cur >= end || *cur == ')' || *cur == '|') {
                alts.push_back(close_list(items, f.item_base, OutlineNode::concat, f.concat_from));
                if (cur < end && *cur == '|') {
                    ++cur;
                    f.concat_from = cur;
                    continue;
                }
                // At least one alternative was pushed just above, so this list is never empty.
                const int32_t body = close_list(alts, f.alt_base, OutlineNode::alternation, f.concat_from);
                if (f.open == nullptr) {
                    // In the bottom frame, a byte left at this point can only be a ')' that closes
                    // nothing.
                    if (cur != end) return fail(cur, rx::msg::kTrailingJunk, *cur);
                    o.root = body;
                    return 0;
                }
                if (cur >= end) return fail(f.open, rx::msg::kUnclosedGroup);
                ++cur;
                OutlineNode g = make(OutlineNode::group, f.open, cur);
                g.capturing = f.capturing;
                g.nfa_group = f.number;
                frames.pop_back();
                // A closed group is an atom like any other, and the quantifier after its ')' is
                // read here.
                items.push_back(quantified(with_child(g, body)));
                continue;
            }
            const char *from = cur;
            int32_t atom;
            switch (*cur) {
            case '^':
            case '$': {
                ++cur;
                OutlineNode a = make(*from == '^' ? OutlineNode::start_anchor : OutlineNode::end_anchor, from, cur);
                a.flags = uint8_t(flags & RX_FLAG_MULTILINE);
                items.push_back(add(a));
                // Skips quantified, so the '*' in ^* is met as an atom and refused. Word
                // boundaries do go through it.
                continue;
            }
            case '*':
            case '+':
            case '?': return fail(cur, rx::msg::kUnexpected, *cur);
            case '(': {
                ++cur;
                bool capturing = true;
                // Reading at the end is fine: the pattern's NUL fails the first test, and the
                // second byte isn't looked at.
                if (cur[0] == '?' && cur[1] == ':') {
                    capturing = false;
                    cur += 2;
                }
                // The bottom frame isn't a group, hence the minus one. Groups that don't capture
                // count towards the depth too.
                if (frames.size() - 1 >= size_t(RX_MAX_GROUP_NESTING)) return fail(from, rx::msg::kNestedTooDeeply);
                // Numbers follow the order of the opening parentheses, and 0 marks a group that
                // doesn't capture.
                const int32_t number = capturing ? ++ngroups : 0;
                frames.push_back(Frame{from, capturing, number, items.size(), alts.size(), cur});
                continue;
            }
            case '[':
                atom = leaf_class(from);
                if (atom < 0) return fail(from, rx::msg::kUnclosedClass);
                break;
            case '\\': atom = leaf_escape(from); break;
            case '.': {
                ++cur;
                OutlineNode any = make(OutlineNode::any, from, cur);
                any.flags = uint8_t(flags & RX_FLAG_DOTALL);
                add_range(any, 0, 255);
                // Without dotall the newline alone is taken out: byte 10 is bit 2 of members[1].
                if (!(flags & RX_FLAG_DOTALL)) any.members['\n' / 8] &= static_cast<unsigned char>(~(1u << ('\n' % 8)));
                atom = add(any);
                break;
            }
            default: {
                ++cur;
                OutlineNode lit = make(OutlineNode::literal, from, cur);
                lit.flags = uint8_t(flags & RX_FLAG_ICASE);
                set_member(lit, static_cast<unsigned char>(*from));
                atom = add(lit);
                break;
            }
            }
            items.push_back(quantified(atom));
        }
    }
};

}  // namespace

rx::Verdict rx::outline_read(const char *pattern, Outline *out, char *errbuf, size_t errbuf_size,
                             size_t *err_offset) {
    *err_offset = 0;
    // The parser's own verdict first: the outline takes about twice the
    // memory of its tree, so a pattern past the tree's budget is refused
    // before any outline is built, with the parser's words.
    const Verdict parsed = nfa_check_at(pattern, errbuf, errbuf_size, err_offset);
    if (parsed != Verdict::ok) return parsed;
    char err[128] = "";
    try {
        // Filled by position, so these values must follow the order of Reader's fields.
        Reader r{*out, pattern, pattern, pattern + std::strlen(pattern), 0, 0, err, sizeof err, nullptr, {}, {}, {}};
        out->flags_len = size_t(rx_parse_leading_flags(pattern, &out->flags));
        r.flags = out->flags;
        // Only cur moves past the flags; pat stays at the start, so spans count them.
        r.cur += out->flags_len;
        if (r.run() != 0) {
            write_message(errbuf, errbuf_size, "%s", err);
            *err_offset = size_t(r.err_at - pattern);
            return Verdict::refused;
        }
    } catch (const std::bad_alloc &) {
        // Nodes added before the failure stay in *out.
        return Verdict::out_of_memory;
    }
    // The system engine's number for each group, by where it opens.
    size_t *at = nullptr, n = 0;
    // Held only so that it is freed; the numbering below uses the offsets alone.
    unsigned char *capturing = nullptr;
    if (engine_parens(pattern, &at, &capturing, &n) != 0) return Verdict::out_of_memory;
    CPtr<size_t> at_owner(at);
    CPtr<unsigned char> cap_owner(capturing);
    for (size_t k = 0; k < out->count; ++k) {
        OutlineNode &g = out->nodes[k];
        if (g.kind != OutlineNode::group) continue;
        // Finds the first offset not below the group's start, which needs the offsets in ascending
        // order. With offsets 0, 3, 7 and a group at 3, lo ends at 1 and the number is 2.
        size_t lo = 0, hi = n;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (at[mid] < g.start) lo = mid + 1;
            else hi = mid;
        }
        // Numbers count from 1, and 0 means that no listed parenthesis opens where the group does.
        g.engine_group = lo < n && at[lo] == g.start ? int32_t(lo + 1) : 0;
    }
    return Verdict::ok;
}
