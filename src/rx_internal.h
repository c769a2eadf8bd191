// Declarations shared between the library's modules (never installed).
// Everything here has hidden visibility in the shared object; the test
// suite links the same objects statically and may call these directly.
#ifndef RX_INTERNAL_H
#define RX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tallowin_regex.h"

namespace rx {

// ---- Ownership helpers --------------------------------------------------

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A block from the C allocator, released with free() when it goes out of scope.
template <class T>
using CPtr = std::unique_ptr<T, FreeDeleter>;
using CText = CPtr<char>;

// A text buffer that owns its block: every path releases it exactly once.
// Same growth rules as rx_buf_putc; release() hands the block on.
struct TextBuf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    TextBuf() = default;
    TextBuf(const TextBuf &) = delete;
    TextBuf &operator=(const TextBuf &) = delete;
    ~TextBuf() { std::free(data); }

    int putc(int c) { return rx_buf_putc(&data, &len, &cap, c); }
    int append(const char *bytes, size_t n);
    // Makes room for `extra` more bytes (and the NUL) under the same growth
    // rule, for callers that then write at end() and commit(); 0 or -1.
    int reserve(size_t extra);
    char *end() { return data + len; }
    // Takes the bytes written from end() up to w, which must lie in the room reserved.
    void commit(char *w) {
        len = static_cast<size_t>(w - data);
        data[len] = '\0';
    }
    // All or nothing, unlike rx_buf_puts: internal callers discard on failure.
    int puts(const char *s);
    // Hands the block to the caller; an untouched buffer yields an
    // allocated empty text (null only when that allocation fails).
    char *release();
};

// ---- Common runtime (rx_common) ------------------------------------------

// Capacity rule of the text buffer: the block must hold need_len bytes and a
// NUL. Starts from 2 * cap (64 when cap is 0) and doubles while it is at most
// need_len. False when the value would overflow size_t.
bool buf_capacity_for(size_t cap, size_t need_len, size_t *out);
// Appends n bytes in one step (all or nothing); 0 or -1.
int buf_append(char **data, size_t *len, size_t *cap, const char *bytes, size_t n);
// Capacity rule of the per-thread JSON buffer for a need of length + 1 bytes.
size_t json_capacity_for(size_t cap, size_t need);
// Capacity of the calling thread's JSON buffer (0 before its first store).
size_t json_buffer_capacity();
// Zeroes a capture set. Searches clear one per match, so this avoids the
// slow start-up of a generic memset on a record of this size.
void clear_caps(rx_caps *caps);
// Allocates an empty NUL-terminated text; null when memory runs out.
char *new_empty_text();
// Copies n bytes into a new NUL-terminated block; null when memory runs out.
char *copy_bytes(const char *bytes, size_t n);

// ---- Facade helpers (tallowin_regex) -------------------------------------

// Quotes a C string (null counts as empty) as a JSON string literal in a new
// block; null when memory runs out.
char *json_escape_str(const char *text);
// Appends the quoted JSON literal of n bytes to a text buffer; 0 or -1.
int json_quote_append(TextBuf &buf, const char *bytes, size_t n);
// The same without the surrounding quotes, for a literal built in pieces.
int json_escape_append(TextBuf &buf, const char *bytes, size_t n);
// Puts the result cap of the calling thread's queries at `bytes` in place of
// RX_MAX_RESULT_BYTES, so that tests reach it on small texts; 0 restores it.
void set_thread_result_cap(size_t bytes);

// The result cap of the calling thread's queries (RX_MAX_RESULT_BYTES unless
// set_thread_result_cap lowered it).
size_t query_result_cap();
// The exact length of the quoted form of n bytes (quotes aside), for a
// result measured near the cap.
size_t json_escaped_size(const char *bytes, size_t n);

// ---- Inference (rx_infer) -------------------------------------------------

// The verbose layout of a pattern, as inference returns it beside the compact
// one, in a new block (*out); 0, or -1 when memory runs out.
int infer_verbose_layout(const char *pattern, char **out);

// ---- System engine (rx_match_posix) ---------------------------------------

// Rewrites a dialect pattern as POSIX extended text (a new block in
// *out_text), strips the leading flag group into *out_flags and fills
// group_map[1..64] (zeroed by the caller, may be null) with the user group
// number of each engine subexpression. 0, or -1 when memory runs out.
int expand_shorthands(const char *pattern, char **out_text, int *group_map, int *out_flags);
// Why the engine must not compile the POSIX text `ere`, or null when it may
// (the first form for a pattern without inline flags).
const char *check_engine_limits(const char *ere);
const char *check_engine_limits(const char *ere, int inline_flags);
// The same, also telling whether the pattern holds anchors (the engine then
// searches differently with and without groups; see EnginePattern).
const char *check_engine_limits(const char *ere, int inline_flags, bool *has_anchors);
// The estimates behind check_engine_limits, for tests and benchmarks.
struct EngineCost {
    const char *refusal;         // as check_engine_limits
    uint64_t nodes;              // engine nodes
    uint64_t closure_entries;    // epsilon-closure entries (inverted copy included)
    uint64_t compile_bytes;      // estimated compile peak
    uint64_t empty_chain;        // longest run of empty-matching nodes
    uint64_t stack_bytes;        // closure recursion of the compiler
    uint64_t search_work;        // estimated search work (units of about 13 ns)
    uint64_t loop_copies;        // copies of counted repeats that loop
    uint64_t growing_copies;     // copies of parts that can grow without bound
};
// Runs the whole estimate without stopping at the first limit passed (so it
// may take longer than the check). 0 with *out filled, -1 when memory runs out.
int estimate_engine_cost(const char *ere, EngineCost *out);

// A translated and compiled pattern, reusable for many searches.
struct EnginePattern;
// What a compile is for: a check needs no locator.
enum class EngineUse { search, check };
// Translates and compiles. 0 on success with *out set; -1 with the refusal or
// the engine's message in errbuf (rules of rx_engine_compile_ok).
int engine_compile(const char *pattern, EnginePattern **out, char *errbuf, size_t errbuf_size,
                   EngineUse use = EngineUse::search);
void engine_free(EnginePattern *pat);
struct EnginePatternDeleter {
    void operator()(EnginePattern *p) const noexcept { engine_free(p); }
};
using EnginePatternPtr = std::unique_ptr<EnginePattern, EnginePatternDeleter>;

// What a search returns when memory runs out (beside 1 match, 0 none, -1
// engine error).
constexpr int kSearchOutOfMemory = -2;

// One text searched from successive positions with one pattern: the first
// search reads the whole text once (in linear time), later ones reuse that.
// The text must outlive it.
struct EngineText;
int engine_text_begin(const EnginePattern *pat, const char *text, size_t text_len, EngineText **out);
// The next match at or after pos, seeing the whole text as context (so ^
// and $ keep their real meaning at pos). 1 match (absolute offsets; caps
// cleared and filled when given), 0 none, -1 engine error, kSearchOutOfMemory.
int engine_text_search(EngineText *t, size_t pos, size_t *out_start, size_t *out_end, rx_caps *caps);
void engine_text_free(EngineText *t);
struct EngineTextDeleter {
    void operator()(EngineText *t) const noexcept { engine_text_free(t); }
};
using EngineTextPtr = std::unique_ptr<EngineText, EngineTextDeleter>;
// A single search (engine_text_search on a text of its own).
int engine_search(const EnginePattern *pat, const char *text, size_t text_len, size_t pos,
                  size_t *out_start, size_t *out_end, rx_caps *caps);

// ---- Backtracking matcher (rx_match_win) ----------------------------------

// The search of rx_nfa_find_caps with an explicit step budget in place of
// 8 * text_len + 1000000, so that tests can probe the budget's edge.
int nfa_find_with_budget(const char *pattern, const char *text, size_t text_len,
                         size_t offset, size_t *out_start, size_t *out_end, rx_caps *caps,
                         int64_t budget);
// The calling thread's matcher state as its last search left it.
struct NfaThreadState {
    int64_t steps_left;
    int32_t depth;
    int32_t budget_hit;
    int32_t caplog_n;
};
NfaThreadState nfa_thread_state();
// rx_nfa_compile_ok that also tells where the parser stopped: 0 accepted;
// -1 refused, with the message in errbuf and the byte offset of the error
// in *err_offset; -2 when memory ran out (errbuf then reads "parse error",
// as rx_nfa_compile_ok words it).
int nfa_check_at(const char *pattern, char *errbuf, size_t errbuf_size, size_t *err_offset);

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

// Successive non-overlapping matches of a compiled pattern over a text, with
// the rules of rx_match_all_caps (a pattern beginning with '^' stops after
// its first match; an empty match moves the next search one byte on), and
// a stop checked before each search.
class QueryCursor {
  public:
    QueryCursor(const EnginePattern *pat, const char *pattern, const char *text, size_t len,
                const QueryStop &stop);
    QueryCursor(const QueryCursor &) = delete;
    QueryCursor &operator=(const QueryCursor &) = delete;
    ~QueryCursor();
    // 1 with the next match, 0 when none is left, -1 with the message set
    // ("stopped", "out of memory" or the engine's error).
    int next(size_t *start, size_t *end, rx_caps *caps);

  private:
    const EnginePattern *pat_;
    const char *text_;
    size_t len_;
    bool anchored_;
    bool done_ = false;
    size_t pos_ = 0;
    QueryStop stop_;
    EngineText *searched_ = nullptr;
};
// Compiles a pattern for a query: null with "out of memory" or, for a
// refused pattern, "invalid pattern: REASON" (as_search: the message of a
// failed search, as the enumerations give it).
EnginePatternPtr query_compile(const char *pattern, bool as_search = false);
// Sets "out of memory" (or "result exceeds N bytes" when too_large) and
// returns -1.
int query_failed(bool too_large);

// A template of rx_substitute, read once: pieces that are literal bytes of
// the template or a group of the match (0 the whole match).
struct TemplatePiece {
    int group;      // -1: literal bytes
    size_t at, n;   // the literal bytes in the template
};
// Reads `text` against the groups that rx_test reports for `pattern`. 0
// with the pieces in *out (an array of *count, a new block), -1 with the
// error set ("unknown group 7 at offset 3", "malformed group reference at
// offset 3", "out of memory").
int template_read(const char *pattern, const char *text, TemplatePiece **out, size_t *count);
// The document of rx_substitute (and its stoppable variant) in the thread's
// JSON buffer, or null with the message set.
const char *substitute_document(const char *pattern, const char *text, size_t len, const char *template_text,
                                const QueryStop &stop);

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
// One token of the dialect as the system engine's translator reads it
// (rx_match_posix_translate): the leading flag group is skipped, a
// backslash takes the byte after it, brackets hold their members up to a
// ']' that is not first ('[:name:]', '[.x.]', '[=x=]' whole), and a lazy
// mark after a quantifier belongs to it.
struct DialectToken {
    enum Kind : uint8_t { byte, escape, dot, bracket_open, bracket_member, bracket_symbol, bracket_close,
                          paren_open, paren_close, bar, quantifier };
    Kind kind;
    bool capturing;  // paren_open: not '(?:'
    size_t at, len;  // bytes of the pattern (a quantifier's include its lazy mark)
    size_t lazy_at;  // quantifier: offset of its lazy mark, or SIZE_MAX
};
// Calls visit(ctx, token) for every token in pattern order; allocates nothing.
void dialect_lex(const char *pattern, void (*visit)(void *ctx, const DialectToken &token), void *ctx);
// Offsets of the opening parentheses that the system engine numbers (its
// translator's reading: every '(' outside brackets and escapes, '(?:'
// included), in order, so that group k opens at offsets[k - 1]; *capturing
// tells which capture. New blocks, null when there are none. 0 or -1.
int engine_parens(const char *pattern, size_t **offsets, unsigned char **capturing, size_t *count);
// 0 with the outline; 1 when the backtracking parser refuses the pattern,
// with its message (as rx_nfa_compile_ok words it) in errbuf and the offset
// of the error in *err_offset; -1 when memory runs out.
int outline_read(const char *pattern, Outline *out, char *errbuf, size_t errbuf_size, size_t *err_offset);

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
// Where the system engine's refusal `message` of the pattern lies, when it
// can be known for sure from the pattern's syntax: 1 with *offset, 0 when
// it cannot, -1 when memory runs out.
int engine_error_offset(const char *pattern, const char *message, size_t *offset);

}  // namespace rx

#endif  // RX_INTERNAL_H
