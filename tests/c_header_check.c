/* Compiled as C99 with -pedantic -Werror: the public header must stay C. */
#include <stdio.h>
#include <string.h>

#include "tallowin_regex.h"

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
    if (rx_parse_leading_flags("(?im)x", &flags) != 5 || flags != (RX_FLAG_ICASE | RX_FLAG_MULTILINE))
        return 3;
    json = rx_tls_printf_json("{\"n\":%d}", 1);
    if (json == NULL || strcmp(json, "{\"n\":1}") != 0) return 4;
    rx_set_error("from %s", "C");
    if (strcmp(rx_last_error(), "from C") != 0) return 5;
    rx_clear_error();
    if (sizeof caps.set != 17) return 6;
    puts("C consumer ok");
    return 0;
}
