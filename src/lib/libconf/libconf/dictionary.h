// Hashed key store that holds one ini configuration in memory.
//
// A section is an entry whose key holds no TAB (its value is NULL); a setting
// is an entry whose key is "<section><TAB><key>". Names are stored and
// compared byte for byte (no case folding). Every entry keeps the comment
// text (blank and comment lines, each ending in "\n") that stood before it
// in the file; `tail` keeps what followed the last entry.
//
// Store order is slot order: a loaded file keeps its entries in file order,
// and listings and the writer walk the slots from 0 up.
//
// No locks: one thread at a time per dictionary.
#pragma once

#include <cstdio>

#include "libpal/basic/pl_types.h"

#define DICTIONARY_MIN_SIZE 128u
// The character that joins section and key in a full key.
#define DICTIONARY_SEP '\t'

typedef struct dictionary_t {
    i32 n;          // entries in use
    u32 size;       // slots; at least DICTIONARY_MIN_SIZE, doubles when full
    char **val;     // heap copy or NULL
    char **key;     // heap copy; NULL marks a free slot
    char **comment; // heap copy or NULL
    u32 *hash;      // dictionary_hash of key
    char *tail;     // heap copy or NULL
    u32 *line;      // file line the entry was read from; 0: set in memory
    // Private lookup index: open addressing over slot numbers (0 empty,
    // UINT32_MAX removed, else slot + 1). NULL when it could not be had:
    // lookups then walk the slots.
    u32 *index;
    u32 index_cap;  // a power of two, at least twice `size`
    u32 index_used; // marks in use, removed ones included
    // The reader's record of the names a file gave more than once: an entry
    // per such key whose line is that of its first (NULL: none).
    struct dictionary_t *repeats;
    // The reader's record of the lines it could not take, in file order
    // (NULL: none); freed with the dictionary.
    struct conf_line_fault_t *faults;
    u32 nfaults;
} dictionary_t;

// One-at-a-time hash of the key's bytes.
u32 dictionary_hash(const char *key);

// A dictionary of at least `size` (and at least DICTIONARY_MIN_SIZE) empty
// slots, or NULL when memory runs out.
[[nodiscard]] dictionary_t *dictionary_new(u32 size);
void dictionary_del(dictionary_t *d);

// The stored value (which may be NULL) of the key, or def when it is absent.
// The pointer stays valid until the entry is changed or removed.
const char *dictionary_get(const dictionary_t *d, const char *key, const char *def);
// Slot of the key, or -1. The _len form takes the first len bytes of key.
i32 dictionary_find(const dictionary_t *d, const char *key);
i32 dictionary_find_len(const dictionary_t *d, const char *key, u32 len);
// The comment stored before the entry, or NULL.
const char *dictionary_get_comment(const dictionary_t *d, const char *key);

// Stores copies of value (NULL allowed) and comment (NULL: none). A key
// already present gets the new value, keeps its first comment and loses its
// line. 0, or -1
// for a NULL dictionary or key or when memory runs out (nothing changed).
[[nodiscard]] int dictionary_set_with_comment(dictionary_t *d, const char *key, const char *val,
                                              const char *comment);
[[nodiscard]] int dictionary_set(dictionary_t *d, const char *key, const char *val);
// The file line of the key's entry: set by the reader, 0 for an entry set
// in memory or an absent key. dictionary_set_line: 0, or -1 when absent.
[[nodiscard]] int dictionary_set_line(dictionary_t *d, const char *key, u32 line);
u32 dictionary_get_line(const dictionary_t *d, const char *key);
// When the reader met the key more than once: the line of the first time
// (dictionary_get_line has the last, whose value is kept). 0 when it met it
// once, or the entry was set in memory.
u32 dictionary_get_first_line(const dictionary_t *d, const char *key);
// Replaces the tail with a copy of text (NULL clears it). 0 or -1.
[[nodiscard]] int dictionary_set_tail_comment(dictionary_t *d, const char *text);
// Removes the entry. 0, or -1 when it is absent.
[[nodiscard]] int dictionary_unset(dictionary_t *d, const char *key);

// Removes the section entry and every setting of the section. 0 when
// something was removed, else -2.
[[nodiscard]] int dictionary_secdel(dictionary_t *d, const char *s);
// Renames section s to t with all its settings, in place (slots, values and
// comments kept). -1 (logged) when t already exists, a new key would exceed
// 4095 bytes or memory runs out, with nothing changed; -2 when nothing is
// named s; 0.
[[nodiscard]] int dictionary_secrename(dictionary_t *d, const char *s, const char *t);

// Debug listing: "%20s\t[%s]\n" per entry ("UNDEF" for a NULL value), or
// "empty dictionary\n".
void dictionary_dump(const dictionary_t *d, FILE *out);
