#include "pattern_info.h"

#include <stdlib.h>

/* Numbers in ascending order as words: runs of three or more as "A to B",
 * the rest one by one, joined by commas and a final "and". */
static void append_numbers(strbuf *list, const int *numbers, size_t n) {
    size_t items = 0;
    for (int pass = 0; pass < 2; ++pass) {
        size_t item = 0;
        for (size_t i = 0; i < n;) {
            size_t j = i;
            while (j + 1 < n && numbers[j + 1] == numbers[j] + 1) ++j;
            int range = j - i >= 2;
            if (pass == 1) {
                if (item > 0) sb_puts(list, item + 1 == items ? " and " : ", ");
                if (range) sb_printf(list, "%d to %d", numbers[i], numbers[j]);
                else sb_printf(list, "%d", numbers[i]);
            }
            ++item;
            i = range ? j + 1 : i + 1;
        }
        items = item;
    }
}

size_t unreported_groups(const rx_regex *re, strbuf *list) {
    int *numbers = NULL;
    size_t n = 0, cap = 0;
    size_t count = rx_regex_group_count(re);
    for (size_t g = REPORTED_GROUPS + 1; g <= count; ++g) {
        if (!rx_regex_group_captures(re, g)) continue;
        if (n == cap) numbers = cli_realloc(numbers, (cap = cap ? 2 * cap : 16) * sizeof *numbers);
        numbers[n++] = (int)g;
    }
    append_numbers(list, numbers, n);
    free(numbers);
    return n;
}
