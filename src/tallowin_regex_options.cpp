// The stoppable queries: rx_test, rx_replace_preview and rx_match_all_caps
// with an options record (text length, cancel flag, deadline), checked
// before every search. Their documents and arrays are those of the plain
// functions, under the same result cap; the tests hold both to each other.
#include <cstdio>
#include <cstring>
#include <new>

#include "tallowin_regex_internal.h"

namespace {

constexpr size_t kQuotedPerByte = 6;
constexpr size_t kEntryRoom = 120;  // the fixed parts of one match or group entry, digits included

// Appends the quoted bytes when the document stays within the cap: 0, 1 too
// large, -1 out of memory. Measured exactly only near the cap.
int put_quoted(rx::TextBuf &doc, size_t limit, const char *bytes, size_t n) {
    // The cheap bound is tried first, and the exact size is measured only when that bound would
    // pass the limit. With a limit of 1000 and 400 bytes written, 100 more bytes need at most 600
    // and go in unmeasured; 101 bytes are measured.
    if (doc.len + kQuotedPerByte * n > limit && doc.len + rx::json_escaped_size(bytes, n) > limit) return 1;
    return rx::json_escape_append(doc, bytes, n) == 0 ? 0 : -1;
}

int put_text(rx::TextBuf &doc, size_t limit, const char *s) {
    const size_t n = std::strlen(s);
    if (doc.len + n > limit) return 1;
    return doc.append(s, n) == 0 ? 0 : -1;
}

// One match object of rx_test's document, piece by piece under the cap.
int put_match(rx::TextBuf &doc, size_t limit, bool first, const char *text, size_t s, size_t e,
              const rx_caps &caps) {
    // The longest group head fits: two 20-digit offsets and a two-digit index make 77 characters,
    // plus the NUL.
    char head[96];
    std::snprintf(head, sizeof head, "%s{\"start\":%zu,\"end\":%zu,\"text\":\"", first ? "" : ",", s, e);
    // Each step runs only while rc is 0, so the first failure reaches the caller, who must drop
    // the half-written document.
    int rc = put_text(doc, limit, head);
    if (rc == 0) rc = put_quoted(doc, limit, text + s, e - s);
    if (rc == 0) rc = put_text(doc, limit, "\",\"groups\":[");
    bool first_group = true;
    // Groups that took no part in the match are left out, so a reader has to go by "index" and not
    // by position: (a)|(b) on "b" lists one group, with index 2.
    for (int g = 1; rc == 0 && g <= 16; ++g) {
        if (!caps.set[g]) continue;
        std::snprintf(head, sizeof head, "%s{\"index\":%d,\"start\":%llu,\"end\":%llu,\"text\":\"",
                      first_group ? "" : ",", g, (unsigned long long)caps.start[g], (unsigned long long)caps.end[g]);
        first_group = false;
        rc = put_text(doc, limit, head);
        // The offsets are subtracted unsigned, so an end below its start would wrap to a huge
        // size; such a group keeps its entry with an empty text.
        if (rc == 0 && caps.end[g] >= caps.start[g])
            rc = put_quoted(doc, limit, text + caps.start[g], size_t(caps.end[g] - caps.start[g]));
        if (rc == 0) rc = put_text(doc, limit, "\"}");
    }
    if (rc == 0) rc = put_text(doc, limit, "]}");
    return rc;
}

// Turns the codes of put_quoted, put_text and Arrays::add into the thread's message: 1 means too
// large, -1 out of memory.
int put_failed(int rc) { return rx::query_failed(rc > 0); }

// Compiles before it looks at the text, so a refused pattern is reported ahead of a text that is
// too long.
const char *test_document(const char *pattern, const char *text, const rx_options *options) {
    rx::EnginePatternPtr pat = rx::query_compile(pattern);
    if (!pat) return nullptr;
    size_t len = 0;
    // May own the bytes that text points to once query_text returns, so it has to outlive the
    // cursor.
    rx::CText copy;
    text = rx::query_text(text, options, &len, &copy);
    if (text == nullptr) return rx::query_failed(false), nullptr;
    if (rx::query_text_too_long(len)) return nullptr;
    const size_t limit = rx::query_result_cap();
    rx::TextBuf doc;
    if (doc.reserve(len < kEntryRoom ? 4096 : len) != 0 || doc.puts("{\"matches\":[") != 0)
        return rx::query_failed(false), nullptr;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options));
    rx_caps caps;
    size_t s = 0, e = 0;
    int rc;
    bool first = true;
    while ((rc = cursor.next(&s, &e, &caps)) == 1) {
        if (int put = put_match(doc, limit, first, text, s, e, caps)) return put_failed(put), nullptr;
        first = false;
    }
    if (rc < 0) return nullptr;
    if (int put = put_text(doc, limit, "]}")) return put_failed(put), nullptr;
    return rx_tls_put_json(doc.data, doc.len);
}

// The replacement goes in as plain bytes, with no group references read in it, which is why the
// cursor is given no caps.
const char *preview_document(const char *pattern, const char *text, const char *replacement,
                             const rx_options *options) {
    rx::EnginePatternPtr pat = rx::query_compile(pattern);
    if (!pat) return nullptr;
    size_t len = 0;
    rx::CText copy;
    text = rx::query_text(text, options, &len, &copy);
    if (text == nullptr) return rx::query_failed(false), nullptr;
    if (rx::query_text_too_long(len)) return nullptr;
    const size_t limit = rx::query_result_cap();
    const size_t with_len = std::strlen(replacement);
    rx::TextBuf doc;
    if (doc.reserve(len + len / 8 + 64) != 0 || doc.puts("{\"result\":\"") != 0)
        return rx::query_failed(false), nullptr;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options));
    size_t at = 0, s = 0, e = 0;
    int rc, n = 0;
    // at is the end of the last match, so each round writes the gap before the match and then the
    // replacement. For [0-9]+ on "a1b22" with "#", the matches 1..2 and 3..5 give a#b#, and
    // nothing is left for the tail.
    while ((rc = cursor.next(&s, &e, nullptr)) == 1) {
        int put = put_quoted(doc, limit, text + at, s - at);
        if (put == 0) put = put_quoted(doc, limit, replacement, with_len);
        if (put != 0) return put_failed(put), nullptr;
        at = e;
        ++n;
    }
    if (rc < 0) return nullptr;
    char tail[32];
    std::snprintf(tail, sizeof tail, "\",\"count\":%d}", n);
    int put = put_quoted(doc, limit, text + at, len - at);
    if (put == 0) put = put_text(doc, limit, tail);
    if (put != 0) return put_failed(put), nullptr;
    return rx_tls_put_json(doc.data, doc.len);
}

// The arrays of rx_match_all_caps_opt, counted against the cap as those of
// rx_match_all_caps are: the arrays as allocated and each copy with its NUL.
struct Arrays {
    // Entry i of each array describes match i, and only the first count entries are filled. caps
    // stays null when no groups are asked for.
    int *starts = nullptr, *ends = nullptr;
    char **texts = nullptr;
    rx_caps *caps = nullptr;
    int count = 0, capacity = 0;
    size_t text_bytes = 0;
    Arrays() = default;
    Arrays(const Arrays &) = delete;
    Arrays &operator=(const Arrays &) = delete;
    ~Arrays() {
        for (int i = 0; i < count; ++i) std::free(texts[i]);
        std::free(texts);
        std::free(starts);
        std::free(ends);
        std::free(caps);
    }
    template <class T>
    static bool grow(T *&a, int n) {
        // realloc leaves the old block alone when it fails, so the array still points to it and
        // the destructor can free it.
        void *g = std::realloc(a, sizeof(T) * size_t(n));
        if (g == nullptr) return false;
        a = static_cast<T *>(g);
        return true;
    }
    // 0, 1 too large, -1 out of memory.
    int add(const char *text, size_t s, size_t e, const rx_caps *c, size_t limit) {
        const size_t entry = 2 * sizeof(int) + sizeof(char *) + (c ? sizeof(rx_caps) : 0);
        if (count == capacity) {
            const int next = capacity == 0 ? 8 : capacity * 2;
            // The doubled capacity is counted before anything is allocated. With 4-byte int,
            // 8-byte pointers and no caps an entry takes 16 bytes, so the first 8 slots count as
            // 128.
            if (size_t(next) * entry + text_bytes > limit) return 1;
            if (!grow(starts, next) || !grow(ends, next) || !grow(texts, next) || (c && !grow(caps, next))) return -1;
            capacity = next;
        }
        if (size_t(capacity) * entry + text_bytes + (e - s) + 1 > limit) return 1;
        char *copy = rx::copy_bytes(text + s, e - s);
        if (copy == nullptr) return -1;
        text_bytes += e - s + 1;
        starts[count] = int(s);
        ends[count] = int(e);
        texts[count] = copy;
        if (c) caps[count] = *c;
        // Raised last, so the destructor frees just the copies that were stored.
        ++count;
        return 0;
    }
};

}  // namespace

// bad_alloc is caught here because a C++ exception must not travel into a C caller; it becomes
// null with the message set.
extern "C" const char *rx_test_opt(const char *pattern, const char *text, const rx_options *options) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", rx::msg::kNullPattern), nullptr;
    if (text == nullptr) return rx_set_error("%s", rx::msg::kNullText), nullptr;
    try {
        return test_document(pattern, text, options);
    } catch (const std::bad_alloc &) {
        return rx_set_error("%s", rx::msg::kOutOfMemory), nullptr;
    }
}

extern "C" const char *rx_replace_preview_opt(const char *pattern, const char *text, const char *replacement,
                                              const rx_options *options) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", rx::msg::kNullPattern), nullptr;
    if (text == nullptr) return rx_set_error("%s", rx::msg::kNullText), nullptr;
    if (replacement == nullptr) return rx_set_error("null replacement"), nullptr;
    try {
        return preview_document(pattern, text, replacement, options);
    } catch (const std::bad_alloc &) {
        return rx_set_error("%s", rx::msg::kOutOfMemory), nullptr;
    }
}

// The outputs are cleared first, so a failure, or a search without matches, leaves them null and
// zero. caps_out may be null; the other output pointers are written unconditionally.
extern "C" int rx_match_all_caps_opt(const char *pattern, const char *text, const rx_options *options, int **starts,
                                     int **ends, char ***texts, int *count, rx_caps **caps_out) {
    *starts = nullptr;
    *ends = nullptr;
    *texts = nullptr;
    *count = 0;
    if (caps_out != nullptr) *caps_out = nullptr;
    if (pattern == nullptr || text == nullptr) return -1;
    size_t len = 0;
    rx::CText copy;
    text = rx::query_text(text, options, &len, &copy);
    if (text == nullptr) return rx::query_failed(false);
    if (rx::query_text_too_long(len)) return -1;
    // The text was checked first here, so a text that is too long is reported ahead of a refused
    // pattern, the reverse of test_document.
    rx::EnginePatternPtr pat = rx::query_compile(pattern, true);
    if (!pat) return -1;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options));
    Arrays found;
    rx_caps caps;
    rx_caps *want = caps_out != nullptr ? &caps : nullptr;
    const size_t limit = rx::query_result_cap();
    size_t s = 0, e = 0;
    int rc;
    while ((rc = cursor.next(&s, &e, want)) == 1)
        if (int added = found.add(text, s, e, want, limit)) return put_failed(added);
    if (rc < 0) return -1;
    if (found.count == 0) return 0;
    *starts = found.starts;
    *ends = found.ends;
    *texts = found.texts;
    if (caps_out != nullptr) *caps_out = found.caps;
    *count = found.count;
    // The caller owns the blocks now. count has to go to zero along with the pointers, or the
    // destructor would walk a null texts array.
    found.starts = found.ends = nullptr;
    found.texts = nullptr;
    found.caps = nullptr;
    found.count = 0;
    return 0;
}
