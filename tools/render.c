#include "render.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

static void free_lines(shown_line *lines, size_t n) {
    for (size_t i = 0; i < n; ++i) free(lines[i].spans);
    free(lines);
}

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

/* ---- One line, highlighted -------------------------------------------------- */

typedef struct line_writer {
    const view *v;
    strbuf body, marks;
    size_t column;
    long long state; /* ordinal of the match being written, or -1 */
    int bar_due;     /* an empty match stands before the next cell */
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
}

static void put_empty_match(line_writer *w, long long ordinal) {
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
        put_cell(w, text + i, 1, 1, state);
        return 1;
    }
    if (c == '\t') {
        size_t width = 8 - w->column % 8;
        put_cell(w, "        ", width, width, state);
        return 1;
    }
    if (c >= 0x80) {
        size_t n = utf8_sequence((const unsigned char *)text + i, limit - i);
        /* A character shows whole only when no match boundary cuts it. */
        int whole = n > 1 && (cover ? cover->end >= i + n : (!next || next->start >= i + n));
        if (whole) {
            put_cell(w, text + i, n, 1, state);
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
    line_writer w = {v, {0}, {0}, 0, -1, 0};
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

/* ---- Collecting the matches of a document ---------------------------------- */

typedef struct collector {
    const char *text;
    size_t len;
    size_t line_limit, match_limit;
    /* the line that holds the current position */
    size_t cur_start, cur_end, cur_number;
    shown_line *lines;
    size_t nlines, lines_cap;
    size_t lines_with_matches, last_counted;
    jmatch *matches;
    size_t nmatches, matches_cap;
    long long ordinal;
    int bad;
} collector;

static void move_to(collector *c, size_t pos) {
    while (c->cur_end < pos) {
        c->cur_start = c->cur_end + 1;
        c->cur_end = line_end_from(c->text, c->len, c->cur_start);
        ++c->cur_number;
    }
}

static shown_line *kept_line(collector *c) {
    if (c->nlines && c->lines[c->nlines - 1].number == c->cur_number) return &c->lines[c->nlines - 1];
    if (c->nlines >= c->line_limit) return NULL;
    if (c->nlines == c->lines_cap) {
        c->lines_cap = c->lines_cap ? 2 * c->lines_cap : 16;
        c->lines = cli_realloc(c->lines, c->lines_cap * sizeof *c->lines);
    }
    shown_line *l = &c->lines[c->nlines++];
    memset(l, 0, sizeof *l);
    l->number = c->cur_number;
    l->start = c->cur_start;
    l->end = c->cur_end;
    return l;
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

static int collect_match(void *ctx, const jmatch *m) {
    collector *c = ctx;
    if (m->start < 0 || m->end < m->start || (unsigned long long)m->end > c->len) {
        c->bad = 1;
        return 1;
    }
    size_t s = (size_t)m->start, e = (size_t)m->end;
    if (c->nmatches < c->match_limit) {
        if (c->nmatches == c->matches_cap) {
            c->matches_cap = c->matches_cap ? 2 * c->matches_cap : 16;
            c->matches = cli_realloc(c->matches, c->matches_cap * sizeof *c->matches);
        }
        c->matches[c->nmatches++] = *m;
    }
    size_t last = e > s ? e - 1 : s;
    move_to(c, s);
    for (;;) {
        if (c->last_counted != c->cur_number) {
            ++c->lines_with_matches;
            c->last_counted = c->cur_number;
        }
        shown_line *l = kept_line(c);
        if (l) {
            size_t from = s > c->cur_start ? s : c->cur_start;
            size_t to = e < c->cur_end + 1 ? e : c->cur_end + 1;
            add_span(l, from, to, c->ordinal);
        }
        if (last <= c->cur_end) break;
        move_to(c, c->cur_end + 1);
    }
    ++c->ordinal;
    return 0;
}

/* ---- The listing -------------------------------------------------------------- */

void quote_for_display(strbuf *b, const char *text, size_t n, size_t limit) {
    sb_putc(b, '"');
    size_t i = 0;
    while (i < n && i < limit) {
        unsigned char c = (unsigned char)text[i];
        size_t seq = c >= 0x80 ? utf8_sequence((const unsigned char *)text + i, n - i) : 1;
        if (c >= 0x80 && seq > 1) {
            sb_append(b, text + i, seq);
            i += seq;
            continue;
        }
        switch (c) {
        case '"': sb_puts(b, "\\\""); break;
        case '\\': sb_puts(b, "\\\\"); break;
        case '\n': sb_puts(b, "\\n"); break;
        case '\r': sb_puts(b, "\\r"); break;
        case '\t': sb_puts(b, "\\t"); break;
        default:
            if (c >= 0x20 && c < 0x7F) sb_putc(b, (char)c);
            else sb_printf(b, "\\x%02X", c);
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

/* The line number of every listed match, found by one forward walk. */
static void line_numbers(const char *text, const jmatch *m, size_t n, long long *out) {
    size_t at = 0;
    long long line = 1;
    for (size_t i = 0; i < n; ++i) {
        size_t to = (size_t)m[i].start;
        while (at < to) {
            const char *nl = memchr(text + at, '\n', to - at);
            if (!nl) break;
            ++line;
            at = (size_t)(nl - text) + 1;
        }
        at = to > at ? to : at;
        out[i] = line;
    }
}

static void show_lines(const view *v, const char *text, size_t len, const collector *c, int whole) {
    size_t gutter;
    if (whole) {
        size_t total = count_lines(text, len);
        size_t last = c->nlines ? c->lines[c->nlines - 1].number : 0;
        gutter = digits(total > last ? total : last);
        size_t k = 0, number = 1, at = 0;
        for (;;) {
            int kept = k < c->nlines && c->lines[k].number == number;
            if (at >= len && !kept) break; /* no line after a final line feed */
            shown_line plain = {number, at, line_end_from(text, len, at), NULL, 0, 0};
            render_line(v, text, len, kept ? &c->lines[k++] : &plain, gutter);
            if (plain.end >= len) break;
            at = plain.end + 1;
            ++number;
        }
        return;
    }
    gutter = digits(c->nlines ? c->lines[c->nlines - 1].number : 1);
    for (size_t i = 0; i < c->nlines; ++i) render_line(v, text, len, &c->lines[i], gutter);
    if (c->lines_with_matches > c->nlines)
        fprintf(v->out, "... %zu more line%s hold%s matches\n", c->lines_with_matches - c->nlines,
                c->lines_with_matches - c->nlines == 1 ? "" : "s", c->lines_with_matches - c->nlines == 1 ? "s" : "");
}

long long show_matches(const view *v, const char *text, size_t len, const char *doc,
                       size_t doc_len) {
    int whole = is_short_text(text, len);
    collector c;
    memset(&c, 0, sizeof c);
    c.text = text;
    c.len = len;
    c.line_limit = whole ? SIZE_MAX : limit_of(v);
    c.match_limit = limit_of(v);
    c.cur_end = line_end_from(text, len, 0);
    c.cur_number = 1;
    long long total = jr_read_matches(doc, doc_len, collect_match, &c);
    if (total < 0 || c.bad) {
        free_lines(c.lines, c.nlines);
        free(c.matches);
        return -1;
    }
    if (total == 0) {
        fputs("no match\n", v->out);
    } else {
        fprintf(v->out, "%lld match%s", total, total == 1 ? "" : "es");
        if (!whole) fprintf(v->out, " on %zu of %zu lines", c.lines_with_matches, count_lines(text, len));
        fputc('\n', v->out);
        show_lines(v, text, len, &c, whole);
        long long *lines = NULL;
        if (!whole) {
            lines = cli_malloc((c.nmatches ? c.nmatches : 1) * sizeof *lines);
            line_numbers(text, c.matches, c.nmatches, lines);
        }
        for (size_t i = 0; i < c.nmatches; ++i) list_match(v, text, len, &c.matches[i], i, lines ? lines[i] : 0);
        if ((size_t)total > c.nmatches)
            fprintf(v->out, "... %lld more match%s (--max 0 lists them all)\n",
                    total - (long long)c.nmatches, total - (long long)c.nmatches == 1 ? "" : "es");
        free(lines);
    }
    free_lines(c.lines, c.nlines);
    free(c.matches);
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
    if (count == 0) fputs("no match; the text is unchanged\n", v->out);
    else fprintf(v->out, "%lld replacement%s\n", count, count == 1 ? "" : "s");
    if (whole) {
        fwrite(sb_text(&result), 1, result.len, v->out);
        if (result.len && result.data[result.len - 1] != '\n') fputc('\n', v->out);
    } else {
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
