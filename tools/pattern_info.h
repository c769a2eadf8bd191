/* What the host reads from a pattern's text by itself: which groups the
 * library will not report, and the pattern that tells a match cut short by
 * the backtracking matcher's limits from a whole one.
 *
 * Both walks read the pattern the way the matcher concerned parses it (a
 * leading flag group, escapes, bracket expressions, groups); they are
 * meant for patterns that matcher accepts. */
#ifndef TALLOWIN_PATTERN_INFO_H
#define TALLOWIN_PATTERN_INFO_H

#include <stddef.h>

#include "cli_util.h"

/* The library reports groups 1 to this one; rx_caps has no slot beyond. */
#define REPORTED_GROUPS 16

typedef enum pattern_road {
    ROAD_ENGINE,      /* the system engine (test, replace) */
    ROAD_BACKTRACKING /* the backtracking matcher (find) */
} pattern_road;

/* How many capturing groups of pattern are numbered past REPORTED_GROUPS on
 * that road; their numbers are appended to list in words ("17 and 18",
 * "17 to 20"). The system engine's road numbers every opening parenthesis,
 * "(?:" included; the backtracking matcher numbers capturing groups only. */
size_t unreported_groups(const char *pattern, pattern_road road, strbuf *list);

/* Writes to out the backtracking pattern with an empty group "(?:)" after
 * each of its top-level alternatives (see queries.c for why): the same
 * matches, groups and anchoring, one more node to enter once a match is
 * complete. A lone backslash that ends the pattern (a literal backslash)
 * is written as "\\" so that it does not escape what follows. */
void probe_pattern(const char *pattern, strbuf *out);

#endif
