/* Compiled as C99 with -pedantic -Werror: the public header must stay C. */
#include <stdio.h>
#include <string.h>

#include "tallowin_regex.h"

/* Calls the public functions from C and compares each result with an exact expected value. A
   failing check returns its own exit code, 1 to 12, so the code alone tells which one failed; 0
   means that all of them held. */
int main(void) {
    char *data = NULL;
    size_t len = 0, cap = 0;
    char *escaped = NULL;
    size_t escaped_len = 0;
    int flags = 0;
    rx_caps caps;
    const char *json;

    memset(&caps, 0, sizeof caps);
    if (rx_buf_printf(&data, &len, &cap, "%s-%d", "c", 99) != 0 || strcmp(data, "c-99") != 0) return 1;
    rx_buf_free(data);
    if (rx_escape_literal("a.b", 3, &escaped, &escaped_len) != 0 || escaped_len != 4) return 2;
    rx_buf_free(escaped);
    /* The 5 is the length of "(?im)", which leaves "x" as the pattern proper. */
    if (rx_parse_leading_flags("(?im)x", &flags) != 5 || flags != (RX_FLAG_ICASE | RX_FLAG_MULTILINE))
        return 3;
    json = rx_tls_printf_json("{\"n\":%d}", 1);
    if (json == NULL || strcmp(json, "{\"n\":1}") != 0) return 4;
    rx_set_error("from %s", "C");
    if (strcmp(rx_last_error(), "from C") != 0) return 5;
    rx_clear_error();
    if (sizeof caps.set != 17) return 6;
    /* Group 2 takes no part in this match, so $2 adds nothing, and $$ yields one '$': "[a$]" after
       the unmatched "x". */
    json = rx_substitute("(a)(b)?", "xa", "[$1$2$$]");
    if (json == NULL || strcmp(json, "{\"result\":\"x[a$]\",\"count\":1}") != 0) return 7;
    {
        char *replaced = NULL;
        int count = 0;
        if (rx_substitute_all("b", "abc", "<$0>", &replaced, &count) != 0 || strcmp(replaced, "a<b>c") != 0 ||
            count != 1)
            return 8;
        rx_buf_free(replaced);
    }
    json = rx_check("a)");
    if (json == NULL || strstr(json, "\"offset\":1") == NULL) return 9;
    json = rx_explain("a+");
    if (json == NULL || strstr(json, "\"kind\":\"repeat\"") == NULL) return 10;
    {
        rx_options options;
        int cancel = 1;
        options.text_len = 2;
        /* The flag is already set before the call, so the query stops before its first search. */
        options.cancel = &cancel;
        options.deadline_ms = 0;
        if (rx_test_opt("a", "aa", &options) != NULL || strcmp(rx_last_error(), "stopped") != 0) return 11;
        options.cancel = NULL;
        /* text_len is still 2, but the NUL at index 1 ends the text there, hence one match. */
        json = rx_replace_preview_opt("a", "a\0a", "b", &options);
        if (json == NULL || strcmp(json, "{\"result\":\"b\",\"count\":1}") != 0) return 12;
    }
    puts("C consumer ok");
    return 0;
}
