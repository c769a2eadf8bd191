// Pattern text helpers: the leading inline-flag group and literal escaping.
#include <cstring>
#include <string_view>

#include "rx_common_internal.h"

namespace {

int flag_bit(char c) {
    switch (c) {
    case 'i': return RX_FLAG_ICASE;
    case 'm': return RX_FLAG_MULTILINE;
    case 's': return RX_FLAG_DOTALL;
    default: return 0;
    }
}

// The fourteen bytes that the dialect treats as special outside brackets,
// as a table: inference escapes every byte of every example.
struct EscapeSet {
    bool special[256] = {};
    EscapeSet() {
        for (unsigned char b : std::string_view("$()*+.?[\\]^{|}")) special[b] = true;
    }
};

bool needs_escape(unsigned char b) {
    static const EscapeSet kSet;
    return kSet.special[b];
}

}  // namespace

extern "C" long rx_parse_leading_flags(const char *pattern, int *out_flags) {
    if (out_flags != nullptr) *out_flags = 0;
    if (pattern == nullptr || pattern[0] != '(' || pattern[1] != '?') return 0;
    if (pattern[2] == ':' || pattern[2] == '\0') return 0;
    int bits = 0;
    long i = 2;
    for (int b; (b = flag_bit(pattern[i])) != 0; ++i) bits |= b;
    if (pattern[i] != ')' || i == 2) return 0;
    if (out_flags != nullptr) *out_flags = bits;
    return i + 1;
}

extern "C" int rx_escape_literal(const char *data, size_t len, char **out, size_t *out_len) {
    if (data == nullptr) len = 0;
    size_t specials = 0;
    for (size_t i = 0; i < len; ++i) specials += needs_escape(static_cast<unsigned char>(data[i]));
    // len + specials + 1 cannot overflow: data occupies len bytes of memory.
    size_t n = len + specials;
    char *text = static_cast<char *>(std::malloc(n + 1));
    if (text == nullptr) return -1;
    char *w = text;
    for (size_t i = 0; i < len; ++i) {
        if (needs_escape(static_cast<unsigned char>(data[i]))) *w++ = '\\';
        *w++ = data[i];
    }
    *w = '\0';
    *out = text;
    if (out_len != nullptr) *out_len = n;
    return 0;
}
