// Thread and process ids, bit logarithms and {id, name} tables.
#include "libpal/basic/pl_sys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

u32 os_gettid(void)
{
    return static_cast<u32>(gettid());
}

u32 os_getpid(void)
{
    return static_cast<u32>(getpid());
}

u32 pl_log2(u32 v)
{
    return v <= 1 ? 0 : 31u - static_cast<u32>(__builtin_clz(v));
}

u32 pl_log2_u64(u64 v)
{
    return v <= 1 ? 0 : 63u - static_cast<u32>(__builtin_clzll(v));
}

namespace
{

// Each thread has its own text, so that concurrent lookups of unknown ids do
// not overwrite one another's answer.
const char *unknown_name(i32 id)
{
    thread_local char buf[32];
    std::snprintf(buf, sizeof(buf), "unkown(%d)", id);
    return buf;
}

const id_name_t *direct_row(i32 id, const id_name_t *table, u32 rows)
{
    if (table == nullptr || id < 0 || static_cast<u32>(id) >= rows)
        return nullptr;
    return table[id].id == id ? &table[id] : nullptr;
}

const id_name_t *linear_row(i32 id, const id_name_t *table, u32 rows)
{
    if (table == nullptr)
        return nullptr;
    for (u32 i = 0; i < rows; ++i) {
        if (table[i].id == id)
            return &table[i];
    }
    return nullptr;
}

} // namespace

const char *id_name_find(i32 id, const id_name_t *table, u32 rows)
{
    const id_name_t *row = direct_row(id, table, rows);
    if (row == nullptr)
        row = linear_row(id, table, rows);
    return row != nullptr ? row->name : unknown_name(id);
}

const char *id_name_find_sorted(i32 id, const id_name_t *table, u32 rows)
{
    const id_name_t *row = direct_row(id, table, rows);
    if (row == nullptr && table != nullptr) {
        const id_name_t *end = table + rows;
        const id_name_t *it = std::lower_bound(
            table, end, id, [](const id_name_t &r, i32 key) { return r.id < key; });
        if (it != end && it->id == id)
            row = it;
    }
    return row != nullptr ? row->name : unknown_name(id);
}

void id_name_table_sort(id_name_t *table, u32 rows)
{
    if (table == nullptr)
        return;
    std::stable_sort(table, table + rows,
                     [](const id_name_t &a, const id_name_t &b) { return a.id < b.id; });
}

int id_name_set(i32 id, id_name_t *table, u32 rows, const char *name)
{
    const id_name_t *row = direct_row(id, table, rows);
    if (row == nullptr)
        row = linear_row(id, table, rows);
    if (row == nullptr)
        return -1;
    table[row - table].name = name;
    return 0;
}

i32 id_name_to_id(const char *name, const id_name_t *table, u32 rows)
{
    if (name == nullptr || table == nullptr)
        return -1;
    for (u32 i = 0; i < rows; ++i) {
        if (table[i].name != nullptr && std::strcmp(table[i].name, name) == 0)
            return table[i].id;
    }
    return -1;
}

i32 id_name_ptr_to_id(const char *name, const id_name_t *table, u32 rows)
{
    if (table == nullptr)
        return -1;
    for (u32 i = 0; i < rows; ++i) {
        if (table[i].name == name)
            return table[i].id;
    }
    return -1;
}
