// Client calls of the server's path, handle and attribute operations (ioctl
// command 20). Each sends one request and returns 0, or -1 with the
// connection's error record set (the server's status and text, or -12 with
// KPMO_CLI_UPGRADE_TEXT when the server is too old for the call, nothing
// sent). Paths are the server's; numbers travel as decimal texts.
#pragma once

#include "libkpmo/client/sd_client.h"
#include "libpal/basic/pl_types.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"

// Paths ----------------------------------------------------------------------
int kpmo_cli_mkdir(kpmo_cli_ctx_t *conn, const char *path);
int kpmo_cli_mkdirs(kpmo_cli_ctx_t *conn, const char *path);
int kpmo_cli_mkdir2(kpmo_cli_ctx_t *conn, const char *path, u32 mode);
int kpmo_cli_rmdir(kpmo_cli_ctx_t *conn, const char *path);
int kpmo_cli_rmdir2(kpmo_cli_ctx_t *conn, const char *path, int flags); // server 1.7.8
int kpmo_cli_remove(kpmo_cli_ctx_t *conn, const char *path);
int kpmo_cli_remove2(kpmo_cli_ctx_t *conn, const char *path, int flags); // server 1.7.8
// replace 0: fails with the server's "exists" status when new_path exists.
int kpmo_cli_rename(kpmo_cli_ctx_t *conn, const char *old_path, const char *new_path, u32 replace);
int kpmo_cli_set_attrib(kpmo_cli_ctx_t *conn, const char *path, u32 attrib);
// mode: 4 read, 2 write, 1 execute, 0 existence.
int kpmo_cli_access(kpmo_cli_ctx_t *conn, const char *path, u32 mode);
int kpmo_cli_mknod(kpmo_cli_ctx_t *conn, const char *path, u32 mode, u64 dev);
int kpmo_cli_mkfifo(kpmo_cli_ctx_t *conn, const char *path, u32 mode);
// A hard link new_name to the existing file.
int kpmo_cli_link(kpmo_cli_ctx_t *conn, const char *existing, const char *new_name);
// A symbolic link link_name holding the text target.
int kpmo_cli_symlink(kpmo_cli_ctx_t *conn, const char *target, const char *link_name);
int kpmo_cli_chmod(kpmo_cli_ctx_t *conn, const char *path, u32 mode);
int kpmo_cli_lchmod(kpmo_cli_ctx_t *conn, const char *path, u32 mode);
int kpmo_cli_chown(kpmo_cli_ctx_t *conn, const char *path, u32 uid, u32 gid);
int kpmo_cli_lchown(kpmo_cli_ctx_t *conn, const char *path, u32 uid, u32 gid);
// Access and modification times from times (the change entry travels too
// and has no effect on a Linux server); lutime does not follow a final link.
int kpmo_cli_utime(kpmo_cli_ctx_t *conn, const char *path, const os_file_times_t *times);
int kpmo_cli_lutime(kpmo_cli_ctx_t *conn, const char *path, const os_file_times_t *times);
int kpmo_cli_truncate(kpmo_cli_ctx_t *conn, const char *path, i64 len);
// Asks the server to run its update; force sends "force".
int kpmo_cli_update(kpmo_cli_ctx_t *conn, int force);

// Open files -----------------------------------------------------------------
int kpmo_cli_set_name(kpmo_cli_file_t *file, const char *name, u32 flag);
int kpmo_cli_fchmod(kpmo_cli_file_t *file, u32 mode);
int kpmo_cli_fchown(kpmo_cli_file_t *file, u32 uid, u32 gid);
// on non-zero: the server removes the file when the handle is closed.
int kpmo_cli_fclose_del(kpmo_cli_file_t *file, u32 on);

// Attributes -----------------------------------------------------------------
// By path (servers of this system refuse it; kept for others).
int kpmo_cli_set_file_stat(kpmo_cli_ctx_t *conn, const char *path, const os_file_attr_t *attr);
// Onto an open file.
int kpmo_cli_file_stat_set(kpmo_cli_file_t *file, const os_file_attr_t *attr);
// Creates name as attr->type says (folder, file, or a link to
// attr->link_target) with the attributes applied.
int kpmo_cli_create_file_stat(kpmo_cli_ctx_t *conn, const char *name, const os_file_attr_t *attr);
// The same with the name as a list (NUL-separated items ended by an empty
// one): one item creates it; path, "X", name creates that extended
// attribute, empty. An empty list is refused without a request.
int kpmo_cli_create_file_stat_zz(kpmo_cli_ctx_t *conn, const char *zz, const os_file_attr_t *attr);
