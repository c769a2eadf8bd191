// A literal model of the backtracking matcher for the differential tests and
// the fuzz target: the parser builds binary concatenation and alternation
// chains, and evaluation is one recursive call per node and per repeat
// iteration, each paying its step, exactly as the matching rules are stated. The library flattens
// chains and runs repeat iterations in a loop; both must agree on every
// verdict, message, match, capture slot and on the steps left. The model
// recurses as deep as the pattern nests and as a repeat iterates, so it is
// only given short patterns and texts of a few KiB.
#ifndef RX_TESTS_NFA_MODEL_H
#define RX_TESTS_NFA_MODEL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tallowin_regex.h"

namespace model {

// Numbering starts at 1, so a node whose kind was left at its default 0 falls to the default case
// of match() and fails instead of passing for a literal.
enum Kind { LITERAL = 1, ANY, CLASS, CONCAT, ALT, REPEAT, ANCHOR, WORD_BOUNDARY, GROUP };

// One struct serves all kinds. CONCAT and ALT use left and right, REPEAT and GROUP use child, and
// the remaining fields matter only to the kind that reads them. A parent owns its subtrees.
struct Node {
    int kind = 0;
    unsigned char ch = 0;
    // Indexed by byte value, as written in the pattern; negation and case folding are applied
    // during matching, not here.
    bool members[256] = {};
    bool negate = false;
    // A max of -1 means unbounded.
    int32_t min = 0, max = 0;
    bool lazy = false, not_boundary = false;
    int anchor = 0;  // 1 '^', 2 '$'
    int32_t group = 0;
    // The parser's flags at this node, masked down to the one flag its kind consults.
    int flags = 0;
    std::unique_ptr<Node> left, right, child;
};
using Up = std::unique_ptr<Node>;

inline Up make(int kind) {
    Up n(new Node);
    n->kind = kind;
    return n;
}

// Where a concatenation holds no item: a repeat 0 to 0 of a NUL literal.
inline Up empty_node() {
    // min and max stay 0, so the child is never evaluated. The node still pays two steps, one in
    // match() and one in quant(), which counts when steps are compared with the library.
    Up rep = make(REPEAT);
    rep->child = make(LITERAL);
    return rep;
}

// Parsing state. `end` points at the terminating NUL, and several functions peek at the byte under
// or after the cursor relying on that terminator.
struct Parser {
    const char *cur;
    const char *end;
    std::string err;
    int32_t ngroups = 0;
    int flags = 0;
    int nesting = 0;
};

inline bool at(const Parser &ps, char c) { return ps.cur < ps.end && *ps.cur == c; }

inline Up literal(const Parser &ps, unsigned char c) {
    Up n = make(LITERAL);
    n->ch = c;
    n->flags = ps.flags & RX_FLAG_ICASE;
    return n;
}

inline void add_word(Node &n) {
    for (int b = 0; b < 256; ++b)
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_')
            n.members[b] = true;
}

// Declared ahead because a group inside parse_item() recurses into a full alternation.
Up parse_alt(Parser &ps);

// Counts accumulate as ten times the value plus the digit and stick at the
// 32-bit maximum (the library's treatment of counts beyond the range).
inline int32_t read_count(const char *&p) {
    // 64 bits wide so that ten times the 32-bit maximum plus a digit still fits before the clamp;
    // "99999999999" ends as 2147483647.
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) v = INT32_MAX;
    }
    return int32_t(v);
}

// Wraps the atom in a REPEAT if a quantifier follows, otherwise hands it back with the cursor
// unmoved. Just one quantifier is taken, so in "a**" the second '*' reaches parse_item() and is an
// error.
inline Up apply_quant(Parser &ps, Up atom) {
    if (ps.cur >= ps.end) return atom;
    int32_t min, max;
    const char *after = ps.cur + 1;
    switch (*ps.cur) {
    case '*': min = 0, max = -1; break;
    case '+': min = 1, max = -1; break;
    case '?': min = 0, max = 1; break;
    case '{': {
        const char *p = ps.cur + 1;
        // A brace that does not form a count is left for the next parse_item(), which reads it as
        // a literal: "a{x}" and "a{,5}" match those very characters.
        if (!(*p >= '0' && *p <= '9')) return atom;
        min = read_count(p);
        if (*p == '}') {
            max = min;
        } else if (*p == ',') {
            ++p;
            // "{2,}" has no upper count and becomes -1. A max below min is accepted here and makes
            // the repeat fail in quant().
            max = (*p >= '0' && *p <= '9') ? read_count(p) : -1;
            if (*p != '}') return atom;
        } else {
            return atom;
        }
        after = p + 1;
        break;
    }
    default: return atom;
    }
    Up rep = make(REPEAT);
    rep->child = std::move(atom);
    rep->min = min;
    rep->max = max;
    ps.cur = after;
    // A '?' directly after any quantifier, counts included, marks it lazy instead of being a
    // second quantifier.
    if (at(ps, '?')) {
        rep->lazy = true;
        ++ps.cur;
    }
    return rep;
}

inline Up parse_item(Parser &ps) {
    char c = *ps.cur;
    Up atom;
    // Returns without going through apply_quant(), so a quantifier after an anchor is reported as
    // unexpected: "^*" is refused, while "\b*" parses.
    if (c == '^' || c == '$') {
        ++ps.cur;
        Up n = make(ANCHOR);
        n->anchor = c == '^' ? 1 : 2;
        n->flags = ps.flags & RX_FLAG_MULTILINE;
        return n;
    }
    if (c == '*' || c == '+' || c == '?') {
        char msg[128];
        std::snprintf(msg, sizeof msg, "unexpected '%c'", c);
        ps.err = msg;
        return nullptr;
    }
    if (c == '(') {
        ++ps.cur;
        bool capturing = true;
        if (ps.cur[0] == '?' && ps.cur[1] == ':') {
            capturing = false;
            ps.cur += 2;
        }
        // Checked before the group is numbered or entered, and for non-capturing groups too, so
        // the recursion stays within the limit.
        if (ps.nesting >= RX_MAX_GROUP_NESTING) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "groups are nested too deeply (the limit is %d levels)",
                          RX_MAX_GROUP_NESTING);
            ps.err = msg;
            return nullptr;
        }
        // Numbered at the opening bracket, before the content is parsed: in "(a(b))" the outer
        // group is 1 and the inner one 2.
        int32_t number = capturing ? ++ps.ngroups : 0;
        ++ps.nesting;
        Up content = parse_alt(ps);
        --ps.nesting;
        if (!content) return nullptr;
        if (!at(ps, ')')) {
            ps.err = "unclosed group";
            return nullptr;
        }
        ++ps.cur;
        // Capture slots exist for groups 1 to 16. Later groups and non-capturing ones add no node,
        // hence no step of their own, though later capturing groups still advance the count.
        if (number >= 1 && number <= 16) {
            atom = make(GROUP);
            atom->group = number;
            atom->child = std::move(content);
        } else {
            atom = std::move(content);
        }
    } else if (c == '[') {
        ++ps.cur;
        atom = make(CLASS);
        atom->flags = ps.flags & RX_FLAG_ICASE;
        if (at(ps, '^')) {
            atom->negate = true;
            ++ps.cur;
        }
        // A ']' in first place, also after '^', is a member and does not close the class: "[]a]"
        // matches ']' or 'a'.
        if (at(ps, ']')) {
            atom->members[size_t(']')] = true;
            ++ps.cur;
        }
        // Backslash has no special meaning in here, so "[\d]" holds a backslash and a 'd'.
        while (ps.cur < ps.end && *ps.cur != ']') {
            auto lo = static_cast<unsigned char>(ps.cur[0]);
            // A '-' just before the closing bracket is an ordinary member, as in "[a-]". A
            // reversed range such as "z-a" adds nothing. The loop variable is wider than a byte,
            // so a range ending at 255 still terminates.
            if (ps.cur + 2 < ps.end && ps.cur[1] == '-' && ps.cur[2] != ']') {
                auto hi = static_cast<unsigned char>(ps.cur[2]);
                for (unsigned b = lo; b <= hi; ++b) atom->members[b] = true;
                ps.cur += 3;
            } else {
                atom->members[lo] = true;
                ++ps.cur;
            }
        }
        if (ps.cur >= ps.end) {
            ps.err = "unclosed character class";
            return nullptr;
        }
        ++ps.cur;
    } else if (c == '\\') {
        ++ps.cur;
        // A lone backslash at the end of the pattern stands for itself.
        if (ps.cur >= ps.end) {
            atom = literal(ps, '\\');
        } else {
            char x = *ps.cur++;
            switch (x) {
            case 'd':
            case 'D':
                atom = make(CLASS);
                for (int b = '0'; b <= '9'; ++b) atom->members[b] = true;
                atom->negate = x == 'D';
                break;
            case 'w':
            case 'W':
                atom = make(CLASS);
                add_word(*atom);
                atom->negate = x == 'W';
                break;
            case 's':
            case 'S':
                atom = make(CLASS);
                // Space, tab, line feed, carriage return, form feed and vertical tab.
                for (int b : {32, 9, 10, 13, 12, 11}) atom->members[b] = true;
                atom->negate = x == 'S';
                break;
            case 'b':
            case 'B':
                atom = make(WORD_BOUNDARY);
                atom->not_boundary = x == 'B';
                break;
            // Any other escaped byte stands for itself, letters included.
            default: atom = literal(ps, static_cast<unsigned char>(x)); break;
            }
        }
    } else if (c == '.') {
        ++ps.cur;
        atom = make(ANY);
        atom->flags = ps.flags & RX_FLAG_DOTALL;
    } else {
        ++ps.cur;
        atom = literal(ps, static_cast<unsigned char>(c));
    }
    return apply_quant(ps, std::move(atom));
}

// Builds a left-leaning chain: "abc" becomes CONCAT(CONCAT(a, b), c), whose full match pays five
// steps, one per node.
inline Up parse_concat(Parser &ps) {
    Up tree;
    while (ps.cur < ps.end && *ps.cur != ')' && *ps.cur != '|') {
        Up item = parse_item(ps);
        if (!item) return nullptr;
        if (!tree) {
            tree = std::move(item);
        } else {
            Up c = make(CONCAT);
            c->left = std::move(tree);
            c->right = std::move(item);
            tree = std::move(c);
        }
    }
    // Null is reserved for a parse error, so an empty sequence needs a real node.
    return tree ? std::move(tree) : empty_node();
}

inline Up parse_alt(Parser &ps) {
    Up tree = parse_concat(ps);
    if (!tree) return nullptr;
    while (at(ps, '|')) {
        ++ps.cur;
        Up right = parse_concat(ps);
        if (!right) return nullptr;
        Up a = make(ALT);
        a->left = std::move(tree);
        a->right = std::move(right);
        tree = std::move(a);
    }
    return tree;
}

// The tree, or null with the message in *err.
inline Up parse(const char *pattern, std::string *err) {
    Parser ps;
    ps.cur = pattern;
    ps.end = pattern + std::strlen(pattern);
    // Skips the leading flags and records them in ps.flags, which the nodes copy from as they are
    // made.
    ps.cur += rx_parse_leading_flags(pattern, &ps.flags);
    Up root = parse_alt(ps);
    if (!root) {
        *err = ps.err.empty() ? "parse error" : ps.err;
        return nullptr;
    }
    // parse_alt() consumes each '|' it meets, so what can remain is an unmatched ')', as in "a)".
    if (ps.cur != ps.end) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "trailing junk at '%c'", *ps.cur);
        *err = msg;
        return nullptr;
    }
    err->clear();
    return root;
}

// ---- Evaluation -------------------------------------------------------------

struct State {
    // Shared by all start positions of one search; it is not refilled between attempts.
    int64_t steps_left = 0;
    // Counts the repeat iterations currently open, not the nodes.
    int32_t depth = 0;
    bool hit = false;
    rx_caps *caps = nullptr;
    // Numbers of the groups set so far, in order, so that undo() can go back to an earlier mark.
    unsigned char log[256] = {};
    int32_t logn = 0;
    const unsigned char *text = nullptr;
    size_t len = 0;
};

// Charges one step, or refuses. With one step left the call succeeds and leaves 0, and the next
// one sets `hit`. From then on each call is refused, even if depth has dropped again.
inline bool budget(State &st) {
    if (st.hit) return false;
    if (st.steps_left <= 0 || st.depth > 2048) {
        st.hit = true;
        return false;
    }
    --st.steps_left;
    return true;
}

// Clears the set flags logged since the mark; start and end keep their old values, so readers must
// check `set` first. A flag is cleared, not restored: with "(?:(a)b)*" on "abac" the failed second
// round leaves group 1 unset.
inline void undo(State &st, int32_t mark) {
    if (st.caps == nullptr) return;
    while (st.logn > mark) st.caps->set[st.log[--st.logn]] = 0;
}

inline bool word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Tries one node at pos and writes *end only on success. A node reports a single end and is not
// asked for another, so "a*a" fails on "aa": the repeat takes both bytes and does not give one
// back.
bool match(const Node *n, State &st, size_t pos, size_t *end);

// Runs the repeat from iteration k at position p, one recursive call per iteration. "a*" on "aa"
// costs 7 steps: one for the node, three calls here and three tries of the literal, the last of
// which fails.
inline bool quant(const Node *r, State &st, size_t p, size_t *end, int32_t k) {
    if (!budget(st)) return false;
    int32_t mark = st.logn;
    if (k < r->min) {
        // Reached when max is below min, as in "a{3,2}": the required count cannot be met.
        if (r->max != -1 && r->max <= k) return false;
        ++st.depth;
        size_t q;
        // A required iteration that consumes nothing counts as a failure, so "(a?){2}" does not
        // match "a".
        if (!match(r->child.get(), st, p, &q) || q == p) {
            --st.depth;
            undo(st, mark);
            return false;
        }
        if (quant(r, st, q, end, k + 1)) {
            --st.depth;
            return true;
        }
        --st.depth;
        undo(st, mark);
        return false;
    }
    // Stops as soon as the minimum is met. Nothing comes back to ask for more, so "a+?" on "aaa"
    // takes one 'a'.
    if (r->lazy) {
        *end = p;
        return true;
    }
    if (r->max != -1 && k == r->max) {
        *end = p;
        return true;
    }
    ++st.depth;
    size_t q;
    // An optional iteration must consume something, which keeps a loop over an empty match from
    // running forever; otherwise its captures are undone and the repeat ends at p.
    if (match(r->child.get(), st, p, &q) && q != p && quant(r, st, q, end, k + 1)) {
        --st.depth;
        return true;
    }
    --st.depth;
    undo(st, mark);
    *end = p;
    return true;
}

inline bool match(const Node *n, State &st, size_t pos, size_t *end) {
    if (n == nullptr) return false;
    if (!budget(st)) return false;
    const bool in = pos < st.len;
    // The 0 past the end is a filler; `in` tells it apart from a real byte.
    const unsigned char c = in ? st.text[pos] : 0;
    switch (n->kind) {
    case LITERAL:
        if (!in) return false;
        if ((n->flags & RX_FLAG_ICASE) ? lower(c) != lower(n->ch) : c != n->ch) return false;
        *end = pos + 1;
        return true;
    case ANY:
        if (!in || (!(n->flags & RX_FLAG_DOTALL) && c == '\n')) return false;
        *end = pos + 1;
        return true;
    case CLASS: {
        if (!in) return false;
        bool member = n->members[c];
        // The other case is looked up before negation is applied, so "[^a]" ignoring case refuses
        // 'A' as well.
        if (!member && (n->flags & RX_FLAG_ICASE)) {
            if (c >= 'a' && c <= 'z') member = n->members[c - 32];
            else if (c >= 'A' && c <= 'Z') member = n->members[c + 32];
        }
        if (member == n->negate) return false;
        *end = pos + 1;
        return true;
    }
    case CONCAT: {
        int32_t mark = st.logn;
        size_t m;
        if (!match(n->left.get(), st, pos, &m)) {
            // Drops captures that the left part made before the right part failed.
            undo(st, mark);
            return false;
        }
        if (!match(n->right.get(), st, m, end)) {
            undo(st, mark);
            return false;
        }
        return true;
    }
    case ALT: {
        int32_t mark = st.logn;
        // The first alternative that matches wins, even if a later one is longer: "a|ab" on "ab"
        // ends after the 'a'.
        if (match(n->left.get(), st, pos, end)) return true;
        undo(st, mark);
        if (match(n->right.get(), st, pos, end)) return true;
        undo(st, mark);
        return false;
    }
    case REPEAT: return quant(n, st, pos, end, 0);
    case ANCHOR: {
        bool ml = (n->flags & RX_FLAG_MULTILINE) != 0;
        // Without the multiline flag '$' holds just at the very end, not before a final newline.
        // The test for position 0 comes first, so text[pos - 1] is not read there.
        bool ok = n->anchor == 1 ? (pos == 0 || (ml && st.text[pos - 1] == '\n'))
                                 : (pos == st.len || (ml && c == '\n'));
        if (!ok) return false;
        *end = pos;
        return true;
    }
    case WORD_BOUNDARY: {
        // Both ends of the text count as non-word neighbours.
        bool before = pos > 0 && word(st.text[pos - 1]);
        bool after = in && word(c);
        if ((before != after) == n->not_boundary) return false;
        *end = pos;
        return true;
    }
    case GROUP: {
        int32_t mark = st.logn;
        size_t q;
        if (!match(n->child.get(), st, pos, &q)) {
            undo(st, mark);
            return false;
        }
        if (st.caps != nullptr) {
            // Recorded after the content has matched, so an inner group is logged before the one
            // around it.
            st.caps->start[n->group] = pos;
            st.caps->end[n->group] = q;
            st.caps->set[n->group] = 1;
            if (st.logn < 256) st.log[st.logn++] = static_cast<unsigned char>(n->group);
        }
        *end = q;
        return true;
    }
    default: return false;
    }
}

// The search driver: 1, 0 or -1 as the library's search; state as it ends.
inline int find(const char *pattern, const char *text, size_t len, size_t offset, size_t *out_start,
                size_t *out_end, rx_caps *caps, int64_t steps, State &st) {
    std::string err;
    Up root = parse(pattern, &err);
    // A bad pattern returns before the state or the capture slots are touched, and its message is
    // dropped; parse() gives the message.
    if (!root) return -1;
    st.steps_left = steps;
    st.depth = 0;
    st.hit = false;
    st.caps = caps;
    st.text = reinterpret_cast<const unsigned char *>(text);
    st.len = len;
    if (caps != nullptr) {
        std::memset(caps, 0, sizeof *caps);
        st.logn = 0;
    }
    auto attempt = [&](size_t p) {
        size_t e;
        if (match(root.get(), st, p, &e)) {
            *out_start = p;
            *out_end = e;
            return 1;
        }
        return st.hit ? -1 : 0;
    };
    // Looks at the raw first byte, so "^a|b" is also tried at position 0 alone and does not find
    // the 'b' in "xb". A pattern with leading flags takes the loop below instead.
    if (pattern[0] == '^') return offset != 0 ? 0 : attempt(0);
    if (offset > len) return 0;
    // Includes p == len, where patterns that match the empty string can still succeed.
    for (size_t p = offset; p <= len; ++p) {
        if (caps != nullptr) {
            // Each start begins with clean slots and an empty log, so nothing carries over from a
            // failed start.
            std::memset(caps, 0, sizeof *caps);
            st.logn = 0;
        }
        int rc = attempt(p);
        // An exhausted budget (-1) ends the search just as a match does.
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace model

#endif  // RX_TESTS_NFA_MODEL_H
