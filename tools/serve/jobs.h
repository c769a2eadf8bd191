// The queries the server runs, each in a worker child (tools/worker.h).
#ifndef TALLOWIN_SERVE_JOBS_H
#define TALLOWIN_SERVE_JOBS_H

#include <atomic>
#include <cstddef>
#include <string>

enum class job_kind { test, replace, substitute, validate, validate_detail, check, check_dialect, explain, generate, find };

struct job {
    job_kind kind = job_kind::test;
    std::string pattern;
    std::string text;
    std::string replacement;     // replace: literal text; substitute: a template ($1)
    std::string examples_json;   // for generate: a JSON array of strings
    std::size_t limit = 0;       // test, find: keep this many matches (0: all)
    bool window = false;         // test, find: list from the first match that ends past `from`
    std::size_t from = 0;        //   (a byte offset), and say where the list starts
    std::size_t max_memory = 0;  // the child's address-space limit in bytes (0: none)
    int cancel_fd = -1;          // a byte arriving here ends the child
};

enum class job_outcome {
    document,    // body: the document
    refused,     // body: the library's message (invalid pattern, text too long...)
    timed_out,   // the time limit passed
    cancelled,   // job_cancel was called (a newer request, or shutdown)
    failed       // body: why the child gave no answer (killed, crashed)
};

struct job_result {
    job_outcome outcome = job_outcome::failed;
    std::string body;
};

// Runs j in a worker child, waiting at most timeout_s seconds (0: no limit).
// cancelled is read after the child ends, to tell a kill we asked for from
// one we did not.
job_result run_job(const job &j, double timeout_s, const std::atomic<bool> &cancelled);

#endif
