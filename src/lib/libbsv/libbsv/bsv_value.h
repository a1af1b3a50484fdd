// Binary log records: the record types, and the value descriptor that a
// record type's type string makes, with the field getters.
//
// A type string lists fields: "name-u8", "name-u16", "name-u32", "name-u64"
// or "a|b|c-str", separated by ','. Fixed-size fields lie one after another
// from offset 0; the string fields follow them, each NUL-terminated, so only
// the first string field has a fixed offset.
//
// Records may come from a peer: every getter stays inside the record length
// it is given. A field that lies beyond the end, or a text without its NUL
// inside the record, reads as 0 or NULL.
//
// A descriptor belongs to one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/pl_value.h"
#include "libpal/string/str_map.h"

// Record type ids: odd ids hold little-endian fields, even ids big-endian.
enum {
    BSV_TYPE_LOG_LE = 1,
    BSV_TYPE_LOG_BE = 2,
    BSV_TYPE_KLOG = 3, // kernel log record, little-endian
    BSV_TYPE_SESSION_LE = 5,
    BSV_TYPE_SESSION_BE = 6,
};

#define BSV_LOG_TYPE_STR                                                                           \
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_KLOG_TYPE_STR                                                                          \
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|"   \
    "msg-str"
#define BSV_SESSION_TYPE_STR                                                                       \
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|"    \
    "data-str"

// Field value types.
enum {
    VALUE_TYPE_U8 = 2,
    VALUE_TYPE_U16 = 6,
    VALUE_TYPE_U32 = 10,
    VALUE_TYPE_U64 = 14,
    VALUE_TYPE_STRING = 28,
};

#define BSV_FIELD_NAME_SIZE 32

typedef struct bsv_field_t {
    char name[BSV_FIELD_NAME_SIZE]; // at most 31 characters
    u32 type;                       // VALUE_TYPE_*
    i32 size;                       // bytes; -1 for strings
    i32 offset;                     // -1 for the string fields after the first
} bsv_field_t;

typedef struct bsv_value_t {
    const u8 *base;     // record of the last string lookup
    char *type_str;     // the type string it was made from
    i32 count_idx;      // number of fields
    i32 first_str;      // index of the first string field (count_idx when none)
    u32 swap;           // nonzero: the records' byte order is not the host's
    bsv_field_t *val;   // count_idx entries
    str_map_t *by_name; // field name -> index + 1, sorted
} bsv_value_t;

// A field read by bsv_value_get: a number as two 32-bit halves, or a text.
typedef struct bsv_val_t {
    u32 high;
    u32 low;
    const char *str; // string fields only
} bsv_val_t;

// A new descriptor, or NULL (logged) for a malformed string or no memory.
// `big_endian`: the records hold big-endian numbers.
[[nodiscard]] bsv_value_t *bsv_value_init(const char *type_str, int big_endian);
// The descriptor of a record type id (1, 2, 3, 5, 6); NULL for another id.
[[nodiscard]] bsv_value_t *bsv_type_open_value(int type_id);
// 1 when the type holds big-endian numbers (2, 6), 0 for 1, 3, 5; 0 after a
// logged line for an unknown id.
int bsv_type_get_os_endian(int type_id);
void bsv_value_exit(bsv_value_t *ctx);

int bsv_value_get_count(const bsv_value_t *ctx);
const bsv_field_t *bsv_value_get_name(const bsv_value_t *ctx, int idx);

// Reads field idx of the record (len bytes) into out: 0, or -1 with out
// zeroed for a bad index (checking assertion) or a field outside the record.
int bsv_value_get(bsv_value_t *ctx, const void *rec, u32 len, int idx, bsv_val_t *out);
// Typed reads: 0 (NULL) for a bad index, a field of the other kind
// (checking assertions) or a field outside the record.
u8 bsv_value_get_u8(bsv_value_t *ctx, const void *rec, u32 len, int idx);
u16 bsv_value_get_u16(bsv_value_t *ctx, const void *rec, u32 len, int idx);
u32 bsv_value_get_u32(bsv_value_t *ctx, const void *rec, u32 len, int idx);
u64 bsv_value_get_u64(bsv_value_t *ctx, const void *rec, u32 len, int idx);
const char *bsv_value_get_str(bsv_value_t *ctx, const void *rec, u32 len, int idx);
// Offset of a string field inside the record, -1 when an earlier text has no
// NUL inside the record or the field starts beyond its end. The last string
// field may hold bytes that are not a text (a session header's data).
i32 bsv_value_str_offset(bsv_value_t *ctx, const void *rec, u32 len, int idx);

// Fills out with the named field's value type and value (a number in its own
// width, or the text pointer): 0, or -1 for an unknown name or a field
// outside the record. The variable source of record filters.
int bsv_value_get_by_name(bsv_value_t *ctx, const void *rec, u32 len, const char *name,
                          value2_t *out);
