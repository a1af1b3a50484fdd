// The client side of the remote shell: the request that hands the
// connection over, and a loop that joins local descriptors to it.
#pragma once

#include "libkpmo/client/sd_client.h"

// Asks the server for a shell (local user, a text the server ignores, shell
// program, working directory, mode 1 pseudo-terminal or 0 pipes, command);
// the result is the connection's net_t, which from now on carries only the
// shell's frames. NULL with the reason in the connection's error record: -12
// for a server older than 1.8.7, -10 for a user without the shell right.
net_t *kpmo_cli_shell_loop(kpmo_cli_ctx_t *conn, const char *user, const char *unused,
                           const char *shell, const char *wdir, int mode, const char *cmd);

// Runs a shell session on nc: bytes read from in_fd go out as input (EOF on
// in_fd sends nothing more but keeps reading), output goes to out_fd and
// err_fd; with cols and rows non-zero the window size is sent first. Ends
// at the exit frame. The shell's exit code (0 to 255, or the signal number),
// or -1 when the server refused (its text in *why, when given, up to size
// bytes) or the connection broke.
int kpmo_cli_shell_run(net_t *nc, int in_fd, int out_fd, int err_fd, unsigned cols, unsigned rows,
                       char *why, unsigned size);
