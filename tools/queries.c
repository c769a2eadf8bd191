#include "queries.h"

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
static int cut_reachable(const query *q, size_t pos) {
    return q->text_len - pos >= (size_t)(REPEAT_CUT + 1 - (RX_MAX_GROUP_NESTING + 1));
}

/* The step budget of a whole listing: what one search of the text would
 * have, spent across all of its searches. A search that starts afresh from
 * each match with a budget of its own would make the listing quadratic in
 * the text: every position can cost up to the budget, and every position
 * can hold a match. */
static int64_t listing_budget(size_t text_len) {
    if (text_len > (size_t)((INT64_MAX - RX_NFA_BASE_STEPS) / RX_NFA_STEPS_PER_BYTE)) return INT64_MAX;
    return (int64_t)text_len * RX_NFA_STEPS_PER_BYTE + RX_NFA_BASE_STEPS;
}

static int nfa_search(const char *pattern, const query *q, size_t from, size_t *start, size_t *end,
                      rx_caps *caps, int64_t *steps) {
    memset(caps, 0, sizeof *caps);
    return rx_nfa_find_caps_budget(pattern, q->text, q->text_len, from, start, end, caps, steps);
}

/* A search from `from` whose probed form gave up (-1): is that the step
 * budget, a match cut short by a limit, or only the probe's own few steps?
 *
 * When the matcher hits a limit (the step budget, or the repeat cut) every
 * node it enters afterwards fails, and a repeat under way ends with the
 * iterations it had: so a match can come back although a limit was hit, cut
 * short (".*" on a line of 3,000 bytes gives its first 2,048). The match does
 * not say so; the probe does: the probed pattern has one more node to enter
 * after a whole match (see probe_pattern), which fails, and the search with
 * it returns -1, exactly when a limit was hit on the way.
 *
 * The probe costs a step more for each alternative tried and two more per
 * match, so a search near the end of the budget can give up with it and not
 * without it. Hence the plain search again, on what the listing's budget has
 * left: its -1 is a limit for sure, its "none" is none, and its match at s
 * is checked by the probed search from s, on what is left after that. Only
 * a listing whose budget is all but spent can see the probed search run out
 * inside a match that the plain one found whole: the match is then told as
 * cut, the budget among the reasons, and the listing ends there, its budget
 * gone. Whatever the probed search finds, having hit no limit, is what the
 * matcher answers with no limit in the way; its -1 means a limit was hit
 * inside the match at s. The three searches all spend from *steps, so the
 * listing as a whole never takes more than its one budget. Returns 1 (a
 * match in start, end, caps), 0, or -1 with note written. */
static int recheck(const query *q, const char *probed, size_t from, size_t *start, size_t *end,
                   rx_caps *caps, int64_t *steps, strbuf *note) {
    int r = probed == q->pattern ? -1 : nfa_search(q->pattern, q, from, start, end, caps, steps);
    if (r < 0) {
        if (cut_reachable(q, from))
            sb_printf(note, "the backtracking matcher gave up searching from byte %zu: its step budget ran out "
                            "or a repeat passed %d iterations", from, REPEAT_CUT);
        else
            sb_printf(note, "the backtracking matcher's step budget ran out searching from byte %zu", from);
        return -1;
    }
    if (r == 0 || probed == q->pattern) return r;
    size_t s = *start, e = *end;
    r = nfa_search(probed, q, s, start, end, caps, steps);
    if (r >= 0) return r;
    if (cut_reachable(q, s))
        sb_printf(note, "the backtracking matcher cut the match at %zu..%zu short: a repeat reached %d "
                        "iterations or the step budget ran out; the search stops there", s, e, REPEAT_CUT);
    else
        sb_printf(note, "the backtracking matcher's step budget ran out inside the match at %zu..%zu; "
                        "the search stops there", s, e);
    return -1;
}

find_end find_matches(const query *q, find_visit visit, void *ctx, strbuf *why) {
    char refusal[256];
    if (rx_nfa_compile_ok(q->pattern, refusal, sizeof refusal) != 0) {
        sb_printf(why, "invalid pattern: %s", refusal);
        return FIND_REFUSED;
    }
    /* The probed form parses wherever the pattern does: it only adds empty
     * groups at the top level. Should it not, the plain one serves, without
     * the check for cut matches. */
    strbuf probed = {0};
    probe_pattern(q->pattern, &probed);
    const char *pattern = rx_nfa_compile_ok(sb_text(&probed), NULL, 0) == 0 ? sb_text(&probed) : q->pattern;
    size_t from = 0;
    find_end outcome = FIND_DONE;
    int64_t steps = listing_budget(q->text_len);
    while (from <= q->text_len) {
        size_t start = 0, end = 0;
        rx_caps caps;
        int r = nfa_search(pattern, q, from, &start, &end, &caps, &steps);
        if (r < 0) r = recheck(q, pattern, from, &start, &end, &caps, &steps, why);
        if (r < 0) outcome = FIND_CUT;
        if (r <= 0) break;
        visit(ctx, start, end, &caps);
        size_t next = end > start ? end : start + 1;
        from = next > from ? next : from + 1;
    }
    sb_free(&probed);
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

/* The document goes straight into the reply; when a limit stops the
 * search, it holds the matches before, and the reason follows it after a
 * NUL. */
static void find_all(const query *q, strbuf *reply) {
    strbuf why = {0};
    sb_putc(reply, TAG_DOCUMENT);
    sb_puts(reply, "{\"matches\":[");
    struct listing l = {reply, q, 0};
    find_end outcome = find_matches(q, list_match, &l, &why);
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
    case Q_TEST: answer_with(reply, rx_test(q->pattern, q->text)); break;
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

query_outcome run_query(const query *q, double timeout_s, strbuf *answer, strbuf *note) {
    strbuf why = {0};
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
