// Internal to the file layer: local-file helpers shared by the driver rows
// and the tests. Not for other modules.
#pragma once

#include "libpal/os/os_file.h"

// Size of a descriptor: the end position, else fstat, block-device ioctls,
// then the read probe. All-ones when fstat fails.
u64 os_local_file_size(int fd);
// Doubling then bisection over 4096-byte preads; a multiple of 4096.
u64 os_local_file_probe_size(int fd);
// Smallest of 512..4096 that a pread at 0 returns whole; 0 when none does
// or the object is not a regular file.
u32 os_local_file_probe_sector(int fd);
// The control codes of the local-file row on a descriptor.
int os_local_file_ioctl(int fd, int code, void *buf, u32 len);
// futimes form of OS_FILE_FUTIME, for systems without futimens: a 0 entry
// keeps the file's current time. 0 / -1.
int os_file_futimes_compat(int fd, const os_file_times_t *t);
// Per-thread std-stream replacements (set 0: clear). 1, or 0 when ops is
// not a standard-stream row.
int os_file_std_override(const os_file_ops_t *ops, os_file_read_fn rd, os_file_writ_fn wr, int set);
// Sparse writing (os_file_sparse.cpp): a write that leaves zero pieces as
// holes, and the raise of the file's end that the close makes good.
int os_file_sparse_pwrit(os_file_t *f, const void *buf, u32 len, u64 off);
void os_file_sparse_raise(os_file_t *f, u64 end);
