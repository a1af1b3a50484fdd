// The ini backend of the configuration store: an ini file (or text) held in
// a dictionary_t, saved back through a temporary file and a rename.
#pragma once

#include "libconf/conf.h"
#include "libconf/dictionary.h"

// The backend row, built once into static storage.
const conf_backend_ops_t *conf_backend_ini(void);

// Backend handle. Freed by ini_conf_close.
typedef struct ini_conf_t {
    char *path; // resolved absolute path; NULL for a configuration from text
    dictionary_t *dictionary;
    // Owner and mode bits of the file as read (mode 0: not read from a
    // plain file).
    u32 uid;
    u32 mode;
} ini_conf_t;

// 0 when the name matches "*.ini|*.kpi|*.inf|*.cfg|*.dat" ignoring case,
// else 1.
int ini_conf_probe(const char *name);
// NULL when the path does not name a readable regular file (with
// CONF_LOAD_CREATE in flags, a missing file is made empty first) or the file
// does not load. CONF_LOAD_STRICT: a strict load (INIPARSER_STRICT).
[[nodiscard]] ini_conf_t *ini_conf_open(const char *path, u32 flags);
[[nodiscard]] ini_conf_t *ini_conf_open_string(const char *text);
int ini_conf_close(ini_conf_t *h); // 0

// The stored value (NULL for a value set as NULL), or def. Valid until the
// key is changed or removed or the handle closed.
const char *ini_conf_get(ini_conf_t *h, const char *section, const char *key, const char *def);

// Stores a copy of value under section and key, creating the section when it
// is missing. Only what reads back after a save as the same section, key and
// value is accepted; otherwise -1 and an error line that names section and
// key (never the value):
//  - section: "" (the settings above the first section line), or a name
//    without CR, LF, TAB or ']' and without blanks (space, TAB to CR) at
//    either end;
//  - key: not empty, without CR, LF, TAB or '=', without blanks at either
//    end, not starting with '#', ';' or '[';
//  - value: NULL (saved and read back as the empty value) or a text without
//    CR or LF; a value that has blanks at either end, holds ';' or '#',
//    starts with a quote or ends with '\' is saved in quotes, so it must not
//    hold both '"' and '\'';
//  - the file lines: "[section]" and "key=value" (with its quotes) at most
//    INIPARSER_LINE_SIZE - 2 characters.
[[nodiscard]] int ini_conf_set(ini_conf_t *h, const char *section, const char *key,
                               const char *value);

// New vectors (own copies, empty and duplicate names skipped; free with
// str_vector_free) in store order; NULL for a NULL handle or no memory. The
// keys of a section without a section entry are none, but for the empty
// name: its keys are the settings above the first section line.
[[nodiscard]] struct str_vector_t *ini_conf_sections(ini_conf_t *h);
[[nodiscard]] struct str_vector_t *ini_conf_keys(ini_conf_t *h, const char *section);

// The file line of a setting, or of the section's own line when key is
// NULL; 0 when it was not read from a file line or is absent.
u32 ini_conf_line(ini_conf_t *h, const char *section, const char *key);
// When the file gave that setting (or section line) more than once, the
// line of the first time (ini_conf_line has the last); else 0.
u32 ini_conf_first_line(ini_conf_t *h, const char *section, const char *key);

// 0; -1 when the name holds a TAB; -2 when nothing matched.
[[nodiscard]] int ini_conf_del_section(ini_conf_t *h, const char *section);
[[nodiscard]] int ini_conf_del_key(ini_conf_t *h, const char *section,
                                   const char *key); // 0, -1 missing
// 0; -1 when old_name holds a TAB, new_name is not a section name
// ini_conf_set takes (or is empty), or exists already; -2 when nothing is
// named old_name.
[[nodiscard]] int ini_conf_rename_section(ini_conf_t *h, const char *old_name,
                                          const char *new_name);
// Not offered: logs "noimpl" (warn) and fails (-1), so that no caller takes
// the key for renamed.
[[nodiscard]] int ini_conf_rename_key(ini_conf_t *h, const char *section, const char *key,
                                      const char *new_key);

// The configuration in the file layout as new heap text (free with os_free),
// or NULL.
[[nodiscard]] char *ini_conf_dump(ini_conf_t *h);
// Writes the configuration back to its file: the byte-order mark and the
// file layout into a temporary file beside it (with the old file's owner and
// mode), synced, then renamed over it, and the folder synced. 0, or -1 (a
// handle without a path, or a failure; the old file is left as it was). A
// failed folder sync is logged at warn; the save still counts.
[[nodiscard]] int ini_conf_save(ini_conf_t *h);
