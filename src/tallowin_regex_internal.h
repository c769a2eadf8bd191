// What the facade's files (tallowin_regex and its neighbours) offer one
// another: JSON quoting, the queries' shared steps, the reading of
// replacement templates, the outline of a pattern and its warnings. Never
// installed.
#ifndef TALLOWIN_REGEX_INTERNAL_H
#define TALLOWIN_REGEX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rx_common_internal.h"
#include "rx_match_posix_internal.h"

namespace rx {

// ---- Facade helpers (tallowin_regex) -------------------------------------

// Quotes a C string (null counts as empty) as a JSON string literal in a new
// block; null when memory runs out.
char *json_escape_str(const char *text);
// Appends the quoted JSON literal of n bytes to a text buffer; 0 or -1.
int json_quote_append(TextBuf &buf, const char *bytes, size_t n);
// The same without the surrounding quotes, for a literal built in pieces.
int json_escape_append(TextBuf &buf, const char *bytes, size_t n);
// The result cap of the calling thread's queries (RX_MAX_RESULT_BYTES unless
// set_thread_result_cap lowered it).
size_t query_result_cap();

// ---- Workbench queries (tallowin_regex_query and its neighbours) ----------

// Whether a host asked a query to stop: its cancel flag, its deadline.
// Checked between searches; a search under way is never interrupted.
struct QueryStop {
    const volatile int *cancel = nullptr;
    uint64_t deadline_ns = 0;  // CLOCK_MONOTONIC; 0 for none
    // True once the flag reads non-zero or the deadline has passed.
    bool requested() const;
};
// The stop of a query that starts now under `options` (may be null).
QueryStop query_stop_from(const rx_options *options);
// The text of a query under `options`: its length up to the first NUL
// within text_len, and the bytes to search, which the engine needs
// NUL-terminated: the text itself, or a terminated copy in *copy when no
// NUL ends it within text_len. Null when that copy cannot be made.
const char *query_text(const char *text, const rx_options *options, size_t *len, CText *copy);
// The same for a text searched with `pat`: a NUL-terminated one is measured
// in the pass that notes where the pattern's prefilter begins (*hits, which
// the cursor over this text is then given).
const char *query_text(const char *text, const rx_options *options, size_t *len, CText *copy,
                       const EnginePattern *pat, PrefilterHits *hits);

// Why a result stopped growing (grow_failed below gives its failure).
enum class Grow { ok, no_memory, too_large };

// Successive non-overlapping matches of a compiled pattern over a text, with
// the rules of rx_match_all_caps (a pattern beginning with '^' stops after
// its first match; an empty match moves the next search one byte on), and
// a stop checked before each search.
class QueryCursor {
  public:
    // `hits` (may be null): what query_text noted in this text.
    QueryCursor(const EnginePattern *pat, const char *pattern, const char *text, size_t len,
                const QueryStop &stop, const PrefilterHits *hits = nullptr);
    QueryCursor(const QueryCursor &) = delete;
    QueryCursor &operator=(const QueryCursor &) = delete;
    // Why a cursor failed, for callers that report a code.
    enum class Fail : uint8_t { none, stopped, no_memory, too_costly, engine };
    // 1 with the next match, 0 when none is left, -1 with the message set
    // ("stopped", "out of memory" or the engine's error) and *why (may be
    // null) saying which.
    int next(size_t *start, size_t *end, rx_caps *caps, Fail *why = nullptr);
    // Whether next_spans may list the matches: asked without groups, they
    // are the locator's answers alone, and the pattern does not stop after
    // its first match.
    bool lists_spans() const { return !anchored_ && engine_lists_alone(pat_); }
    // Where lists_spans: the next matches that next would give without
    // groups, a batch of them in out (room for kMaxSpanBatch), their number
    // in *n. Returns as next does; the stop is checked before each batch.
    int next_spans(MatchSpan *out, size_t *n, Fail *why = nullptr);
    // Calls each(start, end) for every match left, with *caps (when not
    // null) holding its groups, a batch of spans at a time where
    // lists_spans and caps is null; stops at the first Grow that is not ok,
    // in *grown. Returns as next does at the end: 0 or -1.
    template <class Each>
    int each_match(rx_caps *caps, Grow *grown, Fail *why, Each &&each) {
        *grown = Grow::ok;
        size_t s = 0, e = 0;
        int rc;
        if (caps == nullptr && lists_spans()) {
            MatchSpan spans[kMaxSpanBatch];
            size_t n = 0;
            while ((rc = next_spans(spans, &n, why)) == 1)
                for (size_t k = 0; k < n; ++k)
                    if ((*grown = each(spans[k].start, spans[k].end)) != Grow::ok) return -1;
        } else {
            while ((rc = next(&s, &e, caps, why)) == 1)
                if ((*grown = each(s, e)) != Grow::ok) return -1;
        }
        return rc;
    }

  private:
    bool stopped(Fail *why);
    // Where the search after the match [start, end) begins, by the listing's
    // stepping rule: at its end, one byte on after an empty match, nowhere
    // once the text is passed.
    void step_past(size_t start, size_t end);
    int failed(int rc, Fail *why);
    EngineText *text();

    const EnginePattern *pat_;
    const char *text_;
    size_t len_;
    const PrefilterHits *hits_;
    bool anchored_;
    bool done_ = false;
    size_t pos_ = 0;
    QueryStop stop_;
    EngineTextPtr searched_;  // what the searches of this text share
    int pending_ = 0;         // a failure next_spans met after the spans it gave
};
// Compiles a pattern for a query: null with "out of memory" or, for a
// refused pattern, "invalid pattern: REASON" (as_search: the message of a
// failed search, as the enumerations give it).
EnginePatternPtr query_compile(const char *pattern, bool as_search = false);
// Sets "text exceeds N bytes" and says true for a text longer than
// RX_MAX_TEXT_BYTES.
bool query_text_too_long(size_t len);
// A query on a pattern alone: the error cleared, a null pattern refused, and
// the document built, a lack of memory thrown inside it reported.
const char *pattern_query(const char *pattern, const char *(*build)(const char *pattern));
// Sets "out of memory" (or "result exceeds N bytes" when too_large) and
// returns -1.
int query_failed(bool too_large);

// A result's failure, the message set: -1.
inline int grow_failed(Grow why) { return query_failed(why == Grow::too_large); }

// How a query ended, for the callers that report a code beside the message.
enum class QueryEnd : uint8_t { ok, no_memory, too_large, stopped, too_costly, engine, bad_template };
inline QueryEnd query_end_of(Grow why) { return why == Grow::too_large ? QueryEnd::too_large : QueryEnd::no_memory; }
inline QueryEnd query_end_of(QueryCursor::Fail why) {
    switch (why) {
    case QueryCursor::Fail::stopped: return QueryEnd::stopped;
    case QueryCursor::Fail::too_costly: return QueryEnd::too_costly;
    case QueryCursor::Fail::engine: return QueryEnd::engine;
    default: return QueryEnd::no_memory;
    }
}
// Appends n bytes to a result of at most `limit` bytes.
Grow append_within(TextBuf &out, size_t limit, const char *bytes, size_t n);
// Appends the JSON-escaped form of n bytes to a document of at most `limit`
// bytes; the exact size is measured only when the worst case would pass it.
Grow json_escape_within(TextBuf &doc, size_t limit, const char *bytes, size_t n);

// The document of a replacement, {"result":"...","count":N}: opened with
// room for a text of text_len bytes (0, or -1 when memory runs out), the
// quoted result then written into it, and closed within `limit` bytes and
// stored in the thread's JSON buffer (null with the message set).
int result_document_open(TextBuf &doc, size_t text_len);
const char *result_document_close(DocumentBuf &doc, size_t limit, int count);
// The closing alone, left in doc: Grow::ok, or why it failed (no message).
Grow result_document_finish(TextBuf &doc, size_t limit, int count);
// The test report's pieces, for a document built outside the thread's JSON
// buffer: its first room, and one match object (after a separator unless
// first) within `limit` bytes, reading no byte of the text past its len.
void test_document_reserve(TextBuf &doc);
Grow test_document_match(TextBuf &doc, size_t limit, bool first, const char *text, size_t len, size_t start,
                         size_t end, const rx_caps &caps);

// Walks the matches of a cursor over `text`, calling copy(bytes, n) for the
// text between them and insert(start, end) for each match (caps, when not
// null, holds its groups), each giving a Grow. 0 with the number of
// matches in *count, or -1 with the message set.
template <class Copy, class Insert>
int replace_walk(QueryCursor &cursor, const char *text, size_t len, rx_caps *caps, int *count, Copy &&copy,
                 Insert &&insert, QueryEnd *why = nullptr) {
    size_t at = 0;
    int n = 0;
    QueryCursor::Fail fail = QueryCursor::Fail::none;
    auto grow_end = [why](Grow grown) {
        if (why != nullptr) *why = query_end_of(grown);
        return grow_failed(grown);
    };
    auto replace = [&](size_t start, size_t end) {
        Grow grown = copy(text + at, start - at);
        if (grown == Grow::ok) grown = insert(start, end);
        at = end;
        ++n;
        return grown;
    };
    Grow grown = Grow::ok;
    const int rc = cursor.each_match(caps, &grown, &fail, replace);
    if (grown != Grow::ok) return grow_end(grown);
    if (rc < 0) {
        if (why != nullptr) *why = query_end_of(fail);
        return -1;
    }
    grown = copy(text + at, len - at);
    if (grown != Grow::ok) return grow_end(grown);
    *count = n;
    return 0;
}

// A template of rx_substitute, read once: pieces that are literal bytes of
// the template or a group of the match (0 the whole match).
struct TemplatePiece {
    int group;      // -1: literal bytes
    size_t at, n;   // the literal bytes in the template
};
// Reads `text` against the groups that rx_test reports for the pattern. 0
// with the pieces in *out (an array of *count, a new block); -1 with the
// error set ("unknown group 7 at offset 3", "malformed group reference at
// offset 3") and *err_at (may be null) the offset of the '$'; -2 with "out
// of memory".
int template_read(const EnginePattern *pat, const char *text, TemplatePiece **out, size_t *count,
                  size_t *err_at = nullptr);
// The document of rx_substitute (and its stoppable variant) in the thread's
// JSON buffer, or null with the message set.
const char *substitute_document(const char *pattern, const char *text, size_t len, const char *template_text,
                                const QueryStop &stop);
// The same document built into doc for a compiled pattern (the text no
// longer than RX_MAX_TEXT_BYTES): QueryEnd::ok, or why it failed with the
// message set (*err_at: the template's offset for bad_template).
QueryEnd substitute_build(const EnginePattern *pat, const char *pattern, const char *text, size_t len,
                          const char *template_text, const QueryStop &stop, TextBuf &doc, size_t *err_at);
// rx_check's document for a pattern, built into doc: 0, or -1 when memory
// runs out (message set).
int check_build(const char *pattern, TextBuf &doc);

// The dialect read the way the backtracking parser reads it, with byte
// spans, for rx_explain and rx_check (tallowin_regex_outline).
struct OutlineNode {
    enum Kind : uint8_t { empty, literal, any, cls, start_anchor, end_anchor, word_boundary, not_word_boundary,
                          group, repeat, concat, alternation };
    Kind kind;
    uint8_t negate = 0;        // cls
    uint8_t lazy = 0;          // repeat
    uint8_t flags = 0;         // literal, cls: RX_FLAG_ICASE; any: RX_FLAG_DOTALL; anchors: RX_FLAG_MULTILINE
    uint8_t shorthand = 0;     // cls: 'd', 'D', 'w', 'W', 's', 'S' when written so, else 0
    uint8_t capturing = 0;     // group
    size_t start = 0, end = 0; // bytes of the pattern
    int32_t parent = -1;
    int32_t first_child = -1, next_sibling = -1;
    int32_t engine_group = 0;  // group: the number the system engine gives its parenthesis
    int32_t nfa_group = 0;     // group: the backtracking matcher's number (0 for '(?:')
    int32_t min = 0, max = 0;  // repeat: bounds, max -1 for no limit
    unsigned char members[32] = {};  // literal (its byte), cls, any: the bytes it matches
};
struct Outline {
    OutlineNode *nodes = nullptr;  // in the order they close: children before parents
    size_t count = 0, cap = 0;
    int32_t root = -1;
    int flags = 0;                 // the leading flag group's bits
    size_t flags_len = 0;          // and its length
    Outline() = default;
    Outline(const Outline &) = delete;
    Outline &operator=(const Outline &) = delete;
    ~Outline() { std::free(nodes); }
};
// ok with the outline; refused when the backtracking parser refuses the
// pattern, with its message (as rx_nfa_compile_ok words it) in errbuf and
// the offset of the error in *err_offset; out_of_memory.
Verdict outline_read(const char *pattern, Outline *out, char *errbuf, size_t errbuf_size, size_t *err_offset);

// One warning about the dialect.
struct DialectWarning {
    size_t offset, length;
    const char *rule;     // a short stable name
    char message[160];
};
// Every warning for a pattern, in pattern order (*out a new block of
// *count entries, null when none). The outline, when the pattern has one,
// gives the warnings that need its structure. 0, or -1 out of memory.
int dialect_warnings(const char *pattern, const Outline *outline, DialectWarning **out, size_t *count);
// Where the system engine's syntax error in the pattern lies, when it can be
// known for sure from the pattern's syntax: 1 with *offset, 0 when it
// cannot, -1 when memory runs out.
int engine_error_offset(const char *pattern, EngineSyntaxError error, size_t *offset);

// A caller's rx_error filled in (null is allowed and left alone): a failure
// with its code, offset and message, or success with no offset.
void error_fail(rx_error *err, int code, size_t offset, const char *message);
void error_succeed(rx_error *err);

}  // namespace rx

#endif  // TALLOWIN_REGEX_INTERNAL_H
