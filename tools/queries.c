#include "queries.h"

#include <stdlib.h>
#include <string.h>

#include "pattern_info.h"
#include "tallowin_regex.h"
#include "worker.h"

/* The child's answer starts with one tag byte telling a document from a
 * message; the rest is the document or the message, unchanged. A partial
 * answer (find only) is the document, a NUL, and the reason. */
enum { TAG_DOCUMENT = 'D', TAG_ERROR = 'E', TAG_PARTIAL = 'P', TAG_BAD_TEMPLATE = 'T' };

/* The library's document goes out from the library's own buffer. */
static void answer_with(work_reply *reply, const char *doc) {
    if (doc) {
        sb_putc(&reply->head, TAG_DOCUMENT);
        reply->tail = doc;
        reply->tail_len = strlen(doc);
    } else {
        sb_putc(&reply->head, TAG_ERROR);
        sb_puts(&reply->head, rx_last_error());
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

void append_find_match(strbuf *doc, const char *text, size_t len, size_t start, size_t end, const rx_caps *caps) {
    sb_printf(doc, "{\"start\":%zu,\"end\":%zu,\"text\":", start, end);
    quote_slice(doc, text, len, start, end);
    sb_puts(doc, ",\"groups\":[");
    int listed = 0;
    for (int g = 1; g <= 16; ++g) {
        if (!caps->set[g]) continue;
        if (listed++) sb_putc(doc, ',');
        sb_printf(doc, "{\"index\":%d,\"start\":%llu,\"end\":%llu,\"text\":", g,
                  (unsigned long long)caps->start[g], (unsigned long long)caps->end[g]);
        quote_slice(doc, text, len, caps->start[g], caps->end[g]);
        sb_putc(doc, '}');
    }
    sb_puts(doc, "]}");
}

/* The backtracking matcher stops a repeat once 2,048 iterations are in
 * progress at once (summed over the repeats nested in one another). */
enum { REPEAT_CUT = 2048 };

/* Whether an attempt at pos can have reached that cut: every iteration
 * takes a byte at least, but for the one each repeat in progress has just
 * begun, and repeats nest only through groups (RX_MAX_GROUP_NESTING of
 * them), so the cut lies at least this many bytes past pos. Closer to the
 * end of the text, only the step budget can have stopped the matcher. */
static int cut_reachable(size_t text_len, size_t pos) {
    return text_len - pos >= (size_t)(REPEAT_CUT + 1 - (RX_MAX_GROUP_NESTING + 1));
}

/* The step budget of a whole listing: what one search of the text would
 * have, spent across all of its searches. A search that starts afresh from
 * each match with a budget of its own would make the listing quadratic in
 * the text: every position can cost up to the budget, and every position
 * can hold a match. */
static unsigned long long listing_budget(size_t text_len) {
    if (text_len > (size_t)((INT64_MAX - RX_NFA_BASE_STEPS) / RX_NFA_STEPS_PER_BYTE)) return INT64_MAX;
    return (unsigned long long)text_len * RX_NFA_STEPS_PER_BYTE + RX_NFA_BASE_STEPS;
}

/* The note of a listing that a limit ended. Where the repeat cut is out of
 * reach only the budget can have stopped the matcher, and the note says so;
 * elsewhere it names both limits, as it always has. */
static void note_limit(size_t text_len, const rx_error *err, rx_span cut, strbuf *note) {
    if (err->code == RX_ERR_MATCH_CUT) {
        if (cut_reachable(text_len, cut.start))
            sb_printf(note, "the backtracking matcher cut the match at %zu..%zu short: a repeat reached %d "
                            "iterations or the step budget ran out; the search stops there",
                      cut.start, cut.end, REPEAT_CUT);
        else
            sb_printf(note, "the backtracking matcher's step budget ran out inside the match at %zu..%zu; "
                            "the search stops there", cut.start, cut.end);
    } else if (err->code == RX_ERR_BUDGET) {
        if (cut_reachable(text_len, err->offset))
            sb_printf(note, "the backtracking matcher gave up searching from byte %zu: its step budget ran out "
                            "or a repeat passed %d iterations", err->offset, REPEAT_CUT);
        else
            sb_printf(note, "the backtracking matcher's step budget ran out searching from byte %zu", err->offset);
    } else {
        sb_puts(note, err->message);
    }
}

void caps_of_spans(const rx_span *groups, rx_caps *caps) {
    memset(caps, 0, sizeof *caps);
    for (int g = 1; g <= REPORTED_GROUPS; ++g) {
        const rx_span *s = &groups[g - 1];
        if (s->start == RX_NO_OFFSET && s->end == RX_NO_OFFSET) continue;
        caps->set[g] = 1;
        caps->start[g] = s->start;
        caps->end[g] = s->end;
    }
}

/* The library's iterator lists the matches on one budget for the listing
 * and tells a match that a limit cut short from a whole one by itself. */
find_end find_compiled(const rx_regex *re, const char *text, size_t text_len, find_visit visit, void *ctx,
                       strbuf *why) {
    rx_options options;
    memset(&options, 0, sizeof options);
    options.text_len = text_len;
    options.nfa_budget = listing_budget(text_len);
    rx_error err;
    rx_iter *it = rx_iter_new(re, text, text_len, &options, &err);
    if (!it) {
        sb_puts(why, err.message);
        return FIND_REFUSED;
    }
    rx_span match = {0, 0}, groups[REPORTED_GROUPS];
    rx_caps caps;
    int r;
    while ((r = rx_iter_next(it, &match, groups, REPORTED_GROUPS, &err)) == 1) {
        caps_of_spans(groups, &caps);
        visit(ctx, match.start, match.end, &caps);
    }
    rx_iter_free(it);
    if (r == 0) return FIND_DONE;
    note_limit(text_len, &err, match, why);
    return FIND_CUT;
}

/* The message of a pattern that rx_compile refused, in the words of the
 * plain queries: "invalid pattern: REASON" unless memory ran out. */
static void refusal(const rx_error *err, strbuf *why) {
    if (err->code == RX_ERR_SYNTAX || err->code == RX_ERR_TOO_COSTLY) sb_printf(why, "invalid pattern: %s", err->message);
    else sb_puts(why, err->message);
}

find_end find_matches(const query *q, find_visit visit, void *ctx, strbuf *why) {
    rx_error err;
    rx_regex *re = rx_compile(q->pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_BACKTRACKING, &err);
    if (!re) {
        refusal(&err, why);
        return FIND_REFUSED;
    }
    find_end outcome = find_compiled(re, q->text, q->text_len, visit, ctx, why);
    rx_regex_free(re);
    return outcome;
}

struct listing {
    strbuf *doc;
    const query *q;
    int found;
};

static void list_match(void *ctx, size_t start, size_t end, const rx_caps *caps) {
    struct listing *l = ctx;
    if (l->found++) sb_putc(l->doc, ',');
    append_find_match(l->doc, l->q->text, l->q->text_len, start, end, caps);
}

/* The groups of a compiled pattern that its matches cannot carry, for the
 * note the host prints before them: their count, a space and their numbers
 * in words, and a NUL, right after the tag. */
static void put_unreported(strbuf *reply, const rx_regex *re) {
    strbuf list = {0};
    size_t n = unreported_groups(re, &list);
    sb_printf(reply, "%zu ", n);
    sb_append(reply, list.data, list.len);
    sb_putc(reply, '\0');
    sb_free(&list);
}

static void refuse(strbuf *reply, const rx_error *err) {
    sb_putc(reply, TAG_ERROR);
    refusal(err, reply);
}

/* The document goes straight into the reply; when a limit stops the
 * search, it holds the matches before, and the reason follows it after a
 * NUL. */
static void find_all(const query *q, strbuf *reply) {
    rx_error err;
    rx_regex *re = rx_compile(q->pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_BACKTRACKING, &err);
    if (!re) {
        refuse(reply, &err);
        return;
    }
    strbuf why = {0};
    sb_putc(reply, TAG_DOCUMENT);
    put_unreported(reply, re);
    sb_puts(reply, "{\"matches\":[");
    struct listing l = {reply, q, 0};
    find_end outcome = find_compiled(re, q->text, q->text_len, list_match, &l, &why);
    if (outcome == FIND_REFUSED) {
        sb_clear(reply);
        sb_putc(reply, TAG_ERROR);
        sb_append(reply, why.data, why.len);
    } else {
        sb_puts(reply, "]}");
        if (outcome == FIND_CUT) {
            reply->data[0] = TAG_PARTIAL;
            sb_putc(reply, '\0');
            sb_append(reply, why.data, why.len);
        }
    }
    sb_free(&why);
    rx_regex_free(re);
}

/* rx_test's document, from the pattern compiled once, written into a block
 * of the child's own that goes out without a copy (the child ends right
 * after sending it). */
static void test_all(const query *q, work_reply *reply) {
    rx_error err;
    rx_regex *re = rx_compile(q->pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_ENGINE, &err);
    if (!re) {
        refuse(&reply->head, &err);
        return;
    }
    char *doc = NULL;
    size_t len = 0;
    /* The text is a C string, and the engine reads it up to its first NUL
     * as rx_test does; given as one, it needs no terminated copy. */
    if (rx_regex_test_json(re, q->text, RX_TEXT_NUL_TERMINATED, NULL, &doc, &len, &err) != 0) {
        sb_putc(&reply->head, TAG_ERROR);
        sb_puts(&reply->head, err.message);
    } else {
        sb_putc(&reply->head, TAG_DOCUMENT);
        put_unreported(&reply->head, re);
        reply->tail = doc;
        reply->tail_len = len;
    }
    rx_regex_free(re);
}

/* A template at fault is the caller's mistake rather than the query's, so
 * it is told apart: where the engine takes the pattern, the library reads
 * the template even on an empty text, and fails then only for the template
 * (the pattern's own errors come first). */
static void substitute(const query *q, work_reply *reply) {
    if (rx_engine_compile_ok(q->pattern, NULL, 0) == 0 && rx_substitute(q->pattern, "", q->replacement) == NULL) {
        sb_putc(&reply->head, TAG_BAD_TEMPLATE);
        sb_puts(&reply->head, rx_last_error());
        return;
    }
    answer_with(reply, rx_substitute(q->pattern, q->text, q->replacement));
}

static void query_job(const void *job, work_reply *reply) {
    const query *q = job;
    if (q->text != NULL) worker_hold_for_test(q->pattern);
    switch (q->kind) {
    case Q_TEST: test_all(q, reply); break;
    case Q_REPLACE: answer_with(reply, rx_replace_preview(q->pattern, q->text, q->replacement)); break;
    case Q_SUBSTITUTE: substitute(q, reply); break;
    case Q_VALIDATE: answer_with(reply, rx_validate(q->pattern)); break;
    case Q_CHECK: answer_with(reply, rx_check(q->pattern)); break;
    case Q_EXPLAIN: answer_with(reply, rx_explain(q->pattern)); break;
    case Q_GENERATE: answer_with(reply, rx_generate(q->examples_json)); break;
    case Q_FIND: find_all(q, &reply->head); break;
    }
}

void format_seconds(strbuf *b, double seconds) { sb_printf(b, "%g", seconds); }

/* Takes the note of unreported groups off the front of a test or find
 * document: a count, a space, the numbers in words, a NUL. */
static void take_unreported(strbuf *answer, size_t *count, strbuf *list) {
    size_t head = strlen(answer->data);
    if (head >= answer->len) return;
    char *words = NULL;
    unsigned long long n = strtoull(answer->data, &words, 10);
    if (*words == ' ') ++words;
    *count = (size_t)n;
    sb_append(list, words, strlen(words));
    memmove(answer->data, answer->data + head + 1, answer->len - head); /* keeps the NUL */
    answer->len -= head + 1;
}

query_outcome run_query(const query *q, double timeout_s, strbuf *answer, strbuf *note, size_t *unreported,
                        strbuf *unreported_list) {
    strbuf why = {0};
    *unreported = 0;
    work_status st = run_in_worker(query_job, q, timeout_s, answer, &why);
    query_outcome outcome = QUERY_ERROR;
    switch (st) {
    case WORK_DONE:
        if (answer->len > 0 && (answer->data[0] == TAG_DOCUMENT || answer->data[0] == TAG_ERROR ||
                                answer->data[0] == TAG_PARTIAL || answer->data[0] == TAG_BAD_TEMPLATE)) {
            char tag = answer->data[0];
            outcome = tag == TAG_DOCUMENT ? QUERY_DOCUMENT
                      : tag == TAG_ERROR  ? QUERY_ERROR
                      : tag == TAG_PARTIAL ? QUERY_PARTIAL
                                           : QUERY_BAD_TEMPLATE;
            memmove(answer->data, answer->data + 1, answer->len); /* drops the tag, keeps the NUL */
            answer->len -= 1;
            if ((outcome == QUERY_DOCUMENT || outcome == QUERY_PARTIAL) && (q->kind == Q_TEST || q->kind == Q_FIND))
                take_unreported(answer, unreported, unreported_list);
            if (outcome == QUERY_PARTIAL) {
                size_t doc_len = strlen(answer->data); /* JSON text holds no NUL byte */
                if (doc_len < answer->len) sb_append(note, answer->data + doc_len + 1, answer->len - doc_len - 1);
                answer->len = doc_len;
            }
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
