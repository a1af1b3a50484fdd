// Shared by the client's units only (sd_client*.cpp): the request and reply
// pattern, the version gate and the handle lists.
#pragma once

#include "libkpmo/client/sd_client.h"
#include "libkpmo/wire/sd_proto.h"

// Command codes and the reply schemas are the protocol's (sd_proto.h).
#define cli_status_policy (sd_rep_status.rows)

// Starts conn->req as an empty table: CLI_RET_OK or CLI_RET_NOMEM.
int cli_req_init(kpmo_cli_ctx_t *conn);
// Sends conn->req with the command byte (kpmo_cli_send_request).
int cli_req_send(kpmo_cli_ctx_t *conn, u32 cmd);
// Sends conn->req, whose payload bytes [at, at + n) are not in it but at
// src; the fields before them fit one small write. Such a request is never
// sent again from conn->req by a recovery. A cli_ret_t.
int cli_req_send_from(kpmo_cli_ctx_t *conn, u32 cmd, u32 at, const void *src, u32 n);
// Reads the reply (client_recv_response) and checks it against policy,
// whose first two rows are "errno" int32 and "errno_str" string; stores
// last_errno, and for a non-zero errno last_errno_str (CLI_RET_SRV). tb has
// n slots. A cli_ret_t.
int cli_reply_get(kpmo_cli_ctx_t *conn, const blobmsg_policy_t *policy, int n, blob_attr_t **tb);
// cli_reply_get on the reply already in the buffer.
int cli_reply_parse(kpmo_cli_ctx_t *conn, const blobmsg_policy_t *policy, int n, blob_attr_t **tb);
// cli_req_send, then cli_reply_get.
int cli_call(kpmo_cli_ctx_t *conn, u32 cmd, const blobmsg_policy_t *policy, int n,
             blob_attr_t **tb);

// Recovery of a connection that had in_flight requests without their
// replies when a reply read failed with r: a new connection re-attached to
// the old session (its open handles), nothing fetched or resent. The caller
// sends again every request whose reply it has not read, so those must be
// safe to run twice (positioned reads and writes are). The cli_ret_t of the
// recovery, r itself where none may run; a failed one leaves the connection
// unrecoverable (sd_client_comm.cpp).
int cli_reattach(kpmo_cli_ctx_t *conn, int r, u32 in_flight);

// client_recv_response_imp (no recovery) for a reply whose "data"
// attribute is taken as it comes: its bytes go straight to dst when they fit
// in cap, and *direct gets their length; else *direct is -1 and they are in
// the reply buffer as usual. The reply buffer holds the rest of the reply,
// that attribute left empty (sd_client_comm.cpp).
int cli_recv_into(kpmo_cli_ctx_t *conn, void *dst, u32 cap, i64 *direct);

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
// tab-separated fields, or 19 with ext_stat, the name and the link target
// decoded from the tab form. A record of another width, a bad number or a
// name or link target too long for entry is CLI_RET_NET_DATA with entry
// untouched; the short form never writes the nanoseconds and the st_ fields.
int cli_dirent_parse(char *line, int ext_stat, os_dirent_t *entry); // sd_client_stat.cpp
