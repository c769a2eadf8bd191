// rx_engine_translate: the system engine's text of any pattern.
//
// Input: the pattern, NUL bytes included (a pattern with one is refused,
// with its offset), translated whole and in the line form.
//
// Checked: every pattern without a NUL has a text, and the line form differs
// from the whole text only at the dots the translation reads (each
// expansion shortened to one byte) and its '\s' and '\S' (their line feed
// left out); the flags are those of the leading
// group; a pattern the system engine accepts gives texts that the C
// library compiles with those flags; no call writes the error slot.
#include <regex.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rx_match_posix_internal.h"

namespace {

constexpr char kSentinel[] = "sentinel before the translation";

struct Text {
    int rc;
    std::string text;
    int cflags;
    rx_error err;
};

Text translate(const std::string &pattern, unsigned options) {
    Text t{};
    char *out = nullptr;
    size_t len = 0;
    t.rc = rx_engine_translate(pattern.data(), pattern.size(), options, &out, &len, &t.cflags, &t.err);
    if (out != nullptr) t.text.assign(out, len);
    rx_buf_free(out);
    return t;
}

// The dots and the '\s' and '\S' outside brackets, as the translation reads them.
struct LineTokens {
    const char *pattern;
    size_t dots = 0, spaces = 0;
};

LineTokens line_tokens_of(const std::string &pattern) {
    LineTokens c{pattern.c_str()};
    rx::dialect_lex(pattern.c_str(), [](void *ctx, const rx::DialectToken &t) {
        auto *k = static_cast<LineTokens *>(ctx);
        if (t.kind == rx::DialectToken::dot) ++k->dots;
        const char next = k->pattern[t.at + 1];
        if (t.kind == rx::DialectToken::escape && (next == 's' || next == 'S')) ++k->spaces;
    }, &c);
    return c;
}

bool compiles(const std::string &ere, int cflags) {
    regex_t re;
    if (regcomp(&re, ere.c_str(), cflags) != 0) return false;
    regfree(&re);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string pattern(reinterpret_cast<const char *>(data), size);
    rx_set_error("%s", kSentinel);
    const Text whole = translate(pattern, 0), line = translate(pattern, RX_ERE_LINES);
    FZ_CHECK(fz::last_error() == kSentinel, "the error slot was written: %s", fz::last_error().c_str());
    const size_t nul = pattern.find('\0');
    if (nul != std::string::npos) {
        FZ_CHECK(whole.rc == -1 && whole.err.code == RX_ERR_ARGUMENT && whole.err.offset == nul &&
                     line.rc == -1 && line.err.code == RX_ERR_ARGUMENT,
                 "a NUL at %zu: rc %d code %d offset %zu", nul, whole.rc, whole.err.code, whole.err.offset);
        return 0;
    }
    FZ_CHECK(whole.rc == 0 && line.rc == 0, "refused: %s", whole.err.message);
    int flags = 0;
    rx_parse_leading_flags(pattern.c_str(), &flags);
    const int want = REG_EXTENDED | (flags & RX_FLAG_ICASE ? REG_ICASE : 0) | (flags & RX_FLAG_MULTILINE ? REG_NEWLINE : 0);
    FZ_CHECK(whole.cflags == want && line.cflags == want, "cflags %d and %d, leading flags %d", whole.cflags,
             line.cflags, flags);
    // Each dot's class is one byte in the line form, each space class one
    // byte (its line feed) shorter.
    const LineTokens tokens = line_tokens_of(pattern);
    const size_t expansion = flags & RX_FLAG_DOTALL ? std::strlen("[[:print:][:space:]]") : 4;
    FZ_CHECK(whole.text.size() == line.text.size() + tokens.dots * (expansion - 1) + tokens.spaces,
             "%zu dots, %zu space classes: whole %s, line %s", tokens.dots, tokens.spaces,
             fz::shown(whole.text).c_str(), fz::shown(line.text).c_str());
    if (tokens.dots + tokens.spaces == 0) FZ_CHECK(whole.text == line.text, "the line form differs");
    if (rx_engine_compile_ok(pattern.c_str(), nullptr, 0) == 0) {
        FZ_CHECK(compiles(whole.text, want), "the engine accepts %s, the C library not its text",
                 fz::shown(pattern).c_str());
        FZ_CHECK(compiles(line.text, want), "the line form of %s does not compile", fz::shown(pattern).c_str());
    }
    return 0;
}
