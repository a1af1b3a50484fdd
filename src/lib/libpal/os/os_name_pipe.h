// Named pipe pairs: a local byte channel between two processes of one
// machine made of two FIFOs, "<folder>/<name>_0" (client to server) and
// "<folder>/<name>_1" (server to client).
//
// The folder is private to the effective user: "<TMPDIR, TEMP or /tmp>/kpmo-
// <euid>", mode 0700. A folder, FIFO or open end that is not a FIFO (or
// folder) of the effective user, or that others may write, is refused: the
// server end is a shell, and a pipe another user planted would hand it to
// them.
//
// Opens block: the server's until a client opens its ends, the client's until
// the server reads (a client fails at once when the FIFOs do not exist).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct os_name_pipe_srv_t os_name_pipe_srv_t;
typedef struct os_name_pipe_cli_t os_name_pipe_cli_t;

// The folder of the FIFOs, made (0700) when missing and checked. 0, or -1
// with errno set (EACCES: it is not a private folder of this user; a log
// line says why).
int os_name_pipe_tmp_dir(char *buf, u32 size);

// Makes both FIFOs (0600, whatever the file-creation mask) unless they exist
// as FIFOs of this user; opens nothing yet. NULL (errno set) when the name is
// not a plain file name, the folder or a FIFO is refused, or memory runs out.
os_name_pipe_srv_t *os_name_pipe_srv_open(const char *name);
// 1 when the pair is connected (waits for a client first when needed), 0
// when that fails.
int os_name_pipe_srv_accept(os_name_pipe_srv_t *srv);
// Opens "_0" for reading, then "_1" for writing, each waiting for the client.
// 0 / -1 (logged).
int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t *srv);
// Puts new FIFOs under both names of a connected pair. The connected
// client's FIFOs stay open but can no longer be opened by name, so a client
// that comes during this session waits in its open for the next accept
// instead of writing into this session's FIFO or reading its replies. 0, or
// -1 (errno set, logged; a name not renewed still leads to the connected
// FIFO).
int os_name_pipe_srv_renew(os_name_pipe_srv_t *srv);
// The system's results: bytes moved, 0 at the client's end of data, -1.
int os_name_pipe_srv_read(os_name_pipe_srv_t *srv, void *buf, u32 len);
int os_name_pipe_srv_write(os_name_pipe_srv_t *srv, const void *buf, u32 len);
// No readiness test exists for this transport: always 0, callers read.
int os_name_pipe_srv_check(os_name_pipe_srv_t *srv);
// Closes what is open and frees the record; the FIFOs stay. 0.
int os_name_pipe_srv_close(os_name_pipe_srv_t *srv);
// Removes the FIFOs of the pair name (those of this user only), once no
// server will serve them again: a client that came later would wait at them
// for nobody. 0, or -1 (errno set) when one of them is there but could not
// be removed.
int os_name_pipe_remove(const char *name);

// Opens "_0" for writing, then "_1" for reading. NULL on failure (logged).
os_name_pipe_cli_t *os_name_pipe_cli_open(const char *name);
// The same without waiting for a server that is not there: "_0" opens only
// when a server holds it for reading (it waits in its accept, or a renewal
// failed), else NULL with ENXIO (not logged); "_1" is then waited for, as
// that server opens it next. It releases a waiting server without waiting
// for one; the ends block in reads and writes like cli_open's.
os_name_pipe_cli_t *os_name_pipe_cli_try_open(const char *name);
int os_name_pipe_cli_read(os_name_pipe_cli_t *cli, void *buf, u32 len);
int os_name_pipe_cli_write(os_name_pipe_cli_t *cli, const void *buf, u32 len);
int os_name_pipe_cli_close(os_name_pipe_cli_t *cli);

// The answer of operations this platform does not implement: -1.
int os_unsupported(void);
