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

/* Runs q in a worker with the given limit in seconds (0: none). note
 * receives the reason of a QUERY_PARTIAL. */
query_outcome run_query(const query *q, double timeout_s, strbuf *answer, strbuf *note);

/* Builds the JSON array of strings that rx_generate reads. -1 (with a
 * message in err) if an example is not UTF-8, which JSON cannot carry. */
int examples_to_json(const char *const *examples, size_t count, strbuf *json, strbuf *err);

/* How a limit in seconds is written in messages ("5", "0.5"). */
void format_seconds(strbuf *b, double seconds);

#endif
