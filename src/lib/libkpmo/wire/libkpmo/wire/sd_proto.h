// The kpp protocol as data, shared by the server and the client: command
// codes and names, and the fields of each request and of its reply. Every
// reply starts with "errno" (int32) and "errno_str" (string); the reply
// schemas list those two first, as the client parses them.
#pragma once

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"

// X(NAME, code, "name"): every command of the protocol.
#define SD_PROTO_CMDS(X)                                                                           \
    X(INIT, 1, "init")                                                                             \
    X(EXIT, 2, "exit")                                                                             \
    X(LSBLK, 3, "lsblk")                                                                           \
    X(INFO, 4, "info")                                                                             \
    X(STATFS, 5, "statfs")                                                                         \
    X(STAT, 6, "stat")                                                                             \
    X(STAT2, 7, "stat2")                                                                           \
    X(IOCTL2, 8, "ioctl2")                                                                         \
    X(LSETXATTR, 9, "lsetxattr")                                                                   \
    X(OPEN, 10, "open")                                                                            \
    X(CLOSE, 11, "close")                                                                          \
    X(READ, 12, "read")                                                                            \
    X(WRITE, 13, "write")                                                                          \
    X(FSYNC, 14, "fsync")                                                                          \
    X(SEEK, 15, "seek")                                                                            \
    X(FTRUNCATE, 16, "ftruncate")                                                                  \
    X(FINFO, 19, "finfo")                                                                          \
    X(IOCTL, 20, "ioctl")                                                                          \
    X(FSTAT, 21, "fstat")                                                                          \
    X(FUTIME, 22, "futime")                                                                        \
    X(FLOCK, 23, "flock")                                                                          \
    X(WOPEN, 24, "wopen")                                                                          \
    X(OPEN2, 25, "open2")                                                                          \
    X(FSTAT2, 26, "fstat2")                                                                        \
    X(FUTIME2, 27, "futime2")                                                                      \
    X(LSTAT2, 28, "lstat2")                                                                        \
    X(PREAD, 29, "pread")                                                                          \
    X(PWRITE, 30, "pwrite")                                                                        \
    X(OPENDIR, 41, "opendir")                                                                      \
    X(READDIR, 42, "readdir")                                                                      \
    X(CLOSEDIR, 43, "closedir")                                                                    \
    X(READDIR2, 44, "readdir2")                                                                    \
    X(OPENDIR2, 45, "opendir2")                                                                    \
    X(PWRITX, 50, "pwritx")                                                                        \
    X(INIT2, 90, "init2")                                                                          \
    X(INIT3, 91, "init3")

#define SD_PROTO_ENUM_(N, c, s) SD_CMD_##N = c,
enum : u32 { SD_PROTO_CMDS(SD_PROTO_ENUM_) };
#undef SD_PROTO_ENUM_

#define SD_FIELDS_MAX 19u // most fields of a request or reply schema

typedef struct sd_schema_t {
    const blobmsg_policy_t *rows;
    u32 n;
} sd_schema_t;

typedef struct sd_proto_t {
    u32 code;
    const char *name;
    sd_schema_t req;
    sd_schema_t rep; // {NULL, 0}: the command is never answered (exit)
} sd_proto_t;

#define SD_PROTO_DECL_(N, c, s) extern const sd_proto_t sd_proto_##N;
SD_PROTO_CMDS(SD_PROTO_DECL_)
#undef SD_PROTO_DECL_

// The row of code, or NULL.
const sd_proto_t *sd_proto_find(u32 code);
// The name of code, or "" for a code the protocol lacks.
const char *sd_proto_name(u32 code);

// Reply schemas the client reads for several commands.
extern const sd_schema_t sd_rep_status; // errno, errno_str
extern const sd_schema_t sd_rep_stat;   // the stat fields; stat, fstat
extern const sd_schema_t sd_rep_stat2;  // the long form; stat2, lstat2, fstat2
