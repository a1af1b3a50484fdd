// Shared between the rule-set and the parser halves of the rule language.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/qexpr/qexpr.h"

typedef struct str_buf_t str_buf_t;

// Writes "YYYY-MM-DD" of a date word into buf; the clock behind ${today} and
// the other date words. Tests put a fixed clock here.
typedef char *(*qexpr_day_fn)(const char *word, char *buf, u32 size);
// Installs fn (NULL: the system clock); returns the previous one.
qexpr_day_fn qexpr_set_day_fn(qexpr_day_fn fn);

// Writes an error text into errbuf (QEXPR_ERRBUF_SIZE bytes). Texts quote
// configuration, so a long one is cut, never refused.
void qexpr_set_err(char *errbuf, const char *fmt, ...) PL_PRINTF(2, 3);

// Appends the text form of one rule. normalize: a command whose value holds
// a space is written in double quotes, unescaped. 0, or -1 when memory runs
// out.
int qexpr_rule_line(str_buf_t *out, u8 enabled, const char *var, u32 opcode, const char *value,
                    u32 prefix, int normalize);
