// JSON API facade: argument checks, the work, and the JSON documents.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <emmintrin.h>
#include <sys/mman.h>

#include <nlohmann/json.hpp>  // reads the examples of rx_generate, nowhere else

#include "rx_match_posix_internal.h"
#include "rx_match_win_internal.h"
#include "rx_test_hooks.h"
#include "tallowin_regex_internal.h"

namespace {

// ---- JSON string quoting ---------------------------------------------------------

bool is_plain_json_byte(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; }

// The bytes of 16 that JSON does not take unchanged (control bytes, '"', '\').
unsigned special_bytes(__m128i v) {
    const __m128i below_space = _mm_set1_epi8(0x1f);
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

const char kHex[] = "0123456789abcdef";

char *write_escape(char *w, unsigned char b) {
    *w++ = '\\';
    switch (b) {
    case '"': *w++ = '"'; return w;
    case '\\': *w++ = '\\'; return w;
    case '\n': *w++ = 'n'; return w;
    case '\r': *w++ = 'r'; return w;
    case '\t': *w++ = 't'; return w;
    default: break;
    }
    // Any other byte below 0x20 as \u00XX, in lowercase hexadecimal.
    std::memcpy(w, "u00", 3);
    w[3] = kHex[b >> 4];
    w[4] = kHex[b & 15];
    return w + 5;
}

// The slack of the one 16-byte store that write_escaped may make past the
// last byte it writes.
constexpr size_t kStoreSlack = 16;

// Room that escaping n bytes may take: six bytes for each, and the slack.
size_t escaped_room(size_t n) { return 6 * n + kStoreSlack; }

// What write_escape makes of a byte: a two-character escape or \u00XX.
size_t escape_length(unsigned char b) {
    return b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' ? 2 : 6;
}

// The exact length that write_escaped gives n bytes, for the rare result
// whose worst-case room would pass the cap although the result may not.
size_t escaped_size(const char *p, size_t n) {
    size_t size = n, i = 0;
    for (; i + 16 <= n; i += 16) {
        unsigned special = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
        for (; special != 0; special &= special - 1)
            size += escape_length(static_cast<unsigned char>(p[i + size_t(__builtin_ctz(special))])) - 1;
    }
    for (; i < n; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        if (!is_plain_json_byte(b)) size += escape_length(b) - 1;
    }
    return size;
}

// Texts are mostly bytes that JSON takes unchanged, so they are copied 16 at
// a time; a block that holds a special byte is taken up to it, the byte is
// escaped, and the copy goes on right after it.
char *write_escaped(char *w, const char *p, size_t n, size_t readable = 0) {
    size_t i = 0;
    // A short text whose 16 bytes can be read (the text's own NUL and what
    // lies before it) goes in one store when none of its bytes is special.
    if (n < 16 && readable >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if ((special_bytes(v) & ((1u << n) - 1)) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
            return w + n;
        }
    }
    while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
        unsigned special = special_bytes(v);
        if (special == 0) {
            i += 16;
            w += 16;
            continue;
        }
        size_t k = size_t(__builtin_ctz(special));
        w = write_escape(w + k, static_cast<unsigned char>(p[i + k]));
        i += k + 1;
    }
    for (; i < n; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        if (is_plain_json_byte(b)) *w++ = char(b);
        else w = write_escape(w, b);
    }
    return w;
}

template <size_t N>
char *write_lit(char *w, const char (&lit)[N]) {
    std::memcpy(w, lit, N - 1);
    return w + N - 1;
}

constexpr size_t kIntRoom = 20;  // digits of the largest uint64_t

// "00" to "99": offsets are written two digits at a time.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^t for t = 1..19; 0 in place of 1, so that 0 has a digit as 1 does.
constexpr uint64_t kPowersOf10[20] = {0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                      1000000000, 10000000000, 100000000000, 1000000000000,
                                      10000000000000, 100000000000000, 1000000000000000,
                                      10000000000000000, 100000000000000000, 1000000000000000000,
                                      10000000000000000000u};

// Digits of v without a loop: the bit length times log10(2) (1233 / 4096)
// is the digit count or one short of it, and one comparison tells which.
size_t uint_length(uint64_t v) {
    const unsigned t = (unsigned(64 - __builtin_clzll(v | 1)) * 1233u) >> 12;
    return t + (v >= kPowersOf10[t] ? 1 : 0);
}

// Written in place from its last digit: no copy through a scratch area,
// whose variable length would cost a library call per number. Four digits
// per division by 10000 and two pairs from them keep the chain of divisions
// short.
inline __attribute__((always_inline)) char *write_uint(char *w, uint64_t v) {
    char *const end = w + uint_length(v);
    char *d = end;
    while (v >= 10000) {
        const auto chunk = static_cast<uint32_t>(v % 10000);
        v /= 10000;
        d -= 4;
        std::memcpy(d, kDigitPairs + 2 * (chunk / 100), 2);
        std::memcpy(d + 2, kDigitPairs + 2 * (chunk % 100), 2);
    }
    auto rest = static_cast<uint32_t>(v);
    if (rest >= 100) {
        d -= 2;
        std::memcpy(d, kDigitPairs + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        d -= 2;
        std::memcpy(d, kDigitPairs + 2 * rest, 2);
    } else {
        *--d = static_cast<char>('0' + rest);
    }
    return end;
}

}  // namespace

int rx::json_escape_append(TextBuf &buf, const char *bytes, size_t n) {
    // Long texts go in slices, so that the room reserved for the worst case
    // stays small beside the text.
    constexpr size_t kSlice = 16384;
    for (size_t at = 0; at < n; at += kSlice) {
        size_t k = n - at < kSlice ? n - at : kSlice;
        if (buf.reserve(escaped_room(k)) != 0) return -1;
        buf.commit(write_escaped(buf.end(), bytes + at, k));
    }
    return 0;
}

int rx::json_quote_append(TextBuf &buf, const char *bytes, size_t n) {
    if (buf.putc('"') != 0 || json_escape_append(buf, bytes, n) != 0) return -1;
    return buf.putc('"');
}

rx::Grow rx::append_within(TextBuf &out, size_t limit, const char *bytes, size_t n) {
    if (out.len + n > limit) return Grow::too_large;
    return out.append(bytes, n) == 0 ? Grow::ok : Grow::no_memory;
}

rx::Grow rx::json_escape_within(TextBuf &doc, size_t limit, const char *bytes, size_t n) {
    // Quoting takes up to six bytes a byte; measured only near the cap.
    if (doc.len + escaped_room(n) > limit && doc.len + escaped_size(bytes, n) > limit) return Grow::too_large;
    return json_escape_append(doc, bytes, n) == 0 ? Grow::ok : Grow::no_memory;
}

char *rx::json_escape_str(const char *text) {
    TextBuf buf;
    if (json_quote_append(buf, text, text ? std::strlen(text) : 0) != 0) return nullptr;
    return buf.release();
}

// ---- Match enumeration ---------------------------------------------------------

namespace {

constexpr int kFirstArrayCapacity = 8;
constexpr size_t kCheckBufferSize = 256;

// The cap on what one query builds. Without it a short pattern makes a
// result hundreds of times its text: '()' written 16 times matches at every
// position of 1 MiB and lists 16 groups each time, a 900 MB document. Every
// result is checked against it as it grows and given up before the piece
// that would pass it, so a refused query never holds more than the cap.
thread_local size_t t_result_cap = 0;  // 0: RX_MAX_RESULT_BYTES; tests lower it

size_t result_cap() { return t_result_cap != 0 ? t_result_cap : size_t{RX_MAX_RESULT_BYTES}; }

using rx::Grow;

int out_of_memory() { return rx::query_failed(false); }

template <class T>
bool grow_array(T *&array, int new_capacity) {
    void *grown = std::realloc(array, sizeof(T) * static_cast<size_t>(new_capacity));
    if (grown == nullptr) return false;
    array = static_cast<T *>(grown);
    return true;
}

// The arrays of rx_match_all_caps while they are being filled; released
// whole unless handed over.
//
// They count against the result cap by the bytes they hold (the arrays as
// allocated, every copied text with its NUL) rather than by a number of
// matches: a match costs 16 bytes and its text, or 312 with its capture set,
// so no single count would both let every plain listing of the longest text
// through (at most 10485761 matches, some 290 MB) and keep capture listings
// from gigabytes. In bytes, a plain listing always fits and one with capture
// sets fits up to 2^21 matches (654 MB of arrays). The check comes before
// each growth and each copy, so what is held never passes the cap.
struct MatchArrays {
    int *starts = nullptr;
    int *ends = nullptr;
    char **texts = nullptr;
    rx_caps *caps = nullptr;
    int count = 0;
    int capacity = 0;
    size_t text_bytes = 0;  // the copies, NULs included

    MatchArrays() = default;
    MatchArrays(const MatchArrays &) = delete;
    MatchArrays &operator=(const MatchArrays &) = delete;
    ~MatchArrays() {
        for (int i = 0; i < count; ++i) std::free(texts[i]);
        std::free(texts);
        std::free(starts);
        std::free(ends);
        std::free(caps);
    }

    static size_t entry_bytes(bool with_caps) {
        return 2 * sizeof(int) + sizeof(char *) + (with_caps ? sizeof(rx_caps) : 0);
    }

    Grow reserve_one(bool with_caps, size_t limit) {
        if (count < capacity) return Grow::ok;
        int next = capacity == 0 ? kFirstArrayCapacity : capacity * 2;
        if (size_t(next) * entry_bytes(with_caps) + text_bytes > limit) return Grow::too_large;
        if (!grow_array(starts, next) || !grow_array(ends, next) || !grow_array(texts, next))
            return Grow::no_memory;
        if (with_caps && !grow_array(caps, next)) return Grow::no_memory;
        capacity = next;
        return Grow::ok;
    }

    Grow add(const char *text, size_t start, size_t end, const rx_caps *match_caps, size_t limit) {
        const bool with_caps = match_caps != nullptr;
        Grow room = reserve_one(with_caps, limit);
        if (room != Grow::ok) return room;
        const size_t n = end - start;
        if (size_t(capacity) * entry_bytes(with_caps) + text_bytes + n + 1 > limit) return Grow::too_large;
        char *copy = rx::copy_bytes(text + start, n);
        if (copy == nullptr) return Grow::no_memory;
        text_bytes += n + 1;
        starts[count] = static_cast<int>(start);
        ends[count] = static_cast<int>(end);
        texts[count] = copy;
        if (with_caps) caps[count] = *match_caps;
        ++count;
        return Grow::ok;
    }
};

}  // namespace

void rx::set_thread_result_cap(size_t bytes) { t_result_cap = bytes; }
size_t rx::query_result_cap() { return result_cap(); }

namespace {

// The enumeration, under a host's options (null for none).
int match_all_query(const char *pattern, const char *text, const rx_options *options, int **starts, int **ends,
                    char ***texts, int *count, rx_caps **caps_out) {
    *starts = nullptr;
    *ends = nullptr;
    *texts = nullptr;
    *count = 0;
    if (caps_out != nullptr) *caps_out = nullptr;
    if (pattern == nullptr || text == nullptr) return -1;
    size_t len = 0;
    rx::CText copy;
    // The pattern is compiled first, so that the text is measured in the
    // pass that looks for its prefilter; a text too long is still refused
    // before a pattern that does not compile.
    rx::EnginePatternPtr pat = rx::query_compile(pattern, true);
    if (!pat) {
        if (rx::query_text(text, options, &len, &copy) == nullptr) return out_of_memory();
        rx::query_text_too_long(len);
        return -1;
    }
    rx::PrefilterHits hits;
    text = rx::query_text(text, options, &len, &copy, pat.get(), &hits);
    if (text == nullptr) return out_of_memory();
    if (rx::query_text_too_long(len)) return -1;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options), &hits);
    MatchArrays found;
    // A pattern without groups has an empty capture set for every match:
    // cleared here once rather than by the engine per match.
    rx_caps caps;
    rx::clear_caps(&caps);
    rx_caps *want = caps_out != nullptr ? &caps : nullptr;
    rx_caps *const ask = want != nullptr && rx::engine_has_groups(pat.get()) ? want : nullptr;
    const size_t limit = result_cap();
    Grow added = Grow::ok;
    const int rc = cursor.each_match(ask, &added, nullptr,
                                     [&](size_t s, size_t e) { return found.add(text, s, e, want, limit); });
    if (added != Grow::ok) return rx::grow_failed(added);
    if (rc < 0) return -1;
    if (found.count == 0) return 0;  // no match: every output stays null
    *starts = std::exchange(found.starts, nullptr);
    *ends = std::exchange(found.ends, nullptr);
    *texts = std::exchange(found.texts, nullptr);
    if (caps_out != nullptr) *caps_out = std::exchange(found.caps, nullptr);
    *count = std::exchange(found.count, 0);
    return 0;
}

}  // namespace

extern "C" int rx_match_all_caps(const char *pattern, const char *text, int **starts, int **ends,
                                 char ***texts, int *count, rx_caps **caps_out) {
    return match_all_query(pattern, text, nullptr, starts, ends, texts, count, caps_out);
}

extern "C" int rx_match_all_caps_opt(const char *pattern, const char *text, const rx_options *options, int **starts,
                                     int **ends, char ***texts, int *count, rx_caps **caps_out) {
    return match_all_query(pattern, text, options, starts, ends, texts, count, caps_out);
}

extern "C" int rx_match_all(const char *pattern, const char *text, int **starts, int **ends,
                            char ***texts, int *count) {
    return rx_match_all_caps(pattern, text, starts, ends, texts, count, nullptr);
}

// ---- Test report -------------------------------------------------------------------

namespace {

int append_int(rx::TextBuf &buf, uint64_t v) {
    if (buf.reserve(kIntRoom) != 0) return -1;
    buf.commit(write_uint(buf.end(), v));
    return 0;
}

int append_lit(rx::TextBuf &buf, const char *lit) { return buf.puts(lit); }

// A large document is written once from end to end: backing it with huge
// pages where the kernel offers them on request saves most of the page
// faults (a 100 MiB document otherwise takes some 25,000). Only the room
// past the first 8 MiB is advised, so that small documents keep small pages
// and never hold more memory than they use. Only advice.
void prefer_huge_pages(const rx::TextBuf &doc) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    constexpr uintptr_t kSmallPart = uintptr_t{8} << 20;
    if (doc.cap <= kSmallPart + 2 * kHuge) return;
    uintptr_t base = reinterpret_cast<uintptr_t>(doc.data);
    uintptr_t from = (base + kSmallPart + kHuge - 1) & ~(kHuge - 1);
    uintptr_t to = (base + doc.cap) & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
}

// A document starts in the thread's spare block when there is one (see
// DocumentBuf), else in room for a few thousand matches: most documents
// are small beside their text (a few matches in 10 MiB), and mapping room
// for the largest one the text could give, then unmapping it, took a third
// of such a query. A document that outgrows that first room takes at once
// the room of the largest document (64 bytes per byte of text, within the
// result cap): only address space until it is written, it spares the
// copies of growing by doubling (the kernel cannot move pages advised
// huge, so each doubling would copy, and hold both blocks meanwhile). Best
// effort: where the room cannot be had, the document grows as it goes.
constexpr size_t kDocumentFirstRoom = size_t{256} << 10;
constexpr size_t kDocumentRoomPerByte = 64;

void reserve_document_room(rx::TextBuf &doc) { (void)doc.reserve(kDocumentFirstRoom); }

size_t full_document_room(size_t text_len, size_t limit) {
    return (kDocumentRoomPerByte * text_len < limit ? kDocumentRoomPerByte * text_len : limit) + 4096;
}

// Room for the fixed parts of one group entry or one match object.
constexpr size_t kEntryRoom = 48 + 3 * kIntRoom;

bool any_group_set(const rx_caps &caps) {
    uint64_t lo, hi;
    std::memcpy(&lo, caps.set + 1, 8);
    std::memcpy(&hi, caps.set + 9, 8);
    return (lo | hi) != 0;
}

// The two passes a match object may take: writing it into room reserved
// for its worst case, and measuring it exactly, for the rare one whose worst
// case would pass the result cap.
struct EntryWriter {
    char *w;
    const char *readable_end;  // bytes before it may be read (a C text's NUL among them)
    void ch(char c) { *w++ = c; }
    template <size_t N>
    void lit(const char (&s)[N]) { w = write_lit(w, s); }
    void uint(uint64_t v) { w = write_uint(w, v); }
    void escaped(const char *p, size_t n) { w = write_escaped(w, p, n, size_t(readable_end - p)); }
};

struct EntrySizer {
    size_t n = 0;
    void ch(char) { ++n; }
    template <size_t N>
    void lit(const char (&)[N]) { n += N - 1; }
    void uint(uint64_t v) { n += uint_length(v); }
    void escaped(const char *p, size_t k) { n += escaped_size(p, k); }
};

// One match object, after a separator when it is not the first:
// {"start":s,"end":e,"text":"...","groups":[{"index":g,"start":s,"end":e,"text":"..."},...]}
// Inlined where it is written, so that the write position stays in a
// register through a batch of spans.
template <class Out>
inline __attribute__((always_inline)) void match_entry(Out &out, bool first, const char *text, size_t s, size_t e,
                                                       const rx_caps &caps, bool groups) {
    if (!first) out.ch(',');
    out.lit("{\"start\":");
    out.uint(s);
    out.lit(",\"end\":");
    out.uint(e);
    out.lit(",\"text\":\"");
    out.escaped(text + s, e - s);
    out.lit("\",\"groups\":[");
    bool first_group = true;
    for (int g = 1; groups && g <= rx::kReportedGroups; ++g) {
        if (!caps.set[g]) continue;
        uint64_t gs = caps.start[g], ge = caps.end[g];
        if (!first_group) out.ch(',');
        first_group = false;
        out.lit("{\"index\":");
        out.uint(uint64_t(g));
        out.lit(",\"start\":");
        out.uint(gs);
        out.lit(",\"end\":");
        out.uint(ge);
        out.lit(",\"text\":\"");
        if (ge >= gs) out.escaped(text + gs, size_t(ge - gs));
        out.lit("\"}");
    }
    out.lit("]}");
}

// Room for `room` more bytes of match objects. A document that will grow
// toward `full_room` takes it at once where it can, and every new block is
// offered huge pages. False when memory runs out.
bool reserve_entries(rx::TextBuf &doc, size_t room, size_t full_room) {
    if (doc.len + room >= doc.cap && doc.cap < full_room && doc.reserve(full_room - doc.len) == 0)
        prefer_huge_pages(doc);
    const size_t had = doc.cap;
    if (doc.reserve(room) != 0) return false;
    if (doc.cap != had) prefer_huge_pages(doc);
    return true;
}

// Appends one match object within `limit` bytes of document. The room for
// its worst case is reserved first, so the hot path writes without further
// checks; only when that room would pass the cap is the object measured.
Grow append_match(rx::TextBuf &doc, size_t limit, size_t full_room, bool first, const char *text,
                  const char *readable_end, size_t s, size_t e, const rx_caps &caps) {
    const bool groups = any_group_set(caps);
    size_t room = kEntryRoom + escaped_room(e - s);
    for (int g = 1; groups && g <= rx::kReportedGroups; ++g)
        if (caps.set[g] && caps.end[g] >= caps.start[g])
            room += kEntryRoom + escaped_room(size_t(caps.end[g] - caps.start[g]));
        else if (caps.set[g])
            room += kEntryRoom;
    if (doc.len + room > limit) {
        EntrySizer size;
        match_entry(size, first, text, s, e, caps, groups);
        if (doc.len + size.n > limit) return Grow::too_large;
        room = size.n + kStoreSlack;
    }
    if (!reserve_entries(doc, room, full_room)) return Grow::no_memory;
    EntryWriter out{doc.end(), readable_end};
    match_entry(out, first, text, s, e, caps, groups);
    doc.commit(out.w);
    return Grow::ok;
}

// Appends the match objects of a batch of spans, of a pattern without
// groups. The room for the whole batch's worst case is reserved once and
// the objects written without a check each; a batch whose worst case would
// pass the cap goes match by match, each measured where it has to be.
Grow append_spans(rx::TextBuf &doc, size_t limit, size_t full_room, bool first, const char *text,
                  const char *readable_end, const rx::MatchSpan *spans, size_t n, const rx_caps &no_groups) {
    size_t room = 0;
    for (size_t k = 0; k < n; ++k) room += kEntryRoom + escaped_room(spans[k].end - spans[k].start);
    if (doc.len + room > limit) {
        for (size_t k = 0; k < n; ++k, first = false) {
            const Grow added = append_match(doc, limit, full_room, first, text, readable_end, spans[k].start,
                                            spans[k].end, no_groups);
            if (added != Grow::ok) return added;
        }
        return Grow::ok;
    }
    if (!reserve_entries(doc, room, full_room)) return Grow::no_memory;
    EntryWriter out{doc.end(), readable_end};
    for (size_t k = 0; k < n; ++k, first = false)
        match_entry(out, first, text, spans[k].start, spans[k].end, no_groups, false);
    doc.commit(out.w);
    return Grow::ok;
}

const char *store_document(rx::DocumentBuf &doc) { return doc.store(); }

}  // namespace

int rx::result_document_open(TextBuf &doc, size_t text_len) {
    if (doc.reserve(text_len + text_len / 8 + 64) != 0 || append_lit(doc, "{\"result\":\"") != 0) return -1;
    prefer_huge_pages(doc);
    return 0;
}

rx::Grow rx::result_document_finish(TextBuf &doc, size_t limit, int count) {
    if (append_lit(doc, "\",\"count\":") || append_int(doc, uint64_t(count)) || append_lit(doc, "}"))
        return Grow::no_memory;
    return doc.len > limit ? Grow::too_large : Grow::ok;
}

const char *rx::result_document_close(DocumentBuf &doc, size_t limit, int count) {
    const Grow closed = result_document_finish(doc, limit, count);
    if (closed != Grow::ok) return grow_failed(closed), nullptr;
    return store_document(doc);
}

void rx::test_document_reserve(TextBuf &doc) { reserve_document_room(doc); }

rx::Grow rx::test_document_match(TextBuf &doc, size_t limit, bool first, const char *text, size_t len,
                                 size_t start, size_t end, const rx_caps &caps) {
    // The caller's text need not end in a NUL: only its own bytes are read.
    return append_match(doc, limit, full_document_room(len, limit), first, text, text + len, start, end, caps);
}

namespace {

// The test report, under a host's options (null for none).
const char *test_query(const char *pattern, const char *text, const rx_options *options) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", rx::msg::kNullPattern), nullptr;
    if (text == nullptr) return rx_set_error("%s", rx::msg::kNullText), nullptr;
    rx::EnginePatternPtr pat = rx::query_compile(pattern, false);
    if (!pat) return nullptr;
    size_t len = 0;
    rx::CText copy;
    rx::PrefilterHits hits;
    text = rx::query_text(text, options, &len, &copy, pat.get(), &hits);
    if (text == nullptr) return out_of_memory(), nullptr;
    if (rx::query_text_too_long(len)) return nullptr;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options), &hits);
    const size_t limit = result_cap();
    rx::DocumentBuf doc;
    reserve_document_room(doc);
    const size_t full_room = full_document_room(len, limit);
    if (append_lit(doc, "{\"matches\":[") != 0) return out_of_memory(), nullptr;
    // A pattern without groups has no capture set to fill and clear per match.
    rx_caps caps;
    rx::clear_caps(&caps);
    rx_caps *const want = rx::engine_has_groups(pat.get()) ? &caps : nullptr;
    size_t s = 0, e = 0;
    int rc;
    bool first = true;
    if (want == nullptr && cursor.lists_spans()) {
        // The locator's answers alone: listed and written a batch at a time.
        rx::MatchSpan spans[rx::kMaxSpanBatch];
        size_t n = 0;
        while ((rc = cursor.next_spans(spans, &n)) == 1) {
            Grow added = append_spans(doc, limit, full_room, first, text, text + len + 1, spans, n, caps);
            if (added != Grow::ok) return rx::grow_failed(added), nullptr;
            first = false;
        }
    } else {
        while ((rc = cursor.next(&s, &e, want)) == 1) {
            Grow added = append_match(doc, limit, full_room, first, text, text + len + 1, s, e, caps);
            if (added != Grow::ok) return rx::grow_failed(added), nullptr;
            first = false;
        }
    }
    if (rc < 0) return nullptr;
    if (append_lit(doc, "]}") != 0) return out_of_memory(), nullptr;
    if (doc.len > limit) return rx::grow_failed(Grow::too_large), nullptr;
    return store_document(doc);
}

}  // namespace

extern "C" const char *rx_test(const char *pattern, const char *text) { return test_query(pattern, text, nullptr); }

extern "C" const char *rx_test_opt(const char *pattern, const char *text, const rx_options *options) {
    return test_query(pattern, text, options);
}

// ---- Replacement ---------------------------------------------------------------------

extern "C" int rx_replace_all(const char *pattern, const char *text, const char *replacement,
                              char **result, int *count) {
    *result = nullptr;
    *count = 0;
    if (pattern == nullptr || text == nullptr) return -1;
    // Compiled first, so that the text is measured in the pass that looks
    // for the prefilter; a text too long is still refused before a pattern
    // that does not compile.
    rx::EnginePatternPtr pat = rx::query_compile(pattern, true);
    if (!pat) return rx::query_text_too_long(std::strlen(text)), -1;
    rx::PrefilterHits hits;
    const size_t len = rx::engine_measure_text(pat.get(), text, &hits);
    if (rx::query_text_too_long(len)) return -1;
    const char *with = replacement != nullptr ? replacement : "";
    size_t with_len = std::strlen(with);
    const size_t limit = result_cap();
    rx::TextBuf out;
    auto add = [&](const char *bytes, size_t k) { return rx::append_within(out, limit, bytes, k); };
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::QueryStop{}, &hits);
    int n = 0;
    int rc = rx::replace_walk(cursor, text, len, nullptr, &n, add, [&](size_t, size_t) { return add(with, with_len); });
    if (rc != 0) return -1;
    char *done = out.release();
    if (done == nullptr) return out_of_memory();
    *result = done;
    *count = n;
    return 0;
}

namespace {

// The replacement preview, under a host's options (null for none).
const char *preview_query(const char *pattern, const char *text, const char *replacement,
                          const rx_options *options) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", rx::msg::kNullPattern), nullptr;
    if (text == nullptr) return rx_set_error("%s", rx::msg::kNullText), nullptr;
    if (replacement == nullptr) return rx_set_error("null replacement"), nullptr;
    rx::EnginePatternPtr pat = rx::query_compile(pattern, false);
    if (!pat) return nullptr;
    size_t len = 0;
    rx::CText copy;
    rx::PrefilterHits hits;
    text = rx::query_text(text, options, &len, &copy, pat.get(), &hits);
    if (text == nullptr) return out_of_memory(), nullptr;
    if (rx::query_text_too_long(len)) return nullptr;
    // The document is written as the text is walked: the replaced text is
    // quoted piece by piece, never held twice. A replacement whose quoted
    // form alone passes the cap is not quoted at all: its first use fails.
    const size_t limit = result_cap();
    const size_t with_len = std::strlen(replacement);
    const size_t quoted_len = escaped_size(replacement, with_len);
    rx::TextBuf quoted_with;
    rx::DocumentBuf doc;
    if ((quoted_len <= limit && rx::json_escape_append(quoted_with, replacement, with_len) != 0) ||
        rx::result_document_open(doc, len) != 0)
        return out_of_memory(), nullptr;
    int n = 0;
    rx::QueryCursor cursor(pat.get(), pattern, text, len, rx::query_stop_from(options), &hits);
    int rc = rx::replace_walk(
        cursor, text, len, nullptr, &n,
        [&](const char *bytes, size_t k) { return rx::json_escape_within(doc, limit, bytes, k); },
        [&](size_t, size_t) { return rx::append_within(doc, limit, quoted_with.data, quoted_len); });
    if (rc != 0) return nullptr;
    return rx::result_document_close(doc, limit, n);
}

}  // namespace

extern "C" const char *rx_replace_preview(const char *pattern, const char *text, const char *replacement) {
    return preview_query(pattern, text, replacement, nullptr);
}

extern "C" const char *rx_replace_preview_opt(const char *pattern, const char *text, const char *replacement,
                                              const rx_options *options) {
    return preview_query(pattern, text, replacement, options);
}

// ---- Generation from examples ---------------------------------------------------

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
            rx_set_error("%s", rx::msg::kOutOfMemory);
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
        rx_set_error("%s", rx::msg::kOutOfMemory);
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
        case ReadResult::out_of_memory: rx_set_error("%s", rx::msg::kOutOfMemory); return nullptr;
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
    rx::EnginePattern *checked = nullptr;
    const rx::Verdict verdict =
        rx::engine_compile(pattern.get(), &checked, message, sizeof message, rx::EngineUse::check);
    rx::EnginePatternPtr checked_owner(checked);
    // A check that ran out of memory has not judged the pattern.
    if (verdict == rx::Verdict::out_of_memory) return rx_set_error("%s", message), nullptr;
    if (verdict == rx::Verdict::refused) {
        rx_set_error("synthesized pattern rejected by matcher: %s (pat=%s)", message, pattern.get());
        return nullptr;
    }
    return store_generated(pattern.get(), verbose.get());
}

// ---- Validation ------------------------------------------------------------------

// A pattern is valid only when both matchers accept it. The system engine
// answers first, and when it refuses, its words are the verdict whatever the
// backtracking parser would say; so that parser runs only after the engine
// accepts, and a pattern the engine refuses costs no tree of its own.
extern "C" int rx_validate_pattern(const char *pattern, char *errbuf, size_t errbuf_size) {
    if (pattern == nullptr) {
        rx::write_message(errbuf, errbuf_size, "%s", rx::msg::kNullPattern);
        return -1;
    }
    char message[kCheckBufferSize] = "";
    if (rx_engine_compile_ok(pattern, message, sizeof message) != 0) {
        rx::write_message(errbuf, errbuf_size, "%s", message);
        return -1;
    }
    if (rx_nfa_compile_ok(pattern, message, sizeof message) != 0) {
        rx::write_message(errbuf, errbuf_size, "NFA reject (engine ok): %s", message);
        return -1;
    }
    rx::write_message(errbuf, errbuf_size, "%s", "");
    return 0;
}

extern "C" const char *rx_validate(const char *pattern) {
    rx_clear_error();
    if (pattern == nullptr) {
        rx_set_error("%s", rx::msg::kNullPattern);
        return rx_tls_printf_json("{\"ok\":false,\"error\":\"%s\"}", rx::msg::kNullPattern);
    }
    char msg[kCheckBufferSize];
    if (rx_validate_pattern(pattern, msg, sizeof msg) == 0) return rx_tls_printf_json("{\"ok\":true}");
    rx::CText quoted(rx::json_escape_str(msg));
    if (!quoted) {
        rx_set_error("%s", msg);
        return rx_tls_printf_json("{\"ok\":false,\"error\":\"validate failed\"}");
    }
    return rx_tls_printf_json("{\"ok\":false,\"error\":%s}", quoted.get());
}
