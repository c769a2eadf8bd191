// System-engine matcher: the dialect translated to POSIX extended syntax and
// run by the C library's regex engine.
//
// The C library's engine is fragile against patterns people type: deep group
// nesting and long chains of empty-matchable copies overflow the stack while
// it compiles, back-references recurse without bound while it searches, and
// counted repeats multiply into gigabytes. It runs inside the host's process,
// so before compiling we look at the translated text the way the engine will
// parse it and refuse what it cannot survive (check_engine_limits).
#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <regex.h>

#include "rx_internal.h"

namespace {

constexpr int kMaxEngineGroups = 64;  // group map entries 1..64
constexpr int kMaxUserGroup = 16;

// ---- Translation ----------------------------------------------------------------

struct Shorthand {
    char letter;
    const char *expansion;
};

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
    return p[i] == '}' ? i + 1 : 0;
}

// Records the group that the count-th opening parenthesis begins.
void map_group(int *group_map, int count, bool capturing) {
    if (group_map == nullptr || count > kMaxEngineGroups) return;
    group_map[count] = capturing && count <= kMaxUserGroup ? count : 0;
}

}  // namespace

int rx::expand_shorthands(const char *pattern, char **out_text, int *group_map, int *out_flags) {
    *out_flags = 0;
    const char *p = pattern + rx_parse_leading_flags(pattern, out_flags);
    const int flags = *out_flags;
    TextBuf out;
    bool in_bracket = false, first_position = false;
    int count = 0;
    while (*p != '\0') {
        int rc = 0;
        if (in_bracket) {
            if (*p == ']' && !first_position) in_bracket = false;
            first_position = false;
            rc = out.putc(*p++);
        } else if (p[0] == '\\' && p[1] != '\0') {
            const char *expansion = shorthand_expansion(p[1]);
            rc = expansion ? out.puts(expansion) : out.append(p, 2);
            p += 2;
        } else if (p[0] == '.') {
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

namespace {

// ---- Limits of the engine ----------------------------------------------------------

// Saturating arithmetic: estimates only need to know that a limit was passed.
constexpr uint64_t kSaturated = uint64_t{1} << 62;
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b > kSaturated ? kSaturated : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

// What the engine builds for one piece of the pattern.
struct Cost {
    uint64_t size = 0;   // nodes after the engine has copied out counted repeats
    uint64_t chain = 0;  // longest run of empty-matchable nodes (stack while compiling)
    bool nullable = false;
};

// The estimate of a counted repeat must stay below these for the engine to
// compile within the memory and the 256 KiB thread stack the library
// promises, and to search in time proportional to the text.
constexpr uint64_t kMaxEngineSize = 300000;
constexpr uint64_t kMaxEngineChain = 1000;

// Running totals of a sequence of items.
struct SeqTotals {
    uint64_t size = 0;
    uint64_t chain = 0;    // longest run seen so far
    uint64_t run = 0;      // current run of empty-matchable items
    bool nullable = true;  // every item so far can match the empty string
};

// One alternative of a group or of the whole pattern.
struct Branch {
    SeqTotals now;
    SeqTotals before_last;  // the totals before the last item, for a quantifier
    Cost last;
    bool has_item = false;
    bool last_was_quantifier = false;
};

struct Frame {
    Cost alternatives;  // finished alternatives: sizes add up, chains take the max
    bool any_nullable = false;
    Branch branch;
};

SeqTotals with_item(SeqTotals t, const Cost &c) {
    t.size = sat_add(t.size, c.size);
    t.run = c.nullable ? sat_add(t.run, c.size) : 0;
    uint64_t reach = c.nullable ? t.run : c.chain;
    if (reach > t.chain) t.chain = reach;
    if (c.chain > t.chain) t.chain = c.chain;
    t.nullable = t.nullable && c.nullable;
    return t;
}

void add_item(Branch &b, const Cost &c) {
    b.before_last = b.now;
    b.now = with_item(b.now, c);
    b.last = c;
    b.has_item = true;
    b.last_was_quantifier = false;
}

// Replaces the branch's last item by what the engine makes of a repeat:
// min copies, then (max - min) optional copies, or a star after min copies.
void apply_repeat(Branch &b, uint64_t min, uint64_t max, bool unbounded) {
    const Cost &item = b.last;
    uint64_t copies = unbounded ? min + 1 : (max > min ? max : min);
    if (copies == 0) copies = 1;
    Cost rep;
    rep.size = sat_add(sat_mul(item.size, copies), copies);
    rep.nullable = min == 0 || item.nullable;
    rep.chain = rep.nullable ? rep.size : sat_mul(item.chain, copies);
    b.now = with_item(b.before_last, rep);
    b.last = rep;
    b.last_was_quantifier = true;
}

Cost finish_group(Frame &f) {
    Cost c;
    c.size = sat_add(sat_add(f.alternatives.size, f.branch.now.size), 2);
    c.chain = f.alternatives.chain > f.branch.now.chain ? f.alternatives.chain : f.branch.now.chain;
    c.nullable = f.any_nullable || f.branch.now.nullable;
    if (c.nullable) c.chain = c.size > c.chain ? c.size : c.chain;
    return c;
}

void finish_alternative(Frame &f) {
    f.alternatives.size = sat_add(f.alternatives.size, f.branch.now.size);
    if (f.branch.now.chain > f.alternatives.chain) f.alternatives.chain = f.branch.now.chain;
    f.any_nullable = f.any_nullable || f.branch.now.nullable;
    f.branch = Branch();
}

// Skips a bracket expression as the engine reads it ('[' at p): a ']' first
// is a member, and '[:', '[.' and '[=' run to their closing ':]', '.]', '=]'.
const char *skip_bracket(const char *p) {
    ++p;
    if (*p == '^') ++p;
    if (*p == ']') ++p;
    while (*p != '\0' && *p != ']') {
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char *q = p + 2;
            while (*q != '\0' && !(q[0] == kind && q[1] == ']')) ++q;
            p = *q != '\0' ? q + 2 : q;
        } else {
            ++p;
        }
    }
    return *p == ']' ? p + 1 : p;
}

// Reads an interval as the engine does: '{' [m] [',' [n]] '}'. Returns the
// byte after it, or null when the text is not an interval (the engine then
// reports the error itself).
const char *read_interval(const char *p, uint64_t *min, uint64_t *max, bool *unbounded) {
    auto number = [](const char *&q, uint64_t *v) {
        bool any = false;
        *v = 0;
        for (; is_digit(*q); ++q, any = true) *v = *v > 1000000 ? *v : *v * 10 + uint64_t(*q - '0');
        return any;
    };
    const char *q = p + 1;
    bool has_min = number(q, min);
    if (*q == '}') {
        if (!has_min) return nullptr;
        *max = *min;
        *unbounded = false;
        return q + 1;
    }
    if (*q != ',') return nullptr;
    ++q;
    if (!has_min) *min = 0;
    *unbounded = !number(q, max);
    return *q == '}' ? q + 1 : nullptr;
}

const char *const kRefuseBackref = "back-references are not supported";
const char *const kRefuseDoubleQuantifier = "a quantifier may not follow another quantifier";
const char *const kRefuseNesting = "groups are nested too deeply (the limit is 250 levels)";
const char *const kRefuseCost = "repetition is too large for the system engine";

}  // namespace

const char *rx::check_engine_limits(const char *ere) {
    Frame frames[RX_MAX_GROUP_NESTING + 1];
    int depth = 0;
    frames[0] = Frame();
    const char *p = ere;
    while (*p != '\0') {
        Branch &b = frames[depth].branch;
        char c = *p;
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            uint64_t min = 0, max = 0;
            bool unbounded = false;
            const char *next = p + 1;
            if (c == '*') unbounded = true;
            else if (c == '+') min = 1, unbounded = true;
            else if (c == '?') max = 1;
            else if ((next = read_interval(p, &min, &max, &unbounded)) == nullptr) return nullptr;
            if (b.last_was_quantifier) return kRefuseDoubleQuantifier;
            if (b.has_item) apply_repeat(b, min, max, unbounded);
            p = next;
        } else if (c == '(') {
            if (depth == RX_MAX_GROUP_NESTING) return kRefuseNesting;
            frames[++depth] = Frame();
            ++p;
        } else if (c == ')' && depth > 0) {
            Cost group = finish_group(frames[depth]);
            add_item(frames[--depth].branch, group);
            ++p;
        } else if (c == '|') {
            finish_alternative(frames[depth]);
            ++p;
        } else if (c == '\\') {
            if (p[1] >= '1' && p[1] <= '9') return kRefuseBackref;
            Cost atom;
            atom.size = 1;
            atom.nullable = p[1] != '\0' && std::strchr("bB<>`'", p[1]) != nullptr;
            add_item(b, atom);
            p += p[1] != '\0' ? 2 : 1;
        } else {
            Cost atom;
            atom.size = 1;
            atom.nullable = c == '^' || c == '$';
            add_item(b, atom);
            p = c == '[' ? skip_bracket(p) : p + 1;
        }
        const SeqTotals &now = frames[depth].branch.now;
        if (now.size > kMaxEngineSize || now.chain > kMaxEngineChain) return kRefuseCost;
    }
    while (depth > 0) {  // unclosed groups: the engine will refuse them
        Cost group = finish_group(frames[depth]);
        add_item(frames[--depth].branch, group);
    }
    finish_alternative(frames[0]);
    const Cost &all = frames[0].alternatives;
    if (all.size > kMaxEngineSize || all.chain > kMaxEngineChain) return kRefuseCost;
    return nullptr;
}

namespace {

// ---- Byte semantics ------------------------------------------------------------------

// The engine's classes and case folding follow the thread's locale; the
// dialect is defined on bytes, so every compile and search runs under "C".
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

struct CLocaleScope {
    locale_t previous;
    explicit CLocaleScope(locale_t c) : previous(c ? uselocale(c) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (previous) uselocale(previous);
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;
};

void write_message(char *buf, size_t size, const char *msg) {
    if (buf == nullptr || size == 0) return;
    std::snprintf(buf, size, "%s", msg);
}

int compile_flags(int inline_flags) {
    int f = REG_EXTENDED;
    if (inline_flags & RX_FLAG_ICASE) f |= REG_ICASE;
    if (inline_flags & RX_FLAG_MULTILINE) f |= REG_NEWLINE;
    return f;
}

}  // namespace

struct rx::EnginePattern {
    regex_t re;
    int group_map[kMaxEngineGroups + 1];
    size_t nmatch;  // entries asked for when groups are wanted: re_nsub + 1, at most 65
};

int rx::engine_compile(const char *pattern, EnginePattern **out, char *errbuf, size_t errbuf_size) {
    if (pattern == nullptr) {
        write_message(errbuf, errbuf_size, "null pattern");
        return -1;
    }
    CPtr<EnginePattern> pat(static_cast<EnginePattern *>(std::calloc(1, sizeof(EnginePattern))));
    char *ere_raw = nullptr;
    int inline_flags = 0;
    if (!pat || rx::expand_shorthands(pattern, &ere_raw, pat->group_map, &inline_flags) != 0) {
        write_message(errbuf, errbuf_size, "out of memory");
        return -1;
    }
    CText ere(ere_raw);
    if (const char *why = rx::check_engine_limits(ere.get())) {
        write_message(errbuf, errbuf_size, why);
        return -1;
    }
    locale_t loc = c_locale();
    if (loc == static_cast<locale_t>(nullptr)) {
        write_message(errbuf, errbuf_size, "out of memory");
        return -1;
    }
    CLocaleScope in_c(loc);
    int rc = regcomp(&pat->re, ere.get(), compile_flags(inline_flags));
    if (rc != 0) {
        if (errbuf != nullptr && errbuf_size > 0) regerror(rc, &pat->re, errbuf, errbuf_size);
        return -1;
    }
    size_t entries = pat->re.re_nsub + 1;
    pat->nmatch = entries > kMaxEngineGroups + 1 ? kMaxEngineGroups + 1 : entries;
    write_message(errbuf, errbuf_size, "");
    *out = pat.release();
    return 0;
}

void rx::engine_free(EnginePattern *pat) {
    if (pat == nullptr) return;
    regfree(&pat->re);
    std::free(pat);
}

int rx::engine_search(const EnginePattern *pat, const char *text, size_t text_len, size_t pos,
                      size_t *out_start, size_t *out_end, rx_caps *caps) {
    if (caps != nullptr) rx::clear_caps(caps);
    if (pos > text_len) return 0;
    regmatch_t m[kMaxEngineGroups + 1];
    size_t nmatch = caps != nullptr ? pat->nmatch : 1;
    m[0].rm_so = static_cast<regoff_t>(pos);
    m[0].rm_eo = static_cast<regoff_t>(text_len);
    int rc;
    {
        CLocaleScope in_c(c_locale());
        rc = regexec(&pat->re, text, nmatch, m, REG_STARTEND);
    }
    if (rc == REG_NOMATCH) return 0;
    if (rc != 0) return -1;
    if (out_start != nullptr) *out_start = static_cast<size_t>(m[0].rm_so);
    if (out_end != nullptr) *out_end = static_cast<size_t>(m[0].rm_eo);
    if (caps != nullptr) {
        for (size_t k = 1; k < nmatch; ++k) {
            int g = pat->group_map[k];
            if (g < 1 || g > kMaxUserGroup || m[k].rm_so < 0) continue;
            caps->start[g] = static_cast<uint64_t>(m[k].rm_so);
            caps->end[g] = static_cast<uint64_t>(m[k].rm_eo);
            caps->set[g] = 1;
        }
    }
    return 1;
}

extern "C" int rx_engine_compile_ok(const char *pattern, char *errbuf, size_t errbuf_size) {
    rx::EnginePattern *pat = nullptr;
    if (rx::engine_compile(pattern, &pat, errbuf, errbuf_size) != 0) return -1;
    rx::engine_free(pat);
    return 0;
}

extern "C" int rx_engine_find_caps(const char *pattern, const char *text, size_t text_len,
                                   size_t offset, size_t *out_start, size_t *out_end,
                                   rx_caps *caps) {
    (void)text_len;  // the text is read up to its NUL, as documented
    if (caps != nullptr) std::memset(caps, 0, sizeof *caps);
    if (pattern == nullptr || text == nullptr) return -1;
    rx::EnginePattern *raw = nullptr;
    if (rx::engine_compile(pattern, &raw, nullptr, 0) != 0) return -1;
    rx::EnginePatternPtr pat(raw);
    size_t len = std::strlen(text);
    if (offset > len) return 0;
    // The byte at offset counts as the beginning of the text.
    size_t s = 0, e = 0;
    int rc = rx::engine_search(pat.get(), text + offset, len - offset, 0, &s, &e, caps);
    if (rc != 1) return rc;
    if (caps != nullptr) {
        for (int g = 1; g <= kMaxUserGroup; ++g) {
            if (!caps->set[g]) continue;
            caps->start[g] += offset;
            caps->end[g] += offset;
        }
    }
    if (out_start != nullptr) *out_start = s + offset;
    if (out_end != nullptr) *out_end = e + offset;
    return 1;
}

extern "C" const char *rx_engine_last_error(void) { return "match engine error"; }
