/*
 * tallowin_regex: regular-expression services for an interactive workbench.
 *
 * Plain C interface; every exported name starts with rx_. All text is bytes
 * (no encoding is assumed, no locale is set by the library).
 *
 * Ownership, in short:
 *   - A pointer returned by a JSON query (rx_test, rx_replace_preview,
 *     rx_validate, rx_generate) or by rx_tls_put_json / rx_tls_printf_json
 *     belongs to the library and to the calling thread. It stays valid until
 *     that thread's next successful JSON store; never free it.
 *   - Every other block handed out through an out-parameter (escaped
 *     literals, inferred patterns, replacement results, enumeration arrays
 *     and texts) comes from the C allocator and is the caller's, to release
 *     with rx_buf_free (or free).
 *   - rx_last_error points at one process-wide message slot, overwritten by
 *     the next failure on any thread.
 *
 * The system-engine functions (rx_engine_*, rx_match_*, rx_test,
 * rx_replace_*, rx_substitute*, and patterns compiled for RX_COMPILE_ENGINE)
 * answer exactly as the C library's POSIX regex engine does, in time linear
 * in the text: a locator finds where each match starts and ends, and the
 * engine is asked only there, over that match (or not at all, where its
 * answer is the locator's). The locator's work is bounded per text: where
 * building its states would pass 16 Mi node visits plus 16 per byte (a
 * counted repeat of thousands of copies over runs just shorter than it),
 * the search fails with "pattern too costly for the system engine to search
 * in this text". Where an anchor stands inside a repeated part the locator
 * treats it as always holding and the engine decides each start, which
 * adversarial texts can make slower. The engine cannot be interrupted: run
 * queries where you can stop them (a worker process you can kill, for
 * example). The README's layout section lists the project's words.
 */
#ifndef TALLOWIN_REGEX_H
#define TALLOWIN_REGEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RX_API __attribute__((visibility("default")))
#define RX_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define RX_API
#define RX_PRINTF(fmt, first)
#endif

/* Inline flags, read from a leading group such as "(?im)". */
#define RX_FLAG_ICASE 1     /* i: letters match regardless of case */
#define RX_FLAG_MULTILINE 2 /* m: ^ and $ also match at line boundaries */
/* s: '.' takes a line feed too. On the backtracking matcher it then matches
 * every byte. On the system engine it is the bracket [[:print:][:space:]]
 * of the "C" locale: the printable ASCII bytes 0x20..0x7e and the white
 * space \t \n \v \f \r, but no other control byte and no byte from 0x80
 * up. Of the bytes 'a' 0x01 \n 0xe9 0x7f \t, '(?s).' takes 'a', \n and \t
 * on the system engine and all six on the backtracking matcher; '.' without
 * s takes all but \n on both. */
#define RX_FLAG_DOTALL 4

/* Size of the process-wide error slot, terminating NUL included. */
#define RX_ERROR_SLOT_SIZE 512
/* Longest text that enumeration, rx_test and replacement accept, in bytes. */
#define RX_MAX_TEXT_BYTES 10485760
/* Largest result that enumeration, rx_test and replacement build, in bytes:
 * the document or text (NUL aside), or the arrays and copies handed out.
 * 64 per byte of the longest text, so rx_test without groups always fits
 * ('.' on 10 MiB: up to 628 MB); "result exceeds 671088640 bytes" beyond. */
#define RX_MAX_RESULT_BYTES 671088640
/* Deepest group nesting that either matcher accepts. */
#define RX_MAX_GROUP_NESTING 250

/* Limits of the system engine. The C library's regex compiler copies the
 * operand of every counted repeat and computes, for every node of the
 * result, the set of nodes it reaches without consuming input; its memory,
 * its recursion depth and its time grow with both. The search is asked only
 * from the start of each match, over a window that ends right after it, so
 * it finds the match at once; what it does inside one window (building the
 * states of its automaton, placing the groups) still grows with the
 * pattern. Before compiling, the library estimates these costs from the
 * pattern (upper bounds calibrated on the C library 2.36 on a current
 * x86-64 core) and refuses a pattern that passes one of these:
 *   RX_ENGINE_MAX_COMPILE_BYTES: estimated peak memory of the compile,
 *     80 MiB: the largest pattern that generation writes, 64 alternatives
 *     of 4,096 literal bytes, needs up to 74 MiB; a 1 MiB literal does not
 *     fit.
 *   RX_ENGINE_MAX_EMPTY_CHAIN: longest run of engine nodes that match the
 *     empty string one after another (empty groups, the optional copies of
 *     'x{0,n}' behind a group or an anchor, the alternatives of a group),
 *     each a level of recursion in the compiler: 1,600 keep it within a
 *     256 KiB thread stack. '()' written 800 times passes, 801 times not.
 *   RX_ENGINE_MAX_SEARCH_WORK: estimated work of the states the search
 *     builds for counted repeats and for the pattern's length (states per
 *     position of a repeat, times the nodes active at once, over at most
 *     1 MiB of window), in units of about 13 ns. They are built once and
 *     kept for every later window: over 1 MiB of back-to-back matches
 *     'x{1,1900}' takes 75 ms, 'x{32767}' 0.33 s, '(a{181}){181}' 0.43 s;
 *     '^[A-Za-z_]{2,2900}$' and 'x{32767}' pass, '(a{255}){255}' (1.8 s)
 *     does not.
 *   RX_ENGINE_MAX_LOOP_COPIES: copies made by counted repeats inside '*',
 *     '+' or 'x{m,}' ('([a-z]{2,10} )*' makes 10; '(a{1,100})*' 100): each
 *     turn walks them again to place the groups ('(a{1,16})*' over a 1 MiB
 *     match: 0.71 s, '(a{1,100})*' 4.1 s).
 *   RX_ENGINE_MAX_GROWING_COPIES: copies of a part that can grow without
 *     bound: each stays active over the whole match, which the search walks
 *     again to place the groups, about 60 ms per copy and MiB ('(a+){16}'
 *     passes, 0.95 s over a 1 MiB match; '(a+){17}' not).
 *   RX_ENGINE_MAX_GROUP_WIDTH: for a pattern with groups, the nodes that
 *     can be active at one byte, which the search walks again at every
 *     byte of every match to place the groups (6 to 12 ms per MiB for each;
 *     each alternative of a group counts one, set up again in every window),
 *     counted over a window of at most 1 MiB, or of the longest match when
 *     the pattern is anchored at the start (one window per text).
 *     '(x{1,512})' passes (about 3 s over 1 MiB of matches), '(x{1,513})'
 *     and '(a{0,30}){0,30}' (5 s) do not, nor 1,000 alternatives of 3
 *     bytes in a group (150 s); '^(x{1,1000})$' passes.
 *   RX_ENGINE_MAX_ANCHOR_WORK: anchors ('^', '$', '\b', '\B', '\<', '\>')
 *     among parts that match the empty string one after another, times the
 *     length of that run ('\b' counts 4): the compiler copies the run behind
 *     every anchor and walks the copies again and again; inside '*' or '+'
 *     over an operand that can match the empty string the work is squared.
 *     '(\b(|||||||||))*' passes, with 20 bars not; '\b()' written 15 times
 *     passes, 16 times not.
 *   RX_ENGINE_MAX_CLOSURE_WORK: the work of the compiler's closure phase,
 *     in units of about a nanosecond, where anchors and loops over parts
 *     that match the empty string meet. The compiler keeps a node's closure
 *     only when the walk below it met no node still being worked on, so
 *     from every node that reaches such a loop it walks every epsilon path
 *     again, and behind an anchor it copies what follows with each loop
 *     unrolled once: the work is exponential in short patterns ('(a*)*\b'
 *     written 12 times: 17.7 s; '(()|){20}(a*)*': 4.7 s; '(a?|\b){10}':
 *     0.3 s). The library rehearses that phase on the compiler's own graph
 *     of nodes, counting its steps, and stops at the limit: every pattern
 *     of at most 4 KiB that passes compiles in about 0.1 s at most
 *     (measured over the guard grid and 68,000 random patterns rich in
 *     empty matches, loops and anchors).
 *   RX_ENGINE_MAX_AUTOMATON_BYTES: estimated memory of the automaton the
 *     search may build over one window, 64 MiB: after an unbounded loop,
 *     each position whose class meets an earlier one's without being the
 *     same doubles its states (about 2.2 KiB each), and one window can
 *     hold a match of any length. '^[ab]*a[ab]{13}x' passes (0.40 s and
 *     36 MiB over a 1 MiB match), '^[ab]*a[ab]{14}x' not (1.1 s, 72 MiB;
 *     with 20 letters, minutes and gigabytes).
 * Back-references, a quantifier right after another one and groups nested
 * deeper than RX_MAX_GROUP_NESTING are refused as well. Over a match at
 * every byte, with groups, setting up each window still costs 25 to 70 ns
 * per node of its first state: '(){100}' takes 7 s per MiB of empty
 * matches, 250 nested groups around 'a' 12.7 s per MiB of 'a' (listing that
 * many matches costs much anyway); such patterns are not refused. */
#define RX_ENGINE_MAX_COMPILE_BYTES 83886080
#define RX_ENGINE_MAX_EMPTY_CHAIN 1600
#define RX_ENGINE_MAX_SEARCH_WORK 56000000
#define RX_ENGINE_MAX_LOOP_COPIES 16
#define RX_ENGINE_MAX_GROWING_COPIES 16
#define RX_ENGINE_MAX_GROUP_WIDTH 512
#define RX_ENGINE_MAX_ANCHOR_WORK 4000
#define RX_ENGINE_MAX_CLOSURE_WORK 60000000
#define RX_ENGINE_MAX_AUTOMATON_BYTES 67108864

/* Limits of the backtracking matcher (whose names carry NFA, as rx_nfa_* do).
 *   RX_NFA_MAX_TREE_BYTES: memory of the syntax tree its parser builds, as
 *     requested from the C allocator (24 bytes a node, 56 a class, 8 a slot
 *     of the list of a concatenation or alternation, lists growing by
 *     doubling), 40 MiB. The parser counts as it builds and, once past the
 *     limit, frees what it built and refuses the pattern with "pattern too
 *     large for the backtracking matcher (its syntax tree would need more
 *     than 40 MiB)" at offset 0: a 1 MiB literal (32 MiB) and 100,000
 *     alternatives of 6 bytes (23 MiB) pass, a 1.2 MiB literal does not, and
 *     refusing a 4 MiB one peaks at under 50 MiB. Every check and search that
 *     parses (rx_nfa_*, rx_validate*, rx_check, rx_explain) obeys it.
 *   RX_NFA_STEPS_PER_BYTE, RX_NFA_BASE_STEPS: the step budget of one search,
 *     RX_NFA_STEPS_PER_BYTE * text_len + RX_NFA_BASE_STEPS steps (one per
 *     node entered); rx_nfa_find_caps_budget lets a host spend one budget
 *     over many searches instead.
 *   RX_NFA_MAX_REPEAT_DEPTH: repeat iterations in progress at once, summed
 *     over nested repeats; a repeat stops there. */
#define RX_NFA_MAX_TREE_BYTES 41943040
#define RX_NFA_STEPS_PER_BYTE 8
#define RX_NFA_BASE_STEPS 1000000
#define RX_NFA_MAX_REPEAT_DEPTH 2048

/* Capture groups 1..16 of one match. Offsets count from the beginning of the
 * text; a slot is present only when set[g] is 1. Slot 0 is never written. */
typedef struct rx_caps {
    uint64_t start[17];
    uint64_t end[17];
    unsigned char set[17];
} rx_caps;

/* ---- Error slot and per-thread JSON result ---------------------------- */

/* Formats a message into the process-wide error slot (cut at 511 bytes). */
RX_API void rx_set_error(const char *fmt, ...) RX_PRINTF(1, 2);
/* Empties the error slot. */
RX_API void rx_clear_error(void);
/* Address of the error slot's text; never null, owned by the library. */
RX_API const char *rx_last_error(void);
/* Copies len bytes of src into this thread's JSON buffer and returns it
 * (library-owned), or null with "null JSON" / "out of memory for JSON buffer". */
RX_API const char *rx_tls_put_json(const char *src, size_t len);
/* Formats into this thread's JSON buffer; library-owned result or null. */
RX_API const char *rx_tls_printf_json(const char *fmt, ...) RX_PRINTF(1, 2);

/* ---- Growable text buffer ---------------------------------------------- */
/* A text buffer is three caller variables (data, length, capacity), starting
 * as NULL, 0, 0. The block is the holder's; a failed append never frees it. */

/* Appends the low 8 bits of c; 0 on success, -1 if growing failed. */
RX_API int rx_buf_putc(char **data, size_t *len, size_t *cap, int c);
/* Appends a NUL-terminated text; 0 or -1 (bytes before a failure stay). */
RX_API int rx_buf_puts(char **data, size_t *len, size_t *cap, const char *text);
/* Appends printf-formatted text (up to its first NUL); 0 or -1. */
RX_API int rx_buf_printf(char **data, size_t *len, size_t *cap, const char *fmt, ...)
    RX_PRINTF(4, 5);
/* Releases a block that the library handed out (null is ignored). */
RX_API void rx_buf_free(void *block);

/* ---- Pattern text helpers ---------------------------------------------- */

/* Length of a leading "(?ims)" group (0 if none); *out_flags (may be null)
 * receives its RX_FLAG_* bits, or 0. */
RX_API long rx_parse_leading_flags(const char *pattern, int *out_flags);
/* Escapes len bytes (data may be null: empty) so they match only themselves.
 * On 0, *out is a new caller-owned text and *out_len (may be null) its length;
 * -1 when memory runs out, with nothing written. */
RX_API int rx_escape_literal(const char *data, size_t len, char **out, size_t *out_len);

/* ---- System engine (C library POSIX regex) ----------------------------- */

/* 0 if the pattern compiles, -1 otherwise with a message in errbuf (written
 * only when errbuf is non-null and errbuf_size > 0; empty on success). */
RX_API int rx_engine_compile_ok(const char *pattern, char *errbuf, size_t errbuf_size);
/* First match at or after offset: 1 found (offsets absolute, caps filled if
 * given), 0 none, -1 error. caps (may be null) is cleared on entry.
 * Unlike rx_nfa_find, the text is read up to its NUL whatever text_len
 * says, and the byte at offset counts as the start of the text: '^b' on
 * "ab" from offset 1 matches, '\<' holds there. Each call compiles the
 * pattern and reads the text anew, so a loop over the matches is quadratic;
 * iterate a compiled pattern (rx_iter_new below) instead. */
RX_API int rx_engine_find_caps(const char *pattern, const char *text, size_t text_len,
                               size_t offset, size_t *out_start, size_t *out_end,
                               rx_caps *caps);
/* Constant text for a failed search ("match engine error"); never free it. */
RX_API const char *rx_engine_last_error(void);

/* ---- Backtracking matcher ---------------------------------------------- */
/* The library's own matcher (rx_nfa_* is its fixed prefix): it reads the
 * dialect with a parser of its own (\b and \B included), numbers the
 * capturing groups only, and never gives back what a repeat or an
 * alternative took. */

/* 0 if the backtracking parser accepts the pattern, -1 with its message. */
RX_API int rx_nfa_compile_ok(const char *pattern, char *errbuf, size_t errbuf_size);
/* Backtracking search over text_len bytes (NULs allowed): 1 found, 0 none,
 * -1 when the pattern does not parse or the step budget ran out. */
RX_API int rx_nfa_find(const char *pattern, const char *text, size_t text_len,
                       size_t offset, size_t *out_start, size_t *out_end);
/* As rx_nfa_find, also filling caps (may be null). */
RX_API int rx_nfa_find_caps(const char *pattern, const char *text, size_t text_len,
                            size_t offset, size_t *out_start, size_t *out_end,
                            rx_caps *caps);
/* As rx_nfa_find_caps, drawing on the caller's step budget instead of one of
 * its own: *budget (not null) holds the steps the search may take and
 * receives what is left when it returns (never more, never below 0), so that
 * a host listing many matches can give the whole listing one budget, such as
 * RX_NFA_STEPS_PER_BYTE * text_len + RX_NFA_BASE_STEPS, whose steps then
 * stay linear in the text whatever the pattern. With that budget it answers exactly as
 * rx_nfa_find_caps. -1 also when *budget runs out before a match (*budget is
 * then 0, unless the repeat limit stopped the search). A null budget, a
 * pattern that does not parse or a null text with text_len > 0 gives -1 with
 * nothing written. The budget is the caller's variable, read at entry and
 * written once before return: the call is as thread-safe as rx_nfa_find_caps
 * (its matcher state is per thread) provided no other thread uses *budget
 * meanwhile. Allocates only the syntax tree, freed before it returns. */
RX_API int rx_nfa_find_caps_budget(const char *pattern, const char *text, size_t text_len,
                                   size_t offset, size_t *out_start, size_t *out_end,
                                   rx_caps *caps, int64_t *budget);

/* ---- Inference --------------------------------------------------------- */

/* Synthesises an anchored pattern matching every example. On 0, *out_pattern
 * and *out_verbose are new caller-owned texts; -1 with "no examples" or
 * "out of memory" in the error slot, nothing written. */
RX_API int rx_infer_pattern(const char *const *examples, int count, char **out_pattern,
                            char **out_verbose);

/* ---- Enumeration and replacement ---------------------------------------- */

/* How every listing moves on (rx_match_all*, rx_replace_*, rx_test,
 * rx_substitute*, and rx_iter_next on either matcher): the next search
 * starts where the match ended, or one byte further after an empty match.
 * So an empty match may follow a non-empty one at the same offset ('a*' on
 * "baac": 0..0, 1..3, 3..3, 4..4), and a pattern that can match the empty
 * string matches at the text's end too. When the pattern's first byte is
 * '^' the listing ends after its first match: '^a|b' on "abb" lists "a"
 * alone. A pattern that begins with anything else is listed in full:
 * '(^a|b)', '(?i)^a|b', '(?m)^a', and one compiled with any RX_FLAG_*
 * option (the flags stand as a leading group). The backtracking
 * matcher also tries a pattern whose first byte is '^' at offset 0 only:
 * rx_nfa_find of '^a|b' finds nothing in "xb", where the system engine
 * finds the "b". */

/* Every match in text order, moving on as above. On 0 the caller owns
 * *starts, *ends, *texts (and each texts[i]) and *caps_out; with no match
 * all are null and *count 0. On -1 every out-parameter reads null / 0. caps_out may be null. What it
 * holds counts against RX_MAX_RESULT_BYTES: the arrays as they double (16
 * bytes a match, 312 with caps_out) and each text with its NUL, so a plain
 * listing always fits and one with caps_out up to 2^21 matches. */
RX_API int rx_match_all_caps(const char *pattern, const char *text, int **starts, int **ends,
                             char ***texts, int *count, rx_caps **caps_out);
/* As rx_match_all_caps without capture sets. */
RX_API int rx_match_all(const char *pattern, const char *text, int **starts, int **ends,
                        char ***texts, int *count);
/* Replaces every match with the literal replacement (null: delete). On 0,
 * *result is a new caller-owned text of at most RX_MAX_RESULT_BYTES bytes
 * and *count the number replaced. */
RX_API int rx_replace_all(const char *pattern, const char *text, const char *replacement,
                          char **result, int *count);

/* ---- JSON queries (results owned by the library, per thread) ------------ */

/* {"matches":[...]} for every match with its groups, or null (also when it
 * would pass RX_MAX_RESULT_BYTES). */
RX_API const char *rx_test(const char *pattern, const char *text);
/* {"result":...,"count":N}, or null (also past RX_MAX_RESULT_BYTES). */
RX_API const char *rx_replace_preview(const char *pattern, const char *text,
                                      const char *replacement);
/* 0 if both matchers accept the pattern, else -1 with a message in errbuf:
 * the system engine's when it refuses (the backtracking parser then does not
 * run), else "NFA reject (engine ok): " and the backtracking parser's (a
 * fixed wording: NFA there, as in rx_nfa_*, names the backtracking matcher). */
RX_API int rx_validate_pattern(const char *pattern, char *errbuf, size_t errbuf_size);
/* {"ok":true} or {"ok":false,"error":...}; null only if it cannot be stored. */
RX_API const char *rx_validate(const char *pattern);
/* {"pattern":...,"verbose":...} synthesised from a JSON array of strings. */
RX_API const char *rx_generate(const char *examples_json);

/* ---- Workbench: substitution, checks, explanation, stoppable queries ---- */

/* Template of rx_substitute: $0 or $& the whole match, $N and ${N} group N
 * (decimal, as many digits as follow; the numbers rx_test reports for the
 * same pattern), $$ one dollar. A group that did not take part expands to
 * nothing. Any other '$' is itself, and so is every other byte ('\'
 * included). A number that names no group rx_test can report for the
 * pattern ("unknown group 7 at offset 3") and a '${' not closed by digits
 * and '}' ("malformed group reference at offset 3") fail the call; offsets
 * count bytes of the template. */

/* {"result":"...","count":N}: every match replaced by the expanded template
 * (library-owned, as rx_replace_preview), or null (past RX_MAX_RESULT_BYTES
 * too). */
RX_API const char *rx_substitute(const char *pattern, const char *text, const char *template_text);
/* As rx_substitute into *result, a new caller-owned text, with *count the
 * number of matches; 0, or -1 with *result null and *count 0. */
RX_API int rx_substitute_all(const char *pattern, const char *text, const char *template_text,
                             char **result, int *count);
/* Both matchers' verdicts with the byte offset of the error where it is
 * known, and the dialect's warnings (library-owned; null only when memory
 * runs out):
 * {"valid":B,"engine":{"ok":B,"message":"...","offset":N|null},
 *  "backtracking":{...},"warnings":[{"offset":N,"length":N,"rule":"...",
 *  "message":"..."},...]} */
RX_API const char *rx_check(const char *pattern);
/* The pattern as the library reads it, a tree of nodes with their byte
 * spans and descriptions (library-owned; the README gives the shape), or
 * {"ok":false,"message":...,"offset":N|null} when the backtracking parser
 * refuses it; null only when memory runs out. */
RX_API const char *rx_explain(const char *pattern);

/* Options of the stoppable queries (a null options pointer: all defaults). */
#define RX_TEXT_NUL_TERMINATED ((size_t)-1)
typedef struct rx_options {
    /* Bytes of text to read, or RX_TEXT_NUL_TERMINATED. The system engine
     * reads up to the first NUL among them: the query answers on the bytes
     * before it, as the plain functions do. The text need not be
     * NUL-terminated; when no NUL falls within text_len the query works on
     * a terminated copy (text_len + 1 more bytes). */
    size_t text_len;
    /* When non-null and another thread stores a non-zero value there, the
     * query stops at its next check. */
    const volatile int *cancel;
    /* When non-zero, the query stops at its first check after this many
     * milliseconds from its start. */
    unsigned deadline_ms;
    /* The backtracking iterator's total step budget over all its searches
     * (rx_iter_next on an RX_COMPILE_BACKTRACKING pattern); 0: each search
     * has its own, 8 per byte of text plus 1,000,000, as rx_nfa_find_caps.
     * Last field, so that callers that zero the record keep the default;
     * only rx_iter_new reads it, so a host built against the record
     * without it still passes what the functions below read. */
    unsigned long long nfa_budget;
} rx_options;
/* The queries above and below with options. The stop is checked before
 * each search (before each batch of at most 128 matches where the locator
 * answers alone, without the C library); a single engine search (one match, or the scan for the next
 * one), writing that match into the result and the final store cannot be
 * interrupted.
 * A stopped query fails with "stopped": null or -1, the previous JSON
 * document of the thread untouched, nothing handed out. */
RX_API const char *rx_test_opt(const char *pattern, const char *text, const rx_options *options);
RX_API const char *rx_replace_preview_opt(const char *pattern, const char *text, const char *replacement,
                                          const rx_options *options);
RX_API const char *rx_substitute_opt(const char *pattern, const char *text, const char *template_text,
                                     const rx_options *options);
/* rx_match_all_caps with options; caller-owned arrays as there. */
RX_API int rx_match_all_caps_opt(const char *pattern, const char *text, const rx_options *options,
                                 int **starts, int **ends, char ***texts, int *count, rx_caps **caps_out);


/* ---- Compiled patterns ---------------------------------------------------
 *
 * A pattern compiled once and searched any number of times, by any number of
 * threads at once: an rx_regex is immutable after rx_compile. Every function
 * of this block reports failure in an rx_error of the caller's (when the
 * pointer given is not null) and never reads or writes the process-wide
 * error slot of rx_last_error, nor the thread's JSON buffer.
 *
 * Error codes (rx_error.code; 0 on success):
 *   RX_ERR_ARGUMENT       a null pointer or an unknown option bit
 *   RX_ERR_SYNTAX         the matcher refuses the pattern (offset set where
 *                         the position is known, as rx_check gives it)
 *   RX_ERR_TOO_COSTLY     the system engine's limits refuse the pattern, or
 *                         a search would pass the work allowed for the text
 *   RX_ERR_TEXT_TOO_LONG  a text longer than RX_MAX_TEXT_BYTES
 *   RX_ERR_RESULT_TOO_LARGE  a document past RX_MAX_RESULT_BYTES
 *   RX_ERR_NO_MEMORY      an allocation failed
 *   RX_ERR_STOPPED        the cancel flag or the deadline of rx_options
 *   RX_ERR_BUDGET         the backtracking matcher's step budget ran out
 *                         (per search, or the iteration's total) or a
 *                         repeat passed its iteration limit before a match
 *                         was found; offset: where that search began
 *   RX_ERR_MATCH_CUT      the backtracking matcher hit one of those limits
 *                         inside a match, which would be cut short; the
 *                         match is not given; offset: its start
 *   RX_ERR_ENGINE         the C library's engine failed a search
 *   RX_ERR_TEMPLATE       a template of rx_regex_substitute names a group
 *                         the pattern cannot report, or is malformed;
 *                         offset: the byte of the template
 * message holds the same words as the plain functions would put in the
 * error slot ("invalid pattern: ..." aside: the engine's reason alone). */
enum rx_error_code {
    RX_OK = 0,
    RX_ERR_ARGUMENT = 1,
    RX_ERR_SYNTAX = 2,
    RX_ERR_TOO_COSTLY = 3,
    RX_ERR_TEXT_TOO_LONG = 4,
    RX_ERR_RESULT_TOO_LARGE = 5,
    RX_ERR_NO_MEMORY = 6,
    RX_ERR_STOPPED = 7,
    RX_ERR_BUDGET = 8,
    RX_ERR_MATCH_CUT = 9,
    RX_ERR_ENGINE = 10,
    RX_ERR_TEMPLATE = 11
};
/* offset when no position goes with the error */
#define RX_NO_OFFSET ((size_t)-1)
typedef struct rx_error {
    int code;             /* an rx_error_code */
    size_t offset;        /* byte offset into the pattern, text or template, or RX_NO_OFFSET */
    char message[256];    /* NUL-terminated, cut to fit */
} rx_error;

/* rx_compile options: the matcher, and inline flags that the pattern then
 * carries as if written in its leading group (merged with a group it has). */
#define RX_COMPILE_ENGINE 0u          /* the system engine (rx_test's matcher) */
#define RX_COMPILE_BACKTRACKING 0x100u /* the backtracking matcher (rx_nfa_find's) */
/* RX_FLAG_ICASE, RX_FLAG_MULTILINE and RX_FLAG_DOTALL may be or-ed in. */

typedef struct rx_regex rx_regex;

/* Compiles len bytes of pattern (no NUL among them; RX_TEXT_NUL_TERMINATED
 * for a C string). The system engine's refusals are those of rx_test, the
 * backtracking matcher's those of rx_nfa_compile_ok. A new caller-owned
 * pattern, freed with rx_regex_free, or null with err filled (ARGUMENT,
 * SYNTAX, TOO_COSTLY, NO_MEMORY). */
RX_API rx_regex *rx_compile(const char *pattern, size_t len, unsigned options, rx_error *err);
/* Frees a compiled pattern (null is ignored). No iterator on it may remain. */
RX_API void rx_regex_free(rx_regex *re);
/* The number of groups as the matcher numbers them: on the system engine
 * every '(' counts, '(?:' included; on the backtracking matcher only those
 * that capture. Matches report groups 1 to 16 of them at most. */
RX_API size_t rx_regex_group_count(const rx_regex *re);
/* 1 when a match can report group g (1..16): on the system engine, g is a
 * capturing group; 0 otherwise (g a '(?:' group, past the count, or > 16). */
RX_API int rx_regex_reports_group(const rx_regex *re, size_t g);
/* 1 when group g (1 .. rx_regex_group_count) captures, past the 16th too:
 * on the system engine a '(?:' group takes a number and captures nothing;
 * on the backtracking matcher every numbered group captures. 0 otherwise. */
RX_API int rx_regex_group_captures(const rx_regex *re, size_t g);
/* The RX_FLAG_* bits in force, and the matcher (RX_COMPILE_ENGINE or
 * RX_COMPILE_BACKTRACKING). */
RX_API int rx_regex_flags(const rx_regex *re);
RX_API unsigned rx_regex_matcher(const rx_regex *re);

/* One byte range of the text, end exclusive. A group that did not take
 * part reads start = end = RX_NO_OFFSET. */
typedef struct rx_span {
    size_t start, end;
} rx_span;

typedef struct rx_iter rx_iter;

/* The matches of a compiled pattern over one text, one at a time, in text
 * order: exactly rx_test's on the system engine, and on the backtracking
 * matcher the listing of successive rx_nfa_find_caps searches (from the end
 * of each match, one byte further after an empty one, and none after the
 * first match of a pattern whose first byte is '^', as every listing moves
 * on: see "Enumeration and replacement") up to the first one that hits a
 * limit. Memory does not grow with the number of matches; time
 * is linear in the text as rx_test's is.
 *
 * The text is given by pointer and length (options->text_len is not read;
 * RX_TEXT_NUL_TERMINATED here reads a C string). The system engine reads up
 * to the first NUL within it, as rx_test does; the backtracking matcher
 * reads every byte. The iterator keeps pointers to the text and the pattern:
 * both must outlive it. One iterator is used by one thread at a time.
 * options may be null; its text_len is ignored (len is the text's length).
 * The deadline of options counts from rx_iter_new. Where the system engine
 * finds no NUL within len it searches a terminated copy (len + 1 bytes).
 * New caller-owned iterator, freed with rx_iter_free, or null with err
 * (ARGUMENT, TEXT_TOO_LONG, NO_MEMORY). */
RX_API rx_iter *rx_iter_new(const rx_regex *re, const char *text, size_t len, const rx_options *options,
                                   rx_error *err);
/* The next match: 1 with *match (may be null) and groups[0 .. ngroups-1]
 * (may be null when ngroups is 0) holding groups 1 .. ngroups; 0 when none
 * is left; -1 with err filled (STOPPED, NO_MEMORY, TOO_COSTLY, ENGINE,
 * BUDGET, MATCH_CUT), after which it returns 0. On MATCH_CUT, *match (when
 * not null) holds the cut match as far as the matcher took it; the groups
 * are not written. The stop of options is checked before each search. */
RX_API int rx_iter_next(rx_iter *it, rx_span *match, rx_span *groups, size_t ngroups, rx_error *err);
/* Frees an iterator (null is ignored). */
RX_API void rx_iter_free(rx_iter *it);

/* Documents into blocks of the caller's: the same bytes as rx_test,
 * rx_substitute and rx_check write for the same pattern text and text, in a
 * new NUL-terminated block in *out (freed with rx_buf_free) with its length
 * in *out_len (may be null). 0, or -1 with *out null and err filled
 * (ARGUMENT, TEXT_TOO_LONG, RESULT_TOO_LARGE, NO_MEMORY, STOPPED,
 * TOO_COSTLY, ENGINE; TEMPLATE for rx_regex_substitute). The text is read
 * as by the iterator; options (may be null) give the stop. Any number of
 * threads may write documents of one pattern at once. The system engine
 * only (RX_ERR_ARGUMENT for a backtracking pattern). */
RX_API int rx_regex_test_json(const rx_regex *re, const char *text, size_t len, const rx_options *options,
                              char **out, size_t *out_len, rx_error *err);
/* The template as rx_substitute reads it (RX_ERR_TEMPLATE). */
RX_API int rx_regex_substitute(const rx_regex *re, const char *text, size_t len, const char *template_text,
                               const rx_options *options, char **out, size_t *out_len, rx_error *err);
/* rx_check's document for the pattern compiled (as the caller wrote it,
 * flags given at rx_compile included in the leading group). */
RX_API int rx_regex_check_json(const rx_regex *re, char **out, size_t *out_len, rx_error *err);

/* ---- The system engine's text of a pattern ---- */

/* rx_engine_translate option: the line form, for tools that read one line at
 * a time (grep, sed), where no text holds a line feed and a raw line feed in
 * the pattern would end it: each '.' of the pattern is written '.', and the
 * classes of '\s' and '\S' leave out the line feed. */
#define RX_ERE_LINES 1u
/* The POSIX extended text that the system engine compiles for len bytes of
 * pattern (no NUL among them; RX_TEXT_NUL_TERMINATED for a C string): the
 * leading flag group left out, the shorthands and '.' written as bracket
 * expressions, '(?:' as a plain group, lazy marks dropped, every other byte
 * as it is. Any pattern has one, also a pattern the engine then refuses
 * (rx_compile judges it). *out: a new caller-owned NUL-terminated text,
 * freed with rx_buf_free; *out_len (may be null) its length; *cflags (may
 * be null) the regcomp flags it is compiled with: REG_EXTENDED, with
 * REG_ICASE for the flag i and REG_NEWLINE for m (s is in the text). 0, or
 * -1 with *out null, *out_len and *cflags 0 and err filled (ARGUMENT: a
 * null pattern or out, an unknown option bit, a NUL within len, its offset
 * set; NO_MEMORY). Never touches the error slot. */
RX_API int rx_engine_translate(const char *pattern, size_t len, unsigned options, char **out, size_t *out_len,
                               int *cflags, rx_error *err);

#ifdef __cplusplus
}
#endif

#endif /* TALLOWIN_REGEX_H */
