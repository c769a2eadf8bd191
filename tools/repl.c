/*
 * Reads lines from a terminal, file or pipe and runs each as a command against one current text
 * and one current pattern. A line that does not begin with ':' is itself a pattern to match; the
 * others are looked up in a command table. Commands that need the engine fill in a query and hand
 * it to answer_query, while the rest change the session or the caller's settings, which later
 * queries then use. The loop ends at :quit or at the end of the input, and only then are the
 * session's buffers released.
 */
#include "repl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "render.h"
#include "tallowin_regex.h"
#include "worker.h"

#ifdef TALLOWIN_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

typedef struct repl {
    /* Borrowed from the caller: what :json, :timeout and :max change here is still changed after
       the session ends. */
    settings *s;
    /* May hold NUL bytes, so it is passed on together with its length. */
    strbuf text;
    strbuf pattern; /* the current pattern */
    /* Stays 0 until the first pattern is set and is not reset afterwards, so it tells "none yet"
       apart from whatever the buffer holds. */
    int have_pattern;
    int literal; /* :replace takes its text as it is, not as a template */
    int interactive; /* a person at a terminal: banner, prompts, line editing */
    int echo;        /* input from a file or pipe: command lines are echoed */
    int done;
    char *raw; /* getline's buffer */
    size_t raw_cap;
} repl;

typedef void (*repl_fn)(repl *r, const char *arg);

typedef struct repl_command {
    const char *name;
    const char *args;
    const char *what;
    repl_fn run;
} repl_command;

/* Returns 1 with the line, without its line feed, in line, or 0 at the end of the input, when line
   keeps its old content. */
static int read_line(repl *r, const char *prompt, strbuf *line) {
#ifdef TALLOWIN_HAVE_LIBEDIT
    if (r->interactive) {
        char *got = readline(prompt);
        if (!got) return 0;
        sb_clear(line);
        sb_puts(line, got);
        /* Empty lines are kept out of the history; the string from readline belongs to the caller,
           hence the free. */
        if (*got) add_history(got);
        free(got);
        return 1;
    }
#endif
    if (r->interactive) {
        fputs(prompt, stdout);
        /* The prompt has no line feed, so without the flush it could stay in the buffer while the
           program waits. */
        fflush(stdout);
    }
    ssize_t n = getline(&r->raw, &r->raw_cap, stdin);
    if (n < 0) {
        /* Ctrl-D leaves the cursor behind the prompt; this moves what follows to a fresh line. */
        if (r->interactive) fputc('\n', stdout);
        return 0;
    }
    /* A last line that lacks a line feed is still returned whole, so only a real '\n' is taken
       off. */
    if (n > 0 && r->raw[n - 1] == '\n') --n;
    sb_clear(line);
    sb_append(line, r->raw, (size_t)n);
    return 1;
}

/* Lines up to one holding only "." (or the end of the input), for :paste and
 * :generate. Each line is handed to take(). */
static void read_block(repl *r, void (*take)(void *ctx, const strbuf *line), void *ctx) {
    strbuf line = {0};
    while (read_line(r, "....> ", &line)) {
        /* Only a line of exactly "." ends the block. Anything else, even ":quit", is data here and
           is not run as a command. */
        if (strcmp(sb_text(&line), ".") == 0) break;
        take(ctx, &line);
    }
    sb_free(&line);
}

/* Built anew for each use, so that a :max given in between takes effect. */
static view text_view(const repl *r) { return (view){stdout, r->s->color, r->s->max, r->s->max_hint}; }

static void show_current_text(repl *r) {
    view v = text_view(r);
    fputs("text: ", stdout);
    show_text(&v, sb_text(&r->text), r->text.len);
    warn_about_nul(sb_text(&r->text), r->text.len, ":find");
    /* Only a warning: the long text stays current and can still be shown. */
    if (r->text.len > RX_MAX_TEXT_BYTES)
        report_error("warning: the text is longer than %d bytes; queries will refuse it",
                     RX_MAX_TEXT_BYTES);
}

/* The old pattern is cleared before the new one is read, so pattern must not point into
   r->pattern. */
static void set_pattern(repl *r, const char *pattern) {
    sb_clear(&r->pattern);
    sb_puts(&r->pattern, pattern);
    r->have_pattern = 1;
}

/* The given pattern, or the current one when none is given. */
static const char *pattern_for(repl *r, const char *arg) {
    /* The pattern becomes current before any query has run, so one that turns out to be invalid
       stays current too and a bare :validate checks it again. */
    if (*arg) set_pattern(r, arg);
    if (!r->have_pattern) {
        report_failure(r->s->json, "no pattern yet: type one first");
        return NULL;
    }
    /* Points into the session's buffer, so it holds only until the next set_pattern. */
    return sb_text(&r->pattern);
}

static void run_matches(repl *r, query_kind kind, const char *arg) {
    const char *pattern = pattern_for(r, arg);
    if (!pattern) return;
    /* The last two members, the replacement and the examples, do not apply to a match query. */
    query q = {kind, pattern, sb_text(&r->text), r->text.len, NULL, NULL};
    answer_query(r->s, &q, NULL);
}

/* Unlike :find, this does not fall back on the current pattern when given none. Typed patterns
   come here too, but never empty ones, since the main loop skips empty lines. */
static void cmd_test(repl *r, const char *arg) {
    if (!*arg) {
        report_failure(r->s->json, ":test wants a pattern");
        return;
    }
    run_matches(r, Q_TEST, arg);
}

static void cmd_find(repl *r, const char *arg) { run_matches(r, Q_FIND, arg); }

static void cmd_replace(repl *r, const char *arg) {
    /* The empty argument asks for the current pattern: arg is the replacement here and must not be
       stored as a pattern. An empty arg is accepted as an empty replacement. */
    const char *pattern = pattern_for(r, "");
    if (!pattern) return;
    query q = {r->literal ? Q_REPLACE : Q_SUBSTITUTE, pattern, sb_text(&r->text), r->text.len, arg, NULL};
    answer_query(r->s, &q, NULL);
}

static void cmd_literal(repl *r, const char *arg) {
    /* With no argument the flag flips; with any other word it keeps its value. */
    if (strcmp(arg, "on") == 0) r->literal = 1;
    else if (strcmp(arg, "off") == 0) r->literal = 0;
    else if (!*arg) r->literal = !r->literal;
    else {
        report_failure(r->s->json, ":literal takes on or off");
        return;
    }
    puts(r->literal ? ":replace takes its text literally" : ":replace expands $0, $1..., ${N} and $$");
}

static void cmd_validate(repl *r, const char *arg) {
    const char *pattern = pattern_for(r, arg);
    if (!pattern) return;
    query q = {Q_VALIDATE, pattern, NULL, 0, NULL, NULL};
    answer_query(r->s, &q, NULL);
}

typedef struct example_list {
    char **items;
    size_t n, cap;
} example_list;

/* Keeps its own copy of each line, because read_block reuses one buffer for all of them. The array
   grows to 8, 16, 32 and so on; cmd_generate frees it and the copies. */
static void take_example(void *ctx, const strbuf *line) {
    example_list *list = ctx;
    if (list->n == list->cap) {
        list->cap = list->cap ? 2 * list->cap : 8;
        list->items = cli_realloc(list->items, list->cap * sizeof *list->items);
    }
    list->items[list->n++] = cli_strdup(sb_text(line));
}

static void cmd_generate(repl *r, const char *arg) {
    (void)arg;
    example_list list = {NULL, 0, 0};
    read_block(r, take_example, &list);
    strbuf json = {0}, err = {0}, generated = {0};
    if (list.n == 0) {
        report_failure(r->s->json, "no examples: give them one per line, then a line holding only \".\"");
    } else if (examples_to_json((const char *const *)list.items, list.n, &json, &err) != 0) {
        report_failure(r->s->json, "%s", sb_text(&err));
    } else {
        /* The query borrows the text of json, which therefore has to live until answer_query
           returns. */
        query q = {Q_GENERATE, NULL, NULL, 0, NULL, sb_text(&json)};
        /* The current pattern is replaced only when the query succeeded and yielded a non-empty
           one; otherwise the old one stays. */
        if (answer_query(r->s, &q, &generated) == EXIT_MATCH && generated.len) {
            set_pattern(r, sb_text(&generated));
        }
    }
    /* Reached on all three paths above; with no examples the loop does nothing and items is null,
       which free accepts. */
    for (size_t i = 0; i < list.n; ++i) free(list.items[i]);
    free(list.items);
    sb_free(&json);
    sb_free(&err);
    sb_free(&generated);
}

/* With no argument this leaves an empty text. */
static void cmd_text(repl *r, const char *arg) {
    sb_clear(&r->text);
    sb_puts(&r->text, arg);
    show_current_text(r);
}

static void take_text_line(void *ctx, const strbuf *line) {
    strbuf *text = ctx;
    sb_append(text, sb_text(line), line->len);
    /* Each line gets its line feed back, the last one included: pasting "a" and "b" gives the four
       bytes "a\nb\n". */
    sb_putc(text, '\n');
}

static void cmd_paste(repl *r, const char *arg) {
    (void)arg;
    /* The old text is gone before the first line is read, so a block that ends at once leaves an
       empty text. */
    sb_clear(&r->text);
    read_block(r, take_text_line, &r->text);
    show_current_text(r);
}

static void cmd_load(repl *r, const char *arg) {
    if (!*arg) {
        report_failure(r->s->json, ":load wants a file name");
        return;
    }
    if (strcmp(arg, "-") == 0) {
        report_failure(r->s->json, "the text cannot come from standard input here: it carries the commands");
        return;
    }
    /* Read into a buffer of its own, so that a failed load leaves the current text as it was. */
    strbuf loaded = {0}, err = {0};
    if (read_input(arg, RX_MAX_TEXT_BYTES, &loaded, &err) != 0) {
        report_failure(r->s->json, "%s", sb_text(&err));
        sb_free(&loaded);
    } else {
        sb_free(&r->text);
        /* The buffer changes hands here, so loaded must not be freed on this path. */
        r->text = loaded;
        show_current_text(r);
    }
    sb_free(&err);
}

static void cmd_show(repl *r, const char *arg) {
    (void)arg;
    show_current_text(r);
    if (r->have_pattern) printf("pattern: %s\n", sb_text(&r->pattern));
}

static void cmd_json(repl *r, const char *arg) {
    if (strcmp(arg, "on") == 0) r->s->json = 1;
    else if (strcmp(arg, "off") == 0) r->s->json = 0;
    else if (!*arg) r->s->json = !r->s->json;
    else {
        report_failure(r->s->json, ":json takes on or off");
        return;
    }
    printf("json output %s\n", r->s->json ? "on" : "off");
}

static void cmd_timeout(repl *r, const char *arg) {
    /* An empty argument skips the parsing, and the limit in force is merely shown. */
    if (*arg && parse_seconds(arg, &r->s->timeout) != 0) {
        report_failure(r->s->json, ":timeout wants a number of seconds (0 for none), not '%s'", arg);
        return;
    }
    if (r->s->timeout > 0) {
        strbuf b = {0};
        format_seconds(&b, r->s->timeout);
        printf("time limit %s s\n", sb_text(&b));
        sb_free(&b);
    } else {
        puts("no time limit");
    }
}

static void cmd_max(repl *r, const char *arg) {
    if (*arg && parse_count(arg, &r->s->max) != 0) {
        report_failure(r->s->json, ":max wants a count (0 for all), not '%s'", arg);
        return;
    }
    if (r->s->max) printf("showing at most %zu line%s and as many matches\n", r->s->max, r->s->max == 1 ? "" : "s");
    else puts("showing every line and match");
}

static void cmd_quit(repl *r, const char *arg) {
    (void)arg;
    r->done = 1;
}

/* Declared ahead because the table below refers to it and its body walks the table. */
static void cmd_help(repl *r, const char *arg);

/* Serves both dispatch and :help, so an entry added here is found and listed at once. Names are
   stored without the ':'. */
static const repl_command kCommands[] = {
    {"test", "PATTERN", "list the matches of PATTERN (a pattern beginning with ':')", cmd_test},
    {"find", "[PATTERN]", "the same with the backtracking matcher", cmd_find},
    {"replace", "TEMPLATE", "replace every match of the current pattern with TEMPLATE ($1: group 1)",
     cmd_replace},
    {"literal", "[on|off]", "take the text of :replace as it is ($1 stays $1), or as a template",
     cmd_literal},
    {"validate", "[PATTERN]", "check a pattern (default: the current one) with both matchers",
     cmd_validate},
    {"generate", "", "read examples, one per line, up to a line \".\"; make a pattern", cmd_generate},
    {"text", "STRING", "make STRING the text", cmd_text},
    {"paste", "", "read the text from the lines that follow, up to a line \".\"", cmd_paste},
    {"load", "FILE", "read the text from FILE", cmd_load},
    {"show", "", "show the text and the current pattern", cmd_show},
    {"json", "[on|off]", "print the documents as they are, or the human form", cmd_json},
    {"timeout", "[SECONDS]", "show or set the time limit of each query (0: none)", cmd_timeout},
    {"max", "[N]", "show or set how many lines and matches are shown (0: all)", cmd_max},
    {"help", "", "this list", cmd_help},
    {"quit", "", "leave (so does the end of the input, Ctrl-D)", cmd_quit},
};

static void cmd_help(repl *r, const char *arg) {
    (void)r;
    (void)arg;
    puts("PATTERN              list the matches of PATTERN in the text; it becomes the current one");
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
        char head[32];
        snprintf(head, sizeof head, ":%s %s", kCommands[i].name, kCommands[i].args);
        /* The padding to 20 columns and one space matches the hand-aligned PATTERN line above, so
           a longer name with its arguments would push its description out of line. */
        printf("%-20s %s\n", head, kCommands[i].what);
    }
    puts("A generated pattern becomes the current one. Ctrl-C stops a running query.");
}

static void dispatch(repl *r, const char *line) {
    if (line[0] != ':') {
        cmd_test(r, line);
        return;
    }
    const char *name = line + 1;
    size_t n = strcspn(name, " ");
    /* Exactly one space is dropped, so ":text  a" gives the argument " a" and further spaces
       count. Without a space arg points at the terminator and is empty. This has to come before
       the aliases, which make name point outside the line. */
    const char *arg = name[n] ? name + n + 1 : name + n;
    static const char *const aliases[][2] = {{"q", "quit"}, {"exit", "quit"}, {"h", "help"}, {"?", "help"}};
    for (size_t i = 0; i < sizeof aliases / sizeof aliases[0]; ++i)
        if (strlen(aliases[i][0]) == n && strncmp(aliases[i][0], name, n) == 0) name = aliases[i][1], n = strlen(name);
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
        /* The lengths must agree as well, so a shortened name such as ":te" is unknown rather than
           taken for ":test" or ":text". */
        if (strlen(kCommands[i].name) == n && strncmp(kCommands[i].name, name, n) == 0) {
            kCommands[i].run(r, arg);
            return;
        }
    }
    report_failure(r->s->json, "unknown command :%.*s (:help lists them)", (int)n, name);
}

int run_repl(settings *s, strbuf *text) {
    repl r;
    memset(&r, 0, sizeof r);
    r.s = s;
    /* Takes over the caller's buffer; the caller's strbuf is emptied next, so that the two do not
       both own it. */
    r.text = *text;
    *text = (strbuf){0};
    /* Not the opposite of echo: with a terminal as input but the output redirected, both are 0,
       and there are neither prompts nor echoed lines. */
    r.interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    r.echo = !isatty(STDIN_FILENO);
    s->max_hint = ":max 0"; /* hints name this mode's commands */
    worker_catch_interrupts();
    /* Someone at a terminal waits for a slow query, and may want to stop it. */
    if (isatty(STDERR_FILENO)) worker_show_progress();
    if (r.interactive) {
        puts("tallowin interactive mode: type a pattern to see its matches, :help for the commands.");
        if (r.text.len) show_current_text(&r);
    }
    strbuf line = {0};
    while (!r.done && read_line(&r, "pattern> ", &line)) {
        if (line.len == 0) continue;
        /* Printed before the command runs, so that a transcript shows each command above its
           result. */
        if (r.echo) printf("> %s\n", sb_text(&line));
        dispatch(&r, sb_text(&line));
        fflush(stdout);
    }
#ifdef TALLOWIN_HAVE_LIBEDIT
    if (r.interactive) clear_history();
#endif
    sb_free(&line);
    sb_free(&r.text);
    sb_free(&r.pattern);
    free(r.raw);
    /* The status does not depend on how the single commands went. */
    return EXIT_MATCH;
}
