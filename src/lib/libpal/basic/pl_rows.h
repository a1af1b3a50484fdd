// Constant tables of numbered operations: each row a record whose `code`
// names it, grouped in slices that several modules contribute. The server's
// ioctl namespace and the block layer's control codes look their rows up
// here, so "which codes does X answer" is always data.
//
//   const my_row_t k_rows[] = {{5, "sync", ...}, {9, "truncate", ...}};
//   const pl_rows_t<my_row_t> k_slice = PL_ROWS(k_rows);
//   const my_row_t *r = pl_rows_find(k_slice, code);
#pragma once

#include "libpal/basic/pl_types.h"

template <class Row> struct pl_rows_t {
    const Row *rows;
    u32 n;
};

#define PL_ROWS(arr)                                                                               \
    {                                                                                              \
        (arr), (u32)(sizeof(arr) / sizeof((arr)[0]))                                               \
    }

// The first row of code that keep(row) accepts, or NULL. A slice is any
// record with `rows` and `n`.
template <class Slice, class Keep>
auto pl_rows_find(const Slice &s, u32 code, Keep keep) -> decltype(&s.rows[0])
{
    for (u32 i = 0; i < s.n; i++)
        if ((u32)s.rows[i].code == code && keep(s.rows[i]))
            return &s.rows[i];
    return nullptr;
}

template <class Slice> auto pl_rows_find(const Slice &s, u32 code) -> decltype(&s.rows[0])
{
    return pl_rows_find(s, code, [](const auto &) { return true; });
}

// The same over n slices in order: the first slice that has the row wins.
template <class Slice, class Keep>
auto pl_rows_find(const Slice *const *slices, u32 n, u32 code, Keep keep)
    -> decltype(&slices[0]->rows[0])
{
    for (u32 i = 0; i < n; i++)
        if (auto *r = pl_rows_find(*slices[i], code, keep))
            return r;
    return nullptr;
}
