// Backtracking matcher: a parser of the pattern dialect of its own, an
// evaluator under a step budget and a repeat-depth limit, and the search
// driver. This file (rx_match_win) and the functions it exports (rx_nfa_*)
// are the backtracking matcher: both names are fixed, and neither means
// more than that (nothing here simulates an NFA).
//
// Matching discipline: every node yields at most one end position and is
// never asked for another. An alternation commits to its first operand that
// matches, a greedy repeat keeps every iteration it took, a lazy repeat stops
// at its minimum, and a concatenation whose later part fails does not retry
// its earlier parts. The cost of an attempt is counted in steps (one per node
// entered), which makes the budget, and so the result -1, deterministic.
//
// Bounding the stack: a pattern may be megabytes long, so nothing here
// recurses along a concatenation or an alternation. Both are stored as flat
// lists, walked by loops; recursion follows group nesting only, which the
// parser caps at RX_MAX_GROUP_NESTING. Repeat iterations, bounded by the depth
// limit, run in a loop as well instead of one call per iteration.
//
// Bounding the memory: the parser counts the bytes of the tree as it builds
// it and refuses the pattern once they would pass RX_NFA_MAX_TREE_BYTES, so
// a check or a search holds at most that much, however long the pattern.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx_match_win_internal.h"
#include "rx_test_hooks.h"

namespace {

// ---- Syntax tree ----------------------------------------------------------

enum : uint8_t {
    RX_NODE_LITERAL = 1,
    RX_NODE_ANY = 2,
    RX_NODE_CLASS = 3,
    RX_NODE_CONCAT = 4,
    RX_NODE_ALT = 5,
    RX_NODE_REPEAT = 6,
    RX_NODE_ANCHOR = 7,
    RX_NODE_WORD_BOUNDARY = 8,
    RX_NODE_GROUP = 9,
};

enum : uint8_t { RX_ANCHOR_START = 1, RX_ANCHOR_END = 2 };

// Capture slots that the matchers report (1 to 16).
constexpr int32_t kMaxReportedGroup = rx::kReportedGroups;

// One node, zero-filled on allocation. Fields outside a node's kind stay 0.
//
// A concatenation or alternation of n >= 2 items is one node holding its
// items in a list, where a left-leaning chain of n - 1 binary nodes would
// otherwise stand: 'abc' is CONCAT[a, b, c], 'a|b|c' is ALT[a, b, c]. The
// evaluator charges the n - 1 steps that the chain's nodes would cost at the
// moment the chain would have entered them, so results and step counts are
// those of the binary chain.
//
// A class keeps its 256 member bits in 32 bytes allocated right behind its
// node, in the same block; the other kinds go without them, so a node takes
// 24 bytes and a tree of a megabyte of literals 32 MiB.
struct rx_node {
    uint8_t kind;
    uint8_t ch;            // LITERAL: the byte
    uint8_t flags;         // LITERAL, ANY, CLASS, ANCHOR: the one inline flag obeyed, or 0
    uint8_t negate;        // CLASS
    uint8_t lazy;          // REPEAT
    uint8_t not_boundary;  // WORD_BOUNDARY: 1 for \B
    uint8_t anchor;        // ANCHOR: RX_ANCHOR_START or RX_ANCHOR_END
    uint8_t group;         // GROUP: 1 to 16
    union {
        struct {
            rx_node *child;  // REPEAT, GROUP: the operand (owned)
            int32_t min;     // REPEAT: least iterations
            int32_t max;     // REPEAT: most iterations, -1 for no limit
        } rep;
        struct {
            rx_node **items;  // CONCAT, ALT: the operands in order (owned)
            size_t count;     // at least 2
        } list;
    } u;
};
constexpr size_t kClassMemberBytes = 32;
// The header states the tree's prices; keep them true.
static_assert(sizeof(rx_node) == 24, "update RX_NFA_MAX_TREE_BYTES's description");

// A class's member bits: bit (b % 8) of byte (b / 8) for byte value b.
unsigned char *class_members(rx_node *cls) { return reinterpret_cast<unsigned char *>(cls + 1); }
const unsigned char *class_members(const rx_node *cls) { return reinterpret_cast<const unsigned char *>(cls + 1); }

// What a node of this kind takes: a class carries its members behind it.
size_t node_bytes(uint8_t kind) { return sizeof(rx_node) + (kind == RX_NODE_CLASS ? kClassMemberBytes : 0); }

rx_node *new_node(uint8_t kind) {
    auto *n = static_cast<rx_node *>(std::calloc(1, node_bytes(kind)));
    if (n != nullptr) n->kind = kind;
    return n;
}

// Frees a node and everything below it. Lists are walked by a loop, so the
// recursion goes only as deep as the nesting of groups and repeats.
void node_free(rx_node *n) {
    if (n == nullptr) return;
    switch (n->kind) {
    case RX_NODE_CONCAT:
    case RX_NODE_ALT:
        for (size_t i = 0; i < n->u.list.count; ++i) node_free(n->u.list.items[i]);
        std::free(n->u.list.items);
        break;
    case RX_NODE_REPEAT:
    case RX_NODE_GROUP: node_free(n->u.rep.child); break;
    default: break;
    }
    std::free(n);
}

struct NodeFreeDeleter {
    void operator()(rx_node *n) const noexcept { node_free(n); }
};
using NodePtr = std::unique_ptr<rx_node, NodeFreeDeleter>;

// The bytes of one parse's tree, counted before each allocation against the
// limit; used never passes limit.
struct TreeBudget {
    size_t used;
    size_t limit;
    bool passed;  // an allocation was refused for the limit

    bool charge(size_t bytes) {
        if (bytes > limit - used) {
            passed = true;
            return false;
        }
        used += bytes;
        return true;
    }
};

// A node of a tree under construction, paid for from its budget.
rx_node *make_node(TreeBudget &budget, uint8_t kind) {
    return budget.charge(node_bytes(kind)) ? new_node(kind) : nullptr;
}

// A growing list of owned subtrees, the operands of one concatenation or
// alternation under construction. Whatever it still holds is freed with it.
// A single item, the usual case, needs no list: it is held alone until a
// second one arrives, so the budget counts only lists that the tree keeps.
class NodeList {
public:
    explicit NodeList(TreeBudget &budget) : budget_(budget) {}
    NodeList(const NodeList &) = delete;
    NodeList &operator=(const NodeList &) = delete;
    ~NodeList() {
        node_free(first_);
        for (size_t i = 0; i < count_ && items_ != nullptr; ++i) node_free(items_[i]);
        std::free(items_);
    }

    size_t count() const { return count_; }

    // Takes ownership of n (freeing it when the list cannot grow).
    bool push(rx_node *n) {
        if (count_ == 0) {
            first_ = n;
            count_ = 1;
            return true;
        }
        if (count_ >= cap_) {
            size_t want = cap_ == 0 ? 4 : cap_ * 2;
            if (want > SIZE_MAX / sizeof(rx_node *) ||
                !budget_.charge((want - cap_) * sizeof(rx_node *))) {
                node_free(n);
                return false;
            }
            auto *grown = static_cast<rx_node **>(std::realloc(items_, want * sizeof(rx_node *)));
            if (grown == nullptr) {
                node_free(n);
                return false;
            }
            if (items_ == nullptr) {  // the single item moves into the list
                grown[0] = first_;
                first_ = nullptr;
            }
            items_ = grown;
            cap_ = want;
        }
        items_[count_++] = n;
        return true;
    }

    // The only item, handed over.
    rx_node *take_single() {
        rx_node *n = first_;
        first_ = nullptr;
        count_ = 0;
        return n;
    }

    // A CONCAT or ALT node that takes over the items (two at least); null
    // (the list keeping them, to free) when the node cannot be allocated.
    rx_node *into_node(uint8_t kind) {
        rx_node *n = make_node(budget_, kind);
        if (n == nullptr) return nullptr;
        n->u.list.items = items_;
        n->u.list.count = count_;
        items_ = nullptr;
        count_ = cap_ = 0;
        return n;
    }

private:
    TreeBudget &budget_;
    rx_node *first_ = nullptr;  // the one item, before a list is needed
    rx_node **items_ = nullptr;
    size_t count_ = 0;
    size_t cap_ = 0;
};

// ---- Parser -----------------------------------------------------------------

struct rx_parser {
    const char *cur;      // next unread byte
    const char *pat_end;  // the pattern's terminating NUL
    char err[128];        // first syntax error; empty after an allocation failure
    const char *err_at;   // where that error lies (rx_check reports it)
    int32_t ngroups;      // capturing groups opened so far
    int flags;            // bits of the leading flag group
    int nesting;          // groups open around cur
    TreeBudget tree;      // what the tree built so far takes
};

rx_node *make_node(rx_parser *ps, uint8_t kind) { return make_node(ps->tree, kind); }

bool at(const rx_parser *ps, char c) { return ps->cur < ps->pat_end && *ps->cur == c; }

void set_member(rx_node *cls, unsigned b) {
    unsigned char *members = class_members(cls);
    members[b / 8] = static_cast<unsigned char>(members[b / 8] | (1u << (b % 8)));
}

void add_range(rx_node *cls, unsigned lo, unsigned hi) {
    for (unsigned b = lo; b <= hi; ++b) set_member(cls, b);
}

// Adds the word bytes: digits, letters of both cases and '_'.
void fill_word(rx_node *cls) {
    add_range(cls, '0', '9');
    add_range(cls, 'A', 'Z');
    add_range(cls, 'a', 'z');
    set_member(cls, '_');
}

// Matches the empty string everywhere: a repeat of a NUL literal taken 0 to
// 0 times, standing where a concatenation holds no item.
rx_node *empty_node(rx_parser *ps) {
    rx_node *lit = make_node(ps, RX_NODE_LITERAL);
    if (lit == nullptr) return nullptr;
    rx_node *rep = make_node(ps, RX_NODE_REPEAT);
    if (rep == nullptr) {
        node_free(lit);
        return nullptr;
    }
    rep->u.rep.child = lit;
    return rep;
}

rx_node *literal(rx_parser *ps, unsigned char c) {
    rx_node *n = make_node(ps, RX_NODE_LITERAL);
    if (n == nullptr) return nullptr;
    n->ch = c;
    n->flags = static_cast<uint8_t>(ps->flags & RX_FLAG_ICASE);
    return n;
}

rx_node *parse_alt(rx_parser *ps);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at *p. Counts beyond the 32-bit range stick at its
// maximum, which no repeat can reach under the depth limit anyway.
int32_t read_count(const char **p) {
    int32_t v = 0;
    for (; is_digit(**p); ++*p) {
        int32_t d = **p - '0';
        v = v > (INT32_MAX - d) / 10 ? INT32_MAX : v * 10 + d;
    }
    return v;
}

// Reads '{m}', '{m,}' or '{m,n}' at `brace`. False when the text has none of
// these forms; it then stands for literal bytes. The pattern is NUL-terminated,
// so reading up to the NUL never leaves it.
bool read_braces_at(const char *brace, int32_t *min, int32_t *max, const char **after) {
    const char *p = brace + 1;
    if (!is_digit(*p)) return false;
    *min = read_count(&p);
    if (*p == '}') {
        *max = *min;
    } else if (*p == ',') {
        ++p;
        *max = is_digit(*p) ? read_count(&p) : -1;
        if (*p != '}') return false;
    } else {
        return false;
    }
    *after = p + 1;
    return true;
}

// Wraps the atom just read in a repeat when a quantifier follows it. Owns the
// atom: on an allocation failure it is freed and null returned.
rx_node *apply_quant(rx_parser *ps, rx_node *atom) {
    if (ps->cur >= ps->pat_end) return atom;
    int32_t min = 0, max = -1;
    const char *after = ps->cur + 1;
    switch (*ps->cur) {
    case '*': break;
    case '+': min = 1; break;
    case '?': max = 1; break;
    case '{':
        if (!read_braces_at(ps->cur, &min, &max, &after)) return atom;
        break;
    default: return atom;
    }
    rx_node *rep = make_node(ps, RX_NODE_REPEAT);
    if (rep == nullptr) {
        node_free(atom);
        return nullptr;
    }
    rep->u.rep.child = atom;
    rep->u.rep.min = min;
    rep->u.rep.max = max;
    ps->cur = after;
    if (at(ps, '?')) {
        rep->lazy = 1;
        ++ps->cur;
    }
    return rep;
}

rx_node *parse_group(rx_parser *ps) {
    const char *open = ps->cur;
    ++ps->cur;  // '('
    bool capturing = true;
    if (ps->cur[0] == '?' && ps->cur[1] == ':') {
        capturing = false;
        ps->cur += 2;
    }
    if (ps->nesting >= RX_MAX_GROUP_NESTING) {
        // The system engine's limit and words, so that both matchers agree.
        std::snprintf(ps->err, sizeof ps->err, "%s", rx::msg::kNestedTooDeeply);
        ps->err_at = open;
        return nullptr;
    }
    int32_t number = capturing ? ++ps->ngroups : 0;
    ++ps->nesting;
    NodePtr content(parse_alt(ps));
    --ps->nesting;
    if (!content) return nullptr;
    if (!at(ps, ')')) {
        // The parenthesis left open, rather than the end where that shows.
        std::snprintf(ps->err, sizeof ps->err, "%s", rx::msg::kUnclosedGroup);
        ps->err_at = open;
        return nullptr;
    }
    ++ps->cur;
    // Non-capturing groups, and capturing ones past the 16th, record nothing.
    if (number < 1 || number > kMaxReportedGroup) return content.release();
    rx_node *g = make_node(ps, RX_NODE_GROUP);
    if (g == nullptr) return nullptr;
    g->group = static_cast<uint8_t>(number);
    g->u.rep.child = content.release();
    return g;
}

rx_node *parse_class(rx_parser *ps) {
    const char *open = ps->cur;
    ++ps->cur;  // '['
    NodePtr cls(make_node(ps, RX_NODE_CLASS));
    if (!cls) return nullptr;
    cls->flags = static_cast<uint8_t>(ps->flags & RX_FLAG_ICASE);
    if (at(ps, '^')) {
        cls->negate = 1;
        ++ps->cur;
    }
    if (at(ps, ']')) {  // a ']' first in the class is a member
        set_member(cls.get(), ']');
        ++ps->cur;
    }
    // Inside brackets every byte stands for itself, '\' included.
    while (ps->cur < ps->pat_end && *ps->cur != ']') {
        auto c = static_cast<unsigned char>(ps->cur[0]);
        if (ps->cur + 2 < ps->pat_end && ps->cur[1] == '-' && ps->cur[2] != ']') {
            add_range(cls.get(), c, static_cast<unsigned char>(ps->cur[2]));
            ps->cur += 3;
        } else {
            set_member(cls.get(), c);
            ++ps->cur;
        }
    }
    if (ps->cur >= ps->pat_end) {
        std::snprintf(ps->err, sizeof ps->err, "%s", rx::msg::kUnclosedClass);
        ps->err_at = open;
        return nullptr;
    }
    ++ps->cur;  // ']'
    return cls.release();
}

// A shorthand class: '\d', '\w' or '\s', negated for the upper-case letter.
rx_node *shorthand_class(rx_parser *ps, char letter) {
    rx_node *cls = make_node(ps, RX_NODE_CLASS);
    if (cls == nullptr) return nullptr;
    switch (letter) {
    case 'd':
    case 'D': add_range(cls, '0', '9'); break;
    case 'w':
    case 'W': fill_word(cls); break;
    default: {
        static const unsigned char kSpace[] = {32, 9, 10, 13, 12, 11};
        for (unsigned char b : kSpace) set_member(cls, b);
        break;
    }
    }
    cls->negate = letter >= 'A' && letter <= 'Z';
    return cls;
}

rx_node *parse_escape(rx_parser *ps) {
    ++ps->cur;  // '\'
    if (ps->cur >= ps->pat_end) return literal(ps, '\\');
    char x = *ps->cur++;
    switch (x) {
    case 'd':
    case 'D':
    case 'w':
    case 'W':
    case 's':
    case 'S': return shorthand_class(ps, x);
    case 'b':
    case 'B': {
        rx_node *n = make_node(ps, RX_NODE_WORD_BOUNDARY);
        if (n != nullptr) n->not_boundary = x == 'B';
        return n;
    }
    default: return literal(ps, static_cast<unsigned char>(x));
    }
}

rx_node *anchor(rx_parser *ps, uint8_t which) {
    rx_node *n = make_node(ps, RX_NODE_ANCHOR);
    if (n == nullptr) return nullptr;
    n->anchor = which;
    n->flags = static_cast<uint8_t>(ps->flags & RX_FLAG_MULTILINE);
    return n;
}

// One item of a concatenation, with its quantifier when it takes one.
rx_node *parse_item(rx_parser *ps) {
    char c = *ps->cur;
    rx_node *atom = nullptr;
    switch (c) {
    case '^':
    case '$': {
        ++ps->cur;  // anchors take no quantifier
        return anchor(ps, c == '^' ? RX_ANCHOR_START : RX_ANCHOR_END);
    }
    case '*':
    case '+':
    case '?':
        std::snprintf(ps->err, sizeof ps->err, rx::msg::kUnexpected, c);
        ps->err_at = ps->cur;
        return nullptr;
    case '(': atom = parse_group(ps); break;
    case '[': atom = parse_class(ps); break;
    case '\\': atom = parse_escape(ps); break;
    case '.':
        ++ps->cur;
        atom = make_node(ps, RX_NODE_ANY);
        if (atom != nullptr) atom->flags = static_cast<uint8_t>(ps->flags & RX_FLAG_DOTALL);
        break;
    default:
        ++ps->cur;
        atom = literal(ps, static_cast<unsigned char>(c));
        break;
    }
    if (atom == nullptr) return nullptr;
    return apply_quant(ps, atom);
}

// Items up to the end, a ')' or a '|' (not consumed).
rx_node *parse_concat(rx_parser *ps) {
    NodeList items(ps->tree);
    while (ps->cur < ps->pat_end && *ps->cur != ')' && *ps->cur != '|') {
        rx_node *item = parse_item(ps);
        if (item == nullptr || !items.push(item)) return nullptr;
    }
    if (items.count() == 0) return empty_node(ps);
    if (items.count() == 1) return items.take_single();
    return items.into_node(RX_NODE_CONCAT);
}

rx_node *parse_alt(rx_parser *ps) {
    rx_node *first = parse_concat(ps);
    if (first == nullptr || !at(ps, '|')) return first;
    NodeList alts(ps->tree);
    if (!alts.push(first)) return nullptr;
    while (at(ps, '|')) {
        ++ps->cur;
        rx_node *next = parse_concat(ps);
        if (next == nullptr || !alts.push(next)) return nullptr;
    }
    return alts.into_node(RX_NODE_ALT);
}

// The tree budget of this thread's parses: RX_NFA_MAX_TREE_BYTES unless a
// test lowered it.
thread_local size_t g_tree_limit_override = 0;

// A tree past the budget is refused as a whole, at the pattern's start.
void write_too_large(char *errbuf, size_t errbuf_size) {
    rx::write_message(errbuf, errbuf_size,
                      "pattern too large for the backtracking matcher (its syntax tree would need more than %d MiB)",
                      RX_NFA_MAX_TREE_BYTES / (1024 * 1024));
}

// Parses a whole pattern. Null on the first error, with its message in errbuf
// (when given a buffer of non-zero size) and, when err_at is given, where it
// lies (null after an allocation failure).
rx_node *parse_pattern(const char *pattern, char *errbuf, size_t errbuf_size,
                       const char **err_at = nullptr) {
    rx_parser ps;
    ps.tree.used = 0;
    ps.tree.limit = g_tree_limit_override != 0 ? g_tree_limit_override : size_t{RX_NFA_MAX_TREE_BYTES};
    ps.tree.passed = false;
    ps.err_at = nullptr;
    if (err_at != nullptr) *err_at = nullptr;
    ps.cur = pattern;
    ps.pat_end = pattern + std::strlen(pattern);
    ps.err[0] = '\0';
    ps.ngroups = 0;
    ps.flags = 0;
    ps.nesting = 0;
    ps.cur += rx_parse_leading_flags(pattern, &ps.flags);
    NodePtr root(parse_alt(&ps));
    if (!root && ps.tree.passed) {
        write_too_large(errbuf, errbuf_size);
        if (err_at != nullptr) *err_at = pattern;
        return nullptr;
    }
    if (!root) {
        rx::write_message(errbuf, errbuf_size, "%s", ps.err[0] != '\0' ? ps.err : rx::msg::kParseError);
        if (err_at != nullptr && ps.err[0] != '\0') *err_at = ps.err_at;
        return nullptr;
    }
    // Only an unmatched ')' stops the alternation before the end.
    if (ps.cur != ps.pat_end) {
        rx::write_message(errbuf, errbuf_size, rx::msg::kTrailingJunk, *ps.cur);
        if (err_at != nullptr) *err_at = ps.cur;
        return nullptr;
    }
    return root.release();
}

// ---- Evaluator --------------------------------------------------------------

constexpr int32_t kDepthLimit = RX_NFA_MAX_REPEAT_DEPTH;
constexpr int32_t kCapLogSize = 256;

// The matcher state of the calling thread: one search at a time per thread,
// none shared between threads. It is one thread_local record, reached once
// per search and handed down by reference: in a shared library every
// function that touches thread-local storage directly pays a TLS lookup
// call, which would cost more than the matching itself.
struct MatcherState {
    int64_t steps_left;               // steps still allowed in this search
    int32_t depth;                    // repeat iterations in progress
    int32_t budget_hit;               // steps or depth exhausted: everything fails
    rx_caps *caps;                    // capture target, or null
    unsigned char caplog[kCapLogSize];  // groups recorded, in order of recording
    int32_t caplog_n;
    uint32_t caps_dirty;              // groups written since caps was last cleared
};

thread_local MatcherState g_matcher;

// One search: the subject and the state it draws on.
struct Search {
    const unsigned char *text;
    size_t len;
    MatcherState &st;
};

// The price of entering one node.
inline bool budget_test(MatcherState &st) {
    if (st.budget_hit) return false;
    if (st.steps_left <= 0 || st.depth > kDepthLimit) {
        st.budget_hit = 1;
        return false;
    }
    --st.steps_left;
    return true;
}

// The price of entering n binary chain nodes one inside the other, with
// nothing happening in between: the same outcome as n budget tests in a row.
inline bool budget_test_chain(MatcherState &st, size_t n) {
    if (st.budget_hit) return false;
    if (st.steps_left <= 0 || st.depth > kDepthLimit) {  // the first test fails, taking nothing
        st.budget_hit = 1;
        return false;
    }
    if (static_cast<uint64_t>(st.steps_left) < n) {
        st.steps_left = 0;  // the tests that passed used up what was left
        st.budget_hit = 1;
        return false;
    }
    st.steps_left -= static_cast<int64_t>(n);
    return true;
}

// Drops the captures recorded since the mark (they read as unset again).
inline void undo_to(MatcherState &st, int32_t mark) {
    if (st.caps == nullptr) return;
    while (st.caplog_n > mark) {
        --st.caplog_n;
        st.caps->set[st.caplog[st.caplog_n]] = 0;
    }
}

// With a full log the capture is still written, but no undo can clear it.
inline void record_group(MatcherState &st, int32_t g, size_t start, size_t end) {
    if (st.caps == nullptr) return;
    st.caps->start[g] = start;
    st.caps->end[g] = end;
    st.caps->set[g] = 1;
    st.caps_dirty |= 1u << g;
    if (st.caplog_n < kCapLogSize) st.caplog[st.caplog_n++] = static_cast<unsigned char>(g);
}

bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool has_member(const rx_node *cls, unsigned char c) {
    return (class_members(cls)[c / 8] >> (c % 8)) & 1u;
}

bool class_matches(const rx_node *cls, unsigned char c) {
    bool member = has_member(cls, c);
    if (!member && (cls->flags & RX_FLAG_ICASE) && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
        member = has_member(cls, static_cast<unsigned char>(c ^ 0x20));
    return member != (cls->negate != 0);
}

// Zero-width and single-byte nodes; true on a match, with its width.
bool leaf_matches(const rx_node *n, const Search &s, size_t pos, size_t *width) {
    const bool in_text = pos < s.len;
    switch (n->kind) {
    case RX_NODE_LITERAL:
        *width = 1;
        if (!in_text) return false;
        if (n->flags & RX_FLAG_ICASE) return fold(s.text[pos]) == fold(n->ch);
        return s.text[pos] == n->ch;
    case RX_NODE_ANY:
        *width = 1;
        return in_text && ((n->flags & RX_FLAG_DOTALL) || s.text[pos] != '\n');
    case RX_NODE_CLASS:
        *width = 1;
        return in_text && class_matches(n, s.text[pos]);
    case RX_NODE_ANCHOR: {
        *width = 0;
        const bool multiline = (n->flags & RX_FLAG_MULTILINE) != 0;
        if (n->anchor == RX_ANCHOR_START) return pos == 0 || (multiline && s.text[pos - 1] == '\n');
        return !in_text || (multiline && s.text[pos] == '\n');
    }
    case RX_NODE_WORD_BOUNDARY: {
        *width = 0;
        bool before = pos > 0 && is_word_byte(s.text[pos - 1]);
        bool after = in_text && is_word_byte(s.text[pos]);
        return (before != after) != (n->not_boundary != 0);
    }
    default: return false;
    }
}

int match_quant(const rx_node *r, const Search &s, size_t pos, size_t *end);

// 1 when the node matches at pos, with the end of its one match in *end;
// 0 otherwise (end untouched). Fails leave the capture log as they found it.
int match_node(const rx_node *n, const Search &s, size_t pos, size_t *end) {
    if (n == nullptr) return 0;
    MatcherState &st = s.st;
    switch (n->kind) {
    case RX_NODE_CONCAT: {
        if (!budget_test_chain(st, n->u.list.count - 1)) return 0;
        const int32_t mark = st.caplog_n;
        size_t p = pos;
        for (size_t i = 0; i < n->u.list.count; ++i) {
            if (!match_node(n->u.list.items[i], s, p, &p)) {
                undo_to(st, mark);
                return 0;
            }
        }
        *end = p;
        return 1;
    }
    case RX_NODE_ALT: {
        if (!budget_test_chain(st, n->u.list.count - 1)) return 0;
        const int32_t mark = st.caplog_n;
        for (size_t i = 0; i < n->u.list.count; ++i) {
            if (match_node(n->u.list.items[i], s, pos, end)) return 1;
            undo_to(st, mark);
        }
        return 0;
    }
    case RX_NODE_REPEAT:
        if (!budget_test(st)) return 0;
        return match_quant(n, s, pos, end);
    case RX_NODE_GROUP: {
        if (!budget_test(st)) return 0;
        const int32_t mark = st.caplog_n;
        size_t q;
        if (!match_node(n->u.rep.child, s, pos, &q)) {
            undo_to(st, mark);
            return 0;
        }
        record_group(st, n->group, pos, q);
        *end = q;
        return 1;
    }
    default: {
        if (!budget_test(st)) return 0;
        size_t width;
        if (!leaf_matches(n, s, pos, &width)) return 0;
        *end = pos + width;
        return 1;
    }
    }
}

// A repeat from count 0. Each iteration k stands for one nested call with
// count k: it pays its own step, notes its own mark and holds one unit of
// depth while the iterations after it run. Only two levels are ever needed
// again when the iterations end: the last one (its start and mark) and, for
// a failure in the required part, the first mark. So the levels run in a
// loop, and a repeat takes the same stack however many iterations it makes.
int match_quant(const rx_node *r, const Search &s, size_t pos, size_t *end) {
    MatcherState &st = s.st;
    const rx_node *child = r->u.rep.child;
    const int32_t min = r->u.rep.min;
    const int32_t max = r->u.rep.max;
    const int32_t first_mark = st.caplog_n;
    int32_t k = 0;        // count of the level being entered
    size_t p = pos;       // where it starts
    size_t prev_p = pos;  // where level k - 1 started (k > 0)
    int32_t prev_mark = first_mark;

    for (;;) {
        if (budget_test(st)) {
            const int32_t mark = st.caplog_n;
            const bool required = k < min;
            if (!required && (r->lazy || (max != -1 && k == max))) {
                st.depth -= k;
                *end = p;
                return 1;
            }
            // A repeat whose max is below its min can never be satisfied.
            if (!(required && max != -1 && max <= k)) {
                ++st.depth;
                size_t q;
                if (match_node(child, s, p, &q) && q != p) {
                    prev_p = p;
                    prev_mark = mark;
                    p = q;
                    ++k;
                    continue;
                }
                // The iteration failed or did not advance: a greedy repeat
                // ends here with what the earlier ones took.
                --st.depth;
                undo_to(st, mark);
                if (!required) {
                    st.depth -= k;
                    *end = p;
                    return 1;
                }
            }
        }
        // Level k failed. Levels 0 to k - 1 are in progress; the one below
        // decides: a greedy level drops iteration k - 1's captures and ends
        // where that iteration started; a required level fails, and so does
        // every level below it (all required too).
        st.depth -= k;
        if (k > 0 && k - 1 >= min) {
            undo_to(st, prev_mark);
            *end = prev_p;
            return 1;
        }
        undo_to(st, first_mark);
        return 0;
    }
}

// ---- Search driver ------------------------------------------------------------

constexpr int64_t kStepsPerByte = RX_NFA_STEPS_PER_BYTE;
constexpr int64_t kBaseSteps = RX_NFA_BASE_STEPS;

int64_t budget_for(size_t text_len) {
    if (text_len > static_cast<uint64_t>((INT64_MAX - kBaseSteps) / kStepsPerByte)) return INT64_MAX;
    return kStepsPerByte * static_cast<int64_t>(text_len) + kBaseSteps;
}

// Clears the whole capture set and empties the log. Between attempts only
// the groups written since are zeroed: the same all-zero record, cheaper.
void reset_captures(MatcherState &st, bool whole) {
    if (st.caps == nullptr) return;
    if (whole) {
        std::memset(st.caps, 0, sizeof *st.caps);
    } else {
        for (uint32_t dirty = st.caps_dirty; dirty != 0; dirty &= dirty - 1) {
            int g = __builtin_ctz(dirty);
            st.caps->start[g] = 0;
            st.caps->end[g] = 0;
            st.caps->set[g] = 0;
        }
    }
    st.caps_dirty = 0;
    st.caplog_n = 0;
}

int attempt(const rx_node *root, const Search &s, size_t pos, size_t *out_start,
            size_t *out_end) {
    size_t end;
    if (!match_node(root, s, pos, &end)) return s.st.budget_hit ? -1 : 0;
    if (out_start != nullptr) *out_start = pos;
    if (out_end != nullptr) *out_end = end;
    return 1;
}

int search_tree(const rx_node *root, bool anchored, const Search &s, size_t offset,
                size_t *out_start, size_t *out_end) {
    if (anchored) return offset != 0 ? 0 : attempt(root, s, 0, out_start, out_end);
    if (offset > s.len) return 0;
    for (size_t p = offset;; ++p) {
        if (p != offset) reset_captures(s.st, false);
        int rc = attempt(root, s, p, out_start, out_end);
        if (rc != 0) return rc;
        if (p == s.len) return 0;
    }
}

// Parses, prepares this thread's matcher state, searches and frees. When the
// pattern parses, *steps_left (may be null) receives what the budget has left.
int nfa_find(const char *pattern, const char *text, size_t text_len, size_t offset,
             size_t *out_start, size_t *out_end, rx_caps *caps, int64_t budget,
             int64_t *steps_left = nullptr) {
    if (pattern == nullptr || (text == nullptr && text_len > 0)) return -1;
    NodePtr root(parse_pattern(pattern, nullptr, 0));
    if (!root) return -1;
    MatcherState &st = g_matcher;
    rx_caps *const saved_caps = st.caps;
    st.steps_left = budget;
    st.depth = 0;
    st.budget_hit = 0;
    st.caps = caps;
    reset_captures(st, true);
    // A leading '^' in the raw text limits the search to position 0.
    const bool anchored = pattern[0] == '^';
    const Search s{reinterpret_cast<const unsigned char *>(text), text_len, st};
    int rc = search_tree(root.get(), anchored, s, offset, out_start, out_end);
    st.caps = saved_caps;
    if (steps_left != nullptr) *steps_left = st.steps_left;
    return rc;
}

}  // namespace

// ---- Internal interface ---------------------------------------------------------

int rx::nfa_find_with_budget(const char *pattern, const char *text, size_t text_len,
                             size_t offset, size_t *out_start, size_t *out_end, rx_caps *caps,
                             int64_t budget) {
    return nfa_find(pattern, text, text_len, offset, out_start, out_end, caps, budget);
}

bool rx::nfa_read_braces(const char *brace, int32_t *min, int32_t *max, const char **after) {
    return read_braces_at(brace, min, max, after);
}

rx::Verdict rx::nfa_check_at(const char *pattern, char *errbuf, size_t errbuf_size, size_t *err_offset) {
    *err_offset = 0;
    const char *err_at = nullptr;
    rx_node *root = parse_pattern(pattern, errbuf, errbuf_size, &err_at);
    if (root != nullptr) {
        node_free(root);
        write_message(errbuf, errbuf_size, "%s", "");
        return Verdict::ok;
    }
    if (err_at == nullptr) return Verdict::out_of_memory;
    *err_offset = static_cast<size_t>(err_at - pattern);
    return Verdict::refused;
}

void rx::set_thread_tree_budget(size_t bytes) { g_tree_limit_override = bytes; }

rx::NfaThreadState rx::nfa_thread_state() {
    const MatcherState &st = g_matcher;
    return NfaThreadState{st.steps_left, st.depth, st.budget_hit, st.caplog_n};
}

// ---- Exported functions ------------------------------------------------------------

extern "C" int rx_nfa_compile_ok(const char *pattern, char *errbuf, size_t errbuf_size) {
    if (pattern == nullptr) {
        rx::write_message(errbuf, errbuf_size, "%s", rx::msg::kNullPattern);
        return -1;
    }
    rx_node *root = parse_pattern(pattern, errbuf, errbuf_size);
    if (root == nullptr) return -1;
    node_free(root);
    rx::write_message(errbuf, errbuf_size, "%s", "");
    return 0;
}

extern "C" int rx_nfa_find_caps(const char *pattern, const char *text, size_t text_len,
                                size_t offset, size_t *out_start, size_t *out_end,
                                rx_caps *caps) {
    return nfa_find(pattern, text, text_len, offset, out_start, out_end, caps,
                    budget_for(text_len));
}

extern "C" int rx_nfa_find_caps_budget(const char *pattern, const char *text, size_t text_len,
                                       size_t offset, size_t *out_start, size_t *out_end,
                                       rx_caps *caps, int64_t *budget) {
    if (budget == nullptr) return -1;
    const int64_t steps = *budget > 0 ? *budget : 0;
    return nfa_find(pattern, text, text_len, offset, out_start, out_end, caps, steps, budget);
}

extern "C" int rx_nfa_find(const char *pattern, const char *text, size_t text_len, size_t offset,
                           size_t *out_start, size_t *out_end) {
    return rx_nfa_find_caps(pattern, text, text_len, offset, out_start, out_end, nullptr);
}
