/* Reading the library's JSON documents back, for the human form.
 *
 * Only the shapes the queries answer with are read. A test document may list
 * millions of matches, so matches are handed to a callback one at a time
 * instead of being kept. */
#ifndef TALLOWIN_JSON_READ_H
#define TALLOWIN_JSON_READ_H

#include <stddef.h>

#include "cli_util.h"

#define JR_MAX_GROUPS 16

typedef struct jgroup {
    int index;
    long long start, end;
} jgroup;

typedef struct jmatch {
    long long start, end;
    int ngroups;
    jgroup groups[JR_MAX_GROUPS];
} jmatch;

/* Called for each match in document order. A positive result stops the
 * calls, the reading going on to check the document and count; a negative
 * one stops the reading too, for a document already read once. */
typedef int (*jmatch_fn)(void *ctx, const jmatch *m);

/* Reads {"matches":[...]}: the number of matches, or -1 if the document
 * does not have that shape (once a callback stopped the reading: the number
 * read so far, the rest unchecked). */
long long jr_read_matches(const char *doc, size_t len, jmatch_fn fn, void *ctx);

typedef enum jfield_type { JF_STRING, JF_INT, JF_BOOL } jfield_type;

/* One member of a flat object: where its value goes and whether it came. */
typedef struct jfield {
    const char *name;
    jfield_type type;
    strbuf *text;    /* JF_STRING: the decoded bytes */
    long long *number; /* JF_INT, and JF_BOOL as 0 or 1 */
    int seen;
} jfield;

/* Reads a flat object such as {"result":..,"count":N}; members not listed
 * are skipped. 0, or -1 if the document is not such an object. */
int jr_read_object(const char *doc, size_t len, jfield *fields, size_t nfields);

/* A whole document as a tree, for the nested ones (check, explain). */
typedef enum jkind { JV_NULL, JV_BOOL, JV_INT, JV_STRING, JV_ARRAY, JV_OBJECT } jkind;

typedef struct jvalue {
    jkind kind;
    long long number; /* JV_INT, and JV_BOOL as 0 or 1 */
    strbuf text;      /* JV_STRING: the decoded bytes */
    size_t n;         /* JV_ARRAY: items; JV_OBJECT: members */
    struct jvalue *items;
    char **keys; /* JV_OBJECT: the name of each member */
} jvalue;

/* The document as a tree (the caller's, for jr_free), or null if it is not
 * JSON of the kinds above or nests deeper than JR_MAX_DEPTH. */
#define JR_MAX_DEPTH 4096
jvalue *jr_parse(const char *doc, size_t len);
void jr_free(jvalue *v);
/* The member key of an object, or null (also when v is not an object). */
const jvalue *jv_get(const jvalue *v, const char *key);
/* Typed members: 1 and the value when the member is there with that kind. */
int jv_int(const jvalue *v, const char *key, long long *out);
int jv_bool(const jvalue *v, const char *key, int *out);
const strbuf *jv_string(const jvalue *v, const char *key);

#endif
