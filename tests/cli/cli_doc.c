/* Prints the library's own document for a query, straight from the library,
 * so that the host's --json output can be compared with it byte for byte:
 *   cli_doc test PATTERN FILE | replace PATTERN REPLACEMENT FILE
 *         | substitute PATTERN TEMPLATE FILE | validate PATTERN
 *         | check PATTERN | explain PATTERN | generate JSON_FILE
 *         | error PATTERN FILE
 * "error" prints the message of a failed rx_test. Exit 0, or 2 on a failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tallowin_regex.h"

static char *read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, len = 0;
    char *data = malloc(cap);
    size_t got;
    while (data && (got = fread(data + len, 1, cap - len - 1, f)) > 0) {
        len += got;
        if (cap - len <= 1) {
            char *bigger = realloc(data, cap *= 2);
            if (!bigger) free(data);
            data = bigger;
        }
    }
    fclose(f);
    if (data) data[len] = '\0';
    return data;
}

static int print(const char *doc) {
    if (!doc) {
        fprintf(stderr, "cli_doc: %s\n", rx_last_error());
        return 2;
    }
    printf("%s\n", doc);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "validate") == 0) return print(rx_validate(argv[2]));
    if (argc == 3 && strcmp(argv[1], "check") == 0) return print(rx_check(argv[2]));
    if (argc == 3 && strcmp(argv[1], "explain") == 0) return print(rx_explain(argv[2]));
    const char *file = argc >= 3 ? argv[argc - 1] : NULL;
    char *data = file ? read_file(file) : NULL;
    int rc = 2;
    if (!data) {
        fprintf(stderr, "cli_doc: bad arguments or unreadable file\n");
    } else if (argc == 4 && strcmp(argv[1], "test") == 0) {
        rc = print(rx_test(argv[2], data));
    } else if (argc == 5 && strcmp(argv[1], "replace") == 0) {
        rc = print(rx_replace_preview(argv[2], data, argv[3]));
    } else if (argc == 5 && strcmp(argv[1], "substitute") == 0) {
        rc = print(rx_substitute(argv[2], data, argv[3]));
    } else if (argc == 3 && strcmp(argv[1], "generate") == 0) {
        rc = print(rx_generate(data));
    } else if (argc == 4 && strcmp(argv[1], "error") == 0) {
        if (rx_test(argv[2], data) == NULL) {
            printf("%s\n", rx_last_error());
            rc = 0;
        }
    }
    free(data);
    return rc;
}
