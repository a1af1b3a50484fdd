// Shared by the client's units only (sd_client*.cpp): the request and reply
// pattern, the version gate and the handle lists.
#pragma once

#include "libkpmo/sd_client.h"

// Command bytes the client sends.
enum cli_cmd_t {
    CLI_CMD_INIT = 1,
    CLI_CMD_EXIT = 2,
    CLI_CMD_LSBLK = 3,
    CLI_CMD_INFO = 4,
    CLI_CMD_STATFS = 5,
    CLI_CMD_STAT = 6,
    CLI_CMD_STAT2 = 7,
    CLI_CMD_IOCTL2 = 8,
    CLI_CMD_LSETXATTR = 9,
    CLI_CMD_OPEN = 10,
    CLI_CMD_CLOSE = 11,
    CLI_CMD_READ = 12,
    CLI_CMD_WRITE = 13,
    CLI_CMD_FSYNC = 14,
    CLI_CMD_SEEK = 15,
    CLI_CMD_FTRUNCATE = 16,
    CLI_CMD_FINFO = 19,
    CLI_CMD_IOCTL = 20,
    CLI_CMD_FSTAT = 21,
    CLI_CMD_FUTIME = 22,
    CLI_CMD_FLOCK = 23,
    CLI_CMD_WOPEN = 24,
    CLI_CMD_OPEN2 = 25,
    CLI_CMD_FSTAT2 = 26,
    CLI_CMD_FUTIME2 = 27,
    CLI_CMD_LSTAT2 = 28,
    CLI_CMD_PREAD = 29,
    CLI_CMD_PWRITE = 30,
    CLI_CMD_OPENDIR = 41,
    CLI_CMD_READDIR = 42,
    CLI_CMD_CLOSEDIR = 43,
    CLI_CMD_READDIR2 = 44,
    CLI_CMD_OPENDIR2 = 45,
    CLI_CMD_PWRITX = 50,
    CLI_CMD_INIT2 = 90,
    CLI_CMD_INIT3 = 91,
};

// The schema of replies that carry only "errno" and "errno_str".
extern const blobmsg_policy_t cli_status_policy[2];

// Starts conn->req as an empty table: CLI_RET_OK or CLI_RET_NOMEM.
int cli_req_init(kpmo_cli_ctx_t *conn);
// Sends conn->req with the command byte (kpmo_cli_send_request).
int cli_req_send(kpmo_cli_ctx_t *conn, u32 cmd);
// Reads the reply (client_recv_response) and checks it against policy,
// whose first two rows are "errno" int32 and "errno_str" string; stores
// last_errno, and for a non-zero errno last_errno_str (CLI_RET_SRV). tb has
// n slots. A cli_ret_t.
int cli_reply_get(kpmo_cli_ctx_t *conn, const blobmsg_policy_t *policy, int n, blob_attr_t **tb);
// cli_req_send, then cli_reply_get.
int cli_call(kpmo_cli_ctx_t *conn, u32 cmd, const blobmsg_policy_t *policy, int n,
             blob_attr_t **tb);

// A request of the remote fd only, answered by a status.
int cli_fd_call(kpmo_cli_ctx_t *conn, u32 cmd, u64 fd);

// 0 when the server is at least ver; else the error record gets -12 and
// KPMO_CLI_UPGRADE_TEXT and the result is -1.
int cli_need_version(kpmo_cli_ctx_t *conn, const char *ver);
// Non-zero while the connection's network connection is open.
int cli_is_open(const kpmo_cli_ctx_t *conn);

// The handle lists of a connection: 0 or -1 (no memory).
int cli_link_file(kpmo_cli_ctx_t *conn, kpmo_cli_file_t *file);
void cli_unlink_file(kpmo_cli_ctx_t *conn, kpmo_cli_file_t *file);
int cli_link_dir(kpmo_cli_ctx_t *conn, kpmo_cli_dir_t *dir);
void cli_unlink_dir(kpmo_cli_ctx_t *conn, kpmo_cli_dir_t *dir);

// Per-command halves that other units call (cli_ret_t results).
int cli_close(kpmo_cli_ctx_t *conn, u64 fd);                // sd_client_file.cpp
int cli_closedir(kpmo_cli_ctx_t *conn, u64 fd);             // sd_client_stat.cpp
int cli_fstat(kpmo_cli_ctx_t *conn, u64 fd, os_stat_t *st); // sd_client_stat.cpp
// Frees a handle record without any request (sd_client_file.cpp,
// sd_client_stat.cpp).
void cli_file_free(kpmo_cli_file_t *file);
void cli_dir_free(kpmo_cli_dir_t *dir);

// The attribute text of a close that sets attributes (sd_client_file.cpp):
// type, mode, mode2, change, modify and access seconds, uid, gid. Its length,
// or -1 when it does not fit size.
int cli_file_stat_fmt(const os_file_attr_t *attr, char *out, u32 size);

// Parses one listing record (its '\n' cut off) in place into entry: 10
// tab-separated fields, or 19 with ext_stat. A record of another width, a
// bad number or a name or link target too long for entry is CLI_RET_NET_DATA
// with entry untouched; the short form never writes the nanoseconds and the
// st_ fields.
int cli_dirent_parse(char *line, int ext_stat, os_dirent_t *entry); // sd_client_stat.cpp
