// Attributes of a request or reply payload, and the buffer that builds them.
//
// An attribute is a big-endian header word (bit 31: named form, bits 30-24:
// type, bits 23-0: raw length including the word, padding excluded) and its
// data; attributes follow one another at their lengths rounded up to 4. A
// container (the root, a table, an array) holds a sequence of attributes as
// its data. The named form (blobmsg.h) puts a name between the word and the
// data.
//
// Readers never assume alignment: every multi-byte field is read through the
// byte-order codec, so a payload can be parsed wherever its bytes lie.
//
// A blob_buf_t belongs to one thread at a time. The attribute pointers it
// hands out point into its storage and are valid until the next append that
// grows it; the nesting cookies survive a move.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_types.h"

#define BLOB_ATTR_EXTENDED 0x80000000u // named form
#define BLOB_ATTR_ID_MASK  0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ALIGN    4
#define BLOB_ATTR_MAX_LEN  BLOB_ATTR_LEN_MASK // largest raw length, also of a whole payload
#define BLOB_COOKIE        0x01234567u

// Check classes: the rule an attribute's data must meet.
enum {
    BLOB_ATTR_UNSPEC = 0, // none
    BLOB_ATTR_NESTED = 1, // none
    BLOB_ATTR_BINARY = 2, // any length
    BLOB_ATTR_STRING = 3, // at least 1 byte, the last one NUL
    BLOB_ATTR_INT8 = 4,   // exactly 1 byte
    BLOB_ATTR_INT16 = 5,  // exactly 2 bytes
    BLOB_ATTR_INT32 = 6,  // exactly 4 bytes
    BLOB_ATTR_INT64 = 7,  // exactly 8 bytes
    BLOB_ATTR_LAST = 8,
};

// The header word of an attribute as it lies in a payload. Only its address
// matters: the data follows it.
typedef struct blob_attr_t {
    u32 id_len; // big-endian; read it with blob_id_len()
} blob_attr_t;

typedef struct blob_buf_t blob_buf_t;
// Grows the storage by at least `minlen` bytes; non-zero on success.
typedef int (*blob_grow_fn)(blob_buf_t *buf, int minlen);

struct blob_buf_t {
    blob_attr_t *head; // the current container: the root or the innermost open nest
    blob_grow_fn grow; // installed by blob_buf_init when empty
    u32 buflen;        // capacity of the storage in bytes
    void *buf;         // the storage; the root starts at its first byte
};

// A row of blob_parse: the check class (BLOB_ATTR_*), optional length bounds
// (0: none) and an optional extra check.
typedef struct blob_attr_info_t {
    u32 type;
    u32 minlen;
    u32 maxlen;
    bool (*validate)(const struct blob_attr_info_t *info, const blob_attr_t *attr);
} blob_attr_info_t;

inline u32 blob_id_len(const blob_attr_t *attr)
{
    return pl_get_be32(attr);
}
// The type.
inline u32 blob_id(const blob_attr_t *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}
inline bool blob_is_extended(const blob_attr_t *attr)
{
    return (blob_id_len(attr) & BLOB_ATTR_EXTENDED) != 0;
}
// Raw length: header word and data, padding excluded.
inline u32 blob_raw_len(const blob_attr_t *attr)
{
    return blob_id_len(attr) & BLOB_ATTR_LEN_MASK;
}
// Raw length rounded up to 4: where the next attribute starts.
inline u32 blob_pad_len(const blob_attr_t *attr)
{
    return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
}
// Data length of the unnamed form (0 for a raw length below 4).
inline u32 blob_len(const blob_attr_t *attr)
{
    const u32 raw = blob_raw_len(attr);
    return raw >= sizeof(blob_attr_t) ? raw - sizeof(blob_attr_t) : 0;
}
inline void *blob_data(const blob_attr_t *attr)
{
    return const_cast<u8 *>(reinterpret_cast<const u8 *>(attr) + sizeof(blob_attr_t));
}
inline blob_attr_t *blob_next(const blob_attr_t *attr)
{
    return reinterpret_cast<blob_attr_t *>(const_cast<u8 *>(reinterpret_cast<const u8 *>(attr)) +
                                           blob_pad_len(attr));
}

// Typed reads of the unnamed form's data (big-endian). REQUIRES: a checked
// attribute of that size.
inline u8 blob_get_u8(const blob_attr_t *attr)
{
    return *static_cast<const u8 *>(blob_data(attr));
}
inline u16 blob_get_u16(const blob_attr_t *attr)
{
    return pl_get_be16(blob_data(attr));
}
inline u32 blob_get_u32(const blob_attr_t *attr)
{
    return pl_get_be32(blob_data(attr));
}
inline u64 blob_get_u64(const blob_attr_t *attr)
{
    return pl_get_be64(blob_data(attr));
}
inline const char *blob_get_string(const blob_attr_t *attr)
{
    return static_cast<const char *>(blob_data(attr));
}

// Starts a message: an empty root of `type` at the start of the storage
// (kept from earlier messages). 0, or -1 when the storage cannot grow.
int blob_buf_init(blob_buf_t *buf, int type);
void blob_buf_free(blob_buf_t *buf);

// Grows the storage by at least `required` bytes through its grow callback
// (the head follows a move); false when it cannot grow.
bool blob_buf_grow(blob_buf_t *buf, int required);

// Appends an unnamed attribute with room for `payload` data bytes, counted in
// the current container. NULL (and nothing written) when the storage cannot
// grow or the container would pass the largest raw length.
blob_attr_t *blob_new(blob_buf_t *buf, int type, u32 payload);
// As blob_new with a copy of len bytes of data.
blob_attr_t *blob_put(blob_buf_t *buf, int type, const void *data, u32 len);
// Appends a ready-made attribute of len bytes (header included).
blob_attr_t *blob_put_raw(blob_buf_t *buf, const void *attr, u32 len);

inline blob_attr_t *blob_put_string(blob_buf_t *buf, int type, const char *str)
{
    u32 n = 0;
    while (str[n])
        n++;
    return blob_put(buf, type, str, n + 1);
}
inline blob_attr_t *blob_put_u8(blob_buf_t *buf, int type, u8 val)
{
    return blob_put(buf, type, &val, 1);
}
inline blob_attr_t *blob_put_u16(blob_buf_t *buf, int type, u16 val)
{
    u8 b[2];
    pl_put_be16(b, val);
    return blob_put(buf, type, b, sizeof(b));
}
inline blob_attr_t *blob_put_u32(blob_buf_t *buf, int type, u32 val)
{
    u8 b[4];
    pl_put_be32(b, val);
    return blob_put(buf, type, b, sizeof(b));
}
inline blob_attr_t *blob_put_u64(blob_buf_t *buf, int type, u64 val)
{
    u8 b[8];
    pl_put_be64(b, val);
    return blob_put(buf, type, b, sizeof(b));
}

// Opens an unnamed container of `type` as the head; returns the cookie that
// closes it (NULL when it cannot be appended).
void *blob_nest_start(blob_buf_t *buf, int type);
// Closes the container that the cookie names; its enclosing one is the head
// again.
void blob_nest_end(blob_buf_t *buf, void *cookie);

// True when the attribute's data meets the check class `type`.
bool blob_check_type(const void *ptr, u32 len, int type);

// Unnamed members of `attr` into data[type] (types at or above max are
// skipped), each checked against info[type] when info is given; a later
// member of a type replaces an earlier one. Returns the number of slots
// filled. The slots point into attr's bytes.
int blob_parse(const blob_attr_t *attr, blob_attr_t **data, const blob_attr_info_t *info, int max);

// 1 when both are NULL, or both present with equal padded lengths and bytes.
bool blob_attr_equal(const blob_attr_t *a1, const blob_attr_t *a2);
// A heap copy (os_malloc) over the padded length; NULL on failure.
blob_attr_t *blob_memdup(const blob_attr_t *attr);

// Walks the members of a container, or of (data, rem) with rem set first. The walk stops at a
// member whose padded length is below 4 or passes the remaining bytes.
#define blob_for_each_attr(pos, attr, rem)                                                         \
    for (rem = (attr) ? blob_len(attr) : 0,                                                        \
        pos = (attr) ? static_cast<blob_attr_t *>(blob_data(attr)) : nullptr;                      \
         rem >= sizeof(blob_attr_t) && blob_pad_len(pos) >= sizeof(blob_attr_t) &&                 \
         blob_pad_len(pos) <= rem;                                                                 \
         rem -= blob_pad_len(pos), pos = blob_next(pos))

#define blob_for_each_data(pos, data, rem)                                                         \
    for (pos = static_cast<blob_attr_t *>(const_cast<void *>(static_cast<const void *>(data)));    \
         rem >= sizeof(blob_attr_t) && blob_pad_len(pos) >= sizeof(blob_attr_t) &&                 \
         blob_pad_len(pos) <= rem;                                                                 \
         rem -= blob_pad_len(pos), pos = blob_next(pos))
