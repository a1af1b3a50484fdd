// Process-wide set-up of the socket layer.
#pragma once

// Ignores SIGPIPE, so that a write to a peer that has gone fails with EPIPE
// instead of ending the process. 1 on success, 0 when the signal disposition
// cannot be changed.
int os_socket_init_env(void);
