// The ini file format: reader and writer over a dictionary_t.
//
// Reader: one line at a time (at most INIPARSER_LINE_SIZE - 1 bytes with its
// line end; a line ending in '\' continues on the next one, the pieces
// together within the same limit). "[name]" starts a section (a name
// holding a TAB fits no form); "key = value" stores "<section><TAB>key"; keys
// above the first section line belong to the empty section name. A value in
// double or single quotes is taken as it stands between them; an unquoted
// one loses its outer blanks and ends at the first ';' or '#'. Comment and
// blank lines are kept and attached to the next entry (what follows the last
// entry is the dictionary's tail). Each entry keeps the line it began on
// (dictionary_get_line). Lines that fit no form are dropped, each with one
// warning "<file>:<line>: ..." ("[str]" for a text); the line's text is not
// shown, as it may hold a password. A comment that ends in '\' takes the
// next line in, and so does a line whose next line is a setting of its own:
// each is read as written, with one warning, as it hides a line. Those
// lines, the continuations and "[]" headers are also kept in the
// dictionary's faults; a strict load (INIPARSER_STRICT) keeps
// them without the warning, for its caller to judge, and drops the settings
// under a header that names no section instead of letting them join the
// section above.
//
// Writer (the file layout): the settings of the empty section name first,
// then each section: its comment, or an empty line for every section but
// the first, "[name]", then its settings as their comment and "key=value";
// then the tail, or one empty line. A value that would not read back
// unchanged unquoted is written in quotes (iniparser_value_quote), and so is
// one that ends in ']' after a key that starts with '[' (the line would read
// as a section header). A key that starts with the UTF-8 byte-order mark is
// written after a blank: the reader drops a mark at the start of a text as
// the text's own, and trims the blank.
#pragma once

#include <cstdio>

#include "libconf/dictionary.h"
#include "libpal/basic/pl_types.h"

struct kpfile_t;
struct stat;
typedef struct str_buf_t str_buf_t;

// The reader's line buffer, terminating NUL included.
#define INIPARSER_LINE_SIZE 1024

// Loading. NULL when the file or text cannot be opened or read, a line is
// too long or memory runs out: never a part of the configuration, which a
// later save would write over the whole. A name matching "*.dat" (any case) is an encoded file: it
// is decoded by ini_dat_decode_hook, and gives NULL while no hook is installed.
[[nodiscard]] dictionary_t *iniparser_load(const char *path);
#define INIPARSER_STRICT 1u
// The same with flags (INIPARSER_STRICT); for a file that is not "*.dat",
// st (when not NULL) gets the fstat of the descriptor it was read through
// (all zero otherwise).
[[nodiscard]] dictionary_t *iniparser_load_flags(const char *path, u32 flags, struct stat *st);
// text must outlive the call only.
[[nodiscard]] dictionary_t *iniparser_load_string(const char *text);
// Reads the stream to its end; the caller closes it.
[[nodiscard]] dictionary_t *iniparser_load_all(struct kpfile_t *f);

// The decoder of "*.dat" configuration files: decodes len bytes in place;
// 0 on success. NULL (the start value): such files do not load.
typedef int (*ini_dat_decode_fn)(char *buf, u32 len);
extern ini_dat_decode_fn ini_dat_decode_hook;

// Writing. The text is new heap text (free with os_free) in the file layout,
// without a byte-order mark; NULL for a NULL dictionary or when memory runs
// out.
[[nodiscard]] char *iniparser_dump_ini_text(const dictionary_t *d);
// Writes that text to the stream. 0, or -1 when it could not be made or
// written.
[[nodiscard]] int iniparser_dump_ini(const dictionary_t *d, FILE *f);
// Appends section s in the file layout, as the i-th section (0: the first).
// For the empty name only its settings are written, without a header.
// 0, or -1 when b cannot grow.
[[nodiscard]] int iniparser_dumpsection_ini(const dictionary_t *d, const char *s, int i,
                                            str_buf_t *b);
// The same as the first section, straight to a stream.
void iniparser_dumpsection_file(const dictionary_t *d, const char *s, FILE *f);

// How the writer puts a value after "key=": 0 as it stands, '"' or '\''
// between those quotes, or -1 when neither form reads back as the same value
// (a value needing quotes that holds both quote characters, or one holding a
// line break). NULL and the empty value stand as they are.
int iniparser_value_quote(const char *val);

// Length of the line (without its line end) that the writer makes for the
// setting key=val, blank and quotes included; -1 when no form reads back as
// the same value.
[[nodiscard]] i64 iniparser_setting_len(const char *key, const char *val);

// Sections: the number of section entries (-1 for NULL), the n-th name in
// store order (NULL when there is none).
int iniparser_getnsec(const dictionary_t *d);
const char *iniparser_getsecname(const dictionary_t *d, int n);
// Settings of a section: their number (0 when its entry is missing), and
// pointers into the store to their key names, in store order, written to
// keys (sized by iniparser_getsecnkeys). Returns keys, or NULL.
int iniparser_getsecnkeys(const dictionary_t *d, const char *s);
const char **iniparser_getseckeys(const dictionary_t *d, const char *s, const char **keys);

// By full key ("<section><TAB><key>").
const char *iniparser_getstring(const dictionary_t *d, const char *key, const char *def);
int iniparser_find_entry(const dictionary_t *d, const char *key); // 1 present, 0 absent
[[nodiscard]] int iniparser_set(dictionary_t *d, const char *key,
                                const char *val); // no comment; 0 / -1
void iniparser_unset(dictionary_t *d, const char *key);
[[nodiscard]] int iniparser_delsection(dictionary_t *d, const char *s);
[[nodiscard]] int iniparser_renamesection(dictionary_t *d, const char *s, const char *t);
void iniparser_freedict(dictionary_t *d);

// Typed reads of a full key; `notfound` for an absent key or a NULL value.
long iniparser_getlongint(const dictionary_t *d, const char *key, long notfound); // strtol base 0
int iniparser_getint(const dictionary_t *d, const char *key, int notfound);
double iniparser_getdouble(const dictionary_t *d, const char *key, double notfound); // atof
// First letter y Y 1 t T: 1; n N 0 f F: 0; else notfound.
int iniparser_getboolean(const dictionary_t *d, const char *key, int notfound);

// Debug listing: "[%s]=[%s]\n" per entry, "[%s]=UNDEF\n" for a NULL value.
void iniparser_dump(const dictionary_t *d, FILE *f);

// The printer of the loaders' open failures; NULL restores the default,
// which prints to standard error.
typedef int (*iniparser_error_fn)(const char *fmt, ...);
void iniparser_set_error_callback(iniparser_error_fn fn);
