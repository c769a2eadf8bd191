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

// ---- Generation from examples ---------------------------------------------------
// The JSON reader is used here and nowhere else in the library.
#include <nlohmann/json.hpp>

namespace {

constexpr size_t kMaxExamples = 64;
constexpr size_t kMaxExampleBytes = 4096;
constexpr size_t kEngineMessageSize = 256;

// What the examples document holds, gathered while it is read. Strings are
// copied as they go by (the reader reuses its buffer), but only for the first
// 64 elements and only when short enough; every verdict is given after the
// whole text has been read, so that invalid JSON always wins.
//
// The reader is driven event by event instead of building a document tree:
// tearing down a tree of containers allocates, inside a destructor that may
// not throw, so running out of memory there would end the host's process.
struct ExampleElement {
    bool is_string = false;
    size_t length = 0;
    rx::CText copy;
    bool copy_failed = false;
};

struct ExamplesReader {
    enum class Root { none, array, other };
    Root root = Root::none;
    size_t depth = 0;
    size_t count = 0;  // elements of the root array
    ExampleElement elements[kMaxExamples];

    using json = nlohmann::json;

    bool in_root_array() const { return root == Root::array && depth == 1; }
    // A value that begins at the current depth.
    void value(bool is_string, const std::string *text) {
        if (depth == 0) {
            root = Root::other;
            return;
        }
        if (!in_root_array()) return;
        if (count < kMaxExamples) {
            ExampleElement &e = elements[count];
            e.is_string = is_string;
            if (is_string) {
                e.length = text->size();
                if (e.length <= kMaxExampleBytes) {
                    e.copy.reset(rx::copy_bytes(text->data(), e.length));
                    e.copy_failed = !e.copy;
                }
            }
        }
        ++count;
    }
    bool open(bool is_array) {
        if (depth == 0)
            root = is_array ? Root::array : Root::other;
        else
            value(false, nullptr);
        ++depth;
        return true;
    }
    bool close() {
        --depth;
        return true;
    }

    bool scalar() {
        value(false, nullptr);
        return true;
    }
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t &) { return scalar(); }
    bool binary(json::binary_t &) { return scalar(); }
    bool string(json::string_t &text) {
        value(true, &text);
        return true;
    }
    bool start_object(std::size_t) { return open(false); }
    bool key(json::string_t &) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const json::exception &) { return false; }
};

enum class ReadResult { ok, invalid, out_of_memory };

// Standard JSON only: no comments, no trailing content, valid UTF-8, no lone
// surrogates, finite numbers. The reader would skip a leading byte-order
// mark, which standard JSON does not allow, so that is refused here.
ReadResult read_examples(const char *text, ExamplesReader &reader) {
    size_t n = std::strlen(text);
    if (n >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) return ReadResult::invalid;
    try {
        bool ok = nlohmann::json::sax_parse(text, text + n, &reader, nlohmann::json::input_format_t::json,
                                            true /* strict: nothing may follow the root */,
                                            false /* comments are not JSON */);
        return ok ? ReadResult::ok : ReadResult::invalid;
    } catch (...) {
        // Inside the reader only allocation can fail; no exception leaves the library.
        return ReadResult::out_of_memory;
    }
}

// Judges the elements in order, so the first offending one decides the
// message; false with the message set.
bool examples_usable(const ExamplesReader &reader) {
    for (size_t k = 0; k < reader.count; ++k) {
        const ExampleElement &e = reader.elements[k];
        if (!e.is_string) {
            rx_set_error("example %d is not a string", int(k));
            return false;
        }
        if (e.length > kMaxExampleBytes) {
            rx_set_error("example %d exceeds %d bytes", int(k), int(kMaxExampleBytes));
            return false;
        }
        if (e.copy_failed) {
            rx_set_error("out of memory");
            return false;
        }
    }
    return true;
}

// {"pattern":...,"verbose":...} in the thread's JSON buffer, or null.
const char *store_generated(const char *pattern, const char *verbose) {
    rx::TextBuf doc;
    if (doc.puts("{\"pattern\":") != 0 || rx::json_quote_append(doc, pattern, std::strlen(pattern)) != 0 ||
        doc.puts(",\"verbose\":") != 0 || rx::json_quote_append(doc, verbose, std::strlen(verbose)) != 0 ||
        doc.putc('}') != 0) {
        rx_set_error("out of memory");
        return nullptr;
    }
    return rx_tls_put_json(doc.data, doc.len);
}

}  // namespace

extern "C" const char *rx_generate(const char *examples_json) {
    rx_clear_error();
    if (examples_json == nullptr) {
        rx_set_error("null examples_json");
        return nullptr;
    }
    rx::CText pattern, verbose;
    {
        // The reader owns the example copies; they go when inference is done.
        ExamplesReader reader;
        switch (read_examples(examples_json, reader)) {
        case ReadResult::ok: break;
        case ReadResult::invalid: rx_set_error("invalid JSON"); return nullptr;
        case ReadResult::out_of_memory: rx_set_error("out of memory"); return nullptr;
        }
        if (reader.root != ExamplesReader::Root::array) {
            rx_set_error("examples_json must be a JSON array of strings");
            return nullptr;
        }
        if (reader.count == 0) {
            rx_set_error("empty examples array");
            return nullptr;
        }
        if (reader.count > kMaxExamples) {
            rx_set_error("too many examples (max %d)", int(kMaxExamples));
            return nullptr;
        }
        if (!examples_usable(reader)) return nullptr;
        const char *table[kMaxExamples];
        for (size_t k = 0; k < reader.count; ++k) table[k] = reader.elements[k].copy.get();
        char *p = nullptr;
        char *v = nullptr;
        if (rx_infer_pattern(table, int(reader.count), &p, &v) != 0) return nullptr;
        pattern.reset(p);
        verbose.reset(v);
    }
    char message[kEngineMessageSize];
    if (rx_engine_compile_ok(pattern.get(), message, sizeof message) != 0) {
        // A check that ran out of memory has not judged the pattern.
        if (std::strcmp(message, "out of memory") == 0)
            rx_set_error("out of memory");
        else
            rx_set_error("synthesized pattern rejected by matcher: %s (pat=%s)", message, pattern.get());
        return nullptr;
    }
    return store_generated(pattern.get(), verbose.get());
}
