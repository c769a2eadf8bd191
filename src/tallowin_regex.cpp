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

// ---- Validation ------------------------------------------------------------------

namespace {

constexpr size_t kCheckMessageSize = 256;

}  // namespace

// A pattern is valid only when both matchers accept it. Both checks always
// run; the system engine's refusal is the one reported when both refuse.
extern "C" int rx_validate_pattern(const char *pattern, char *errbuf, size_t errbuf_size) {
    const bool may_write = errbuf != nullptr && errbuf_size != 0;
    if (pattern == nullptr) {
        if (may_write) std::snprintf(errbuf, errbuf_size, "null pattern");
        return -1;
    }
    char engine_msg[kCheckMessageSize] = "";
    char nfa_msg[kCheckMessageSize] = "";
    const int engine_rc = rx_engine_compile_ok(pattern, engine_msg, sizeof engine_msg);
    const int nfa_rc = rx_nfa_compile_ok(pattern, nfa_msg, sizeof nfa_msg);
    if (engine_rc != 0) {
        if (may_write) std::snprintf(errbuf, errbuf_size, "%s", engine_msg);
        return -1;
    }
    if (nfa_rc != 0) {
        if (may_write) std::snprintf(errbuf, errbuf_size, "NFA reject (engine ok): %s", nfa_msg);
        return -1;
    }
    if (may_write) errbuf[0] = '\0';
    return 0;
}

extern "C" const char *rx_validate(const char *pattern) {
    rx_clear_error();
    if (pattern == nullptr) {
        rx_set_error("null pattern");
        return rx_tls_printf_json("{\"ok\":false,\"error\":\"null pattern\"}");
    }
    char msg[kCheckMessageSize];
    if (rx_validate_pattern(pattern, msg, sizeof msg) == 0) return rx_tls_printf_json("{\"ok\":true}");
    rx::CText quoted(rx::json_escape_str(msg));
    if (!quoted) {
        rx_set_error("%s", msg);
        return rx_tls_printf_json("{\"ok\":false,\"error\":\"validate failed\"}");
    }
    return rx_tls_printf_json("{\"ok\":false,\"error\":%s}", quoted.get());
}
