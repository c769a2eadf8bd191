/*
 * Allocation, growable byte buffers, whole-input reading, JSON quoting and UTF-8 checks for
 * command-line tools. Allocation failure ends the process, so callers of the allocators never see
 * NULL. A zeroed strbuf is a valid empty buffer; once it has storage, a NUL kept past len lets its
 * bytes be read as a C string. The input reader and the JSON quoter both build on that buffer.
 */
#include "cli_util.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Uses write and _exit because stdio and exit handlers might need memory themselves; buffered
   stdio output is therefore lost. */
void cli_out_of_memory(void) {
    static const char msg[] = "tallowin: out of memory\n";
    if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) { /* nothing more to try */ }
    _exit(2);
}

void *cli_malloc(size_t n) {
    /* malloc(0) may return NULL, which would look like exhaustion, so at least one byte is
       requested. */
    void *p = malloc(n ? n : 1);
    if (!p) cli_out_of_memory();
    return p;
}

void *cli_realloc(void *p, size_t n) {
    void *q = realloc(p, n ? n : 1);
    if (!q) cli_out_of_memory();
    return q;
}

char *cli_strdup(const char *s) {
    size_t n = strlen(s);
    char *copy = cli_malloc(n + 1);
    memcpy(copy, s, n + 1);
    return copy;
}

static void sb_reserve(strbuf *b, size_t extra) {
    /* The strict comparison keeps a byte for the NUL, so even extra 0 allocates on an empty
       buffer. With cap 0 and extra 100, want is 101 and cap doubles from 64 to 128. */
    if (b->cap - b->len > extra) return;
    size_t want = b->len + extra + 1;
    size_t cap = b->cap ? b->cap : 64;
    while (cap < want) cap *= 2;
    b->data = cli_realloc(b->data, cap);
    b->cap = cap;
}

/* The source must not lie inside b, since growing may move the storage. */
void sb_append(strbuf *b, const void *bytes, size_t n) {
    sb_reserve(b, n);
    if (n) memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
}

void sb_puts(strbuf *b, const char *s) { sb_append(b, s, strlen(s)); }

void sb_putc(strbuf *b, char c) { sb_append(b, &c, 1); }

void sb_vprintf(strbuf *b, const char *fmt, va_list ap) {
    va_list again;
    /* The measuring pass consumes ap, so the writing pass needs its own copy. */
    va_copy(again, ap);
    int n = vsnprintf(NULL, 0, fmt, ap);
    if (n > 0) {
        sb_reserve(b, (size_t)n);
        vsnprintf(b->data + b->len, (size_t)n + 1, fmt, again);
        b->len += (size_t)n;
    }
    va_end(again);
}

void sb_printf(strbuf *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sb_vprintf(b, fmt, ap);
    va_end(ap);
}

void sb_clear(strbuf *b) {
    b->len = 0;
    if (b->data) b->data[0] = '\0';
}

void sb_free(strbuf *b) {
    free(b->data);
    b->data = NULL;
    b->len = b->cap = 0;
}

const char *sb_text(const strbuf *b) { return b->data ? b->data : ""; }

/* An oversized input still returns 0: callers must compare out->len with limit. */
int read_input(const char *path, size_t limit, strbuf *out, strbuf *err) {
    int from_stdin = strcmp(path, "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sb_printf(err, "cannot read %s: %s", path, strerror(errno));
        return -1;
    }
    sb_clear(out);
    sb_reserve(out, 0);
    int rc = 0;
    while (out->len <= limit) {
        /* Reads at most one byte past the limit: with limit 10, a length of 11 means too long. */
        size_t room = limit + 1 - out->len;
        if (room > 65536) room = 65536;
        sb_reserve(out, room);
        ssize_t got = read(fd, out->data + out->len, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            sb_printf(err, "cannot read %s: %s", from_stdin ? "standard input" : path,
                      strerror(errno));
            rc = -1;
            break;
        }
        if (got == 0) break;
        out->len += (size_t)got;
    }
    out->data[out->len] = '\0';
    if (!from_stdin) close(fd);
    return rc;
}

void json_quote(strbuf *b, const char *text, size_t n) {
    static const char hex[] = "0123456789abcdef";
    sb_putc(b, '"');
    size_t run = 0; /* bytes waiting to be copied as they are */
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++run;
            continue;
        }
        /* Flushes the pending plain bytes before the escape; bytes from 0x80 up pass through
           unchanged. */
        sb_append(b, text + i - run, run);
        run = 0;
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        size_t len = 2;
        switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
            memcpy(esc + 1, "u00", 3);
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 15];
            len = 6;
        }
        sb_append(b, esc, len);
    }
    sb_append(b, text + n - run, run);
    sb_putc(b, '"');
}

/* The first answer is cached, so setlocale must run before the first call. */
int display_is_utf8(void) {
    static int utf8 = -1;
    if (utf8 < 0) {
        const char *codeset = nl_langinfo(CODESET);
        utf8 = codeset != NULL && strcmp(codeset, "UTF-8") == 0;
    }
    return utf8;
}

size_t utf8_sequence(const unsigned char *p, size_t n) {
    if (n == 0) return 0;
    unsigned char c = p[0];
    size_t len;
    unsigned min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
    else return 0;
    if (n < len) return 0;
    /* Keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, and the result is 0x20AC. */
    unsigned cp = c & (0x7Fu >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    /* min rejects overlong forms, such as E0 80 80. */
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

/* Returns n when all is valid; a sequence cut off at the end reports its lead byte's offset. */
size_t utf8_invalid_at(const char *text, size_t n) {
    const unsigned char *p = (const unsigned char *)text;
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}
