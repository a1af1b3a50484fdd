#include "libpal/utils/pl_array.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/pl_sort.h"

namespace
{

// Indices are reported as int, and capacity + 1 must fit a u32.
constexpr u32 kMaxCount = 0x7FFFFFFEu;

// Bytes of `count` elements of width w, or 0 when that does not fit the allocator.
u32 bytes_of(u64 count, u64 w)
{
    u32 bytes;
    return pl_mul_overflow(count, w, &bytes) ? 0 : bytes;
}

// data holds capacity + 1 elements of width w; on success it holds twice the
// capacity + 1 with the new part zeroed. A capacity of 0 grows to 8.
bool raw_grow(void **data, u32 *capacity, u32 w)
{
    u32 cap = *capacity;
    u32 new_cap = cap == 0 ? 8 : (cap > kMaxCount / 2 ? 0 : cap * 2);
    u32 bytes = new_cap ? bytes_of(u64(new_cap) + 1, w) : 0;
    if (bytes == 0) {
        LOGE("array too large: capacity=%u elem_size=%u\n", cap, w);
        return false;
    }
    char *p = static_cast<char *>(os_realloc(*data, bytes));
    if (!p)
        return false;
    u32 old_bytes = (cap + 1) * w;
    memset(p + old_bytes, 0, bytes - old_bytes);
    *data = p;
    *capacity = new_cap;
    return true;
}

int raw_del_range(void *data, u32 *count, u32 index, u32 n, u32 w)
{
    if (*count == 0)
        return 0;
    if (index >= *count)
        return -1;
    u32 avail = *count - index;
    if (n > avail)
        n = avail;
    char *p = static_cast<char *>(data);
    memmove(p + size_t(index) * w, p + (size_t(index) + n) * w, size_t(avail - n) * w);
    memset(p + size_t(*count - n) * w, 0, size_t(n) * w);
    *count -= n;
    return 0;
}

int raw_del_at(void *data, u32 *count, u32 index, u32 w)
{
    if (*count == 0)
        return 0;
    if (index == PL_ARRAY_LAST)
        index = *count - 1;
    return raw_del_range(data, count, index, 1, w);
}

template <typename T> struct Traits;
template <> struct Traits<u8> {
    static constexpr pl_cmp_fn asc = cmp_u8p, desc = cmp_u8p_desc, key = cmp2_u8p;
};
template <> struct Traits<u16> {
    static constexpr pl_cmp_fn asc = cmp_u16p, desc = cmp_u16p_desc, key = cmp2_u16p;
};
template <> struct Traits<i32> {
    static constexpr pl_cmp_fn asc = cmp_i32p, desc = cmp_i32p_desc, key = cmp2_i32p;
};
template <> struct Traits<u32> {
    static constexpr pl_cmp_fn asc = cmp_u32p, desc = cmp_u32p_desc, key = cmp2_u32p;
};
template <> struct Traits<u64> {
    static constexpr pl_cmp_fn asc = cmp_u64p, desc = cmp_u64p_desc, key = cmp2_u64p;
};
// Pointers compare as whole addresses.
template <> struct Traits<void *> {
    static constexpr pl_cmp_fn asc = cmp_ptrp, desc = cmp_ptrp_desc, key = cmp2_ptrp;
};

// The key in the argument word, as the key comparators read it.
template <typename T> const void *key_word(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return v;
    else if constexpr (std::is_signed_v<T>)
        return reinterpret_cast<const void *>(uintptr_t(static_cast<std::make_unsigned_t<T>>(v)));
    else
        return reinterpret_cast<const void *>(uintptr_t(v));
}

template <typename T> struct Ops {
    typedef typed_array_t<T> arr_t;
    static constexpr u32 W = sizeof(T);

    static arr_t *make(u32 capacity)
    {
        if (capacity == 0)
            capacity = 8;
        if (capacity > kMaxCount)
            return nullptr;
        u32 bytes = bytes_of(u64(capacity) + 1, W);
        if (bytes == 0)
            return nullptr;
        auto *arr = static_cast<arr_t *>(os_malloc0(sizeof(arr_t)));
        if (!arr)
            return nullptr;
        arr->data = static_cast<T *>(os_malloc0(bytes));
        if (!arr->data) {
            os_free(arr);
            return nullptr;
        }
        arr->capacity = capacity;
        return arr;
    }
    static int push(arr_t *arr, T v)
    {
        if (arr->count >= arr->capacity) {
            void *data = arr->data;
            if (!raw_grow(&data, &arr->capacity, W))
                return -1;
            arr->data = static_cast<T *>(data);
        }
        arr->data[arr->count++] = v;
        return 0;
    }
    static int find(const arr_t *arr, T v)
    {
        for (u32 i = 0; i < arr->count; i++)
            if (arr->data[i] == v)
                return static_cast<int>(i);
        return -1;
    }
    static u32 count(const arr_t *arr, T v)
    {
        return static_cast<u32>(std::count(arr->data, arr->data + arr->count, v));
    }
    static int remove(arr_t *arr, T v)
    {
        int i = find(arr, v);
        if (i >= 0)
            raw_del_at(arr->data, &arr->count, static_cast<u32>(i), W);
        return i;
    }
    static void destroy(arr_t *arr)
    {
        if (!arr)
            return;
        os_free(arr->data);
        os_free(arr);
    }
    static void clear(arr_t *arr)
    {
        memset(static_cast<void *>(arr->data), 0, size_t(arr->count) * W);
        arr->count = 0;
    }
    static void sort(arr_t *arr, int descending)
    {
        pl_qsort(arr->data, arr->count, W, descending ? Traits<T>::desc : Traits<T>::asc);
    }
    static int sort_order(const arr_t *arr)
    {
        return pl_sort_order(arr->data, arr->count, W, Traits<T>::asc);
    }
    static void reverse(arr_t *arr) { std::reverse(arr->data, arr->data + arr->count); }
    static void unique(arr_t *arr)
    {
        if (arr->count < 2)
            return;
        u32 pos = 0;
        for (u32 i = 1; i < arr->count; i++)
            if (arr->data[i] != arr->data[pos])
                arr->data[++pos] = arr->data[i];
        u32 kept = pos + 1;
        memset(static_cast<void *>(arr->data + kept), 0, size_t(arr->count - kept) * W);
        arr->count = kept;
    }
    static int bsearch(const arr_t *arr, T v)
    {
        return static_cast<int>(pl_bsearch(key_word(v), arr->data, arr->count, W, Traits<T>::key));
    }
    static int get(const arr_t *arr, u32 index, T *out)
    {
        if (index >= arr->count)
            return -1;
        *out = arr->data[index];
        return 0;
    }
};

} // namespace

#define PL_TYPED_ARRAY_DEF(name, T)                                                                \
    name##_t *name##_new(u32 capacity)                                                             \
    {                                                                                              \
        return Ops<T>::make(capacity);                                                             \
    }                                                                                              \
    int name##_push(name##_t *arr, T v)                                                            \
    {                                                                                              \
        return Ops<T>::push(arr, v);                                                               \
    }                                                                                              \
    int name##_del_at(name##_t *arr, u32 index)                                                    \
    {                                                                                              \
        return raw_del_at(arr->data, &arr->count, index, sizeof(T));                               \
    }                                                                                              \
    int name##_del_range(name##_t *arr, u32 index, u32 n)                                          \
    {                                                                                              \
        return raw_del_range(arr->data, &arr->count, index, n, sizeof(T));                         \
    }                                                                                              \
    int name##_remove(name##_t *arr, T v)                                                          \
    {                                                                                              \
        return Ops<T>::remove(arr, v);                                                             \
    }                                                                                              \
    int name##_find(const name##_t *arr, T v)                                                      \
    {                                                                                              \
        return Ops<T>::find(arr, v);                                                               \
    }                                                                                              \
    u32 name##_count(const name##_t *arr, T v)                                                     \
    {                                                                                              \
        return Ops<T>::count(arr, v);                                                              \
    }                                                                                              \
    void name##_free(name##_t *arr)                                                                \
    {                                                                                              \
        Ops<T>::destroy(arr);                                                                      \
    }                                                                                              \
    void name##_clear(name##_t *arr)                                                               \
    {                                                                                              \
        Ops<T>::clear(arr);                                                                        \
    }                                                                                              \
    void name##_sort(name##_t *arr, int descending)                                                \
    {                                                                                              \
        Ops<T>::sort(arr, descending);                                                             \
    }                                                                                              \
    int name##_sort_order(const name##_t *arr)                                                     \
    {                                                                                              \
        return Ops<T>::sort_order(arr);                                                            \
    }                                                                                              \
    void name##_reverse(name##_t *arr)                                                             \
    {                                                                                              \
        Ops<T>::reverse(arr);                                                                      \
    }                                                                                              \
    void name##_unique(name##_t *arr)                                                              \
    {                                                                                              \
        Ops<T>::unique(arr);                                                                       \
    }                                                                                              \
    int name##_bsearch(const name##_t *arr, T v)                                                   \
    {                                                                                              \
        return Ops<T>::bsearch(arr, v);                                                            \
    }                                                                                              \
    int name##_get(const name##_t *arr, u32 index, T *out)                                         \
    {                                                                                              \
        return Ops<T>::get(arr, index, out);                                                       \
    }

PL_TYPED_ARRAY_DEF(u8_array, u8)
PL_TYPED_ARRAY_DEF(u16_array, u16)
PL_TYPED_ARRAY_DEF(i32_array, i32)
PL_TYPED_ARRAY_DEF(u32_array, u32)
PL_TYPED_ARRAY_DEF(u64_array, u64)
PL_TYPED_ARRAY_DEF(ptr_array, void *)

void ptr_array_sort_cmp(ptr_array_t *arr, pl_cmp_fn cmp)
{
    pl_qsort(arr->data, arr->count, sizeof(void *), cmp);
}

int pl_array_grow(void **items, u32 *capacity, u32 item_size)
{
    u64 cap = *capacity;
    u64 new_cap = cap == 0 ? 16 : (cap <= 65535 ? cap * 4 : cap * 2);
    u32 bytes = new_cap <= UINT32_MAX ? bytes_of(new_cap, item_size) : 0;
    if (bytes == 0) {
        LOGE("array too large: capacity=%llu item_size=%u\n", static_cast<unsigned long long>(cap),
             item_size);
        return -1;
    }
    void *p = os_realloc(*items, bytes);
    if (!p)
        return -1;
    *items = p;
    *capacity = static_cast<u32>(new_cap);
    return 0;
}

// ---- element arrays ----

elem_array_t *elem_array_new(u32 capacity, u32 elem_size)
{
    chk_assert_null(elem_size != 0);
    // Doubling cannot raise a capacity of 0.
    if (capacity == 0)
        capacity = 8;
    u32 bytes = capacity <= kMaxCount ? bytes_of(u64(capacity) + 1, elem_size) : 0;
    if (bytes == 0) {
        LOGE("array too large: capacity=%u elem_size=%u\n", capacity, elem_size);
        return nullptr;
    }
    auto *arr = static_cast<elem_array_t *>(os_malloc0(sizeof(elem_array_t)));
    if (!arr)
        return nullptr;
    arr->data = os_malloc0(bytes);
    if (!arr->data) {
        os_free(arr);
        return nullptr;
    }
    arr->capacity = capacity;
    arr->elem_size = elem_size;
    return arr;
}

void elem_array_free(elem_array_t *arr)
{
    if (!arr)
        return;
    os_free(arr->data);
    os_free(arr);
}

static char *elem_at(const elem_array_t *arr, u32 i)
{
    return static_cast<char *>(arr->data) + size_t(i) * arr->elem_size;
}

void *elem_array_push_slot(elem_array_t *arr)
{
    if (arr->count >= arr->capacity && !raw_grow(&arr->data, &arr->capacity, arr->elem_size))
        return nullptr;
    return elem_at(arr, arr->count++); // already zero
}

void *elem_array_push(elem_array_t *arr, const void *elem)
{
    void *slot = elem_array_push_slot(arr);
    if (slot)
        memcpy(slot, elem, arr->elem_size);
    return slot;
}

int elem_array_add(elem_array_t *arr, const void *elem)
{
    return elem_array_push(arr, elem) ? 0 : -1;
}

int elem_array_del_at(elem_array_t *arr, u32 index)
{
    return raw_del_at(arr->data, &arr->count, index, arr->elem_size);
}

int elem_array_del_range(elem_array_t *arr, u32 index, u32 n)
{
    return raw_del_range(arr->data, &arr->count, index, n, arr->elem_size);
}

int elem_array_find(const elem_array_t *arr, const void *elem)
{
    for (u32 i = 0; i < arr->count; i++)
        if (memcmp(elem_at(arr, i), elem, arr->elem_size) == 0)
            return static_cast<int>(i);
    return -1;
}

int elem_array_remove(elem_array_t *arr, const void *elem)
{
    int i = elem_array_find(arr, elem);
    if (i >= 0)
        raw_del_at(arr->data, &arr->count, static_cast<u32>(i), arr->elem_size);
    return i;
}

void *elem_array_get(const elem_array_t *arr, u32 index)
{
    return index < arr->count ? elem_at(arr, index) : nullptr;
}

u32 elem_array_count(const elem_array_t *arr, const void *elem)
{
    u32 n = 0;
    for (u32 i = 0; i < arr->count; i++)
        if (memcmp(elem_at(arr, i), elem, arr->elem_size) == 0)
            n++;
    return n;
}

void elem_array_clear(elem_array_t *arr)
{
    memset(arr->data, 0, size_t(arr->count) * arr->elem_size);
    arr->count = 0;
}

void elem_array_sort(elem_array_t *arr, pl_cmp_fn cmp)
{
    pl_qsort(arr->data, arr->count, arr->elem_size, cmp);
}

void elem_array_reverse(elem_array_t *arr)
{
    // Exchanging byte by byte needs no spare element.
    if (arr->count < 2)
        return;
    for (u32 i = 0, j = arr->count - 1; i < j; i++, j--) {
        char *a = elem_at(arr, i), *b = elem_at(arr, j);
        for (u32 k = 0; k < arr->elem_size; k++)
            std::swap(a[k], b[k]);
    }
}

int elem_array_bsearch(const elem_array_t *arr, const void *key, pl_cmp_fn cmp)
{
    return static_cast<int>(pl_bsearch(key, arr->data, arr->count, arr->elem_size, cmp));
}

// ---- string-pointer arrays ----

char **strv_new(u32 n, u32 item_size)
{
    u32 bytes = n < kMaxCount ? bytes_of(u64(n) + 1, sizeof(char *)) : 0;
    if (bytes == 0)
        return nullptr;
    char **arr = static_cast<char **>(os_malloc0(bytes));
    if (!arr || item_size == 0)
        return arr;
    for (u32 i = 0; i < n; i++) {
        arr[i] = static_cast<char *>(os_malloc0(item_size));
        if (!arr[i]) {
            strv_free(arr);
            return nullptr;
        }
    }
    return arr;
}

void strv_free(char **arr)
{
    if (!arr)
        return;
    for (char **p = arr; *p; p++)
        os_free(*p);
    os_free(arr);
}

int strv_count(char *const *arr)
{
    if (!arr)
        return -1;
    int n = 0;
    while (arr[n])
        n++;
    return n;
}

char **strv_dup(char *const *arr)
{
    int n = strv_count(arr);
    if (n < 0)
        return nullptr;
    char **out = strv_new(static_cast<u32>(n), 0);
    if (!out)
        return nullptr;
    for (int i = 0; i < n; i++) {
        out[i] = os_strdup(arr[i]);
        if (!out[i]) {
            strv_free(out);
            return nullptr;
        }
    }
    return out;
}

char **strv_split(const char *text, const char *seps)
{
    if (!text || !seps)
        return nullptr;
    u32 fields = 1;
    for (const char *p = text; *p; p++)
        if (strchr(seps, *p))
            fields++;
    char **out = strv_new(fields, 0);
    if (!out)
        return nullptr;
    const char *start = text;
    for (u32 i = 0; i < fields; i++) {
        size_t len = strcspn(start, seps);
        char *item = static_cast<char *>(os_malloc(static_cast<u32>(len + 1)));
        if (!item) {
            strv_free(out);
            return nullptr;
        }
        memcpy(item, start, len);
        item[len] = '\0';
        out[i] = item;
        start += len + 1;
    }
    return out;
}

int strv_find_n(char *const *arr, u32 n, const char *s)
{
    if (!arr || !s)
        return -1;
    for (u32 i = 0; i < n && i < kMaxCount && arr[i]; i++)
        if (strcmp(arr[i], s) == 0)
            return static_cast<int>(i);
    return -1;
}

int strv_find(char *const *arr, const char *s)
{
    return strv_find_n(arr, kMaxCount, s);
}

// Score of item against path: the '/' of path matched, plus 1 when the item
// ends where a path component ends. 0 when item is not such a prefix: an item
// that merely shares leading characters must not win.
static u32 prefix_score(const char *item, const char *path)
{
    u32 slashes = 0;
    size_t i = 0;
    for (; item[i] && path[i]; i++) {
        if (item[i] != path[i])
            return 0;
        if (path[i] == '/')
            slashes++;
    }
    if (item[i])
        return 0; // item longer than path
    if (path[i] == '\0' || path[i] == '/')
        return slashes + 1;
    return (i > 0 && item[i - 1] == '/') ? slashes : 0;
}

const char *strv_best_prefix(char *const *arr, u32 n, const char *path, u32 *score)
{
    const char *best = nullptr;
    u32 best_score = 1;
    if (arr && path) {
        for (u32 i = 0; i < n && arr[i]; i++) {
            u32 s = prefix_score(arr[i], path);
            if (s > best_score) {
                best_score = s;
                best = arr[i];
            }
        }
    }
    if (score)
        *score = best_score;
    return best;
}
