// The system engine's text of a pattern for hosts: the POSIX extended text
// that the translation writes and the regcomp flags it is compiled with, so
// that a host can show or export what the system engine is given without a
// translation of its own.
//
// The line form (RX_ERE_LINES) is for tools that read one line at a time
// (grep, sed): no line holds a line feed, and there a raw line feed in the
// pattern would end it. The dialect's dot is a bracket expression only
// because the engine's '.' also takes a line feed: the line form writes
// '.'. The classes of '\s' and '\S' hold a raw line feed: the line form
// leaves it out. The translation writes each token on its own and carries
// nothing across a dot or an escape but its position (both stand outside
// brackets, and only the first byte of a pattern can begin a flag group),
// so the line form is the translation of the pieces between those tokens,
// joined by the tokens' own line texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx_match_posix_internal.h"
#include "tallowin_regex_internal.h"

namespace {

constexpr unsigned kKnownOptions = RX_ERE_LINES;

using rx::error_fail;
using rx::error_succeed;

// The tokens that the line form writes in its own way, as the translation
// reads them: each dot, and each escape (a shorthand's class there keeps no
// line feed; any other escape is as the translation writes it).
struct LineToken {
    size_t at, len;
    bool dot;
};

struct LineTokens {
    LineToken *at = nullptr;
    size_t n = 0;
};

bool is_line_token(const rx::DialectToken &t) {
    return t.kind == rx::DialectToken::dot || t.kind == rx::DialectToken::escape;
}

int line_tokens(const char *pattern, rx::CPtr<LineToken> *out, size_t *count) {
    LineTokens c;
    auto counter = [](void *ctx, const rx::DialectToken &t) {
        if (is_line_token(t)) ++static_cast<LineTokens *>(ctx)->n;
    };
    rx::dialect_lex(pattern, counter, &c);
    *count = c.n;
    if (c.n == 0) return 0;
    out->reset(static_cast<LineToken *>(std::malloc(c.n * sizeof(LineToken))));
    if (!*out) return -1;
    c.at = out->get();
    c.n = 0;
    auto filler = [](void *ctx, const rx::DialectToken &t) {
        auto *k = static_cast<LineTokens *>(ctx);
        if (is_line_token(t)) k->at[k->n++] = LineToken{t.at, t.len, t.kind == rx::DialectToken::dot};
    };
    rx::dialect_lex(pattern, filler, &c);
    return 0;
}

// Appends the translation of pattern[from, to), a piece that does not begin
// the pattern. A plain byte stands in front of it, so that a '(?' there is
// read as it is read mid-pattern, and its copy is left out again. With
// class_without_line_feed, a translation that is a bracket expression (a
// shorthand's class) is appended without its line feed.
int append_piece(rx::TextBuf *out, const char *pattern, size_t from, size_t to, bool class_without_line_feed) {
    const size_t n = to - from;
    rx::CText piece(static_cast<char *>(std::malloc(n + 2)));
    if (!piece) return -1;
    piece.get()[0] = 'x';
    std::memcpy(piece.get() + 1, pattern + from, n);
    piece.get()[n + 1] = '\0';
    char *text = nullptr;
    int flags = 0;
    if (rx::expand_shorthands(piece.get(), &text, nullptr, &flags) != 0) return -1;
    rx::CText translated(text);
    const char *t = translated.get() + 1;
    if (!class_without_line_feed || t[0] != '[') return out->puts(t);
    for (; *t != '\0'; ++t)
        if (*t != '\n' && out->putc(*t) != 0) return -1;
    return 0;
}

// The line form: the translation with every dot written as '.', and the
// shorthands' classes without the line feed, which no line holds.
char *line_translation(const char *pattern, char *whole) {
    rx::CText owned(whole);
    rx::CPtr<LineToken> tokens;
    size_t n = 0;
    if (line_tokens(pattern, &tokens, &n) != 0) return nullptr;
    if (n == 0) return owned.release();
    const LineToken *tok = tokens.get();
    rx::TextBuf out;
    // The first piece carries the leading flag group: its translation is
    // the whole translation up to the first token's.
    char *head = nullptr;
    int flags = 0;
    {
        rx::CText first(rx::copy_bytes(pattern, tok[0].at));
        if (!first || rx::expand_shorthands(first.get(), &head, nullptr, &flags) != 0) return nullptr;
    }
    rx::CText head_text(head);
    if (out.puts(head_text.get()) != 0) return nullptr;
    const size_t len = std::strlen(pattern);
    for (size_t k = 0; k < n; ++k) {
        const size_t end = tok[k].at + tok[k].len, next = k + 1 < n ? tok[k + 1].at : len;
        const int rc = tok[k].dot ? out.putc('.') : append_piece(&out, pattern, tok[k].at, end, true);
        if (rc != 0 || append_piece(&out, pattern, end, next, false) != 0) return nullptr;
    }
    return out.release();
}

}  // namespace

extern "C" int rx_engine_translate(const char *pattern, size_t len, unsigned options, char **out,
                                   size_t *out_len, int *cflags, rx_error *err) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (cflags != nullptr) *cflags = 0;
    if (pattern == nullptr) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, rx::msg::kNullPattern), -1;
    if (out == nullptr) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "null output"), -1;
    if ((options & ~kKnownOptions) != 0) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "unknown option bits"), -1;
    if (len == RX_TEXT_NUL_TERMINATED) len = std::strlen(pattern);
    if (const void *nul = std::memchr(pattern, 0, len))
        return error_fail(err, RX_ERR_ARGUMENT, size_t(static_cast<const char *>(nul) - pattern),
                    "the pattern holds a NUL byte"),
               -1;
    rx::CText text(rx::copy_bytes(pattern, len));
    char *translated = nullptr;
    int flags = 0;
    if (!text || rx::expand_shorthands(text.get(), &translated, nullptr, &flags) != 0)
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), -1;
    if (options & RX_ERE_LINES) translated = line_translation(text.get(), translated);
    if (translated == nullptr) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), -1;
    *out = translated;
    if (out_len != nullptr) *out_len = std::strlen(translated);
    if (cflags != nullptr) *cflags = rx::engine_compile_flags(flags);
    error_succeed(err);
    return 0;
}
