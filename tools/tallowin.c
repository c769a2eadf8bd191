/* tallowin: try regular expressions on a text, from the command line or
 * interactively, with the tallowin_regex library. */
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli_util.h"
#include "host.h"
#include "queries.h"
#include "repl.h"
#include "tallowin_regex.h"

#ifndef TALLOWIN_VERSION
/* Fallback for a build that does not define the macro itself; --version then prints "tallowin
   unknown". */
#define TALLOWIN_VERSION "unknown"
#endif

/* ---- Options -------------------------------------------------------------------- */

enum {
    /* Each option has a bit of its own, so the options given and the options a command accepts are
       both plain masks, and run finds the misplaced ones with a single AND NOT. */
    OPT_JSON = 1u << 0,
    OPT_TIMEOUT = 1u << 1,
    OPT_TEXT = 1u << 2,
    OPT_FROM = 1u << 3,
    OPT_MAX = 1u << 4,
    OPT_COLOR = 1u << 5,
    OPT_LITERAL = 1u << 6,
};

/* An option may have several names (--colour is --color); the first entry
 * with a bit is the option's own name, used in messages. */
static const struct option_spec {
    /* Stored without the leading dashes, which parse_args skips before comparing and the messages
       put back. */
    const char *name;
    unsigned bit;
    int takes_value;
} kOptions[] = {
    {"json", OPT_JSON, 0}, {"timeout", OPT_TIMEOUT, 1}, {"text", OPT_TEXT, 1},
    {"from", OPT_FROM, 1}, {"max", OPT_MAX, 1},         {"color", OPT_COLOR, 1},
    {"colour", OPT_COLOR, 1}, {"literal", OPT_LITERAL, 0},
};
/* Counts table entries, not options: the eight entries cover seven options, because color and
   colour share a bit. */
enum { NOPTIONS = sizeof kOptions / sizeof kOptions[0] };

/* What the command line said, before any of it is checked for meaning. The strings are borrowed
   from argv; only the pos array is allocated, and main frees it. */
typedef struct args {
    /* The OPT_ bits of the options seen. It tells an option that was given from one that was not,
       even for those without a value, whose slot in value stays NULL. */
    unsigned given;
    const char *value[NOPTIONS]; /* the last value given to each option, by its first entry */
    int help, version;
    /* The arguments that are not options, in order. The command's name is still the first of them
       here; run steps past it before calling the command. */
    const char **pos;
    size_t npos;
} args;

/* Maps a bit to its first entry in kOptions, so aliases share one value slot: OPT_COLOR gives 5
   whether --color or --colour was typed, and slot 6 stays NULL. The search stops at the last entry
   even without a match, which keeps the result a valid index but means callers must pass a bit
   that is in the table. */
static size_t option_index(unsigned bit) {
    size_t i = 0;
    while (i + 1 < NOPTIONS && kOptions[i].bit != bit) ++i;
    return i;
}

/* NULL when the option was not given, and also for options that take no value; test those through
   given instead. */
static const char *option_value(const args *a, unsigned bit) { return a->value[option_index(bit)]; }

/* Whether the command line asked for JSON, so that even a usage error
 * answers with a document. */
static int g_json;

/* Expects a single bit, not a mask. The first entry wins, so a misplaced --colour is reported as
   --color. */
static const char *option_name(unsigned bit) {
    for (size_t i = 0; i < NOPTIONS; ++i)
        if (kOptions[i].bit == bit) return kOptions[i].name;
    return "?";
}

/* Options may stand anywhere; "--" ends them, so that a pattern such as
 * "-?\d+" can follow. A lone "-" is an argument (standard input). After an
 * error the rest is still read, for a --json further on: the error is then
 * answered in JSON too. The first error is the one reported. */
static int parse_args(int argc, char **argv, args *a, strbuf *err) {
    /* Clearing comes before anything that can fail, so that the caller can read the flags and free
       pos whatever happens next. */
    memset(a, 0, sizeof *a);
    /* argc slots are enough: each argument after the program's name lands here at most once. */
    a->pos = cli_malloc((size_t)argc * sizeof *a->pos);
    int options_end = 0, failed = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        /* After "--" everything is an argument, even a second "--" or something that looks like an
           option. The test for an empty rest keeps a lone "-" out of the option branch. */
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            a->pos[a->npos++] = arg;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_end = 1;
            continue;
        }
        /* Only a flag is set and reading goes on, so a later mistake on the command line is still
           reported instead of the help. */
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            a->help = 1;
            continue;
        }
        if (strcmp(arg, "--version") == 0) {
            a->version = 1;
            continue;
        }
        /* Within bounds even for a two-character argument such as "-x": name is then the empty
           string at the terminator. The search below also demands a second dash, so single-dash
           words other than -h end up as unknown options. */
        const char *name = arg + 2;
        const char *eq = strchr(name, '=');
        /* Only the part before '=' is compared, and its length must be equal too, so abbreviations
           are refused. For "--timeout=3" name_len is 7 and matches "timeout"; "--time" has length
           4 and matches nothing. */
        size_t name_len = eq ? (size_t)(eq - name) : strlen(name);
        size_t k = 0;
        while (k < NOPTIONS &&
               !(arg[1] == '-' && strlen(kOptions[k].name) == name_len &&
                 strncmp(kOptions[k].name, name, name_len) == 0))
            ++k;
        if (k == NOPTIONS) {
            /* The counter is still zero at the first error only, so err receives one message while
               the loop carries on. */
            if (!failed++)
                sb_printf(err, "unknown option %s (write -- before a pattern that begins with '-')", arg);
            continue;
        }
        const char *value = NULL;
        /* The value may be joined with '=' or be the next argument. The next argument is taken
           whatever it looks like: in "--text --json" the text is "--json" and JSON is not switched
           on. "--text=" gives an empty string, which still counts as a value. */
        if (kOptions[k].takes_value) {
            if (eq) value = eq + 1;
            else if (i + 1 < argc) value = argv[++i];
            else {
                /* Reached only when the option is the last argument and has no '='. */
                if (!failed++) sb_printf(err, "--%s wants a value", kOptions[k].name);
                continue;
            }
        } else if (eq) {
            if (!failed++) sb_printf(err, "--%s takes no value", kOptions[k].name);
            continue;
        }
        /* Set only once the option has passed its checks, so a refused one leaves no trace. A
           repeated option overwrites its slot: with "--max 5 --max 9" the value is "9". */
        a->given |= kOptions[k].bit;
        a->value[option_index(kOptions[k].bit)] = value;
    }
    /* Done after the loop so that a --json standing behind the mistake counts. It must be set
       before returning, since the caller's next step on failure is usage_error, which reads it. */
    g_json = (a->given & OPT_JSON) != 0;
    return failed ? -1 : 0;
}

/* ---- Help ------------------------------------------------------------------------ */

static const char kMainHelp[] =
    "usage: tallowin [OPTIONS] COMMAND [ARGUMENTS]\n"
    "       tallowin [OPTIONS]                      interactive mode\n"
    "\n"
    "Tries regular expressions on a text with the tallowin_regex library.\n"
    "\n"
    "commands:\n"
    "  test PATTERN [FILE|-]                 every match, with offsets and groups\n"
    "  replace PATTERN TEMPLATE [FILE|-]     every match replaced by TEMPLATE ($1: group 1)\n"
    "  validate PATTERN                      whether both matchers accept PATTERN\n"
    "  check PATTERN                         both matchers' verdicts, with the dialect's warnings\n"
    "  explain PATTERN                       the pattern as an outline, part by part\n"
    "  generate EXAMPLE... | --from FILE     a pattern that matches every example\n"
    "  find PATTERN [FILE|-]                 every match, by the backtracking matcher\n"
    "  repl [FILE]                           interactive mode\n"
    "  serve [--port N] [--open]             the workbench in a browser (see tallowin serve --help)\n"
    "  help [COMMAND]                        help on a command\n"
    "\n"
    "options:\n"
    "  --text STRING      the text itself, instead of FILE or standard input\n"
    "  --json             print the JSON document of the query as it is\n"
    "  --timeout SECONDS  stop a query after SECONDS (default 5; 0: no limit)\n"
    "  --max N            show at most N lines and N matches (default 20; 0: all)\n"
    "  --literal          replace: take the replacement as it is, without $ references\n"
    "  --color WHEN       auto (on a terminal, unless NO_COLOR is set and not empty),\n"
    "                     always or never; --colour is the same\n"
    "  -h, --help         this help; after a command, that command's help\n"
    "  --version          the version\n"
    "\n"
    "The text is FILE, standard input when FILE is - or not given, or --text STRING.\n"
    "Write -- before a pattern that begins with '-'.\n"
    "\n"
    "exit status: 0 a match was found, the pattern is valid (or explained) or a\n"
    "pattern was made; 1 no match, or the pattern is invalid (refused); 2 usage\n"
    "error, library error, time limit, or a limit of the backtracking matcher (find).\n";

/* This and the texts that follow are reached through the help field of kCommands, and are printed
   whole both by "help NAME" and by "NAME --help". Their exit statuses and option lists describe
   behaviour set elsewhere, so a change to a command or its option mask has to be carried over here
   by hand. */
static const char kTestHelp[] =
    "usage: tallowin test [--json] [--timeout SECONDS] [--max N] [--color WHEN]\n"
    "                     PATTERN [FILE|- | --text STRING]\n"
    "\n"
    "Lists every match of PATTERN in the text with the system engine: the text with\n"
    "each match highlighted, then each match with its byte offsets (start..end, the\n"
    "end exclusive) and the capture groups that took part in it. A long text is\n"
    "shown by the lines that hold matches. With --json, the library's document:\n"
    "  {\"matches\":[{\"start\":S,\"end\":E,\"text\":T,\"groups\":[{\"index\":N,...}]}]}\n"
    "The system engine reads the text up to its first NUL byte (find reads it\n"
    "all). Groups are numbered by their opening parenthesis, (?: too; those past\n"
    "the 16th are not reported, and a note on standard error names them.\n"
    "\n"
    "exit status: 0 at least one match, 1 none, 2 error or time limit.\n";

static const char kReplaceHelp[] =
    "usage: tallowin replace [--literal] [--json] [--timeout SECONDS]\n"
    "                        PATTERN TEMPLATE [FILE|- | --text STRING]\n"
    "\n"
    "Replaces every match of PATTERN with TEMPLATE, in which\n"
    "  $0 and $&    the whole match\n"
    "  $N and ${N}  group N (as many digits as follow; numbered as test numbers\n"
    "               them), nothing when the group did not take part\n"
    "  $$           one dollar sign\n"
    "and any other byte, '\\' and any other '$' included, stands for itself. A group\n"
    "that PATTERN does not have, or a '${' not closed by digits and '}', is a usage\n"
    "error. --literal takes TEMPLATE as it is ($1 stays $1).\n"
    "\n"
    "The result goes to standard output as it is (a line feed added when it does\n"
    "not end with one), the number of replacements to standard error. With --json,\n"
    "the library's document {\"result\":TEXT,\"count\":N}.\n"
    "\n"
    "exit status: 0 at least one replacement, 1 none, 2 usage error, error or time\n"
    "limit.\n";

static const char kCheckHelp[] =
    "usage: tallowin check [--json] [--timeout SECONDS] PATTERN\n"
    "\n"
    "Checks PATTERN with both matchers and prints each one's verdict, the\n"
    "message of a refusal with a caret under the place it names (where that is\n"
    "known), then the warnings about the dialect, each under the part of the\n"
    "pattern it concerns, by its rule: for example escape-in-brackets ([\\d] is a\n"
    "backslash and a d), plain-escape (\\t is a t), numbered-non-capturing (the\n"
    "system engine numbers (?: too), no-give-back (.*x on the backtracking\n"
    "matcher). With --json, the library's document:\n"
    "  {\"valid\":B,\"engine\":{\"ok\":B,\"message\":M,\"offset\":N|null},\n"
    "   \"backtracking\":{...},\"warnings\":[{\"offset\":N,\"length\":N,\"rule\":R,\n"
    "   \"message\":M},...]}\n"
    "Offsets count bytes of PATTERN.\n"
    "\n"
    "exit status: 0 both matchers accept PATTERN, 1 one refuses it, 2 error or\n"
    "time limit.\n";

static const char kExplainHelp[] =
    "usage: tallowin explain [--json] [--timeout SECONDS] PATTERN\n"
    "\n"
    "Shows PATTERN as the backtracking matcher reads it, an outline with one line\n"
    "per part: its text, then what it matches, parts inside a part indented\n"
    "beneath it. A group numbered differently by the two matchers shows both\n"
    "numbers; a part that the system engine reads otherwise is marked '!' and\n"
    "the differences are listed after the outline. A pattern the backtracking\n"
    "matcher refuses gives its message and a caret under the place it names.\n"
    "With --json, the library's document {\"ok\":true,\"flags\":F,\"tree\":NODE}\n"
    "or {\"ok\":false,\"message\":M,\"offset\":N}.\n"
    "\n"
    "exit status: 0 explained, 1 refused, 2 error or time limit.\n";

static const char kValidateHelp[] =
    "usage: tallowin validate [--json] [--timeout SECONDS] PATTERN\n"
    "\n"
    "Checks PATTERN with both matchers (the system engine and the backtracking\n"
    "matcher) and prints \"valid\" or \"invalid: \" and the reason. With --json, the\n"
    "library's document {\"ok\":true} or {\"ok\":false,\"error\":MESSAGE}.\n"
    "\n"
    "exit status: 0 valid, 1 invalid, 2 error or time limit.\n";

static const char kGenerateHelp[] =
    "usage: tallowin generate [--json] [--timeout SECONDS] EXAMPLE...\n"
    "       tallowin generate [--json] [--timeout SECONDS] --from FILE|-\n"
    "\n"
    "Synthesises an anchored pattern that matches every example and prints it in\n"
    "its compact and its verbose layout. --from reads the examples from FILE (-\n"
    "for standard input): a JSON array of strings, or one example per line (a\n"
    "final line feed ends the last line; a carriage return before a line feed is\n"
    "dropped). At most 64 examples of at most 4096 bytes each, valid UTF-8.\n"
    "With --json, the library's document {\"pattern\":P,\"verbose\":V}.\n"
    "\n"
    "exit status: 0 a pattern was made, 2 error or time limit.\n";

static const char kFindHelp[] =
    "usage: tallowin find [--json] [--timeout SECONDS] [--max N] [--color WHEN]\n"
    "                     PATTERN [FILE|- | --text STRING]\n"
    "\n"
    "As test, with the backtracking matcher: it adds \\b and \\B, reads the whole\n"
    "text (NUL bytes included) and numbers only capturing groups. With --json, a\n"
    "document in the shape of the test document, built by tallowin from the\n"
    "matcher's results.\n"
    "\n"
    "The matcher answers by rules of its own:\n"
    "  - it never gives back what a repeat or an alternative took: .* takes the\n"
    "    rest of the line and keeps it, so .*error finds nothing in \"an error\",\n"
    "    and (a|ab)c does not match \"abc\" (a is taken, then c fails);\n"
    "  - it reads brackets byte by byte: no classes such as [:digit:] (write\n"
    "    [0-9] or \\d), and \\ inside brackets is a byte like any other;\n"
    "  - it cuts a repeat at 2,048 iterations, and the listing at one step budget\n"
    "    (8 steps per text byte + 1,000,000) shared by all of its searches. A\n"
    "    match cut short by either is not listed: the matches before it are, and\n"
    "    a note on standard error says where the search stopped (exit status 2;\n"
    "    with --json, an error document).\n"
    "\n"
    "exit status: 0 at least one match, 1 none, 2 error, a limit of the matcher, or\n"
    "time limit.\n";

static const char kReplHelp[] =
    "usage: tallowin repl [--json] [--timeout SECONDS] [--max N] [--color WHEN]\n"
    "                     [FILE | --text STRING]\n"
    "       tallowin [same options]\n"
    "\n"
    "Interactive mode: the text is FILE, STRING or empty; each line typed is a\n"
    "pattern whose matches are shown at once, or a command (:help lists them):\n"
    "  :text STRING  :paste  :load FILE  :show  :replace TEMPLATE  :literal [on|off]\n"
    "  :validate [PATTERN]  :find [PATTERN]  :generate  :json [on|off]\n"
    "  :timeout [SECONDS]  :max [N]  :quit\n"
    "Standard input may be a pipe: the lines read are then echoed after \"> \".\n"
    "Ctrl-C stops a running query; Ctrl-D (the end of the input) leaves. A query\n"
    "that runs for more than a second says so when standard error is a terminal.\n";

static const char kHelpHelp[] = "usage: tallowin help [COMMAND]\n";

/* ---- Commands -------------------------------------------------------------------- */

typedef int (*command_fn)(const args *a, settings *s, const char **pos, size_t npos);

/* One row of the command table. run checks the options and the argument count against it before
   calling the function, so a command can index pos up to min_args without testing. */
typedef struct command {
    const char *name;
    /* The arguments only; usage_error writes "tallowin" and the name in front of it. */
    const char *synopsis;
    /* Both limits are inclusive and count what follows the command's name. */
    size_t min_args, max_args;
    /* The mask of OPT_ bits the command accepts; any other bit given is a usage error. */
    unsigned options;
    const char *help;
    command_fn run;
} command;

/* Declared ahead of the table because the command functions look up their own rows, while the
   table in turn needs those functions. */
static const command *find_command(const char *name);

static int usage_error(const command *cmd, const char *fmt, ...) CLI_PRINTF(2, 3);
/* Prints the message and, when cmd is known, its synopsis; cmd is NULL for mistakes that belong to
   no command. It returns EXIT_TROUBLE in every case, so callers can report and leave in one
   statement. In JSON mode the error document comes in addition to the plain message on standard
   error, not in its place. */
static int usage_error(const command *cmd, const char *fmt, ...) {
    va_list ap;
    if (g_json) {
        strbuf message = {0};
        va_start(ap, fmt);
        sb_vprintf(&message, fmt, ap);
        va_end(ap);
        print_error_document(sb_text(&message), message.len);
        sb_free(&message);
    }
    /* The list has to be started afresh: formatting the JSON message used up the first one, and a
       va_list cannot be read a second time after that. */
    va_start(ap, fmt);
    /* Standard output is buffered and standard error normally is not, so without the flush an
       error could appear ahead of output printed before it when both go to the same place. */
    fflush(stdout);
    fprintf(stderr, "tallowin%s%s: ", cmd ? " " : "", cmd ? cmd->name : "");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (cmd) fprintf(stderr, "\nusage: tallowin %s %s\n(tallowin %s --help tells more)\n", cmd->name,
                     cmd->synopsis, cmd->name);
    else fputs("\n(tallowin --help tells more)\n", stderr);
    return EXIT_TROUBLE;
}

/* The text of a query: --text, FILE, or standard input. On a failure text is
 * released and the message printed. */
static int load_text(const args *a, const char *file, strbuf *text) {
    const char *given = option_value(a, OPT_TEXT);
    /* --text comes first, so a FILE given as well would be ignored without a word. Callers run
       text_and_file_clash beforehand to refuse that pair. */
    if (a->given & OPT_TEXT) {
        sb_clear(text);
        sb_append(text, given, strlen(given));
        return 0;
    }
    const char *path = file ? file : "-";
    /* Without this note a command waiting for typed text would seem to hang. It goes to standard
       error to keep the results on standard output unmixed. */
    if (strcmp(path, "-") == 0 && isatty(STDIN_FILENO)) {
        fprintf(stderr, "(reading the text from the terminal; end it with Ctrl-D)\n");
    }
    strbuf err = {0};
    int rc = read_input(path, RX_MAX_TEXT_BYTES, text, &err);
    if (rc != 0) {
        report_failure(g_json, "%s", sb_text(&err));
        sb_free(text);
    }
    sb_free(&err);
    return rc;
}

/* Returns 1 once it has printed the usage error, 0 when there is no conflict. file is NULL when no
   FILE argument was given. */
static int text_and_file_clash(const command *cmd, const args *a, const char *file) {
    if ((a->given & OPT_TEXT) && file) {
        usage_error(cmd, "give the text as FILE or with --text, not both");
        return 1;
    }
    return 0;
}

/* The shared body of test and find, which differ only in the matcher asked for and in the checks
   made before the query. pos[0] is the pattern and is present because both commands have min_args
   1. */
static int run_match_command(const command *cmd, query_kind kind, const args *a, settings *s,
                             const char **pos, size_t npos) {
    const char *file = npos > 1 ? pos[1] : NULL;
    if (text_and_file_clash(cmd, a, file)) return EXIT_TROUBLE;
    strbuf text = {0};
    if (load_text(a, file, &text) != 0) return EXIT_TROUBLE;
    int code;
    /* This check is for find alone; test passes its text on without comparing the length here. */
    if (kind == Q_FIND && text.len > RX_MAX_TEXT_BYTES) {
        /* The backtracking matcher has no limit of its own; the host keeps the library's. */
        report_failure(g_json, "text exceeds %d bytes", RX_MAX_TEXT_BYTES);
        code = EXIT_TROUBLE;
    } else {
        /* Only for test, whose engine stops at the first NUL byte; the warning is handed "find" as
           the command that reads on. */
        if (kind == Q_TEST) warn_about_nul(sb_text(&text), text.len, "find");
        /* The fields are given by position: kind, pattern, text, its length, replacement,
           examples. Fields a kind does not use stay NULL or 0. The query only points into text, so
           the buffer must live until answer_query returns. */
        query q = {kind, pos[0], sb_text(&text), text.len, NULL, NULL};
        code = answer_query(s, &q, NULL);
    }
    sb_free(&text);
    return code;
}

/* Command functions are not handed their own row, so it is looked up by name for the usage
   messages. The string must stay equal to the name in kCommands, as find_command returns NULL
   otherwise. */
static int cmd_test(const args *a, settings *s, const char **pos, size_t npos) {
    return run_match_command(find_command("test"), Q_TEST, a, s, pos, npos);
}

static int cmd_find(const args *a, settings *s, const char **pos, size_t npos) {
    return run_match_command(find_command("find"), Q_FIND, a, s, pos, npos);
}

/* A template naming no group of the pattern, found by the query. */
static void replace_usage_error(const char *message) { usage_error(find_command("replace"), "%s", message); }

/* FILE is the third argument here, after pattern and template, so the text can be absent while
   pos[0] and pos[1] are guaranteed by min_args 2. */
static int cmd_replace(const args *a, settings *s, const char **pos, size_t npos) {
    const char *file = npos > 2 ? pos[2] : NULL;
    if (text_and_file_clash(find_command("replace"), a, file)) return EXIT_TROUBLE;
    strbuf text = {0};
    if (load_text(a, file, &text) != 0) return EXIT_TROUBLE;
    warn_about_nul(sb_text(&text), text.len, NULL);
    /* --literal selects the kind that takes the template as plain text; otherwise $ references are
       expanded. With the template "$1", the first gives the two characters $1 and the second gives
       group 1. */
    query q = {(a->given & OPT_LITERAL) ? Q_REPLACE : Q_SUBSTITUTE, pos[0], sb_text(&text), text.len, pos[1],
               NULL};
    /* These two settings change what make_settings prepared, so they must be set before the query
       runs. The callback lets an error in the template, which shows only once the pattern is
       known, be reported with this command's usage lines. */
    s->whole_replacement = 1;
    s->usage_error = replace_usage_error;
    int code = answer_query(s, &q, NULL);
    sb_free(&text);
    return code;
}

/* Needs the pattern alone, so text and length are left empty; check and explain build their
   queries the same way. */
static int cmd_validate(const args *a, settings *s, const char **pos, size_t npos) {
    (void)a;
    (void)npos;
    query q = {Q_VALIDATE, pos[0], NULL, 0, NULL, NULL};
    return answer_query(s, &q, NULL);
}

static int cmd_check(const args *a, settings *s, const char **pos, size_t npos) {
    (void)a;
    (void)npos;
    query q = {Q_CHECK, pos[0], NULL, 0, NULL, NULL};
    return answer_query(s, &q, NULL);
}

static int cmd_explain(const args *a, settings *s, const char **pos, size_t npos) {
    (void)a;
    (void)npos;
    query q = {Q_EXPLAIN, pos[0], NULL, 0, NULL, NULL};
    return answer_query(s, &q, NULL);
}

/* The examples of a --from file: the file itself when it holds a JSON array,
 * else its lines. */
static int examples_from_file(const command *cmd, const char *path, strbuf *json) {
    strbuf content = {0}, err = {0};
    int rc = -1;
    if (read_input(path, RX_MAX_TEXT_BYTES, &content, &err) != 0) {
        report_failure(g_json, "%s", sb_text(&err));
        goto done;
    }
    if (content.len > RX_MAX_TEXT_BYTES) {
        report_failure(g_json, "%s is too long for a list of examples", path);
        goto done;
    }
    const char *p = sb_text(&content);
    size_t skip = strspn(p, " \t\r\n");
    /* The first character after white space decides the format, so a plain list whose first
       example starts with '[' is read as JSON. The content is passed on unparsed, leading white
       space included; whether it is a proper array is left to the query. */
    if (p[skip] == '[') {
        sb_append(json, p, content.len);
        rc = 0;
        goto done;
    }
    /* strlen stops at the first NUL while len counts every byte, so a shorter result means a NUL
       inside. This has to be settled before the split, which works on C strings and would drop
       whatever follows the NUL. */
    if (strlen(p) < content.len) {
        report_failure(g_json, "%s holds a NUL byte: examples are text", path);
        goto done;
    }
    size_t n = 0, cap = 16;
    char **lines = cli_malloc(cap * sizeof *lines);
    /* Cuts the buffer into lines in place. Testing for the terminator means a final line feed adds
       no example, while an empty line in the middle does: "a\n\nb\n" gives "a", "" and "b". data
       is tested as well, for a buffer that holds nothing. */
    for (char *at = content.data; at && *at;) {
        char *nl = strchr(at, '\n');
        if (nl) {
            /* A carriage return is dropped only directly before a line feed; one at the very end
               of the file stays in the example. The nl > at test keeps an empty line from looking
               at the byte before its start. */
            if (nl > at && nl[-1] == '\r') nl[-1] = '\0';
            *nl = '\0';
        }
        /* Doubles the array when it is full: 16, 32, 64 and so on. Only the pointers move, and the
           lines stay where they are in content. */
        if (n == cap) lines = cli_realloc(lines, (cap *= 2) * sizeof *lines);
        lines[n++] = at;
        at = nl ? nl + 1 : NULL;
    }
    /* n is zero only for an empty file, since a lone line feed already makes one empty example. */
    if (n == 0) usage_error(cmd, "%s holds no examples", path);
    else if (examples_to_json((const char *const *)lines, n, json, &err) != 0)
        report_failure(g_json, "%s", sb_text(&err));
    else rc = 0;
    /* Frees the pointer array alone. The lines themselves are part of content, so content may be
       released only after examples_to_json has read them. */
    free(lines);
done:
    sb_free(&content);
    sb_free(&err);
    return rc;
}

/* Both sources end up as one JSON text in json, which is what the query takes. The examples must
   come from exactly one of them, and the two tests at the top refuse both and neither. */
static int cmd_generate(const args *a, settings *s, const char **pos, size_t npos) {
    const command *cmd = find_command("generate");
    const char *from = option_value(a, OPT_FROM);
    strbuf json = {0}, err = {0};
    /* Assumed until a query has run, so each path that only reports an error leaves with the right
       status. */
    int code = EXIT_TROUBLE;
    if (from && npos > 0) {
        usage_error(cmd, "give the examples as arguments or with --from, not both");
    } else if (!from && npos == 0) {
        usage_error(cmd, "no examples");
    } else if (from ? examples_from_file(cmd, from, &json) == 0
                    : examples_to_json(pos, npos, &json, &err) == 0) {
        query q = {Q_GENERATE, NULL, NULL, 0, NULL, sb_text(&json)};
        code = answer_query(s, &q, NULL);
    } else if (err.len) {
        /* Only examples_to_json writes to err here. When the --from file was the source,
           examples_from_file has printed its own message and err is empty, so nothing is reported
           twice. */
        report_failure(g_json, "%s", sb_text(&err));
    }
    sb_free(&json);
    sb_free(&err);
    return code;
}

static int cmd_repl(const args *a, settings *s, const char **pos, size_t npos) {
    const command *cmd = find_command("repl");
    const char *file = npos > 0 ? pos[0] : NULL;
    if (text_and_file_clash(cmd, a, file)) return EXIT_TROUBLE;
    /* The interactive mode reads its lines from standard input, so taking the text from there
       would use up the commands. */
    if (file && strcmp(file, "-") == 0)
        return usage_error(cmd, "the text cannot come from standard input: it carries the commands");
    strbuf text = {0};
    /* The first condition matters: load_text falls back to standard input when it has neither
       source, but here that case must leave the text empty. */
    if ((file || (a->given & OPT_TEXT)) && load_text(a, file, &text) != 0) return EXIT_TROUBLE;
    return run_repl(s, &text);
}

static int cmd_help(const args *a, settings *s, const char **pos, size_t npos) {
    (void)a;
    (void)s;
    if (npos == 0) {
        fputs(kMainHelp, stdout);
        return EXIT_MATCH;
    }
    /* An unknown name is a usage error without a command, and the message points to the general
       help. */
    const command *cmd = find_command(pos[0]);
    if (!cmd) return usage_error(NULL, "no command '%s'", pos[0]);
    fputs(cmd->help, stdout);
    return EXIT_MATCH;
}

/* Accepted by every command except help, which has an empty mask, so even --json is refused there. */
enum { ANY = OPT_JSON | OPT_TIMEOUT };
/* For the commands that read a text and show matches; replace lacks --max and --color and so
   spells out its own mask. */
enum { MATCHING = ANY | OPT_TEXT | OPT_MAX | OPT_COLOR };

/* The single place where a command is tied to its limits, options, help and function. generate
   allows no arguments because --from may supply the examples, and cmd_generate checks that itself;
   SIZE_MAX leaves the number of examples unbounded at this stage. */
static const command kCommands[] = {
    {"test", "PATTERN [FILE|-]", 1, 2, MATCHING, kTestHelp, cmd_test},
    {"replace", "PATTERN TEMPLATE [FILE|-]", 2, 3, ANY | OPT_TEXT | OPT_LITERAL, kReplaceHelp,
     cmd_replace},
    {"validate", "PATTERN", 1, 1, ANY, kValidateHelp, cmd_validate},
    {"check", "PATTERN", 1, 1, ANY, kCheckHelp, cmd_check},
    {"explain", "PATTERN", 1, 1, ANY, kExplainHelp, cmd_explain},
    {"generate", "EXAMPLE... | --from FILE", 0, SIZE_MAX, ANY | OPT_FROM, kGenerateHelp, cmd_generate},
    {"find", "PATTERN [FILE|-]", 1, 2, MATCHING, kFindHelp, cmd_find},
    {"repl", "[FILE]", 0, 1, MATCHING, kReplHelp, cmd_repl},
    {"help", "[COMMAND]", 0, 1, 0, kHelpHelp, cmd_help},
};

/* Names must match exactly, with no abbreviations. The result points into the static table and is
   never freed; NULL means there is no such command. */
static const command *find_command(const char *name) {
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
        if (strcmp(kCommands[i].name, name) == 0) return &kCommands[i];
    return NULL;
}

/* The settings the options ask for; -1 after a usage error. */
static int make_settings(const command *cmd, const args *a, settings *s) {
    s->json = (a->given & OPT_JSON) != 0;
    /* Defaults go in first and are replaced only when the option was given, so an absent --timeout
       or --max skips its parser altogether. */
    s->timeout = DEFAULT_TIMEOUT_SECONDS;
    s->max = DEFAULT_MAX_SHOWN;
    s->whole_replacement = 0;
    s->max_hint = "--max 0";
    s->usage_error = NULL;
    const char *v;
    if ((v = option_value(a, OPT_TIMEOUT)) && parse_seconds(v, &s->timeout) != 0) {
        usage_error(cmd, "--timeout wants a number of seconds (0 for none), not '%s'", v);
        return -1;
    }
    if ((v = option_value(a, OPT_MAX)) && parse_count(v, &s->max) != 0) {
        usage_error(cmd, "--max wants a count (0 for all), not '%s'", v);
        return -1;
    }
    /* Called even when --color was not given, with NULL as the choice. A negative result stands
       for a word that was not understood. */
    s->color = resolve_color(option_value(a, OPT_COLOR));
    if (s->color < 0) {
        usage_error(cmd, "--color wants auto, always or never, not '%s'", option_value(a, OPT_COLOR));
        return -1;
    }
    return 0;
}

/* Goes from the raw arguments to the exit status. The order of the checks is what users see: parse
   errors, then --version, an unknown command, --help, misplaced options, the argument count, and
   last the option values. */
static int run(int argc, char **argv, args *a) {
    strbuf err = {0};
    if (parse_args(argc, argv, a, &err) != 0) {
        usage_error(NULL, "%s", sb_text(&err));
        sb_free(&err);
        return EXIT_TROUBLE;
    }
    sb_free(&err);
    /* Tested before the command is looked up, so --version answers even next to a name that does
       not exist. */
    if (a->version) {
        printf("tallowin %s\n", TALLOWIN_VERSION);
        return EXIT_MATCH;
    }
    /* With no arguments at all the interactive mode starts, and its row also decides which options
       may be used then. */
    const command *cmd = a->npos ? find_command(a->pos[0]) : find_command("repl");
    if (!cmd) return usage_error(NULL, "no command '%s'", a->pos[0]);
    /* Steps past the command's name. Without one, pos is already the empty list. */
    const char **pos = a->npos ? a->pos + 1 : a->pos;
    size_t npos = a->npos ? a->npos - 1 : 0;
    /* Must come before the argument count is checked, or "test --help" would complain about a
       missing pattern. Without a command the general help is shown, not that of repl, although cmd
       points there. */
    if (a->help) {
        fputs(a->npos ? cmd->help : kMainHelp, stdout);
        return EXIT_MATCH;
    }
    unsigned stray = a->given & ~cmd->options;
    if (stray) {
        /* Keeps the lowest set bit, because option_name wants a single one. With --text (4) and
           --max (16) given to validate, stray is 20, and 20 & (~20 + 1) is 4, so the message names
           --text. */
        unsigned bit = stray & (~stray + 1);
        return usage_error(cmd, "--%s does not apply here", option_name(bit));
    }
    if (npos < cmd->min_args) return usage_error(cmd, "too few arguments");
    if (npos > cmd->max_args) return usage_error(cmd, "too many arguments");
    settings s;
    if (make_settings(cmd, a, &s) != 0) return EXIT_TROUBLE;
    return cmd->run(a, &s, pos, npos);
}

/* The workbench in a browser is a program of its own, since it links an HTTP
 * library the other commands do without: `tallowin serve ARGS...` runs it with
 * the same arguments, from beside this program (installed), from the build
 * tree's serve/ folder, or else from PATH. */
static int run_serve(char **argv) {
    char self[4096];
    /* readlink adds no terminator, hence the byte held back for it. When the link cannot be read,
       the search goes straight to PATH. */
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        /* Cuts the program's own name off to leave its folder: "/opt/bin/tallowin" becomes
           "/opt/bin", and the first place tried is then "/opt/bin/tallowin-serve". */
        char *slash = strrchr(self, '/');
        if (slash) {
            *slash = '\0';
            static const char *const kPlaces[] = {"/tallowin-serve", "/serve/tallowin-serve"};
            for (size_t i = 0; i < sizeof kPlaces / sizeof kPlaces[0]; ++i) {
                /* Large enough for the longest folder self can hold, 4095 bytes, plus the longer
                   suffix of 21 and the terminator. */
                char path[4200];
                snprintf(path, sizeof path, "%s%s", self, kPlaces[i]);
                /* A successful execv does not return, since the new program takes over this
                   process and its exit status. If it fails, the loop simply tries the next place. */
                if (access(path, X_OK) == 0) execv(path, argv);
            }
        }
    }
    execvp("tallowin-serve", argv);
    /* Reached only when execvp has failed too, so errno tells why the PATH attempt did not work. */
    fprintf(stderr, "tallowin: cannot start tallowin-serve: %s\n", strerror(errno));
    return EXIT_TROUBLE;
}

int main(int argc, char **argv) {
    /* Recognised only as the very first argument, before any option parsing, so that everything
       behind it reaches the other program untouched. */
    if (argc > 1 && strcmp(argv[1], "serve") == 0) {
        /* Passing argv + 1 makes this slot the new program's argv[0], so it receives its own name
           there. The NULL that ends argv is still in place, as exec requires. */
        argv[1] = (char *)"tallowin-serve";
        return run_serve(argv + 1);
    }
    /* For the display alone: how many columns a character takes, and whether
     * the terminal reads UTF-8. The library matches bytes whatever the locale. */
    setlocale(LC_CTYPE, "");
    /* Left uninitialised because parse_args, the first thing run calls, clears it; that is what
       makes the free below valid on every path. */
    args a;
    int code = run(argc, argv, &a);
    free(a.pos);
    /* Output may still sit in the buffer until now, so a full disk or a failed write can first
       show up here. The status is then replaced even if a match was found, so that a script does
       not take cut-off output for a success. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "tallowin: cannot write the output\n");
        code = EXIT_TROUBLE;
    }
    return code;
}
