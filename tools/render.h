/* The human form: documents turned into text for a person.
 *
 * A text is shown line by line with its line numbers. Matches are
 * highlighted: in colour on a terminal, otherwise by a marker line beneath
 * ('^' and '~' for alternate matches, '|' for an empty one). Bytes that a
 * terminal would not show faithfully are written as escapes (\t is expanded,
 * \r and \xHH), so columns always line up: characters count the columns
 * the terminal gives them (two for most East Asian ones) under a UTF-8
 * locale, and under any other locale every byte past ASCII is written as
 * \xHH. Short texts are shown whole; long ones only by the lines that hold
 * matches, each cut to a window around its first match. */
#ifndef TALLOWIN_RENDER_H
#define TALLOWIN_RENDER_H

#include <stddef.h>
#include <stdio.h>

#include "cli_util.h"

typedef struct view {
    FILE *out;
    int color;
    size_t max;           /* most lines and most matches listed; 0 lists all */
    const char *max_hint; /* the way to ask for all of them ("--max 0") */
} view;

/* The test (or find) document over text[0..len): the number of matches, or
 * -1 if the document could not be read. */
long long show_matches(const view *v, const char *text, size_t len, const char *doc,
                       size_t doc_len);

/* text[0..len) alone, numbered, cut after v->max lines. */
void show_text(const view *v, const char *text, size_t len);

/* The replacement document: the count, then the result through show_text;
 * or, whole, the result alone as it is (a line feed added where it does not
 * end with one) with the count on standard error. The count, or -1 for an
 * unreadable document. */
long long show_replace(const view *v, const char *doc, size_t doc_len, int whole);

/* The validation document: 1 valid, 0 invalid, -1 unreadable. */
int show_validate(const view *v, const char *doc, size_t doc_len);

/* The check document of pattern: both verdicts, each error with a caret
 * under its place where it is known, then the warnings, each with its span
 * underlined. 1 valid, 0 invalid, -1 unreadable. */
int show_check(const view *v, const char *pattern, const char *doc, size_t doc_len);

/* The explanation document of pattern as an outline, a line per node (its
 * text, then its description); or the refusal with a caret. 1 explained,
 * 0 refused, -1 unreadable. */
int show_explain(const view *v, const char *pattern, const char *doc, size_t doc_len);

/* The generation document; the compact pattern also goes to pattern (may be
 * null). 0, or -1 if the document could not be read. */
int show_generate(const view *v, const char *doc, size_t doc_len, strbuf *pattern);

/* Appends text[0..n) between double quotes with escapes, cut after limit
 * bytes ("..." and the full length follow then). */
void quote_for_display(strbuf *b, const char *text, size_t n, size_t limit);

#endif
