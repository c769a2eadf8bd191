#include "jobs.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "pattern_info.h"
#include "queries.h"
#include "tallowin_regex.h"
#include "worker.h"
}

namespace {

// The child's answer starts with a tag byte, the way tools/queries.c does it:
// a document, or a message from the library.
constexpr char kTagDocument = 'D';
constexpr char kTagRefused = 'E';

// A library document goes out as the reply's tail, without a copy: it may
// be hundreds of megabytes, and the library keeps it until the child ends.
void answer_with(work_reply *reply, const char *doc) {
    if (doc) {
        sb_putc(&reply->head, kTagDocument);
        reply->tail = doc;
        reply->tail_len = std::strlen(doc);
    } else {
        sb_putc(&reply->head, kTagRefused);
        sb_puts(&reply->head, rx_last_error());
    }
}

// The child was forked from a threaded server and holds copies of every
// descriptor open at that moment, client connections among them: a query
// that runs for seconds would keep another client's finished connection
// open. It needs none of them; its pipe to the parent is not a socket.
void close_inherited_sockets() {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    int own = dirfd(dir);
    int fds[1024];
    int n = 0;
    while (dirent *e = readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own || n == 1024) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds[n++] = fd;
    }
    closedir(dir);
    for (int i = 0; i < n; ++i) close(fds[i]);
}

// A byte on the cancel pipe must end the child even while the library is
// deep in a search it cannot leave: with O_ASYNC the kernel sends SIGIO,
// whose default action ends the process, the moment the byte arrives.
void arm_cancel(int fd) {
    if (fd < 0) return;
    fcntl(fd, F_SETOWN, getpid());
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_ASYNC | O_NONBLOCK);
    // A byte that came before O_ASYNC was set raised no signal.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) _exit(4);
}

// Every match of the backtracking matcher as `tallowin find` finds them
// (tools/queries.c), listed up to the job's limit and counted past it; the
// document has rx_test's shape. A pattern the matcher refuses, and a search
// one of its limits stopped or cut short, are refused with its reason.
struct find_listing {
    strbuf *doc;
    const job *j;
    size_t found;
    size_t first;   // the index of the first match listed (the window's)
    size_t listed;
};

// Whether a match belongs to a window that starts at byte `from`: it ends
// past it, or it is empty and sits at or after it.
bool in_window(const job &j, size_t start, size_t end) {
    return !j.window || end > j.from || start >= j.from;
}

void list_match(void *ctx, size_t start, size_t end, const rx_caps *caps) {
    auto *l = static_cast<find_listing *>(ctx);
    // Outside the window and past the limit only the count goes on:
    // nothing of the match is kept.
    if (!in_window(*l->j, start, end)) {
        l->first = ++l->found;
        return;
    }
    if (l->j->limit == 0 || l->listed < l->j->limit) {
        if (l->listed) sb_putc(l->doc, ',');
        append_find_match(l->doc, l->j->text.data(), l->j->text.size(), start, end, caps);
        ++l->listed;
    }
    ++l->found;
}

// How a listing of some of the matches ends: the total, where the window
// began, and whether matches were left out.
void close_listing(strbuf *doc, const job &j, size_t total, size_t first, size_t listed) {
    if (j.window) {
        sb_printf(doc, "],\"total\":%zu,\"first\":%zu%s}", total, first,
                  listed < total ? ",\"truncated\":true" : "");
    } else if (j.limit != 0 && total > j.limit) {
        sb_printf(doc, "],\"total\":%zu,\"truncated\":true}", total);
    } else {
        sb_puts(doc, "]}");
    }
}

void find_all(const job &j, strbuf *reply) {
    query q = {};
    q.kind = Q_FIND;
    q.pattern = j.pattern.c_str();
    q.text = j.text.c_str();
    q.text_len = j.text.size();
    sb_putc(reply, kTagDocument);
    sb_puts(reply, "{\"matches\":[");
    find_listing l = {reply, &j, 0, 0, 0};
    strbuf why = {};
    if (find_matches(&q, list_match, &l, &why) != FIND_DONE) {
        sb_clear(reply);
        sb_putc(reply, kTagRefused);
        sb_append(reply, why.data, why.len);
    } else {
        close_listing(reply, j, l.found, l.first, l.listed);
    }
    sb_free(&why);
}

void validate_detail(const job &j, work_reply *out) {
    strbuf *reply = &out->head;
    // The verdict as the library gives it, and each matcher's own word,
    // so the page can say which of them refused.
    const char *verdict = rx_validate(j.pattern.c_str());
    if (!verdict) return answer_with(out, nullptr);
    std::string v = verdict;  // the next call may reuse the thread's buffer
    char engine[512] = "", backtracking[512] = "";
    int e = rx_engine_compile_ok(j.pattern.c_str(), engine, sizeof engine);
    int n = rx_nfa_compile_ok(j.pattern.c_str(), backtracking, sizeof backtracking);
    sb_putc(reply, kTagDocument);
    sb_puts(reply, "{\"verdict\":");
    sb_puts(reply, v.c_str());
    sb_puts(reply, ",\"engine\":{\"ok\":");
    sb_puts(reply, e == 0 ? "true" : "false");
    if (e != 0) {
        sb_puts(reply, ",\"error\":");
        json_quote(reply, engine, std::strlen(engine));
    }
    sb_puts(reply, "},\"backtracking\":{\"ok\":");
    sb_puts(reply, n == 0 ? "true" : "false");
    if (n != 0) {
        sb_puts(reply, ",\"error\":");
        json_quote(reply, backtracking, std::strlen(backtracking));
    }
    sb_puts(reply, "}}");
}

struct regex_free {
    void operator()(rx_regex *re) const { rx_regex_free(re); }
};
struct iter_free {
    void operator()(rx_iter *it) const { rx_iter_free(it); }
};
using regex_owner = std::unique_ptr<rx_regex, regex_free>;
using iter_owner = std::unique_ptr<rx_iter, iter_free>;

void refuse(strbuf *reply, const char *why) {
    sb_clear(reply);
    sb_putc(reply, kTagRefused);
    sb_puts(reply, why);
}

// The system engine's text of the pattern, whole or in its line form, as a
// JSON string member; false with err filled when the library cannot give it.
bool append_engine_text(strbuf *doc, const char *name, const job &j, unsigned options, int *cflags, rx_error *err) {
    char *text = nullptr;
    size_t len = 0;
    if (rx_engine_translate(j.pattern.data(), j.pattern.size(), options, &text, &len, cflags, err) != 0) return false;
    sb_printf(doc, ",\"%s\":", name);
    json_quote(doc, text, len);
    rx_buf_free(text);
    return true;
}

// The check, and beside it the pattern as the library reads it for a page
// that shows and edits it without a reader of the dialect of its own: the
// leading flag group (its letters, and its length in bytes, which a page
// that toggles a flag replaces) and the system engine's text with its
// regcomp flags, whole and in the line form (each '.' as '.') that tools
// reading line by line take.
void check_with_dialect(const job &j, work_reply *out) {
    const char *check = rx_check(j.pattern.c_str());
    if (!check) return answer_with(out, nullptr);
    strbuf *reply = &out->head;
    sb_putc(reply, kTagDocument);
    sb_puts(reply, "{\"check\":");
    sb_puts(reply, check);
    int flags = 0;
    const long lead = rx_parse_leading_flags(j.pattern.c_str(), &flags);
    sb_puts(reply, ",\"dialect\":{\"flags\":\"");
    if (flags & RX_FLAG_ICASE) sb_putc(reply, 'i');
    if (flags & RX_FLAG_MULTILINE) sb_putc(reply, 'm');
    if (flags & RX_FLAG_DOTALL) sb_putc(reply, 's');
    sb_printf(reply, "\",\"flags_length\":%ld", lead);
    rx_error err;
    int cflags = 0;
    if (!append_engine_text(reply, "ere", j, 0, &cflags, &err) ||
        !append_engine_text(reply, "line_ere", j, RX_ERE_LINES, nullptr, &err))
        return refuse(reply, err.message);
    // The names in the order regcomp's flags are usually written.
    static const struct { int bit; const char *name; } kCompileFlags[] = {
        {REG_EXTENDED, "REG_EXTENDED"}, {REG_ICASE, "REG_ICASE"}, {REG_NEWLINE, "REG_NEWLINE"}};
    sb_puts(reply, ",\"cflags\":[");
    bool first = true;
    for (const auto &f : kCompileFlags) {
        if (!(cflags & f.bit)) continue;
        sb_printf(reply, "%s\"%s\"", first ? "" : ",", f.name);
        first = false;
    }
    sb_puts(reply, "]}}");
}

// The system engine's matches, listed in part: every match is counted, at
// most `limit` of them from the window's first on are kept. One compiled
// pattern and its iterator give them one at a time, so the worker's memory
// grows with the matches kept, never with the matches counted. Each kept
// match is written as rx_test's document writes it (append_find_match
// quotes as the library does), so a listing that keeps every match is
// rx_test's document byte for byte.
void test_listing(const job &j, work_reply *out) {
    const char *pattern = j.pattern.c_str(), *text = j.text.c_str();
    rx_error err;
    regex_owner re{rx_compile(pattern, RX_TEXT_NUL_TERMINATED, RX_COMPILE_ENGINE, &err)};
    // A pattern refused at once: rx_test's own words for it, which the
    // compiled pattern's record gives without their "invalid pattern: ".
    if (!re) return answer_with(out, rx_test(pattern, text));
    // The engine reads the text up to its first NUL, as rx_test does.
    iter_owner it{rx_iter_new(re.get(), text, RX_TEXT_NUL_TERMINATED, nullptr, &err)};
    strbuf *reply = &out->head;
    if (!it) return refuse(reply, err.message);
    const size_t len = std::strlen(text);
    sb_putc(reply, kTagDocument);
    sb_puts(reply, "{\"matches\":[");
    size_t total = 0, first = 0, listed = 0;
    rx_span match, groups[REPORTED_GROUPS];
    rx_caps caps;
    int r;
    while ((r = rx_iter_next(it.get(), &match, groups, REPORTED_GROUPS, &err)) == 1) {
        if (!in_window(j, match.start, match.end)) {
            first = ++total;
            continue;
        }
        if (j.limit == 0 || listed < j.limit) {
            if (listed) sb_putc(reply, ',');
            caps_of_spans(groups, &caps);
            append_find_match(reply, text, len, match.start, match.end, &caps);
            ++listed;
            // The library's bound on its document: this one closed here
            // (the tag byte aside, "]}" added).
            if (reply->len - 1 + 2 > size_t(RX_MAX_RESULT_BYTES)) {
                char why[64];
                std::snprintf(why, sizeof why, "result exceeds %zu bytes", size_t(RX_MAX_RESULT_BYTES));
                return refuse(reply, why);
            }
        }
        ++total;
    }
    if (r < 0) return refuse(reply, err.message);
    close_listing(reply, j, total, first, listed);
}

void job_main(const void *arg, work_reply *reply) {
    const job &j = *static_cast<const job *>(arg);
    // First of all, before the query allocates anything: the memory limit.
    if (j.max_memory > 0) {
        struct rlimit lim = {rlim_t(j.max_memory), rlim_t(j.max_memory)};
        setrlimit(RLIMIT_AS, &lim);
    }
    // The server blocks its stop signals in every thread (one thread waits
    // for them); a worker must die of them like any process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGIO, SIG_DFL);
    close_inherited_sockets();
    arm_cancel(j.cancel_fd);
    if (!j.text.empty()) worker_hold_for_test(j.pattern.c_str());

    switch (j.kind) {
    case job_kind::test:
        if (j.limit == 0 && !j.window) answer_with(reply, rx_test(j.pattern.c_str(), j.text.c_str()));
        else test_listing(j, reply);
        break;
    case job_kind::replace:
        answer_with(reply, rx_replace_preview(j.pattern.c_str(), j.text.c_str(), j.replacement.c_str()));
        break;
    case job_kind::substitute:
        answer_with(reply, rx_substitute(j.pattern.c_str(), j.text.c_str(), j.replacement.c_str()));
        break;
    case job_kind::validate: answer_with(reply, rx_validate(j.pattern.c_str())); break;
    case job_kind::check: answer_with(reply, rx_check(j.pattern.c_str())); break;
    case job_kind::check_dialect: check_with_dialect(j, reply); break;
    case job_kind::explain: answer_with(reply, rx_explain(j.pattern.c_str())); break;
    case job_kind::validate_detail: validate_detail(j, reply); break;
    case job_kind::generate: answer_with(reply, rx_generate(j.examples_json.c_str())); break;
    case job_kind::find: find_all(j, &reply->head); break;
    }
}

}  // namespace

job_result run_job(const job &j, double timeout_s, const std::atomic<bool> &cancelled) {
    strbuf reply = {}, why = {};
    work_status st = run_in_worker(job_main, &j, timeout_s, &reply, &why);
    job_result r;
    if (cancelled) {
        r.outcome = job_outcome::cancelled;
    } else if (st == WORK_TIMED_OUT) {
        r.outcome = job_outcome::timed_out;
    } else if (st == WORK_DONE && reply.len > 0 &&
               (reply.data[0] == kTagDocument || reply.data[0] == kTagRefused)) {
        r.outcome = reply.data[0] == kTagDocument ? job_outcome::document : job_outcome::refused;
        r.body.assign(reply.data + 1, reply.len - 1);
    } else {
        r.outcome = job_outcome::failed;
        r.body = st == WORK_DONE ? "the query process sent no answer" : sb_text(&why);
    }
    sb_free(&reply);
    sb_free(&why);
    return r;
}
