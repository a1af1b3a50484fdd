// Extended attributes of a path, never following a final symbolic link, and
// the "xattr" row of the file layer that serves one attribute as a small
// file (opened through os_file_open with OS_PF_NAME_ZZ_END and the name list
// path, "X", attribute name). Reading one attribute is os_lgetxattr
// (os_fsobj.h).
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/memory/mem_buf.h"

// Portable set-flags; equal to the system's XATTR_CREATE and XATTR_REPLACE.
#define OS_XATTR_SET_ANY     0u // create or replace
#define OS_XATTR_SET_CREATE  1u // fail when the attribute exists
#define OS_XATTR_SET_REPLACE 2u // fail when it is missing

// 0, or -1 with errno of the failed system call; nothing is logged.
int os_lsetxattr(const char *path, const char *name, const void *value, u32 size, u32 flags);
int os_lremovexattr(const char *path, const char *name);
// Length of the name list (each name followed by a NUL), or -1; size 0 asks
// for the length only and writes nothing.
int os_llistxattr(const char *path, char *buf, u32 size);

// 0, 1 and 2 pass unchanged; any other value is logged and gives 0.
int pl_setxattr_flag_2_os(u32 flags);
u32 os_setxattr_flag_2_pl(int flags);

// The record behind an "xattr" handle word (the word is its address).
typedef struct os_xattr_file_t {
    char *path;       // owned; NULL for a handle over a descriptor
    char *attr_name;  // owned; empty when the name list had no third item
    u32 pos;          // read position in the value
    mem_buf_t *value; // snapshot read at open; read handles only, else NULL
    int fd;           // owned descriptor of the object, or -1: by path
} os_xattr_file_t;

// The row's slots. A read handle (OS_PF_RO) holds a snapshot of the value
// taken at open; a write handle touches the file (creating it and its
// folders) and sets the whole value on each write.
uintptr_t os_xattr_file_init(const char *path, const char *kind, const char *attr, u32 flags);
// The same over an object the caller opened (any descriptor, O_PATH ones
// and links opened with O_PATH | O_NOFOLLOW included), which the handle owns
// from here on (closed also when this fails): every later call acts on that
// object, never on what its name names by then. A write handle creates
// nothing; a folder is refused (EACCES) as by name.
uintptr_t os_xattr_file_init_fd(int fd, const char *attr, u32 flags);
// Removes the handle's attribute (0, or -1 with errno): the delete-on-close
// of an attribute handle.
int os_xattr_file_remove(uintptr_t h);
int os_xattr_file_exit(uintptr_t h);
int os_xattr_file_read(uintptr_t h, void *buf, u32 len);
// Sets the attribute to the len bytes; returns len (0 for len 0, nothing
// set), or -1.
int os_xattr_file_writ(uintptr_t h, const void *buf, u32 len);
int os_xattr_file_pread(uintptr_t h, void *buf, u32 len, u64 off);
// Offset 0 only: a value is written whole, in one call.
int os_xattr_file_pwrit(uintptr_t h, const void *buf, u32 len, u64 off);
int os_xattr_file_sync(uintptr_t h);                      // 0: not supported
int os_xattr_file_truncate(uintptr_t h, u64 size);        // 0: not supported
u64 os_xattr_file_seek(uintptr_t h, u64 off, int whence); // all-ones: not supported
u64 os_xattr_file_offset(uintptr_t h);
u64 os_xattr_file_size(uintptr_t h);
int os_xattr_file_ioctl(uintptr_t h, int code, void *buf, u32 len);
