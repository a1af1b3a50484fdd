// A small path language over json-c values: $.devices[*].name,
// $.disks[@.size > 100], name = $.a.b. jp_parse builds the expression tree,
// jp_match walks a document with it, and the json_filter_* handle serves
// callers that read single values by path.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_types.h"
#include "libpal/string/str_map.h"

struct json_object;

// Token codes; they are also the node types.
typedef enum jp_token_t {
    JP_T_EOF = 0,
    JP_T_AND = 1,
    JP_T_OR = 2,
    JP_T_UNION = 3,
    JP_T_EQ = 4,
    JP_T_NE = 5,
    JP_T_GT = 6,
    JP_T_GE = 7,
    JP_T_LT = 8,
    JP_T_LE = 9,
    JP_T_MATCH = 10,
    JP_T_NOT = 11,
    JP_T_LABEL = 12,
    JP_T_ROOT = 13,
    JP_T_THIS = 14,
    JP_T_DOT = 15,
    JP_T_WILDCARD = 16,
    JP_T_BROPEN = 17,
    JP_T_BRCLOSE = 18,
    JP_T_BOOL = 19,
    JP_T_NUMBER = 20,
    JP_T_STRING = 21,
    JP_T_REGEXP = 22,
    JP_T_POPEN = 23,
    JP_T_PCLOSE = 24,
    JP_T_COUNT = 25,
} jp_token_t;

// Negative error codes; a positive code is a syntax error: the bit set
// (1 << token code) of the tokens that would have been accepted.
#define JP_ERR_UNTERMINATED -1 // a string or regexp without its closing quote
#define JP_ERR_INVALID      -2 // bad escape, or a number without digits or out of range
#define JP_ERR_TOO_LONG     -3 // a string or label longer than JP_TEXT_MAX
#define JP_ERR_CHAR         -4 // a character that starts no token
#define JP_ERR_DEPTH        -5 // groups, brackets and '!' nested deeper than JP_DEPTH_MAX

#define JP_TEXT_MAX  127
#define JP_DEPTH_MAX 100

typedef struct jp_opcode_t {
    int type;                    // jp_token_t
    struct jp_opcode_t *next;    // pool link: every node of one parse
    struct jp_opcode_t *down;    // first child
    struct jp_opcode_t *sibling; // next child of the same parent
    char *str;                   // text (Label, String, Regexp), stored with the node
    int64_t num;                 // Number value, Bool 0/1, Regexp regcomp flags
} jp_opcode_t;

typedef struct jp_state_t {
    jp_opcode_t *pool; // every node, for jp_free
    jp_opcode_t *path; // root of the parsed expression; NULL on error
    int error_pos;     // byte offset of the error in the expression
    int error_code;    // 0, a JP_ERR_* code or the syntax-error token set
} jp_state_t;

// A new state with the parsed path or an error code; NULL only when memory
// runs out. Free with jp_free (NULL is ignored).
jp_state_t *jp_parse(const char *expr);
void jp_free(jp_state_t *s);

// One token from expr at *pos (advanced past it). Returns the token code, or
// a negative JP_ERR_* with *pos at the error. For Label, String and Regexp
// the text goes to text (JP_TEXT_MAX + 1 bytes) and *len; for Number and Bool
// the value, and for Regexp its regcomp flags, to *num.
int jp_get_token(const char *expr, int *pos, char *text, int *len, int64_t *num);

typedef void (*jp_match_cb)(struct json_object *v, void *priv);
// Calls cb (when given) for every value the path selects, in document order.
// Returns the first selected value (owned by the document), or NULL.
struct json_object *jp_match(const jp_opcode_t *path, struct json_object *root, jp_match_cb cb,
                             void *priv);

// The first `limit` values the expression selects, one per line without a
// final line feed: a string as its raw text, any other value as its JSON
// text, null as nothing. NULL when nothing matched or the expression does not
// parse (logged). Free with os_free.
char *filter_json(struct json_object *json, const char *expr, int limit);

typedef struct json_filter_t {
    struct json_object *obj; // the document
    char *last;              // text of the last get_string, owned here
} json_filter_t;

// A handle over the parsed JSON text or file; NULL when it does not parse or
// cannot be read.
json_filter_t *json_filter_open_string(const char *text);
json_filter_t *json_filter_open_file(const char *path);
// The text of the first value selected, owned by the handle until the next
// call or the close; NULL when nothing matched.
const char *json_filter_get_string(json_filter_t *h, const char *expr);
// The members of the first object selected (or of the object that a selected
// string holds as JSON text), values as their JSON texts. Free with
// str_map_free. NULL when nothing matched or the value is no object.
str_map_t *json_filter_get_map(json_filter_t *h, const char *expr);
void json_filter_close(json_filter_t *h);

// filter_json with limit 1 on a JSON text. Free with os_free.
char *json_get_val(const char *json_text, const char *expr);
