/* Runs one query in a child process that the host can stop.
 *
 * The system engine cannot be interrupted and some patterns take time that
 * grows steeply with the text, so no query runs in the host's own process: a
 * forked child does the work and sends its answer back through a pipe, and the
 * parent kills it when the time limit passes. A crash in the child cannot take
 * the host down either. */
#ifndef TALLOWIN_WORKER_H
#define TALLOWIN_WORKER_H

#include "cli_util.h"

typedef enum work_status {
    WORK_DONE,        /* the child answered: reply holds its bytes */
    WORK_TIMED_OUT,   /* killed at the limit */
    WORK_INTERRUPTED, /* the user pressed Ctrl-C (interactive mode) */
    WORK_FAILED       /* the child died or could not be started: why says so */
} work_status;

/* What the child sends back: head, then tail_len bytes at tail (may be
 * null), which the job hands over without a copy (a document of hundreds of
 * megabytes that the library holds already). */
typedef struct work_reply {
    strbuf head;
    const char *tail;
    size_t tail_len;
} work_reply;

/* The job, run in the child; it writes its whole answer into reply. */
typedef void (*work_fn)(const void *job, work_reply *reply);

/* Runs fn(job) in a child and waits at most timeout_s seconds (0: no limit).
 * reply receives what the child sent; why a message on WORK_FAILED. */
work_status run_in_worker(work_fn fn, const void *job, double timeout_s, strbuf *reply,
                          strbuf *why);

/* Lets Ctrl-C end the running query instead of the host (interactive mode). */
void worker_catch_interrupts(void);

/* From now on a query that takes more than a second says on standard error
 * that it is still working, until its answer comes (for a terminal). */
void worker_show_progress(void);

/* Test hook, for the tests that need a query still running whatever the
 * speed of the machine (the time limit, the working note, a busy server, a
 * query ended by a newer one or by a stop). Called by a worker just before
 * the work of a query over a text: when the environment variable
 * TALLOWIN_TEST_HOLD equals that query's pattern, the worker names itself
 * "held" (its /proc/PID/comm) and waits there for a signal, never starting
 * the query, so it ends only the way a running query is ended (killed at
 * the limit, cancelled, interrupted).
 * Unset, it costs one getenv per query. */
void worker_hold_for_test(const char *pattern);

#endif
