#include "render.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "json_read.h"

/* A text is "short", and shown whole, up to these sizes. */
enum { SHORT_TEXT_BYTES = 4096, SHORT_TEXT_LINES = 24 };
/* A line longer than LONG_LINE bytes is cut to WINDOW_WIDTH bytes that begin
 * WINDOW_LEAD bytes before its first match. */
enum { LONG_LINE = 200, WINDOW_WIDTH = 160, WINDOW_LEAD = 40 };
/* Match and group texts in the listing are cut after this many bytes. */
enum { QUOTE_LIMIT = 60 };

static const char *const kMatchColour[2] = {"\033[30;43m", "\033[30;46m"};
static const char kMarker[2] = {'^', '~'};
static const char kReset[] = "\033[0m";
static const char kDim[] = "\033[2m";

/* One match's part of one line: [start, end) in text offsets. */
typedef struct span {
    size_t start, end;
    long long ordinal; /* 0-based number of the match, for its colour */
} span;

typedef struct shown_line {
    size_t number; /* from 1 */
    size_t start, end; /* the line's bytes, its line feed excluded */
    span *spans;
    size_t nspans, cap;
} shown_line;

static size_t line_end_from(const char *text, size_t len, size_t from) {
    const char *nl = from < len ? memchr(text + from, '\n', len - from) : NULL;
    return nl ? (size_t)(nl - text) : len;
}

static size_t count_lines(const char *text, size_t len) {
    size_t n = 0;
    for (size_t at = 0; at < len;) {
        const char *nl = memchr(text + at, '\n', len - at);
        ++n;
        if (!nl) break;
        at = (size_t)(nl - text) + 1;
    }
    return n;
}

static size_t digits(size_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

/* ---- Characters and their columns -------------------------------------------- */

/* The columns a terminal gives the valid UTF-8 character p[0..n), asked of
 * the C library (under a UTF-8 locale only): 1 or 2, 0 for a character that
 * joins the one before (a combining accent), -1 for one it does not show
 * (a control character, or one not assigned). */
static int char_width(const char *p, size_t n) {
    mbstate_t state;
    memset(&state, 0, sizeof state);
    wchar_t wc;
    if (mbrtowc(&wc, p, n, &state) != n) return -1;
    return wcwidth(wc);
}

/* ---- One line, highlighted -------------------------------------------------- */

typedef struct line_writer {
    const view *v;
    strbuf body, marks;
    size_t column;
    long long state; /* ordinal of the match being written, or -1 */
    int bar_due;     /* an empty match stands before the next cell */
    int after_char;  /* the last cell is a character written as itself */
} line_writer;

static void set_state(line_writer *w, long long state) {
    if (state == w->state) return;
    if (w->v->color) {
        if (w->state >= 0) sb_puts(&w->body, kReset);
        if (state >= 0) sb_puts(&w->body, kMatchColour[state % 2]);
    }
    w->state = state;
}

/* Writes one cell: the bytes shown and the columns they take. */
static void put_cell(line_writer *w, const char *shown, size_t nbytes, size_t width,
                     long long state) {
    set_state(w, state);
    sb_append(&w->body, shown, nbytes);
    if (!w->v->color) {
        for (size_t i = 0; i < width; ++i) {
            char mark = state >= 0 ? kMarker[state % 2] : ' ';
            if (i == 0 && w->bar_due) mark = '|';
            sb_putc(&w->marks, mark);
        }
        w->bar_due = 0;
    }
    w->column += width;
    w->after_char = 0;
}

/* A character as itself, taking `width` columns. */
static void put_char_cell(line_writer *w, const char *bytes, size_t n, size_t width, long long state) {
    put_cell(w, bytes, n, width, state);
    w->after_char = 1;
}

static void put_empty_match(line_writer *w, long long ordinal) {
    w->after_char = 0;
    if (w->v->color) {
        set_state(w, ordinal);
        sb_putc(&w->body, '|');
        set_state(w, -1);
        ++w->column;
    } else {
        w->bar_due = 1; /* marked under the cell that follows, or at the end */
    }
}

/* The cell for the byte(s) at text[i]; how many bytes it covers. */
static size_t put_byte_cell(line_writer *w, const char *text, size_t i, size_t limit,
                            long long state, const span *cover, const span *next) {
    unsigned char c = (unsigned char)text[i];
    char esc[8];
    if (c >= 0x20 && c < 0x7F) {
        put_char_cell(w, text + i, 1, 1, state);
        return 1;
    }
    if (c == '\t') {
        size_t width = 8 - w->column % 8;
        put_cell(w, "        ", width, width, state);
        return 1;
    }
    if (c >= 0x80 && display_is_utf8()) {
        size_t n = utf8_sequence((const unsigned char *)text + i, limit - i);
        /* A character shows whole only when no match boundary cuts it. */
        int whole = n > 1 && (cover ? cover->end >= i + n : (!next || next->start >= i + n));
        int width = whole ? char_width(text + i, n) : -1;
        if (width > 0) {
            put_char_cell(w, text + i, n, (size_t)width, state);
            return n;
        }
        /* A character of no width shows on the column of the one before it,
         * so only where that column is a character written as itself, with
         * the same highlight and no empty match between the two; anywhere
         * else its bytes are written out, so that it takes columns of its own. */
        if (width == 0 && w->after_char && w->state == state && !w->bar_due) {
            sb_append(&w->body, text + i, n);
            return n;
        }
    }
    if (c == '\r') {
        put_cell(w, "\\r", 2, 2, state);
        return 1;
    }
    snprintf(esc, sizeof esc, "\\x%02X", c);
    put_cell(w, esc, 4, 4, state);
    return 1;
}

static void write_gutter(const view *v, size_t width, const char *number) {
    if (v->color) fputs(kDim, v->out);
    fprintf(v->out, "%*s |", (int)width, number);
    if (v->color) fputs(kReset, v->out);
}

/* Writes the bytes [ws, we) of a line, the spans highlighted. */
static void write_line_cells(line_writer *w, const char *text, size_t ws, size_t we,
                             const span *spans, size_t n, size_t *k_out) {
    size_t k = 0;
    for (size_t i = ws;;) {
        while (k < n && (spans[k].start == spans[k].end ? spans[k].start < i : spans[k].end <= i)) ++k;
        while (k < n && spans[k].start == i && spans[k].end == i) put_empty_match(w, spans[k++].ordinal);
        if (i >= we) break;
        const span *cover = k < n && spans[k].start <= i && i < spans[k].end ? &spans[k] : NULL;
        const span *next = cover ? NULL : (k < n ? &spans[k] : NULL);
        i += put_byte_cell(w, text, i, we, cover ? cover->ordinal : -1, cover, next);
    }
    *k_out = k;
}

static void render_line(const view *v, const char *text, size_t len, const shown_line *line,
                        size_t gutter) {
    line_writer w = {v, {0}, {0}, 0, -1, 0, 0};
    const span *spans = line->spans;
    size_t n = line->nspans;
    size_t ws = line->start, we = line->end;
    if (line->end - line->start > LONG_LINE) {
        size_t first = n ? spans[0].start : line->start;
        ws = first - line->start > WINDOW_LEAD ? first - WINDOW_LEAD : line->start;
        we = line->end - ws > WINDOW_WIDTH ? ws + WINDOW_WIDTH : line->end;
    }
    if (ws > line->start) put_cell(&w, "...", 3, 3, -1);
    size_t k = 0;
    write_line_cells(&w, text, ws, we, spans, n, &k);
    if (we < line->end) {
        put_cell(&w, "...", 3, 3, -1);
    } else if (line->end < len && k < n && spans[k].start <= line->end && line->end < spans[k].end) {
        put_cell(&w, "\\n", 2, 2, spans[k].ordinal); /* the match takes the line feed */
    }
    set_state(&w, -1);
    if (w.bar_due) sb_putc(&w.marks, '|');

    char number[32];
    snprintf(number, sizeof number, "%zu", line->number);
    write_gutter(v, gutter, number);
    if (w.body.len) fputc(' ', v->out);
    fwrite(sb_text(&w.body), 1, w.body.len, v->out);
    fputc('\n', v->out);
    size_t marks = w.marks.len;
    while (marks > 0 && w.marks.data[marks - 1] == ' ') --marks;
    if (marks > 0) {
        write_gutter(v, gutter, "");
        fputc(' ', v->out);
        fwrite(w.marks.data, 1, marks, v->out);
        fputc('\n', v->out);
    }
    sb_free(&w.body);
    sb_free(&w.marks);
}

/* ---- Walking a document's matches over the text --------------------------------
 *
 * A document may hold millions of matches, and --max 0 shows them all, so
 * nothing is kept per match or per line: the document is read three times,
 * each time from the start, once to count (the count heads the listing),
 * once for the lines and once for the list of matches, and each line or
 * entry is written as soon as it is complete. What is held at any time is
 * the document itself and the spans of one line. */

/* The line that holds a position, moved forward only (matches come in text
 * order). */
typedef struct line_cursor {
    const char *text;
    size_t len;
    size_t start, end, number; /* end: the line feed, or len */
} line_cursor;

static void cursor_init(line_cursor *c, const char *text, size_t len) {
    c->text = text;
    c->len = len;
    c->start = 0;
    c->end = line_end_from(text, len, 0);
    c->number = 1;
}

static void cursor_next(line_cursor *c) {
    c->start = c->end + 1;
    c->end = line_end_from(c->text, c->len, c->start);
    ++c->number;
}

static int match_in_text(const jmatch *m, size_t len) {
    return m->start >= 0 && m->end >= m->start && (unsigned long long)m->end <= len;
}

/* The last byte a match covers, or its position when it is empty. */
static size_t last_byte(const jmatch *m) {
    return m->end > m->start ? (size_t)m->end - 1 : (size_t)m->start;
}

/* First reading: how many lines hold matches, and which of them is the last
 * one shown (its number sets the width of the gutter). */
typedef struct survey {
    line_cursor cur;
    size_t line_limit;
    size_t lines_with_matches, last_counted, last_shown;
    int bad;
} survey;

static int survey_match(void *ctx, const jmatch *m) {
    survey *v = ctx;
    if (!match_in_text(m, v->cur.len)) {
        v->bad = 1;
        return 1;
    }
    size_t last = last_byte(m);
    while (v->cur.end < (size_t)m->start) cursor_next(&v->cur);
    for (;;) {
        if (v->last_counted != v->cur.number) {
            ++v->lines_with_matches;
            v->last_counted = v->cur.number;
            if (v->lines_with_matches <= v->line_limit) v->last_shown = v->cur.number;
        }
        if (last <= v->cur.end) break;
        cursor_next(&v->cur);
    }
    return 0;
}

static void add_span(shown_line *l, size_t start, size_t end, long long ordinal) {
    /* Spans far past the first one can never fall inside the line's window. */
    if (l->nspans && start > l->spans[0].start + LONG_LINE) return;
    if (l->nspans == l->cap) {
        l->cap = l->cap ? 2 * l->cap : 4;
        l->spans = cli_realloc(l->spans, l->cap * sizeof *l->spans);
    }
    l->spans[l->nspans++] = (span){start, end, ordinal};
}

/* Second reading: the lines, each written once the matches on it are all
 * known; a short text also gets the lines in between, without highlight. */
typedef struct line_stream {
    const view *v;
    line_cursor cur;
    int whole;
    size_t gutter;
    size_t line_limit, shown; /* lines with matches, most and so far */
    shown_line line;          /* the current line, while it has spans */
    size_t plain_number, plain_at; /* whole text: the first line not written */
    long long ordinal;
} line_stream;

static void write_plain_lines_before(line_stream *ls, size_t number) {
    while (ls->plain_number < number) {
        shown_line plain = {ls->plain_number, ls->plain_at,
                            line_end_from(ls->cur.text, ls->cur.len, ls->plain_at), NULL, 0, 0};
        render_line(ls->v, ls->cur.text, ls->cur.len, &plain, ls->gutter);
        ls->plain_at = plain.end + 1;
        ++ls->plain_number;
    }
}

static void flush_line(line_stream *ls) {
    if (ls->line.nspans == 0) return;
    if (ls->whole) {
        write_plain_lines_before(ls, ls->line.number);
        render_line(ls->v, ls->cur.text, ls->cur.len, &ls->line, ls->gutter);
        ls->plain_number = ls->line.number + 1;
        ls->plain_at = ls->line.end + 1;
    } else if (ls->shown < ls->line_limit) {
        render_line(ls->v, ls->cur.text, ls->cur.len, &ls->line, ls->gutter);
        ++ls->shown;
    }
    ls->line.nspans = 0;
}

static int stream_match(void *ctx, const jmatch *m) {
    line_stream *ls = ctx;
    line_cursor *cur = &ls->cur;
    size_t s = (size_t)m->start, e = (size_t)m->end, last = last_byte(m);
    while (cur->end < s) {
        flush_line(ls);
        cursor_next(cur);
    }
    for (;;) {
        if (ls->line.nspans == 0) {
            ls->line.number = cur->number;
            ls->line.start = cur->start;
            ls->line.end = cur->end;
        }
        add_span(&ls->line, s > cur->start ? s : cur->start, e < cur->end + 1 ? e : cur->end + 1,
                 ls->ordinal);
        if (last <= cur->end) break;
        flush_line(ls);
        cursor_next(cur);
    }
    ++ls->ordinal;
    /* Once the last line to show is written, the rest has nothing to add
     * (and the first reading checked it). */
    return !ls->whole && ls->shown >= ls->line_limit ? -1 : 0;
}

/* ---- The listing -------------------------------------------------------------- */

void quote_for_display(strbuf *b, const char *text, size_t n, size_t limit) {
    sb_putc(b, '"');
    int utf8 = display_is_utf8();
    int after_char = 0; /* the last thing written is a character as itself */
    size_t i = 0;
    while (i < n && i < limit) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80 && utf8) {
            /* The rules of the line display: see put_byte_cell. */
            size_t seq = utf8_sequence((const unsigned char *)text + i, n - i);
            int width = seq > 1 ? char_width(text + i, seq) : -1;
            if (width > 0 || (width == 0 && after_char)) {
                sb_append(b, text + i, seq);
                i += seq;
                after_char = 1;
                continue;
            }
        }
        after_char = 0;
        switch (c) {
        case '"': sb_puts(b, "\\\""); break;
        case '\\': sb_puts(b, "\\\\"); break;
        case '\n': sb_puts(b, "\\n"); break;
        case '\r': sb_puts(b, "\\r"); break;
        case '\t': sb_puts(b, "\\t"); break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                sb_putc(b, (char)c);
                after_char = 1;
            } else {
                sb_printf(b, "\\x%02X", c);
            }
        }
        ++i;
    }
    sb_putc(b, '"');
    if (i < n) sb_printf(b, "... (%zu bytes)", n);
}

static void list_match(const view *v, const char *text, size_t len, const jmatch *m,
                       size_t ordinal, long long line) {
    strbuf q = {0};
    size_t s = (size_t)m->start, e = (size_t)m->end;
    quote_for_display(&q, text + s, e - s, QUOTE_LIMIT);
    if (v->color) fputs(kMatchColour[ordinal % 2], v->out);
    fprintf(v->out, "#%zu", ordinal + 1);
    if (v->color) fputs(kReset, v->out);
    fprintf(v->out, "  %zu..%zu", s, e);
    if (line > 0) fprintf(v->out, " (line %lld)", line);
    fprintf(v->out, "  %s\n", sb_text(&q));
    for (int g = 0; g < m->ngroups; ++g) {
        const jgroup *grp = &m->groups[g];
        sb_clear(&q);
        if (grp->start >= 0 && grp->end >= grp->start && (unsigned long long)grp->end <= len)
            quote_for_display(&q, text + grp->start, (size_t)(grp->end - grp->start), QUOTE_LIMIT);
        else
            sb_puts(&q, "\"\"");
        if (v->color) fputs(kDim, v->out);
        fprintf(v->out, "    group %d", grp->index);
        if (v->color) fputs(kReset, v->out);
        fprintf(v->out, "  %lld..%lld  %s\n", grp->start, grp->end, sb_text(&q));
    }
    sb_free(&q);
}

static size_t limit_of(const view *v) { return v->max ? v->max : SIZE_MAX; }

static int is_short_text(const char *text, size_t len) {
    return len <= SHORT_TEXT_BYTES && count_lines(text, len) <= SHORT_TEXT_LINES;
}

/* Third reading: the list of matches, each with its line number when the
 * text is shown by its lines, found by one forward walk. */
typedef struct match_list {
    const view *v;
    const char *text;
    size_t len;
    size_t limit, listed;
    int with_lines;
    size_t at;
    long long line;
} match_list;

static int list_next(void *ctx, const jmatch *m) {
    match_list *ml = ctx;
    if (ml->listed >= ml->limit) return -1;
    if (ml->with_lines) {
        size_t to = (size_t)m->start;
        while (ml->at < to) {
            const char *nl = memchr(ml->text + ml->at, '\n', to - ml->at);
            if (!nl) break;
            ++ml->line;
            ml->at = (size_t)(nl - ml->text) + 1;
        }
        if (to > ml->at) ml->at = to;
    }
    list_match(ml->v, ml->text, ml->len, m, ml->listed, ml->with_lines ? ml->line : 0);
    return ++ml->listed >= ml->limit ? -1 : 0;
}

long long show_matches(const view *v, const char *text, size_t len, const char *doc,
                       size_t doc_len) {
    int whole = is_short_text(text, len);
    size_t limit = limit_of(v);
    survey sv;
    memset(&sv, 0, sizeof sv);
    cursor_init(&sv.cur, text, len);
    sv.line_limit = whole ? SIZE_MAX : limit;
    long long total = jr_read_matches(doc, doc_len, survey_match, &sv);
    if (total < 0 || sv.bad) return -1;
    if (total == 0) {
        fputs("no match\n", v->out);
        return 0;
    }
    size_t nlines = count_lines(text, len);
    fprintf(v->out, "%lld match%s", total, total == 1 ? "" : "es");
    if (!whole) fprintf(v->out, " on %zu of %zu lines", sv.lines_with_matches, nlines);
    fputc('\n', v->out);

    line_stream ls;
    memset(&ls, 0, sizeof ls);
    ls.v = v;
    cursor_init(&ls.cur, text, len);
    ls.whole = whole;
    ls.gutter = digits(whole && nlines > sv.last_shown ? nlines : sv.last_shown);
    ls.line_limit = sv.line_limit;
    ls.plain_number = 1;
    jr_read_matches(doc, doc_len, stream_match, &ls);
    flush_line(&ls);
    free(ls.line.spans);
    if (whole) {
        /* The lines after the last that holds a match (none after a final
         * line feed). */
        while (ls.plain_at < len) write_plain_lines_before(&ls, ls.plain_number + 1);
    } else if (sv.lines_with_matches > sv.line_limit) {
        size_t more = sv.lines_with_matches - sv.line_limit;
        fprintf(v->out, "... %zu more line%s hold%s matches\n", more, more == 1 ? "" : "s",
                more == 1 ? "s" : "");
    }

    match_list ml = {v, text, len, limit, 0, !whole, 0, 1};
    jr_read_matches(doc, doc_len, list_next, &ml);
    if ((unsigned long long)total > ml.listed) {
        long long more = total - (long long)ml.listed;
        fprintf(v->out, "... %lld more match%s (%s lists them all)\n", more, more == 1 ? "" : "es",
                v->max_hint ? v->max_hint : "--max 0");
    }
    return total;
}

void show_text(const view *v, const char *text, size_t len) {
    size_t total = count_lines(text, len);
    fprintf(v->out, "%zu byte%s, %zu line%s\n", len, len == 1 ? "" : "s", total, total == 1 ? "" : "s");
    size_t limit = limit_of(v);
    size_t shown = total < limit ? total : limit;
    size_t gutter = digits(shown ? shown : 1);
    size_t at = 0;
    for (size_t number = 1; number <= shown; ++number) {
        shown_line line = {number, at, line_end_from(text, len, at), NULL, 0, 0};
        render_line(v, text, len, &line, gutter);
        at = line.end + 1;
    }
    if (total > shown) fprintf(v->out, "... %zu more line%s\n", total - shown, total - shown == 1 ? "" : "s");
}

long long show_replace(const view *v, const char *doc, size_t doc_len, int whole) {
    strbuf result = {0};
    long long count = 0;
    jfield fields[] = {{"result", JF_STRING, &result, NULL, 0}, {"count", JF_INT, NULL, &count, 0}};
    if (jr_read_object(doc, doc_len, fields, 2) != 0 || !fields[0].seen || !fields[1].seen) {
        sb_free(&result);
        return -1;
    }
    /* Whole, the result is what a script reads: the count goes aside. */
    FILE *count_out = whole ? stderr : v->out;
    if (whole) {
        fwrite(sb_text(&result), 1, result.len, v->out);
        if (result.len && result.data[result.len - 1] != '\n') fputc('\n', v->out);
        fflush(v->out);
    }
    if (count == 0) fputs("no match; the text is unchanged\n", count_out);
    else fprintf(count_out, "%lld replacement%s\n", count, count == 1 ? "" : "s");
    if (!whole) {
        fputs("result: ", v->out);
        show_text(v, sb_text(&result), result.len);
    }
    sb_free(&result);
    return count;
}

int show_validate(const view *v, const char *doc, size_t doc_len) {
    strbuf error = {0};
    long long ok = 0;
    jfield fields[] = {{"ok", JF_BOOL, NULL, &ok, 0}, {"error", JF_STRING, &error, NULL, 0}};
    int rc = -1;
    if (jr_read_object(doc, doc_len, fields, 2) == 0 && fields[0].seen) {
        if (ok) fputs("valid\n", v->out);
        else fprintf(v->out, "invalid: %s\n", sb_text(&error));
        rc = ok ? 1 : 0;
    }
    sb_free(&error);
    return rc;
}

int show_generate(const view *v, const char *doc, size_t doc_len, strbuf *pattern) {
    strbuf compact = {0}, verbose = {0};
    jfield fields[] = {{"pattern", JF_STRING, &compact, NULL, 0},
                       {"verbose", JF_STRING, &verbose, NULL, 0}};
    int rc = -1;
    if (jr_read_object(doc, doc_len, fields, 2) == 0 && fields[0].seen && fields[1].seen) {
        fprintf(v->out, "pattern  %s\n", sb_text(&compact));
        const char *line = sb_text(&verbose);
        const char *label = "verbose  ";
        for (;;) {
            const char *nl = strchr(line, '\n');
            size_t n = nl ? (size_t)(nl - line) : strlen(line);
            fprintf(v->out, "%s%.*s\n", label, (int)n, line);
            label = "         ";
            if (!nl) break;
            line = nl + 1;
        }
        if (pattern) {
            sb_clear(pattern);
            sb_append(pattern, compact.data ? compact.data : "", compact.len);
        }
        rc = 0;
    }
    sb_free(&compact);
    sb_free(&verbose);
    return rc;
}

/* ---- Patterns: check and explanation ------------------------------------------ */

/* A pattern laid out as a text line is (escapes and all, so that carets line
 * up): the cells in shown, and in col[i] the column where byte i begins
 * (col[n]: the end). */
typedef struct pattern_layout {
    strbuf shown;
    size_t *col;
    size_t n;
} pattern_layout;

static void lay_out(pattern_layout *pl, const char *p, size_t n) {
    view plain = {NULL, 0, 0, NULL};
    line_writer w = {&plain, {0}, {0}, 0, -1, 0, 0};
    pl->col = cli_malloc((n + 1) * sizeof *pl->col);
    pl->n = n;
    for (size_t i = 0; i < n;) {
        size_t at = w.column;
        size_t took = put_byte_cell(&w, p, i, n, -1, NULL, NULL);
        for (size_t k = 0; k < took; ++k) pl->col[i + k] = at;
        i += took;
    }
    pl->col[n] = w.column;
    pl->shown = w.body;
    sb_free(&w.marks);
}

static void layout_free(pattern_layout *pl) {
    sb_free(&pl->shown);
    free(pl->col);
}

static size_t column_at(const pattern_layout *pl, long long offset) {
    return pl->col[offset < 0 ? 0 : (size_t)offset > pl->n ? pl->n : (size_t)offset];
}

/* The pattern indented, and beneath it '^' under [start, end) (one at
 * least, also for an empty span or one at the end). */
static void underline(const view *v, const pattern_layout *pl, long long start, long long end) {
    size_t from = column_at(pl, start), to = column_at(pl, end < start ? start : end);
    fprintf(v->out, "  %s\n  %*s", sb_text(&pl->shown), (int)from, "");
    for (size_t c = from; c < to || c == from; ++c) fputc('^', v->out);
    fputc('\n', v->out);
}

/* One matcher's verdict; 1 accepted, 0 refused, -1 unreadable. */
static int show_verdict(const view *v, const pattern_layout *pl, const char *who, const jvalue *side) {
    int ok = 0;
    const strbuf *message = jv_string(side, "message");
    const jvalue *offset = jv_get(side, "offset");
    if (!jv_bool(side, "ok", &ok) || !message || !offset) return -1;
    if (ok) {
        fprintf(v->out, "%s: accepted\n", who);
        return 1;
    }
    fprintf(v->out, "%s: refused: %s\n", who, sb_text(message));
    if (offset->kind == JV_INT) underline(v, pl, offset->number, offset->number);
    return 0;
}

int show_check(const view *v, const char *pattern, const char *doc, size_t doc_len) {
    jvalue *d = jr_parse(doc, doc_len);
    const jvalue *warnings = jv_get(d, "warnings");
    int valid = 0;
    if (!d || !jv_bool(d, "valid", &valid) || !warnings || warnings->kind != JV_ARRAY) {
        jr_free(d);
        return -1;
    }
    pattern_layout pl;
    lay_out(&pl, pattern, strlen(pattern));
    int rc = valid;
    if (show_verdict(v, &pl, "system engine", jv_get(d, "engine")) < 0 ||
        show_verdict(v, &pl, "backtracking matcher", jv_get(d, "backtracking")) < 0)
        rc = -1;
    if (rc >= 0) {
        if (warnings->n == 0) fputs("no warnings\n", v->out);
        else fprintf(v->out, "%zu warning%s\n", warnings->n, warnings->n == 1 ? "" : "s");
    }
    for (size_t i = 0; rc >= 0 && i < warnings->n; ++i) {
        const jvalue *w = &warnings->items[i];
        long long offset, length;
        const strbuf *rule = jv_string(w, "rule"), *message = jv_string(w, "message");
        if (!jv_int(w, "offset", &offset) || !jv_int(w, "length", &length) || !rule || !message) {
            rc = -1;
            break;
        }
        fprintf(v->out, "%s: %s\n", sb_text(rule), sb_text(message));
        underline(v, &pl, offset, offset + length);
    }
    layout_free(&pl);
    jr_free(d);
    return rc;
}

typedef struct outline {
    const view *v;
    const char *pattern;
    size_t len;
    size_t differing; /* nodes that carry a difference */
    int bad;
} outline;

/* The text of pattern[start, end) as the layout shows it. */
static void span_text(const outline *o, long long start, long long end, strbuf *out) {
    if (start < 0 || end < start || (size_t)end > o->len) {
        sb_puts(out, "?");
        return;
    }
    if (start == end) {
        sb_puts(out, "(empty)");
        return;
    }
    pattern_layout pl;
    lay_out(&pl, o->pattern + start, (size_t)(end - start));
    sb_append(out, pl.shown.data, pl.shown.len);
    layout_free(&pl);
}

static void group_number(strbuf *b, const jvalue *n) {
    if (n && n->kind == JV_INT) sb_printf(b, "%lld", n->number);
    else sb_puts(b, "none");
}

static void outline_node(outline *o, const jvalue *node, size_t depth, int listing_differences) {
    long long start, end;
    const strbuf *description = jv_string(node, "description");
    const jvalue *differs = jv_get(node, "differs");
    if (!jv_int(node, "start", &start) || !jv_int(node, "end", &end) || !description || !differs ||
        differs->kind != JV_ARRAY) {
        o->bad = 1;
        return;
    }
    strbuf line = {0};
    if (!listing_differences) {
        sb_puts(&line, differs->n ? "! " : "  ");
        for (size_t i = 0; i < depth; ++i) sb_puts(&line, "  ");
        span_text(o, start, end, &line);
        sb_puts(&line, "  ");
        sb_append(&line, description->data, description->len);
        const jvalue *eg = jv_get(node, "engine_group"), *bg = jv_get(node, "backtracking_group");
        if (eg && bg && (eg->kind != bg->kind || (eg->kind == JV_INT && eg->number != bg->number))) {
            sb_puts(&line, "  [group ");
            group_number(&line, eg);
            sb_puts(&line, " on the system engine, ");
            group_number(&line, bg);
            sb_puts(&line, " on the backtracking matcher]");
        }
        sb_putc(&line, '\n');
        fwrite(line.data, 1, line.len, o->v->out);
        if (differs->n) ++o->differing;
    } else {
        for (size_t i = 0; i < differs->n; ++i) {
            if (differs->items[i].kind != JV_STRING) {
                o->bad = 1;
                break;
            }
            sb_clear(&line);
            sb_puts(&line, "  ");
            span_text(o, start, end, &line);
            sb_puts(&line, "  ");
            sb_append(&line, differs->items[i].text.data, differs->items[i].text.len);
            sb_putc(&line, '\n');
            fwrite(line.data, 1, line.len, o->v->out);
        }
    }
    sb_free(&line);
    const jvalue *child = jv_get(node, "child"), *items = jv_get(node, "items");
    if (child && child->kind == JV_OBJECT) outline_node(o, child, depth + 1, listing_differences);
    if (items && items->kind == JV_ARRAY)
        for (size_t i = 0; i < items->n && !o->bad; ++i)
            outline_node(o, &items->items[i], depth + 1, listing_differences);
}

static const char *flag_meaning(char f) {
    switch (f) {
    case 'i': return "letters match regardless of case";
    case 'm': return "^ and $ also match at line boundaries";
    case 's': return ". also matches a line feed";
    }
    return "?";
}

int show_explain(const view *v, const char *pattern, const char *doc, size_t doc_len) {
    jvalue *d = jr_parse(doc, doc_len);
    int ok = 0;
    if (!d || !jv_bool(d, "ok", &ok)) {
        jr_free(d);
        return -1;
    }
    outline o = {v, pattern, strlen(pattern), 0, 0};
    if (!ok) {
        const strbuf *message = jv_string(d, "message");
        const jvalue *offset = jv_get(d, "offset");
        if (message && offset) {
            fprintf(v->out, "refused by the backtracking matcher: %s\n", sb_text(message));
            if (offset->kind == JV_INT) {
                pattern_layout pl;
                lay_out(&pl, pattern, o.len);
                underline(v, &pl, offset->number, offset->number);
                layout_free(&pl);
            }
        }
        jr_free(d);
        return message && offset ? 0 : -1;
    }
    const strbuf *flags = jv_string(d, "flags");
    const jvalue *tree = jv_get(d, "tree");
    long long root_start = 0;
    if (!flags || !tree || !jv_int(tree, "start", &root_start) || root_start < 0 || (size_t)root_start > o.len) {
        jr_free(d);
        return -1;
    }
    if (flags->len) {
        strbuf line = {0};
        sb_puts(&line, "  ");
        span_text(&o, 0, root_start, &line);
        sb_puts(&line, "  flags:");
        for (size_t i = 0; i < flags->len; ++i)
            sb_printf(&line, "%s %c (%s)", i ? "," : "", flags->data[i], flag_meaning(flags->data[i]));
        sb_putc(&line, '\n');
        fwrite(line.data, 1, line.len, v->out);
        sb_free(&line);
    }
    outline_node(&o, tree, 0, 0);
    if (!o.bad && o.differing) {
        fputs("! where the system engine reads the pattern otherwise:\n", v->out);
        outline_node(&o, tree, 0, 1);
    }
    jr_free(d);
    return o.bad ? -1 : 1;
}
