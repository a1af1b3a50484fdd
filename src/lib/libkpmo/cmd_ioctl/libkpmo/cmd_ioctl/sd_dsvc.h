// ioctl2 data services on a handle the session holds: hashing with the
// thirteen forms of the hashing engine (resumable from a state text), byte
// counts, pattern writes and batched reads and writes. The engines read
// through the handle on the session thread; their pools only compute.
#pragma once

#include "libpal/basic/pl_types.h"

#include "libkpmo/server/sd_ns.h"

typedef struct dvar_mgr_t dvar_mgr_t;
typedef struct dvar_t dvar_t;

extern const sd_ns_slice_t sd_dsvc_ns;

// What one request may make the server hold, checked before anything is
// allocated: the engines say what a context allocates (blocks times record
// and descriptor sizes, not only the bytes of a range). Zero fields of a set
// keep their value.
typedef struct sd_dsvc_limits_t {
    u32 max_block;   // block of hashing, counting and pattern writes
    u32 max_range;   // one range of hashing or counting (its queue)
    u64 queue_total; // memory of every session's contexts together
    u64 max_mem;     // memory of one hashing or counting context
    // One user's share of queue_total, and the part of it only users with
    // the shell right may take. A user without that right gets at most half
    // of what lies outside the reserve.
    u64 user_total;
    u64 admin_reserve;
} sd_dsvc_limits_t;

// A range of max_range (64 MiB) fits with its read buffer and all six
// per-block digests down to blocks of 1 KiB.
#define SD_DSVC_MAX_MEM_DEF       (96ull << 20)
#define SD_DSVC_QUEUE_TOTAL_DEF   (1ull << 30)
#define SD_DSVC_USER_TOTAL_DEF    (384ull << 20) // half of what lies outside the reserve
#define SD_DSVC_ADMIN_RESERVE_DEF (256ull << 20)

void sd_dsvc_limits_get(sd_dsvc_limits_t *out);
void sd_dsvc_limits_set(const sd_dsvc_limits_t *in);
// Bytes the live contexts hold against queue_total, and those of one user.
u64 sd_dsvc_queued(void);
u64 sd_dsvc_user_queued(const char *user);

// The values of a data service's request text. Handles are hexadecimal,
// the other numbers decimal; every value of the request's list is required.
typedef struct sd_dsvc_req_t {
    u64 first;        // the handle (the starts), the offset (the ranges) or the form's bit
    i64 v[3];         // the list's other values, in order
    const char *rest; // starts: the saved text after the last tab (NULL: none), inside data
    u32 rest_len;
} sd_dsvc_req_t;

// Reads the text of a text request (hashing, counting and pattern codes):
// 0, or -1 when a value is missing or not a number of its type, or code
// takes no text.
int sd_dsvc_parse(u32 code, const u8 *data, u32 len, sd_dsvc_req_t *out);

// Takes the session slot; at start, before the server runs. 0 or -1.
int sd_dsvc_register(void);
// The limits as named variables "dsvc.*" of the shells; 0 or -1.
int sd_dsvc_dvar_register(dvar_mgr_t *reg);
// The settings' descriptors, for a registry that adds them one by one.
dvar_t *sd_dsvc_dvars(u32 *n);
