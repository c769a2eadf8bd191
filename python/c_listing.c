/* The C iterator's listing of one pattern over one text, for the Python
 * module's tests: one line per match, "start end" and then each group's
 * "start end" (-1 -1 when it did not take part).
 *   python_c_listing engine|backtracking FLAGS PATTERN TEXT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tallowin_regex.h>

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    unsigned options = (unsigned)atoi(argv[2]) | (strcmp(argv[1], "backtracking") == 0 ? RX_COMPILE_BACKTRACKING : 0);
    rx_error err;
    rx_regex *re = rx_compile(argv[3], RX_TEXT_NUL_TERMINATED, options, &err);
    if (re == NULL) {
        printf("error %d\n", err.code);
        return 0;
    }
    size_t n = rx_regex_group_count(re) < 16 ? rx_regex_group_count(re) : 16;
    rx_iter *it = rx_iter_new(re, argv[4], strlen(argv[4]), NULL, &err);
    rx_span m, g[16];
    int rc;
    while (it != NULL && (rc = rx_iter_next(it, &m, g, n, &err)) == 1) {
        printf("%zu %zu", m.start, m.end);
        for (size_t k = 0; k < n; ++k)
            if (g[k].start == RX_NO_OFFSET) printf(" -1 -1");
            else printf(" %zu %zu", g[k].start, g[k].end);
        printf("\n");
    }
    if (it == NULL || rc < 0) printf("error %d\n", err.code);
    rx_iter_free(it);
    rx_regex_free(re);
    return 0;
}
