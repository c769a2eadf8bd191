/* A tiny host built against an installed tallowin_regex: it lists the
 * matches of a pattern, escapes a literal and releases what it owns. */
#include <stdio.h>
#include <string.h>

#include <tallowin_regex.h>

int main(void) {
    const char *doc = rx_test("(b)a", "ab ba");
    const char *expected =
        "{\"matches\":[{\"start\":3,\"end\":5,\"text\":\"ba\",\"groups\":"
        "[{\"index\":1,\"start\":3,\"end\":4,\"text\":\"b\"}]}]}";
    if (!doc || strcmp(doc, expected) != 0) {
        fprintf(stderr, "unexpected document: %s\n", doc ? doc : rx_last_error());
        return 1;
    }
    char *escaped = NULL;
    if (rx_escape_literal("1+1", 3, &escaped, NULL) != 0 || strcmp(escaped, "1\\+1") != 0) return 2;
    rx_buf_free(escaped);
    puts("consumer ok");
    return 0;
}
