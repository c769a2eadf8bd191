/*
 * Reads JSON by recursive descent over a single cursor that only moves forward; a malformed value
 * returns 0, which is passed up and ends the whole read. There are two ways through the text. The
 * streaming one walks an object with read_members, which hands each key to a function that must
 * consume the value, and serves match lists and flat objects without keeping the document. The
 * other builds a tree with parse_value, which the jv_ functions search until jr_free releases it.
 * Both refuse a document with anything but white space after its outermost value.
 */
#include "json_read.h"

#include <stdlib.h>
#include <string.h>

/* The unread text is p up to but not including end. No terminating NUL is relied on, so p is
   compared with end before it is read. */
typedef struct reader {
    const char *p, *end;
} reader;

/* Values are never nested deeper than this in the documents read here;
 * anything deeper is refused rather than recursed into. */
enum { MAX_SKIP_DEPTH = 32 };

static void skip_space(reader *r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\n' || *r->p == '\r' || *r->p == '\t'))
        ++r->p;
}

/* White space is skipped even when c is not found, and nothing else is consumed, so callers can
   try one token after another at the same place. */
static int take(reader *r, char c) {
    skip_space(r);
    if (r->p < r->end && *r->p == c) {
        ++r->p;
        return 1;
    }
    return 0;
}

static int peek(reader *r, char c) {
    skip_space(r);
    return r->p < r->end && *r->p == c;
}

/* What follows the word is not looked at: in "truex" the x stays unread, and the caller's next
   separator or end check refuses it. */
static int take_word(reader *r, const char *word) {
    skip_space(r);
    size_t n = strlen(word);
    if ((size_t)(r->end - r->p) < n || memcmp(r->p, word, n) != 0) return 0;
    r->p += n;
    return 1;
}

/* An integer without fraction or exponent: all the documents carry. */
static int read_int(reader *r, long long *out) {
    skip_space(r);
    int negative = r->p < r->end && *r->p == '-';
    if (negative) ++r->p;
    /* At least one digit is required, so a lone minus sign is refused. */
    if (r->p >= r->end || *r->p < '0' || *r->p > '9') return 0;
    long long v = 0;
    while (r->p < r->end && *r->p >= '0' && *r->p <= '9') {
        /* Tested before multiplying, so the next step cannot overflow: the largest v let through,
           922337203685477579, becomes at most 9223372036854775799. Longer numbers are refused, not
           wrapped. */
        if (v > (9223372036854775807LL - 9) / 10) return 0;
        v = v * 10 + (*r->p++ - '0');
    }
    *out = negative ? -v : v;
    return 1;
}

/* Takes exactly four digits of either case: "00e9" gives 14 after the third and 14 * 16 + 9 = 233
   after the last. On failure the cursor may stand between digits, which is harmless because the
   read ends there. */
static int hex4(reader *r, unsigned *out) {
    if (r->end - r->p < 4) return 0;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = *r->p++;
        unsigned d;
        if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
        else return 0;
        v = v * 16 + d;
    }
    *out = v;
    return 1;
}

/* Writes cp as one to four bytes of UTF-8. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and
   0x80 | 0x29 = 0xA9. The caller has already ruled out lone surrogates, and a pair yields at most
   0x10FFFF. */
static void put_code_point(strbuf *out, unsigned cp) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = (char)(0xF0 | (cp >> 18));
        b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    sb_append(out, b, n);
}

/* \uXXXX, possibly the first half of a surrogate pair. */
static int read_unicode_escape(reader *r, strbuf *out) {
    unsigned cp;
    if (!hex4(r, &cp)) return 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low;
        if (r->end - r->p < 2 || r->p[0] != '\\' || r->p[1] != 'u') return 0;
        r->p += 2;
        if (!hex4(r, &low) || low < 0xDC00 || low > 0xDFFF) return 0;
        /* Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. */
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        /* A low half with no high half before it. */
        return 0;
    }
    if (out) put_code_point(out, cp);
    return 1;
}

/* A string value, decoded into out (which may be null to skip it). */
static int read_string(reader *r, strbuf *out) {
    if (!take(r, '"')) return 0;
    /* Cleared only once the opening quote is found, so a value of another type leaves out as it
       was. */
    if (out) sb_clear(out);
    for (;;) {
        /* Bytes up to the next quote or backslash are copied in one piece, unchanged. */
        const char *run = r->p;
        while (r->p < r->end && *r->p != '"' && *r->p != '\\') ++r->p;
        if (out) sb_append(out, run, (size_t)(r->p - run));
        if (r->p >= r->end) return 0;
        /* Steps over the byte that ended the run: a quote closes the string, a backslash leads on
           to the escape. */
        if (*r->p++ == '"') return 1;
        if (r->p >= r->end) return 0;
        char c = *r->p++;
        char plain;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
            if (!read_unicode_escape(r, out)) return 0;
            /* The code point is already appended and plain was not set, so the append below must
               be passed over. */
            continue;
        default: return 0;
        }
        if (out) sb_putc(out, plain);
    }
}

static int skip_value(reader *r, int depth);

/* The caller has taken the opening bracket. After a comma another value must follow, so "[1,]" is
   refused. */
static int skip_container(reader *r, char close, int is_object, int depth) {
    if (take(r, close)) return 1;
    do {
        if (is_object && (!read_string(r, NULL) || !take(r, ':'))) return 0;
        if (!skip_value(r, depth + 1)) return 0;
    } while (take(r, ','));
    return take(r, close);
}

static int skip_value(reader *r, int depth) {
    if (depth > MAX_SKIP_DEPTH) return 0;
    long long ignored;
    if (peek(r, '"')) return read_string(r, NULL);
    if (take(r, '{')) return skip_container(r, '}', 1, depth);
    if (take(r, '[')) return skip_container(r, ']', 0, depth);
    if (take_word(r, "true") || take_word(r, "false") || take_word(r, "null")) return 1;
    return read_int(r, &ignored);
}

/* Walks the members of an object, calling member() for each key; it must
 * consume the value. */
typedef int (*member_fn)(reader *r, const char *key, void *ctx);

/* One key buffer serves all members, so the key passed to member() holds only until the next one
   is read. A repeated key calls member() again. */
static int read_members(reader *r, member_fn member, void *ctx) {
    strbuf key = {0};
    int ok = take(r, '{');
    if (ok && !take(r, '}')) {
        do {
            ok = read_string(r, &key) && take(r, ':') && member(r, sb_text(&key), ctx);
        } while (ok && take(r, ','));
        ok = ok && take(r, '}');
    }
    sb_free(&key);
    return ok;
}

static int group_member(reader *r, const char *key, void *ctx) {
    jgroup *g = ctx;
    long long v;
    if (strcmp(key, "index") == 0) {
        /* The range is checked before the value is narrowed to int. */
        if (!read_int(r, &v) || v < 0 || v > 1000) return 0;
        g->index = (int)v;
        return 1;
    }
    if (strcmp(key, "start") == 0) return read_int(r, &g->start);
    if (strcmp(key, "end") == 0) return read_int(r, &g->end);
    return skip_value(r, 1);
}

static int read_groups(reader *r, jmatch *m) {
    /* Starting from zero lets a repeated "groups" member replace the earlier list instead of
       adding to it. */
    m->ngroups = 0;
    if (!take(r, '[')) return 0;
    if (take(r, ']')) return 1;
    do {
        jgroup g = {0, 0, 0};
        if (!read_members(r, group_member, &g)) return 0;
        /* Groups beyond the array's size are still parsed, so the syntax is checked, but they are
           dropped. */
        if (m->ngroups < JR_MAX_GROUPS) m->groups[m->ngroups++] = g;
    } while (take(r, ','));
    return take(r, ']');
}

static int match_member(reader *r, const char *key, void *ctx) {
    jmatch *m = ctx;
    if (strcmp(key, "start") == 0) return read_int(r, &m->start);
    if (strcmp(key, "end") == 0) return read_int(r, &m->end);
    if (strcmp(key, "groups") == 0) return read_groups(r, m);
    return skip_value(r, 1);
}

/* stopped means the callback wants no more calls while reading goes on; abandoned means that
   reading ended at its request, which tells that 0 apart from a malformed document. */
typedef struct matches_walk {
    jmatch_fn fn;
    void *ctx;
    long long count;
    int stopped;
    int abandoned;
    int seen;
} matches_walk;

static int read_match_list(reader *r, matches_walk *w) {
    if (!take(r, '[')) return 0;
    if (take(r, ']')) return 1;
    do {
        jmatch m;
        /* A match lacking a member reports 0 for it, not what the previous match left on the
           stack. */
        memset(&m, 0, sizeof m);
        if (!read_members(r, match_member, &m)) return 0;
        /* Counted before the call, so the match that stops the reading is included. With three
           matches, a callback returning 1 at the first gives 3, one returning -1 gives 1. */
        ++w->count;
        if (!w->stopped) {
            int rc = w->fn(w->ctx, &m);
            if (rc < 0) {
                w->abandoned = 1;
                return 0;
            }
            if (rc > 0) w->stopped = 1;
        }
    } while (take(r, ','));
    return take(r, ']');
}

static int matches_member(reader *r, const char *key, void *ctx) {
    matches_walk *w = ctx;
    if (strcmp(key, "matches") != 0) return skip_value(r, 1);
    w->seen = 1;
    return read_match_list(r, w);
}

long long jr_read_matches(const char *doc, size_t len, jmatch_fn fn, void *ctx) {
    reader r = {doc, doc + len};
    matches_walk w = {fn, ctx, 0, 0, 0, 0};
    int ok = read_members(&r, matches_member, &w);
    /* Must come before the test of ok, which is 0 here too. */
    if (w.abandoned) return w.count;
    if (!ok || !w.seen) return -1;
    skip_space(&r);
    return r.p == r.end ? w.count : -1;
}

typedef struct object_walk {
    jfield *fields;
    size_t n;
} object_walk;

/* The first field with a matching name takes the value; if the document repeats a key, the later
   value overwrites the earlier one. */
static int field_member(reader *r, const char *key, void *ctx) {
    object_walk *w = ctx;
    for (size_t i = 0; i < w->n; ++i) {
        jfield *f = &w->fields[i];
        if (strcmp(key, f->name) != 0) continue;
        f->seen = 1;
        switch (f->type) {
        case JF_STRING: return read_string(r, f->text);
        case JF_INT: return read_int(r, f->number);
        case JF_BOOL:
            if (take_word(r, "true")) *f->number = 1;
            else if (take_word(r, "false")) *f->number = 0;
            else return 0;
            return 1;
        }
    }
    return skip_value(r, 1);
}

int jr_read_object(const char *doc, size_t len, jfield *fields, size_t nfields) {
    reader r = {doc, doc + len};
    object_walk w = {fields, nfields};
    /* Clears marks from an earlier read, so the same array can be used again. */
    for (size_t i = 0; i < nfields; ++i) fields[i].seen = 0;
    if (!read_members(&r, field_member, &w)) return -1;
    skip_space(&r);
    return r.p == r.end ? 0 : -1;
}

/* ---- Whole documents as trees --------------------------------------------------- */

static void free_value(jvalue *v) {
    if (v->kind == JV_STRING) sb_free(&v->text);
    for (size_t i = 0; i < v->n; ++i) {
        free_value(&v->items[i]);
        if (v->keys) free(v->keys[i]);
    }
    free(v->items);
    free(v->keys);
    memset(v, 0, sizeof *v);
}

static int parse_value(reader *r, jvalue *v, int depth);

static int parse_container(reader *r, jvalue *v, char close, int depth) {
    size_t cap = 0;
    if (take(r, close)) return 1;
    do {
        if (v->n == cap) {
            cap = cap ? 2 * cap : 4;
            /* Room grows 4, 8, 16 and so on; keys grows in step with items so that one index
               serves both. */
            v->items = cli_realloc(v->items, cap * sizeof *v->items);
            if (v->kind == JV_OBJECT) v->keys = cli_realloc(v->keys, cap * sizeof *v->keys);
        }
        jvalue *item = &v->items[v->n];
        /* Fresh memory from realloc is not zeroed, and free_value must find null pointers in an
           item whose parsing fails early. */
        memset(item, 0, sizeof *item);
        if (v->kind == JV_OBJECT) {
            strbuf key = {0};
            if (!read_string(r, &key) || !take(r, ':')) {
                sb_free(&key);
                /* n has not been raised yet, so free_value will not touch the unset key slot. */
                return 0;
            }
            v->keys[v->n] = cli_strdup(sb_text(&key));
            sb_free(&key);
        }
        ++v->n; /* counted at once, so that a failure below frees it */
        if (!parse_value(r, item, depth + 1)) return 0;
    } while (take(r, ','));
    return take(r, close);
}

static int parse_value(reader *r, jvalue *v, int depth) {
    if (depth > JR_MAX_DEPTH) return 0;
    if (peek(r, '"')) {
        /* The kind is set before the text is read, so that free_value releases the buffer even if
           the string breaks off. */
        v->kind = JV_STRING;
        return read_string(r, &v->text);
    }
    if (take(r, '{')) {
        v->kind = JV_OBJECT;
        return parse_container(r, v, '}', depth);
    }
    if (take(r, '[')) {
        v->kind = JV_ARRAY;
        return parse_container(r, v, ']', depth);
    }
    if (take_word(r, "null")) return (v->kind = JV_NULL), 1;
    if (take_word(r, "true")) return (v->kind = JV_BOOL), (v->number = 1), 1;
    if (take_word(r, "false")) return (v->kind = JV_BOOL), (v->number = 0), 1;
    v->kind = JV_INT;
    return read_int(r, &v->number);
}

jvalue *jr_parse(const char *doc, size_t len) {
    reader r = {doc, doc + len};
    jvalue *v = cli_malloc(sizeof *v);
    memset(v, 0, sizeof *v);
    int ok = parse_value(&r, v, 0);
    skip_space(&r);
    /* A failed parse may leave a partial tree, which is released here. */
    if (!ok || r.p != r.end) {
        jr_free(v);
        return NULL;
    }
    return v;
}

void jr_free(jvalue *v) {
    if (!v) return;
    free_value(v);
    free(v);
}

/* Searches in document order, so the first of several equal keys wins. The result points into the
   tree and ends with it. */
const jvalue *jv_get(const jvalue *v, const char *key) {
    if (!v || v->kind != JV_OBJECT) return NULL;
    for (size_t i = 0; i < v->n; ++i)
        if (strcmp(v->keys[i], key) == 0) return &v->items[i];
    return NULL;
}

/* On a missing member or another kind, out is left untouched, so a default set beforehand
   survives. */
int jv_int(const jvalue *v, const char *key, long long *out) {
    const jvalue *m = jv_get(v, key);
    if (!m || m->kind != JV_INT) return 0;
    *out = m->number;
    return 1;
}

int jv_bool(const jvalue *v, const char *key, int *out) {
    const jvalue *m = jv_get(v, key);
    if (!m || m->kind != JV_BOOL) return 0;
    *out = (int)m->number;
    return 1;
}

/* The buffer still belongs to the tree; the caller must not free it or use it after jr_free. */
const strbuf *jv_string(const jvalue *v, const char *key) {
    const jvalue *m = jv_get(v, key);
    return m && m->kind == JV_STRING ? &m->text : NULL;
}
