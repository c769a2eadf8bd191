/* A host built against an installed tallowin_regex that compiles a pattern
 * once and walks its matches with the iterator (the README's example). */
#include <stdio.h>
#include <string.h>

#include <tallowin_regex.h>

/* Compiles one pattern, uses it for both a match walk and a JSON document, and checks each against
   a known result. Exit codes 1 to 4 tell which stage failed. */
int main(void) {
    const char *text = "mail ann@example.com or bob@test.com, not carl@home.org";
    rx_error err;
    rx_regex *re = rx_compile("(\\w+)@(\\w+)\\.com", RX_TEXT_NUL_TERMINATED, RX_COMPILE_ENGINE, &err);
    if (re == NULL) {
        fprintf(stderr, "compile: %s (code %d)\n", err.message, err.code);
        return 1;
    }
    rx_iter *it = rx_iter_new(re, text, strlen(text), NULL, &err);
    if (it == NULL) {
        rx_regex_free(re);
        return 2;
    }
    char listed[256] = "";
    rx_span m, g[2];
    int rc;
    while ((rc = rx_iter_next(it, &m, g, 2, &err)) == 1) {
        char one[64];
        /* Spans are half-open, so end minus start gives the length: [5,20) covers 15 bytes. g[0]
           holds group 1, not the whole match. */
        snprintf(one, sizeof one, "[%zu,%zu) %.*s at %.*s;", m.start, m.end, (int)(g[0].end - g[0].start),
                 text + g[0].start, (int)(g[1].end - g[1].start), text + g[1].start);
        strncat(listed, one, sizeof listed - strlen(listed) - 1);
    }
    rx_iter_free(it);
    char *doc = NULL;
    size_t len = 0;
    int doc_rc = rx_regex_test_json(re, text, strlen(text), NULL, &doc, &len, &err);
    rx_regex_free(re);
    /* A walk that ended in an error leaves rc nonzero, so a correct listing alone does not pass. */
    if (rc != 0 || strcmp(listed, "[5,20) ann at example;[24,36) bob at test;") != 0) {
        fprintf(stderr, "unexpected listing: %s (%s)\n", listed, err.message);
        return 3;
    }
    /* The document is still readable after the regex is freed, and has its own release call. */
    if (doc_rc != 0 || strcmp(doc, rx_test("(\\w+)@(\\w+)\\.com", text)) != 0) return 4;
    rx_buf_free(doc);
    puts("compiled host ok");
    return 0;
}
