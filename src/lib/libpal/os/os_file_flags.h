// Open flags of the file layer and their conversions: the library's own
// flags (os_pflag_t), portable open flags (os_oflag_t, carried by the RPC
// open2 request), CreateFile-style access and disposition words, and flag
// texts such as "rw,direct,sparse".
#pragma once

#include "libpal/basic/pl_types.h"

typedef u32 os_pflag_t;

#define OS_PF_RO          0x1u
#define OS_PF_WO          0x2u
#define OS_PF_RW          0x4u
#define OS_PF_CREAT       0x8u
#define OS_PF_APPEND      0x10u
#define OS_PF_TRUNC       0x20u
#define OS_PF_DIRECT      0x40u
#define OS_PF_POPEN       0x80u
#define OS_PF_SHREAD      0x100u
#define OS_PF_SHWRIT      0x200u
#define OS_PF_SHDEL       0x400u
#define OS_PF_SYNC        0x800u
#define OS_PF_SEQUENTIAL  0x1000u
#define OS_PF_RANDOM_RW   0x2000u
#define OS_PF_FORCE_SYNC  0x4000u
#define OS_PF_BDEV        0x8000u
#define OS_PF_BAK_VSS     0x10000u
#define OS_PF_SPARSE_W    0x20000u
#define OS_PF_FORCE_OPEN  0x40000u
#define OS_PF_NAME_ZZ_END 0x80000u
#define OS_PF_ARGS        0x100000u
#define OS_PF_NAME_NO_FMT 0x200000u
// Exclusive creation; not in the name table.
#define OS_PF_EXCL 0x400000u

typedef u32 os_oflag_t;

#define OS_OF_ACCMODE   0x3u // 0 read, 1 write, 2 read-write, 3 counts as 0
#define OS_OF_RDONLY    0x0u
#define OS_OF_WRONLY    0x1u
#define OS_OF_RDWR      0x2u
#define OS_OF_CREAT     0x4u
#define OS_OF_APPEND    0x8u
#define OS_OF_TRUNC     0x10u
#define OS_OF_DIRECT    0x20u
#define OS_OF_EXCL      0x40u
#define OS_OF_NOFOLLOW  0x80u
#define OS_OF_NONBLOCK  0x100u
#define OS_OF_SYNC      0x200u
#define OS_OF_DIRECTORY 0x800u
#define OS_OF_CLOEXEC   0x1000u
#define OS_OF_LARGEFILE 0x80000u

// CreateFile-style access mask bits and creation dispositions.
#define OS_W_GENERIC_READ      0x80000000u
#define OS_W_GENERIC_WRITE     0x40000000u
#define OS_W_GENERIC_EXECUTE   0x20000000u
#define OS_W_WRITE_MASK        0x500D0000u // write, all, delete, write-DAC, write-owner
#define OS_W_DELETE_ON_CLOSE   0x04000000u // flags-and-attributes bit
#define OS_W_CREATE_NEW        1u
#define OS_W_CREATE_ALWAYS     2u
#define OS_W_OPEN_EXISTING     3u
#define OS_W_OPEN_ALWAYS       4u
#define OS_W_TRUNCATE_EXISTING 5u

// Row of the flag-name table; the table ends with flag 0xFFFFFFFF.
typedef struct os_pflag_name_t {
    u32 flag;
    const char *name;
} os_pflag_name_t;

extern const os_pflag_name_t g_os_pflag_names[];

// Longest text os_pflag2str can make, without its terminator.
#define OS_PFLAG_STR_MAX 159

os_pflag_t os_oflag2pf(os_oflag_t flags);
int os_oflag2posix(os_oflag_t flags);
os_oflag_t os_posix2oflag(int flags);
os_pflag_t os_wflag2pf(u32 access, u32 disposition);
// 1 when the CreateFile words ask for any kind of write, else 0.
int os_wopen_is_write(u32 access, u32 disposition, u32 flags_attrs);
// 1 unless the access bits are exactly RO.
int os_pflag_is_write(os_pflag_t flags);
// Flag words split at any of ",.-", case-insensitive; unknown words are
// logged and skipped. NULL gives 0.
os_pflag_t os_sflag2pf(const char *text);
// Names of the set bits in table order, joined by "|", into buf (needs
// OS_PFLAG_STR_MAX + 1 bytes for every combination). buf, or NULL when the
// text does not fit (buf then holds the names that did).
char *os_pflag2str(os_pflag_t flags, char *buf, u32 size);
// POSIX open flags of the local-file driver (close-on-exec always added).
int os_pflag2posix(os_pflag_t flags);
