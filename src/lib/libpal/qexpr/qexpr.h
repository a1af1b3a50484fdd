// Rule language that decides, record by record, whether a record is dropped.
//
// A rule set is loaded from a text of rules ("level <= 4", "msg find disk",
// "!msg find debug", "~ level == 7" disabled) and commands ("@rule_mode and",
// "@include path"). qexpr_filter_drop asks a variable source for each rule's
// variable and combines the outcomes: 1 drop, 0 keep.
//
// Threads: one thread at a time loads a given set; others may filter, dump
// and walk it meanwhile (the live lists are swapped under the set's mutex).
// A variable source runs with that mutex held and must not call back into
// the same set.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/pl_value.h"

typedef struct mem_parr_t mem_parr_t;
typedef struct mutex_t mutex_t;
typedef struct str_map_t str_map_t;
typedef struct pl_map_t pl_map_t;

// errbuf of the load and check functions holds this many bytes.
#define QEXPR_ERRBUF_SIZE 4096u
// Longest name, value and operator a rule text may hold.
#define QEXPR_NAME_MAX  255u
#define QEXPR_VALUE_MAX 255u
#define QEXPR_OP_MAX    63u

// Operator codes; a case-insensitive form is its named code + 2 and has no
// name of its own.
enum {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_NFINDHEX = 1,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_NE = 3,
    QEXPR_OP_IEQ = 4,
    QEXPR_OP_INE = 5,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_ILT = 8,
    QEXPR_OP_IGT = 9,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_ILE = 12,
    QEXPR_OP_IGE = 13,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_NFIND = 15,
    QEXPR_OP_IFIND = 16,
    QEXPR_OP_INFIND = 17,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_NGFIND = 19,
    QEXPR_OP_IGFIND = 20,
    QEXPR_OP_INGFIND = 21,
    QEXPR_OP_STARTS = 22,
    QEXPR_OP_NSTARTS = 23,
    QEXPR_OP_ISTARTS = 24,
    QEXPR_OP_INSTARTS = 25,
    QEXPR_OP_ENDS = 26,
    QEXPR_OP_NENDS = 27,
    QEXPR_OP_IENDS = 28,
    QEXPR_OP_INENDS = 29,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_NGLOB = 31,
    QEXPR_OP_IGLOB = 32,
    QEXPR_OP_INGLOB = 33,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_NMATCH = 35,
    QEXPR_OP_IMATCH = 36,
    QEXPR_OP_INMATCH = 37,
};

// Rule prefixes.
enum { QEXPR_PREFIX_PLAIN = 0, QEXPR_PREFIX_NOT = 1, QEXPR_PREFIX_CMD = 2 };
// Rule modes.
enum { QEXPR_MODE_OR = 0, QEXPR_MODE_AND = 1 };

// Value cell types.
enum {
    QEXPR_TYPE_U8 = 2,
    QEXPR_TYPE_U16 = 6,
    QEXPR_TYPE_U32 = 10,
    QEXPR_TYPE_U64 = 14,
    QEXPR_TYPE_TEXT = 28,
};

// A variable's value, filled by the variable source. Its leading part has
// the layout of value2_t (a source may fill it through a value2_t pointer).
// A number sits in its own width at the start of `v` in host order.
typedef struct qexpr_value_t {
    i32 type; // QEXPR_TYPE_*; any other type matches no operator
    union {
        u8 u8_val;
        u16 u16_val;
        u32 u32_val;
        u64 u64_val;
        const char *str; // QEXPR_TYPE_TEXT
        void *ptr;
    } v;
    const char *text; // a number's text form, or NULL
} qexpr_value_t;

static_assert(offsetof(qexpr_value_t, type) == offsetof(value2_t, type));
static_assert(offsetof(qexpr_value_t, v) == offsetof(value2_t, v));
static_assert(sizeof(((qexpr_value_t *)nullptr)->v) == sizeof(((value2_t *)nullptr)->v));

typedef struct qexpr_rule_t {
    u8 enabled;  // 0 for a rule written with a leading '~'
    char *var;   // variable name, or the command's name
    u32 opcode;  // QEXPR_OP_*; 0 for a command
    char *value; // unescaped and expanded
    u32 prefix;  // QEXPR_PREFIX_*
} qexpr_rule_t;

// Supplied by a caller that has named variables of its own.
typedef struct qexpr_owner_t {
    str_map_t *text_vars;  // name -> text
    str_map_t *typed_vars; // name -> qexpr_value_t
    pl_map_t *expand_map;  // name -> text, first source of ${name}
    u32 trace;             // log each rule's outcome (level dbg)
    u32 icase;             // text operators ignore case
} qexpr_owner_t;

typedef struct qexpr_t {
    qexpr_owner_t *owner; // may be NULL: case on, trace off
    u32 rule_mode;        // QEXPR_MODE_*
    mutex_t *mutex;
    mem_parr_t *main;    // live lists: NULL until their first rule
    mem_parr_t *include; // rules of the included file
    mem_parr_t *pending_main;
    mem_parr_t *pending_include;
    u32 load_level; // 1 while an included file is parsed
} qexpr_t;

// Gets variable `name` into the cleared cell: 0 or more, or negative when
// the source does not know it.
typedef int (*qexpr_var_fn)(const char *name, qexpr_value_t *cell, void *arg);
// Receives each complete rule of qexpr_tokenize; negative stops it (-2:
// unknown variable).
typedef int (*qexpr_rule_fn)(void *arg, u8 enabled, const char *name, u32 opcode, const char *value,
                             int expand, u32 prefix);
// Result ignored.
typedef int (*qexpr_foreach_fn)(u8 enabled, int is_command, const char *var, u32 opcode,
                                const char *value, u32 prefix, void *arg, const qexpr_rule_t *rule);

// Rule sets. Failures of the load functions are -1 with the reason in
// errbuf (QEXPR_ERRBUF_SIZE bytes); the old rules stay.
[[nodiscard]] qexpr_t *qexpr_new(qexpr_owner_t *owner);
int qexpr_free(qexpr_t *q);
int qexpr_load_rules(qexpr_t *q, const char *text, char *errbuf);
// A file that cannot be read gives 0 and leaves the rules as they were.
int qexpr_load_file(qexpr_t *q, const char *path, char *errbuf);
// One rule into the pending list of the current load level, unparsed (the
// value is expanded, not unescaped). 0, -1, or -2 for a variable the owner
// does not have.
int qexpr_add_rules(qexpr_t *q, u8 enabled, const char *var, const char *op_name, const char *value,
                    u32 prefix);
// Runs the commands of the pending rules and makes them live, as a load does.
int qexpr_commit(qexpr_t *q, char *errbuf);
int qexpr_clear_pending(qexpr_t *q);
// Deep copy of src's rules and mode into dst; -1 (dst unchanged) when
// memory runs out.
int qexpr_copy(qexpr_t *dst, const qexpr_t *src);
int qexpr_set_rule_mode(qexpr_t *q, u32 mode);
// Entries of the main list, commands and disabled rules included.
int qexpr_main_count(const qexpr_t *q);
int qexpr_has_filter_rules(qexpr_t *q);
int qexpr_foreach_main_rule(qexpr_t *q, qexpr_foreach_fn fn, void *arg);
// A new text (os_free), or NULL when memory runs out.
char *qexpr_dump(qexpr_t *q, int with_include);
u64 qexpr_dump_crc64(qexpr_t *q);

// Evaluation.
int qexpr_filter_drop(qexpr_t *q, qexpr_var_fn source, void *arg);
// 1 when operator `opcode` holds for cell against the comparand (a text cell
// holding the rule's value), else 0.
int qexpr_eval(const qexpr_value_t *cell, const qexpr_value_t *comparand, u32 opcode);
int expr_operate_str(const char *text, const char *value, u32 opcode, int icase, int trace);

// Texts of rules.
int qexpr_tokenize(const char *text, qexpr_rule_fn fn, void *arg, char *errbuf);
int qparser_check(const char *text, char *errbuf);
int qparser_check_file(const char *path, char *errbuf);
// One normalized line per rule; a new text (os_free) or NULL.
char *qparser_normalize(const char *text, char *errbuf);
char *qparser_normalize_file(const char *path, char *errbuf);
i32 qexpr_opcode_from_name(const char *name);
const char *qexpr_opcode_name(u32 code);
