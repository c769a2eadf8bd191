// Substitution with group references: the template read once into pieces,
// then every match replaced by its expansion, streamed into the document
// (or the result text) under the same result cap as rx_replace_preview.
#include <cstdio>
#include <cstring>
#include <new>

#include "tallowin_regex_internal.h"

namespace {

constexpr char kNullTemplate[] = "null template";

constexpr size_t kShownDigits = 20;  // digits of an unknown group's number quoted in its message

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pieces as they are read, in a block that grows by doubling.
struct Pieces {
    rx::TemplatePiece *items = nullptr;
    size_t count = 0, cap = 0;
    Pieces() = default;
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;
    ~Pieces() { std::free(items); }
    bool push(int group, size_t at, size_t n) {
        if (group < 0 && n == 0) return true;
        if (count == cap) {
            size_t want = cap == 0 ? 8 : cap * 2;
            auto *grown = static_cast<rx::TemplatePiece *>(std::realloc(items, want * sizeof *items));
            if (grown == nullptr) return false;
            items = grown;
            cap = want;
        }
        items[count++] = rx::TemplatePiece{group, at, n};
        return true;
    }
};

int template_error_unknown(const char *digits, size_t n, size_t at, size_t *err_at) {
    if (err_at != nullptr) *err_at = at;
    if (n > kShownDigits) rx_set_error("unknown group %.*s... at offset %zu", int(kShownDigits), digits, at);
    else rx_set_error("unknown group %.*s at offset %zu", int(n), digits, at);
    return -1;
}

// Decimal digits as a group number, large ones held at a value no group has.
int group_number(const char *digits, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v > 1000 ? 100000 : v * 10 + (digits[i] - '0');
    return v;
}

}  // namespace

int rx::template_read(const EnginePattern *pat, const char *text, TemplatePiece **out, size_t *count,
                      size_t *err_at) {
    *out = nullptr;
    *count = 0;
    auto known = [pat](int g) { return g == 0 || engine_reports_group(pat, g); };
    Pieces pieces;
    const size_t n = std::strlen(text);
    size_t literal_from = 0, i = 0;
    while (i < n) {
        if (text[i] != '$') {
            ++i;
            continue;
        }
        const size_t at = i;
        const char c = i + 1 < n ? text[i + 1] : '\0';
        int group = -1;
        size_t after = 0;
        if (c == '$') {
            // The first '$' ends the literal run, the second is skipped.
            if (!pieces.push(-1, literal_from, at + 1 - literal_from)) return query_failed(false), -2;
            literal_from = i = at + 2;
            continue;
        } else if (c == '&') {
            group = 0;
            after = at + 2;
        } else if (is_digit(c)) {
            size_t j = at + 1;
            while (j < n && is_digit(text[j])) ++j;
            group = group_number(text + at + 1, j - at - 1);
            if (!known(group)) return template_error_unknown(text + at + 1, j - at - 1, at, err_at);
            after = j;
        } else if (c == '{') {
            size_t j = at + 2;
            while (j < n && is_digit(text[j])) ++j;
            if (j == at + 2 || j >= n || text[j] != '}') {
                rx_set_error("malformed group reference at offset %zu", at);
                if (err_at != nullptr) *err_at = at;
                return -1;
            }
            group = group_number(text + at + 2, j - at - 2);
            if (!known(group)) return template_error_unknown(text + at + 2, j - at - 2, at, err_at);
            after = j + 1;
        } else {
            ++i;  // any other '$' is itself
            continue;
        }
        if (!pieces.push(-1, literal_from, at - literal_from) || !pieces.push(group, 0, 0))
            return query_failed(false), -2;
        literal_from = i = after;
    }
    if (!pieces.push(-1, literal_from, n - literal_from)) return query_failed(false), -2;
    *out = pieces.items;
    *count = pieces.count;
    pieces.items = nullptr;
    return 0;
}

namespace {

bool uses_groups(const rx::TemplatePiece *pieces, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (pieces[k].group > 0) return true;
    return false;
}

// Walks the matches, calling put(bytes, n) for the text between them and
// for the matched text in each expansion, and literal(k) for its k-th piece
// when that is literal. 0 with the number of matches, or -1 with the
// message set.
template <class PutBytes, class PutLiteral>
int substitute_walk(rx::QueryCursor &cursor, const char *text, size_t len, const rx::TemplatePiece *pieces,
                    size_t count, int *matches, PutBytes &&put, PutLiteral &&literal, rx::QueryEnd *why = nullptr) {
    rx_caps caps;
    auto expand = [&](size_t s, size_t e) {
        rx::Grow done = rx::Grow::ok;
        for (size_t k = 0; done == rx::Grow::ok && k < count; ++k) {
            const rx::TemplatePiece &p = pieces[k];
            if (p.group < 0) done = literal(k);
            else if (p.group == 0) done = put(text + s, e - s);
            else if (caps.set[p.group] && caps.end[p.group] >= caps.start[p.group])
                done = put(text + caps.start[p.group], size_t(caps.end[p.group] - caps.start[p.group]));
        }
        return done;
    };
    return rx::replace_walk(cursor, text, len, uses_groups(pieces, count) ? &caps : nullptr, matches, put, expand,
                            why);
}

// The template's literal pieces quoted once for the document, not again at
// every match. Each expansion holds every piece, so when the quoted pieces
// together pass the cap, any match makes the result too large: quoting
// stops there (at `fits`), and a later piece fails as too large when used.
struct QuotedLiterals {
    rx::TextBuf bytes;
    rx::CPtr<size_t> offset;  // piece k spans [offset[k], offset[k + 1]) of bytes
    size_t fits = 0;          // pieces quoted

    // 0, or -1 when memory runs out.
    int quote(const char *templ, const rx::TemplatePiece *pieces, size_t count, size_t limit) {
        offset.reset(static_cast<size_t *>(std::malloc((count + 1) * sizeof(size_t))));
        if (!offset) return -1;
        size_t *at = offset.get();
        at[0] = 0;
        for (fits = 0; fits < count; ++fits) {
            const rx::TemplatePiece &p = pieces[fits];
            const rx::Grow g = p.group < 0 ? rx::json_escape_within(bytes, limit, templ + p.at, p.n) : rx::Grow::ok;
            if (g == rx::Grow::no_memory) return -1;
            if (g == rx::Grow::too_large) break;
            at[fits + 1] = bytes.len;
        }
        return 0;
    }
    // Appends literal piece k to a document of at most `limit` bytes.
    rx::Grow put(rx::TextBuf &doc, size_t limit, size_t k) const {
        if (k >= fits) return rx::Grow::too_large;
        const size_t from = offset.get()[k];
        return rx::append_within(doc, limit, bytes.data + from, offset.get()[k + 1] - from);
    }
};

}  // namespace

rx::QueryEnd rx::substitute_build(const EnginePattern *pat, const char *pattern, const char *text, size_t len,
                                  const char *template_text, const QueryStop &stop, TextBuf &doc, size_t *err_at) {
    TemplatePiece *raw = nullptr;
    size_t count = 0;
    const int read = template_read(pat, template_text, &raw, &count, err_at);
    if (read != 0) return read == -2 ? QueryEnd::no_memory : QueryEnd::bad_template;
    CPtr<TemplatePiece> pieces(raw);
    const size_t limit = query_result_cap();
    if (result_document_open(doc, len) != 0) return query_failed(false), QueryEnd::no_memory;
    QueryCursor cursor(pat, pattern, text, len, stop);
    int n = 0;
    QuotedLiterals literals;
    if (literals.quote(template_text, pieces.get(), count, limit) != 0) return query_failed(false), QueryEnd::no_memory;
    QueryEnd why = QueryEnd::ok;
    int rc = substitute_walk(
        cursor, text, len, pieces.get(), count, &n,
        [&](const char *bytes, size_t k) { return json_escape_within(doc, limit, bytes, k); },
        [&](size_t k) { return literals.put(doc, limit, k); }, &why);
    if (rc != 0) return why;
    const Grow closed = result_document_finish(doc, limit, n);
    if (closed != Grow::ok) return grow_failed(closed), query_end_of(closed);
    return QueryEnd::ok;
}

const char *rx::substitute_document(const char *pattern, const char *text, size_t len, const char *template_text,
                                    const QueryStop &stop) {
    EnginePatternPtr pat = query_compile(pattern);
    if (!pat) return nullptr;
    if (rx::query_text_too_long(len)) return nullptr;
    DocumentBuf doc;
    if (substitute_build(pat.get(), pattern, text, len, template_text, stop, doc, nullptr) != QueryEnd::ok)
        return nullptr;
    return doc.store();
}

extern "C" const char *rx_substitute(const char *pattern, const char *text, const char *template_text) {
    return rx_substitute_opt(pattern, text, template_text, nullptr);
}

extern "C" const char *rx_substitute_opt(const char *pattern, const char *text, const char *template_text,
                                         const rx_options *options) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", rx::msg::kNullPattern), nullptr;
    if (text == nullptr) return rx_set_error("%s", rx::msg::kNullText), nullptr;
    if (template_text == nullptr) return rx_set_error("%s", kNullTemplate), nullptr;
    try {
        size_t len = 0;
        rx::CText copy;
        const char *bytes = rx::query_text(text, options, &len, &copy);
        if (bytes == nullptr) return rx::query_failed(false), nullptr;
        return rx::substitute_document(pattern, bytes, len, template_text, rx::query_stop_from(options));
    } catch (const std::bad_alloc &) {
        rx_set_error("%s", rx::msg::kOutOfMemory);
        return nullptr;
    }
}

extern "C" int rx_substitute_all(const char *pattern, const char *text, const char *template_text, char **result,
                                 int *count) {
    *result = nullptr;
    *count = 0;
    if (pattern == nullptr || text == nullptr || template_text == nullptr) {
        rx_set_error("%s", pattern == nullptr ? rx::msg::kNullPattern : text == nullptr ? rx::msg::kNullText : kNullTemplate);
        return -1;
    }
    const size_t len = std::strlen(text);
    if (rx::query_text_too_long(len)) return -1;
    rx::EnginePatternPtr pat = rx::query_compile(pattern);
    if (!pat) return -1;
    rx::TemplatePiece *raw = nullptr;
    size_t pieces_n = 0;
    if (rx::template_read(pat.get(), template_text, &raw, &pieces_n) != 0) return -1;
    rx::CPtr<rx::TemplatePiece> pieces(raw);
    const size_t limit = rx::query_result_cap();
    rx::TextBuf out;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::QueryStop{});
    int n = 0;
    const rx::TemplatePiece *p = pieces.get();
    int rc = substitute_walk(
        cursor, text, len, p, pieces_n, &n,
        [&](const char *bytes, size_t k) { return rx::append_within(out, limit, bytes, k); },
        [&](size_t k) { return rx::append_within(out, limit, template_text + p[k].at, p[k].n); });
    if (rc != 0) return -1;
    char *done = out.release();
    if (done == nullptr) return rx::query_failed(false);
    *result = done;
    *count = n;
    return 0;
}
