/* What the command line and the interactive mode share: the settings of a
 * session, and answering one query the way a person or a script wants it. */
#ifndef TALLOWIN_HOST_H
#define TALLOWIN_HOST_H

#include <stddef.h>

#include "cli_util.h"
#include "queries.h"

/* Exit codes that scripts rely on. */
enum { EXIT_MATCH = 0, EXIT_NO_MATCH = 1, EXIT_TROUBLE = 2 };

#define DEFAULT_TIMEOUT_SECONDS 5.0
#define DEFAULT_MAX_SHOWN 20

typedef struct settings {
    int json;       /* print the document as it is */
    int color;      /* highlight with terminal colours */
    double timeout; /* seconds per query, 0 for none */
    size_t max;     /* most lines and matches shown, 0 for all */
    int whole_replacement; /* print a replacement's result whole (else as lines) */
    const char *max_hint;  /* how to ask for every match: "--max 0", ":max 0" */
    /* Reports a usage error found by a query (a template that names no
     * group of the pattern), as the command line does its own; null: as
     * any other failure. */
    void (*usage_error)(const char *message);
} settings;

/* Runs q and prints its outcome: the document or its human form on
 * standard output, a failure as "tallowin: MESSAGE" on standard error.
 * pattern_out (may be null) receives a generated pattern. Returns the exit
 * code the outcome stands for. */
int answer_query(const settings *s, const query *q, strbuf *pattern_out);

/* Prints "tallowin: MESSAGE" on standard error, after what is pending on
 * standard output, so the two stay in order when they share a pipe. For
 * warnings and notes; a failure goes through report_failure. */
void report_error(const char *fmt, ...) CLI_PRINTF(1, 2);

/* A failure: "tallowin: MESSAGE" on standard error and, when json is set,
 * {"error":MESSAGE} and a line feed on standard output, so that a script
 * reading JSON gets a document whatever happens. */
void report_failure(int json, const char *fmt, ...) CLI_PRINTF(2, 3);
/* The error document alone: {"error":MESSAGE} and a line feed. */
void print_error_document(const char *message, size_t len);

/* "--color WHEN" resolved: colour only on a terminal, unless NO_COLOR is
 * set to something (an empty NO_COLOR counts as unset), or "always" or
 * "never" says otherwise. -1 for an unknown WHEN. */
int resolve_color(const char *when);

/* Reads a limit in seconds ("5", "0.5"; 0 for none): 0, or -1 if malformed. */
int parse_seconds(const char *arg, double *out);
/* Reads a count for --max: 0, or -1 if malformed. */
int parse_count(const char *arg, size_t *out);

/* Warns when the system engine will see only the text before a NUL byte;
 * find_hint (may be null) names the command that reads it all, for the
 * warning to suggest ("find", ":find"). */
void warn_about_nul(const char *text, size_t len, const char *find_hint);

/* Notes the count capturing groups past the 16th (numbered as list says in
 * words), which no match reports; nothing when there are none. answer_query
 * does it for a test or find whose pattern proved valid. */
void note_unreported_groups(size_t count, const char *list);

#endif
