// Named attributes: the form of every field of a request or reply payload.
//
// After the header word (blob.h) comes the name: a big-endian u16 length N,
// N name bytes, a NUL and zero bytes up to a 4-byte boundary; the data starts
// at 4 + ((N + 6) & ~3). A message is one unnamed root (type table) whose
// data is the sequence of named attributes.
//
// Parsing looks attributes up against a schema (rows of blobmsg_policy_t)
// and fills one slot per row; the slots point into the parsed bytes. Every
// attribute a parse hands out has passed blobmsg_check_attr: its name and its
// data lie inside its raw length, and its data meets its type's rule.
#pragma once

#include <cstdarg>

#include "libpack/blob.h"

// Types of named attributes.
enum blobmsg_type_t {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,  // members have empty names
    BLOBMSG_TYPE_TABLE = 2,  // members have names
    BLOBMSG_TYPE_BINARY = 3, // any bytes
    BLOBMSG_TYPE_STRING = 4, // text with its NUL
    BLOBMSG_TYPE_INT64 = 5,  // big-endian
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8,
    BLOBMSG_TYPE_LAST = 8,
};

// One schema row; a row without a name is skipped, type 0 takes any type.
typedef struct blobmsg_policy_t {
    const char *name;
    u32 type;
} blobmsg_policy_t;

// Bytes between the header word and the data for a name of namelen bytes.
inline u32 blobmsg_hdrlen(u32 namelen)
{
    return (namelen + 6) & ~3u;
}
// REQUIRES (for the name accessors): a named attribute of at least 6 bytes.
inline u16 blobmsg_namelen(const blob_attr_t *attr)
{
    return pl_get_be16(blob_data(attr));
}
inline const char *blobmsg_name(const blob_attr_t *attr)
{
    return static_cast<const char *>(blob_data(attr)) + 2;
}
inline int blobmsg_type(const blob_attr_t *attr)
{
    return static_cast<int>(blob_id(attr));
}
// Offset of the data from the header word: 4, or past the name.
inline u32 blobmsg_data_offset(const blob_attr_t *attr)
{
    return sizeof(blob_attr_t) +
           (blob_is_extended(attr) ? blobmsg_hdrlen(blobmsg_namelen(attr)) : 0);
}
inline void *blobmsg_data(const blob_attr_t *attr)
{
    return const_cast<u8 *>(reinterpret_cast<const u8 *>(attr) + blobmsg_data_offset(attr));
}
// Raw length minus the data offset; 0 for an attribute too short for its name
// (a checked attribute never is).
inline u32 blobmsg_data_len(const blob_attr_t *attr)
{
    const u32 raw = blob_raw_len(attr), off = blobmsg_data_offset(attr);
    return raw > off ? raw - off : 0;
}
inline u32 blobmsg_len(const blob_attr_t *attr)
{
    return blobmsg_data_len(attr);
}

// Typed reads (big-endian). REQUIRES: a checked attribute of that type.
inline u8 blobmsg_get_u8(const blob_attr_t *attr)
{
    return *static_cast<const u8 *>(blobmsg_data(attr));
}
inline u16 blobmsg_get_u16(const blob_attr_t *attr)
{
    return pl_get_be16(blobmsg_data(attr));
}
inline u32 blobmsg_get_u32(const blob_attr_t *attr)
{
    return pl_get_be32(blobmsg_data(attr));
}
inline u64 blobmsg_get_u64(const blob_attr_t *attr)
{
    return pl_get_be64(blobmsg_data(attr));
}
inline i32 blobmsg_get_i32(const blob_attr_t *attr)
{
    return static_cast<i32>(blobmsg_get_u32(attr));
}
inline i64 blobmsg_get_i64(const blob_attr_t *attr)
{
    return static_cast<i64>(blobmsg_get_u64(attr));
}
inline const char *blobmsg_get_string(const blob_attr_t *attr)
{
    return attr ? static_cast<const char *>(blobmsg_data(attr)) : nullptr;
}

// 1 when the attribute is a well-formed named attribute: room for the name
// length, a name (required when `name` is set) whose NUL and padding lie
// inside the raw length, a type of at most 8 and data that meets the type's
// rule; 0 otherwise. REQUIRES: the raw length's bytes are readable.
bool blobmsg_check_attr(const blob_attr_t *attr, bool name);
// As blobmsg_check_attr, and the raw length is at most len (the bytes that
// are really there).
bool blobmsg_check_attr_len(const blob_attr_t *attr, bool name, u32 len);
// 1 when attr is an array or table whose members all have `type` (any for
// BLOBMSG_TYPE_UNSPEC) and pass the check, with names for a table.
bool blobmsg_check_array(const blob_attr_t *attr, int type);

// Fills tb[0..n) from the attributes of (data, len). Strict: 0 when every row
// found an attribute, else -1.
int blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                  u32 len);
// Rows without an attribute keep an empty slot: 0, or -1 when an attribute
// whose name and type match a row fails its check (the scan ends there).
int blobmsg_parse_opt(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                      u32 len);
// Positional: the next row takes the next attribute of its type; 0, or -1
// when a taken attribute fails its check.
int blobmsg_parse_array(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                        u32 len);

// Appends a named attribute with room for payload_len data bytes; *data (when
// asked) gets the data area. NULL when the storage cannot grow or the
// container would pass the largest raw length.
blob_attr_t *blobmsg_new(blob_buf_t *buf, int type, const char *name, u32 payload_len, void **data);
// Appends a named attribute with a copy of len bytes. 0 or -1. Integers go in
// big-endian; strings with their NUL.
int blobmsg_add_field(blob_buf_t *buf, int type, const char *name, const void *data, u32 len);

inline int blobmsg_add_u8(blob_buf_t *buf, const char *name, u8 val)
{
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}
inline int blobmsg_add_u16(blob_buf_t *buf, const char *name, u16 val)
{
    u8 b[2];
    pl_put_be16(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, b, sizeof(b));
}
inline int blobmsg_add_u32(blob_buf_t *buf, const char *name, u32 val)
{
    u8 b[4];
    pl_put_be32(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, b, sizeof(b));
}
inline int blobmsg_add_u64(blob_buf_t *buf, const char *name, u64 val)
{
    u8 b[8];
    pl_put_be64(b, val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, b, sizeof(b));
}
inline int blobmsg_add_i32(blob_buf_t *buf, const char *name, i32 val)
{
    return blobmsg_add_u32(buf, name, static_cast<u32>(val));
}
inline int blobmsg_add_i64(blob_buf_t *buf, const char *name, i64 val)
{
    return blobmsg_add_u64(buf, name, static_cast<u64>(val));
}
// A NULL string is added as the empty one.
int blobmsg_add_string(blob_buf_t *buf, const char *name, const char *string);
// A copy of attr's data, under a new name and attr's type.
int blobmsg_add_blob(blob_buf_t *buf, const char *name, const blob_attr_t *attr);

// A binary attribute with room for maxlen bytes that the caller fills
// afterwards (*data: its data area); then blobmsg_set_binary_len trims it.
blob_attr_t *blobmsg_alloc_binary_buffer(blob_buf_t *buf, const char *name, u32 maxlen,
                                         void **data);
void *blobmsg_alloc_binary_data(blob_buf_t *buf, const char *name, u32 maxlen);
// Gives the last appended attribute the data length len (not above the room
// reserved) and shrinks its container to match. 0, or -1 for a len above the
// room.
int blobmsg_set_binary_len(blob_buf_t *buf, blob_attr_t *attr, u32 len);

// A string of at most maxlen bytes reserved past the container's end, not
// yet counted; blobmsg_add_string_buffer completes it. NULL on failure.
char *blobmsg_alloc_string_buffer(blob_buf_t *buf, const char *name, u32 maxlen);
// Room for maxlen bytes in the pending string; its (maybe moved) data area.
char *blobmsg_realloc_string_buffer(blob_buf_t *buf, u32 maxlen);
// Counts the pending string: data length = its text length + 1.
void blobmsg_add_string_buffer(blob_buf_t *buf);

// A formatted string attribute. 0, or -1 when it cannot be added.
int blobmsg_vprintf(blob_buf_t *buf, const char *name, const char *format, va_list arg)
    PL_PRINTF(3, 0);
int blobmsg_printf(blob_buf_t *buf, const char *name, const char *format, ...) PL_PRINTF(3, 4);

// Opens an empty named array (array true) or table as the head; returns the
// cookie for blob_nest_end, or NULL when it cannot be appended.
void *blobmsg_open_nested(blob_buf_t *buf, const char *name, bool array);
inline void *blobmsg_open_array(blob_buf_t *buf, const char *name)
{
    return blobmsg_open_nested(buf, name, true);
}
inline void *blobmsg_open_table(blob_buf_t *buf, const char *name)
{
    return blobmsg_open_nested(buf, name, false);
}
inline void blobmsg_close_array(blob_buf_t *buf, void *cookie)
{
    blob_nest_end(buf, cookie);
}
inline void blobmsg_close_table(blob_buf_t *buf, void *cookie)
{
    blob_nest_end(buf, cookie);
}

// The root's data and its length: what a parse of the message takes.
inline void *blobmsg_buf_data(const blob_buf_t *buf)
{
    return blob_data(static_cast<const blob_attr_t *>(buf->buf));
}
inline u32 blobmsg_buf_len(const blob_buf_t *buf)
{
    return blob_len(static_cast<const blob_attr_t *>(buf->buf));
}

// Walks the members of a named container (rem: a u32).
#define blobmsg_for_each_attr(pos, attr, rem)                                                      \
    for (rem = (attr) ? blobmsg_data_len(attr) : 0,                                                \
        pos = (attr) ? static_cast<blob_attr_t *>(blobmsg_data(attr)) : nullptr;                   \
         rem >= sizeof(blob_attr_t) && blob_pad_len(pos) >= sizeof(blob_attr_t) &&                 \
         blob_pad_len(pos) <= rem;                                                                 \
         rem -= blob_pad_len(pos), pos = blob_next(pos))
