// Named attributes: appends, checks and schema parses.
#include "libpack/blobmsg.h"

#include <cstdio>
#include <cstring>

#include "liblog/log.h"

namespace
{

// Check class of each type.
const int type_class[BLOBMSG_TYPE_LAST + 1] = {
    BLOB_ATTR_BINARY, // unspecified
    BLOB_ATTR_UNSPEC, // array
    BLOB_ATTR_UNSPEC, // table
    BLOB_ATTR_BINARY, // binary
    BLOB_ATTR_STRING, // string
    BLOB_ATTR_INT64,  // int64
    BLOB_ATTR_INT32,  // int32
    BLOB_ATTR_INT16,  // int16
    BLOB_ATTR_INT8,   // int8
};

u8 *bytes(const blob_attr_t *attr)
{
    return const_cast<u8 *>(reinterpret_cast<const u8 *>(attr));
}

void set_raw_len(blob_attr_t *attr, u32 len)
{
    pl_put_be32(attr, (blob_id_len(attr) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

u32 pad4(u32 n)
{
    return (n + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
}

size_t name_len(const char *name)
{
    return name ? strlen(name) : 0;
}

// The attribute after the head's counted content: the pending string buffer.
blob_attr_t *pending(const blob_buf_t *buf)
{
    return blob_next(buf->head);
}

} // namespace

namespace
{

// The check of a named attribute whose raw length (at least 6), name length
// and type were read already.
bool check_named(const blob_attr_t *attr, u32 raw, u32 n, u32 type, bool name)
{
    if (name && n == 0)
        return false;
    // The name's NUL and its padding must lie inside the attribute before the
    // NUL is read: a data offset past the raw length would give a data
    // length that runs past the attribute.
    const u32 off = sizeof(blob_attr_t) + blobmsg_hdrlen(n);
    if (off > raw)
        return false;
    if (blobmsg_name(attr)[n] != '\0')
        return false;
    if (type > BLOBMSG_TYPE_LAST)
        return false;
    const u32 len = raw - off;
    switch (type_class[type]) {
    case BLOB_ATTR_STRING:
        return len >= 1 && bytes(attr)[raw - 1] == '\0';
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    default:
        return true; // none, nested, binary: any length
    }
}

// True when the row's name is exactly n bytes long; reads at most n + 1 of
// its bytes.
bool name_len_is(const char *name, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (name[i] == '\0')
            return false;
    return name[n] == '\0';
}

bool same_bytes(const char *a, const char *b, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace

bool blobmsg_check_attr(const blob_attr_t *attr, bool name)
{
    const u32 raw = blob_raw_len(attr);
    if (raw < sizeof(blob_attr_t))
        return false;
    const u32 type = blob_id(attr);
    if (!blob_is_extended(attr)) {
        // An unnamed attribute has no name to require; its data follows the
        // header word.
        if (name || type > BLOBMSG_TYPE_LAST)
            return false;
        return type_class[type] == BLOB_ATTR_UNSPEC ||
               blob_check_type(blob_data(attr), blob_len(attr), type_class[type]);
    }
    if (raw - sizeof(blob_attr_t) < 2)
        return false;
    return check_named(attr, raw, blobmsg_namelen(attr), type, name);
}

bool blobmsg_check_attr_len(const blob_attr_t *attr, bool name, u32 len)
{
    if (len < sizeof(blob_attr_t) || blob_raw_len(attr) > len)
        return false;
    return blobmsg_check_attr(attr, name);
}

bool blobmsg_check_array(const blob_attr_t *attr, int type)
{
    if (!attr)
        return false;
    const int t = blobmsg_type(attr);
    if (t != BLOBMSG_TYPE_ARRAY && t != BLOBMSG_TYPE_TABLE)
        return false;
    const bool name = t == BLOBMSG_TYPE_TABLE;
    blob_attr_t *cur;
    u32 rem;
    blobmsg_for_each_attr(cur, attr, rem)
    {
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
            return false;
        if (!blobmsg_check_attr(cur, name))
            return false;
    }
    return true;
}

int blobmsg_parse_opt(const blobmsg_policy_t *policy, int rows, blob_attr_t **tb, const void *data,
                      u32 len)
{
    if (rows <= 0)
        return 0;
    memset(tb, 0, sizeof(tb[0]) * static_cast<size_t>(rows));
    if (!data || len == 0)
        return 0;
    // Row name lengths, once per call rather than once per attribute and row
    // (a reply of a dozen attributes against a dozen rows).
    constexpr int k_len_rows = 32;
    u32 lens[k_len_rows];
    const int known = rows < k_len_rows ? rows : k_len_rows;
    for (int i = 0; i < known; i++)
        lens[i] = policy[i].name ? static_cast<u32>(strlen(policy[i].name)) : 0;
    // The walk by hand: the header word is read once per attribute.
    const u8 *p = static_cast<const u8 *>(data);
    u32 rem = len;
    while (rem >= sizeof(blob_attr_t)) {
        const u32 word = pl_get_be32(p);
        const u32 raw = word & BLOB_ATTR_LEN_MASK;
        const u32 pad = pad4(raw);
        if (pad < sizeof(blob_attr_t) || pad > rem)
            break;
        const auto *attr = reinterpret_cast<const blob_attr_t *>(p);
        p += pad;
        rem -= pad;
        if (!(word & BLOB_ATTR_EXTENDED))
            continue; // no name to match a row
        const u32 type = (word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
        // Without room for the name length the check fails for any row whose
        // type matches.
        const bool has_n = raw >= sizeof(blob_attr_t) + 2;
        const u32 n = has_n ? blobmsg_namelen(attr) : 0;
        int checked = -1; // the check's answer, once asked
        for (int i = 0; i < rows; i++) {
            const blobmsg_policy_t &row = policy[i];
            if (!row.name)
                continue;
            if (row.type != BLOBMSG_TYPE_UNSPEC && row.type != type)
                continue;
            if (!has_n)
                return -1;
            if (i < known ? lens[i] != n : !name_len_is(row.name, n))
                continue;
            if (checked < 0)
                checked = check_named(attr, raw, n, type, true);
            if (!checked)
                return -1;
            if (tb[i])
                continue;
            if (!same_bytes(blobmsg_name(attr), row.name, n))
                continue;
            tb[i] = const_cast<blob_attr_t *>(attr);
        }
    }
    return 0;
}

int blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                  u32 len)
{
    // A failed check ends the scan; the slots filled before it still count.
    (void)blobmsg_parse_opt(policy, n, tb, data, len);
    for (int i = 0; i < n; i++)
        if (!tb[i])
            return -1;
    return 0;
}

int blobmsg_parse_array(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                        u32 len)
{
    if (n <= 0)
        return 0;
    memset(tb, 0, sizeof(tb[0]) * static_cast<size_t>(n));
    if (!data)
        return 0;
    int i = 0;
    blob_attr_t *attr;
    u32 rem = len;
    blob_for_each_data(attr, data, rem)
    {
        if (i == n)
            break;
        if (policy[i].type != BLOBMSG_TYPE_UNSPEC && blob_id(attr) != policy[i].type)
            continue;
        if (!blobmsg_check_attr(attr, false))
            return -1;
        tb[i++] = attr;
    }
    return 0;
}

blob_attr_t *blobmsg_new(blob_buf_t *buf, int type, const char *name, u32 payload_len, void **data)
{
    const size_t n = name_len(name);
    if (n > 0xFFFF || payload_len > BLOB_ATTR_MAX_LEN)
        return nullptr;
    const u32 h = blobmsg_hdrlen(static_cast<u32>(n));
    blob_attr_t *attr = blob_new(buf, type, h + payload_len);
    if (!attr)
        return nullptr;
    pl_put_be32(attr, blob_id_len(attr) | BLOB_ATTR_EXTENDED);
    u8 *hdr = static_cast<u8 *>(blob_data(attr));
    pl_put_be16(hdr, static_cast<u16>(n));
    if (n > 0)
        memcpy(hdr + 2, name, n);
    memset(hdr + 2 + n, 0, h - 2 - n); // the NUL and the padding
    if (data)
        *data = hdr + h;
    return attr;
}

int blobmsg_add_field(blob_buf_t *buf, int type, const char *name, const void *data, u32 len)
{
    void *dst;
    if (!blobmsg_new(buf, type, name, len, &dst))
        return -1;
    if (len > 0)
        memcpy(dst, data, len);
    return 0;
}

int blobmsg_add_string(blob_buf_t *buf, const char *name, const char *string)
{
    if (!string)
        string = "";
    const size_t n = strlen(string);
    if (n >= BLOB_ATTR_MAX_LEN)
        return -1;
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, static_cast<u32>(n + 1));
}

int blobmsg_add_blob(blob_buf_t *buf, const char *name, const blob_attr_t *attr)
{
    return blobmsg_add_field(buf, blobmsg_type(attr), name, blobmsg_data(attr),
                             blobmsg_data_len(attr));
}

blob_attr_t *blobmsg_alloc_binary_buffer(blob_buf_t *buf, const char *name, u32 maxlen, void **data)
{
    return blobmsg_new(buf, BLOBMSG_TYPE_BINARY, name, maxlen, data);
}

void *blobmsg_alloc_binary_data(blob_buf_t *buf, const char *name, u32 maxlen)
{
    void *data = nullptr;
    if (!blobmsg_alloc_binary_buffer(buf, name, maxlen, &data))
        return nullptr;
    return data;
}

int blobmsg_set_binary_len(blob_buf_t *buf, blob_attr_t *attr, u32 len)
{
    const u32 cur = blobmsg_data_len(attr);
    if (len > cur)
        return -1;
    const u32 old_pad = blob_pad_len(attr);
    const u32 raw = blob_raw_len(attr) - (cur - len);
    set_raw_len(attr, raw);
    const u32 new_pad = blob_pad_len(attr);
    memset(bytes(attr) + raw, 0, new_pad - raw);
    set_raw_len(buf->head, blob_raw_len(buf->head) - (old_pad - new_pad));
    return 0;
}

char *blobmsg_alloc_string_buffer(blob_buf_t *buf, const char *name, u32 maxlen)
{
    void *data;
    blob_attr_t *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data);
    if (!attr)
        return nullptr;
    // Not counted until blobmsg_add_string_buffer gives it its length.
    set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
    return static_cast<char *>(data);
}

char *blobmsg_realloc_string_buffer(blob_buf_t *buf, u32 maxlen)
{
    blob_attr_t *attr = pending(buf);
    const u32 room = blobmsg_data_len(attr);
    if (maxlen <= room)
        return static_cast<char *>(blobmsg_data(attr));
    const u32 attr_off = static_cast<u32>(bytes(attr) - static_cast<u8 *>(buf->buf));
    const u32 off = blobmsg_data_offset(attr);
    const u64 end = static_cast<u64>(attr_off) + off + maxlen;
    const u64 padded = (end + BLOB_ATTR_ALIGN - 1) & ~static_cast<u64>(BLOB_ATTR_ALIGN - 1);
    if (padded > BLOB_ATTR_MAX_LEN)
        return nullptr;
    if (padded > buf->buflen && !blob_buf_grow(buf, static_cast<int>(padded - buf->buflen)))
        return nullptr;
    if (padded > buf->buflen)
        return nullptr;
    attr = pending(buf);
    set_raw_len(attr, off + maxlen);
    memset(bytes(attr) + off + maxlen, 0, static_cast<size_t>(padded - end));
    return static_cast<char *>(blobmsg_data(attr));
}

void blobmsg_add_string_buffer(blob_buf_t *buf)
{
    blob_attr_t *attr = pending(buf);
    u32 room = blobmsg_data_len(attr);
    if (room == 0) {
        if (!blobmsg_realloc_string_buffer(buf, 1))
            return;
        attr = pending(buf);
        room = 1;
        static_cast<char *>(blobmsg_data(attr))[0] = '\0';
    }
    char *text = static_cast<char *>(blobmsg_data(attr));
    u32 n = static_cast<u32>(strnlen(text, room));
    if (n == room)
        text[--n] = '\0'; // cut an unterminated text to its room
    const u32 raw = blobmsg_data_offset(attr) + n + 1;
    set_raw_len(attr, raw);
    memset(bytes(attr) + raw, 0, pad4(raw) - raw);
    set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
}

int blobmsg_vprintf(blob_buf_t *buf, const char *name, const char *format, va_list arg)
{
    va_list copy;
    va_copy(copy, arg);
    const int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (len < 0 || static_cast<u32>(len) >= BLOB_ATTR_MAX_LEN)
        return -1;
    char *sbuf = blobmsg_alloc_string_buffer(buf, name, static_cast<u32>(len) + 1);
    if (!sbuf)
        return -1;
    vsnprintf(sbuf, static_cast<size_t>(len) + 1, format, arg);
    blobmsg_add_string_buffer(buf);
    return 0;
}

int blobmsg_printf(blob_buf_t *buf, const char *name, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = blobmsg_vprintf(buf, name, format, ap);
    va_end(ap);
    return ret;
}

void *blobmsg_open_nested(blob_buf_t *buf, const char *name, bool array)
{
    if (!buf->head)
        return nullptr;
    const u32 head_off = static_cast<u32>(bytes(buf->head) - static_cast<u8 *>(buf->buf));
    blob_attr_t *attr =
        blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
    if (!attr)
        return nullptr;
    // The enclosing container counts the name when the nest closes.
    set_raw_len(buf->head,
                blob_pad_len(buf->head) - blobmsg_hdrlen(static_cast<u32>(name_len(name))));
    buf->head = attr;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(head_off) + BLOB_COOKIE);
}
