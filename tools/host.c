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
#include "pattern_info.h"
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

void print_error_document(const char *message, size_t len) {
    strbuf doc = {0};
    sb_puts(&doc, "{\"error\":");
    json_quote(&doc, message, len);
    sb_puts(&doc, "}\n");
    fwrite(doc.data, 1, doc.len, stdout);
    sb_free(&doc);
}

void report_failure(int json, const char *fmt, ...) {
    strbuf message = {0};
    va_list ap;
    va_start(ap, fmt);
    sb_vprintf(&message, fmt, ap);
    va_end(ap);
    if (json) print_error_document(sb_text(&message), message.len);
    report_error("%s", sb_text(&message));
    sb_free(&message);
}

static int stop_at_first(void *ctx, const jmatch *m) {
    (void)ctx;
    (void)m;
    return 1; /* only the count is wanted; reading goes on to check the shape */
}

/* The exit code of a check or explanation document: 0 when its member key
 * is true, 1 when false, -1 for a document without it. */
static int code_of_verdict(const char *doc, size_t len, const char *key) {
    jvalue *v = jr_parse(doc, len);
    int yes = 0, rc = v && jv_bool(v, key, &yes) ? (yes ? EXIT_MATCH : EXIT_NO_MATCH) : -1;
    jr_free(v);
    return rc;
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
    case Q_SUBSTITUTE:
        if (jr_read_object(doc, len, count, 1) != 0 || !count[0].seen) return -1;
        return n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_VALIDATE:
        if (jr_read_object(doc, len, ok, 1) != 0 || !ok[0].seen) return -1;
        return n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_CHECK: return code_of_verdict(doc, len, "valid");
    case Q_EXPLAIN: return code_of_verdict(doc, len, "ok");
    case Q_GENERATE:
        if (!pattern_out) return EXIT_MATCH;
        return jr_read_object(doc, len, pattern, 1) == 0 && pattern[0].seen ? EXIT_MATCH : -1;
    }
    return -1;
}

/* The human form of a document, and the exit code it stands for. */
static int show_document(const settings *s, const query *q, const char *doc, size_t len,
                         strbuf *pattern_out) {
    view v = {stdout, s->color, s->max, s->max_hint ? s->max_hint : "--max 0"};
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
    case Q_SUBSTITUTE:
        n = show_replace(&v, doc, len, s->whole_replacement);
        return n < 0 ? -1 : n > 0 ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_VALIDATE:
        n = show_validate(&v, doc, len);
        return n < 0 ? -1 : n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_CHECK:
        n = show_check(&v, q->pattern, doc, len);
        return n < 0 ? -1 : n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_EXPLAIN:
        n = show_explain(&v, q->pattern, doc, len);
        return n < 0 ? -1 : n ? EXIT_MATCH : EXIT_NO_MATCH;
    case Q_GENERATE: return show_generate(&v, doc, len, pattern_out) == 0 ? EXIT_MATCH : -1;
    }
    return -1;
}

int answer_query(const settings *s, const query *q, strbuf *pattern_out) {
    strbuf answer = {0}, note = {0}, unreported_list = {0};
    size_t unreported = 0;
    int code = EXIT_TROUBLE;
    query_outcome outcome = run_query(q, s->timeout, &answer, &note, &unreported, &unreported_list);
    /* Once the pattern is known to be valid, and before its matches. */
    note_unreported_groups(unreported, sb_text(&unreported_list));
    if (outcome == QUERY_DOCUMENT && s->json) {
        /* Checked before it is printed: a document that cannot be read gives
         * way to the error document instead of standing before it. */
        code = code_of_document(q, answer.data, answer.len, pattern_out);
        if (code >= 0) {
            fwrite(sb_text(&answer), 1, answer.len, stdout);
            fputc('\n', stdout);
        }
    } else if (outcome == QUERY_DOCUMENT) {
        code = show_document(s, q, answer.data, answer.len, pattern_out);
    } else if (outcome == QUERY_PARTIAL) {
        /* The matches found before the matcher stopped are worth seeing, but
         * the answer is not whole: a failure all the same. In JSON a script
         * gets the error alone, never a list that looks complete. */
        if (s->json) {
            report_failure(1, "%s", sb_text(&note));
        } else {
            code = code_of_document(q, answer.data, answer.len, NULL);
            if (code == EXIT_MATCH) code = show_document(s, q, answer.data, answer.len, NULL);
            if (code >= 0) report_error("%s", sb_text(&note));
        }
        if (code >= 0) code = EXIT_TROUBLE;
    } else if (outcome == QUERY_BAD_TEMPLATE && s->usage_error) {
        s->usage_error(sb_text(&answer));
    } else {
        report_failure(s->json, "%s", sb_text(&answer));
    }
    if (code < 0) {
        report_failure(s->json, "cannot read the document the query returned");
        code = EXIT_TROUBLE;
    }
    fflush(stdout);
    sb_free(&answer);
    sb_free(&note);
    sb_free(&unreported_list);
    return code;
}

int resolve_color(const char *when) {
    if (!when || strcmp(when, "auto") == 0) {
        /* NO_COLOR asks for no colour when it holds something; set but empty,
         * it asks for nothing. */
        const char *no_color = getenv("NO_COLOR");
        return isatty(STDOUT_FILENO) && (no_color == NULL || no_color[0] == '\0');
    }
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

void warn_about_nul(const char *text, size_t len, const char *find_hint) {
    size_t at = strlen(text);
    if (at >= len) return;
    if (find_hint)
        report_error("warning: the text holds a NUL byte at offset %zu; the system engine reads only "
                     "the %zu bytes before it (%s reads the whole text)",
                     at, at, find_hint);
    else
        report_error("warning: the text holds a NUL byte at offset %zu; the system engine reads only "
                     "the %zu bytes before it",
                     at, at);
}

void note_unreported_groups(size_t count, const char *list) {
    if (count > 0)
        report_error("note: group%s %s %s not reported (the library reports groups 1 to %d)",
                     count == 1 ? "" : "s", list, count == 1 ? "is" : "are", REPORTED_GROUPS);
}
