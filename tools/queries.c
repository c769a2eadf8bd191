#include "queries.h"

#include <string.h>

#include "tallowin_regex.h"
#include "worker.h"

/* The child's answer starts with one tag byte telling a document from a
 * message; the rest is the document or the message, unchanged. */
enum { TAG_DOCUMENT = 'D', TAG_ERROR = 'E' };

static void answer_with(strbuf *reply, const char *doc) {
    if (doc) {
        sb_putc(reply, TAG_DOCUMENT);
        sb_puts(reply, doc);
    } else {
        sb_putc(reply, TAG_ERROR);
        sb_puts(reply, rx_last_error());
    }
}

/* A group's bytes, or none when its offsets do not describe a part of the
 * text (a group that closed before it opened reads as empty). */
static void quote_slice(strbuf *doc, const char *text, size_t len, uint64_t start, uint64_t end) {
    if (end < start || end > len) {
        json_quote(doc, "", 0);
        return;
    }
    json_quote(doc, text + start, (size_t)(end - start));
}

static void append_find_match(strbuf *doc, const query *q, size_t start, size_t end,
                              const rx_caps *caps) {
    sb_printf(doc, "{\"start\":%zu,\"end\":%zu,\"text\":", start, end);
    quote_slice(doc, q->text, q->text_len, start, end);
    sb_puts(doc, ",\"groups\":[");
    int listed = 0;
    for (int g = 1; g <= 16; ++g) {
        if (!caps->set[g]) continue;
        if (listed++) sb_putc(doc, ',');
        sb_printf(doc, "{\"index\":%d,\"start\":%llu,\"end\":%llu,\"text\":", g,
                  (unsigned long long)caps->start[g], (unsigned long long)caps->end[g]);
        quote_slice(doc, q->text, q->text_len, caps->start[g], caps->end[g]);
        sb_putc(doc, '}');
    }
    sb_puts(doc, "]}");
}

/* Every match of the backtracking matcher, found one after the other the
 * way the library enumerates the system engine's: from the end of each
 * match, one byte further after an empty one. */
static void find_all(const query *q, strbuf *reply) {
    char why[256];
    if (rx_nfa_compile_ok(q->pattern, why, sizeof why) != 0) {
        sb_putc(reply, TAG_ERROR);
        sb_printf(reply, "invalid pattern: %s", why);
        return;
    }
    strbuf doc = {0};
    sb_puts(&doc, "{\"matches\":[");
    size_t from = 0;
    int found = 0;
    while (from <= q->text_len) {
        size_t start = 0, end = 0;
        rx_caps caps;
        memset(&caps, 0, sizeof caps);
        int r = rx_nfa_find_caps(q->pattern, q->text, q->text_len, from, &start, &end, &caps);
        if (r == 0) break;
        if (r < 0) {
            sb_putc(reply, TAG_ERROR);
            sb_printf(reply, "the backtracking matcher gave up: its step budget or repetition depth ran out "
                      "(searching from byte %zu)",
                      from);
            sb_free(&doc);
            return;
        }
        if (found++) sb_putc(&doc, ',');
        append_find_match(&doc, q, start, end, &caps);
        size_t next = end > start ? end : start + 1;
        from = next > from ? next : from + 1;
    }
    sb_puts(&doc, "]}");
    sb_putc(reply, TAG_DOCUMENT);
    sb_append(reply, doc.data, doc.len);
    sb_free(&doc);
}

static void query_job(const void *job, strbuf *reply) {
    const query *q = job;
    switch (q->kind) {
    case Q_TEST: answer_with(reply, rx_test(q->pattern, q->text)); break;
    case Q_REPLACE: answer_with(reply, rx_replace_preview(q->pattern, q->text, q->replacement)); break;
    case Q_VALIDATE: answer_with(reply, rx_validate(q->pattern)); break;
    case Q_GENERATE: answer_with(reply, rx_generate(q->examples_json)); break;
    case Q_FIND: find_all(q, reply); break;
    }
}

void format_seconds(strbuf *b, double seconds) { sb_printf(b, "%g", seconds); }

query_outcome run_query(const query *q, double timeout_s, strbuf *answer) {
    strbuf why = {0};
    work_status st = run_in_worker(query_job, q, timeout_s, answer, &why);
    query_outcome outcome = QUERY_ERROR;
    switch (st) {
    case WORK_DONE:
        if (answer->len > 0 && (answer->data[0] == TAG_DOCUMENT || answer->data[0] == TAG_ERROR)) {
            outcome = answer->data[0] == TAG_DOCUMENT ? QUERY_DOCUMENT : QUERY_ERROR;
            memmove(answer->data, answer->data + 1, answer->len); /* drops the tag, keeps the NUL */
            answer->len -= 1;
        } else {
            sb_clear(answer);
            sb_puts(answer, "the query process sent no answer");
        }
        break;
    case WORK_TIMED_OUT:
        outcome = QUERY_TIMED_OUT;
        sb_clear(answer);
        sb_puts(answer, "timed out after ");
        format_seconds(answer, timeout_s);
        sb_puts(answer, " s");
        break;
    case WORK_INTERRUPTED:
        outcome = QUERY_INTERRUPTED;
        sb_clear(answer);
        sb_puts(answer, "interrupted");
        break;
    case WORK_FAILED:
        sb_clear(answer);
        sb_append(answer, why.data, why.len);
        break;
    }
    sb_free(&why);
    return outcome;
}

int examples_to_json(const char *const *examples, size_t count, strbuf *json, strbuf *err) {
    sb_clear(json);
    sb_putc(json, '[');
    for (size_t i = 0; i < count; ++i) {
        size_t n = strlen(examples[i]);
        if (utf8_invalid_at(examples[i], n) != n) {
            sb_printf(err, "example %zu is not valid UTF-8 (examples reach the library as JSON)", i);
            return -1;
        }
        if (i) sb_putc(json, ',');
        json_quote(json, examples[i], n);
    }
    sb_putc(json, ']');
    return 0;
}
