// Thread and process ids, bit logarithms, {id, name} tables.
#pragma once

#include "libpal/basic/pl_types.h"

u32 os_gettid(void);
u32 os_getpid(void);

u32 pl_log2(u32 v);     // floor(log2(v)); 0 for 0 and 1
u32 pl_log2_u64(u64 v); // floor(log2(v)); 0 for 0 and 1

typedef struct id_name_t {
    i32 id;
    const char *name;
} id_name_t;

// Unknown ids give "unkown(%d)" in a per-thread buffer.
const char *id_name_find(i32 id, const id_name_t *table, u32 rows);
const char *id_name_find_sorted(i32 id, const id_name_t *table, u32 rows);
void id_name_table_sort(id_name_t *table, u32 rows);
[[nodiscard]] int id_name_set(i32 id, id_name_t *table, u32 rows, const char *name);
[[nodiscard]] i32 id_name_to_id(const char *name, const id_name_t *table, u32 rows);
[[nodiscard]] i32 id_name_ptr_to_id(const char *name, const id_name_t *table, u32 rows);
