// rx_explain: the pattern as the library reads it, one JSON node per part
// of the backtracking parser's outline, with its span, its group numbers on
// both matchers, its bounds, its members and a short description; where the
// system engine reads a part otherwise, the warnings of rx_check about it
// stand in its "differs" list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tallowin_regex_internal.h"

namespace {

using rx::OutlineNode;

// Names one byte (b below 256) for display: tab, line feed and carriage return as backslash
// escapes, visible ASCII as itself, the space as a word because it would vanish inside a list, and
// the rest in hex, so 0x7f gives \x7f. The backslashes are plain text here; Writer::quoted escapes
// them again for JSON.
std::string shown_byte(unsigned b) {
    char buf[8];
    if (b == '\t') return "\\t";
    if (b == '\n') return "\\n";
    if (b == '\r') return "\\r";
    if (b >= 0x21 && b < 0x7f) return std::string(1, char(b));
    if (b == ' ') return "space";
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    return buf;
}

// The set is a bitmap of 256 bits, lowest bit first: '0' is byte 48, so it sits in members[6], bit
// 0. b must be below 256, as the index is not checked.
bool member(const OutlineNode &n, unsigned b) { return (n.members[b / 8] >> (b % 8)) & 1u; }

// The members as runs: "0-9, A-Z, _".
std::string members_text(const OutlineNode &n) {
    std::string out;
    // The loop header has no step: b moves by one over a non-member and past the whole run after a
    // member.
    for (unsigned b = 0; b < 256;) {
        if (!member(n, b)) {
            ++b;
            continue;
        }
        // e grows to the last byte of the run, inclusive; the bound of 256 is tested before member
        // reads the bitmap.
        unsigned e = b;
        while (e + 1 < 256 && member(n, e + 1)) ++e;
        if (!out.empty()) out += ", ";
        out += shown_byte(b);
        // A run of two is written as two entries, since a range would save nothing: a and b give
        // "a, b", while a to c give "a-c".
        if (e == b + 1) out += ", " + shown_byte(e);
        else if (e > b) out += "-" + shown_byte(e);
        b = e + 1;
    }
    return out;
}

// Takes the lowest member, which for a literal is its byte. An empty set also gives 0, so the
// result cannot tell that from a set holding byte 0.
unsigned only_byte(const OutlineNode &n) {
    for (unsigned b = 0; b < 256; ++b)
        if (member(n, b)) return b;
    return 0;
}

// The wording of a part in singular and plural, so that describe can fit it behind a count.
struct Noun {
    std::string one, many;
};

// Words a part as the operand of a repeat. Kinds without a noun of their own, such as a sequence
// or an alternation, fall to the default wording.
Noun noun(const rx::Outline &o, const OutlineNode &n) {
    switch (n.kind) {
    case OutlineNode::literal: {
        // A quoted literal reads the same in both numbers: "one or more 'a'".
        std::string q = "'" + shown_byte(only_byte(n)) + "'";
        return {q, q};
    }
    case OutlineNode::any:
        // Both matchers read bytes, not characters. Under (?s) the system
        // engine is given '[[:print:][:space:]]' (glibc has no dot that
        // takes a line feed), which in the C locale leaves out the other
        // control bytes and every byte from 0x80 up.
        if (n.flags & RX_FLAG_DOTALL)
            return {"any byte; on the system engine only printable ASCII or white space (no other control byte, "
                    "no byte from 0x80 up)",
                    "bytes (on the system engine only printable ASCII or white space)"};
        return {"any byte but a line feed", "bytes other than a line feed"};
    case OutlineNode::cls:
        // A class written as a shorthand gets its usual name instead of a list of its members; a
        // shorthand of 0 falls through to the list.
        switch (n.shorthand) {
        case 'd': return {"a digit", "digits"};
        case 'D': return {"a non-digit", "non-digits"};
        case 'w': return {"a word character", "word characters"};
        case 'W': return {"a non-word character", "non-word characters"};
        case 's': return {"a whitespace character", "whitespace characters"};
        case 'S': return {"a non-whitespace character", "non-whitespace characters"};
        default: break;
        }
        if (n.negate) return {"a character not in [" + members_text(n) + "]", "characters not in [" + members_text(n) + "]"};
        return {"a character in [" + members_text(n) + "]", "characters in [" + members_text(n) + "]"};
    case OutlineNode::group:
        if (n.capturing) return {"group " + std::to_string(n.nfa_group), "repeats of group " + std::to_string(n.nfa_group)};
        // A non-capturing group is transparent: (?:\d)+ reads "one or more digits". The child is
        // indexed unchecked, so such a group must have one.
        return noun(o, o.nodes[n.first_child]);
    default: return {"this part", "repeats of this part"};
    }
}

// Builds the sentence for one node alone. Only a repeat looks below itself, through noun; the
// other kinds leave their children to the nodes written for them.
std::string describe(const rx::Outline &o, const OutlineNode &n) {
    switch (n.kind) {
    case OutlineNode::empty: return "the empty string";
    case OutlineNode::literal:
    case OutlineNode::any:
    case OutlineNode::cls: return noun(o, n).one;
    // On an anchor the only flag is the multiline one, so non-zero means that it works per line.
    case OutlineNode::start_anchor: return n.flags ? "the start of a line" : "the start of the text";
    case OutlineNode::end_anchor: return n.flags ? "the end of a line" : "the end of the text";
    case OutlineNode::word_boundary: return "a word boundary";
    case OutlineNode::not_word_boundary: return "a position that is not a word boundary";
    case OutlineNode::concat: return "a sequence";
    case OutlineNode::alternation: return "one of the alternatives, the first that matches on the backtracking matcher";
    case OutlineNode::group: {
        if (!n.capturing)
            return "a non-capturing group" +
                   (n.engine_group ? " (the system engine numbers it " + std::to_string(n.engine_group) + ")" : std::string());
        std::string d = "capturing group " + std::to_string(n.nfa_group);
        // The second number appears only where the matchers disagree: nfa_group 1 with
        // engine_group 2 gives "capturing group 1 (group 2 on the system engine)".
        if (n.engine_group != n.nfa_group) d += " (group " + std::to_string(n.engine_group) + " on the system engine)";
        return d;
    }
    case OutlineNode::repeat: {
        const Noun w = noun(o, o.nodes[n.first_child]);
        std::string d;
        // The special bounds come before the general ones, and an unlimited max is ruled out
        // before min and max are compared, so -1 never reaches the text. Over digits, 2 and -1
        // give "2 or more digits", 3 and 3 "exactly 3 digits", 2 and 5 "between 2 and 5 digits".
        if (n.min == 0 && n.max == -1) d = "zero or more " + w.many;
        else if (n.min == 1 && n.max == -1) d = "one or more " + w.many;
        else if (n.min == 0 && n.max == 1) d = "optionally " + w.one;
        else if (n.max == -1) d = std::to_string(n.min) + " or more " + w.many;
        else if (n.min == n.max) d = "exactly " + std::to_string(n.min) + " " + (n.min == 1 ? w.one : w.many);
        else d = "between " + std::to_string(n.min) + " and " + std::to_string(n.max) + " " + w.many;
        if (n.lazy) d += ", as few as possible (the system engine takes as many as it can)";
        return d;
    }
    }
    return "";
}

// These strings are the "kind" values of the document, so changing one changes what callers of
// rx_explain read.
const char *kind_name(OutlineNode::Kind k) {
    switch (k) {
    case OutlineNode::empty: return "empty";
    case OutlineNode::literal: return "literal";
    case OutlineNode::any: return "any";
    case OutlineNode::cls: return "class";
    case OutlineNode::start_anchor: return "start";
    case OutlineNode::end_anchor: return "end";
    case OutlineNode::word_boundary: return "word-boundary";
    case OutlineNode::not_word_boundary: return "not-word-boundary";
    case OutlineNode::group: return "group";
    case OutlineNode::repeat: return "repeat";
    case OutlineNode::concat: return "concat";
    case OutlineNode::alternation: return "alternation";
    }
    return "";
}

// Appends JSON values to a string it only refers to, which must outlive it.
struct Writer {
    std::string &out;
    void quoted(const std::string &s) {
        rx::TextBuf b;
        // The quoting reports a lack of memory by code; it is turned into the exception that
        // string growth also throws, so pattern_query handles both alike.
        if (rx::json_quote_append(b, s.data(), s.size()) != 0) throw std::bad_alloc();
        out.append(b.data, b.len);
    }
    void num_or_null(long v, bool present) { out += present ? std::to_string(v) : std::string("null"); }
};

const char *explain_document(const char *pattern) {
    rx::Outline o;
    char msg[256] = "";
    size_t err_at = 0;
    const rx::Verdict verdict = rx::outline_read(pattern, &o, msg, sizeof msg, &err_at);
    if (verdict == rx::Verdict::out_of_memory) return rx::query_failed(false), nullptr;
    std::string out;
    Writer w{out};
    // A refused pattern is still an answer, not a failed query: the caller gets a document with
    // the parser's message and the offset of the error.
    if (verdict == rx::Verdict::refused) {
        out = "{\"ok\":false,\"message\":";
        w.quoted(msg);
        out += ",\"offset\":" + std::to_string(err_at) + "}";
        return rx_tls_put_json(out.data(), out.size());
    }
    rx::DialectWarning *raw = nullptr;
    size_t nw = 0;
    if (rx::dialect_warnings(pattern, &o, &raw, &nw) != 0) return rx::query_failed(false), nullptr;
    rx::CPtr<rx::DialectWarning> warnings(raw);

    // The nodes in the order they are written (parents first), and for
    // each warning the deepest node whose span holds the warned bytes.
    std::vector<int32_t> order, rank(o.count);
    // An explicit stack keeps the depth of the tree off the call stack.
    std::vector<int32_t> stack{o.root};
    while (!stack.empty()) {
        int32_t id = stack.back();
        stack.pop_back();
        // rank is the inverse of order: order[rank[id]] == id.
        rank[id] = int32_t(order.size());
        order.push_back(id);
        std::vector<int32_t> kids;
        for (int32_t c = o.nodes[id].first_child; c >= 0; c = o.nodes[c].next_sibling) kids.push_back(c);
        // Pushed last to first, so that the first child is popped next and siblings keep their
        // pattern order.
        for (size_t k = kids.size(); k-- > 0;) stack.push_back(kids[k]);
    }
    std::vector<std::pair<int32_t, size_t>> notes;  // (rank of the owner, warning)
    for (size_t k = 0; k < nw; ++k) {
        const size_t x = warnings.get()[k].offset, x_end = x + warnings.get()[k].length;
        // The last node in writing order that starts at or before x, then up
        // to the first that holds the whole warned span.
        size_t lo = 0, hi = order.size();
        // Finds how many nodes start at or before x, which relies on starts never falling in
        // writing order. With starts 0, 0, 1, 4 and x = 1, lo ends at 3 and the candidate is
        // order[2]. Among equal starts the last written is taken, which is the deepest on that
        // path.
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (o.nodes[order[mid]].start <= x) lo = mid + 1;
            else hi = mid;
        }
        // If no node starts by x the warning goes to the root, which is also where the climb
        // stops, whether or not its span holds the warning. A warning over bytes 1 to 3 found at a
        // node spanning 1 to 2 moves up to its parent.
        int32_t id = lo > 0 ? order[lo - 1] : o.root;
        while (id != o.root && !(o.nodes[id].start <= x && x_end <= o.nodes[id].end)) id = o.nodes[id].parent;
        notes.emplace_back(rank[id], k);
    }
    // Stability keeps the warnings of one node in pattern order; sorting by rank lets head consume
    // them in a single forward pass.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const std::pair<int32_t, size_t> &a, const std::pair<int32_t, size_t> &b) { return a.first < b.first; });

    out = "{\"ok\":true,\"flags\":\"";
    if (o.flags & RX_FLAG_ICASE) out += 'i';
    if (o.flags & RX_FLAG_MULTILINE) out += 'm';
    if (o.flags & RX_FLAG_DOTALL) out += 's';
    out += "\",\"tree\":";
    // Only ever moves forward, which works because head is called for the nodes in the same order
    // that gave them their ranks.
    size_t next_note = 0;
    // A node whose object is begun but not closed; child is -1 once all its children are written.
    struct Open {
        int32_t id;
        int32_t child;  // next child to write
        bool list;
    };
    std::vector<Open> open;
    // Writes a node up to the point where its children begin and pushes its frame. The closing
    // brackets are left to the loop below.
    auto head = [&](int32_t id) {
        const OutlineNode &n = o.nodes[id];
        out += "{\"kind\":\"";
        out += kind_name(n.kind);
        out += "\",\"start\":" + std::to_string(n.start) + ",\"end\":" + std::to_string(n.end) + ",\"description\":";
        w.quoted(describe(o, n));
        if (n.kind == OutlineNode::literal) {
            out += ",\"byte\":";
            out += std::to_string(only_byte(n));
        } else if (n.kind == OutlineNode::cls) {
            out += std::string(",\"negated\":") + (n.negate ? "true" : "false") + ",\"members\":";
            w.quoted(members_text(n));
        } else if (n.kind == OutlineNode::group) {
            out += std::string(",\"capturing\":") + (n.capturing ? "true" : "false") + ",\"engine_group\":";
            // Group number 0 means that the matcher gives the group no number, and is written as
            // null.
            w.num_or_null(n.engine_group, n.engine_group != 0);
            out += ",\"backtracking_group\":";
            w.num_or_null(n.nfa_group, n.nfa_group != 0);
        } else if (n.kind == OutlineNode::repeat) {
            out += ",\"min\":" + std::to_string(n.min) + ",\"max\":";
            // A max of -1, no limit, becomes null.
            w.num_or_null(n.max, n.max >= 0);
            out += std::string(",\"lazy\":") + (n.lazy ? "true" : "false");
        }
        out += ",\"differs\":[";
        bool first = true;
        // Takes the run of warnings owned by this node; a node without any still gets an empty
        // list.
        for (; next_note < notes.size() && notes[next_note].first == rank[id]; ++next_note) {
            if (!first) out += ',';
            first = false;
            w.quoted(warnings.get()[notes[next_note].second].message);
        }
        out += ']';
        const bool list = n.kind == OutlineNode::concat || n.kind == OutlineNode::alternation;
        // A sequence or alternation holds an array, a group or repeat a single object; a leaf gets
        // neither key.
        if (n.first_child >= 0) out += list ? ",\"items\":[" : ",\"child\":";
        open.push_back(Open{id, n.first_child, list});
    };
    head(o.root);
    // Each turn either closes the top node or starts its next child. For a sequence of two
    // literals: the sequence opens its array, the first literal opens and closes, a comma and the
    // second follow, then "]}" ends the sequence.
    while (!open.empty()) {
        Open &top = open.back();
        if (top.child < 0) {
            // Must mirror the test in head: the array bracket is closed only where one was opened.
            const bool had_children = o.nodes[top.id].first_child >= 0;
            out += had_children && top.list ? "]}" : "}";
            open.pop_back();
            continue;
        }
        const int32_t c = top.child;
        if (top.list && c != o.nodes[top.id].first_child) out += ',';
        top.child = o.nodes[c].next_sibling;
        head(c);  // may move `open`; top is not used after this
    }
    // Closes the outer object, which the loop leaves open after the root's own brace.
    out += '}';
    return rx_tls_put_json(out.data(), out.size());
}

}  // namespace

// pattern_query refuses a null pattern before the builder runs and reports memory exceptions
// thrown in it, so explain_document needs neither check and such an exception does not cross the C
// interface.
extern "C" const char *rx_explain(const char *pattern) { return rx::pattern_query(pattern, explain_document); }
