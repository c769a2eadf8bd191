#include "worker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_interrupted;
static int g_catching;
static int g_progress;

/* How long a query runs before it is said to be working. */
#define PROGRESS_AFTER_SECONDS 1.0

static void note_interrupt(int sig) {
    (void)sig;
    g_interrupted = 1;
}

void worker_catch_interrupts(void) { g_catching = 1; }

void worker_show_progress(void) { g_progress = 1; }

void worker_hold_for_test(const char *pattern) {
    const char *held = getenv("TALLOWIN_TEST_HOLD");
    if (held == NULL || pattern == NULL || strcmp(held, pattern) != 0) return;
    prctl(PR_SET_NAME, "held"); /* so that a test can tell it from the others */
    /* pause, not SIGSTOP: a stopped process takes no signal but SIGKILL,
     * and the cancel of a query is a signal with its default action. */
    for (;;) pause();
}

static void write_stderr(const char *text) {
    if (write(STDERR_FILENO, text, strlen(text)) < 0) { /* a note, nothing more to do */ }
}

/* The note stands alone on its line, the cursor after it; clearing it
 * leaves the cursor at the start of the empty line for what comes next. */
static void show_working(void) {
    write_stderr(display_is_utf8() ? "working\xE2\x80\xA6 Ctrl-C stops" : "working... Ctrl-C stops");
}

static void clear_working(void) { write_stderr("\r\033[K"); }

/* While a query runs, Ctrl-C reaches the child (same process group), which
 * dies of it; the parent only notes it and carries on. */
static void catch_interrupt(struct sigaction *saved) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: poll must return so the child can be ended */
    sigaction(SIGINT, &sa, saved);
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; /* the parent has gone: nobody is listening */
        p += w;
        n -= (size_t)w;
    }
}

/* The child's whole life. It leaves with _exit so that nothing inherited from
 * the parent (stdio buffers, exit handlers, a leak checker) runs twice. */
static CLI_NORETURN void child_main(int out_fd, pid_t parent, work_fn fn, const void *job) {
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    /* An orphaned child would go on burning a core long after the host is gone. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(3);
    work_reply reply = {{0}, NULL, 0};
    fn(job, &reply);
    write_all(out_fd, reply.head.data, reply.head.len);
    if (reply.tail) write_all(out_fd, reply.tail, reply.tail_len);
    _exit(0);
}

static void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

/* Milliseconds for poll until `when`, at least 1, at most an hour (long
 * limits wait in hours). */
static int ms_until(double when) {
    double ms = (when - now_seconds()) * 1000.0 + 1;
    if (ms < 1) return 1;
    return ms > 3600000 ? 3600000 : (int)ms;
}

/* Reads the child's answer until it closes the pipe, the deadline passes or
 * the user interrupts. */
static work_status read_answer(int fd, double deadline, strbuf *reply, int *working_shown) {
    char chunk[65536];
    double progress_at = g_progress ? now_seconds() + PROGRESS_AFTER_SECONDS : 0;
    for (;;) {
        int wait_ms = -1;
        if (deadline > 0) {
            if (deadline - now_seconds() <= 0) return WORK_TIMED_OUT;
            wait_ms = ms_until(deadline);
        }
        if (progress_at > 0 && !*working_shown) {
            if (progress_at - now_seconds() <= 0) {
                show_working();
                *working_shown = 1;
            } else if (wait_ms < 0 || ms_until(progress_at) < wait_ms) {
                wait_ms = ms_until(progress_at);
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (g_interrupted) return WORK_INTERRUPTED;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue; /* the tests above decide */
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return WORK_DONE;
        sb_append(reply, chunk, (size_t)got);
    }
}

static work_status collect(int fd, double deadline, strbuf *reply) {
    int working_shown = 0;
    work_status st = read_answer(fd, deadline, reply, &working_shown);
    if (working_shown) clear_working();
    return st;
}

/* In a threaded host (the server), another thread's fork between our pipe2
 * and our closing of the write end would hand that write end to its child
 * too, and our read would see the end of the answer only once that child
 * ended as well: a quick query would wait for a slow one's limit. Making the
 * pipe, forking and closing the write end under one lock keeps each write
 * end in its own child alone. */
static pthread_mutex_t g_fork_lock = PTHREAD_MUTEX_INITIALIZER;

work_status run_in_worker(work_fn fn, const void *job, double timeout_s, strbuf *reply,
                          strbuf *why) {
    sb_clear(reply);
    int fds[2];
    pthread_mutex_lock(&g_fork_lock);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        pthread_mutex_unlock(&g_fork_lock);
        sb_printf(why, "cannot start the query: %s", strerror(errno));
        return WORK_FAILED;
    }
    fflush(stdout); /* nothing buffered may reach the terminal twice */
    fflush(stderr);
    pid_t parent = getpid();
    double deadline = timeout_s > 0 ? now_seconds() + timeout_s : 0;
    struct sigaction saved;
    memset(&saved, 0, sizeof saved);
    g_interrupted = 0;
    if (g_catching) catch_interrupt(&saved); /* before the fork: no Ctrl-C may slip between */
    pid_t pid = fork();
    if (pid < 0) {
        sb_printf(why, "cannot start the query: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        pthread_mutex_unlock(&g_fork_lock);
        if (g_catching) sigaction(SIGINT, &saved, NULL);
        return WORK_FAILED;
    }
    if (pid == 0) {
        close(fds[0]);
        child_main(fds[1], parent, fn, job);
    }
    close(fds[1]);
    pthread_mutex_unlock(&g_fork_lock);
    work_status st = collect(fds[0], deadline, reply);
    close(fds[0]);
    int wstatus = 0;
    if (st != WORK_DONE) {
        end_child(pid);
    } else {
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    if (g_catching) sigaction(SIGINT, &saved, NULL);
    g_interrupted = 0;
    if (st != WORK_DONE) return st;
    if (WIFSIGNALED(wstatus)) {
        if (g_catching && WTERMSIG(wstatus) == SIGINT) return WORK_INTERRUPTED;
        sb_printf(why, "the query process was ended by signal %d (%s)", WTERMSIG(wstatus),
                  strsignal(WTERMSIG(wstatus)));
        return WORK_FAILED;
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || reply->len == 0) {
        sb_printf(why, "the query process failed (exit status %d)",
                  WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
        return WORK_FAILED;
    }
    return WORK_DONE;
}
