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

}  // namespace rx

#endif  // RX_INTERNAL_H
