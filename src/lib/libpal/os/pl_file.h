// POSIX-style integer descriptors over file handles (os_file_t), with the
// three standard handles in descriptors 0, 1 and 2. The file functions come
// from a replaceable table, so a caller can route the descriptor functions
// elsewhere for a while and restore the default later.
//
// Both slot tables lock themselves; the current table is switched while no
// other thread uses the descriptor functions.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_file_flags.h"

struct os_file_t;

typedef struct pl_file_ops_t {
    struct os_file_t *(*open)(const char *name, os_pflag_t flags);
    int (*close)(struct os_file_t *f); // 0 / -1
    void *reserved;
    u64 (*seek)(struct os_file_t *f, u64 off, int whence);
    int (*read)(struct os_file_t *f, void *buf, u32 len);
    int (*write)(struct os_file_t *f, const void *buf, u32 len);
    int (*pread)(struct os_file_t *f, void *buf, u32 len, u64 off);
    int (*pwrite)(struct os_file_t *f, const void *buf, u32 len, u64 off);
} pl_file_ops_t;

extern struct os_file_t *g_pl_stdin;
extern struct os_file_t *g_pl_stdout;
extern struct os_file_t *g_pl_stderr;

int pl_file_init(void);
int pl_file_exit(void);
// The kpfile standard stream n (0, 1 or 2) follows the handle that
// descriptor n is bound to. The stream layer sits above this one, so the
// base start registers its rebinding here; until then (or with NULL) no
// stream follows.
typedef int (*pl_file_std_bind_fn)(int n, struct os_file_t *f);
void pl_file_set_std_bind(pl_file_std_bind_fn fn);
const pl_file_ops_t *pl_file_set_ops(const pl_file_ops_t *ops);
void pl_file_std_restore(void);
int pl_fd_is_std(int fd, const struct os_file_t *f);

int pl_open(const char *name, os_pflag_t flags);
struct os_file_t *pl_fd2file(int fd);
int pl_file2fd(const struct os_file_t *f);
int pl_close(int fd);
int pl_read(int fd, void *buf, u32 len);
int pl_write(int fd, const void *buf, u32 len);
int pl_pread(int fd, void *buf, u32 len, u64 off);
int pl_pwrite(int fd, const void *buf, u32 len, u64 off);
u64 pl_lseek(int fd, u64 off, int whence);
int pl_dup2(int old_fd, int new_fd);

int pl_access(const char *path, int mode);
int pl_unlink(const char *path);
int pl_remove(const char *path);
int pl_rename(const char *from, const char *to);
int pl_link(const char *from, const char *to);
int pl_symlink(const char *target, const char *path);
int pl_mkdir(const char *path, u32 mode);
int pl_rmdir(const char *path);
int pl_stat(const char *path, void *st);
int pl_lstat(const char *path, void *st);
