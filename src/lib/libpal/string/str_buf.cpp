#include "libpal/string/str_buf.h"

#include <cstring>
#include <strings.h>

#include "libpal/basic/pl_alloc.h"

str_buf_t *str_buf_new(void)
{
    auto *b = static_cast<str_buf_t *>(os_malloc0(sizeof(str_buf_t)));
    if (b == NULL)
        return NULL;
    b->data = static_cast<char *>(os_malloc0(STR_BUF_INIT_CAPACITY));
    if (b->data == NULL) {
        os_free(b);
        return NULL;
    }
    b->capacity = STR_BUF_INIT_CAPACITY;
    return b;
}

void str_buf_destroy(str_buf_t *b)
{
    if (b == NULL)
        return;
    os_free(b->data);
    os_free(b);
}

void str_buf_destroy_wipe(str_buf_t *b)
{
    if (b == NULL)
        return;
    // explicit_bzero: a plain memset before free may be optimised away.
    explicit_bzero(b->data, b->len);
    str_buf_destroy(b);
}

char *str_buf_free(str_buf_t *b)
{
    if (b == NULL)
        return NULL;
    char *text = b->data;
    if (b->len == 0) {
        os_free(text);
        text = NULL;
    }
    os_free(b);
    return text;
}

char *str_buf_free_str(str_buf_t *b)
{
    char *text = str_buf_free(b);
    return text != NULL ? text : os_strdup_empty();
}

void str_buf_reset(str_buf_t *b)
{
    b->len = 0;
    b->data[0] = '\0';
    b->data[1] = '\0';
}

char *str_buf_cstr(const str_buf_t *b)
{
    return b->len == 0 ? NULL : b->data;
}

int str_buf_append(str_buf_t *b, const void *bytes, u32 n)
{
    if (n == 0)
        return 0;
    // 64-bit sums: len + 1 + n cannot wrap, and the capacity stops at a cap
    // instead of doubling past 32 bits.
    const u64 need = u64(b->len) + 1 + n;
    if (need > b->capacity) {
        if (need >= STR_BUF_MAX_CAPACITY)
            return -1;
        u64 cap = b->capacity;
        while (cap <= need)
            cap = cap <= 65535 ? cap * 4 : cap * 2;
        if (cap > STR_BUF_MAX_CAPACITY)
            cap = STR_BUF_MAX_CAPACITY;
        auto *grown = static_cast<char *>(os_realloc(b->data, u32(cap)));
        if (grown == NULL)
            return -1;
        memset(grown + b->capacity, 0, size_t(cap - b->capacity));
        b->data = grown;
        b->capacity = u32(cap);
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int str_buf_append_cstr(str_buf_t *b, const char *text)
{
    if (text == NULL)
        return -1;
    size_t n = strlen(text);
    if (n >= STR_BUF_MAX_CAPACITY)
        return -1;
    return str_buf_append(b, text, u32(n));
}

int str_buf_append_char(str_buf_t *b, char c)
{
    return str_buf_append(b, &c, 1);
}

int str_buf_append_char_once(str_buf_t *b, char c)
{
    if (b->len > 0 && b->data[b->len - 1] == c)
        return 0;
    return str_buf_append(b, &c, 1);
}

int str_buf_vprintf(str_buf_t *b, const char *fmt, va_list va)
{
    char *text = NULL;
    int r = os_vasprintf(&text, fmt, va);
    if (r < 1) {
        os_free(text);
        return r;
    }
    int rc = str_buf_append(b, text, u32(r));
    os_free(text);
    return rc == 0 ? r : -1;
}

int str_buf_printf(str_buf_t *b, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = str_buf_vprintf(b, fmt, va);
    va_end(va);
    return r;
}

void str_buf_chop(str_buf_t *b)
{
    str_buf_chop_n(b, 1);
}

void str_buf_chop_n(str_buf_t *b, u32 n)
{
    if (n > b->len)
        n = b->len;
    b->len -= n;
    memset(b->data + b->len, 0, n);
}

void str_tail_buf_init(str_tail_buf_t *t, char *storage, u32 size)
{
    t->data = storage;
    t->size = size;
    t->len = 0;
    if (size > 0)
        storage[0] = '\0';
}

int str_tail_buf_add(str_tail_buf_t *t, const char *text)
{
    const size_t n = strlen(text);
    if (t->size == 0)
        return -1;
    if (u64(t->len) + n + 1 <= t->size) {
        memcpy(t->data + t->len, text, n + 1);
        t->len += u32(n);
        return 0;
    }
    // Drop the fewest whole leading lines whose length adds up to >= n; since
    // len < size, the text then fits.
    u32 drop = 0;
    while (drop < n) {
        const char *nl = static_cast<const char *>(memchr(t->data + drop, '\n', t->len - drop));
        if (nl == NULL)
            return -1;
        drop = u32(nl - t->data) + 1;
    }
    t->len -= drop;
    memmove(t->data, t->data + drop, t->len);
    memcpy(t->data + t->len, text, n + 1);
    t->len += u32(n);
    return 0;
}
