// Pattern inference: one anchored pattern that matches every example of a
// set, built by the first of four strategies that applies (the empty example,
// one repeated byte, a shared token shape, a common prefix and suffix around
// an alternation), returned compact and laid out for reading.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rx_common_internal.h"
#include "rx_test_hooks.h"

namespace {

// ---- Tokens ------------------------------------------------------------------

enum : int { TOK_DIGIT = 1, TOK_ALPHA = 2, TOK_SPACE = 3, TOK_OTHER = 4 };

struct tok {
    int kind;
    char byte;   // the byte of a TOK_OTHER token, 0 for runs
    int len;     // run length; 1 for TOK_OTHER
    char *text;  // owned copy of a run's bytes; null for TOK_OTHER
};

struct tokseq {
    tok *items;
    int count;
    int capacity;
};

void tokseq_release(tokseq *seq) {
    for (int i = 0; i < seq->count; ++i) std::free(seq->items[i].text);
    std::free(seq->items);
    *seq = tokseq{};
}

// One sequence per distinct example, all released together on every path.
struct TokSeqs {
    tokseq *seqs = nullptr;
    int k = 0;

    TokSeqs() = default;
    TokSeqs(const TokSeqs &) = delete;
    TokSeqs &operator=(const TokSeqs &) = delete;
    ~TokSeqs() {
        if (seqs == nullptr) return;
        for (int i = 0; i < k; ++i) tokseq_release(&seqs[i]);
        std::free(seqs);
    }
};

int token_kind(unsigned char b) {
    if (b >= '0' && b <= '9') return TOK_DIGIT;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_') return TOK_ALPHA;
    if ((b >= 9 && b <= 13) || b == ' ') return TOK_SPACE;
    return TOK_OTHER;
}

// Appends one token; on failure the sequence keeps its tokens (an array grown
// here stays grown) and gains none.
int tokseq_push(tokseq *seq, int kind, char byte, int len, const char *src) {
    if (seq->count == seq->capacity) {
        if (seq->capacity > INT_MAX / 2) return -1;
        int grown_cap = seq->capacity == 0 ? 16 : seq->capacity * 2;
        void *grown = std::realloc(seq->items, size_t(grown_cap) * sizeof(tok));
        if (grown == nullptr) return -1;
        seq->items = static_cast<tok *>(grown);
        seq->capacity = grown_cap;
    }
    char *text = nullptr;
    if (src != nullptr && len > 0) {
        text = rx::copy_bytes(src, size_t(len));
        if (text == nullptr) return -1;
    }
    seq->items[seq->count++] = tok{kind, byte, len, text};
    return 0;
}

// Digits, letters and white space form maximal runs; every other byte is a
// token of its own.
int tokenise(const char *s, tokseq *seq) {
    size_t i = 0;
    while (s[i] != '\0') {
        int kind = token_kind(static_cast<unsigned char>(s[i]));
        if (kind == TOK_OTHER) {
            if (tokseq_push(seq, TOK_OTHER, s[i], 1, nullptr) != 0) return -1;
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (s[end] != '\0' && token_kind(static_cast<unsigned char>(s[end])) == kind) ++end;
        if (end - i > size_t(INT_MAX)) return -1;  // beyond the supported lengths
        if (tokseq_push(seq, kind, 0, int(end - i), s + i) != 0) return -1;
        i = end;
    }
    return 0;
}

// Count, kinds and TOK_OTHER bytes; run lengths and texts do not count.
bool same_shape(const tokseq &a, const tokseq &b) {
    if (a.count != b.count) return false;
    for (int j = 0; j < a.count; ++j) {
        if (a.items[j].kind != b.items[j].kind) return false;
        if (a.items[j].kind == TOK_OTHER && a.items[j].byte != b.items[j].byte) return false;
    }
    return true;
}

// ---- Emission helpers ------------------------------------------------------------

int cmp_str(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Appends n bytes escaped so that they match only themselves.
int emit_literal(char **data, size_t *length, size_t *capacity, const char *bytes, size_t n) {
    char *escaped = nullptr;
    if (rx_escape_literal(bytes, n, &escaped, nullptr) != 0) return -1;
    rx::CText hold(escaped);
    return rx_buf_puts(data, length, capacity, escaped);
}

int emit_quant(char **data, size_t *length, size_t *capacity, const char *atom, int min, int max) {
    if (min == 1 && max == 1) return rx_buf_puts(data, length, capacity, atom);
    if (min == max) return rx_buf_printf(data, length, capacity, "%s{%d}", atom, min);
    return rx_buf_printf(data, length, capacity, "%s{%d,%d}", atom, min, max);
}

// ---- Strategies ----------------------------------------------------------------------

// Every example is non-empty and made only of the first example's first byte.
bool all_one_repeated_byte(const char *const *ex, int k) {
    char c = ex[0][0];
    if (c == '\0') return false;
    for (int i = 0; i < k; ++i) {
        if (ex[i][0] == '\0') return false;
        for (const char *q = ex[i]; *q != '\0'; ++q)
            if (*q != c) return false;
    }
    return true;
}

int emit_repeated_byte(const char *const *ex, int k, rx::TextBuf &out) {
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < k; ++i) {
        size_t n = std::strlen(ex[i]);
        lo = n < lo ? n : lo;
        hi = n > hi ? n : hi;
    }
    if (hi > size_t(INT_MAX)) return -1;  // beyond the supported lengths
    char *atom = nullptr;
    if (rx_escape_literal(ex[0], 1, &atom, nullptr) != 0) return -1;
    rx::CText hold(atom);
    if (out.putc('^') != 0) return -1;
    if (emit_quant(&out.data, &out.len, &out.cap, atom, int(lo), int(hi)) != 0) return -1;
    return out.putc('$');
}

// Run j is literal when it has the same bytes in every example; otherwise a
// class counted from its least to its greatest length.
int emit_run(const TokSeqs &all, int j, rx::TextBuf &out) {
    const tok &first = all.seqs[0].items[j];
    bool literal = true;
    int lo = first.len, hi = first.len;
    for (int i = 1; i < all.k; ++i) {
        const tok &t = all.seqs[i].items[j];
        lo = t.len < lo ? t.len : lo;
        hi = t.len > hi ? t.len : hi;
        if (t.len != first.len || std::memcmp(t.text, first.text, size_t(first.len)) != 0)
            literal = false;
    }
    if (literal) return emit_literal(&out.data, &out.len, &out.cap, first.text, size_t(first.len));
    const char *atom = first.kind == TOK_DIGIT ? "\\d" : first.kind == TOK_SPACE ? "\\s" : "[A-Za-z_]";
    return emit_quant(&out.data, &out.len, &out.cap, atom, lo, hi);
}

int emit_token_shape(const TokSeqs &all, rx::TextBuf &out) {
    if (out.putc('^') != 0) return -1;
    const tokseq &first = all.seqs[0];
    for (int j = 0; j < first.count; ++j) {
        const tok &t = first.items[j];
        int rc = t.kind == TOK_OTHER ? emit_literal(&out.data, &out.len, &out.cap, &t.byte, 1)
                                     : emit_run(all, j, out);
        if (rc != 0) return -1;
    }
    return out.putc('$');
}

// Number of trailing bytes shared by every example, at most m (the least
// length). Best effort: without its cursors it settles for no suffix.
size_t common_suffix(const char *const *ex, const size_t *lens, int k, size_t m) {
    if (m == 0) return 0;
    rx::CPtr<const unsigned char *> ends(
        static_cast<const unsigned char **>(std::malloc(size_t(k) * sizeof(const unsigned char *))));
    if (!ends) return 0;
    for (int i = 0; i < k; ++i) ends.get()[i] = reinterpret_cast<const unsigned char *>(ex[i]) + lens[i];
    for (size_t t = 1; t <= m; ++t) {
        unsigned char c = ends.get()[0][-static_cast<ptrdiff_t>(t)];
        for (int i = 1; i < k; ++i)
            if (ends.get()[i][-static_cast<ptrdiff_t>(t)] != c) return t - 1;
    }
    return m;
}

// Bytes shared by every example at its start; a shorter example's NUL differs.
size_t common_prefix(const char *const *ex, int k) {
    size_t p = 0;
    for (; ex[0][p] != '\0'; ++p)
        for (int i = 1; i < k; ++i)
            if (ex[i][p] != ex[0][p]) return p;
    return p;
}

// '^' prefix '(' middle '|' middle ... ')' suffix '$', over k >= 2 distinct
// examples in ascending order.
int emit_affix(const char *const *examples, int k, char **data, size_t *length, size_t *capacity) {
    rx::CPtr<size_t> lens(static_cast<size_t *>(std::malloc(size_t(k) * sizeof(size_t))));
    if (!lens) return -1;
    size_t m = SIZE_MAX;
    for (int i = 0; i < k; ++i) {
        lens.get()[i] = std::strlen(examples[i]);
        m = lens.get()[i] < m ? lens.get()[i] : m;
    }
    size_t p = common_prefix(examples, k);
    size_t s = common_suffix(examples, lens.get(), k, m);
    if (p + s > m) s = m - p;  // the prefix keeps its length; they never overlap

    if (rx_buf_putc(data, length, capacity, '^') != 0) return -1;
    if (p > 0 && emit_literal(data, length, capacity, examples[0], p) != 0) return -1;
    if (rx_buf_putc(data, length, capacity, '(') != 0) return -1;
    for (int i = 0; i < k; ++i) {
        if (i > 0 && rx_buf_putc(data, length, capacity, '|') != 0) return -1;
        size_t middle = lens.get()[i] - p - s;
        if (middle > 0 && emit_literal(data, length, capacity, examples[i] + p, middle) != 0) return -1;
    }
    if (rx_buf_putc(data, length, capacity, ')') != 0) return -1;
    if (s > 0 && emit_literal(data, length, capacity, examples[0] + lens.get()[0] - s, s) != 0)
        return -1;
    return rx_buf_putc(data, length, capacity, '$');
}

// Picks the first strategy that applies to the k distinct, sorted examples.
int build_pattern(const char *const *ex, int k, rx::TextBuf &out) {
    if (k == 1 && ex[0][0] == '\0') return out.puts("^$");
    if (all_one_repeated_byte(ex, k)) return emit_repeated_byte(ex, k, out);

    TokSeqs all;
    all.seqs = static_cast<tokseq *>(std::calloc(size_t(k), sizeof(tokseq)));
    if (all.seqs == nullptr) return -1;
    all.k = k;
    // The first example whose shape differs settles the choice, so the
    // examples after it need not be tokenised.
    bool shared = true;
    for (int i = 0; i < k && shared; ++i) {
        if (tokenise(ex[i], &all.seqs[i]) != 0) return -1;
        shared = same_shape(all.seqs[0], all.seqs[i]);
    }
    if (shared) return emit_token_shape(all, out);
    return emit_affix(ex, k, &out.data, &out.len, &out.cap);
}

// ---- Verbose layout --------------------------------------------------------------

// The start anchor on its own line, the body indented, each bar of a
// top-level group on its own line, the end anchor last. A backslash and the
// byte after it travel together, so an escaped '$', '|', '(' or ')' taken
// from an example never breaks the layout or the depth count.
int render_verbose(const char *pattern, char **data, size_t *length, size_t *capacity) {
    if (rx_buf_puts(data, length, capacity, "(?x)\n") != 0) return -1;
    size_t depth = 0;
    for (const char *q = pattern; *q != '\0'; ++q) {
        // Bytes that the layout leaves alone are copied a run at a time.
        size_t plain = std::strcspn(q, "\\()^$|");
        if (plain > 0) {
            if (rx::buf_append(data, length, capacity, q, plain) != 0) return -1;
            q += plain;
            if (*q == '\0') break;
        }
        int rc;
        switch (*q) {
        case '\\':
            rc = rx_buf_putc(data, length, capacity, '\\');
            if (rc == 0 && q[1] != '\0') rc = rx_buf_putc(data, length, capacity, *++q);
            break;
        case '(':
            ++depth;
            rc = rx_buf_putc(data, length, capacity, '(');
            break;
        case ')':
            if (depth > 0) --depth;
            rc = rx_buf_putc(data, length, capacity, ')');
            break;
        case '^': rc = rx_buf_puts(data, length, capacity, "^\n  "); break;
        case '$': rc = rx_buf_puts(data, length, capacity, depth == 0 ? "\n$" : "$"); break;
        case '|': rc = rx_buf_puts(data, length, capacity, depth <= 1 ? "\n  |\n  " : "|"); break;
        default: rc = 0; break;  // not reached: plain bytes went above
        }
        if (rc != 0) return -1;
    }
    return 0;
}

int out_of_memory() {
    rx_set_error("%s", rx::msg::kOutOfMemory);
    return -1;
}

}  // namespace

int rx::infer_verbose_layout(const char *pattern, char **out) {
    TextBuf layout;
    if (render_verbose(pattern, &layout.data, &layout.len, &layout.cap) != 0) return -1;
    *out = layout.release();
    return *out != nullptr ? 0 : -1;
}

extern "C" int rx_infer_pattern(const char *const *examples, int count, char **out_pattern,
                                char **out_verbose) {
    if (count < 1) {
        rx_set_error("no examples");
        return -1;
    }
    rx::TextBuf pattern;
    {
        // The working set: the pointers sorted, each distinct string once.
        rx::CPtr<const char *> set(
            static_cast<const char **>(std::malloc(size_t(count) * sizeof(const char *))));
        if (!set) return out_of_memory();
        std::memcpy(set.get(), examples, size_t(count) * sizeof(const char *));
        std::qsort(set.get(), size_t(count), sizeof(const char *), cmp_str);
        int k = 1;
        for (int i = 1; i < count; ++i)
            if (std::strcmp(set.get()[i], set.get()[k - 1]) != 0) set.get()[k++] = set.get()[i];
        if (build_pattern(set.get(), k, pattern) != 0) return out_of_memory();
    }
    rx::TextBuf layout;
    if (render_verbose(pattern.data, &layout.data, &layout.len, &layout.cap) != 0)
        return out_of_memory();
    // Both buffers hold text by now, so handing them on allocates nothing.
    *out_pattern = pattern.release();
    *out_verbose = layout.release();
    return 0;
}
