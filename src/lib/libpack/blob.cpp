// The message buffer and the unnamed attributes.
#include "libpack/blob.h"

#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "liblog/log.h"

namespace
{

u8 *storage(const blob_buf_t *buf)
{
    return static_cast<u8 *>(buf->buf);
}

u32 offset_of(const blob_buf_t *buf, const void *p)
{
    return static_cast<u32>(static_cast<const u8 *>(p) - storage(buf));
}

blob_attr_t *attr_at(const blob_buf_t *buf, u32 off)
{
    return reinterpret_cast<blob_attr_t *>(storage(buf) + off);
}

void set_id_len(blob_attr_t *attr, u32 v)
{
    pl_put_be32(attr, v);
}

void set_raw_len(blob_attr_t *attr, u32 len)
{
    set_id_len(attr, (blob_id_len(attr) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

// Whole 256-byte steps, more than asked; the new bytes are zero. The storage
// never needs more than one payload's worth, so a request beyond that fails.
int default_grow(blob_buf_t *buf, int minlen)
{
    if (minlen <= 0)
        return 1;
    const u64 delta = (static_cast<u64>(minlen) / 256 + 1) * 256;
    const u64 want = buf->buflen + delta;
    if (want > 2ull * (BLOB_ATTR_MAX_LEN + 1))
        return 0;
    void *p = os_realloc(buf->buf, static_cast<u32>(want));
    if (!p)
        return 0;
    memset(static_cast<u8 *>(p) + buf->buflen, 0, static_cast<size_t>(delta));
    buf->buf = p;
    buf->buflen = static_cast<u32>(want);
    return 1;
}

// Writes an attribute header for `payload` data bytes at offset `off` of the
// storage, growing it first; its padding is zeroed. Nothing is written when
// the attribute would end past the largest raw length (every container lies
// inside the root at offset 0, so this bounds them all) or the storage cannot
// grow. The head is re-based after a move.
blob_attr_t *add_at(blob_buf_t *buf, u32 off, int id, u32 payload)
{
    const u64 end = static_cast<u64>(off) + sizeof(blob_attr_t) + payload;
    const u64 padded = (end + BLOB_ATTR_ALIGN - 1) & ~static_cast<u64>(BLOB_ATTR_ALIGN - 1);
    if (padded > BLOB_ATTR_MAX_LEN) {
        LOGD("attribute of %u bytes at %u passes the largest payload\n", payload, off);
        return nullptr;
    }
    if (padded > buf->buflen) {
        const bool had_head = buf->head != nullptr;
        const u32 head_off = had_head ? offset_of(buf, buf->head) : 0;
        if (!buf->grow || !buf->grow(buf, static_cast<int>(padded - buf->buflen)) ||
            padded > buf->buflen)
            return nullptr;
        if (had_head)
            buf->head = attr_at(buf, head_off);
    }
    blob_attr_t *attr = attr_at(buf, off);
    set_id_len(attr, ((static_cast<u32>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                         static_cast<u32>(end - off));
    memset(storage(buf) + end, 0, static_cast<size_t>(padded - end));
    return attr;
}

// Counts a just-written attribute in the head.
void insert(blob_buf_t *buf, const blob_attr_t *attr)
{
    set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
}

} // namespace

bool blob_buf_grow(blob_buf_t *buf, int required)
{
    if (!buf->grow)
        return false;
    const bool had_head = buf->head != nullptr;
    const u32 head_off = had_head ? offset_of(buf, buf->head) : 0;
    if (!buf->grow(buf, required))
        return false;
    if (had_head)
        buf->head = attr_at(buf, head_off);
    return true;
}

int blob_buf_init(blob_buf_t *buf, int type)
{
    if (!buf->grow)
        buf->grow = default_grow;
    buf->head = nullptr;
    blob_attr_t *root = add_at(buf, 0, type, 0);
    if (!root)
        return -1;
    buf->head = root;
    return 0;
}

void blob_buf_free(blob_buf_t *buf)
{
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr_t *blob_new(blob_buf_t *buf, int type, u32 payload)
{
    if (!buf->head)
        return nullptr;
    const u32 off = offset_of(buf, buf->head) + blob_pad_len(buf->head);
    blob_attr_t *attr = add_at(buf, off, type, payload);
    if (attr)
        insert(buf, attr);
    return attr;
}

blob_attr_t *blob_put(blob_buf_t *buf, int type, const void *data, u32 len)
{
    blob_attr_t *attr = blob_new(buf, type, len);
    if (attr && len > 0)
        memcpy(blob_data(attr), data, len);
    return attr;
}

blob_attr_t *blob_put_raw(blob_buf_t *buf, const void *ptr, u32 len)
{
    if (!ptr || len < sizeof(blob_attr_t))
        return nullptr;
    // The copy's own header decides how the container counts it.
    if (blob_raw_len(static_cast<const blob_attr_t *>(ptr)) != len)
        return nullptr;
    blob_attr_t *attr = blob_new(buf, 0, len - sizeof(blob_attr_t));
    if (!attr)
        return nullptr;
    // The padding that blob_new zeroed stays; the header and data come whole.
    memcpy(attr, ptr, len);
    return attr;
}

void *blob_nest_start(blob_buf_t *buf, int type)
{
    if (!buf->head)
        return nullptr;
    const uintptr_t cookie = offset_of(buf, buf->head) + BLOB_COOKIE;
    blob_attr_t *attr = blob_new(buf, type, 0);
    if (!attr)
        return nullptr;
    buf->head = attr;
    return reinterpret_cast<void *>(cookie);
}

void blob_nest_end(blob_buf_t *buf, void *cookie)
{
    const uintptr_t c = reinterpret_cast<uintptr_t>(cookie);
    if (!buf->head || c < BLOB_COOKIE)
        return;
    const uintptr_t off = c - BLOB_COOKIE;
    if (off >= offset_of(buf, buf->head))
        return; // not a container enclosing the head
    blob_attr_t *attr = attr_at(buf, static_cast<u32>(off));
    set_raw_len(attr, blob_pad_len(attr) + blob_len(buf->head));
    buf->head = attr;
}

bool blob_check_type(const void *ptr, u32 len, int type)
{
    static const u32 min_len[BLOB_ATTR_LAST] = {0, 0, 0, 1, 1, 2, 4, 8};
    if (type < 0 || type >= BLOB_ATTR_LAST)
        return false;
    if (type >= BLOB_ATTR_INT8)
        return len == min_len[type];
    if (len < min_len[type])
        return false;
    if (type == BLOB_ATTR_STRING && static_cast<const char *>(ptr)[len - 1] != '\0')
        return false;
    return true;
}

int blob_parse(const blob_attr_t *attr, blob_attr_t **data, const blob_attr_info_t *info, int max)
{
    if (max <= 0)
        return 0;
    memset(data, 0, sizeof(data[0]) * static_cast<size_t>(max));
    if (!attr)
        return 0;
    int found = 0;
    blob_attr_t *pos;
    u32 rem;
    blob_for_each_attr(pos, attr, rem)
    {
        const u32 id = blob_id(pos);
        if (id >= static_cast<u32>(max))
            continue;
        if (info) {
            const blob_attr_info_t &row = info[id];
            const u32 len = blob_len(pos);
            if (row.type != BLOB_ATTR_UNSPEC &&
                !blob_check_type(blob_data(pos), len, static_cast<int>(row.type)))
                continue;
            if (row.minlen && len < row.minlen)
                continue;
            if (row.maxlen && len > row.maxlen)
                continue;
            if (row.validate && !row.validate(&row, pos))
                continue;
        }
        if (!data[id])
            found++;
        data[id] = pos;
    }
    return found;
}

bool blob_attr_equal(const blob_attr_t *a1, const blob_attr_t *a2)
{
    if (!a1 && !a2)
        return true;
    if (!a1 || !a2)
        return false;
    if (blob_pad_len(a1) != blob_pad_len(a2))
        return false;
    return memcmp(a1, a2, blob_pad_len(a1)) == 0;
}

blob_attr_t *blob_memdup(const blob_attr_t *attr)
{
    if (!attr)
        return nullptr;
    return static_cast<blob_attr_t *>(os_memdup(attr, blob_pad_len(attr)));
}
