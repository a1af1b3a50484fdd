#include "libpal/string/str_stream.h"

#include <climits>
#include <cstring>
#include <utility>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_edit.h"

int str_buf_replace(str_buf_t *b, const char *from, const char *to)
{
    if (!b || !from || from[0] == '\0' || !to)
        return -1;
    if (b->len == 0)
        return 0;
    char *text = str_replace_dup(b->data, from, to);
    if (!text)
        return -1;
    const size_t n = strlen(text);
    int rc = 0;
    if (n < b->capacity) {
        // Keeps the buffer's rule that the bytes behind the text are zero.
        memcpy(b->data, text, n);
        if (n < b->len)
            memset(b->data + n, 0, b->len - n);
        b->data[n] = '\0';
        b->len = u32(n);
    } else {
        str_buf_t *nb = str_buf_new();
        if (!nb || str_buf_append(nb, text, u32(n)) != 0) {
            rc = -1;
        } else {
            std::swap(b->data, nb->data);
            std::swap(b->len, nb->len);
            std::swap(b->capacity, nb->capacity);
        }
        str_buf_destroy(nb);
    }
    os_free(text);
    return rc;
}

mem_rstream_t *mem_rstream_new(const void *bytes, u32 n)
{
    if (!bytes && n > 0)
        return nullptr;
    auto *s = static_cast<mem_rstream_t *>(os_malloc0(sizeof(mem_rstream_t)));
    if (!s)
        return nullptr;
    if (n > 0) {
        s->data = static_cast<u8 *>(os_memdup(bytes, n));
        if (!s->data) {
            os_free(s);
            return nullptr;
        }
    }
    s->size = n;
    return s;
}

u32 mem_rstream_read(mem_rstream_t *s, void *out, u32 n)
{
    if (!s || !out || s->pos >= s->size)
        return 0;
    u32 k = s->size - s->pos;
    if (n < k)
        k = n;
    memcpy(out, s->data + s->pos, k);
    s->pos += k;
    return k;
}

int mem_rstream_take(mem_rstream_t *s, mem_buf_t *mb)
{
    os_free(s->data);
    s->data = mb->data;
    s->size = mb->data ? mb->len : 0;
    s->pos = 0;
    mb->data = nullptr;
    mb->len = 0;
    mb->capacity = 0;
    return 0;
}

void mem_rstream_free(mem_rstream_t *s)
{
    if (!s)
        return;
    os_free(s->data);
    os_free(s);
}

mem_buf_t *mem_wstream_new(void)
{
    return mem_buf_new(4096);
}

int mem_wstream_write(mem_buf_t *s, const void *bytes, u32 n)
{
    if (!s || n > u32(INT_MAX) || mem_buf_add(s, bytes, n) != 0)
        return -1;
    return int(n);
}

int mem_wstream_detach(mem_buf_t *s, u8 **bytes)
{
    if (s->len > 0) {
        *bytes = s->data;
    } else {
        *bytes = nullptr;
        os_free(s->data);
    }
    s->data = nullptr;
    s->len = 0;
    s->capacity = 0;
    return 0;
}

void mem_wstream_clear(mem_buf_t *s)
{
    mem_buf_reset(s);
}

void mem_wstream_free(mem_buf_t *s)
{
    mem_buf_free(s);
}
