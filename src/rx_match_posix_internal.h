// What the system-engine matcher (rx_match_posix) offers the library's other
// modules: the dialect's translation to POSIX extended text, the engine's
// limits, and a compiled pattern with its searches. Never installed.
#ifndef RX_MATCH_POSIX_INTERNAL_H
#define RX_MATCH_POSIX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rx_common_internal.h"
#include "rx_prefilter_hits.h"

namespace rx {

// ---- Translation (rx_match_posix_translate) ----------------------------------

// Rewrites a dialect pattern as POSIX extended text (a new block in
// *out_text), strips the leading flag group into *out_flags and fills
// group_map[1..64] (zeroed by the caller, may be null) with the user group
// number of each engine subexpression. 0, or -1 when memory runs out.
int expand_shorthands(const char *pattern, char **out_text, int *group_map, int *out_flags);

// One token of the dialect as the translator reads it: the leading flag group is skipped, a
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

// The regcomp flags a pattern with these leading flags is compiled with.
int engine_compile_flags(int inline_flags);

// ---- Limits (rx_match_posix_limits) -------------------------------------------

// Whether the engine may compile a POSIX text, judged from the text alone.
struct EngineLimits {
    Verdict verdict = Verdict::ok;
    const char *reason = nullptr;  // refused: why, a static text
    bool has_anchors = false;      // the engine then searches differently with and without groups
};
// inline_flags are the bits of the dialect's leading flag group.
EngineLimits check_engine_limits(const char *ere, int inline_flags);
// Whether a POSIX text is a short run of ordinary bytes: no operator, group,
// class or anchor. No limit can be near for it, and the engine's compiler
// cannot refuse it but for lack of memory.
bool engine_plain_literal(const char *ere);

// ---- Compile and search (rx_match_posix) -----------------------------------------

// A translated and compiled pattern, reusable for many searches.
struct EnginePattern;
// What a compile is for: a check needs no locator.
enum class EngineUse { search, check };
// Which of the engine's syntax errors refused a pattern, for the callers
// that point at it (none: refused by the limits, or for another reason).
enum class EngineSyntaxError : uint8_t { none, unmatched_paren, unmatched_bracket, bad_interval, nothing_to_repeat };
// Translates and compiles. ok with *out set; refused with the limits' or
// the engine's reason in errbuf (rules of write_message; *syntax, when
// given, says which syntax error it was; *by_limits, when given, whether
// the library's own limits refused it before the engine saw it);
// out_of_memory with that message.
Verdict engine_compile(const char *pattern, EnginePattern **out, char *errbuf, size_t errbuf_size,
                       EngineUse use = EngineUse::search, EngineSyntaxError *syntax = nullptr,
                       bool *by_limits = nullptr);
void engine_free(EnginePattern *pat);
// Whether a match of the pattern reports user group g (1..16): some
// subexpression of the engine is that group.
bool engine_reports_group(const EnginePattern *pat, int g);
// Whether the engine's compiled pattern has any subexpression (a group of
// any kind); without one a match's capture set is always empty.
bool engine_has_groups(const EnginePattern *pat);
struct EnginePatternDeleter {
    void operator()(EnginePattern *p) const noexcept { engine_free(p); }
};
using EnginePatternPtr = std::unique_ptr<EnginePattern, EnginePatternDeleter>;

// What a search returns when memory runs out, and when finding the matches
// in this text would take more work than the locator allows for its length
// (beside 1 match, 0 none, -1 engine error).
constexpr int kSearchOutOfMemory = -2;
constexpr int kSearchTooCostly = -3;

// One text searched from successive positions with one pattern: the first
// search reads the whole text once (in linear time), later ones reuse that.
// The text must outlive it.
// `hits` (may be null) are what engine_measure_text noted in this text; they
// must outlive it.
struct EngineText;
int engine_text_begin(const EnginePattern *pat, const char *text, size_t text_len, EngineText **out,
                      const PrefilterHits *hits = nullptr);
// The length of the NUL-terminated `text`, measured in the same pass that
// notes in *hits where the pattern's prefilter begins, so that a search
// started with them need not read that part of the text again.
size_t engine_measure_text(const EnginePattern *pat, const char *text, PrefilterHits *hits);
// The next match at or after pos, seeing the whole text as context (so ^
// and $ keep their real meaning at pos). 1 match (absolute offsets; caps
// cleared and filled when given), 0 none, -1 engine error, kSearchOutOfMemory,
// kSearchTooCostly.
int engine_text_search(EngineText *t, size_t pos, size_t *out_start, size_t *out_end, rx_caps *caps);
void engine_text_free(EngineText *t);
// Whether the pattern's matches, asked without groups, are the locator's
// answers alone; engine_text_spans then lists them.
bool engine_lists_alone(const EnginePattern *pat);
// The room engine_text_spans may fill.
constexpr size_t kMaxSpanBatch = 128;
// Where engine_lists_alone: the matches that successive engine_text_searches
// without groups would give, each from where the one before leaves the
// listing (its end, one past an empty match), the first from pos: a batch of
// them in out (room for kMaxSpanBatch), their number in *n. 1 when more may
// follow, 0 when none follows the last, kSearchOutOfMemory or
// kSearchTooCostly met after the *n spans, which hold.
int engine_text_spans(EngineText *t, size_t pos, MatchSpan *out, size_t *n);
struct EngineTextDeleter {
    void operator()(EngineText *t) const noexcept { engine_text_free(t); }
};
using EngineTextPtr = std::unique_ptr<EngineText, EngineTextDeleter>;
// The fixed part of the bytes the engine may be handed over one text's
// windows, and the bytes of states it may build before a text's searches go
// on with a fresh compile. Tests lower them for the calling thread, so that
// short texts reach both; null restores the library's own.
struct EngineBudgets {
    uint64_t window_base;
    uint64_t states;
};
void set_thread_engine_budgets(const EngineBudgets *budgets);
// A single search (engine_text_search on a text of its own).
int engine_search(const EnginePattern *pat, const char *text, size_t text_len, size_t pos,
                  size_t *out_start, size_t *out_end, rx_caps *caps);

}  // namespace rx

#endif  // RX_MATCH_POSIX_INTERNAL_H
