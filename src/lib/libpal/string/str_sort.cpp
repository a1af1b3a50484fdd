#include "libpal/string/str_sort.h"

#include <cstring>

#include "libpal/utils/pl_cmp.h"
#include "libpal/utils/pl_sort.h"

namespace
{

// Key text against a pointer to a record pointer whose record starts with a
// text pointer.
int cmp_key_recp(const void *key, const void *elem)
{
    const char *const *rec = *static_cast<const char *const *const *>(elem);
    return strcmp(static_cast<const char *>(key), *rec);
}

int to_index(i64 r)
{
    return r < 0 ? -1 : int(r);
}

} // namespace

void str_sort_chars(char *bytes, u32 n)
{
    if (bytes && n > 1)
        pl_qsort(bytes, n, 1, cmp_u8p);
}

void str_sort_ptrs(char **array, u32 n)
{
    if (array && n > 1)
        pl_qsort(array, n, sizeof(char *), cmp_strp);
}

void str_sort_pptrs(void **array, u32 n)
{
    if (array && n > 1)
        pl_qsort(array, n, sizeof(void *), cmp_recp);
}

void u32_sort(u32 *array, u32 n)
{
    if (array && n > 1)
        pl_qsort(array, n, sizeof(u32), cmp_u32p);
}

int str_bsearch(const char *key, char *const *array, u32 n)
{
    if (!key || !array)
        return -1;
    return to_index(pl_bsearch(key, array, n, sizeof(char *), cmp2_strp));
}

int str_bsearch_pp(const char *key, void *const *array, u32 n)
{
    if (!key || !array)
        return -1;
    return to_index(pl_bsearch(key, array, n, sizeof(void *), cmp_key_recp));
}
