// The keys of the server's configuration file in one table, which its
// reader, the check of a file and the dump (-p, "show config") share: a key
// is read, checked and shown under the name a user writes.
//
// A value that does not parse or lies outside its range is an error: one
// line "<file>:<line>: <key>: <cause>; <hint>" each, and the caller must not
// serve with that file. So is a line that is no section, setting or comment,
// a header that names no section, a setting above every section, and in a
// section the table knows, a key it does not know (with the nearest known
// name) or a key given twice: "<file>:<line>: [<section>] <key>: <cause>;
// <hint>". A section the table does not know is another part's or another
// build's: one warning with the nearest known name, and its keys are not
// judged.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct conf_t conf_t;
typedef struct conf_line_fault_t conf_line_fault_t;
typedef struct str_buf_t str_buf_t;
typedef struct sd_srv_conf_t sd_srv_conf_t;

typedef enum sd_key_kind_t {
    SD_KEY_PORT,     // 0..65535: 0 turns the listener off, 1 lets the system pick
    SD_KEY_NUM,      // a whole number
    SD_KEY_SEC,      // seconds, kept in ms
    SD_KEY_SIZE,     // a byte count with an optional unit (K, M, G)
    SD_KEY_BOOL,     // 1 or 0, yes or no, on or off, true or false
    SD_KEY_TEXT,     // any text
    SD_KEY_ADDRS,    // addresses (or host names) separated by ',' or ';'
    SD_KEY_SECRET,   // a text never shown
    SD_KEY_LEVEL,    // a log level name
    SD_KEY_STARTUPS, // "start:rate:full" or one number
} sd_key_kind_t;

typedef struct sd_conf_key_t {
    const char *section;
    const char *key;
    u8 kind;
    u8 width; // bytes of the field (1, 4, 8, or a pointer's for a text); 0: none
    u32 off;  // of the field in sd_srv_conf_t
    i64 lo, hi;
    // The value a file may give is raised or replaced so (NULL: kept).
    i64 (*fix)(i64 v);
    const char *def; // the value when a loaded file lacks the key
    const char *hint;
    // A 0 stands for this fixed number (0: none): it is stored, so the
    // dump shows the value in effect.
    i64 zero_is;
} sd_conf_key_t;

// The row of section:key, or NULL.
const sd_conf_key_t *sd_conf_key_find(const char *section, const char *key);
// The unit a row's value is written in ("s", "bytes", "ms"...), or NULL
// when it has none.
const char *sd_conf_key_unit(const sd_conf_key_t *r);

// Reads every key of the table from c into s (file names c in messages).
// Returns the number of errors, each logged once.
u32 sd_conf_keys_read(sd_srv_conf_t *s, conf_t *c, const char *file);
// Stores into s what a file that names no key gives. 0, or -1 when memory
// runs out.
int sd_conf_keys_defaults(sd_srv_conf_t *s);
// Judges the lines and names of c (see above): each fault logged once as an
// error, in the order of the file's lines; the number of faults. Unknown
// sections are warned of.
u32 sd_conf_keys_check_names(conf_t *c, const char *file);
// The text of a line c's load could not take, "<file>:<line>: ..." into buf:
// of the server file, or (users set) of a users file, whose sections are
// users.
void sd_conf_line_fault_text(const conf_line_fault_t *f, const char *file, int users, char *buf,
                             u32 size);
// Of count names, the one typed is nearest to when it is near enough to be
// a slip (letter case aside), as the file's unknown keys are named; NULL
// when none is.
const char *sd_conf_nearest_name(const char *typed, const char *const *names, u32 count);
// A key of a user's section of a user file and its value: 1 when both are
// good (why empty); 0 for a value that does not parse, -1 for a key a user
// does not have (the nearest one named), with "<cause>; <hint>" in why.
int sd_conf_user_key_judge(const char *key, const char *value, char *why, u32 size);
// Appends the settings of s in the file's layout, by section, each value as
// the reader takes it back; secrets are not shown. 0 or -1.
int sd_conf_keys_dump(const sd_srv_conf_t *s, str_buf_t *b);

// The port a running listener of section:key bound, 0 when none: the dump
// writes it beside a port setting that let the system pick.
typedef u32 (*sd_conf_bound_port_fn)(const char *section, const char *key);
void sd_conf_set_bound_port_fn(sd_conf_bound_port_fn fn);
// The port setting of section:key in effect where the program keeps it
// apart from the record (the consoles' ports, which -s sets and a start
// without a file turns off), into *port: 1, or 0 when the record's holds.
typedef int (*sd_conf_port_setting_fn)(const char *section, const char *key, u32 *port);
void sd_conf_set_port_setting_fn(sd_conf_port_setting_fn fn);

// The text of a value error for row r: "<cause>; <hint>" into buf. 1 when
// value is good for the row (buf empty), 0 when not.
int sd_conf_key_judge(const sd_conf_key_t *r, const char *value, char *buf, u32 size);
// The same, and for a good value the number it stands for into *num (a yes
// or no as 1 or 0), as the file reader would store it.
int sd_conf_key_judge_num(const sd_conf_key_t *r, const char *value, i64 *num, char *buf, u32 size);
