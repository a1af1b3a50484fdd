// Stat and attribute commands: stat (6), stat2 (7), lstat2 (28), fstat (21),
// fstat2 (26), statfs (5), futime (22), futime2 (27) and lsetxattr (9), and
// the file attribute text that other services send to set a file's
// attributes.
//
// The stat family replies one record in two sizes: the short form (stat,
// fstat) ends after time_create, ten fields; the long form (stat2, lstat2,
// fstat2) adds the nanoseconds, link count, devices, inode and blocks,
// nineteen fields. Its errno_str is always the status table's text, and a
// failed call replies zeros in every other field.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_stat.h"

typedef struct sd_ctx_t sd_ctx_t;

// Largest lsetxattr value: the system's own limit for one attribute value.
#define SD_XATTR_VALUE_MAX 0x10000u

typedef struct sd_req_t sd_req_t;

// Handlers (rows of sd_stat_cmds and sd_fstat_cmds). lstat follows no final
// link; long_form selects the nineteen-field form.
int srv_stat3(sd_ctx_t *ctx, sd_req_t *req, int lstat, int long_form);
int srv_stat(sd_ctx_t *ctx, sd_req_t *req);
int srv_stat2(sd_ctx_t *ctx, sd_req_t *req);
int srv_lstat2(sd_ctx_t *ctx, sd_req_t *req);
int srv_fstat(sd_ctx_t *ctx, sd_req_t *req, int long_form);
int srv_fstat1(sd_ctx_t *ctx, sd_req_t *req);
int srv_fstat2(sd_ctx_t *ctx, sd_req_t *req);
int srv_statfs(sd_ctx_t *ctx, sd_req_t *req);
int srv_futime3(sd_ctx_t *ctx, sd_req_t *req, int with_ns);
int srv_futime(sd_ctx_t *ctx, sd_req_t *req);
int srv_futime2(sd_ctx_t *ctx, sd_req_t *req);
int srv_lsetxattr(sd_ctx_t *ctx, sd_req_t *req);

// Adds the stat fields of status and st to the reply (zeros after a
// failure, whose text becomes the table's); status, or SD_REPLY_NONE.
int srv_stat_reply(sd_ctx_t *ctx, int status, const os_stat_t *st, int long_form);

// Parses the attribute text: eight tab-separated fields "type (decimal),
// mode, second mode, change, modification and access seconds (hexadecimal),
// owner, group (decimal)" into attr (link_target untouched). 8, or -1 with
// the session's error record set to -2 "Invalid parameter." for any other
// count of fields or a field that is not a number of its type.
int sd_scanf_file_set_stat(sd_ctx_t *ctx, os_file_attr_t *attr, const char *text);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_stat_cmds, sd_fstat_cmds;
