// System-engine matcher, translation: the dialect rewritten as POSIX
// extended text for the C library's regex engine, in one pass over the
// pattern, with the map from engine subexpressions to user group numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rx_match_posix_internal.h"

namespace {

// The map is indexed by the engine's own number, counted from 1, so a caller's array needs 65
// entries; entry 0 is not written here.
constexpr int kMaxEngineGroups = 64;  // group map entries 1..64
constexpr int kMaxUserGroup = rx::kReportedGroups;

// ---- Translation ----------------------------------------------------------------

struct Shorthand {
    char letter;
    const char *expansion;
};

// The C escapes in the '\s' rows put the real control bytes into the text. A POSIX bracket
// expression takes a backslash literally, so a two-character '\t' would not work there.
const Shorthand kShorthands[] = {
    {'d', "[0-9]"},          {'D', "[^0-9]"},
    {'w', "[A-Za-z0-9_]"},   {'W', "[^A-Za-z0-9_]"},
    {'s', "[ \t\n\r\f\v]"},  {'S', "[^ \t\n\r\f\v]"},
};

const char *shorthand_expansion(char letter) {
    for (const auto &s : kShorthands)
        if (s.letter == letter) return s.expansion;
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of a '{m}', '{m,}' or '{m,n}' form at p (digits required for m and,
// when present, n), or 0 when p begins none of them.
size_t brace_quantifier_length(const char *p) {
    if (p[0] != '{' || !is_digit(p[1])) return 0;
    size_t i = 1;
    while (is_digit(p[i])) ++i;
    if (p[i] == '}') return i + 1;
    if (p[i] != ',') return 0;
    ++i;
    while (is_digit(p[i])) ++i;
    // For '{2,5}' the closing brace is at index 4, giving 5; '{2,}' gives 4.
    return p[i] == '}' ? i + 1 : 0;
}

// Length of a '[:name:]', '[.x.]' or '[=x=]' at p inside a bracket
// expression (up to the first matching ':]', '.]' or '=]'), or 0 when p
// begins none of them or it is not closed (the engine then reports it).
size_t bracket_symbol_length(const char *p) {
    if (p[0] != '[' || (p[1] != ':' && p[1] != '.' && p[1] != '=')) return 0;
    const char delim = p[1];
    // Starting at p + 2 keeps the opening delimiter from serving as the closing one: '[:]' is not
    // a symbol, while '[:alpha:]' has its second ':' at index 7 and yields 9.
    for (const char *q = p + 2; *q != '\0'; ++q)
        if (q[0] == delim && q[1] == ']') return static_cast<size_t>(q + 2 - p);
    return 0;
}

// Records the group that the count-th opening parenthesis begins.
void map_group(int *group_map, int count, bool capturing) {
    if (group_map == nullptr || count > kMaxEngineGroups) return;
    group_map[count] = capturing && count <= kMaxUserGroup ? count : 0;
}

}  // namespace

// Returns 0, or -1 when the output text cannot be built. On -1 *out_text is untouched, but
// *out_flags and part of group_map may already be written.
int rx::expand_shorthands(const char *pattern, char **out_text, int *group_map, int *out_flags) {
    *out_flags = 0;
    // The flag prefix is skipped rather than copied, so its effect reaches the caller only through
    // *out_flags and the DOTALL choice below.
    const char *p = pattern + rx_parse_leading_flags(pattern, out_flags);
    const int flags = *out_flags;
    TextBuf out;
    bool in_bracket = false, first_position = false;
    int count = 0;
    while (*p != '\0') {
        int rc = 0;
        // This test comes first because inside brackets '\', '(', '.' and '*' are plain members
        // and must be copied unchanged.
        if (in_bracket) {
            // '[:name:]', '[.x.]' and '[=x=]' are members: their ']' does
            // not end the bracket expression.
            if (size_t n = bracket_symbol_length(p)) {
                rc = out.append(p, n);
                p += n;
                first_position = false;
                // The continue below bypasses the common check at the loop's end, so a failed
                // append has to be caught here.
                if (rc != 0) return -1;
                continue;
            }
            // A ']' directly after '[' or '[^' is a member, so '[]a]' ends at its second ']'. The
            // flag must be read before it is cleared.
            if (*p == ']' && !first_position) in_bracket = false;
            first_position = false;
            rc = out.putc(*p++);
        } else if (p[0] == '\\' && p[1] != '\0') {
            const char *expansion = shorthand_expansion(p[1]);
            // Any other escape is copied as a pair, which keeps the '(' of '\(' from being counted
            // as a group.
            rc = expansion ? out.puts(expansion) : out.append(p, 2);
            p += 2;
        } else if (p[0] == '.') {
            // The '\n' is a single byte, which makes the bracket text four bytes long.
            rc = (flags & RX_FLAG_DOTALL) ? out.puts("[[:print:][:space:]]") : out.append("[^\n]", 4);
            p += 1;
        } else if (p[0] == '[') {
            size_t n = p[1] == '^' ? 2 : 1;
            rc = out.append(p, n);
            p += n;
            in_bracket = first_position = true;
        } else if (p[0] == '(') {
            bool non_capturing = p[1] == '?' && p[2] == ':';
            map_group(group_map, ++count, !non_capturing);
            // POSIX extended syntax has no non-capturing group, so '(?:a)(b)' becomes '(a)(b)' and
            // b is the engine's second subexpression.
            rc = out.putc('(');
            p += non_capturing ? 3 : 1;
        } else if (p[0] == '*' || p[0] == '+' || p[0] == '?') {
            rc = out.putc(*p);
            p += p[1] == '?' ? 2 : 1;  // the lazy mark has no POSIX meaning
        } else if (size_t n = brace_quantifier_length(p)) {
            rc = out.append(p, n);
            p += n;
            if (*p == '?') ++p;
        } else {
            rc = out.putc(*p++);
        }
        if (rc != 0) return -1;
    }
    char *text = out.release();
    if (text == nullptr) return -1;
    *out_text = text;
    return 0;
}

// ---- The translator's tokens -------------------------------------------------------

void rx::dialect_lex(const char *pattern, void (*visit)(void *, const DialectToken &), void *ctx) {
    // The branches below must cut the pattern as expand_shorthands does, or the parentheses
    // reported here would stop lining up with the engine's subexpressions. Offsets count from the
    // pattern's start, flag prefix included.
    const char *p = pattern + rx_parse_leading_flags(pattern, nullptr);
    bool in_bracket = false, first_position = false;
    // The visitor runs before p moves, so the offset is the token's first byte. SIZE_MAX in
    // lazy_at means there is no lazy mark.
    auto emit = [&](DialectToken::Kind kind, size_t len, bool capturing = false, size_t lazy_at = SIZE_MAX) {
        visit(ctx, DialectToken{kind, capturing, size_t(p - pattern), len, lazy_at});
        p += len;
    };
    while (*p != '\0') {
        if (in_bracket) {
            if (size_t n = bracket_symbol_length(p)) {
                first_position = false;
                emit(DialectToken::bracket_symbol, n);
                continue;
            }
            if (*p == ']' && !first_position) {
                in_bracket = false;
                emit(DialectToken::bracket_close, 1);
            } else {
                emit(DialectToken::bracket_member, 1);
            }
            first_position = false;
        } else if (p[0] == '\\' && p[1] != '\0') {
            emit(DialectToken::escape, 2);
        } else if (p[0] == '.') {
            emit(DialectToken::dot, 1);
        } else if (p[0] == '[') {
            in_bracket = first_position = true;
            emit(DialectToken::bracket_open, p[1] == '^' ? 2 : 1);
        } else if (p[0] == '(') {
            const bool non_capturing = p[1] == '?' && p[2] == ':';
            emit(DialectToken::paren_open, non_capturing ? 3 : 1, !non_capturing);
        } else if (p[0] == ')') {
            emit(DialectToken::paren_close, 1);
        } else if (p[0] == '|') {
            emit(DialectToken::bar, 1);
        } else if (p[0] == '*' || p[0] == '+' || p[0] == '?') {
            const bool lazy = p[1] == '?';
            emit(DialectToken::quantifier, lazy ? 2 : 1, false, lazy ? size_t(p + 1 - pattern) : SIZE_MAX);
        } else if (size_t n = brace_quantifier_length(p)) {
            const bool lazy = p[n] == '?';
            // In 'a{2,3}?' the brace form starts at offset 1 and n is 5, so the token is 6 bytes
            // long and lazy_at is 6.
            emit(DialectToken::quantifier, lazy ? n + 1 : n, false, lazy ? size_t(p + n - pattern) : SIZE_MAX);
        } else {
            // '^', '$', a lone trailing backslash and a '{' that begins no quantifier also arrive
            // as plain bytes.
            emit(DialectToken::byte, 1);
        }
    }
}

// Lexes twice, first to size the arrays and then to fill them. '(a)(?:b)' gives offsets 0 and 3,
// capturing 1 and 0, count 2; entry i describes engine subexpression i + 1. On success the caller
// owns both malloc'ed arrays; on -1 the outputs stay null and 0.
int rx::engine_parens(const char *pattern, size_t **offsets, unsigned char **capturing, size_t *count) {
    *offsets = nullptr;
    *capturing = nullptr;
    *count = 0;
    struct Collect {
        size_t n = 0;
        size_t *at = nullptr;
        unsigned char *cap = nullptr;
    } c;
    // The visitor is a plain function pointer, so the lambdas capture nothing and reach their
    // state through ctx.
    auto counter = [](void *ctx, const DialectToken &t) {
        if (t.kind == DialectToken::paren_open) ++static_cast<Collect *>(ctx)->n;
    };
    dialect_lex(pattern, counter, &c);
    // Leaving early also avoids malloc(0), which may return null and would then pass for an
    // allocation failure.
    if (c.n == 0) return 0;
    CPtr<size_t> at(static_cast<size_t *>(std::malloc(c.n * sizeof(size_t))));
    CPtr<unsigned char> cap(static_cast<unsigned char *>(std::malloc(c.n)));
    if (!at || !cap) return -1;
    c.at = at.get();
    c.cap = cap.get();
    // From here n is the write index. The second pass sees the same tokens, so it ends at the
    // counted size and stays within the arrays.
    c.n = 0;
    auto filler = [](void *ctx, const DialectToken &t) {
        auto *k = static_cast<Collect *>(ctx);
        if (t.kind != DialectToken::paren_open) return;
        k->at[k->n] = t.at;
        k->cap[k->n] = t.capturing;
        ++k->n;
    };
    dialect_lex(pattern, filler, &c);
    *offsets = at.release();
    *capturing = cap.release();
    *count = c.n;
    return 0;
}
