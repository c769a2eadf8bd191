/* The interactive mode: a text, and patterns typed one per line. */
#ifndef TALLOWIN_REPL_H
#define TALLOWIN_REPL_H

#include "cli_util.h"
#include "host.h"

/* Runs until the input ends or :quit; takes over text (the starting text,
 * possibly empty). Returns the exit code of the session (0). */
int run_repl(settings *s, strbuf *text);

#endif
