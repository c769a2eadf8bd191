// JSON API facade: argument checks, the work, and the JSON documents.
#include <cstdio>
#include <cstring>

#include "rx_internal.h"

namespace {

// Bytes of a JSON string literal for one input byte; plain bytes are copied.
int quote_byte(rx::TextBuf &buf, unsigned char b) {
    switch (b) {
    case '"': return buf.append("\\\"", 2);
    case '\\': return buf.append("\\\\", 2);
    case '\n': return buf.append("\\n", 2);
    case '\r': return buf.append("\\r", 2);
    case '\t': return buf.append("\\t", 2);
    default: break;
    }
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", b);
    return buf.append(esc, 6);
}

bool is_plain_json_byte(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; }

}  // namespace

int rx::json_quote_append(TextBuf &buf, const char *bytes, size_t n) {
    if (buf.putc('"') != 0) return -1;
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && is_plain_json_byte(static_cast<unsigned char>(bytes[run]))) ++run;
        if (buf.append(bytes + i, run - i) != 0) return -1;
        if (run == n) break;
        if (quote_byte(buf, static_cast<unsigned char>(bytes[run])) != 0) return -1;
        i = run + 1;
    }
    return buf.putc('"');
}

char *rx::json_escape_str(const char *text) {
    TextBuf buf;
    if (json_quote_append(buf, text, text ? std::strlen(text) : 0) != 0) return nullptr;
    return buf.release();
}
