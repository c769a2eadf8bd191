// rx_check: both matchers' verdicts with the offset of the error, and the
// warnings about what the dialect means on each matcher.
//
// The warnings come from one list of rules (Rule, with their stable names in
// kRuleNames), each raised and worded at one place. Most are read from the tokens of the
// system engine's translator; those that need the pattern's structure (an
// anchor inside a repeat, a repeat that cannot give back) from the
// backtracking parser's outline, when it accepts the pattern.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "rx_match_posix_internal.h"
#include "tallowin_regex_internal.h"

namespace {

// A value doubles as an index into kRuleNames, so a new rule needs its name at the same position
// there; Warnings::add does the lookup unchecked.
enum Rule {
    kEscapeInBrackets,
    kPlainEscape,
    kNumberedNonCapturing,
    kUnreportedGroup,
    kBracketSymbol,
    kOpenInterval,
    kGnuAnchor,
    kAnchorInRepeat,
    kNoGiveBack,
    kLazyIgnored,
    kOutsideDialect,
};

// The stable names of the rules, in the order above.
const char *const kRuleNames[] = {
    "escape-in-brackets", "plain-escape", "numbered-non-capturing", "unreported-group", "bracket-symbol",
    "open-interval",      "gnu-anchor",   "anchor-in-repeat",       "no-give-back",     "lazy-ignored",
    "outside-dialect",
};

// Collects the warnings in the order they are raised; dialect_warnings sorts them by offset
// afterwards.
struct Warnings {
    std::vector<rx::DialectWarning> list;
    // The format attribute counts the implicit this as argument 1, which makes fmt the 5th and the
    // first variadic argument the 6th.
    void add(Rule rule, size_t offset, size_t length, const char *fmt, ...) __attribute__((format(printf, 5, 6)));
};

void Warnings::add(Rule rule, size_t offset, size_t length, const char *fmt, ...) {
    rx::DialectWarning w;
    w.offset = offset;
    w.length = length;
    // A pointer into the static table, not a copy, so it stays valid after the list is gone and
    // the record can be copied bytewise.
    w.rule = kRuleNames[rule];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than the fixed array is cut short but still ends in a null byte.
    std::vsnprintf(w.message, sizeof w.message, fmt, ap);
    va_end(ap);
    list.push_back(w);
}

// Plain ASCII ranges, independent of the locale; the terminating null byte is in neither, so scans
// that use these helpers stop at the end of the pattern.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What a C-style escape would have meant, for the message.
const char *meant_by(char letter) {
    switch (letter) {
    case 't': return "a tab";
    case 'n': return "a line feed";
    case 'r': return "a carriage return";
    case 'f': return "a form feed";
    case 'v': return "a vertical tab";
    case 'a': return "a bell";
    case 'e': return "an escape byte";
    case 'x':
    case 'u': return "a character code";
    // Null tells escape() that the letter has no such meaning, and it then words the warning
    // without the 'not ...' part.
    default: return nullptr;
    }
}

// One opening parenthesis of the pattern, capturing or not. Its index in the list plus one is the
// number the system engine gives the group, so each one must be pushed, in pattern order.
struct Paren {
    size_t at;
    bool capturing;
};

// The rules read from the translator's tokens.
struct LexRules {
    const char *pattern;
    // References to the caller's containers: the results outlive this visitor, and parens is read
    // by numbering_rules once the lexer is done.
    Warnings &out;
    std::vector<Paren> &parens;

    // A plain function for the lexer's callback; ctx must be the LexRules object handed to
    // dialect_lex.
    static void visit(void *ctx, const rx::DialectToken &t) { static_cast<LexRules *>(ctx)->token(t); }

    void token(const rx::DialectToken &t) {
        const char *p = pattern + t.at;
        switch (t.kind) {
        case rx::DialectToken::bracket_member:
            // A backslash right before ']' is passed over, since it has no following member to be
            // paired with. The test for the null byte keeps the message from printing the end of
            // the pattern as a character.
            if (p[0] == '\\' && p[1] != '\0' && p[1] != ']')
                out.add(kEscapeInBrackets, t.at, 2,
                        "inside brackets '\\%c' is a backslash and '%c': both matchers read brackets byte by byte",
                        p[1], p[1]);
            break;
        case rx::DialectToken::bracket_symbol:
            out.add(kBracketSymbol, t.at, t.len,
                    "'%.*s' is a class on the system engine; the backtracking matcher reads its bytes one by one",
                    int(t.len), p);
            break;
        case rx::DialectToken::escape: escape(t.at, p[1]); break;
        case rx::DialectToken::paren_open:
            // Pushed before the dialect test, so that a form such as '(?=' still takes its place
            // in the numbering.
            parens.push_back(Paren{t.at, t.capturing});
            outside_dialect(t.at);
            break;
        case rx::DialectToken::quantifier:
            // SIZE_MAX stands for a repeat without a lazy mark; otherwise the warning points at
            // the mark itself, not at the start of the repeat.
            if (t.lazy_at != SIZE_MAX)
                out.add(kLazyIgnored, t.lazy_at, 1,
                        "the system engine ignores the lazy mark: its repeat takes the longest match");
            break;
        case rx::DialectToken::byte:
            // With '{,5}' n starts at 2, stops at 3 on the '}', and the warning covers n + 1 = 4
            // bytes. '{,}' counts as well, with a length of 3. Without the closing brace nothing
            // is raised.
            if (p[0] == '{' && p[1] == ',') {
                size_t n = 2;
                while (p[n] >= '0' && p[n] <= '9') ++n;
                if (p[n] == '}')
                    out.add(kOpenInterval, t.at, n + 1,
                            "the system engine reads '%.*s' as a repeat from 0; the backtracking matcher as the "
                            "bytes themselves",
                            int(n + 1), p);
            }
            break;
        default: break;
        }
    }

    // Groups of other dialects that people write here: neither matcher
    // reads them, and their own messages would not say so.
    void outside_dialect(size_t at) {
        // Each byte is read only after the one before it matched something other than the null
        // byte, so a pattern that ends in '(?' is not read past its terminator.
        const char *p = pattern + at;
        if (p[1] != '?') return;
        const char *what = nullptr;
        // Covers '(?=', '(?<' and the like; the forms with one more fixed byte, such as '(?<=' and
        // '(?P<', raise it to 4. The name of a named group is never part of the length.
        size_t len = 3;
        if (p[2] == '=' || p[2] == '!') {
            what = p[2] == '=' ? "a lookahead" : "a negative lookahead";
        } else if (p[2] == '<' && (p[3] == '=' || p[3] == '!')) {
            what = p[3] == '=' ? "a lookbehind" : "a negative lookbehind";
            len = 4;
        } else if ((p[2] == '<' && is_letter(p[3])) || (p[2] == 'P' && p[3] == '<') || p[2] == '\'') {
            what = "a named group";
            len = p[2] == 'P' ? 4 : 3;
        }
        if (what)
            out.add(kOutsideDialect, at, len,
                    "'%.*s' (%s) is not part of this dialect: neither matcher reads it", int(len), p, what);
    }

    void escape(size_t at, char c) {
        switch (c) {
        // Left without a warning here; '\b' must return at this point, or it would be reported
        // below as a plain letter.
        case 'd': case 'D': case 'w': case 'W': case 's': case 'S': case 'b': case 'B': return;
        case '<':
        case '>':
        case '`':
        case '\'':
            out.add(kGnuAnchor, at, 2,
                    "'\\%c' is an anchor on the system engine; the backtracking matcher reads it as '%c'", c, c);
            return;
        default: break;
        }
        // Digits and punctuation after the backslash raise nothing.
        if (!is_letter(c)) return;
        size_t len = 2;
        if (c == 'x' || c == 'u') {
            const size_t most = c == 'x' ? 2 : 4;
            while (len - 2 < most && is_hex(pattern[at + len])) ++len;
        }
        if (const char *meant = meant_by(c))
            out.add(kPlainEscape, at, len, "'%.*s' matches the text '%.*s', not %s", int(len), pattern + at,
                    int(len - 1), pattern + at + 1, meant);
        else
            out.add(kPlainEscape, at, len, "'\\%c' matches the letter '%c'", c, c);
    }
};

// Group numbering: '(?:' before a capturing group, groups past the 16th.
void numbering_rules(const std::vector<Paren> &parens, Warnings &out) {
    // The next capturing group after each parenthesis, read from the end.
    std::vector<size_t> next_capturing(parens.size() + 1, SIZE_MAX);
    // The test comes before the decrement, so the unsigned index ends cleanly at 0 and an empty
    // list runs no iteration. The extra last element stays SIZE_MAX and lets both loops read k + 1
    // at the final parenthesis.
    for (size_t k = parens.size(); k-- > 0;)
        next_capturing[k] = parens[k].capturing ? k : next_capturing[k + 1];
    // The backtracking matcher's count, which leaves out '(?:'. For '(?:a)(b)' the second
    // parenthesis has k = 1: group 2 on the system engine, group 1 on the other.
    size_t captured = 0;
    for (size_t k = 0; k < parens.size(); ++k) {
        if (parens[k].capturing) {
            ++captured;
            // The two counts can part here: if one '(?:' precedes them, the 17th parenthesis is
            // the 16th capture, so the system engine drops it while the backtracking matcher still
            // reports it.
            if (k + 1 > 16)
                out.add(kUnreportedGroup, parens[k].at, 1,
                        "the system engine numbers this group %zu and reports only groups 1 to 16; the "
                        "backtracking matcher numbers it %zu%s",
                        k + 1, captured, captured > 16 ? " (not reported either)" : "");
            continue;
        }
        const size_t j = next_capturing[k + 1];
        // No capture follows this '(?:', so no group number is shifted by it.
        if (j == SIZE_MAX) continue;
        // Only '(?:' lie between k and j, so j is the next capture here.
        out.add(kNumberedNonCapturing, parens[k].at, 3,
                "the system engine numbers '(?:' too: the next capturing group is its group %zu (group %zu "
                "on the backtracking matcher)",
                j + 1, captured + 1);
    }
}

using rx::OutlineNode;

// A set of byte values, one bit each: byte b is bit b % 8 of bits[b / 8], the layout that
// leaf_bytes also reads from an outline node's members.
struct ByteSet {
    unsigned char bits[32] = {};
    void add(const ByteSet &o) {
        for (int i = 0; i < 32; ++i) bits[i] = static_cast<unsigned char>(bits[i] | o.bits[i]);
    }
    // True when the sets share at least one byte; an empty set meets nothing.
    bool meets(const ByteSet &o) const {
        for (int i = 0; i < 32; ++i)
            if (bits[i] & o.bits[i]) return true;
        return false;
    }
};

// The bytes a leaf matches, as the backtracking matcher decides them.
ByteSet leaf_bytes(const OutlineNode &n) {
    ByteSet s;
    for (unsigned b = 0; b < 256; ++b) {
        bool member = (n.members[b / 8] >> (b % 8)) & 1u;
        // For letters, flipping bit 0x20 switches the case, so a letter is a member if either case
        // is in the set. The range test keeps other bytes, such as '[' and '{', from being paired
        // that way.
        if (!member && (n.flags & RX_FLAG_ICASE) && n.kind != OutlineNode::any && ((b | 0x20) >= 'a' && (b | 0x20) <= 'z'))
            member = (n.members[(b ^ 0x20) / 8] >> ((b ^ 0x20) % 8)) & 1u;
        // Negation has to come after the case folding. For '[^a]' without regard to case, 'A'
        // first becomes a member through 'a' and is then excluded; the other order would let 'A'
        // in.
        if (n.kind == OutlineNode::cls && n.negate) member = !member;
        if (member) s.bits[b / 8] = static_cast<unsigned char>(s.bits[b / 8] | (1u << (b % 8)));
    }
    return s;
}

// A max of -1 means no upper limit. A repeat that runs at most once, such as '?', does not count.
bool repeats(const OutlineNode &n) { return n.kind == OutlineNode::repeat && (n.max == -1 || n.max > 1); }

// The rules read from the outline: anchors inside repeats and repeats that
// never give back. The nodes come children first, so one pass from the end
// sees every parent before its children, and one from the start the reverse.
void outline_rules(const rx::Outline &o, Warnings &out) {
    const size_t n = o.count;
    // For each node, the bytes a match of it can begin with, and whether it can match without
    // taking a byte. Both are filled from the children's entries, which are complete by then.
    std::vector<ByteSet> first(n);
    std::vector<unsigned char> nullable(n), under_repeat(n);
    for (size_t i = 0; i < n; ++i) {
        const OutlineNode &node = o.nodes[i];
        switch (node.kind) {
        case OutlineNode::literal:
        case OutlineNode::any:
        case OutlineNode::cls: first[i] = leaf_bytes(node); break;
        case OutlineNode::group: first[i] = first[node.first_child]; nullable[i] = nullable[node.first_child]; break;
        case OutlineNode::repeat:
            // With a max of 0 the child never runs, so the set stays empty; min is then 0 too and
            // the node is nullable.
            if (node.max != 0) first[i] = first[node.first_child];
            nullable[i] = node.min == 0 || nullable[node.first_child];
            break;
        case OutlineNode::concat: {
            // An empty sequence matches nothing, hence the start at 1. Children add their first
            // bytes as long as all those before them are nullable: 'a*b' gives the set a, b and is
            // not nullable, as b must take a byte.
            nullable[i] = 1;
            for (int32_t c = node.first_child; c >= 0; c = o.nodes[c].next_sibling) {
                if (nullable[i]) first[i].add(first[c]);
                nullable[i] = nullable[i] && nullable[c];
            }
            break;
        }
        case OutlineNode::alternation:
            for (int32_t c = node.first_child; c >= 0; c = o.nodes[c].next_sibling) {
                first[i].add(first[c]);
                nullable[i] = nullable[i] || nullable[c];
            }
            break;
        // Anchors and the other kinds without a case here take no byte, so they leave the set
        // empty and are transparent to what follows.
        default: nullable[i] = 1; break;
        }
    }
    // Runs from the end because a node inherits the mark from its parent. In '(\b\w)+' the mark
    // passes from the group through the sequence to '\b', however deep the nesting.
    for (size_t i = n; i-- > 0;) {
        const int32_t parent = o.nodes[i].parent;
        under_repeat[i] = parent >= 0 && (under_repeat[parent] || repeats(o.nodes[parent]));
    }
    // Bounds the walk for each repeat, so a long or deeply nested pattern does not make this pass
    // quadratic. Past the limit the bytes gathered so far are judged.
    constexpr int kMostSteps = 64;  // how far the bytes after a repeat are looked for
    for (size_t i = 0; i < n; ++i) {
        const OutlineNode &node = o.nodes[i];
        const bool anchor = node.kind == OutlineNode::start_anchor || node.kind == OutlineNode::end_anchor ||
                            node.kind == OutlineNode::word_boundary || node.kind == OutlineNode::not_word_boundary;
        if (anchor && under_repeat[i])
            out.add(kAnchorInRepeat, node.start, node.end - node.start,
                    "the system engine can answer an anchor inside a repeated group wrongly ('(\\b\\w)+' on "
                    "'one two' matches 'one')");
        // A lazy repeat is not greedy, and one with equal bounds, such as 'a{3}', has no choice of
        // count, so giving back does not arise for either.
        if (node.kind != OutlineNode::repeat || node.lazy || node.min == node.max) continue;
        // What can follow the repeat: its later siblings up to one that must
        // take a byte, then on past the end of its groups and alternatives.
        ByteSet after;
        int32_t at = int32_t(i);
        for (int steps = 0; at >= 0 && steps < kMostSteps; ++steps) {
            const int32_t sib = o.nodes[at].next_sibling;
            const int32_t parent = o.nodes[at].parent;
            // The parent's kind matters because siblings under an alternation are other choices
            // and do not follow this node.
            if (sib >= 0 && parent >= 0 && o.nodes[parent].kind == OutlineNode::concat) {
                after.add(first[sib]);
                // This item must take a byte, so nothing beyond it can come directly after the
                // repeat. In 'a*b?cd' the set becomes b, c and the walk stops at c.
                if (!nullable[sib]) break;
                at = sib;
                continue;
            }
            // The last item: what follows its parent follows it, unless the
            // parent repeats (the next iteration would follow, not judged).
            if (parent < 0 || o.nodes[parent].kind == OutlineNode::repeat) break;
            at = parent;
        }
        // One shared byte is enough. For '.*x' the repeat's set holds x and so does the set after
        // it, which raises the warning; for 'a*b' the sets a and b are disjoint and nothing is
        // raised.
        if (after.meets(first[node.first_child]))
            out.add(kNoGiveBack, node.start, node.end - node.start,
                    "the backtracking matcher never gives back what this repeat took, and what follows could "
                    "only match there ('.*x' never matches)");
    }
}

}  // namespace

// Returns 0 on success and -1 when memory runs out. With no warnings, *out stays null and *count
// 0; otherwise *out is one malloc block that the caller must free. A null outline skips the rules
// that need the structure.
int rx::dialect_warnings(const char *pattern, const Outline *outline, DialectWarning **out, size_t *count) {
    *out = nullptr;
    *count = 0;
    try {
        Warnings w;
        std::vector<Paren> parens;
        LexRules lex{pattern, w, parens};
        dialect_lex(pattern, &LexRules::visit, &lex);
        // Needs the complete list of parentheses, so it cannot run before dialect_lex has
        // returned.
        numbering_rules(parens, w);
        if (outline != nullptr && outline->root >= 0) outline_rules(*outline, w);
        // Stable, so warnings at the same offset keep the order they were raised in: token rules,
        // then numbering, then outline.
        std::stable_sort(w.list.begin(), w.list.end(),
                         [](const DialectWarning &a, const DialectWarning &b) { return a.offset < b.offset; });
        if (w.list.empty()) return 0;
        auto *block = static_cast<DialectWarning *>(std::malloc(w.list.size() * sizeof(DialectWarning)));
        if (block == nullptr) return -1;
        // A bytewise copy suffices because a record holds its message inline and its rule name
        // points to static storage.
        std::memcpy(static_cast<void *>(block), w.list.data(), w.list.size() * sizeof(DialectWarning));
        *out = block;
        *count = w.list.size();
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// ---- Where the system engine's refusal lies ----------------------------------------

namespace {

// Also serves as the upper bound of an open interval such as '{3,}' in the check below.
constexpr unsigned kDupMax = 0x7fff;  // the C library's RE_DUP_MAX

// Gathers the places where each kind of syntax error could lie, while the lexer walks the pattern.
// The engine's error code tells the kind but not the place, so engine_error_offset picks from
// these lists afterwards.
struct EngineSyntax {
    const char *pattern;
    std::vector<size_t> open_parens;
    size_t bracket_at = SIZE_MAX;  // an open bracket expression
    // Kept as lists, since with more than one candidate the error cannot be pinned to either; see
    // one().
    std::vector<size_t> brace_suspects, quantifier_suspects;
    rx::DialectToken::Kind prev = rx::DialectToken::paren_open;  // the start counts as after '('
    bool prev_is_caret = false;

    static void visit(void *ctx, const rx::DialectToken &t) { static_cast<EngineSyntax *>(ctx)->token(t); }

    void token(const rx::DialectToken &t) {
        const char *p = pattern + t.at;
        switch (t.kind) {
        case rx::DialectToken::paren_open: open_parens.push_back(t.at); break;
        case rx::DialectToken::paren_close:
            if (!open_parens.empty()) open_parens.pop_back();  // an unmatched ')' is an ordinary byte there
            break;
        case rx::DialectToken::bracket_open: bracket_at = t.at; break;
        case rx::DialectToken::bracket_close: bracket_at = SIZE_MAX; break;
        case rx::DialectToken::quantifier:
            // A repeat with nothing before it: at the start, after '(' or '|', or after '^'. In
            // 'a|*b' the '*' at offset 2 is a suspect; in 'a**' the second star is not, as the
            // previous token is a quantifier.
            if (prev == rx::DialectToken::paren_open || prev == rx::DialectToken::bar || prev_is_caret)
                quantifier_suspects.push_back(t.at);
            if (p[0] == '{') {
                const char *q = p + 1;
                // strtoul moves q past the digits, to ',' or '}'. '{2,1}' gives lo 2 and hi 1 and
                // is a suspect, '{3}' keeps hi equal to lo. A number too large for the type
                // saturates at ULONG_MAX and so still exceeds kDupMax.
                unsigned long lo = std::strtoul(q, const_cast<char **>(&q), 10), hi = lo;
                if (*q == ',') hi = q[1] >= '0' && q[1] <= '9' ? std::strtoul(q + 1, nullptr, 10) : kDupMax;
                if (lo > hi || lo > kDupMax || hi > kDupMax) brace_suspects.push_back(t.at);
            }
            break;
        case rx::DialectToken::byte:
            if (p[0] == '{') {
                size_t n = 1;
                if (p[1] == ',') {
                    n = 2;
                    while (p[n] >= '0' && p[n] <= '9') ++n;
                }
                // A brace the lexer took as an ordinary byte is a suspect, except in the form
                // '{,n}', which the system engine reads as a repeat from 0.
                if (!(p[1] == ',' && p[n] == '}')) brace_suspects.push_back(t.at);
            }
            break;
        default: break;
        }
        // Done after the switch, because the quantifier case needs the token before it. Bracket
        // contents are left out, so the '^' of '[^a]' cannot pass for an anchor; the closing
        // bracket becomes the previous token.
        if (t.kind != rx::DialectToken::bracket_member && t.kind != rx::DialectToken::bracket_symbol) {
            prev = t.kind;
            prev_is_caret = t.kind == rx::DialectToken::byte && p[0] == '^';
        }
    }
};

// Yields an offset when there is exactly one suspect. None or several give false, and the caller
// reports the place as unknown instead of guessing.
bool one(const std::vector<size_t> &v, size_t *offset) {
    if (v.size() != 1) return false;
    *offset = v[0];
    return true;
}

}  // namespace

// Returns 1 with *offset set, 0 when the place is unknown, and -1 when memory runs out. *offset is
// left untouched unless the result is 1.
int rx::engine_error_offset(const char *pattern, EngineSyntaxError error, size_t *offset) {
    if (error == EngineSyntaxError::none) return 0;
    EngineSyntax s;
    s.pattern = pattern;
    try {
        dialect_lex(pattern, &EngineSyntax::visit, &s);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    switch (error) {
        case EngineSyntaxError::unmatched_paren:
            // What remains after the closings were popped is unclosed, and the last entry is the
            // innermost: 'a(b(c' gives offset 3, '((a)' gives 0.
            if (s.open_parens.empty()) return 0;
            *offset = s.open_parens.back();
            return 1;
        case EngineSyntaxError::unmatched_bracket:
            // Still set at the end of the pattern means the last bracket expression was never
            // closed.
            if (s.bracket_at == SIZE_MAX) return 0;
            *offset = s.bracket_at;
            return 1;
        case EngineSyntaxError::bad_interval: return one(s.brace_suspects, offset);
        case EngineSyntaxError::nothing_to_repeat: return one(s.quantifier_suspects, offset);
        case EngineSyntaxError::none: break;
    }
    return 0;
}

// ---- The document ------------------------------------------------------------------------

namespace {

constexpr size_t kMessageSize = 256;

// Appends one matcher's part of the JSON object. The name is written unescaped and must need no
// quoting, while the message is quoted. The offset is formatted even when unknown, so it must be
// initialised; null is then printed in its place.
int verdict(rx::TextBuf &doc, const char *name, bool ok, const char *message, bool has_offset, size_t offset) {
    char num[32];
    std::snprintf(num, sizeof num, "%zu", offset);
    // The appends return nonzero on failure, so the chain stops at the first one that fails.
    if (doc.putc('"') || doc.puts(name) || doc.puts("\":{\"ok\":") || doc.puts(ok ? "true" : "false") ||
        doc.puts(",\"message\":") || rx::json_quote_append(doc, message, std::strlen(message)) ||
        doc.puts(",\"offset\":") || doc.puts(has_offset ? num : "null") || doc.putc('}'))
        return -1;
    return 0;
}

}  // namespace

// Appends the whole document to doc and returns 0, or the result of query_failed. A rejected
// pattern is an ordinary outcome, reported with valid false; failing to get memory or to append
// text is an error. After a failure doc may hold part of the document.
int rx::check_build(const char *pattern, TextBuf &doc) {
    char engine_msg[kMessageSize] = "", nfa_msg[kMessageSize] = "";
    rx::EnginePattern *compiled = nullptr;
    rx::EngineSyntaxError syntax = rx::EngineSyntaxError::none;
    const rx::Verdict engine =
        rx::engine_compile(pattern, &compiled, engine_msg, sizeof engine_msg, rx::EngineUse::check, &syntax);
    // Takes ownership before the first return, so every way out releases the compiled pattern,
    // which is needed here for its verdict alone.
    rx::EnginePatternPtr compiled_owner(compiled);
    if (engine == rx::Verdict::out_of_memory) return rx::query_failed(false);
    const bool engine_ok = engine == rx::Verdict::ok;
    size_t engine_at = 0, nfa_at = 0;
    const int located = engine_ok ? 0 : rx::engine_error_offset(pattern, syntax, &engine_at);
    if (located < 0) return rx::query_failed(false);
    // The engine's offset is worked out from suspects and may stay unknown; the backtracking
    // parser supplies its own, which is why the second verdict below passes !nfa_ok as has_offset.
    const bool engine_at_known = located == 1;
    rx::Outline outline;
    const rx::Verdict nfa = rx::outline_read(pattern, &outline, nfa_msg, sizeof nfa_msg, &nfa_at);
    if (nfa == rx::Verdict::out_of_memory) return rx::query_failed(false);
    const bool nfa_ok = nfa == rx::Verdict::ok;
    rx::DialectWarning *raw = nullptr;
    size_t n = 0;
    // The outline is withheld when its parser refused the pattern. The token rules still run, so a
    // pattern that neither matcher accepts can carry warnings that explain why.
    if (rx::dialect_warnings(pattern, nfa_ok ? &outline : nullptr, &raw, &n) != 0)
        return rx::query_failed(false);
    rx::CPtr<rx::DialectWarning> warnings(raw);
    bool bad = doc.puts("{\"valid\":") || doc.puts(engine_ok && nfa_ok ? "true," : "false,") ||
               verdict(doc, "engine", engine_ok, engine_msg, engine_at_known, engine_at) || doc.putc(',') ||
               verdict(doc, "backtracking", nfa_ok, nfa_msg, !nfa_ok, nfa_at) ||
               doc.puts(",\"warnings\":[");
    // The bad flag is tested first, so nothing more is appended after a failure.
    for (size_t k = 0; !bad && k < n; ++k) {
        const rx::DialectWarning &w = warnings.get()[k];
        char head[96];
        // This part needs no escaping: fixed text, two numbers and a name from kRuleNames. The
        // message can quote bytes of the pattern and therefore goes through json_quote_append.
        std::snprintf(head, sizeof head, "%s{\"offset\":%zu,\"length\":%zu,\"rule\":\"%s\",\"message\":", k ? "," : "",
                      w.offset, w.length, w.rule);
        bad = doc.puts(head) || rx::json_quote_append(doc, w.message, std::strlen(w.message)) || doc.putc('}');
    }
    if (bad || doc.puts("]}")) return rx::query_failed(false);
    return 0;
}

namespace {

// The text is handed over before the local buffer goes out of scope. Null means that check_build
// failed.
const char *check_document(const char *pattern) {
    rx::TextBuf doc;
    if (rx::check_build(pattern, doc) != 0) return nullptr;
    return rx_tls_put_json(doc.data, doc.len);
}

}  // namespace

extern "C" const char *rx_check(const char *pattern) { return rx::pattern_query(pattern, check_document); }
