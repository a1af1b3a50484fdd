// Configuration store: one handle type (conf_t) over a backend row. The only
// backend is the ini backend (ini_conf.h), so every configuration is an ini
// file or text with sections and keys. Adds typed getters with defaults,
// addressing by "section<TAB>key" or "section:key" paths, lists kept as
// digit-named keys (read in the order of their numbers), a merge of two
// files and one-shot file readers.
//
// No locks: a conf_t belongs to one thread at a time. The backend registry
// is filled once, by the first open or text open of any thread; opens may
// come from several threads at once, the first included.
//
// Results: functions that report failure only through their result are
// [[nodiscard]]; -1 is a failure, -2 (deletes and renames) "nothing of that
// name".
#pragma once

#include "libpal/basic/pl_types.h"

struct str_vector_t;
struct str_map_t;

#define CONF_TYPE_INI    0u
#define CONF_BACKEND_MAX 4
#define CONF_LIST_MAX    65536
// Default that the typed getters pass to the backend to tell a missing key.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

// Backend row. Every operation but the first four takes the backend handle.
typedef struct conf_backend_ops_t {
    u32 type;
    int (*probe)(const char *name); // 0: this backend takes the name
    void *(*open)(const char *path, u32 flags); // CONF_LOAD_*
    void *(*open_string)(const char *text);
    int (*close)(void *h);
    const char *(*get)(void *h, const char *section, const char *key, const char *def);
    int (*set)(void *h, const char *section, const char *key, const char *value);
    struct str_vector_t *(*sections)(void *h);
    struct str_vector_t *(*keys)(void *h, const char *section);
    int (*del_section)(void *h, const char *section);
    int (*del_key)(void *h, const char *section, const char *key);
    int (*rename_section)(void *h, const char *section, const char *new_name);
    int (*rename_key)(void *h, const char *section, const char *key, const char *new_key);
    char *(*dump)(void *h);
    int (*save)(void *h);
    // File line of a setting (of the section line when key is NULL); 0 when
    // unknown. May be NULL.
    u32 (*line)(void *h, const char *section, const char *key);
} conf_backend_ops_t;

typedef struct conf_t {
    void *handle;
    const conf_backend_ops_t *ops;
} conf_t;

// Whether path can be opened as a configuration file (its content is not
// judged): 0, or -1 with a short cause in why ("No such file or directory",
// "a folder, not a file", "not an ini file name", ...).
int conf_file_check(const char *path, char *why, u32 size);

// Flags of conf_load_imp. A missing file is made empty first (create). A
// strict load logs nothing of the lines it cannot take, which the caller
// reports (conf_get_line_faults) and refuses; and it drops the settings
// under a section header that names no section, rather than let them join
// the section above.
#define CONF_LOAD_CREATE 1u
#define CONF_LOAD_STRICT 2u
[[nodiscard]] conf_t *conf_load_imp(const char *name, u32 flags);
[[nodiscard]] conf_t *conf_load(const char *name);
[[nodiscard]] conf_t *conf_load_create(const char *name);
[[nodiscard]] conf_t *conf_load_strict(const char *name);

// A line a load could not take (its kind, CONF_FAULT_*).
#define CONF_FAULT_SYNTAX      1u // not a [section], a key = value line or a comment
#define CONF_FAULT_NO_SECTION  2u // "[]": a section header that names no section
#define CONF_FAULT_SECTION_TAB 3u // a section name that holds a TAB
// A line that ends in '\' is continued by the next one. Two continuations
// are kept (the file format allows them) but are faults, as they hide a line
// from the reader: on a comment, which takes the next line in; and on any
// other line whose next line is itself a "key = value" setting, which
// becomes part of the value. `line` is the line that ends in the '\'.
#define CONF_FAULT_COMMENT_CONTINUED 4u
#define CONF_FAULT_VALUE_CONTINUED   5u
typedef struct conf_line_fault_t {
    u32 line;
    u32 kind;
    char *section; // the section of a line that is no header ("" above every section)
    // The name characters (letters, digits, '_', '-', '.') the line begins
    // with. It may be any text of the line, a password too: show it only
    // when it is a known key.
    char *word;
    // For a continuation: the name characters the line it takes in begins
    // with ("" when none, or at the end of the file), shown by the same rule.
    char *joined;
} conf_line_fault_t;
// The lines the load could not take, in file order: their number, with *out
// pointing at them until the configuration is closed (NULL when none).
u32 conf_get_line_faults(conf_t *conf, const conf_line_fault_t **out);
// The owner and mode bits of the file the configuration was read from, as
// the descriptor it was read through had them: 0, or -1 for a configuration
// that was not read from a plain file (a text).
int conf_file_owner_mode(conf_t *conf, u32 *uid, u32 *mode);
[[nodiscard]] conf_t *conf_open_string(const char *text, u32 type);
int conf_close(conf_t *conf);

const char *conf_get(conf_t *conf, const char *section, const char *key, const char *def);
[[nodiscard]] int conf_set(conf_t *conf, const char *section, const char *key, const char *value);
[[nodiscard]] struct str_vector_t *conf_get_sections(conf_t *conf);
[[nodiscard]] struct str_vector_t *conf_get_keys(conf_t *conf, const char *section);
[[nodiscard]] int conf_del_section(conf_t *conf, const char *section);
[[nodiscard]] int conf_del_key(conf_t *conf, const char *section, const char *key);
[[nodiscard]] int conf_rename_section(conf_t *conf, const char *section, const char *new_name);
[[nodiscard]] int conf_rename_key(conf_t *conf, const char *section, const char *key,
                                  const char *new_key);
[[nodiscard]] char *conf_dump_text(conf_t *conf);
// The line of the file the setting was read from (key NULL: the section's
// own line), for messages that send a user to it; 0 when not known.
u32 conf_get_line(conf_t *conf, const char *section, const char *key);
// When the file gave the setting (key NULL: the section's line) more than
// once, the line of the first time: conf_get_line and the value are the
// last one's. 0 when it gave it once, or for a setting made in memory.
u32 conf_get_first_line(conf_t *conf, const char *section, const char *key);
[[nodiscard]] int conf_save(conf_t *conf);

// A save writes a copy beside the file and renames it over the file; a
// watcher that must know the copy (a server whose files are secrets) hears
// of each step: CONF_SAVE_BEGIN before the copy is made (tmp NULL, fd -1),
// CONF_SAVE_MADE once it is made and still empty (tmp its name, fd open on
// it), CONF_SAVE_END once it is gone, renamed or removed (tmp its name, or
// NULL when none was made; fd -1). path is the file saved. The copy's name
// is path, "_" and more.
enum { CONF_SAVE_BEGIN = 0, CONF_SAVE_MADE = 1, CONF_SAVE_END = 2 };
typedef void (*conf_save_watch_t)(int step, const char *path, const char *tmp, int fd);
// The process's one watcher (NULL: none), in place of the one before.
void conf_set_save_watch(conf_save_watch_t watch);

const char *conf_get_path(conf_t *conf, const char *path, const char *def);
[[nodiscard]] int conf_set_path(conf_t *conf, const char *path, const char *value);
i32 conf_get_int(conf_t *conf, const char *section, const char *key, i32 def);
i32 conf_get_path_int(conf_t *conf, const char *path, i32 def);
[[nodiscard]] int conf_set_int(conf_t *conf, const char *section, const char *key, i32 value);
[[nodiscard]] int conf_set_path_int(conf_t *conf, const char *path, i32 value);
u32 conf_get_size(conf_t *conf, const char *section, const char *key, u32 def);
u32 conf_get_path_size(conf_t *conf, const char *path, u32 def);
int conf_get_boolean(const char *value, u32 *found, int def);
int conf_get_bool(conf_t *conf, const char *section, const char *key, u32 *found, int def);
// The same for callers that need not know whether the key was there.
int conf_get_bool(conf_t *conf, const char *section, const char *key, int def);
int conf_get_path_bool(conf_t *conf, const char *path, u32 *found, int def);
int conf_has_section(conf_t *conf, const char *section);
int conf_has_key(conf_t *conf, const char *section, const char *key);
[[nodiscard]] struct str_vector_t *conf_get_sections_match(conf_t *conf, const char *patterns);
[[nodiscard]] struct str_map_t *conf_get_section_map(conf_t *conf, const char *section);
// Lists. The empty section name (the settings above the first section line)
// has no section entry to list keys by, so it holds no list: reading it gives
// NULL and writing it -1, as for a list that cannot be read.
[[nodiscard]] struct str_vector_t *conf_get_list_string(conf_t *conf, const char *section);
// Every item in key-number order, empty and repeated ones included, for
// lists whose positions carry meaning.
[[nodiscard]] struct str_vector_t *conf_get_list_items(conf_t *conf, const char *section);
[[nodiscard]] int conf_set_list_string(conf_t *conf, const char *section, const char *const *items);
[[nodiscard]] int conf_list_add(conf_t *conf, const char *section, const char *item);
[[nodiscard]] int conf_list_del(conf_t *conf, const char *section, const char *item);
[[nodiscard]] int conf_del_list_keys(conf_t *conf, const char *section);
[[nodiscard]] int conf_dump(conf_t *conf);
char *conf_file_get_path_str(const char *file, const char *path, const char *def, char *buf,
                             u32 size);
i32 conf_file_get_path_int(const char *file, const char *path, i32 def);
[[nodiscard]] int conf_merge_file(const char *target, const char *source);
// For files that hold secrets: creates path 0600 when missing and takes group
// and other rights away from an existing one (a save copies the mode of the
// file it replaces). 0, or -1 when path is not a regular file or stays open to
// others.
[[nodiscard]] int conf_file_owner_only(const char *path);
