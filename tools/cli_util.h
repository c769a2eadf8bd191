/* Small pieces every part of the host shares: a growable byte buffer, the
 * reading of whole inputs, and JSON string quoting. */
#ifndef TALLOWIN_CLI_UTIL_H
#define TALLOWIN_CLI_UTIL_H

#include <stdarg.h>
#include <stddef.h>

#if defined(__GNUC__)
#define CLI_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define CLI_NORETURN __attribute__((noreturn))
#else
#define CLI_PRINTF(fmt, first)
#define CLI_NORETURN
#endif

/* Bytes (NULs allowed), NUL-terminated once anything was appended. */
typedef struct strbuf {
    char *data;
    size_t len;
    size_t cap;
} strbuf;

/* The host gives up on exhausted memory: there is nothing useful left to do. */
CLI_NORETURN void cli_out_of_memory(void);
void *cli_malloc(size_t n);
void *cli_realloc(void *p, size_t n);
char *cli_strdup(const char *s);

void sb_append(strbuf *b, const void *bytes, size_t n);
void sb_puts(strbuf *b, const char *s);
void sb_putc(strbuf *b, char c);
void sb_printf(strbuf *b, const char *fmt, ...) CLI_PRINTF(2, 3);
void sb_vprintf(strbuf *b, const char *fmt, va_list ap) CLI_PRINTF(2, 0);
void sb_clear(strbuf *b); /* keeps the block, empties the text */
void sb_free(strbuf *b);
/* The text so far, never null (an untouched buffer reads as ""). */
const char *sb_text(const strbuf *b);

/* Reads a whole input into out (replacing its content), stopping once more
 * than `limit` bytes have arrived: out->len == limit + 1 then tells the caller
 * that the input is longer. path "-" is standard input. 0, or -1 with a
 * message "cannot read PATH: reason" in err. */
int read_input(const char *path, size_t limit, strbuf *out, strbuf *err);

/* Appends text[0..n) as a quoted JSON string, escaping the way the library
 * does: \" \\ \n \r \t, other bytes below 0x20 as \u00xx, the rest as is. */
void json_quote(strbuf *b, const char *text, size_t n);

/* Whether the locale the host runs under (LC_CTYPE) is UTF-8, read once:
 * what the terminal is taken to read. */
int display_is_utf8(void);

/* Length of the valid UTF-8 sequence at p[0..n), or 0 if it is not one. */
size_t utf8_sequence(const unsigned char *p, size_t n);
/* Offset of the first byte that is not part of valid UTF-8, or n. */
size_t utf8_invalid_at(const char *text, size_t n);

#endif
