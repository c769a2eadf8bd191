/* The queries of the host, each run in a worker process with a limit.
 *
 * Every query answers with one JSON document: the library's own for test,
 * replace (literal or with group references), validate, check, explain and
 * generate, and for find one that the host builds from
 * the backtracking matcher's results in the same shape as the test document
 * ({"matches":[{"start":..,"end":..,"text":..,"groups":[...]},...]}). */
#ifndef TALLOWIN_QUERIES_H
#define TALLOWIN_QUERIES_H

#include <stddef.h>

#include "cli_util.h"
#include "tallowin_regex.h"

typedef enum query_kind {
    Q_TEST,
    Q_REPLACE,    /* the replacement taken literally */
    Q_SUBSTITUTE, /* the replacement a template with group references */
    Q_VALIDATE,
    Q_CHECK,
    Q_EXPLAIN,
    Q_GENERATE,
    Q_FIND
} query_kind;

typedef struct query {
    query_kind kind;
    const char *pattern;
    const char *text; /* NUL-terminated; text_len bytes (find reads past NULs) */
    size_t text_len;
    const char *replacement; /* or the template */
    const char *examples_json;
} query;

typedef enum query_outcome {
    QUERY_DOCUMENT,  /* answer holds the document */
    QUERY_PARTIAL,   /* find stopped at a limit of the backtracking matcher:
                        answer holds the matches before it, note says why */
    QUERY_ERROR,     /* answer holds the library's (or the host's) message */
    QUERY_BAD_TEMPLATE, /* substitute: the template names no group of the
                           pattern or is malformed; answer has the message */
    QUERY_TIMED_OUT, /* answer says after how long */
    QUERY_INTERRUPTED
} query_outcome;

/* Every match of the backtracking matcher over q->text (pattern and text
 * of q only), found one after the other the way the library enumerates the
 * system engine's: from the end of each match, one byte further after an
 * empty one; visit is called for each, in order. The searches share one
 * step budget, what a single search of the text would have (8 steps a byte
 * + 1,000,000), so the listing is linear in the text on any pattern.
 * FIND_DONE when they are all found; FIND_REFUSED when the matcher refuses
 * the pattern (or the text), before any visit; FIND_CUT when one of its
 * limits (the budget among them) stopped the search or cut the next match
 * short, after the matches before it. why receives the message of either.
 * Runs in the calling process. */
typedef enum find_end { FIND_DONE, FIND_REFUSED, FIND_CUT } find_end;
typedef void (*find_visit)(void *ctx, size_t start, size_t end, const rx_caps *caps);
find_end find_matches(const query *q, find_visit visit, void *ctx, strbuf *why);
/* The same on a pattern compiled for the backtracking matcher
 * (RX_COMPILE_BACKTRACKING), which the caller keeps. */
find_end find_compiled(const rx_regex *re, const char *text, size_t text_len, find_visit visit, void *ctx,
                       strbuf *why);
/* The groups 1 .. REPORTED_GROUPS that rx_iter_next gave, as the capture
 * set of a match (a group that did not take part is left unset). */
void caps_of_spans(const rx_span *groups, rx_caps *caps);
/* One match object of the find document, in rx_test's shape. */
void append_find_match(strbuf *doc, const char *text, size_t len, size_t start, size_t end, const rx_caps *caps);

/* Runs q in a worker with the given limit in seconds (0: none). note
 * receives the reason of a QUERY_PARTIAL. For the documents of test and
 * find, *unreported receives how many capturing groups of the pattern its
 * matcher numbers past the 16th, which no match carries, and
 * unreported_list their numbers in words ("17 and 18", "17 to 20"). */
query_outcome run_query(const query *q, double timeout_s, strbuf *answer, strbuf *note, size_t *unreported,
                        strbuf *unreported_list);

/* Builds the JSON array of strings that rx_generate reads. -1 (with a
 * message in err) if an example is not UTF-8, which JSON cannot carry. */
int examples_to_json(const char *const *examples, size_t count, strbuf *json, strbuf *err);

/* How a limit in seconds is written in messages ("5", "0.5"). */
void format_seconds(strbuf *b, double seconds);

#endif
