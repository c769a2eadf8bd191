// Helpers shared by the fuzz targets: splitting an input into arguments,
// exact-size heap copies (so that any read past an argument is caught by the
// address sanitizer), an independent JSON quoting of the library's rules,
// and reading the library's documents back with a JSON library.
#ifndef RX_FUZZ_COMMON_H
#define RX_FUZZ_COMMON_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rx_common_internal.h"

namespace fz {

// A broken property is a finding: say which, and stop so that the fuzzer
// keeps the input.
[[noreturn]] inline void fail_at(const char *file, int line, const char *cond, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
inline void fail_at(const char *file, int line, const char *cond, const char *fmt, ...) {
    std::fprintf(stderr, "property violated at %s:%d: %s: ", file, line, cond);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::abort();
}

// FZ_CHECK(condition, format, values...)
#define FZ_CHECK(cond, ...)                                               \
    do {                                                                  \
        if (!(cond)) fz::fail_at(__FILE__, __LINE__, #cond, __VA_ARGS__); \
    } while (0)

// Shows a few bytes of a text in a message.
inline std::string shown(const std::string &s, size_t limit = 80) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += char(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

// The input cut at its NUL bytes, at most max_pieces pieces (the last one
// keeps whatever remains, NULs included).
inline std::vector<std::string> split_at_nul(const uint8_t *data, size_t size, size_t max_pieces) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (pieces.size() + 1 < max_pieces) {
        const void *nul = std::memchr(data + at, 0, size - at);
        if (nul == nullptr) break;
        size_t end = size_t(static_cast<const uint8_t *>(nul) - data);
        pieces.emplace_back(reinterpret_cast<const char *>(data + at), end - at);
        at = end + 1;
    }
    pieces.emplace_back(reinterpret_cast<const char *>(data + at), size - at);
    return pieces;
}

// Bytes in a heap block of exactly their size (plus the NUL when asked for),
// so that the sanitizer sees any read past them.
class HeapBytes {
  public:
    HeapBytes(const std::string &s, bool nul_terminated) : n_(s.size()) {
        size_t room = n_ + (nul_terminated ? 1 : 0);
        p_ = static_cast<char *>(std::malloc(room == 0 ? 1 : room));
        if (p_ == nullptr) std::abort();
        if (n_ > 0) std::memcpy(p_, s.data(), n_);
        if (nul_terminated) p_[n_] = '\0';
    }
    ~HeapBytes() { std::free(p_); }
    HeapBytes(const HeapBytes &) = delete;
    HeapBytes &operator=(const HeapBytes &) = delete;
    const char *get() const { return p_; }
    size_t size() const { return n_; }

  private:
    char *p_;
    size_t n_;
};

inline bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(const std::string &s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07u;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

// The library's quoting rule, written out independently: '"' and '\' behind
// a backslash, \n \r \t, other bytes below 0x20 as \u00xx (lowercase), every
// other byte unchanged. The text ends at its first NUL, as a C string does.
inline std::string quote(const std::string &bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b == 0) break;
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else {
                out += char(b);
            }
        }
    }
    return out + "\"";
}

// Each byte as the code point of the same value, in UTF-8: a view of any
// byte string that a JSON library takes as text.
inline std::string latin1_to_utf8(const std::string &bytes) {
    std::string out;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += char(b);
        } else {
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

using ojson = nlohmann::ordered_json;

// Reads a document of the library back. The documents' structure is ASCII
// and raw bytes from 0x80 up occur only inside string values, so writing each
// of them as \u00XX gives a document that any JSON parser accepts exactly when
// the original is well-formed; its strings then hold latin1_to_utf8 of the
// original bytes. When the document is valid UTF-8 it must also parse as it
// stands.
inline ojson read_document(const std::string &doc) {
    std::string view;
    for (char ch : doc) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            view += char(b);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            view += esc;
        }
    }
    ojson parsed = ojson::parse(view, nullptr, false);
    FZ_CHECK(!parsed.is_discarded(), "document is not well-formed JSON: %s", shown(doc, 400).c_str());
    if (is_valid_utf8(doc)) {
        ojson direct = ojson::parse(doc, nullptr, false);
        FZ_CHECK(!direct.is_discarded(), "UTF-8 document does not parse: %s", shown(doc, 400).c_str());
    }
    return parsed;
}

// A member of a parsed document, which must be there and of the given kind.
inline const ojson &member(const ojson &obj, const char *key) {
    FZ_CHECK(obj.is_object() && obj.contains(key), "document lacks \"%s\"", key);
    return obj[key];
}

inline std::string last_error() { return rx_last_error(); }

}  // namespace fz

#endif  // RX_FUZZ_COMMON_H
