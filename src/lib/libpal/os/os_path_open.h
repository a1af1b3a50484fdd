// Opening a path that was judged, and only that path: no symbolic link is
// followed on the way, so a link swapped in after a check makes the open
// fail instead of reaching another file.
//
// The path must be absolute and canonical (no "." or "..", no link in it
// that the caller means to go through). openat2 with RESOLVE_NO_SYMLINKS
// does the work; where the kernel lacks openat2 (ENOSYS) a walk opens one
// component at a time with O_NOFOLLOW.
#pragma once

#include "libpal/basic/pl_types.h"

// flags are open(2) flags; O_CLOEXEC is always added. A final link is
// refused (ELOOP) unless flags hold O_PATH | O_NOFOLLOW, which give a
// descriptor of the link itself (for lstat and attributes of the link).
// The open never waits for a FIFO's other end: it runs with O_NONBLOCK,
// which is cleared afterwards unless flags asked for it.
// A descriptor, or -1 with errno (ELOOP for a link on the way, EINVAL for a
// relative path or one with "." or "..").
int os_open_nofollow(const char *path, int flags, u32 mode);

// The per-component walk alone, as used without openat2 (for tests).
int os_open_nofollow_walk(const char *path, int flags, u32 mode);

// Creates the missing folders above an absolute canonical path (mode 0755),
// each one inside the folder opened before it, following no link. 0, or -1
// with errno (ELOOP for a link on the way).
int os_mkdirs_parent_nofollow(const char *path);

// The path of an open descriptor for the calls that take names only
// ("/proc/self/fd/N"; following it reaches the open object itself, never
// what its old name names now). out: at least 32 bytes. Returns out.
char *os_fd_path(int fd, char *out, u32 size);
