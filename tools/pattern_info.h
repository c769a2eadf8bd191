/* What the host tells about a compiled pattern's groups beyond what its
 * matches carry, from the library's own numbering of them. */
#ifndef TALLOWIN_PATTERN_INFO_H
#define TALLOWIN_PATTERN_INFO_H

#include <stddef.h>

#include "cli_util.h"
#include "tallowin_regex.h"

/* The library reports groups 1 to this one; rx_caps has no slot beyond. */
#define REPORTED_GROUPS 16

/* How many capturing groups of re are numbered past REPORTED_GROUPS, as its
 * matcher numbers them (the system engine counts "(?:" too); their numbers
 * are appended to list in words ("17 and 18", "17 to 20"). */
size_t unreported_groups(const rx_regex *re, strbuf *list);

#endif
