/* A small host that exercises what the library offers so far. */
#include <stdio.h>
#include <string.h>

#include "tallowin_regex.h"

static void show_escape(const char *literal) {
    char *escaped = NULL;
    size_t n = 0;
    /* A nonzero result ends the function here, before escaped is printed or released. */
    if (rx_escape_literal(literal, strlen(literal), &escaped, &n) != 0) {
        printf("escape failed\n");
        return;
    }
    printf("escape  %-22s -> %s (%zu bytes)\n", literal, escaped, n);
    /* Released only after printf has read it, and through the library's own function, not free. */
    rx_buf_free(escaped);
}

static void show_flags(const char *pattern) {
    int flags = 0;
    /* The result is added to pattern to print the rest, so it must lie between 0 and the pattern's
       length. */
    long skip = rx_parse_leading_flags(pattern, &flags);
    printf("flags   %-22s -> skip %ld, bits %d, rest '%s'\n", pattern, skip, flags, pattern + skip);
}

int main(void) {
    show_escape("1+1=2 (approx.)");
    show_escape("C:\\path\\[x]");
    show_flags("(?im)^abc$");
    show_flags("(?x)abc");
    printf("json    %s\n", rx_tls_printf_json("{\"demo\":%d}", 1));
    return 0;
}
