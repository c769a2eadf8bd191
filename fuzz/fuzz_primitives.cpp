// Primitives: literal escaping, the leading flag group, the text buffer, the
// thread's JSON buffer, the error slot and JSON string quoting.
//
// Input: one selector byte, then the operand bytes.
//   selector % 2 == 0: the operand is escaped, quoted, stored and read for
//                      a flag group, each checked against its rules;
//   selector % 2 == 1: the operand is a program of text-buffer operations,
//                      run against a plain model of the buffer.
//
// Checked: the escaped text has one backslash before exactly the fourteen
// special bytes and none elsewhere, and (without NUL bytes) matches exactly
// the input with the system engine and with the backtracking matcher; the
// flag group's length and bits follow its grammar; stores keep every byte
// and the capacity rule; messages are cut at 511 bytes; quoting follows its
// table and reads back with a JSON library; the text buffer keeps the
// model's bytes, length and capacity, always terminated.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rx_test_hooks.h"
#include "tallowin_regex_internal.h"

namespace {

bool special(unsigned char b) { return b != 0 && std::strchr("$()*+.?[\\]^{|}", b) != nullptr; }

void check_escape(const std::string &in) {
    char *out = reinterpret_cast<char *>(1);
    size_t out_len = 12345;
    const fz::HeapBytes data(in, false);
    FZ_CHECK(rx_escape_literal(data.get(), data.size(), &out, &out_len) == 0, "escaping failed");
    std::string want;
    for (char c : in) {
        if (special(static_cast<unsigned char>(c))) want += '\\';
        want += c;
    }
    FZ_CHECK(out_len == want.size() && std::memcmp(out, want.data(), want.size()) == 0 && out[out_len] == '\0',
             "escaped '%s' as '%s'", fz::shown(in).c_str(), fz::shown(std::string(out, out_len)).c_str());
    char *again = nullptr;
    FZ_CHECK(rx_escape_literal(data.get(), data.size(), &again, nullptr) == 0 && std::memcmp(again, out, out_len + 1) == 0,
             "escaping without a length differs");
    rx_buf_free(again);

    if (!in.empty() && !fz::has_nul(in)) {
        // The escaped text matches the input exactly: as a search of the input
        // (first match spans it) and anchored at both ends.
        const fz::HeapBytes text(in, true);
        size_t s = 1, e = 0;
        FZ_CHECK(rx_engine_find_caps(out, text.get(), in.size(), 0, &s, &e, nullptr) == 1 && s == 0 &&
                     e == in.size(),
                 "system engine: '%s' in '%s' gives %zu..%zu", fz::shown(out).c_str(), fz::shown(in).c_str(), s, e);
        const std::string anchored = "^" + std::string(out) + "$";
        FZ_CHECK(rx_engine_find_caps(anchored.c_str(), text.get(), in.size(), 0, &s, &e, nullptr) == 1,
                 "system engine: '%s' does not match the whole input", fz::shown(anchored).c_str());
        // One byte changed (or one more) no longer matches in full.
        std::string other = in + "x";
        other[0] = in[0] == 'a' ? 'b' : 'a';
        FZ_CHECK(rx_engine_find_caps(anchored.c_str(), other.c_str(), other.size(), 0, &s, &e, nullptr) == 0,
                 "system engine: '%s' matches '%s'", fz::shown(anchored).c_str(), fz::shown(other).c_str());
        const fz::HeapBytes exact(in, false);
        FZ_CHECK(rx_nfa_find(anchored.c_str(), exact.get(), exact.size(), 0, &s, &e) == 1 && s == 0 &&
                     e == in.size(),
                 "backtracking matcher: '%s' on '%s'", fz::shown(anchored).c_str(), fz::shown(in).c_str());
    }
    rx_buf_free(out);

    char *empty = nullptr;
    size_t empty_len = 7;
    FZ_CHECK(rx_escape_literal(nullptr, in.size(), &empty, &empty_len) == 0 && empty_len == 0 && empty[0] == '\0',
             "null data is not the empty text");
    rx_buf_free(empty);
}

// The flag group's grammar: '(' '?' one or more of i, m, s, then ')'.
void check_flags(const std::string &in) {
    const fz::HeapBytes pattern(in, true);
    const char *p = pattern.get();
    long want = 0;
    int bits = 0;
    if (p[0] == '(' && p[1] == '?') {
        size_t i = 2;
        for (; p[i] == 'i' || p[i] == 'm' || p[i] == 's'; ++i)
            bits |= p[i] == 'i' ? RX_FLAG_ICASE : p[i] == 'm' ? RX_FLAG_MULTILINE : RX_FLAG_DOTALL;
        if (i > 2 && p[i] == ')') want = long(i + 1);
    }
    if (want == 0) bits = 0;
    int flags = -1;
    FZ_CHECK(rx_parse_leading_flags(p, &flags) == want && flags == bits, "flag group of '%s': %d bits %d",
             fz::shown(in).c_str(), int(want), bits);
    FZ_CHECK(rx_parse_leading_flags(p, nullptr) == want, "result depends on out_flags");
}

size_t json_capacity_rule(size_t cap, size_t need) {
    if (need <= cap) return cap;
    if (cap == 0 && need <= 8192) return 8192;
    size_t c = cap == 0 ? 8192 : cap;
    for (;;) {
        if (c > (size_t{1} << 30)) return need;
        c *= 2;
        if (c >= need) return c;
    }
}

void check_stores(const std::string &in) {
    const fz::HeapBytes src(in, false);
    const size_t cap_before = rx::json_buffer_capacity();
    const char *doc = rx_tls_put_json(src.get(), src.size());
    FZ_CHECK(doc != nullptr && std::memcmp(doc, in.data(), in.size()) == 0 && doc[in.size()] == '\0',
             "store of %zu bytes", in.size());
    FZ_CHECK(rx::json_buffer_capacity() == json_capacity_rule(cap_before, in.size() + 1), "capacity %zu after %zu",
             rx::json_buffer_capacity(), cap_before);

    const std::string text = in.substr(0, in.find('\0'));
    const char *printed = rx_tls_printf_json("%s|%zu", text.c_str(), text.size());
    FZ_CHECK(printed != nullptr && printed == text + "|" + std::to_string(text.size()), "formatted store");

    rx_set_error("%s", text.c_str());
    FZ_CHECK(fz::last_error() == text.substr(0, RX_ERROR_SLOT_SIZE - 1), "error slot holds '%s'",
             fz::shown(fz::last_error()).c_str());
    rx_clear_error();
    FZ_CHECK(rx_last_error()[0] == '\0', "slot not cleared");

    char *quoted = rx::json_escape_str(text.c_str());
    FZ_CHECK(quoted != nullptr && quoted == fz::quote(text), "quoted as %s", fz::shown(quoted).c_str());
    const nlohmann::json back = nlohmann::json::parse(fz::latin1_to_utf8(quoted), nullptr, false);
    FZ_CHECK(back.is_string() && back.get<std::string>() == fz::latin1_to_utf8(text), "quoted text reads back");
    if (fz::is_valid_utf8(text)) {
        const nlohmann::json direct = nlohmann::json::parse(quoted, nullptr, false);
        FZ_CHECK(direct.is_string() && direct.get<std::string>() == text, "UTF-8 quoted text reads back");
    }
    rx_buf_free(quoted);
}

// A model of the text buffer: the bytes as appended (up to the first NUL for
// texts), and the capacity by the growth rule of one byte at a time.
struct BufferModel {
    std::string bytes;
    size_t cap = 0;
    void putc(char c) {
        if (bytes.size() + 1 >= cap) {
            size_t next = cap == 0 ? 64 : 2 * cap;
            while (next <= bytes.size() + 1) next *= 2;
            cap = next;
        }
        bytes += c;
    }
    void puts(const std::string &s) {
        for (char c : s.substr(0, s.find('\0'))) putc(c);
    }
};

void run_buffer_program(const uint8_t *ops, size_t n) {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    BufferModel m;
    size_t i = 0;
    while (i < n) {
        const uint8_t op = ops[i++];
        const size_t arg_len = i < n ? ops[i++] % 32 : 0;
        const size_t take = std::min(arg_len, n - i);
        const std::string arg(reinterpret_cast<const char *>(ops + i), take);
        i += take;
        switch (op % 5) {
        case 0:
            FZ_CHECK(rx_buf_putc(&data, &len, &cap, op) == 0, "putc");
            m.putc(char(op));
            break;
        case 1: {
            const fz::HeapBytes text(arg, true);
            FZ_CHECK(rx_buf_puts(&data, &len, &cap, text.get()) == 0, "puts");
            m.puts(arg);
            break;
        }
        case 2: {
            const std::string text = arg.substr(0, arg.find('\0'));
            FZ_CHECK(rx_buf_printf(&data, &len, &cap, "<%s|%d>", text.c_str(), int(op)) == 0, "printf");
            m.puts("<" + text + "|" + std::to_string(op) + ">");
            break;
        }
        case 3: {
            // Past the 511 bytes of the local area: formatted twice.
            const std::string text = arg.substr(0, arg.find('\0'));
            const int width = 500 + int(op % 40);
            FZ_CHECK(rx_buf_printf(&data, &len, &cap, "%*s", width, text.c_str()) == 0, "long printf");
            m.puts(std::string(size_t(width) > text.size() ? size_t(width) - text.size() : 0, ' ') + text);
            break;
        }
        default:
            FZ_CHECK(rx_buf_puts(&data, &len, &cap, "") == 0, "empty puts");
            break;
        }
        FZ_CHECK(len == m.bytes.size() && cap == m.cap, "length %zu capacity %zu, model %zu %zu", len, cap,
                 m.bytes.size(), m.cap);
        if (data == nullptr) {
            FZ_CHECK(len == 0 && cap == 0, "null data with length %zu", len);
            continue;
        }
        FZ_CHECK(cap > len && data[len] == '\0' && std::memcmp(data, m.bytes.data(), len) == 0, "buffer bytes");
    }
    rx_buf_free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    if (selector % 2 == 1) {
        run_buffer_program(data + 1, size - 1);
        return 0;
    }
    const std::string operand(reinterpret_cast<const char *>(data + 1), size - 1);
    check_escape(operand);
    check_flags(operand);
    check_stores(operand);
    return 0;
}
