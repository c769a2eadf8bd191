#include "pattern_info.h"

#include <stdlib.h>
#include <string.h>

#include "tallowin_regex.h"

/* Length of a '[:name:]', '[.x.]' or '[=x=]' at p inside a bracket
 * expression, or 0. The system engine's translation takes each as one
 * member, so a ']' inside it does not end the bracket expression. */
static size_t bracket_symbol_length(const char *p) {
    if (p[0] != '[' || (p[1] != ':' && p[1] != '.' && p[1] != '=')) return 0;
    for (const char *q = p + 2; *q; ++q)
        if (q[0] == p[1] && q[1] == ']') return (size_t)(q + 2 - p);
    return 0;
}

/* Past the bracket expression that opens at p (its '['), as the system
 * engine's road reads it: a ']' right after '[' or '[^' is a member. */
static const char *skip_engine_brackets(const char *p) {
    p += p[1] == '^' ? 2 : 1;
    if (*p == ']') ++p;
    while (*p && *p != ']') {
        size_t n = bracket_symbol_length(p);
        p += n ? n : 1;
    }
    return *p ? p + 1 : p;
}

/* The same for the backtracking matcher, which reads brackets byte by byte:
 * no classes, and '\' is a member like any other byte. */
static const char *skip_backtracking_brackets(const char *p) {
    p += p[1] == '^' ? 2 : 1;
    if (*p == ']') ++p;
    while (*p && *p != ']') ++p;
    return *p ? p + 1 : p;
}

static int is_non_capturing(const char *p) { return p[1] == '?' && p[2] == ':'; }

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

size_t unreported_groups(const char *pattern, pattern_road road, strbuf *list) {
    int *numbers = NULL;
    size_t n = 0, cap = 0;
    int number = 0;
    const char *p = pattern + rx_parse_leading_flags(pattern, NULL);
    while (*p) {
        if (*p == '\\') {
            p += p[1] ? 2 : 1;
        } else if (*p == '[') {
            p = road == ROAD_ENGINE ? skip_engine_brackets(p) : skip_backtracking_brackets(p);
        } else if (*p == '(') {
            int capturing = !is_non_capturing(p);
            /* The system engine numbers every group by its opening
             * parenthesis; the backtracking matcher only those that capture. */
            if (capturing || road == ROAD_ENGINE) ++number;
            if (capturing && number > REPORTED_GROUPS) {
                if (n == cap) numbers = cli_realloc(numbers, (cap = cap ? 2 * cap : 16) * sizeof *numbers);
                numbers[n++] = number;
            }
            p += capturing ? 1 : 3;
        } else {
            ++p;
        }
    }
    append_numbers(list, numbers, n);
    free(numbers);
    return n;
}

void probe_pattern(const char *pattern, strbuf *out) {
    static const char kProbe[] = "(?:)";
    sb_clear(out);
    size_t flags = (size_t)rx_parse_leading_flags(pattern, NULL);
    sb_append(out, pattern, flags);
    const char *p = pattern + flags;
    int depth = 0;
    while (*p) {
        const char *from = p;
        if (*p == '\\') {
            if (!p[1]) {
                sb_puts(out, "\\\\");
                break;
            }
            p += 2;
        } else if (*p == '[') {
            p = skip_backtracking_brackets(p);
        } else if (*p == '(') {
            ++depth;
            p += is_non_capturing(p) ? 3 : 1;
        } else if (*p == ')') {
            --depth;
            ++p;
        } else if (*p == '|' && depth == 0) {
            sb_puts(out, kProbe);
            ++p;
        } else {
            ++p;
        }
        sb_append(out, from, (size_t)(p - from));
    }
    sb_puts(out, kProbe);
}
