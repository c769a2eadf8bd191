#include "host.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "json_read.h"
#include "render.h"

void report_error(const char *fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    fputs("tallowin: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

static int stop_at_first(void *ctx, const jmatch *m) {
    (void)ctx;
    (void)m;
    return 1; /* only the count is wanted; reading goes on to check the shape */
}

/* The exit code a document stands for, without printing it. */
static int code_of_document(const query *q, const char *doc, size_t len, strbuf *pattern_out) {
    long long n = 0;
    jfield count[] = {{"count", JF_INT, NULL, &n, 0}};
    jfield ok[] = {{"ok", JF_BOOL, NULL, &n, 0}};
    jfield pattern[] = {{"pattern", JF_STRING, pattern_out, NULL, 0}};
    switch (q->kind) {
    case Q_TEST:
    case Q_FIND:
        n = jr_read_matches(doc, len, stop_at_first, NULL);
        return n < 0 ? -1 : n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_REPLACE:
        if (jr_read_object(doc, len, count, 1) != 0 || !count[0].seen) return -1;
        return n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_VALIDATE:
        if (jr_read_object(doc, len, ok, 1) != 0 || !ok[0].seen) return -1;
        return n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_GENERATE:
        if (!pattern_out) return EXIT_MATCH;
        return jr_read_object(doc, len, pattern, 1) == 0 && pattern[0].seen ? EXIT_MATCH : -1;
    }
    return -1;
}

/* The human form of a document, and the exit code it stands for. */
static int show_document(const settings *s, const query *q, const char *doc, size_t len,
                         strbuf *pattern_out) {
    view v = {stdout, s->color, s->max};
    long long n;
    switch (q->kind) {
    case Q_TEST:
    case Q_FIND: {
        /* The system engine reads the text up to its first NUL; offsets refer to that. */
        size_t text_len = q->kind == Q_FIND ? q->text_len : strlen(q->text);
        n = show_matches(&v, q->text, text_len, doc, len);
        return n < 0 ? -1 : n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    }
    case Q_REPLACE:
        n = show_replace(&v, doc, len, s->whole_replacement);
        return n < 0 ? -1 : n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_VALIDATE:
        n = show_validate(&v, doc, len);
        return n < 0 ? -1 : n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_GENERATE: return show_generate(&v, doc, len, pattern_out) == 0 ? EXIT_MATCH : -1;
    }
    return -1;
}

int answer_query(const settings *s, const query *q, strbuf *pattern_out) {
    strbuf answer = {0};
    int code = EXIT_TROUBLE;
    query_outcome outcome = run_query(q, s->timeout, &answer);
    if (outcome != QUERY_DOCUMENT) {
        report_error("%s", sb_text(&answer));
    } else {
        if (s->json) {
            fwrite(sb_text(&answer), 1, answer.len, stdout);
            fputc('\n', stdout);
            code = code_of_document(q, answer.data, answer.len, pattern_out);
        } else {
            code = show_document(s, q, answer.data, answer.len, pattern_out);
        }
        if (code < 0) {
            report_error("cannot read the document the query returned");
            code = EXIT_TROUBLE;
        }
    }
    fflush(stdout);
    sb_free(&answer);
    return code;
}

int resolve_color(const char *when) {
    if (!when || strcmp(when, "auto") == 0)
        return isatty(STDOUT_FILENO) && getenv("NO_COLOR") == NULL;
    if (strcmp(when, "always") == 0) return 1;
    if (strcmp(when, "never") == 0) return 0;
    return -1;
}

int parse_seconds(const char *arg, double *out) {
    char *end = NULL;
    errno = 0;
    double v = strtod(arg, &end);
    /* A year is far beyond any sensible limit; it also keeps poll's
     * millisecond count in range. */
    if (errno || end == arg || *end != '\0' || !isfinite(v) || v < 0 || v > 365.0 * 86400) return -1;
    *out = v;
    return 0;
}

int parse_count(const char *arg, size_t *out) {
    char *end = NULL;
    errno = 0;
    if (arg[0] < '0' || arg[0] > '9') return -1;
    unsigned long long v = strtoull(arg, &end, 10);
    if (errno || *end != '\0' || v > (unsigned long long)SIZE_MAX) return -1;
    *out = (size_t)v;
    return 0;
}

void warn_about_nul(const char *text, size_t len) {
    size_t at = strlen(text);
    if (at < len)
        report_error("warning: the text holds a NUL byte at offset %zu; the system engine reads only "
                     "the %zu bytes before it",
                     at, at);
}
